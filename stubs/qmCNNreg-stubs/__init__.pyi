"""Types of qmCNNreg, a one-call CNN regression workflow (a compiled module)."""

from collections.abc import Mapping, Sequence
from typing import Any, TypedDict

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

__version__: str

class _Info(TypedDict):
    train_losses: list[float]
    val_losses: list[float]

def FunRegCNNs(
    dataX: npt.ArrayLike | torch.Tensor,
    dataY: npt.ArrayLike | torch.Tensor,
    divideR: Sequence[float],
    cLayer: npt.ArrayLike | Sequence[Sequence[int]],
    poolingLayer: Sequence[Sequence[Any]],
    fcLayer: npt.ArrayLike | Sequence[int],
    options: Mapping[str, Any],
    setting: Mapping[str, Any],
) -> tuple[npt.NDArray[Any], npt.NDArray[Any], torch.nn.Module, _Info]:
    """Train a CNN regressor on (dataX, dataY) and return its predictions.

    One call scales samples and targets into 0..1 (setting ``minmax``), cuts
    them into contiguous training, validation and test sets, builds a network
    from the three layer tables, trains it with Adam and a step schedule,
    validates periodically, predicts both sets, prints the progress and an
    evaluation report (MAE, MSE, RMSE, MAPE, R²) to standard output, draws
    five figures when asked, and draws a diagram of the network.

    Arguments:
        dataX: samples, shape (samples, 1, height, width); any numeric type,
            finite values only.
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
            LearnRateDropPeriod 10, LearnRateDropFactor 0.95. The documented
            keys solverName and LearnRateSchedule are not read: the optimiser
            is always Adam, the schedule always StepLR. Other keys warn.
        setting: figflag ("on" draws the figures; default off), deviceSel
            ("gpu", the default, uses CUDA when available), seed (non-zero
            seeds torch and NumPy; absent or 0 seeds nothing), minmax
            (default True).

    Returns:
        (foreData, foreDataTrain, model, info): the test and training
        predictions, one per sample in sample order, in the units of dataY
        (1-D arrays with minmax on; float32 columns with it off); the trained
        network, a torch.nn.Module in evaluation mode on the chosen device;
        info with "train_losses" (one mean training loss per epoch) and
        "val_losses" (the loss before training, then one per validation),
        both in the scaled units of the targets.
    """
