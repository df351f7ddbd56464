#include "sweep/engines.hpp"

#include <map>
#include <optional>

#include "core/host.hpp"

namespace qm::sweep {
namespace {

py::object worker_function(py::handle module) { return module.attr("_sweep_trial"); }

bool is_dask_client(py::handle engine) {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (!contains(modules, py::str("distributed"))) return false;
  py::object client = modules["distributed"].attr("Client");
  return PyObject_IsInstance(engine.ptr(), client.ptr()) == 1;
}

size_t cores() {
  py::object n = py::module_::import("os").attr("cpu_count")();
  return n.is_none() ? 1 : n.cast<size_t>();
}

size_t slots_or(py::handle workers, size_t fallback) {
  return workers.is_none() ? std::max<size_t>(fallback, 1) : workers.cast<size_t>();
}

// The futures of `running` that wait(futures, return_when) gives as done, in
// running's order: concurrent.futures and Dask wait alike.
std::vector<py::object> first_completed(py::handle wait, const std::vector<py::object>& running,
                                        py::handle return_when) {
  py::list all;
  for (const py::object& f : running) all.append(f);
  py::object done = wait(all, "return_when"_a = return_when)[py::int_(0)];
  std::vector<py::object> out;
  for (const py::object& f : running) {
    if (contains(done, f)) out.push_back(f);
  }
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
    py::list box;
    try {
      box.append(worker_function(module_)(task, X_, Y_));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      box.append(py::none());
      box.append(e.value());
    }
    return box;
  }
  std::vector<py::object> wait(const std::vector<py::object>& running) override { return running; }
  py::object result(py::handle handle) override {
    if (py::len(handle) == 1) return handle[py::int_(0)];
    py::object error = handle[py::int_(1)];
    py::set_error(py::type::handle_of(error), error);
    throw py::error_already_set();
  }
  void close(bool) override {}

 private:
  py::handle module_;
  py::object X_, Y_;
};

// Worker processes of this machine, started with spawn: a fork after torch's
// threads ran can hang in OpenMP. The samples go to a .npy file in outdir
// once, which every trial maps.
class Processes : public Engine {
 public:
  Processes(const EngineRequest& r, size_t slots)
      : module_(r.module), slots_(slots), X_(r.dataX), Y_(r.dataY), outdir_(r.outdir) {}
  size_t slots() const override { return slots_; }

  py::object submit(py::dict task) override {
    task["shared"] = "file";
    task["agg"] = true;
    if (files_.is_none()) files_ = write_samples();
    py::object future;
    try {
      future = pool().attr("submit")(worker_function(module_), task, files_[py::int_(0)],
                                     files_[py::int_(1)]);
    } catch (py::error_already_set& e) {
      // A worker died since the last wait: its trials come back as lost; this
      // one goes to a new pool.
      if (!e.matches(broken())) throw;
      drop_pool();
      future = pool().attr("submit")(worker_function(module_), task, files_[py::int_(0)],
                                     files_[py::int_(1)]);
    }
    owner_[future] = executor_;
    return future;
  }

  std::vector<py::object> wait(const std::vector<py::object>& running) override {
    py::object cf = py::module_::import("concurrent.futures");
    return first_completed(cf.attr("wait"), running, cf.attr("FIRST_COMPLETED"));
  }

  py::object result(py::handle handle) override {
    py::object owner = owner_.attr("pop")(handle, py::none());
    try {
      return handle.attr("result")();
    } catch (py::error_already_set& e) {
      if (!e.matches(broken())) throw;
      // Every trial of a broken pool is lost; the next submit starts a new one.
      if (owner.is(executor_)) drop_pool();
      throw Lost{"its worker process ended (" + text_of_error(e) + ")"};
    }
  }

  void close(bool) override {
    if (executor_.is_none()) return;
    // Either every trial has ended, and a worker holds nothing more, or
    // Ctrl-C stops the running ones now, not when they end. Ended by a
    // signal, the workers are gone at once; an interpreter with torch loaded
    // takes over a second to wind itself down, and many at once take seconds.
    py::object processes = py::getattr(executor_, "_processes", py::none());
    if (!processes.is_none()) {
      for (py::handle p : py::list(processes.attr("values")())) p.attr("terminate")();
    }
    executor_.attr("shutdown")("wait"_a = true, "cancel_futures"_a = true);
    executor_ = py::none();
  }

 private:
  py::object pool() {
    if (executor_.is_none()) {
      py::object cf = py::module_::import("concurrent.futures");
      executor_ = cf.attr("ProcessPoolExecutor")(
          "max_workers"_a = slots_,
          "mp_context"_a = py::module_::import("multiprocessing").attr("get_context")("spawn"),
          "initializer"_a = module_.attr("_sweep_worker_start"),
          "initargs"_a = py::make_tuple(py::module_::import("os").attr("getpid")()));
    }
    return executor_;
  }

  void drop_pool() {
    executor_.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
    executor_ = py::none();
  }

  static py::object broken() {
    return py::module_::import("concurrent.futures.process").attr("BrokenProcessPool");
  }

  py::tuple write_samples() {
    py::module_ np = py::module_::import("numpy");
    py::object join = py::module_::import("os").attr("path").attr("join");
    py::object x = join(outdir_, "samples.npy");
    py::object y = join(outdir_, "targets.npy");
    np.attr("save")(x, np.attr("asarray")(X_));
    np.attr("save")(y, np.attr("asarray")(Y_));
    return py::make_tuple(x, y);
  }

  py::handle module_;
  size_t slots_;
  py::object X_, Y_;
  std::string outdir_;
  py::object files_ = py::none();
  py::object executor_ = py::none();
  py::dict owner_;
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
    pending_.attr("add")(future);
    return future;
  }

  std::vector<py::object> wait(const std::vector<py::object>& running) override {
    return first_completed(py::module_::import("distributed").attr("wait"), running,
                           py::str("FIRST_COMPLETED"));
  }

  py::object result(py::handle handle) override {
    pending_.attr("discard")(handle);
    try {
      return handle.attr("result")();
    } catch (py::error_already_set& e) {
      py::object killed = py::module_::import("distributed").attr("KilledWorker");
      py::object cancelled = py::module_::import("concurrent.futures").attr("CancelledError");
      if (e.matches(killed) || e.matches(cancelled)) {
        throw Lost{"its Dask worker was lost (" + text_of_error(e) + ")"};
      }
      throw;
    }
  }

  void close(bool abort) override {
    if (abort && py::len(pending_) > 0) client_.attr("cancel")(py::list(pending_));
    pending_.attr("clear")();
    if (!scattered_.is_none()) client_.attr("cancel")(scattered_);
    scattered_ = py::none();
  }

 private:
  py::handle module_;
  py::object client_;
  py::object X_, Y_;
  size_t slots_ = 1;
  py::object scattered_ = py::none();
  py::set pending_;
};

// A Ray cluster: the caller's connection, else the cluster that
// ray.init(address="auto") finds (RAY_ADDRESS), else a local one started for
// the sweep. Ray's remote takes Python functions only, so each
// worker is a pool of Ray's own with one process, and a trial goes to a
// pool that is free. The samples go to Ray's object store once.
class Ray : public Engine {
 public:
  Ray(const EngineRequest& r)
      : module_(r.module), threads_(r.threads_per_trial), X_(r.dataX), Y_(r.dataY) {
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
    slots_ = slots_or(r.workers, cpus / threads_);
    // Each worker holds its CPUs while the sweep runs: more than the cluster
    // has would wait for ever.
    if (slots_ * threads_ > cpus) {
      close(false);
      raise(PyExc_ValueError, "sweep() arguments 'workers' and 'threads_per_trial' ask for " +
                                  std::to_string(slots_) + " x " + std::to_string(threads_) +
                                  " CPUs of the Ray cluster, which has " + std::to_string(cpus));
    }
    busy_.assign(slots_, false);
    // Ray's pool waits for its actor to start; one after another at the
    // first submits, the last worker of many would start seconds late.
    remote_args_["num_cpus"] = threads_;
    pool_class_ = py::module_::import("ray.util.multiprocessing").attr("Pool");
    starter_ = py::module_::import("concurrent.futures")
                   .attr("ThreadPoolExecutor")("max_workers"_a = slots_);
    for (size_t i = 0; i < slots_; ++i) pools_.push_back(start_pool());
  }
  size_t slots() const override { return slots_; }

  py::object submit(py::dict task) override {
    task["shared"] = "ray";
    task["agg"] = true;
    if (refs_.is_none()) refs_ = py::make_tuple(ray_.attr("put")(X_), ray_.attr("put")(Y_));
    size_t slot = 0;
    while (slot < slots_ && busy_[slot]) ++slot;
    if (slot == slots_) throw std::logic_error("no free Ray worker");
    py::object r = pool(slot).attr("apply_async")(
        worker_function(module_), py::make_tuple(task, refs_[py::int_(0)], refs_[py::int_(1)]));
    slot_of_[r.ptr()] = slot;
    keep_.append(r);
    busy_[slot] = true;
    return r;
  }

  std::vector<py::object> wait(const std::vector<py::object>& running) override {
    py::object sleep = py::module_::import("time").attr("sleep");
    for (;;) {
      std::vector<py::object> out;
      for (const py::object& r : running) {
        if (truth(r.attr("ready")())) out.push_back(r);
      }
      if (!out.empty()) return out;
      sleep(0.01);
    }
  }

  py::object result(py::handle handle) override {
    const size_t slot = slot_of_.at(handle.ptr());
    slot_of_.erase(handle.ptr());
    keep_.attr("remove")(handle);
    busy_[slot] = false;
    try {
      return handle.attr("get")();
    } catch (py::error_already_set& e) {
      py::object ray_error = py::module_::import("ray.exceptions").attr("RayError");
      if (!e.matches(ray_error)) throw;
      pool(slot).attr("terminate")();
      pools_[slot] = start_pool();
      throw Lost{"its Ray worker was lost (" + text_of_error(e) + ")"};
    }
  }

  void close(bool) override {
    // Each terminate waits for its actor to stop: all at once.
    std::vector<py::object> ends;
    for (size_t slot = 0; slot < pools_.size(); ++slot) {
      auto p = nothing_on_exception([&] { return pool(slot); });
      if (p) ends.push_back(starter_.attr("submit")(p->attr("terminate")));
    }
    for (py::object& end : ends) nothing_on_exception([&] { return end.attr("result")(); });
    pools_.clear();
    if (!starter_.is_none()) starter_.attr("shutdown")("wait"_a = true);
    starter_ = py::none();
    refs_ = py::none();
    if (started_) ray_.attr("shutdown")();
    started_ = false;
  }

 private:
  py::handle module_;
  size_t threads_;
  py::object X_, Y_;
  py::object ray_;
  bool started_ = false;  // by the sweep: a local Ray, or the connection to one
  size_t slots_ = 1;
  // A pool of one actor, started in a thread: at construction for every
  // slot, and anew for a slot whose worker was lost.
  py::object start_pool() {
    return starter_.attr("submit")(pool_class_, "processes"_a = 1,
                                   "ray_remote_args"_a = remote_args_);
  }
  // A slot's pool, once it has started.
  py::object pool(size_t slot) { return pools_[slot].attr("result")(); }

  py::object pool_class_;
  py::dict remote_args_;
  py::object starter_ = py::none();
  std::vector<py::object> pools_;  // the Future of each slot's pool
  std::vector<bool> busy_;
  std::map<PyObject*, size_t> slot_of_;
  py::list keep_;  // the handles slot_of_ points at
  py::object refs_ = py::none();
};

}  // namespace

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
