// sweep(): its doc, its binding, and the names it registers; the driver
// (driver.hpp) does the work.
#include "sweep/sweep.hpp"

#include <array>
#include <string>

#include "core/boundary.hpp"
#include "core/host.hpp"
#include "core/methods.hpp"
#include "sweep/arguments.hpp"
#include "sweep/driver.hpp"
#include "sweep/engines/engine.hpp"
#include "sweep/result.hpp"
#include "sweep/trial.hpp"

namespace qm::sweep {
namespace {

// The Python docstring, shown by help() with the line breaks it has here. The signature is a
// separate constant, kSweepSignature, so a renamed argument has to be changed in both.
constexpr const char* kSweepDoc =
    R"(Runs FunRegCNNs over a space of configurations, as Optuna chooses them,
on an engine of worker processes, and keeps the record in an Optuna storage.

space is a dict from a name (cLayer, poolingLayer, fcLayer, layers for
(cLayer, poolingLayer) pairs, or an option or setting key) to a list of
choices or an Optuna distribution, or a callable space(trial) returning the
overrides. What the space does not set comes from cLayer, poolingLayer,
fcLayer, options and setting. Each trial is one call of FunRegCNNs with
Verbose false, no diagram unless setting asks for it, its output in
outdir/trial-N/report.txt and the seed seed + its number (unless setting or
the space fixes one); its results are those of that call made alone, bit
for bit, at threads_per_trial threads.

sampler: 'grid' (every combination; n_trials defaults to their count),
'random', 'tpe', or an optuna sampler. pruner: None, 'median', 'asha' or an
optuna pruner, fed each validation loss at its epoch. engine: 'processes'
(worker processes of this machine, forked by multiprocessing's fork server,
which imports the module once), 'serial' (this process), 'ray',
or a dask.distributed.Client. storage: an Optuna storage or database URL;
by default a journal file in outdir (sweep-<study_name> in the working
directory). Each trial's files end in outdir on this machine, whatever
machine ran it. Calling again with the same storage and study_name resumes the
study: completed trials are not run again, trials whose worker was lost run
again up to retries times. A storage that does not answer is waited for up
to 60 s; one driver at a time runs a study (a lease in a shared storage). keep_models: 'best', 'all', or how many of the
best trials keep their network. enqueue: configurations (dicts in the
records' form, {"fcLayer": [32], "InitialLearnRate": 0.003}) run first,
once. progress: the bar on standard error, where that is a terminal or a
notebook; False for none. keep_workers: the seconds the processes engine
keeps its worker processes, idle, for the next sweep of this process with
the same threads_per_trial, which then starts its first trial at once; 0
ends them with the sweep. They end at the interpreter's exit too, and with
this process however it ends. On a Ray connected before the sweep, its
pools are kept alike. callbacks: Optuna's callbacks f(study, frozen_trial),
called in this process after each trial is told, as study.optimize calls
them; study.stop() in one ends the sweep once the running trials end.
objectives: what the trials minimise, 'val_loss' (the best validation
loss), 'parameters' (the network's parameter count), 'seconds' (the
training time), or a list of them for a multi-objective study (no pruner).

Returns a SweepResult: trials (one plain record per trial), best,
best_trials (the Pareto front), best_model, model(number), dataframe() and
study.)";

// Null until sweep_definition() stores the caller's check; sweep_entry then hands the same one to
// the Driver of each call.
CallCheck call_check = nullptr;

// A spawned process (a worker of this sweep's processes, of any pool)
// first runs the driver's main script as __mp_main__, while its own
// __main__ is still multiprocessing's bootstrap: a sweep called there,
// unguarded at the script's top level, would start a sweep of its own on
// the same study. Refused before anything is touched.
void refuse_in_a_spawned_import() {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (!contains(modules, py::str("__mp_main__")) || !contains(modules, py::str("__main__"))) return;
  py::object importing = modules["__mp_main__"];
  // Multiprocessing makes both names the same module once the script's import is over, and
  // importing it in the driver's process aliases them too. Two different modules therefore mean
  // that the import is still running. Without this return, the driver's own calls would be refused
  // as well.
  if (importing.is(modules["__main__"])) return;  // imported: a worker's own call
  const std::string script =
      py::hasattr(importing, "__file__") ? " " + short_repr(importing.attr("__file__")) : "";
  raise(PyExc_RuntimeError,
        "sweep() was called while a spawned process imports the main script" + script +
            ": guard the script's main code with `if __name__ == \"__main__\":`, so that the "
            "processes it starts do not run it again");
}

// METH_VARARGS | METH_KEYWORDS, bound by the interpreter's own parser.
PyObject* sweep_entry(PyObject* module, PyObject* args, PyObject* kwargs) {
  // The interpreter calls this through a C function pointer, and no C++ exception may travel
  // through its frames; QM_END(nullptr) names the value that tells it an error is set.
  QM_BEGIN
  refuse_in_a_spawned_import();
  // Sees the raw keywords, so its errors come ahead of the parser's. kwargs is null for a call
  // without keywords.
  refuse_optimize_words(kwargs);
  std::array<PyObject*, kSweepArity> a{};
  // The interpreter expects a Python exception to be set when it gets null, so parse_arguments has
  // to leave one when it returns false.
  if (!parse_arguments(kSweepSignature, args, kwargs, a)) return nullptr;
  Driver driver(module, call_check, read_arguments(a));
  // release() gives up ownership without lowering the reference count, so the interpreter receives
  // the new reference it expects; with ptr() alone the temporary's destructor would drop that
  // reference before the caller got it.
  return driver.run().release().ptr();
  QM_END(nullptr)
}
}  // namespace

// The check has to be stored before Python can call sweep. A function object refers to its
// PyMethodDef and does not copy it, so the caller must keep the returned struct alive as long as
// the function made from it.
PyMethodDef sweep_definition(CallCheck check) {
  call_check = check;
  return function_definition(kSweepSignature, kSweepDoc, as_cfunction(sweep_entry),
                             METH_VARARGS | METH_KEYWORDS);
}

// Must run before a sweep builds its result, because make_result() looks SweepResult up on the
// module.
void register_names(py::module_ module) {
  register_result_class(module);
  register_engine_names(module);
  register_worker_names(module);
}

}  // namespace qm::sweep
