// The engines' factory: one table of the named engines, read both by the
// argument's check and by the construction; a Dask Client is one by its type.
#include "sweep/engines/engine.hpp"

#include "core/host.hpp"
#include "sweep/engines/server.hpp"
#include "sweep/names.hpp"

namespace qm::sweep {
namespace {

using MakeEngine = std::unique_ptr<Engine> (*)(const EngineRequest&);

constexpr Named<MakeEngine> kEngines[] = {
    {"processes", make_processes},
    {"serial", make_serial},
    {"ray", make_ray},
};

bool is_dask_client(py::handle engine) {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (!contains(modules, py::str("distributed"))) return false;
  py::object client = modules["distributed"].attr("Client");
  return py::isinstance(engine, client);
}

}  // namespace

py::object worker_function(py::handle module) { return module.attr("_sweep_trial"); }

size_t cores() {
  py::object n = py::module_::import("os").attr("cpu_count")();
  return n.is_none() ? 1 : n.cast<size_t>();
}

size_t slots_or(py::handle workers, size_t fallback) {
  return workers.is_none() ? std::max<size_t>(fallback, 1) : workers.cast<size_t>();
}

bool is_lost(py::handle module, py::handle error) {
  return !error.is_none() && py::isinstance(error, module.attr("_WorkerLost"));
}

// An attribute, which an error keeps through a pickle, not an argument,
// which would show in its text.
bool lost_charged(py::handle error) {
  return truth(py::getattr(error, "charged", py::bool_(true)));
}

py::object worker_lost(py::handle module, const std::string& why, bool charged) {
  py::object lost = module.attr("_WorkerLost")(why);
  if (!charged) lost.attr("charged") = false;
  return lost;
}

void register_engine_names(py::module_ module) {
  py::dict body;
  body["__module__"] = module.attr("__name__");
  body["__doc__"] = "A sweep's trial whose worker went away; it runs again.";
  module.attr("_WorkerLost") =
      builtins().attr("type")("_WorkerLost", py::make_tuple(py::handle(PyExc_Exception)), body);
  module.attr("_sweep_kept") = py::none();
  module.attr("_sweep_ray_kept") = py::none();
  module.attr("_sweep_server") = false;
  // In the fork server, where the module is preloaded.
  clean_up_after_the_driver();
}

void check_engine(py::handle engine, py::handle workers) {
  if (!named(kEngines, engine) && !is_dask_client(engine)) {
    raise(PyExc_ValueError, "sweep() argument 'engine' must be " + listed(kEngines) +
                                " or a dask.distributed.Client, got " + short_repr(engine));
  }
  if (workers.is_none()) return;
  if (!PyLong_CheckExact(workers.ptr()) || workers.cast<long long>() < 1) {
    raise(PyExc_ValueError, "sweep() argument 'workers' must be None or an int of 1 or more, got " +
                                short_repr(workers));
  }
}

std::unique_ptr<Engine> make_engine(const EngineRequest& r) {
  check_engine(r.engine, r.workers);
  const Named<MakeEngine>* row = named(kEngines, r.engine);
  return row ? row->make(r) : make_dask(r);
}

}  // namespace qm::sweep
