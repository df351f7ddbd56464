// sweep()'s arguments, and the refusals made of them before a study or a
// worker exists.
#pragma once

#include <array>
#include <string>

#include "core/methods.hpp"
#include "core/py.hpp"

namespace qm::sweep {

// NumPy's legacy seeding, which every seed of a sweep goes through (the
// samplers' and each call's), takes 0 to 2**32 - 1.
constexpr long long kLargestSeed = 4294967295;

// sweep()'s signature: its parameters and their defaults, written once. The
// interpreter's parser binds by it, and a parameter left out takes the
// default the signature gives (read_arguments).
inline constexpr const char* kSweepSignature =
    "sweep(dataX, dataY, divideR, space, *, cLayer=None, poolingLayer=None, fcLayer=None, "
    "options=None, setting=None, n_trials=None, sampler='grid', pruner=None, seed=1, "
    "engine='processes', workers=None, threads_per_trial=1, storage=None, study_name=None, "
    "outdir=None, keep_models='best', retries=1, timeout=None, enqueue=None, progress=True, "
    "keep_workers=300)";
inline constexpr size_t kSweepArity = arity(kSweepSignature);

// sweep()'s arguments as the caller gave them, each a member of the
// signature's name.
struct SweepArguments {
  py::object dataX, dataY, divideR, space, cLayer, poolingLayer, fcLayer, options, setting,
      n_trials, sampler, pruner, seed, engine, workers, threads_per_trial, storage, study_name,
      outdir, keep_models, retries, timeout, enqueue, progress, keep_workers;
};

// The arguments the parser bound (null: left out, then the signature's default).
SweepArguments read_arguments(const std::array<PyObject*, kSweepArity>& bound);

// keep_models='all': every trial keeps its network.
inline constexpr long long kAllModels = -1;

// What the driver uses of the arguments, once they have been checked.
struct SweepSettings {
  size_t threads_per_trial = 1;
  long long retries = 1;
  long long models_kept = 1;  // how many of the best trials keep their network, or kAllModels
  bool grid = false;          // sampler 'grid'
  py::dict options, setting;  // copies of the caller's, empty for None
  std::string outdir;         // empty: the default, sweep-<study_name>
  double keep_workers = 0;    // seconds the processes engine keeps its idle workers
  py::module_ optuna;
};

// A ValueError naming the argument for anything that no study, engine or
// call could take; ImportError without Optuna.
SweepSettings check_arguments(const SweepArguments& given);

}  // namespace qm::sweep
