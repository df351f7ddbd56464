"""A sweep's arguments and space, refused before any study or worker exists:
wrong values in the caller's words, choices a trial could not run or record,
spaces that hold themselves; what a space may hold that looks wrong but is
not; and Ctrl-C while a large space is read and checked."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import optuna
import pytest


from test_sweep import OPTIONS, RNG, X, sweep


def holding_itself():
    table = [8]
    table.append(table)
    return table


def dict_holding_itself():
    d = {"width": 8}
    d["self"] = d
    return d


def nested(depth):
    value = [8]
    for _ in range(depth):
        value = [value]
    return value


SELF = holding_itself()
LR = optuna.distributions
BIG = 2**70


@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(seed=0), "'seed'"),
        (dict(seed=2**64), "'seed' must be an int from 1 to 4294967295"),
        (dict(engine="threads"), "'engine'"),
        (dict(workers=0), "'workers'"),
        (dict(workers=BIG), "'workers' must be None or an int of 1 or more, at most 2147483647"),
        (dict(threads_per_trial=0), "'threads_per_trial'"),
        (dict(threads_per_trial=BIG), "'threads_per_trial' must be an int of 1 or more, at most"),
        (dict(n_trials=BIG), "'n_trials' must be None or an int of 1 or more, at most"),
        (dict(sampler="bayes"), "'sampler'"),
        (dict(pruner="hyperband"), "'pruner'"),
        (dict(keep_models=0), "'keep_models'"),
        (dict(keep_models=BIG), "'keep_models' must be 'best', 'all' or an int of 1 or more, at"),
        (dict(retries=-1), "'retries'"),
        (dict(retries=BIG), "'retries' must be an int of 0 or more, at most"),
        (dict(timeout=0), "'timeout'"),
        (dict(timeout=10**400), "'timeout' must be None or a number of seconds above 0"),
        (dict(keep_workers=-1), "'keep_workers' must be a finite number of seconds of 0 or more"),
        (dict(keep_workers=float("inf")), "'keep_workers' must be a finite number of seconds"),
        (dict(keep_workers=float("nan")), "'keep_workers' must be a finite number of seconds"),
        (dict(keep_workers=True), "'keep_workers' must be a finite number of seconds"),
        (dict(keep_workers="300"), "'keep_workers' must be a finite number of seconds"),
        (dict(sampler="random"), "'n_trials'"),
        (dict(study_name=""), "'study_name' must be None or a non-empty str"),
        (dict(study_name="a\0b"), "'study_name' must be a str without NUL characters"),
        (dict(study_name="\ud800"), "'study_name' must be a str that UTF-8 can encode"),
        (dict(study_name="x" * 10000, outdir=None), "sweep-<study_name> may have at most"),
        (dict(storage="not a url"), "'storage' must be None, an optuna storage or a database URL"),
        (dict(storage="nosuchdb://user:secret@host/db"),
         "user:***@host/db names no database SQLAlchemy knows"),
        # Trial N's seed is seed + N: the grid's 4 trials take seeds up to seed + 3.
        (dict(seed=2**32 - 2), "with the grid's 4 trials the last takes 4294967297"),
        (dict(seed=2**32 - 2), "give a seed of at most 4294967292"),
        (dict(seed=2**32 - 1, sampler="random", n_trials=2), "with n_trials=2 trials"),
        (dict(setting={"seed": 2**40}), "argument 'setting' has seed 1099511627776, which cannot"),
        (dict(space={"seed": [1, float("nan")]}, fcLayer=[]), "space['seed'] = nan cannot seed a trial"),
        (dict(space={"seed": LR.IntDistribution(1, 2**33)}, sampler="random", n_trials=1,
              fcLayer=[]), "space['seed'] = 8589934592 cannot seed a trial"),
        (dict(space={}), "'space' is empty"),
        (dict(space={"fclayer": [[8]]}), "did you mean 'fcLayer'?"),
        (dict(space={"fcLayer": []}), "space['fcLayer'] is an empty list"),
        (dict(space={"fcLayer": [[8], [8]]}), "space['fcLayer'] has the choice [8] twice"),
        # As Optuna finds a choice: by ==, every NaN alike, a list by its JSON text.
        (dict(space={"MiniBatchSize": [16, 16.0]}), "space['MiniBatchSize'] has the choice 16.0"),
        (dict(space={"Verbose": [1, True]}), "space['Verbose'] has the choice True twice"),
        (dict(space={"fcLayer": [[8], "[8]"]}), "space['fcLayer'] has the choice '[8]' twice"),
        (dict(space={"GradientThreshold": [float("nan"), float("nan")]}), "the choice nan twice"),
        # What a trial's record, JSON, cannot keep.
        (dict(space={"fcLayer": [[8], [float("nan")]]}),
         "space['fcLayer'] holds a choice, [nan], that JSON cannot hold"),
        (dict(space={"fcLayer": [[8], [float("inf")]]}), "a choice, [inf], that JSON cannot"),
        (dict(space={"fcLayer": [[8], {4, 5}]}), "a choice, {4, 5}, that JSON cannot hold"),
        (dict(space={"fcLayer": [[8], [object()]]}), "that JSON cannot hold"),
        (dict(space={"OutputFcn": [None, print]}), "space['OutputFcn'] holds a choice, <built-in"),
        # Spaces that hold themselves, or nest past any table.
        (dict(space={"fcLayer": [[8], SELF]}), "space['fcLayer'] holds a choice that contains"),
        (dict(space={"fcLayer": [dict_holding_itself()]}), "a choice that contains itself"),
        (dict(space={"fcLayer": [nested(100_000)]}), "a choice that nests deeper than 100 levels"),
        (dict(space={"fcLayer": [nested(100)]}), "nests deeper than 100 levels"),
        (dict(space={"InitialLearnRate": LR.FloatDistribution(1e-4, 1e-1)}),
         "sampler 'grid' takes lists"),
        (dict(space={"layers": [[[[3, 3, 2, 1, 1]], [["none"]]]], "cLayer": [[[3, 3, 2, 1, 1]]]}),
         "'layers' and also cLayer"),
        (dict(space={"layers": [[[3, 3, 2, 1, 1]]]}), "(cLayer, poolingLayer) pairs"),
        # Every other choice runs the part of the call's checks that its name reaches.
        (dict(space={"MiniBatchSize": [16, 0]}, fcLayer=[]),
         "space['MiniBatchSize'] = 0 gives a call"),
        (dict(space={"MiniBatchSize": LR.CategoricalDistribution([16, 0])}, sampler="random",
              n_trials=1, fcLayer=[]), "space['MiniBatchSize'] = 0 gives a call"),
        (dict(space={"solverName": ["adam", "bogus"]}, fcLayer=[]),
         "space['solverName'] = 'bogus' gives a call that FunRegCNNs refuses: options['solverName']"),
        (dict(space={"LearnRateSchedule": ["none", "piecewise"]}, fcLayer=[],
              options=dict(OPTIONS, LearnRateDropPeriod=0)),
         "space['LearnRateSchedule'] = 'piecewise' gives a call that FunRegCNNs refuses: "
         "options['LearnRateDropPeriod']"),
        (dict(space={"poolingLayer": [[["none"]], "none"]}, fcLayer=[]),
         "space['poolingLayer'] = 'none' gives a call that FunRegCNNs refuses: poolingLayer"),
        (dict(space={"minmax": [True, False]}, fcLayer=[], dataX=X.astype(object)),
         "space['minmax'] = False gives a call that FunRegCNNs refuses: dataX is an array of "
         "dtype object"),
        (dict(space={"fcLayer": [[8]]}, cLayer=None), "needs cLayer"),
        (dict(space=lambda trial: {"MiniBatchSize": 0}, sampler="random", n_trials=2, fcLayer=[]),
         "gives a call that FunRegCNNs refuses"),
        (dict(space=lambda trial: {"fcLayer": SELF}, sampler="random", n_trials=1),
         "space(trial)['fcLayer'] is a value that contains itself"),
        (dict(space=lambda trial: {"fcLayer": [{4}]}, sampler="random", n_trials=1),
         "space(trial)['fcLayer'] is a value, [{4}], that JSON cannot hold"),
    ],
)
def test_bad_arguments_are_refused_before_any_trial(kw, message):
    with pytest.raises(ValueError) as e:
        sweep(**kw)
    assert message in str(e.value)
    assert "secret" not in str(e.value)
    if callable(kw.get("space")):
        # A callable space is read when Optuna asks its first trial.
        assert not [f for f in os.listdir("out") if f.startswith("trial-")]
    else:
        assert os.listdir(".") == []  # no study, no folder


@pytest.mark.parametrize(
    "kw, seeds",
    [
        # The numbers are checked with the schedule the options choose.
        (dict(space={"LearnRateDropPeriod": [10, 0]}, fcLayer=[],
              options=dict(OPTIONS, LearnRateSchedule="none")), [1, 2]),
        # NumPy's largest seed; a space's seeds in place of seed + N.
        (dict(space={"fcLayer": [[]]}, seed=2**32 - 1), [2**32 - 1]),
        (dict(space={"seed": [5, 6]}, fcLayer=[], seed=2**32 - 1), [5, 6]),
        # Infinity is a value of these options, and a choice as Optuna takes it.
        (dict(space={"GradientThreshold": [float("inf"), 1.0]}, fcLayer=[]), [1, 2]),
        (dict(space={"fcLayer": [np.array([4]), (8,)]}), [1, 2]),
    ],
)
def test_choices_that_look_wrong_but_run(kw, seeds):
    result = sweep(**kw)
    assert [t["state"] for t in result.trials] == ["COMPLETE"] * len(seeds)
    assert sorted(t["seed"] for t in result.trials) == seeds


def test_many_choices_decode_to_their_own():
    rates = [float(r) for r in RNG.random(2000) * 0.01 + 1e-4]
    space = {"InitialLearnRate": rates, "fcLayer": [[k] for k in range(1, 40)] + [[]]}
    result = sweep(space, sampler="random", n_trials=3, options=dict(OPTIONS, MaxEpochs=1))
    for record, trial in zip(result.trials, result.study.trials):
        rate = trial.params["InitialLearnRate"]
        assert record["params"]["InitialLearnRate"] == rate and rate in rates
        assert record["params"]["fcLayer"] == (
            [] if trial.params["fcLayer"] == "[]" else [int(trial.params["fcLayer"][1:-1])])


# A space too large to read and check in a moment: a signal handed to the
# driver in the middle of either must end it at once, not when Optuna's
# Python code runs next. The marks say where the driver is.
CTRL_C = """
import sys, time, numpy as np, optuna, qmCNNreg
n, name = int(sys.argv[1]), sys.argv[2]
X = np.random.default_rng(0).random((60, 1, 6, 6))
space = ({{"InitialLearnRate": [float(v) for v in np.random.default_rng(0).random(n) + 1e-4]}}
         if name == "InitialLearnRate" else {{"fcLayer": [[k] for k in range(1, n + 1)]}})
made = optuna.distributions.CategoricalDistribution.__init__
def mark(self, choices):
    print("read", flush=True)
    made(self, choices)
optuna.distributions.CategoricalDistribution.__init__ = mark
optuna.create_study = lambda *a, **k: sys.exit("the checks ended before the signal came")
print("ready", flush=True)
try:
    qmCNNreg.sweep(X, X.sum(axis=(1, 2, 3)), [0.6, 0.2, 0.2], space, cLayer=[[3, 3, 2, 1, 1]],
                   poolingLayer=[["none"]], fcLayer=[], sampler="random", n_trials=1,
                   engine="serial", outdir="out", study_name="s")
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.parametrize("choices, name, after", [(600_000, "fcLayer", "ready"),
                                                  (300_000, "InitialLearnRate", "read")])
def test_ctrl_c_ends_the_reading_and_the_checks_at_once(tmp_path, choices, name, after):
    script = tmp_path / "driver.py"
    script.write_text(CTRL_C.format())
    driver = subprocess.Popen([sys.executable, str(script), str(choices), name],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        while driver.stdout.readline().strip() != after:
            assert driver.poll() is None, driver.stderr.read()
        time.sleep(0.3)
        sent = time.monotonic()
        driver.send_signal(signal.SIGINT)
        lines = [driver.stdout.readline().strip()]
        acted = time.monotonic() - sent
        lines += driver.stdout.read().split()
        driver.wait(timeout=60)
    finally:
        driver.kill()
    # Nothing after the signal but the interruption: not the reading's end.
    assert lines == ["interrupted"], driver.stderr.read()
    assert acted < 1.0
