// The Ray engine: the caller's connection, else the cluster that
// ray.init(address="auto") finds (RAY_ADDRESS), else a local one started for
// the sweep. Ray's remote takes Python functions only, so each worker is a
// pool of Ray's own with one process, and a trial goes to a pool that is
// free. The samples go to Ray's object store once. A trial's files come
// back with its record. A pool starts in a thread of its own and a trial
// waits for its pool in Ray's callbacks, never in the driver's loop; a pool
// lost with its node is replaced only once the cluster has a CPU free for
// it, so that no slot waits for CPUs that only the other pools hold. The
// one use of a private module of Ray's (ray._private.ray_constants) is here.
#include <optional>
#include <vector>

#include "core/host.hpp"
#include "sweep/engines/engine.hpp"
#include "sweep/engines/futures.hpp"
#include "sweep/engines/kept.hpp"
#include "sweep/tools.hpp"

namespace qm::sweep {
namespace {

constexpr const char* kRayKept = "_sweep_ray_kept";

// A Ray pool of one actor, ended; what is already gone is left so.
void end_ray_pool(py::handle pool_future) {
  nothing_on_exception([&] { return pool_future.attr("result")().attr("terminate")(); });
}

// The driver's connection to a Ray: its job on its node. A job id alone
// repeats: every new Ray numbers its first job 01000000.
py::object ray_connection(py::handle ray) {
  py::object context = ray.attr("get_runtime_context")();
  return py::make_tuple(context.attr("get_job_id")(), context.attr("get_node_id")());
}

void end_kept(KeptWorkers& idle) {
  // Gone with the connection, if that ended first.
  py::module_ ray = py::module_::import("ray");
  if (!truth(ray.attr("is_initialized")())) return;
  if (!equals(ray_connection(ray), idle.connection)) return;
  for (const py::object& p : idle.workers) end_ray_pool(p);
}

// A Ray that the sweep starts serves this process alone, so nothing of it
// listens beyond loopback. Ray gives a node the loopback address, and with
// it every server of the node (GCS, raylet, object manager, workers,
// agents) binds 127.0.0.1, when it runs as one machine:
// RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER=0. Ray reads that once, at its import,
// into ray_constants.ENABLE_RAY_CLUSTER, and the processes it starts read
// it again: both are set for the start and given back. A Ray that would
// still take another address is not started.
template <class Start>
void on_loopback(Start&& start) {
  const char* single = "RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER";
  py::object constants = py::module_::import("ray._private.ray_constants");
  py::object was_flag = py::getattr(constants, "ENABLE_RAY_CLUSTER", py::none());
  EnvFor env(single, "0");
  Cleanup give_flag_back([&] {
    if (was_flag.is_none()) {
      py::delattr(constants, "ENABLE_RAY_CLUSTER");
    } else {
      py::setattr(constants, "ENABLE_RAY_CLUSTER", was_flag);
    }
  });
  py::setattr(constants, "ENABLE_RAY_CLUSTER", py::bool_(false));
  const std::string ip = py::str(py::module_::import("ray.util").attr("get_node_ip_address")());
  if (ip != "127.0.0.1") {
    raise(PyExc_RuntimeError,
          "engine='ray' found no running Ray, and this Ray would start one on " + ip +
              ", open to the network, not on 127.0.0.1; start Ray before the sweep "
              "(ray.init(), or ray start and RAY_ADDRESS)");
  }
  start();
  nothing_on_exception([&] {
    give_flag_back.done();
    return true;
  });
}

class Ray : public Engine {
 public:
  explicit Ray(const EngineRequest& r)
      : module_(r.module),
        threads_(r.threads_per_trial),
        keep_seconds_(r.keep_workers),
        X_(r.dataX),
        Y_(r.dataY) {
    ray_ = py::module_::import("ray");
    if (!truth(ray_.attr("is_initialized")())) connect();
    const size_t slots = count_slots(r.workers);
    take_or_start_pools(slots);
  }
  size_t slots() override;
  py::object submit(Task task) override;
  void close(bool abort) override;

 private:
  struct Slot {
    py::object pool_future = py::none();  // the Future of the slot's pool, started in a thread
    py::object trial = py::none();        // the future of its trial
    // Its pool was lost and the cluster had no CPU free for another yet.
    bool dormant = false;
  };

  bool free_cpus() const;
  void replace_pool(Slot& s);

  void connect();
  size_t count_slots(py::handle workers);
  void take_or_start_pools(size_t slots);
  void keep_pools();
  py::object start_pool() {
    return pool_threads_.attr("submit")(pool_class_, "processes"_a = 1,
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
  // Threads that start and end the pools: Ray's pool waits for its actor to
  // start, and each terminate for its actor to stop.
  py::object pool_threads_ = py::none();
  std::vector<Slot> slots_;
  py::object refs_ = py::none();
};

// Connected for the sweep: disconnected when it ends.
void Ray::connect() {
  started_ = true;
  py::object environ = py::module_::import("os").attr("environ");
  auto find = [&] { ray_.attr("init")("address"_a = "auto", "log_to_driver"_a = false); };
  try {
    // RAY_ADDRESS=local asks ray.init to start a Ray, not to find one.
    if (equals(environ.attr("get")("RAY_ADDRESS"), py::str("local"))) {
      on_loopback(find);
    } else {
      find();
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ConnectionError)) throw;
    on_loopback([&] {
      ray_.attr("init")("num_cpus"_a = cores(), "include_dashboard"_a = false,
                        "log_to_driver"_a = false);
    });
  }
}

// Each worker holds its CPUs while the sweep runs: more than the cluster
// has would wait for ever.
size_t Ray::count_slots(py::handle workers) {
  const auto cpus =
      static_cast<size_t>(ray_.attr("cluster_resources")().attr("get")("CPU", 1).cast<double>());
  const size_t slots = slots_or(workers, cpus / threads_);
  if (slots * threads_ > cpus) {
    close(false);
    raise(PyExc_ValueError, "sweep() arguments 'workers' and 'threads_per_trial' ask for " +
                                std::to_string(slots) + " x " + std::to_string(threads_) +
                                " CPUs of the Ray cluster, which has " + std::to_string(cpus));
  }
  return slots;
}

// On the caller's Ray, the pools an earlier sweep kept: their actors have
// imported the module. A Ray of the sweep's own ends with it. The others
// start now, all at once: one after another at the first submits, the last
// worker of many would start seconds late.
void Ray::take_or_start_pools(size_t slots) {
  remote_args_["num_cpus"] = threads_;
  pool_class_ = py::module_::import("ray.util.multiprocessing").attr("Pool");
  pool_threads_ =
      py::module_::import("concurrent.futures").attr("ThreadPoolExecutor")("max_workers"_a = slots);
  slots_.resize(slots);
  std::vector<py::object> kept;
  if (!started_) {
    job_ = ray_connection(ray_);
    kept = take_workers(module_, kRayKept, threads_, job_, end_kept);
  }
  for (Slot& s : slots_) {
    if (kept.empty()) {
      s.pool_future = start_pool();
    } else {
      s.pool_future = kept.back();
      kept.pop_back();
    }
  }
  for (py::object& p : kept) {
    pool_threads_.attr("submit")(py::cpp_function([p] { end_ray_pool(p); }));
  }
}

// A CPU free for one more pool, as the cluster counts them now (a node that
// is gone takes its CPUs with it).
bool Ray::free_cpus() const {
  auto free = nothing_on_exception(
      [&] { return ray_.attr("available_resources")().attr("get")("CPU", 0).cast<double>(); });
  return free && *free >= static_cast<double>(threads_);
}

// A new pool in place of one that was lost, when the cluster has room for it.
void Ray::replace_pool(Slot& s) {
  if (!free_cpus()) {
    s.dormant = true;
    return;
  }
  py::object old = s.pool_future;
  pool_threads_.attr("submit")(py::cpp_function([old] { end_ray_pool(old); }));
  s.pool_future = start_pool();
  s.trial = py::none();
  s.dormant = false;
}

size_t Ray::slots() {
  size_t live = 0;
  for (Slot& s : slots_) {
    if (s.dormant || ended_lost(module_, s.trial)) replace_pool(s);
    live += s.dormant ? 0 : 1;
  }
  if (live == 0) {
    raise(PyExc_RuntimeError,
          "sweep() engine 'ray': every worker was lost with its node, and the cluster has no "
          "CPU free for another");
  }
  return live;
}

py::object Ray::submit(Task task) {
  task.placement = Placement{Samples::RayStore, true, py::none()};
  task.placement.away = true;
  if (refs_.is_none()) refs_ = py::make_tuple(ray_.attr("put")(X_), ray_.attr("put")(Y_));
  Slot* slot = nullptr;
  for (Slot& s : slots_) {
    if (s.dormant) continue;
    if (s.trial.is_none() || truth(s.trial.attr("done")())) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) throw std::logic_error("no free Ray worker");
  if (ended_lost(module_, slot->trial)) replace_pool(*slot);
  py::object out = new_future();
  py::handle module = module_;
  py::object ray_error = py::module_::import("ray.exceptions").attr("RayError");
  py::object done = py::cpp_function([out](py::object record) { settle(out, record, py::none()); });
  py::object failed = py::cpp_function([out, module, ray_error](py::object error) {
    if (py::isinstance(error, ray_error)) {
      settle(out, py::none(), worker_lost(module, "its Ray worker was lost (" + text(error) + ")"));
    } else {
      // The worker function's own error, as the pool wraps it.
      settle(out, py::none(), py::getattr(error, "underlying", error));
    }
  });
  py::object function = worker_function(module_);
  py::object arguments = py::make_tuple(task.to_plain(), refs_[py::int_(0)], refs_[py::int_(1)]);
  // The trial goes to its pool once the pool is up: at once when it is, else
  // from the thread that started it. A pool that never came up leaves its
  // trial lost, not charged: it never began.
  slot->pool_future.attr("add_done_callback")(py::cpp_function([=](py::object started) {
    try {
      py::object pool = started.attr("result")();
      pool.attr("apply_async")(function, arguments, "callback"_a = done,
                               "error_callback"_a = failed);
    } catch (py::error_already_set& e) {
      settle(out, py::none(),
             worker_lost(module, "its Ray worker did not start (" + text_of_error(e) + ")", false));
    }
  }));
  slot->trial = out;
  return out;
}

// Every trial has ended: the pools stay, idle, for the next sweep.
void Ray::keep_pools() {
  KeptWorkers kept{threads_, job_, {}};
  for (Slot& s : slots_) {
    if (ended_lost(module_, s.trial)) {
      pool_threads_.attr("submit")(py::cpp_function([p = s.pool_future] { end_ray_pool(p); }));
    } else {
      kept.workers.push_back(s.pool_future);
    }
  }
  slots_.clear();
  keep_workers(module_, kRayKept, std::move(kept), keep_seconds_, end_kept);
}

void Ray::close(bool abort) {
  if (!abort && !started_ && keep_seconds_ > 0 && !slots_.empty()) keep_pools();
  // Each terminate waits for its actor to stop: all at once.
  std::vector<py::object> ends;
  for (Slot& s : slots_) {
    auto p = nothing_on_exception([&] { return s.pool_future.attr("result")(); });
    if (p) ends.push_back(pool_threads_.attr("submit")(p->attr("terminate")));
  }
  for (py::object& end : ends) nothing_on_exception([&] { return end.attr("result")(); });
  slots_.clear();
  if (!pool_threads_.is_none()) pool_threads_.attr("shutdown")("wait"_a = true);
  pool_threads_ = py::none();
  refs_ = py::none();
  if (started_) ray_.attr("shutdown")();
  started_ = false;
}

}  // namespace

std::unique_ptr<Engine> make_ray(const EngineRequest& request) {
  if (!nothing_on_exception([] { return py::module_::import("ray"); })) {
    raise(PyExc_ImportError,
          "engine='ray' needs Ray: pip install qmCNNreg[ray] (or pip install ray)");
  }
  return std::make_unique<Ray>(request);
}

}  // namespace qm::sweep
