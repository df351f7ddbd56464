#include "sweep/trial.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/boundary.hpp"
#include "core/files.hpp"
#include "core/host.hpp"
#include "core/methods.hpp"
#include "sweep/disk.hpp"
#include "sweep/files.hpp"
#include "sweep/outage.hpp"
#include "sweep/procfs.hpp"
#include "sweep/record.hpp"
#include "sweep/storages.hpp"
#include "sweep/task.hpp"
#include "sweep/tools.hpp"

namespace qm::sweep {
namespace {

constexpr const char* kTrialSignature = "_sweep_trial(task, dataX, dataY)";
constexpr const char* kTrialDoc =
    R"(Runs one trial of a sweep: FunRegCNNs on the shared samples with the
trial's arguments, its threads and its seed, its output in the trial's
folder. Returns the trial's record as plain data.)";

// The samples as the engine handed them on.
py::object shared(py::handle module, Samples how, py::handle data) {
  switch (how) {
    case Samples::File:
      return module.attr("np").attr("load")(data, "mmap_mode"_a = "r");
    case Samples::RayStore:
      return py::module_::import("ray").attr("get")(data);
    case Samples::Arrays:
      break;
  }
  return py::reinterpret_borrow<py::object>(data);
}

// The driver's study and its storage, as a worker loads them for pruning.
struct PruningStudy {
  py::object study, storage;
};

// Made once per process and storage: pruning reports each validation loss
// to them. A URL gives the process a connection of its own. A storage that
// is away for a while is waited for (outage.hpp).
PruningStudy study_for(py::handle module, py::handle pruning) {
  // A worker that outlives a sweep (a kept process, a Dask or Ray worker)
  // loads the study again for the next one: a journal file made anew since
  // under the same name would be read on from where the old one ended.
  py::object sweep = pruning["sweep"];
  if (!equals(module.attr("_sweep_studies_of"), sweep)) {
    module.attr("_sweep_studies") = py::dict();
    module.attr("_sweep_studies_of") = sweep;
  }
  py::dict studies = module.attr("_sweep_studies");
  py::object key = py::make_tuple(pruning["storage_key"], pruning["study_name"]);
  if (contains(studies, key)) {
    py::tuple loaded = studies[key];
    return {loaded[0], loaded[1]};
  }
  py::module_ optuna = py::module_::import("optuna");
  py::object given = pruning["storage"];
  py::object storage = through_outage(storage_name(given), [&] {
    return PyUnicode_Check(given.ptr()) ? storage_from_url(optuna, given) : given;
  });
  py::object study = through_outage(storage_name(given), [&] {
    return optuna.attr("load_study")("study_name"_a = pruning["study_name"], "storage"_a = storage,
                                     "sampler"_a = optuna.attr("samplers").attr("RandomSampler")(),
                                     "pruner"_a = pruning["pruner"]);
  });
  studies[key] = py::make_tuple(study, storage);
  return {study, storage};
}

// The pruner's hook: reports every validation loss at its epoch, and stops
// training when the pruner says so: what Trial.report and should_prune do,
// through the storage and the pruner, for the trial the driver asked for.
py::object pruning_hook(py::handle module, py::handle pruning, std::shared_ptr<bool> pruned) {
  PruningStudy loaded = study_for(module, pruning);
  py::object study = loaded.study, storage = loaded.storage;
  py::object id = pruning["trial_id"];
  const std::string name = storage_name(pruning["storage"]);
  return py::cpp_function([study, storage, id, pruned, name](py::dict info) {
    py::object loss = info["ValidationLoss"];
    if (loss.is_none() || !equals(info["State"], py::str("iteration"))) return false;
    py::object step = info["Epoch"];
    // Each step again as a whole when the storage was away: a value it took
    // before it went is not reported twice.
    py::object prune = through_outage(name, [&] {
      py::object reported = storage.attr("get_trial")(id).attr("intermediate_values");
      if (!contains(reported, step)) {
        storage.attr("set_trial_intermediate_value")(id, step, builtins().attr("float")(loss));
      }
      return study.attr("pruner").attr("prune")(study, storage.attr("get_trial")(id));
    });
    if (!truth(prune)) return false;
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

// The process made ready for the task: the driver's working directory,
// where a relative path of the call's (the diagram's) leads (a kept worker
// started in an earlier one's), the trial's folder, and no screen for a
// worker process of its own, whatever the engine inherited.
void prepare(py::handle module, const Task& task, const std::string& folder) {
  py::module_ os = py::module_::import("os");
  const Placement& p = task.placement;
  // A kept worker's own working directory may have been removed since: its
  // getcwd fails, and the driver's is where it goes all the same.
  if (!p.cwd.is_none()) {
    auto here = nothing_on_exception([&] { return py::object(os.attr("getcwd")()); });
    if (!here || !equals(*here, p.cwd)) os.attr("chdir")(p.cwd);
  }
  os.attr("makedirs")(folder, "exist_ok"_a = true);
  if (!p.headless) return;
  py::object plt = module.attr("plt");
  os.attr("environ")["MPLBACKEND"] = "Agg";
  if (!equals(py::str(plt.attr("get_backend")()).attr("lower")(), py::str("agg"))) {
    plt.attr("switch_backend")("agg");
  }
}

// One trial's worker: the call, its record, its files. `writing` says what
// the trial is writing, to name where an OSError of a full disk names no file.
// A worker away from the driver's disk writes into a folder of its own and
// sends the files back with the record, the folder removed.
class TrialRun {
 public:
  TrialRun(py::handle module, Task task, py::object& writing)
      : module_(module), task_(std::move(task)), writing_(writing) {
    folder_ = task_.placement.away ? own_folder() : task_.folder;
    if (!task_.placement.away) return;
    // The figures go where the trial's other files go.
    task_.arguments.setting = py::dict(task_.arguments.setting);
    task_.arguments.setting["figdir"] = folder_;
  }

  py::dict run(py::handle dataX, py::handle dataY) {
    Cleanup remove([&] {
      if (task_.placement.away) {
        py::module_::import("shutil").attr("rmtree")(folder_, "ignore_errors"_a = true);
      }
    });
    py::object X = shared(module_, task_.placement.samples, dataX);
    py::object Y = shared(module_, task_.placement.samples, dataY);
    writing_ = py::str(folder_);
    start();
    // The task's own copy: the hook goes in it, and the serial engine's
    // options are the driver's.
    py::dict options = task_.arguments.options.attr("copy")();
    if (!task_.pruning.is_none()) {
      options["OutputFcn"] = with_hook(options.attr("get")("OutputFcn"),
                                       pruning_hook(module_, task_.pruning, pruned_));
    }
    py::object plt = module_.attr("plt");
    py::object figures_before = builtins().attr("set")(plt.attr("get_fignums")());
    py::object result = call_with_threads(X, Y, options);
    // No figure of the trial's left open; the process's own stay.
    for (py::handle n : plt.attr("get_fignums")()) {
      if (!contains(figures_before, n)) plt.attr("close")(n);
    }
    record_["seconds"] = seconds_;
    if (!result.is_none()) record_outcome(result);
    if (task_.placement.away) record_[kFilesKey] = take_files(folder_);
    remove.dismiss();
    return record_;
  }

 private:
  // The process made ready. What fails there is the worker's, not the
  // trial's: the trial is lost, to run again, and never a FAIL.
  void start() {
    try {
      prepare(module_, task_, folder_);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception) || !full_disk(e.value()).is_none()) throw;
      py::object lost = module_.attr("_WorkerLost")("the trial could not start in its worker (" +
                                                    record::error_text(e) + ")");
      py::set_error(py::type::handle_of(lost), lost);
      throw py::error_already_set();
    }
  }

  // The bits depend on the thread count: the trial sets its own, whatever the
  // engine set, and gives the process's back.
  py::object call_with_threads(py::handle X, py::handle Y, py::dict options) {
    py::object torch = module_.attr("torch");
    py::object threads_before = torch.attr("get_num_threads")();
    torch.attr("set_num_threads")(task_.threads);
    Cleanup give_back([&] { torch.attr("set_num_threads")(threads_before); });
    py::object result = call_into_report(X, Y, options);
    give_back.done();
    return result;
  }

  // FunRegCNNs with its output in the folder's report.txt; its error, but a
  // full disk's, is the trial's FAIL, its traceback in the report.
  py::object call_into_report(py::handle X, py::handle Y, py::dict options) {
    py::object contextlib = py::module_::import("contextlib");
    py::object clock = py::module_::import("time").attr("perf_counter");
    py::object path = py::module_::import("os").attr("path").attr("join");
    const CallArguments& a = task_.arguments;
    py::object result = py::none();
    // The report is the trial's log, read while it runs: a new one is
    // written in its place. One that is there (an earlier study's in the
    // same outdir) is written over only whole, so that a full disk leaves it
    // as it was.
    py::object file = path(folder_, "report.txt");
    auto into = [&](py::handle where) {
      py::object report = builtins().attr("open")(where, "w", "encoding"_a = "utf-8");
      with_statement(report, [&] {
        with_statement(contextlib.attr("redirect_stdout")(report), [&] {
          with_statement(contextlib.attr("redirect_stderr")(report), [&] {
            const double start = clock().cast<double>();
            try {
              result = module_.attr("FunRegCNNs")(X, Y, a.divideR, a.cLayer, a.poolingLayer,
                                                  a.fcLayer, options, a.setting);
            } catch (py::error_already_set& e) {
              // A full disk, or a storage gone for longer than a worker
              // waits, is the sweep's to stop at, not this trial's failure.
              if (!e.matches(PyExc_Exception) || !full_disk(e.value()).is_none() ||
                  is_outage(e.value())) {
                throw;
              }
              py::module_::import("traceback")
                  .attr("print_exception")(e.type(), e.value(),
                                           e.trace() ? py::handle(e.trace()) : py::none(),
                                           "file"_a = report);
              record_["state"] = "FAIL";
              record_["error"] = record::error_text(e);
            }
            seconds_ = clock().cast<double>() - start;
          });
        });
      });
    };
    if (truth(py::module_::import("os").attr("path").attr("lexists")(file))) {
      write_whole(file, into);
    } else {
      into(file);
    }
    return result;
  }

  // The losses, the predictions' file and, unless it can never be kept,
  // the network's.
  void record_outcome(py::handle result) {
    py::object info = result[py::int_(3)];
    py::list train = floats(info["train_losses"]);
    py::list val = floats(info["val_losses"]);
    record_["train_losses"] = train;
    record_["val_losses"] = val;
    record_["epochs"] = py::len(train);
    record_["best_val_loss"] = best_of(val);
    record_["last_val_loss"] = val.empty() ? py::object(py::none()) : py::object(val[py::int_(-1)]);
    if (*pruned_) record_["state"] = "PRUNED";
    py::object count = py::int_(0);
    for (py::handle p : result[py::int_(2)].attr("parameters")()) count = count + p.attr("numel")();
    record_["parameters"] = count;
    py::object np = module_.attr("np");
    writing_ = py::module_::import("os").attr("path").attr("join")(folder_, "predictions.npz");
    write_whole(writing_, [&](py::handle temporary) {
      np.attr("savez")(temporary, "foreData"_a = np.attr("asarray")(result[py::int_(0)]),
                       "foreDataTrain"_a = np.attr("asarray")(result[py::int_(1)]));
    });
    py::object below = task_.save_below;
    const bool may_be_kept =
        below.is_none() || best_of(val) < builtins().attr("float")(below).cast<double>();
    if (!*pruned_ && may_be_kept) save_network(result[py::int_(2)]);
  }

  // The record names the file where the driver keeps it.
  void save_network(py::handle network) {
    py::object file = record::model_in(py::str(folder_));
    writing_ = file;
    // Through a file of Python's: torch's own, opened by name, reports a full
    // disk as an iostream error, without the OSError it stands for.
    write_whole(file, [&](py::handle temporary) {
      py::object out = builtins().attr("open")(temporary, "wb");
      with_statement(out, [&] { module_.attr("torch").attr("save")(network, out); });
    });
    record_["model"] = record::model_in(py::str(task_.folder));
    record_[record::kDigest] = record::digest(file);
  }

  py::handle module_;
  Task task_;
  std::string folder_;  // where the files are written
  py::object& writing_;
  py::dict record_ = record::worker_record();
  std::shared_ptr<bool> pruned_ = std::make_shared<bool>(false);
  double seconds_ = 0;
};

// METH_VARARGS | METH_KEYWORDS, bound by the interpreter's own parser.
PyObject* sweep_trial(PyObject* module, PyObject* args, PyObject* kwargs) {
  QM_BEGIN
  std::array<PyObject*, arity(kTrialSignature)> a{};
  if (!parse_arguments(kTrialSignature, args, kwargs, a)) return nullptr;
  if (!PyDict_Check(a[0])) {
    raise(PyExc_TypeError,
          "_sweep_trial() argument 'task' must be a dict, got " + short_repr(a[0]));
  }
  Task task = Task::from_plain(a[0]);
  py::handle m(module);
  py::object out;
  py::object writing = py::none();
  try {
    // One trial at a time in a process: an engine may run several tasks of a
    // worker in threads of its own.
    with_statement(m.attr("_trial_lock"),
                   [&] { out = TrialRun(m, std::move(task), writing).run(a[1], a[2]); });
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception) && is_outage(e.value())) {
      // Its worker lost the storage for longer than it waits: the trial is
      // lost, and runs again, not failed.
      py::object lost =
          m.attr("_WorkerLost")("its worker lost the storage (" + text_of_error(e) + ")");
      py::set_error(py::type::handle_of(lost), lost);
      throw py::error_already_set();
    }
    py::object disk = full_disk(e.value());
    if (disk.is_none()) throw;
    // A plain OSError with its errno and file, which every engine carries
    // back whole: the driver stops at it.
    py::object file = disk.attr("filename");
    raise_os_error(disk.attr("errno"), file.is_none() ? writing : file);
  }
  return out.release().ptr();
  QM_END(nullptr)
}

constexpr const char* kWorkerStartDoc =
    R"(Ties a worker process of a sweep's pool to the driver that started it:
the worker ends when the driver does, even when the driver is killed.)";

// Ends this process once `fd`, its end of the pipe that multiprocessing holds
// open from the driver's process, reads end-of-file: the kernel closes the
// driver's end however the driver ends, SIGKILL too. PR_SET_PDEATHSIG would
// follow the driver's thread that started the worker, not its process: a
// worker kept for later sweeps would die with a thread that called sweep
// once, and a worker forked by a fork server would follow the server. The
// thread takes no GIL, so a worker busy in a trial ends all the same.
void watch_the_driver(int fd) {
  std::thread([fd] {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        _exit(1);
      }
      if ((p.revents & (POLLERR | POLLNVAL)) != 0) _exit(1);
      std::array<char, 64> buffer{};
      const ssize_t n = read(fd, buffer.data(), buffer.size());
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) _exit(1);
    }
  }).detach();
}

// "pipe:[N]" of each fd of /proc/<pid>/fd open for `mode` (O_RDONLY or
// O_WRONLY), as the kernel lists them.
std::set<std::string> pipes_open_for(const std::string& pid, int mode) {
  std::set<std::string> out;
  for (const OpenFile& f : open_files(pid)) {
    if (f.target.rfind("pipe:", 0) != 0) continue;
    std::ifstream info("/proc/" + pid + "/fdinfo/" + std::to_string(f.fd));
    std::string key;
    long flags = -1;
    while (info >> key) {
      if (key == "flags:" && (info >> std::oct >> flags)) break;
    }
    if (flags >= 0 && (flags & O_ACCMODE) == mode) out.insert(f.target);
  }
  return out;
}

// multiprocessing hands every child the fork server forks the write end of
// the pipe whose end-of-file ends the server (for a fork server child of
// its own, which a trial never starts). A worker that holds it, stopped
// (SIGSTOP), would keep the server, the resource tracker and itself alive
// past the driver: the worker lets go of it, and dies with the server by
// the kernel's SIGKILL. The server is one thread, so the signal follows its
// process. A spawned worker's parent is the driver's thread that started
// it: that one is watched through the driver's pipe alone.
void follow_the_fork_server(long driver) {
  const pid_t server = getppid();
  if (server == driver) return;
  const std::set<std::string> read_by_server = pipes_open_for(std::to_string(server), O_RDONLY);
  const std::set<std::string> written = pipes_open_for("self", O_WRONLY);
  for (const std::string& pipe : written) {
    if (read_by_server.count(pipe) == 0) continue;
    // The same pipe: close this process's fds on it.
    std::vector<int> fds;
    for (const OpenFile& f : open_files("self")) {
      if (f.target == pipe) fds.push_back(f.fd);
    }
    for (int fd : fds) {
      if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) close(fd);
    }
  }
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return;
  if (getppid() != server) _exit(1);  // the server ended before the prctl
}

// At its interpreter's exit a kept worker holds nothing to save: its trials'
// files are closed. Winding torch down takes over a second a process, and
// the driver's own exit waits for its workers; the streams are flushed and
// the process ends there.
void end_at_exit() {
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    py::module_ sys = py::module_::import("sys");
    for (const char* name : {"stdout", "stderr"}) {
      nothing_on_exception([&] { return sys.attr(name).attr("flush")(); });
    }
    _exit(0);
  }));
}

constexpr const char* kWorkerStartSignature = "_sweep_worker_start(driver_pid, openblas_threads)";

// METH_VARARGS | METH_KEYWORDS: the driver's pid, and the driver's
// OPENBLAS_NUM_THREADS (None: unset), which a worker forked by the fork
// server (which runs with one) takes back. Python's process pools leave
// their workers blocked on the call queue for ever once the driver is gone:
// the worker watches the driver's pipe instead.
PyObject* worker_start(PyObject* module, PyObject* args, PyObject* kwargs) {
  QM_BEGIN
  std::array<PyObject*, arity(kWorkerStartSignature)> a{};
  if (!parse_arguments(kWorkerStartSignature, args, kwargs, a)) return nullptr;
  const long driver = py::reinterpret_borrow<py::object>(a[0]).cast<long>();
  py::object started_by = py::module_::import("multiprocessing").attr("parent_process")();
  if (started_by.is_none() || started_by.attr("pid").cast<long>() != driver) {
    raise(PyExc_RuntimeError,
          "_sweep_worker_start() runs in a worker process that the sweep's driver started");
  }
  set_env("OPENBLAS_NUM_THREADS", a[1]);
  watch_the_driver(started_by.attr("sentinel").cast<int>());
  follow_the_fork_server(driver);
  end_at_exit();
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
  return function_definition(kWorkerStartSignature, kWorkerStartDoc, as_cfunction(worker_start),
                             METH_VARARGS | METH_KEYWORDS);
}

PyMethodDef trial_definition() {
  return function_definition(kTrialSignature, kTrialDoc, as_cfunction(sweep_trial),
                             METH_VARARGS | METH_KEYWORDS);
}

void register_worker_names(py::module_ module) {
  module.attr("_trial_lock") = py::module_::import("threading").attr("Lock")();
  module.attr("_sweep_studies") = py::dict();
  module.attr("_sweep_studies_of") = py::none();
}

}  // namespace qm::sweep
