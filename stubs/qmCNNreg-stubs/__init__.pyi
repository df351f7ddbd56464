"""Types of qmCNNreg, a one-call CNN regression workflow (a compiled module)."""

import os
from collections.abc import Callable, Mapping, Sequence
from typing import Any, NotRequired, TypedDict, type_check_only

import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt
import torch
from sklearn.base import BaseEstimator, RegressorMixin  # type: ignore[import-untyped]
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

class _TargetMetrics(TypedDict):
    train: list[dict[str, float]]
    test: list[dict[str, float]]

class _Info(TypedDict):
    train_losses: list[float]
    val_losses: list[float]
    target_metrics: NotRequired[_TargetMetrics]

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
        (n, channels, height, width) with the channels, height and width the
        network was trained on. They are scaled with ``scaler_x``, run through the network
        in evaluation mode without gradients in batches of ``batch_size``
        (default: the call's MiniBatchSize), and converted back with
        ``scaler_y``. Returns what foreData is: for one target a 1-D array with
        minmax on, a float32 column with it off; for k targets (n, k); for the call's own test samples it equals
        foreData bit for bit. Raises ValueError for samples of another shape,
        non-finite values, values beyond float32's range as the network gets
        them, values that are not real numbers, a meta tensor, or no sample.
        """
    def export(
        self, example: npt.ArrayLike | torch.Tensor | None = None
    ) -> torch.export.ExportedProgram:
        """A torch.export program that predicts in the caller's units.

        It takes (batch, channels, height, width) samples in the units of dataX, for
        any batch size, in the dtype and on the device of ``example`` (by
        default float64 on the network's device), and returns what predict
        returns, as a tensor.
        """
    def export_onnx(
        self,
        path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
        example: npt.ArrayLike | torch.Tensor | None = None,
    ) -> None:
        """Writes an ONNX model to ``path`` that predicts in the caller's units.

        The model is export()'s program, made into ONNX by torch's own
        exporter: input "x", samples (batch, C, height, width) in the units of
        dataX for any batch size, in the dtype of ``example`` (by default
        float64); output "y", what predict returns. ONNX Runtime runs it
        without torch or qmCNNreg. Needs ``pip install 'qmCNNreg[onnx]'``.
        The file is written beside ``path`` and replaces it only when whole
        (a failed export leaves an existing file as it was). ValueError for
        a complex or float8 example. One export (or export()) runs at a
        time: calls from other threads wait for it. Prints nothing.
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
        dataX: samples, shape (samples, channels, height, width): an array,
            nested lists or a tensor; any numeric type, finite values only.
        dataY: the targets, shape (samples,) or (samples, 1) for one per
            sample, (samples, k) for k of them (each scaled on its own);
            refused when about 32 bytes a target value exceed the machine's
            memory. Figures draw the first 12 targets.
        divideR: three ratios (training, validation, test). The training set
            takes int(samples * ratio[0]) samples from the start, the
            validation set the next int(samples * ratio[1]) when ratio[1] > 0,
            the test set the rest. No set may be empty (a validation ratio of
            0 means no validation set; a test ratio of 0 that leaves no
            sample, no test set: foreData then holds no row, the report
            and the figures the training set only).
        cLayer: one row [filter_height, filter_width, num_filters, stride,
            padding] per convolution; each is followed by a ReLU.
        poolingLayer: one row [pool_type, pool_height, pool_width, stride,
            padding] per convolution row (fewer rows are refused), pool_type being
            "maxPooling2dLayer", "averagePooling2dLayer" or "none".
        fcLayer: widths of the hidden fully connected layers (may be empty);
            the network always ends in one output per target.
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
        setting: figflag ("on" draws the figures; default off), parity
            ("on", with figflag: predicted against true per set), deviceSel
            ("gpu", the default, uses CUDA when available), seed (non-zero
            seeds torch and NumPy; absent or 0 seeds nothing), minmax
            (default True), diagram ("off" draws no network diagram),
            figdir (a folder the figures are saved in), channelsLast ("on":
            the convolutions in torch.channels_last, faster on
            convolution-heavy work, with bits of its own; default "off").

    Returns:
        (foreData, foreDataTrain, model, info): the test and training
        predictions, one per sample in sample order, in the units of dataY
        (one target: 1-D arrays with minmax on, float32 columns with it off;
        k targets: (samples, k)); the trained
        network, a torch.nn.Module in evaluation mode on the chosen device,
        which predicts new samples (``model.predict``), saves whole with
        ``torch.save`` and loads with ``torch.load`` (after ``import
        qmCNNreg``), and exports (``model.export``);
        info with "train_losses" (one mean training loss per epoch) and
        "val_losses" (the loss before training, then one per validation),
        both in the scaled units of the targets, and with several targets
        "target_metrics": {"train": [...], "test": [...]} ("train" only
        without a test set), each target's
        MAE, MSE, RMSE, MAPE and R as floats.
    """

class CNNRegressor(RegressorMixin, BaseEstimator):  # type: ignore[misc]
    """FunRegCNNs as a scikit-learn regressor: fit(X, y) is one call of
    FunRegCNNs, predict(X) the network's predict, score(X, y) R².

    X holds samples (n, C, H, W), or (n, C*H*W) read as samples of
    sample_shape ((1, 1, features) with sample_shape None); y one target
    (n,) or k, (n, k). The last validation_fraction of the samples (rounded
    up) is the call's validation set, and there is no test set. With verbose
    false the call prints and draws nothing. options and setting go over the
    defaults {"MiniBatchSize": 32} and {"seed": 42} key by key; options__KEY
    and setting__KEY are parameters too. threads: torch's thread count for
    fit and predict (the caller's back after); random_state: the seed.
    """

    cLayer: Any
    poolingLayer: Any
    fcLayer: Any
    options: Mapping[str, Any] | None
    setting: Mapping[str, Any] | None
    validation_fraction: float
    sample_shape: tuple[int, int, int] | None
    verbose: bool
    threads: int | None
    random_state: int | None
    model_: _CNN
    history_: _Info
    n_features_in_: int
    sample_shape_: tuple[int, int, int]
    target_shape_: tuple[int, ...]
    n_outputs_: int
    divideR_: list[Any]
    def __init__(
        self,
        cLayer: npt.ArrayLike | Sequence[Sequence[Any]] = ((3, 3, 16, 1, 1), (3, 3, 32, 1, 1)),
        poolingLayer: Sequence[Sequence[Any]] = (("none", 0, 0, 0, 0), ("none", 0, 0, 0, 0)),
        fcLayer: npt.ArrayLike | Sequence[int] = (64, 32),
        options: Mapping[str, Any] | None = None,
        setting: Mapping[str, Any] | None = None,
        validation_fraction: float = 0.1,
        sample_shape: tuple[int, int, int] | None = None,
        verbose: bool = False,
        threads: int | None = None,
        random_state: int | None = None,
    ) -> None: ...
    def fit(self, X: npt.ArrayLike, y: npt.ArrayLike) -> CNNRegressor:
        """Trains the network: one call of FunRegCNNs on X and y."""
    def predict(self, X: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """model_.predict, shaped as the targets fit was given."""
    def get_params(self, deep: bool = True) -> dict[str, Any]:
        """The parameters; with deep also options__KEY and setting__KEY."""
    def set_params(self, **params: Any) -> CNNRegressor:
        """Sets parameters; options__KEY and setting__KEY set one key in a new dict."""
    # Made by scikit-learn's metadata routing, for score's sample_weight.
    def set_score_request(self, *, sample_weight: bool | str | None = ...) -> CNNRegressor: ...
    def __sklearn_is_fitted__(self) -> bool: ...
    def __sklearn_tags__(self) -> Any: ...
    @classmethod
    def expected_failed_checks(cls) -> dict[str, str]:
        """The checks of scikit-learn's suite that cannot apply, with reasons."""

class _TrialRecord(TypedDict):
    number: int
    params: dict[str, Any]
    state: str
    best_val_loss: float | None
    last_val_loss: float | None
    epochs: int | None
    seconds: float | None
    parameters: int | None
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
    best_trials: list[_TrialRecord]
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
        """The network of the best trial, loaded from its file in outdir;
        ValueError with several objectives (see best_trials and model)."""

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
    callbacks: Sequence[Callable[[Any, Any], object]] | None = None,
    objectives: str | Sequence[str] = "val_loss",
) -> SweepResult:
    """Runs FunRegCNNs over a space of configurations, as Optuna chooses
    them, on an engine of worker processes ('processes', 'serial', 'ray' or
    a dask.distributed.Client), and keeps the record in an Optuna storage
    (by default a journal file in outdir). Each trial is the call itself, bit
    for bit; its files end in outdir on this machine, whatever machine ran
    it. Calling again with the same study resumes it. The processes engine
    keeps its workers keep_workers seconds for the next sweep.
    callbacks are Optuna's (study, frozen_trial) callbacks; objectives
    ('val_loss', 'parameters', 'seconds', or several) are minimised."""
