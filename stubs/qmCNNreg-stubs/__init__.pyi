"""Types of qmCNNreg, a one-call CNN regression workflow (a compiled module)."""

import os
from collections.abc import Callable, Mapping, Sequence
from typing import Any, TypedDict, type_check_only

import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt
import torch
from sklearn.metrics import mean_absolute_error as mean_absolute_error  # type: ignore[import-untyped]
from sklearn.metrics import mean_squared_error as mean_squared_error  # type: ignore[import-untyped]
from sklearn.metrics import r2_score as r2_score  # type: ignore[import-untyped]
from sklearn.preprocessing import MinMaxScaler as MinMaxScaler  # type: ignore[import-untyped]
from torch import nn as nn
from torch import optim as optim
from torch.utils.data import DataLoader as DataLoader
from torch.utils.data import TensorDataset as TensorDataset
from torchview import draw_graph as draw_graph
from tqdm.auto import tqdm as tqdm  # type: ignore[import-untyped]

__version__: str

class _Info(TypedDict):
    train_losses: list[float]
    val_losses: list[float]

@type_check_only
class _CNN(torch.nn.Module):
    """The network a call returns; its class is made anew in every call
    (qualified name ``FunRegCNNs.<locals>.CNN``)."""

    conv_layers: torch.nn.ModuleList
    pool_layers: torch.nn.ModuleList
    fc_layers: torch.nn.ModuleList
    scaler_x: MinMaxScaler | None
    """The call's scaler of the samples, fitted on all of them; None without minmax."""
    scaler_y: MinMaxScaler | None
    """The call's scaler of the targets; None without minmax."""

    def __init__(
        self,
        cLayer: npt.ArrayLike | Sequence[Sequence[Any]],
        poolingLayer: Sequence[Sequence[Any]],
        fcLayer: npt.ArrayLike | Sequence[int],
    ) -> None: ...
    def get_conv_output_size(self) -> np.integer[Any]: ...
    def forward(self, x: torch.Tensor) -> torch.Tensor: ...
    def predict(
        self, X: npt.ArrayLike | torch.Tensor, batch_size: int | None = None
    ) -> npt.NDArray[Any]:
        """Predictions for new samples X, in the units of the call's targets.

        X holds samples in the units of the call's dataX, shape
        (n, 1, height, width) with the height and width the network was
        trained on. They are scaled with ``scaler_x``, run through the network
        in evaluation mode without gradients in batches of ``batch_size``
        (default: the call's MiniBatchSize), and converted back with
        ``scaler_y``. Returns what foreData is: a 1-D array with minmax on, a
        float32 column with it off; for the call's own test samples it equals
        foreData bit for bit. Raises ValueError for samples of another shape,
        non-finite values, values beyond float32's range as the network gets
        them, values that are not real numbers, a meta tensor, or no sample.
        """
    def export(
        self, example: npt.ArrayLike | torch.Tensor | None = None
    ) -> torch.export.ExportedProgram:
        """A torch.export program that predicts in the caller's units.

        It takes (batch, 1, height, width) samples in the units of dataX, for
        any batch size, in the dtype and on the device of ``example`` (by
        default float64 on the network's device), and returns what predict
        returns, as a tensor.
        """

def FunRegCNNs(
    dataX: npt.ArrayLike | torch.Tensor,
    dataY: npt.ArrayLike | torch.Tensor,
    divideR: Sequence[float],
    cLayer: npt.ArrayLike | Sequence[Sequence[int]],
    poolingLayer: Sequence[Sequence[Any]],
    fcLayer: npt.ArrayLike | Sequence[int],
    options: Mapping[str, Any],
    setting: Mapping[str, Any],
) -> tuple[npt.NDArray[Any], npt.NDArray[Any], _CNN, _Info]:
    """Train a CNN regressor on (dataX, dataY) and return its predictions.

    One call scales samples and targets into 0..1 (setting ``minmax``), cuts
    them into contiguous training, validation and test sets, builds a network
    from the three layer tables, trains it (Adam, SGDM or RMSprop, with a
    step schedule or a constant rate),
    validates periodically, predicts both sets, prints the progress and an
    evaluation report (MAE, MSE, RMSE, MAPE, R²) to standard output, draws
    five figures when asked, and draws a diagram of the network. Arguments
    it cannot use are refused with a ValueError naming them before anything
    is printed.

    Arguments:
        dataX: samples, shape (samples, 1, height, width): an array, nested
            lists or a tensor; any numeric type, finite values only.
        dataY: one target per sample, shape (samples,) or (samples, 1).
        divideR: three ratios (training, validation, test). The training set
            takes int(samples * ratio[0]) samples from the start, the
            validation set the next int(samples * ratio[1]) when ratio[1] > 0,
            the test set the rest. No set may be empty (a validation ratio of
            0 means no validation set).
        cLayer: one row [filter_height, filter_width, num_filters, stride,
            padding] per convolution; each is followed by a ReLU.
        poolingLayer: one row [pool_type, pool_height, pool_width, stride,
            padding] per convolution row, pool_type being
            "maxPooling2dLayer", "averagePooling2dLayer" or "none".
        fcLayer: widths of the hidden fully connected layers (may be empty);
            the network always ends in one output.
        options: read with these defaults: MaxEpochs 30, MiniBatchSize 128,
            InitialLearnRate 0.005, ValidationFrequency 50 (in epochs),
            LearnRateDropPeriod 10, LearnRateDropFactor 0.95, solverName
            "adam" (or "sgdm", "rmsprop"), LearnRateSchedule "piecewise" (or
            "none": a constant rate), Momentum 0.9, GradientDecayFactor 0.9,
            SquaredGradientDecayFactor 0.999 (0.9 for rmsprop), Epsilon 1e-8,
            L2Regularization 0, GradientThreshold inf (finite: gradients
            limited by GradientThresholdMethod "l2norm", "global-l2norm" or
            "absolute-value"), ValidationPatience inf (early stopping after
            that many validations without improvement), OutputNetwork
            "last-iteration" (or "best-validation-loss"), Shuffle
            "every-epoch" ("once": one order for all epochs; "never": the
            samples' order), Verbose True (falsy: no progress lines). Values
            outside their choices or ranges raise ValueError; other keys warn.
        setting: figflag ("on" draws the figures; default off), deviceSel
            ("gpu", the default, uses CUDA when available), seed (non-zero
            seeds torch and NumPy; absent or 0 seeds nothing), minmax
            (default True).

    Returns:
        (foreData, foreDataTrain, model, info): the test and training
        predictions, one per sample in sample order, in the units of dataY
        (1-D arrays with minmax on; float32 columns with it off); the trained
        network, a torch.nn.Module in evaluation mode on the chosen device,
        which predicts new samples (``model.predict``), saves whole with
        ``torch.save`` and loads with ``torch.load`` (after ``import
        qmCNNreg``), and exports (``model.export``);
        info with "train_losses" (one mean training loss per epoch) and
        "val_losses" (the loss before training, then one per validation),
        both in the scaled units of the targets.
    """

class _TrialRecord(TypedDict):
    number: int
    params: dict[str, Any]
    state: str
    best_val_loss: float | None
    last_val_loss: float | None
    epochs: int | None
    seconds: float | None
    seed: Any
    threads: int | None
    error: str | None
    train_losses: list[float] | None
    val_losses: list[float] | None
    model: str | None

class SweepResult:
    """What a sweep gives back: one plain record per trial, the best of
    them, the kept networks and the Optuna study."""

    trials: list[_TrialRecord]
    best: _TrialRecord | None
    study: Any
    outdir: str
    keep_models: str | int
    def dataframe(self) -> Any:
        """The trials as a pandas DataFrame, one row a trial, the params as
        columns 'params.<name>'."""
    def model(self, number: int) -> _CNN:
        """The network trial `number` trained, loaded from its file in outdir;
        ValueError for a trial whose network was not kept, or whose file is
        not the one the trial saved."""
    @property
    def best_model(self) -> _CNN:
        """The network of the best trial, loaded from its file in outdir."""

def sweep(
    dataX: npt.ArrayLike | torch.Tensor,
    dataY: npt.ArrayLike | torch.Tensor,
    divideR: Sequence[float],
    space: Mapping[str, Any] | Callable[[Any], Mapping[str, Any]],
    *,
    cLayer: npt.ArrayLike | Sequence[Sequence[int]] | None = None,
    poolingLayer: Sequence[Sequence[Any]] | None = None,
    fcLayer: npt.ArrayLike | Sequence[int] | None = None,
    options: Mapping[str, Any] | None = None,
    setting: Mapping[str, Any] | None = None,
    n_trials: int | None = None,
    sampler: str | Any = "grid",
    pruner: str | Any | None = None,
    seed: int = 1,
    engine: str | Any = "processes",
    workers: int | None = None,
    threads_per_trial: int = 1,
    storage: str | Any | None = None,
    study_name: str | None = None,
    outdir: str | os.PathLike[str] | None = None,
    keep_models: str | int = "best",
    retries: int = 1,
    timeout: float | None = None,
    enqueue: Sequence[Mapping[str, Any]] | None = None,
    progress: bool = True,
    keep_workers: float = 300,
) -> SweepResult:
    """Runs FunRegCNNs over a space of configurations, as Optuna chooses
    them, on an engine of worker processes ('processes', 'serial', 'ray' or
    a dask.distributed.Client), and keeps the record in an Optuna storage
    (by default a journal file in outdir). Each trial is the call itself, bit
    for bit. Calling again with the same study resumes it. The processes
    engine keeps its workers keep_workers seconds for the next sweep."""
