// The Dask engine: a Dask cluster through the caller's Client. The samples
// are scattered to every worker, again whenever Dask has lost them (their
// last copy's worker gone, a scheduler's restart); Dask moves a task whose
// worker died itself. A trial's files come back with its record. Every
// cancelled future (its worker lost, its samples lost, the scheduler
// restarted, "already forgotten") is a lost trial, never the trial's FAIL.
#include <optional>
#include <vector>

#include "core/host.hpp"
#include "sweep/engines/engine.hpp"
#include "sweep/engines/futures.hpp"

namespace qm::sweep {
namespace {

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

// Dask's futures of `futures` that have not ended.
py::list not_done(py::handle futures) {
  py::list out;
  for (py::handle f : futures) {
    if (!truth(f.attr("done")())) out.append(f);
  }
  return out;
}

class Dask : public Engine {
 public:
  Dask(const EngineRequest& r, py::object client)
      : module_(r.module), client_(std::move(client)), X_(r.dataX), Y_(r.dataY) {
    count_slots(r.workers);
    warn_of_trimming(client_);
    import_on_every_worker();
  }
  size_t slots() override { return slots_; }

  py::object submit(Task task) override {
    task.placement = Placement{Samples::Arrays, true, py::none()};
    task.placement.away = true;
    py::object samples = scattered();
    py::object future =
        client_.attr("submit")(worker_function(module_), task.to_plain(), samples[py::int_(0)],
                               samples[py::int_(1)], "pure"_a = false);
    py::list still = not_done(submitted_);
    still.append(future);
    submitted_ = still;
    py::object out = relay_dask(future, samples);
    watched_.push_back({future, out, samples});
    return out;
  }

  // Two ways a Dask future can wait for ever, seen after a machine was cut
  // off beyond Dask's timeouts: the client is told that a finished task's
  // result is lost with its worker (status "lost"), and never hears of the
  // task again; or the scheduler forgets a task while the client's future
  // stays "pending". Either is a lost trial: the first at once, the second
  // once the task has run on no worker, with a worker idle, for
  // kForgottenSeconds.
  static constexpr double kWatchSeconds = 2.0;
  static constexpr double kFetchSeconds = 60.0;
  static constexpr double kForgottenSeconds = 20.0;
  double watch_every() const override { return kWatchSeconds; }
  void watch() override {
    std::vector<Watched> still;
    std::optional<py::dict> processing;
    for (Watched& w : watched_) {
      if (truth(w.out.attr("done")())) continue;
      const std::string status = text(w.future.attr("status"));
      if (status == "lost") {
        settle(w.out, py::none(),
               worker_lost(module_, "its Dask worker was lost with the trial's result",
                           held(w.samples)));
        continue;
      }
      if (status == "pending") {
        if (!processing) {
          processing =
              nothing_on_exception([&]() -> py::dict { return client_.attr("processing")(); });
          if (!processing) processing = py::dict();
        }
        w.unseen =
            running_nowhere(*processing, w.future.attr("key")) ? w.unseen + kWatchSeconds : 0;
        if (w.unseen >= kForgottenSeconds) {
          settle(w.out, py::none(),
                 worker_lost(module_,
                             "Dask ran it on no worker for " +
                                 std::to_string(static_cast<int>(kForgottenSeconds)) +
                                 " s, with workers idle",
                             held(w.samples)));
          continue;
        }
      }
      still.push_back(w);
    }
    watched_ = std::move(still);
  }

  void close(bool abort) override {
    py::list running = not_done(submitted_);
    if (abort && py::len(running) > 0) client_.attr("cancel")(running);
    submitted_ = py::list();
    watched_.clear();
    if (!scattered_.is_none()) client_.attr("cancel")(scattered_);
    scattered_ = py::none();
  }

 private:
  // The samples on the cluster: scattered to every worker, again when Dask
  // no longer holds them (a future of Dask's is "finished" while its data
  // is there).
  py::object scattered() {
    if (!scattered_.is_none()) {
      if (held(scattered_)) return scattered_;
      nothing_on_exception([&] { return client_.attr("cancel")(scattered_); });
    }
    // Keys of this scatter's own (hash=False), not the data's hash: another
    // client's copy of the same samples (a driver killed a moment ago, whose
    // data Dask is releasing) is no copy of this sweep's.
    scattered_ =
        client_.attr("scatter")(py::make_tuple(X_, Y_), "broadcast"_a = true, "hash"_a = false);
    return scattered_;
  }

  // The trial's outcome: a task Dask cancelled, for whatever reason, or
  // whose workers died under it (KilledWorker), is a lost trial; one whose
  // samples were gone by then never began, and is not charged. Any other
  // error is the worker function's own.
  py::object relay_dask(py::object future, py::object samples) {
    py::object killed = py::module_::import("distributed").attr("KilledWorker");
    py::handle module = module_;
    py::object out = new_future();
    future.attr("add_done_callback")(py::cpp_function([=](py::object done) {
      try {
        const std::string status = text(done.attr("status"));
        if (status == "finished") {
          // Fetched from the worker that holds it, which may be gone
          // unseen: a fetch that does not end is the trial's loss.
          py::object record = done.attr("result")("timeout"_a = kFetchSeconds);
          settle(out, record, py::none());
          return;
        }
        py::object error = status == "error" ? py::object(done.attr("exception")()) : py::none();
        if (!error.is_none() && !py::isinstance(error, killed)) {
          settle(out, py::none(), error);
          return;
        }
        const std::string why =
            error.is_none() ? "Dask cancelled it (" + status + ")" : text(error);
        settle(out, py::none(),
               worker_lost(module, "its Dask worker was lost (" + why + ")", held(samples)));
      } catch (py::error_already_set& e) {
        settle(out, py::none(), worker_lost(module, "Dask lost it (" + text_of_error(e) + ")"));
      }
    }));
    return out;
  }

  // True when no worker runs `key` while some worker runs nothing.
  static bool running_nowhere(py::dict processing, py::handle key) {
    bool idle = false;
    for (auto [worker, keys] : processing) {
      if (contains(keys, key)) return false;
      idle = idle || py::len(keys) == 0;
    }
    return idle;
  }

  static bool held(py::handle samples) {
    bool all = true;
    for (py::handle f : samples) all = all && equals(f.attr("status"), py::str("finished"));
    return all;
  }

  void count_slots(py::handle workers) {
    py::dict known = client_.attr("scheduler_info")()["workers"];
    slots_ = slots_or(workers, py::len(known));
  }

  // Every worker imports the module now, all at once, before the samples
  // and the first trials reach them: imported when a worker's first trial
  // is unpickled, in its task thread, the import took seconds longer. A
  // worker without the module fails the sweep here, not every trial; one
  // that goes away meanwhile is Dask's to replace.
  void import_on_every_worker() {
    py::dict each = client_.attr("run")(py::module_::import("importlib").attr("import_module"),
                                        module_.attr("__name__"), "on_error"_a = "return");
    for (auto [worker, outcome] : each) {
      if (py::isinstance(outcome, py::module_::import("builtins").attr("ImportError"))) {
        py::set_error(py::type::handle_of(outcome), outcome);
        throw py::error_already_set();
      }
    }
  }

  py::handle module_;
  py::object client_;
  py::object X_, Y_;
  size_t slots_ = 1;
  py::object scattered_ = py::none();
  py::list submitted_;  // Dask's futures, for Ctrl-C
  struct Watched {
    py::object future, out, samples;  // Dask's, the driver's, the samples it used
    double unseen = 0;                // seconds it ran on no worker, a worker idle
  };
  std::vector<Watched> watched_;
};

}  // namespace

std::unique_ptr<Engine> make_dask(const EngineRequest& request) {
  return std::make_unique<Dask>(request, request.engine);
}

}  // namespace qm::sweep
