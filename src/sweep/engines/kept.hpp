// Idle workers kept from one sweep for the next of this process: the
// processes engine's worker processes (module._sweep_kept) and the Ray
// engine's pools on the caller's Ray (module._sweep_ray_kept), one
// implementation for both.
#pragma once

#include <vector>

#include "core/py.hpp"

namespace qm::sweep {

struct KeptWorkers {
  size_t threads = 0;                  // threads_per_trial of the sweep that kept them
  py::object connection = py::none();  // the Ray connection they belong to; None for processes
  std::vector<py::object> workers;     // each engine's own handle of one worker
};

// Ends idle workers: the engine's own way. It runs at the end of the idle
// time, in the timer's thread, or when a sweep of another thread count finds them.
using EndKept = void (*)(KeptWorkers& idle);

// Keeps `kept` as module.<name> for `seconds`, after which `end` gets it
// unless a sweep took it first. An idle timer holds no interpreter up at its
// exit.
void keep_workers(py::handle module, const char* name, KeptWorkers kept, double seconds,
                  EndKept end);

// The workers module.<name> keeps, taken (their timer stopped): those of
// `threads` threads and of `connection`. Workers of another thread count
// end by `end`; those of another connection ended with it; none come back.
std::vector<py::object> take_workers(py::handle module, const char* name, size_t threads,
                                     py::handle connection, EndKept end);

}  // namespace qm::sweep
