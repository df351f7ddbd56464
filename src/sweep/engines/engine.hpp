// The engines that place trials: this process (serial.cpp), worker
// processes of this machine forked by multiprocessing's fork server
// (processes.cpp), a Dask cluster (dask.cpp) and a Ray cluster (ray.cpp).
// Each runs the same worker function, _sweep_trial, on the samples it shares
// once, and hands back a concurrent.futures.Future per trial, so that the
// driver waits on every engine alike, with concurrent.futures.wait.
#pragma once

#include <memory>
#include <string>

#include "core/py.hpp"
#include "sweep/task.hpp"

namespace qm::sweep {

// A trial's future gives the worker's record. A trial whose worker went
// away (killed, out of memory, its node gone) raises the module's
// _WorkerLost(why): it did not fail, and may run again. Any other error is
// the worker function's own.
class Engine {
 public:
  virtual ~Engine() = default;
  // How many trials may run at once now: an engine that lost a worker it
  // cannot replace yet (a Ray node gone with its CPUs) has fewer.
  virtual size_t slots() = 0;
  // Starts `task` in a free slot (the driver submits no more than slots()
  // at once) and returns its future; the engine sets the task's placement.
  // The serial engine runs it here and returns the future done.
  virtual py::object submit(Task task) = 0;
  // Ends the engine: `abort` stops whatever still runs (Ctrl-C).
  virtual void close(bool abort) = 0;
  // Every how many seconds the driver calls watch() while trials run (a
  // negative number: never), for an engine whose library can leave a
  // trial's future waiting for ever.
  virtual double watch_every() const { return -1; }
  virtual void watch() {}
};

struct EngineRequest {
  py::handle module;
  py::object engine;   // "processes", "serial", "ray" or a dask Client
  py::object workers;  // None: the engine's own count
  size_t threads_per_trial = 1;
  py::object dataX, dataY;
  std::string outdir;
  // The processes and Ray engines: how long their workers stay, idle, for
  // the next sweep of the same threads_per_trial; 0 ends them with the sweep.
  double keep_workers = 0;
};

// The engine `request.engine` names, started: the processes engine returns
// once a worker is ready for its first trial, and raises when every worker
// ended before that (a script that calls sweep without the main guard).
// ValueError naming 'engine' or 'workers' for what none can be.
std::unique_ptr<Engine> make_engine(const EngineRequest& request);
// The same check alone, before anything else is done.
void check_engine(py::handle engine, py::handle workers);

// True when `error` is the module's _WorkerLost.
bool is_lost(py::handle module, py::handle error);
// False when a _WorkerLost says the trial never began (its worker never
// started, or its samples were gone): it is not charged to its retries.
bool lost_charged(py::handle error);
// _WorkerLost(why), its `charged` False for a trial not charged.
py::object worker_lost(py::handle module, const std::string& why, bool charged = true);

// The module's _WorkerLost and the engines' kept workers; once, at import.
void register_engine_names(py::module_ module);

// Each engine's own start, for the factory's table.
std::unique_ptr<Engine> make_serial(const EngineRequest& request);
std::unique_ptr<Engine> make_processes(const EngineRequest& request);
std::unique_ptr<Engine> make_dask(const EngineRequest& request);
std::unique_ptr<Engine> make_ray(const EngineRequest& request);

// What the engines share: the worker function, this machine's cores, and a
// slot count of `workers` or else `fallback` (at least 1).
py::object worker_function(py::handle module);
size_t cores();
size_t slots_or(py::handle workers, size_t fallback);

}  // namespace qm::sweep
