// The serial engine: this process, one trial after another; for debugging.
#include "core/host.hpp"
#include "sweep/engines/engine.hpp"
#include "sweep/engines/futures.hpp"

namespace qm::sweep {
namespace {

class Serial : public Engine {
 public:
  explicit Serial(const EngineRequest& r) : module_(r.module), X_(r.dataX), Y_(r.dataY) {}
  size_t slots() override { return 1; }

  py::object submit(Task task) override {
    // The samples as they are, and the caller's pyplot as it is.
    task.placement = Placement{Samples::Arrays, false, py::none()};
    py::object out = new_future();
    try {
      out.attr("set_result")(worker_function(module_)(task.to_plain(), X_, Y_));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      out.attr("set_exception")(e.value());
    }
    return out;
  }

  void close(bool) override {}

 private:
  py::handle module_;
  py::object X_, Y_;
};

}  // namespace

std::unique_ptr<Engine> make_serial(const EngineRequest& request) {
  return std::make_unique<Serial>(request);
}

}  // namespace qm::sweep
