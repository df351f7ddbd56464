#include "sweep/trial.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <memory>
#include <string>

#include "core/boundary.hpp"
#include "core/host.hpp"
#include "core/methods.hpp"
#include "sweep/record.hpp"

namespace qm::sweep {
namespace {

constexpr const char* kTrialSignature = "_sweep_trial(task, dataX, dataY)";
constexpr const char* kTrialDoc =
    R"(Runs one trial of a sweep: FunRegCNNs on the shared samples with the
trial's arguments, its threads and its seed, its output in the trial's
folder. Returns the trial's record as plain data.)";

// The samples as the engine handed them on: a .npy file that every trial
// maps ("file"), an object in Ray's store ("ray"), or the arrays themselves.
py::object shared(py::handle how, py::handle data) {
  if (equals(how, py::str("file"))) {
    return py::module_::import("numpy").attr("load")(data, "mmap_mode"_a = "r");
  }
  if (equals(how, py::str("ray"))) return py::module_::import("ray").attr("get")(data);
  return py::reinterpret_borrow<py::object>(data);
}

// The study of the driver's and its storage, made once per process and
// storage: pruning reports each validation loss to them. A URL gives the
// process a connection of its own.
py::tuple study_for(py::handle module, py::handle pruning) {
  py::dict studies = module.attr("_sweep_studies");
  py::object key = py::make_tuple(pruning["storage_key"], pruning["study_name"]);
  if (contains(studies, key)) return studies[key];
  py::module_ optuna = py::module_::import("optuna");
  py::object storage = pruning["storage"];
  if (PyUnicode_Check(storage.ptr()))
    storage = optuna.attr("storages").attr("get_storage")(storage);
  py::object study =
      optuna.attr("load_study")("study_name"_a = pruning["study_name"], "storage"_a = storage,
                                "sampler"_a = optuna.attr("samplers").attr("RandomSampler")(),
                                "pruner"_a = pruning["pruner"]);
  py::tuple both = py::make_tuple(study, storage);
  studies[key] = both;
  return both;
}

// The pruner's hook: reports every validation loss at its epoch, and stops
// training when the pruner says so: what Trial.report and should_prune do,
// through the storage and the pruner, for the trial the driver asked for.
py::object pruning_hook(py::handle module, py::handle pruning, std::shared_ptr<bool> pruned) {
  py::tuple both = study_for(module, pruning);
  py::object study = both[0], storage = both[1];
  py::object id = pruning["trial_id"];
  return py::cpp_function([study, storage, id, pruned](py::dict info) {
    py::object loss = info["ValidationLoss"];
    if (loss.is_none() || !equals(info["State"], py::str("iteration"))) return false;
    py::object step = info["Epoch"];
    py::object reported = storage.attr("get_trial")(id).attr("intermediate_values");
    if (!contains(reported, step)) {
      storage.attr("set_trial_intermediate_value")(id, step, builtins().attr("float")(loss));
    }
    if (!truth(study.attr("pruner").attr("prune")(study, storage.attr("get_trial")(id)))) {
      return false;
    }
    *pruned = true;
    return true;
  });
}

// options['OutputFcn'] with `hook` after the caller's own.
py::object with_hook(py::handle given, py::handle hook) {
  py::list all;
  if (given.is_none()) {
  } else if (PyList_Check(given.ptr()) || PyTuple_Check(given.ptr())) {
    for (py::handle f : given) all.append(f);
  } else {
    all.append(given);
  }
  all.append(hook);
  return all;
}

py::list floats(py::handle values) {
  py::list out;
  for (py::handle v : values) out.append(builtins().attr("float")(v));
  return out;
}

// min of the finite values, nan when there are none.
double best_of(const py::list& losses) {
  double best = NAN;
  for (py::handle v : losses) {
    const double x = v.cast<double>();
    if (std::isfinite(x) && !(x >= best)) best = x;
  }
  return best;
}

// `at`: what the trial is writing, to name where an OSError of a full disk
// names no file.
py::object run_trial(py::handle module, py::dict task, py::object dataX, py::object dataY,
                     py::object& at) {
  py::module_ os = py::module_::import("os");
  py::object path = os.attr("path").attr("join");
  py::object torch = module.attr("torch");
  py::object plt = module.attr("plt");
  py::object X = shared(task["shared"], dataX);
  py::object Y = shared(task["shared"], dataY);
  py::object folder = task["folder"];
  at = folder;
  os.attr("makedirs")(folder, "exist_ok"_a = true);
  if (truth(task["agg"])) {
    // A worker process of its own: no screen, whatever the engine inherited.
    os.attr("environ")["MPLBACKEND"] = "Agg";
    if (!equals(py::str(plt.attr("get_backend")()).attr("lower")(), py::str("agg"))) {
      plt.attr("switch_backend")("agg");
    }
  }
  py::tuple tail = task["arguments"];
  // The task's own copies (the serial engine's task is the driver's).
  py::dict options = tail[4].attr("copy")();
  py::dict setting = tail[5];
  auto pruned = std::make_shared<bool>(false);
  if (!task["pruning"].is_none()) {
    options["OutputFcn"] =
        with_hook(options.attr("get")("OutputFcn"), pruning_hook(module, task["pruning"], pruned));
  }

  py::dict record = record::worker_record();
  py::object figures_before =
      py::module_::import("builtins").attr("set")(plt.attr("get_fignums")());
  py::object clock = py::module_::import("time").attr("perf_counter");
  py::object contextlib = py::module_::import("contextlib");
  // The bits depend on the thread count: the trial sets its own, whatever the
  // engine set, and gives the process's back.
  py::object threads_before = torch.attr("get_num_threads")();
  torch.attr("set_num_threads")(task["threads"]);
  py::object result = py::none();
  double seconds = 0;
  try {
    py::object report =
        builtins().attr("open")(path(folder, "report.txt"), "w", "encoding"_a = "utf-8");
    with_statement(report, [&] {
      with_statement(contextlib.attr("redirect_stdout")(report), [&] {
        with_statement(contextlib.attr("redirect_stderr")(report), [&] {
          const double start = clock().cast<double>();
          try {
            result = module.attr("FunRegCNNs")(X, Y, tail[0], tail[1], tail[2], tail[3], options,
                                               setting);
          } catch (py::error_already_set& e) {
            // A full disk is the sweep's to stop at, not this trial's failure.
            if (!e.matches(PyExc_Exception) || !record::full_disk(e.value()).is_none()) throw;
            py::module_::import("traceback")
                .attr("print_exception")(e.type(), e.value(),
                                         e.trace() ? py::handle(e.trace()) : py::none(),
                                         "file"_a = report);
            record["state"] = "FAIL";
            record["error"] = record::error_text(e);
          }
          seconds = clock().cast<double>() - start;
        });
      });
    });
  } catch (...) {
    torch.attr("set_num_threads")(threads_before);
    throw;
  }
  torch.attr("set_num_threads")(threads_before);
  // No figure of the trial's left open; the process's own stay.
  for (py::handle n : plt.attr("get_fignums")()) {
    if (!contains(figures_before, n)) plt.attr("close")(n);
  }
  record["seconds"] = seconds;
  if (result.is_none()) return record;
  py::object info = result[py::int_(3)];
  py::list train = floats(info["train_losses"]);
  py::list val = floats(info["val_losses"]);
  record["train_losses"] = train;
  record["val_losses"] = val;
  record["epochs"] = py::len(train);
  record["best_val_loss"] = best_of(val);
  record["last_val_loss"] = val.empty() ? py::object(py::none()) : py::object(val[py::int_(-1)]);
  if (*pruned) record["state"] = "PRUNED";
  py::module_ np = py::module_::import("numpy");
  at = path(folder, "predictions.npz");
  np.attr("savez")(at, "foreData"_a = np.attr("asarray")(result[py::int_(0)]),
                   "foreDataTrain"_a = np.attr("asarray")(result[py::int_(1)]));
  if (!*pruned && truth(task["save_model"])) {
    py::object file = path(folder, "model.pt");
    at = file;
    // Through a file of Python's: torch's own, opened by name, reports a full
    // disk as an iostream error, without the OSError it stands for.
    py::object out = builtins().attr("open")(file, "wb");
    with_statement(out, [&] { torch.attr("save")(result[py::int_(2)], out); });
    record["model"] = file;
    record[record::kDigest] = record::digest(file);
  }
  return record;
}

// METH_VARARGS | METH_KEYWORDS, bound by the interpreter's own parser.
PyObject* sweep_trial(PyObject* module, PyObject* args, PyObject* kwargs) {
  QM_BEGIN
  std::array<PyObject*, arity(kTrialSignature)> a{};
  if (!parse_arguments(kTrialSignature, args, kwargs, a)) return nullptr;
  if (!PyDict_Check(a[0])) {
    raise(PyExc_TypeError,
          "_sweep_trial() argument 'task' must be a dict, got " + short_repr(a[0]));
  }
  PyObject* task = a[0];
  PyObject* dataX = a[1];
  PyObject* dataY = a[2];
  py::handle m(module);
  py::object out;
  // One trial at a time in a process: an engine may run several tasks of a
  // worker in threads of its own.
  py::object at = py::none();
  try {
    with_statement(m.attr("_trial_lock"), [&] {
      out = run_trial(m, py::reinterpret_borrow<py::dict>(task),
                      py::reinterpret_borrow<py::object>(dataX),
                      py::reinterpret_borrow<py::object>(dataY), at);
    });
  } catch (py::error_already_set& e) {
    py::object disk = record::full_disk(e.value());
    if (disk.is_none()) throw;
    // A plain OSError with its errno and file, which every engine carries
    // back whole (a pickled error keeps no __context__): the driver stops at it.
    py::object file = disk.attr("filename");
    py::object code = disk.attr("errno");
    py::object error = builtins().attr("OSError")(
        code, py::module_::import("os").attr("strerror")(code), file.is_none() ? at : file);
    py::set_error(py::type::handle_of(error), error);
    throw py::error_already_set();
  }
  return out.release().ptr();
  QM_END(nullptr)
}

constexpr const char* kWorkerStartDoc =
    R"(Ties a worker process of a sweep's pool to the driver that started it:
the worker ends when the driver does, even when the driver is killed.)";

// METH_O: the driver's pid. Python's process pools leave their workers
// blocked on the call queue for ever once the driver is gone; on Linux the
// kernel ends them instead.
PyObject* worker_start(PyObject* module, PyObject* parent) {
  QM_BEGIN
  const long driver = py::reinterpret_borrow<py::object>(parent).cast<long>();
#ifdef __linux__
  checked(prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
#endif
  // The driver may have gone before the line above.
  if (static_cast<long>(getppid()) != driver) _exit(1);
  // The driver ends its workers with a signal when the sweep is over. tqdm's
  // default lock holds a semaphore of multiprocessing's, which a signalled
  // process leaves to the driver's resource tracker, and that one warns of
  // it at the driver's exit. A trial at a time needs only a thread lock.
  py::object tqdm = py::reinterpret_borrow<py::object>(module).attr("tqdm");
  tqdm.attr("set_lock")(py::module_::import("threading").attr("RLock")());
  Py_RETURN_NONE;
  QM_END(nullptr)
}

}  // namespace

PyMethodDef worker_start_definition() {
  return function_definition("_sweep_worker_start(driver_pid)", kWorkerStartDoc,
                             as_cfunction(worker_start), METH_O);
}

PyMethodDef trial_definition() {
  return function_definition(kTrialSignature, kTrialDoc, as_cfunction(sweep_trial),
                             METH_VARARGS | METH_KEYWORDS);
}

void register_worker_names(py::module_ module) {
  module.attr("_trial_lock") = py::module_::import("threading").attr("Lock")();
  module.attr("_sweep_studies") = py::dict();
}

}  // namespace qm::sweep
