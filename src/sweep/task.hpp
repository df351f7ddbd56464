// What the driver hands a worker for one trial, typed: the driver fills it,
// the engine says how its samples reach the worker, the worker reads it.
// It is plain data only where it crosses into an engine (to_plain) and back
// out in the worker (from_plain).
#pragma once

#include <string>

#include "core/py.hpp"
#include "sweep/space.hpp"

namespace qm::sweep {

// How the samples reach the worker: the arrays themselves (this process, or
// Dask's scattered copies), a .npy file that every trial maps, or an object
// in Ray's store.
enum class Samples { Arrays, File, RayStore };

// Where and how the engine runs the trial.
struct Placement {
  Samples samples = Samples::Arrays;
  // A worker process of its own: no screen, whatever it inherited (pyplot on
  // Agg). The serial engine leaves the caller's pyplot as it is.
  bool headless = false;
  // The driver's working directory, where a relative path of the call's (the
  // diagram's) leads; None where the worker is already there.
  py::object cwd = py::none();
  // A worker that shares no disk with the driver (Dask, Ray): the trial runs
  // in a folder of the worker's own, and its files go back with its record
  // (files.hpp), for the driver to write into `folder`.
  bool away = false;
};

struct Task {
  py::object number;   // the trial's
  std::string folder;  // outdir/trial-N, its files' on the driver
  size_t threads = 1;  // torch's, for the call
  // A trial no better than this (the k-th best complete one's value) can
  // never keep its network: the worker does not save it. None: any may.
  py::object save_below = py::none();
  // The call's arguments after the samples, setting['seed'] and
  // setting['figdir'] in; options and setting are the task's own dicts.
  CallArguments arguments;
  // Ledger::pruning's plain data, with the sweep's token; None without a pruner.
  py::object pruning = py::none();
  Placement placement;

  py::dict to_plain() const;
  // TypeError naming the key for what no driver writes.
  static Task from_plain(py::handle plain);
};

}  // namespace qm::sweep
