// The engines' futures: each hands back a concurrent.futures.Future that a
// callback of its library's thread settles.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/host.hpp"
#include "core/py.hpp"

namespace qm::sweep {

// A new concurrent.futures.Future.
py::object new_future();

// Sets `future`'s outcome from a callback of another library's thread, where
// nothing may escape: a future already settled (cancelled) keeps its own.
void settle(py::handle future, py::handle result, py::handle error);

// Why a worker went away, when `error` says it did, and whether the trial
// is charged to its retries (not when the engine ended the worker itself).
struct Lost {
  std::string why;
  bool charged = true;
};
using LostWhy = std::function<std::optional<Lost>(py::handle error)>;

// A Future of concurrent.futures with the outcome of `source` (any future
// with add_done_callback): its result, its error, or _WorkerLost where
// `lost_why` reads the error as the worker's loss.
py::object relay(py::handle module, py::object source, LostWhy lost_why);

// True when `trial`, a slot's last future, ended with its worker lost.
bool ended_lost(py::handle module, py::handle trial);

// The first slot whose trial, if any, is done: the driver submits no more
// than there are slots. Slot is any struct with a `trial` future.
template <class Slot>
Slot& free_slot(std::vector<Slot>& slots, const char* what) {
  for (Slot& s : slots) {
    if (s.trial.is_none() || truth(s.trial.attr("done")())) return s;
  }
  throw std::logic_error(std::string("no free ") + what);
}

}  // namespace qm::sweep
