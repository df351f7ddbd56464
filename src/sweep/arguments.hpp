// sweep()'s arguments, and the refusals made of them before a study or a
// worker exists.
#pragma once

#include <string>

#include "core/py.hpp"

namespace qm::sweep {

// NumPy's legacy seeding, which every seed of a sweep goes through (the
// samplers' and each call's), takes 0 to 2**32 - 1.
constexpr long long kLargestSeed = 4294967295;

// sweep()'s arguments, in the signature's order.
struct Given {
  py::object dataX, dataY, divideR, space, cLayer, poolingLayer, fcLayer, options, setting,
      n_trials, sampler, pruner, seed, engine, workers, threads_per_trial, storage, study_name,
      outdir, keep_models, retries, timeout, enqueue, progress, keep_workers;
};

// What the driver uses of the arguments, once they have been checked.
struct Checked {
  size_t threads_per_trial = 1;
  long long retries = 1;
  long long keep_models = 1;  // how many trials keep their network; -1: all
  bool grid = false;          // sampler 'grid'
  py::dict options, setting;  // copies of the caller's, empty for None
  std::string outdir;         // empty: the default, sweep-<study_name>
  double keep_workers = 0;    // seconds the processes engine keeps its idle workers
  py::module_ optuna;
};

// A ValueError naming the argument for anything that no study, engine or
// call could take; ImportError without Optuna.
Checked check_arguments(const Given& given);

}  // namespace qm::sweep
