// Relaying a library's future into one of concurrent.futures, and settling it.
#include "sweep/engines/futures.hpp"

#include "sweep/engines/engine.hpp"

namespace qm::sweep {

py::object new_future() { return py::module_::import("concurrent.futures").attr("Future")(); }

// `error` alone decides the branch, so a None `result` with a None `error` still settles as a
// success.
void settle(py::handle future, py::handle result, py::handle error) {
  try {
    if (error.is_none()) {
      future.attr("set_result")(result);
    } else {
      future.attr("set_exception")(error);
    }
  } catch (py::error_already_set&) {
  }
}

py::object relay(py::handle module, py::object source, LostWhy lost_why) {
  py::object out = new_future();
  py::object owner = py::reinterpret_borrow<py::object>(module);
  // The callback owns references to `out` and the module because it can run long after relay() has
  // returned.
  source.attr("add_done_callback")(py::cpp_function([out, owner, lost_why](py::object done) {
    py::object error;
    try {
      error = done.attr("exception")();
    } catch (py::error_already_set& e) {
      error = py::reinterpret_borrow<py::object>(e.value());  // cancelled
    }
    if (error.is_none()) {
      py::object result;
      try {
        // Fetching the result can raise even after exception() gave None; passing that error on
        // keeps `out` from staying pending for ever.
        result = done.attr("result")();
      } catch (py::error_already_set& e) {
        settle(out, py::none(), e.value());
        return;
      }
      settle(out, result, py::none());
      return;
    }
    // If `lost_why` itself raises, `lost` stays empty and the source's own error is passed on
    // unchanged.
    std::optional<Lost> lost;
    try {
      lost = lost_why(error);
    } catch (py::error_already_set&) {
    }
    settle(out, py::none(), lost ? worker_lost(owner, lost->why, lost->charged) : error);
  }));
  return out;
}

bool ended_lost(py::handle module, py::handle trial) {
  // done() is tested first because exception() would block on a trial still running.
  return !trial.is_none() && truth(trial.attr("done")()) &&
         is_lost(module, trial.attr("exception")());
}

}  // namespace qm::sweep
