#include "sweep/engines.hpp"

#include <cerrno>
#include <csignal>
#include <functional>
#include <optional>
#include <vector>

#include "core/host.hpp"

namespace qm::sweep {
namespace {

py::object worker_function(py::handle module) { return module.attr("_sweep_trial"); }
py::module_ futures() { return py::module_::import("concurrent.futures"); }

size_t cores() {
  py::object n = py::module_::import("os").attr("cpu_count")();
  return n.is_none() ? 1 : n.cast<size_t>();
}

size_t slots_or(py::handle workers, size_t fallback) {
  return workers.is_none() ? std::max<size_t>(fallback, 1) : workers.cast<size_t>();
}

bool is_dask_client(py::handle engine) {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (!contains(modules, py::str("distributed"))) return false;
  py::object client = modules["distributed"].attr("Client");
  return py::isinstance(engine, client);
}

// The first slot whose trial, if any, is done: the driver submits no more
// than there are slots. Slot is any struct with a `trial` future.
template <class Slot>
Slot& free_slot(std::vector<Slot>& slots, const char* what) {
  for (Slot& s : slots) {
    if (s.trial.is_none() || truth(s.trial.attr("done")())) return s;
  }
  throw std::logic_error(std::string("no free ") + what);
}

// True when `trial`, a slot's last future, ended with its worker lost.
bool ended_lost(py::handle module, py::handle trial) {
  return !trial.is_none() && truth(trial.attr("done")()) &&
         is_lost(module, trial.attr("exception")());
}

// Sets `future`'s outcome from a callback of another library's thread, where
// nothing may escape: a future already settled (cancelled) keeps its own.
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

// Why a worker went away, when `error` says it did.
using LostWhy = std::function<std::optional<std::string>(py::handle error)>;

// A Future of concurrent.futures with the outcome of `source` (any future
// with add_done_callback): its result, its error, or _WorkerLost where
// `lost_why` reads the error as the worker's loss.
py::object relay(py::handle module, py::object source, LostWhy lost_why) {
  py::object out = futures().attr("Future")();
  py::object lost_type = module.attr("_WorkerLost");
  source.attr("add_done_callback")(py::cpp_function([out, lost_type, lost_why](py::object done) {
    py::object error;
    try {
      error = done.attr("exception")();
    } catch (py::error_already_set& e) {
      error = py::reinterpret_borrow<py::object>(e.value());  // cancelled
    }
    if (error.is_none()) {
      py::object result;
      try {
        result = done.attr("result")();
      } catch (py::error_already_set& e) {
        settle(out, py::none(), e.value());
        return;
      }
      settle(out, result, py::none());
      return;
    }
    std::optional<std::string> why;
    try {
      why = lost_why(error);
    } catch (py::error_already_set&) {
    }
    settle(out, py::none(), why ? lost_type(*why) : error);
  }));
  return out;
}

// this process: one trial after another; for debugging.
class Serial : public Engine {
 public:
  explicit Serial(const EngineRequest& r) : module_(r.module), X_(r.dataX), Y_(r.dataY) {}
  size_t slots() const override { return 1; }
  py::object submit(py::dict task) override {
    task["shared"] = py::none();
    task["agg"] = false;  // the caller's pyplot stays as it is
    py::object out = futures().attr("Future")();
    try {
      out.attr("set_result")(worker_function(module_)(task, X_, Y_));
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

// A worker process of the processes engine: a pool of one process, the
// future of its pid (its first task) and the future of its trial.
struct Worker {
  py::object pool = py::none();
  py::object pid = py::none();
  py::object trial = py::none();
};

// The pid of a worker once it has started, else None.
py::object worker_pid(const Worker& w) {
  if (w.pid.is_none() || !truth(w.pid.attr("done")())) return py::none();
  if (!w.pid.attr("exception")().is_none()) return py::none();
  return w.pid.attr("result")();
}

// Ends `workers` at once: a signal each (an interpreter with torch loaded
// takes over a second to wind itself down, and many at once take seconds),
// then their pools; `wait` joins them all, a worker still starting once it
// is up, finds the pool shut and ends (forked, it is up in a moment).
void end_workers(std::vector<Worker>& workers, bool wait) {
  py::object kill = py::module_::import("os").attr("kill");
  for (Worker& w : workers) {
    py::object pid = worker_pid(w);
    if (pid.is_none() || w.pool.is_none()) continue;
    nothing_on_exception([&] { return kill(pid, SIGTERM); });
  }
  for (Worker& w : workers) {
    if (w.pool.is_none()) continue;
    nothing_on_exception(
        [&] { return w.pool.attr("shutdown")("wait"_a = wait, "cancel_futures"_a = true); });
    w.pool = py::none();
  }
  workers.clear();
}

// What a sweep leaves for the next: module.<name> is None or a dict, with
// the generation of this keeping and its idle timer, after which `end`
// gets it unless a sweep took it first. The timer's function holds the
// generation, not the dict: no cycle through a C++ capture, which the
// collector cannot see.
long long kept_generation = 0;

void keep_for(py::handle module, const char* name, py::dict kept, double seconds,
              void (*end)(py::handle kept)) {
  const long long generation = ++kept_generation;
  py::object owner = py::reinterpret_borrow<py::object>(module);
  const std::string attr = name;
  auto expire = [owner, attr, generation, end] {
    py::object now = owner.attr(attr.c_str());
    if (now.is_none() || now["generation"].cast<long long>() != generation) return;
    owner.attr(attr.c_str()) = py::none();
    end(now);
  };
  py::object timer =
      py::module_::import("threading").attr("Timer")(seconds, py::cpp_function(expire));
  // An idle timer holds no interpreter up at its exit.
  timer.attr("daemon") = true;
  kept["generation"] = generation;
  kept["timer"] = timer;
  module.attr(name) = kept;
  timer.attr("start")();
}

// What module.<name> keeps, taken (its timer stopped), or None.
py::object take_from(py::handle module, const char* name) {
  py::object kept = module.attr(name);
  module.attr(name) = py::none();
  if (!kept.is_none()) kept["timer"].attr("cancel")();
  return kept;
}

// The processes engine's kept workers, in module._sweep_kept: their thread
// count and their (pool, pid) pairs.
std::vector<Worker> unpack(py::handle pairs) {
  std::vector<Worker> out;
  for (py::handle pair : pairs) {
    Worker w;
    w.pool = pair[py::int_(0)];
    w.pid = pair[py::int_(1)];
    out.push_back(std::move(w));
  }
  return out;
}

// The kept workers. Workers of another thread count end, and none come
// back. A kept worker keeps the environment variables it started with: the
// libraries read theirs at import, and they set some of their own as they
// run (torch's compiler cache), so a copy to compare with would always differ.
std::vector<Worker> take_kept(py::handle module, size_t threads) {
  py::object kept = take_from(module, "_sweep_kept");
  if (kept.is_none()) return {};
  std::vector<Worker> workers = unpack(kept["workers"]);
  if (kept["threads"].cast<size_t>() == threads) return workers;
  end_workers(workers, true);
  return {};
}

// Keeps `workers` for later sweeps of `threads` threads a trial, for
// `seconds` idle; they end then, at the interpreter's exit (Python's process
// pools end their workers there), or with the driver's process, which each
// worker watches.
void keep(py::handle module, size_t threads, std::vector<Worker>& workers, double seconds) {
  py::list pairs;
  for (const Worker& w : workers) pairs.append(py::make_tuple(w.pool, w.pid));
  workers.clear();
  py::dict kept;
  kept["threads"] = threads;
  kept["workers"] = pairs;
  keep_for(module, "_sweep_kept", kept, seconds, [](py::handle idle) {
    std::vector<Worker> ending = unpack(idle["workers"]);
    end_workers(ending, true);
  });
}

// How the processes engine starts its workers: forked by multiprocessing's
// fork server, which imports the module (and nothing else) once, so that
// the workers pay one import, not one each, all at once (4 ready in 2.9 s
// against 3.8 s spawned, 14 in 3.7 against 4.7); where there is no fork
// server, spawned. The
// server has run no torch work, so torch's OpenMP pool does not exist in it,
// and it starts with OPENBLAS_NUM_THREADS=1, so that no OpenBLAS thread
// does either: a fork copies only the thread that forks. Each worker then
// takes the driver's OPENBLAS_NUM_THREADS back (_sweep_worker_start).
py::object worker_context(py::handle module) {
  py::module_ mp = py::module_::import("multiprocessing");
  if (!truth(mp.attr("get_all_start_methods")().attr("__contains__")("forkserver"))) {
    return mp.attr("get_context")("spawn");
  }
  py::object context = mp.attr("get_context")("forkserver");
  if (truth(module.attr("_sweep_server"))) return context;
  py::object environ = py::module_::import("os").attr("environ");
  py::object was = environ.attr("get")("OPENBLAS_NUM_THREADS");
  auto give_back = [&] {
    if (was.is_none()) {
      environ.attr("pop")("OPENBLAS_NUM_THREADS", py::none());
    } else {
      environ["OPENBLAS_NUM_THREADS"] = was;
    }
    return true;
  };
  py::list preload;
  preload.append(module.attr("__name__"));
  context.attr("set_forkserver_preload")(preload);
  environ["OPENBLAS_NUM_THREADS"] = "1";
  try {
    py::module_::import("multiprocessing.forkserver").attr("ensure_running")();
  } catch (...) {
    nothing_on_exception(give_back);
    throw;
  }
  give_back();
  module.attr("_sweep_server") = true;
  return context;
}

// Worker processes of this machine, forked by the fork server (a fork of a
// process in which torch's threads ran can hang in OpenMP). Each slot is a pool of one process, so
// a worker that dies takes only its own trial with it. The samples go to a .npy file in outdir
// once, which every trial maps. With keep_workers, the workers outlive the sweep, idle, for the
// next one of the same threads.
class Processes : public Engine {
 public:
  Processes(const EngineRequest& r, size_t slots)
      : module_(r.module),
        X_(r.dataX),
        Y_(r.dataY),
        outdir_(r.outdir),
        threads_(r.threads_per_trial),
        keep_seconds_(r.keep_workers) {
    std::vector<Worker> kept = take_kept(module_, threads_);
    // Kept workers beyond this sweep's count end.
    std::vector<Worker> extra;
    while (kept.size() > slots) {
      extra.push_back(std::move(kept.back()));
      kept.pop_back();
    }
    end_workers(extra, true);
    slots_ = std::move(kept);
    slots_.resize(slots);
    // The workers import the module while the samples are written.
    for (Worker& s : slots_) {
      if (s.pool.is_none()) start(s);
    }
    try {
      files_ = write_samples();
    } catch (...) {
      // No worker left behind by a sweep that does not start (a full disk).
      end_workers(slots_, true);
      throw;
    }
    wait_for_a_worker();
  }
  size_t slots() const override { return slots_.size(); }

  py::object submit(py::dict task) override {
    task["shared"] = "file";
    task["agg"] = true;
    // A kept worker started in the working directory of an earlier sweep.
    task["cwd"] = py::module_::import("os").attr("getcwd")();
    Worker& s = free_slot(slots_, "worker process");
    if (ended(s)) restart(s);
    py::object future;
    try {
      future = s.pool.attr("submit")(worker_function(module_), task, files_[py::int_(0)],
                                     files_[py::int_(1)]);
    } catch (py::error_already_set& e) {
      // Its worker died since the slot was last looked at.
      if (!e.matches(broken())) throw;
      restart(s);
      future = s.pool.attr("submit")(worker_function(module_), task, files_[py::int_(0)],
                                     files_[py::int_(1)]);
    }
    py::object broken_type = broken();
    s.trial = relay(module_, future, [broken_type](py::handle error) -> std::optional<std::string> {
      if (!py::isinstance(error, broken_type)) return std::nullopt;
      return "its worker process ended (" + text(error) + ")";
    });
    return s.trial;
  }

  void close(bool abort) override {
    // Either every trial has ended, and a worker holds nothing more, or
    // Ctrl-C stops the running ones now, not when they end.
    if (abort || keep_seconds_ <= 0) {
      end_workers(slots_, true);
      return;
    }
    // The live ones stay, a worker still starting too; one that died goes.
    std::vector<Worker> live, gone;
    for (Worker& s : slots_) {
      const bool running = !s.trial.is_none() && !truth(s.trial.attr("done")());
      (ended(s) || running ? gone : live).push_back(std::move(s));
    }
    slots_.clear();
    end_workers(gone, true);
    if (!live.empty()) keep(module_, threads_, live, keep_seconds_);
  }

 private:
  static py::object broken() {
    return py::module_::import("concurrent.futures.process").attr("BrokenProcessPool");
  }

  void start(Worker& s) {
    py::module_ os = py::module_::import("os");
    s.pool = futures().attr("ProcessPoolExecutor")(
        "max_workers"_a = 1, "mp_context"_a = worker_context(module_),
        "initializer"_a = module_.attr("_sweep_worker_start"),
        "initargs"_a = py::make_tuple(os.attr("getpid")(),
                                      os.attr("environ").attr("get")("OPENBLAS_NUM_THREADS")));
    s.pid = s.pool.attr("submit")(os.attr("getpid"));
    s.trial = py::none();
  }

  void restart(Worker& s) {
    s.pool.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
    start(s);
  }

  // The slot's pool broke: its worker died starting, idle or in a trial.
  bool ended(const Worker& s) const {
    if (truth(s.pid.attr("done")()) && !s.pid.attr("exception")().is_none()) return true;
    return ended_lost(module_, s.trial);
  }

  // Returns once one worker is up. A worker imports the driver's main
  // script, as spawn does; one that calls sweep unguarded is refused there,
  // and its process ends: when every worker ends so, nothing is asked of the
  // study and the driver says why.
  void wait_for_a_worker() {
    py::list pending;
    for (const Worker& s : slots_) pending.append(s.pid);
    py::object cf = futures();
    while (py::len(pending) > 0) {
      py::object waited = cf.attr("wait")(pending, "return_when"_a = cf.attr("FIRST_COMPLETED"));
      for (py::handle f : waited[py::int_(0)]) {
        if (f.attr("exception")().is_none()) return;
      }
      pending = py::list(waited[py::int_(1)]);
    }
    end_workers(slots_, true);
    py::object main = py::module_::import("sys").attr("modules")["__main__"];
    std::string script;
    if (py::hasattr(main, "__file__")) {
      py::object file = main.attr("__file__");
      const bool there = truth(py::module_::import("os").attr("path").attr("isfile")(file));
      script = there
                   ? " A spawned worker imports the script that calls sweep, " + short_repr(file) +
                         ": guard the script's main code with `if __name__ == \"__main__\":`."
                   : " A spawned worker imports the script that calls sweep, and " +
                         short_repr(file) + " is no file it can read: run the script from a file.";
    }
    raise(PyExc_RuntimeError,
          "sweep() engine 'processes': every worker process ended as it started, before its "
          "first trial (its error is on standard error)." +
              script);
  }

  py::tuple write_samples() {
    py::module_ np = py::module_::import("numpy");
    py::object join = py::module_::import("os").attr("path").attr("join");
    py::object x = join(outdir_, "samples.npy");
    py::object y = join(outdir_, "targets.npy");
    write_npy(x, np.attr("asarray")(X_));
    write_npy(y, np.attr("asarray")(Y_));
    return py::make_tuple(x, y);
  }

  // np.save into space taken first: numpy reports a write cut short by a full
  // disk without its errno, the kernel's fallocate with it. The header of a
  // .npy file takes a few hundred bytes; what is left over is cut off.
  static void write_npy(py::handle path, py::handle array) {
    py::module_ os = py::module_::import("os");
    py::object file = builtins().attr("open")(path, "wb");
    with_statement(file, [&] {
      const auto size = array.attr("nbytes").cast<long long>() + 4096;
      try {
        os.attr("posix_fallocate")(file.attr("fileno")(), 0, size);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object code = e.value().attr("errno");
        if (equals(code, py::int_(ENOSPC)) || equals(code, py::int_(EDQUOT))) {
          py::object error = builtins().attr("OSError")(code, os.attr("strerror")(code), path);
          py::set_error(py::type::handle_of(error), error);
          throw py::error_already_set();
        }
        // A file system without fallocate: np.save alone.
      }
      py::module_::import("numpy").attr("save")(file, array);
      file.attr("truncate")();
    });
  }

  py::handle module_;
  py::object X_, Y_;
  std::string outdir_;
  size_t threads_;
  double keep_seconds_;
  std::vector<Worker> slots_;
  py::object files_ = py::none();
};

// A Dask nanny starts its workers with MALLOC_TRIM_THRESHOLD_ set, which
// switches glibc's growing mmap threshold off: every block over 128 KiB is
// then mapped and unmapped anew, and a trial runs up to twice as slowly.
// MALLOC_MMAP_THRESHOLD_ beside it lifts that; the caller is told how.
void warn_of_trimming(py::handle client) {
  py::object getenv = py::module_::import("os").attr("getenv");
  auto each = [&](const char* name) {
    return nothing_on_exception([&]() -> py::dict { return client.attr("run")(getenv, name); });
  };
  std::optional<py::dict> trim = each("MALLOC_TRIM_THRESHOLD_");
  std::optional<py::dict> mmap = each("MALLOC_MMAP_THRESHOLD_");
  if (!trim || !mmap) return;
  for (auto [worker, value] : *trim) {
    if (value.is_none() || !mmap->attr("get")(worker).is_none()) continue;
    warn(
        "the Dask workers run with MALLOC_TRIM_THRESHOLD_ set and no MALLOC_MMAP_THRESHOLD_ (a "
        "nanny's default), so glibc maps and unmaps every large block anew and the trials run up "
        "to twice as slowly; set distributed.nanny.pre-spawn-environ.MALLOC_MMAP_THRESHOLD_ "
        "(33554432) and MALLOC_TRIM_THRESHOLD_ (134217728) in Dask's configuration before the "
        "workers start");
    return;
  }
}

// A Dask cluster through the caller's Client: the samples are scattered to
// every worker once; Dask moves a task whose worker died itself.
class Dask : public Engine {
 public:
  Dask(const EngineRequest& r, py::object client)
      : module_(r.module), client_(std::move(client)), X_(r.dataX), Y_(r.dataY) {
    py::dict workers = client_.attr("scheduler_info")()["workers"];
    slots_ = slots_or(r.workers, py::len(workers));
    warn_of_trimming(client_);
    // Every worker imports the module now, all at once, before the samples
    // and the first trials reach them: imported when a worker's first trial
    // is unpickled, in its task thread, the import took seconds longer. A
    // worker without the module fails the sweep here, not every trial.
    client_.attr("run")(py::module_::import("importlib").attr("import_module"),
                        module_.attr("__name__"));
  }
  size_t slots() const override { return slots_; }

  py::object submit(py::dict task) override {
    task["shared"] = py::none();
    task["agg"] = true;
    if (scattered_.is_none()) {
      scattered_ = client_.attr("scatter")(py::make_tuple(X_, Y_), "broadcast"_a = true);
    }
    py::object future =
        client_.attr("submit")(worker_function(module_), task, scattered_[py::int_(0)],
                               scattered_[py::int_(1)], "pure"_a = false);
    py::list still;
    for (py::handle f : submitted_) {
      if (!truth(f.attr("done")())) still.append(f);
    }
    still.append(future);
    submitted_ = still;
    py::object killed = py::module_::import("distributed").attr("KilledWorker");
    py::object cancelled = futures().attr("CancelledError");
    return relay(module_, future,
                 [killed, cancelled](py::handle error) -> std::optional<std::string> {
                   if (!py::isinstance(error, killed) && !py::isinstance(error, cancelled)) {
                     return std::nullopt;
                   }
                   return "its Dask worker was lost (" + text(error) + ")";
                 });
  }

  void close(bool abort) override {
    py::list running;
    for (py::handle f : submitted_) {
      if (!truth(f.attr("done")())) running.append(f);
    }
    if (abort && py::len(running) > 0) client_.attr("cancel")(running);
    submitted_ = py::list();
    if (!scattered_.is_none()) client_.attr("cancel")(scattered_);
    scattered_ = py::none();
  }

 private:
  py::handle module_;
  py::object client_;
  py::object X_, Y_;
  size_t slots_ = 1;
  py::object scattered_ = py::none();
  py::list submitted_;  // Dask's futures, for Ctrl-C
};

// A Ray pool of one actor, ended; what is already gone is left so.
void end_ray_pool(py::handle pool) {
  nothing_on_exception([&] { return pool.attr("result")().attr("terminate")(); });
}

// The driver's connection to a Ray: its job on its node. A job id alone
// repeats: every new Ray numbers its first job 01000000.
py::object ray_connection(py::handle ray) {
  py::object context = ray.attr("get_runtime_context")();
  return py::make_tuple(context.attr("get_job_id")(), context.attr("get_node_id")());
}

// The Ray pools kept between sweeps on the caller's Ray, in
// module._sweep_ray_kept: their thread count, the job (the driver's
// connection) they belong to and the futures of the pools.
std::vector<py::object> take_ray_kept(py::handle module, size_t threads, py::handle job) {
  py::object kept = take_from(module, "_sweep_ray_kept");
  if (kept.is_none()) return {};
  std::vector<py::object> pools;
  for (py::handle p : kept["pools"]) pools.push_back(py::reinterpret_borrow<py::object>(p));
  // Those of an earlier connection ended with it.
  if (!equals(kept["job"], job)) return {};
  if (kept["threads"].cast<size_t>() == threads) return pools;
  for (py::object& p : pools) end_ray_pool(p);
  return {};
}

void keep_ray_pools(py::handle module, size_t threads, py::handle job,
                    const std::vector<py::object>& pools, double seconds) {
  py::list list;
  for (const py::object& p : pools) list.append(p);
  py::dict kept;
  kept["threads"] = threads;
  kept["job"] = job;
  kept["pools"] = list;
  keep_for(module, "_sweep_ray_kept", kept, seconds, [](py::handle idle) {
    // Gone with the connection, if that ended first.
    py::module_ ray = py::module_::import("ray");
    if (!truth(ray.attr("is_initialized")())) return;
    if (!equals(ray_connection(ray), idle["job"])) return;
    for (py::handle p : idle["pools"]) end_ray_pool(p);
  });
}

// A Ray cluster: the caller's connection, else the cluster that
// ray.init(address="auto") finds (RAY_ADDRESS), else a local one started for
// the sweep. Ray's remote takes Python functions only, so each
// worker is a pool of Ray's own with one process, and a trial goes to a
// pool that is free. The samples go to Ray's object store once.
class Ray : public Engine {
 public:
  Ray(const EngineRequest& r)
      : module_(r.module),
        threads_(r.threads_per_trial),
        keep_seconds_(r.keep_workers),
        X_(r.dataX),
        Y_(r.dataY) {
    ray_ = py::module_::import("ray");
    if (!truth(ray_.attr("is_initialized")())) {
      // Connected for the sweep: disconnected when it ends.
      started_ = true;
      // A Ray that the sweep starts serves this process alone, so nothing of
      // it listens beyond loopback. Ray gives a node the loopback address, and
      // with it every server of the node (GCS, raylet, object manager, workers,
      // agents) binds 127.0.0.1, when it runs as one machine:
      // RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER=0. Ray reads that once, at its
      // import, into ray_constants.ENABLE_RAY_CLUSTER, and the processes it
      // starts read it again: both are set for the start and given back. A
      // Ray that would still take another address is not started.
      py::object environ = py::module_::import("os").attr("environ");
      const char* single = "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER";
      auto on_loopback = [&](auto&& start) {
        py::object constants = py::module_::import("ray._private.ray_constants");
        py::object was_env = environ.attr("get")(single);
        py::object was_flag = py::getattr(constants, "ENABLE_RAY_CLUSTER", py::none());
        auto give_back = [&] {
          nothing_on_exception([&] {
            if (was_env.is_none()) {
              environ.attr("pop")(single, py::none());
            } else {
              environ[single] = was_env;
            }
            if (was_flag.is_none()) {
              py::delattr(constants, "ENABLE_RAY_CLUSTER");
            } else {
              py::setattr(constants, "ENABLE_RAY_CLUSTER", was_flag);
            }
            return true;
          });
        };
        try {
          environ[single] = "0";
          py::setattr(constants, "ENABLE_RAY_CLUSTER", py::bool_(false));
          const std::string ip =
              py::str(py::module_::import("ray.util").attr("get_node_ip_address")());
          if (ip != "127.0.0.1") {
            raise(PyExc_RuntimeError,
                  "engine='ray' found no running Ray, and this Ray would start one on " + ip +
                      ", open to the network, not on 127.0.0.1; start Ray before the sweep "
                      "(ray.init(), or ray start and RAY_ADDRESS)");
          }
          start();
        } catch (...) {
          give_back();
          throw;
        }
        give_back();
      };
      auto connect = [&] { ray_.attr("init")("address"_a = "auto", "log_to_driver"_a = false); };
      try {
        // RAY_ADDRESS=local asks ray.init to start a Ray, not to find one.
        if (equals(environ.attr("get")("RAY_ADDRESS"), py::str("local"))) {
          on_loopback(connect);
        } else {
          connect();
        }
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ConnectionError)) throw;
        on_loopback([&] {
          ray_.attr("init")("num_cpus"_a = cores(), "include_dashboard"_a = false,
                            "log_to_driver"_a = false);
        });
      }
    }
    const auto cpus =
        static_cast<size_t>(ray_.attr("cluster_resources")().attr("get")("CPU", 1).cast<double>());
    const size_t slots = slots_or(r.workers, cpus / threads_);
    // Each worker holds its CPUs while the sweep runs: more than the cluster
    // has would wait for ever.
    if (slots * threads_ > cpus) {
      close(false);
      raise(PyExc_ValueError, "sweep() arguments 'workers' and 'threads_per_trial' ask for " +
                                  std::to_string(slots) + " x " + std::to_string(threads_) +
                                  " CPUs of the Ray cluster, which has " + std::to_string(cpus));
    }
    // Ray's pool waits for its actor to start; one after another at the
    // first submits, the last worker of many would start seconds late.
    remote_args_["num_cpus"] = threads_;
    pool_class_ = py::module_::import("ray.util.multiprocessing").attr("Pool");
    starter_ = futures().attr("ThreadPoolExecutor")("max_workers"_a = slots);
    slots_.resize(slots);
    // On the caller's Ray, the pools an earlier sweep kept: their actors
    // have imported the module. A Ray of the sweep's own ends with it.
    std::vector<py::object> kept;
    if (!started_) {
      job_ = ray_connection(ray_);
      kept = take_ray_kept(module_, threads_, job_);
    }
    for (Slot& s : slots_) {
      if (kept.empty()) {
        s.pool = start_pool();
      } else {
        s.pool = kept.back();
        kept.pop_back();
      }
    }
    for (py::object& p : kept) starter_.attr("submit")(py::cpp_function([p] { end_ray_pool(p); }));
  }
  size_t slots() const override { return slots_.size(); }

  py::object submit(py::dict task) override {
    task["shared"] = "ray";
    task["agg"] = true;
    if (refs_.is_none()) refs_ = py::make_tuple(ray_.attr("put")(X_), ray_.attr("put")(Y_));
    Slot* slot = &free_slot(slots_, "Ray worker");
    if (ended_lost(module_, slot->trial)) {
      // Its actor died with the trial: a new one in its place.
      py::object old = slot->pool;
      starter_.attr("submit")(
          py::cpp_function([old] { old.attr("result")().attr("terminate")(); }));
      slot->pool = start_pool();
    }
    py::object out = futures().attr("Future")();
    py::object lost_type = module_.attr("_WorkerLost");
    py::object ray_error = py::module_::import("ray.exceptions").attr("RayError");
    py::object done =
        py::cpp_function([out](py::object record) { settle(out, record, py::none()); });
    py::object failed = py::cpp_function([out, lost_type, ray_error](py::object error) {
      if (py::isinstance(error, ray_error)) {
        settle(out, py::none(), lost_type("its Ray worker was lost (" + text(error) + ")"));
      } else {
        // The worker function's own error, as the pool wraps it.
        settle(out, py::none(), py::getattr(error, "underlying", error));
      }
    });
    slot->pending = slot->pool.attr("result")().attr("apply_async")(
        worker_function(module_), py::make_tuple(task, refs_[py::int_(0)], refs_[py::int_(1)]),
        "callback"_a = done, "error_callback"_a = failed);
    slot->trial = out;
    return out;
  }

  void close(bool abort) override {
    if (!abort && !started_ && keep_seconds_ > 0 && !slots_.empty()) {
      // Every trial has ended: the pools stay, idle, for the next sweep.
      std::vector<py::object> live;
      for (Slot& s : slots_) {
        if (ended_lost(module_, s.trial)) {
          starter_.attr("submit")(py::cpp_function([p = s.pool] { end_ray_pool(p); }));
        } else {
          live.push_back(s.pool);
        }
      }
      slots_.clear();
      keep_ray_pools(module_, threads_, job_, live, keep_seconds_);
    }
    // Each terminate waits for its actor to stop: all at once.
    std::vector<py::object> ends;
    for (Slot& s : slots_) {
      auto p = nothing_on_exception([&] { return s.pool.attr("result")(); });
      if (p) ends.push_back(starter_.attr("submit")(p->attr("terminate")));
    }
    for (py::object& end : ends) nothing_on_exception([&] { return end.attr("result")(); });
    slots_.clear();
    if (!starter_.is_none()) starter_.attr("shutdown")("wait"_a = true);
    starter_ = py::none();
    refs_ = py::none();
    if (started_) ray_.attr("shutdown")();
    started_ = false;
  }

 private:
  struct Slot {
    py::object pool = py::none();     // the Future of the slot's pool, started in a thread
    py::object trial = py::none();    // the future of its trial
    py::object pending = py::none();  // the pool's own handle of it
  };

  py::object start_pool() {
    return starter_.attr("submit")(pool_class_, "processes"_a = 1,
                                   "ray_remote_args"_a = remote_args_);
  }

  py::handle module_;
  size_t threads_;
  double keep_seconds_;
  py::object X_, Y_;
  py::object ray_;
  py::object job_ = py::none();  // the caller's connection, whose pools may be kept
  bool started_ = false;         // by the sweep: a local Ray, or the connection to one
  py::object pool_class_;
  py::dict remote_args_;
  py::object starter_ = py::none();
  std::vector<Slot> slots_;
  py::object refs_ = py::none();
};

}  // namespace

bool is_lost(py::handle module, py::handle error) {
  return !error.is_none() && py::isinstance(error, module.attr("_WorkerLost"));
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
}

void check_engine(py::handle engine, py::handle workers) {
  const bool named = PyUnicode_Check(engine.ptr()) &&
                     (equals(engine, py::str("processes")) || equals(engine, py::str("serial")) ||
                      equals(engine, py::str("ray")));
  if (!named && !is_dask_client(engine)) {
    raise(PyExc_ValueError,
          "sweep() argument 'engine' must be 'processes', 'serial', 'ray' or a "
          "dask.distributed.Client, got " +
              short_repr(engine));
  }
  if (workers.is_none()) return;
  if (!PyLong_CheckExact(workers.ptr()) || workers.cast<long long>() < 1) {
    raise(PyExc_ValueError, "sweep() argument 'workers' must be None or an int of 1 or more, got " +
                                short_repr(workers));
  }
}

std::unique_ptr<Engine> make_engine(const EngineRequest& r) {
  check_engine(r.engine, r.workers);
  if (!PyUnicode_Check(r.engine.ptr())) {
    return std::make_unique<Dask>(r, r.engine);
  }
  if (equals(r.engine, py::str("serial"))) return std::make_unique<Serial>(r);
  if (equals(r.engine, py::str("processes"))) {
    return std::make_unique<Processes>(r, slots_or(r.workers, cores() / r.threads_per_trial));
  }
  if (!nothing_on_exception([] { return py::module_::import("ray"); })) {
    raise(PyExc_ImportError,
          "engine='ray' needs Ray: pip install qmCNNreg[ray] (or pip install ray)");
  }
  return std::make_unique<Ray>(r);
}

}  // namespace qm::sweep
