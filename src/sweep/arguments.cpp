#include "sweep/arguments.hpp"

#include "core/host.hpp"
#include "sweep/engines.hpp"

namespace qm::sweep {
namespace {

constexpr const char* kOptunaMissing =
    "qmCNNreg.sweep needs Optuna: pip install qmCNNreg[sweep] (or pip install optuna)";

[[noreturn]] void bad(const char* name, const std::string& what, py::handle value) {
  raise(PyExc_ValueError, std::string("sweep() argument '") + name + "' must be " + what +
                              ", got " + short_repr(value));
}

bool is_int(py::handle v) { return PyLong_CheckExact(v.ptr()); }

long long whole(py::handle v, const char* name, long long least, const char* what) {
  if (!is_int(v) || v.cast<long long>() < least) bad(name, what, v);
  return v.cast<long long>();
}

bool instance_of(py::handle v, const char* module, const char* cls) {
  py::object type = py::module_::import(module).attr(cls);
  return PyObject_IsInstance(v.ptr(), type.ptr()) == 1;
}

// A dict copy of an optional mapping argument.
py::dict mapping(py::handle v, const char* name) {
  if (v.is_none()) return py::dict();
  if (!PyMapping_Check(v.ptr()) || PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    bad(name, "None or a dict", v);
  }
  return py::dict(builtins().attr("dict")(v));
}

py::module_ import_optuna() {
  auto optuna = nothing_on_exception([] { return py::module_::import("optuna"); });
  if (!optuna) raise(PyExc_ImportError, kOptunaMissing);
  return *optuna;
}

}  // namespace

Checked check_arguments(const Given& g) {
  Checked c;
  whole(g.seed, "seed", 1, "an int of 1 or more (0 would leave the calls unseeded)");
  c.threads_per_trial = static_cast<size_t>(
      whole(g.threads_per_trial, "threads_per_trial", 1, "an int of 1 or more"));
  if (!g.n_trials.is_none()) whole(g.n_trials, "n_trials", 1, "None or an int of 1 or more");
  c.retries = whole(g.retries, "retries", 0, "an int of 0 or more");
  if (!g.timeout.is_none()) {
    const bool number = (PyLong_Check(g.timeout.ptr()) || PyFloat_Check(g.timeout.ptr())) &&
                        !PyBool_Check(g.timeout.ptr());
    if (!number || !(g.timeout.cast<double>() > 0)) {
      bad("timeout", "None or a number of seconds above 0", g.timeout);
    }
  }
  const bool keep_named =
      PyUnicode_Check(g.keep_models.ptr()) &&
      (equals(g.keep_models, py::str("best")) || equals(g.keep_models, py::str("all")));
  if (!keep_named) whole(g.keep_models, "keep_models", 1, "'best', 'all' or an int of 1 or more");
  c.keep_models = !keep_named                              ? g.keep_models.cast<long long>()
                  : equals(g.keep_models, py::str("best")) ? 1
                                                           : -1;
  check_engine(g.engine, g.workers);
  c.options = mapping(g.options, "options");
  c.setting = mapping(g.setting, "setting");
  if (!g.study_name.is_none() && !PyUnicode_Check(g.study_name.ptr())) {
    bad("study_name", "None or a str", g.study_name);
  }
  if (!g.outdir.is_none()) {
    auto path = nothing_on_exception(
        [&] { return py::module_::import("os").attr("fspath")(g.outdir).cast<std::string>(); });
    if (!path) bad("outdir", "None or a path", g.outdir);
    c.outdir = *path;
  }
  c.optuna = import_optuna();
  c.grid = false;
  if (PyUnicode_Check(g.sampler.ptr())) {
    c.grid = equals(g.sampler, py::str("grid"));
    if (!c.grid && !equals(g.sampler, py::str("random")) && !equals(g.sampler, py::str("tpe"))) {
      bad("sampler", "'grid', 'random', 'tpe' or an optuna sampler", g.sampler);
    }
  } else if (!instance_of(g.sampler, "optuna.samplers", "BaseSampler")) {
    bad("sampler", "'grid', 'random', 'tpe' or an optuna sampler", g.sampler);
  }
  if (!g.pruner.is_none()) {
    if (PyUnicode_Check(g.pruner.ptr())) {
      if (!equals(g.pruner, py::str("median")) && !equals(g.pruner, py::str("asha"))) {
        bad("pruner", "None, 'median', 'asha' or an optuna pruner", g.pruner);
      }
    } else if (!instance_of(g.pruner, "optuna.pruners", "BasePruner")) {
      bad("pruner", "None, 'median', 'asha' or an optuna pruner", g.pruner);
    }
  }
  const bool storage_ok = g.storage.is_none() || PyUnicode_Check(g.storage.ptr()) ||
                          instance_of(g.storage, "optuna.storages", "BaseStorage");
  if (!storage_ok) bad("storage", "None, a database URL or an optuna storage", g.storage);
  if (!g.pruner.is_none() && !equals(g.engine, py::str("serial")) &&
      instance_of(g.storage, "optuna.storages", "InMemoryStorage")) {
    raise(PyExc_ValueError,
          "sweep() argument 'storage' is an InMemoryStorage, which the workers of engine " +
              short_repr(g.engine) +
              " cannot reach to report to the pruner: use the default journal file, a "
              "database URL, or engine='serial'");
  }
  if (!c.grid && g.n_trials.is_none() && g.timeout.is_none()) {
    raise(PyExc_ValueError,
          "sweep() argument 'n_trials' is None and so is 'timeout': a sampler other than "
          "'grid' needs one of them to end");
  }
  return c;
}

}  // namespace qm::sweep
