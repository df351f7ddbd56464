"""Regress the value of handwritten digits from their 8x8 images.

The 1797 images that ship with scikit-learn are the samples, the digit each
one shows (0 to 9) is the target. One call of FunRegCNNs scales all but the
last 100, trains a two-layer CNN, prints its progress and the evaluation
report, and draws the loss curve, the fits, the relative errors and the network
diagram. The script then saves the trained network, loads it back and reads the
100 held-out images with the loaded network.

Every figure is saved as a PNG file in the output folder (setting 'figdir')
right before it is shown. With a display, each figure opens in a window and the
call goes on when you close it; without one (matplotlib falls back to its
non-interactive Agg backend, where show() returns at once) the files are what
you get.

    python examples/digits.py [--out OUTPUT_FOLDER] [--epochs N] [--threads N]

Data this small trains fastest on a few threads: torch's default of one
thread per core spends more time handing out the work than doing it, the
more so on a busy machine. The script asks for four (--threads 0 keeps
torch's default). Results depend on the thread count, bit for bit.
"""

import argparse
import warnings
from pathlib import Path

import numpy as np
import qmCNNreg
import torch
from sklearn.datasets import load_digits

HELD_OUT = 100


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="out", help="folder for the saved network and figures")
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--threads", type=int, default=4, help="torch threads (0: torch's default)")
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)

    # On a non-interactive backend show() only warns that it cannot show.
    warnings.filterwarnings("ignore", message=".*non-interactive, and thus cannot be shown")

    digits = load_digits()
    images = digits.images.reshape(-1, 1, 8, 8)  # (1797, 1, 8, 8)
    values = digits.target.astype(float)  # the digit's value
    # The last 100 images stay out of the call: new samples for the trained network.
    dataX, dataY = images[:-HELD_OUT], values[:-HELD_OUT]

    cLayer = np.array([[3, 3, 16, 1, 1], [3, 3, 32, 1, 1]])
    poolingLayer = [["maxPooling2dLayer", 2, 2, 2, 0], ["none", 0, 0, 0, 0]]
    fcLayer = [64]
    options = {
        "MaxEpochs": args.epochs,
        "MiniBatchSize": 128,
        "InitialLearnRate": 0.005,
        "ValidationFrequency": 5,
        "LearnRateDropPeriod": 10,
        "LearnRateDropFactor": 0.95,
    }
    out = Path(args.out)
    setting = {"figflag": "on", "deviceSel": "gpu", "seed": 42, "minmax": True, "figdir": out}

    # The digit 0 is a target too: its relative error is infinite, and so is
    # MAPE. numpy would warn about each of those divisions (and matplotlib
    # about the infinite bars it draws).
    np.seterr(divide="ignore", invalid="ignore")
    foreData, foreDataTrain, model, info = qmCNNreg.FunRegCNNs(
        dataX, dataY, [0.7, 0.15, 0.15], cLayer, poolingLayer, fcLayer, options, setting
    )

    rounded = np.clip(np.rint(foreData), 0, 9)
    n_test = len(foreData)
    hits = int((rounded == dataY[-n_test:]).sum())  # the test set is the tail
    print(f"Test digits read right after rounding: {hits} of {n_test}")
    print(f"Epochs trained: {len(info['train_losses'])}, validations: {len(info['val_losses'])}")

    # The whole network, its scaling included, and back: what a later script does.
    saved = out / "digits-network.pt"
    torch.save(model, saved)
    loaded = torch.load(saved)
    read = loaded.predict(images[-HELD_OUT:])
    print(f"Saved the network in {saved}; the loaded one reads the held-out images:")
    for true, predicted in zip(values[-HELD_OUT:][:8], read[:8]):
        print(f"  digit {true:.0f}: {predicted:6.3f}")
    hits = int((np.clip(np.rint(read), 0, 9) == values[-HELD_OUT:]).sum())
    print(f"Held-out digits read right after rounding: {hits} of {HELD_OUT}")
    print(f"The figures are saved in {out.resolve()}:", *sorted(p.name for p in out.glob("*.png")))


if __name__ == "__main__":
    main()
