"""The whole workflow up to the predictions, written out with the libraries
directly: the plain sequence of calls that FunRegCNNs must reproduce bit for
bit, and the baseline its benchmark compares against."""

from types import SimpleNamespace

import numpy as np
import torch
from sklearn.preprocessing import MinMaxScaler
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

POOLS = {"maxPooling2dLayer": nn.MaxPool2d, "averagePooling2dLayer": nn.AvgPool2d}


class PlainCNN(nn.Module):
    """Built from the same tables, creating its layers in the same order
    (per row Conv2d, ReLU, pooling; then the Linear chain), so both draw the
    same initial weights from the torch generator. With `channels_last` the
    convolutions' weights and their input are in torch.channels_last, their
    output back in the default layout before it is flattened: before the
    last ReLU when the convolutions end with one."""

    def __init__(self, sample_shape, cLayer, poolingLayer, fcLayer, targets=1,
                 channels_last=False):
        super().__init__()
        self.channels_last = channels_last
        layers, channels = [], sample_shape[0]
        for (kh, kw, k, stride, padding), (kind, *pool) in zip(cLayer, poolingLayer):
            layers += [nn.Conv2d(channels, k, (kh, kw), stride, padding), nn.ReLU()]
            if kind in POOLS:
                ph, pw, ps, pp = pool
                layers.append(POOLS[kind](kernel_size=(ph, pw), stride=ps, padding=pp))
            channels = k
        self.conv = nn.Sequential(*layers)
        if channels_last:
            self.conv.to(memory_format=torch.channels_last)
        features = self.conv(torch.zeros(1, *sample_shape)).numel()
        widths = [features, *fcLayer, targets]
        chain = []
        for a, b in zip(widths, widths[1:]):
            chain += [nn.Linear(a, b), nn.ReLU()]
        self.fc = nn.Sequential(*chain[:-1])

    def forward(self, x):
        if self.channels_last:
            x = x.contiguous(memory_format=torch.channels_last)
            if len(self.conv) and isinstance(self.conv[-1], nn.ReLU):
                return self.fc(self.conv[-1](self.conv[:-1](x).contiguous()).flatten(1))
            return self.fc(self.conv(x).contiguous().flatten(1))
        return self.fc(self.conv(x).flatten(1))


def train_epoch(model, criterion, optimizer, batches, limit=None):
    """One pass of optimiser steps; the sum of the batch losses weighted by batch size.
    `limit`, when given, limits the gradients between backward and step."""
    total = 0.0
    for data, labels in batches:
        optimizer.zero_grad()
        loss = criterion(model(data), labels)
        loss.backward()
        if limit is not None:
            limit()
        optimizer.step()
        total += loss.item() * data.size(0)
    return total


def reference(X, y, divideR, cLayer, poolingLayer, fcLayer, options, seed, minmax=True,
              channels_last=False):
    torch.manual_seed(seed)
    np.random.seed(seed)
    lines = ["当前设备为cpu"]
    # (n, k) for k >= 2 targets, each scaled in its own column; one target as a column.
    targets = y.shape[1] if np.ndim(y) == 2 else 1
    if minmax:
        X = MinMaxScaler().fit_transform(X.reshape(X.shape[0], -1)).reshape(X.shape)
        scaler_y = MinMaxScaler()
        y = scaler_y.fit_transform(y if targets > 1 else y.reshape(-1, 1))
    X = torch.tensor(X, dtype=torch.float32)
    y = torch.tensor(y, dtype=torch.float32)
    if targets == 1:
        y = y.reshape(-1, 1)

    n = len(X)
    n_train, n_val = int(n * divideR[0]), int(n * divideR[1])
    batch = options.get("MiniBatchSize", 128)
    train_set = TensorDataset(X[:n_train], y[:n_train])
    shuffle = options.get("Shuffle", "every-epoch")
    if shuffle == "every-epoch":
        train_loader = DataLoader(train_set, batch_size=batch, shuffle=True)
    elif shuffle == "never":
        train_loader = DataLoader(train_set, batch_size=batch)
    else:  # "once": one order, drawn now, for every epoch
        order = torch.randperm(len(train_set)).tolist()
        train_loader = DataLoader(train_set, batch_size=batch, sampler=order)
    verbose = options.get("Verbose", True)
    if divideR[1] > 0:
        end = n_train + n_val
        val_loader = DataLoader(TensorDataset(X[n_train:end], y[n_train:end]), batch_size=batch)
        test_loader = DataLoader(TensorDataset(X[end:], y[end:]), batch_size=batch)
    else:
        val_loader = None
        test_loader = DataLoader(TensorDataset(X[n_train:], y[n_train:]), batch_size=batch)

    model = PlainCNN(X.shape[1:], cLayer, poolingLayer, fcLayer, targets, channels_last)
    criterion = nn.MSELoss()
    lr = options.get("InitialLearnRate", 0.005)
    solver = options.get("solverName", "adam")
    l2 = options.get("L2Regularization", 0.0)
    if solver == "sgdm":
        optimizer = torch.optim.SGD(model.parameters(), lr, momentum=options.get("Momentum", 0.9),
                                    weight_decay=l2)
    elif solver == "rmsprop":
        optimizer = torch.optim.RMSprop(model.parameters(), lr,
                                        alpha=options.get("SquaredGradientDecayFactor", 0.9),
                                        eps=options.get("Epsilon", 1e-8), weight_decay=l2)
    else:
        adam = {}
        if "GradientDecayFactor" in options or "SquaredGradientDecayFactor" in options:
            adam["betas"] = (options.get("GradientDecayFactor", 0.9),
                             options.get("SquaredGradientDecayFactor", 0.999))
        if "Epsilon" in options:
            adam["eps"] = options["Epsilon"]
        if "L2Regularization" in options:
            adam["weight_decay"] = options["L2Regularization"]
        optimizer = torch.optim.Adam(model.parameters(), lr=lr, **adam)
    epochs = options.get("MaxEpochs", 30)
    val_freq = options.get("ValidationFrequency", 50)
    scheduler = None
    if options.get("LearnRateSchedule", "piecewise") == "piecewise":
        scheduler = torch.optim.lr_scheduler.StepLR(
            optimizer,
            step_size=options.get("LearnRateDropPeriod", 10),
            gamma=options.get("LearnRateDropFactor", 0.95),
        )
    train_losses, val_losses = [], []

    threshold = options.get("GradientThreshold", float("inf"))
    method = options.get("GradientThresholdMethod", "l2norm")
    limit = None
    if threshold != float("inf"):
        def limit():
            if method == "global-l2norm":
                torch.nn.utils.clip_grad_norm_(model.parameters(), threshold)
            elif method == "absolute-value":
                torch.nn.utils.clip_grad_value_(model.parameters(), threshold)
            else:
                for p in model.parameters():
                    torch.nn.utils.clip_grad_norm_([p], threshold)
    patience = options.get("ValidationPatience", float("inf"))
    keep_best = options.get("OutputNetwork", "last-iteration") == "best-validation-loss"

    def state():
        return {k: v.detach().clone() for k, v in model.state_dict().items()}

    def validate(head):
        model.eval()
        total = 0.0
        with torch.no_grad():
            for data, labels in val_loader:
                total += criterion(model(data), labels).item() * data.size(0)
        total /= len(val_loader.dataset)
        val_losses.append(total)
        if verbose:
            lines.append(head + format(total, ".4f"))

    if val_loader is not None:
        validate("Initial Validation, Val Loss: ")
        best, since, best_state = val_losses[-1], 0, state() if keep_best else None
    for epoch in range(epochs):
        model.train()
        total = train_epoch(model, criterion, optimizer, train_loader, limit)
        total /= len(train_loader.dataset)
        train_losses.append(total)
        head = f"Epoch [{epoch + 1}/{epochs}], "
        if verbose:
            lines.append(head + "Train Loss: " + format(total, ".4f"))
        if val_loader is not None and (epoch + 1) % val_freq == 0:
            validate(head + "Val Loss: ")
            if val_losses[-1] < best:
                best, since = val_losses[-1], 0
                if keep_best:
                    best_state = state()
            else:
                since += 1
                if since == patience:
                    if verbose:
                        lines.append(f"Validation patience {int(patience)} reached: training "
                                     f"stopped after epoch [{epoch + 1}/{epochs}]")
                    break
        if scheduler is not None:
            scheduler.step()

    if keep_best:
        model.load_state_dict(best_state)
    model.eval()
    test_preds = []
    with torch.no_grad():
        for data, _ in test_loader:
            test_preds.extend(model(data).numpy())
        fore_train = model(train_set[:][0]).numpy()
    fore_test = np.array(test_preds)
    if minmax and targets > 1:
        fore_test = scaler_y.inverse_transform(fore_test)
        fore_train = scaler_y.inverse_transform(fore_train)
    elif minmax:
        fore_test = scaler_y.inverse_transform(fore_test.reshape(-1, 1)).flatten()
        fore_train = scaler_y.inverse_transform(fore_train.reshape(-1, 1)).flatten()
    return SimpleNamespace(
        lines=lines, train_losses=train_losses, val_losses=val_losses,
        foreData=fore_test, foreDataTrain=fore_train, model=model,
    )
