// The engines that place trials: this process, spawned local processes, a
// Dask cluster and a Ray cluster. Each runs the same worker function,
// _sweep_trial, on the samples it shares once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/py.hpp"

namespace qm::sweep {

// A trial whose worker went away (killed, its pool broken): it did not fail,
// and runs again.
struct Lost {
  std::string why;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // How many trials run at once.
  virtual size_t slots() const = 0;
  // Starts `task`; the handle comes back from wait() when it is done.
  virtual py::object submit(py::dict task) = 0;
  // Blocks until one or more of `running` are done; returns those.
  virtual std::vector<py::object> wait(const std::vector<py::object>& running) = 0;
  // The record of a done handle. Throws Lost when its worker was lost; an
  // error of the worker function itself passes as it is.
  virtual py::object result(py::handle handle) = 0;
  // Ends the engine: `abort` stops whatever still runs (Ctrl-C).
  virtual void close(bool abort) = 0;
};

struct EngineRequest {
  py::handle module;
  py::object engine;   // "processes", "serial", "ray" or a dask Client
  py::object workers;  // None: the engine's own count
  size_t threads_per_trial = 1;
  py::object dataX, dataY;
  std::string outdir;
};

// The engine `request.engine` names; ValueError naming 'engine' or 'workers'
// for what none can be. Nothing starts until the first submit.
std::unique_ptr<Engine> make_engine(const EngineRequest& request);
// The same check alone, before anything else is done.
void check_engine(py::handle engine, py::handle workers);

}  // namespace qm::sweep
