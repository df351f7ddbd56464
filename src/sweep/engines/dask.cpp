// The Dask engine: a Dask cluster through the caller's Client. The samples
// are scattered to every worker once; Dask moves a task whose worker died
// itself.
#include <optional>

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
  size_t slots() const override { return slots_; }

  py::object submit(Task task) override {
    task.placement = Placement{Samples::Arrays, true, py::none()};
    if (scattered_.is_none()) {
      scattered_ = client_.attr("scatter")(py::make_tuple(X_, Y_), "broadcast"_a = true);
    }
    py::object future =
        client_.attr("submit")(worker_function(module_), task.to_plain(), scattered_[py::int_(0)],
                               scattered_[py::int_(1)], "pure"_a = false);
    py::list still = not_done(submitted_);
    still.append(future);
    submitted_ = still;
    py::object killed = py::module_::import("distributed").attr("KilledWorker");
    py::object cancelled = py::module_::import("concurrent.futures").attr("CancelledError");
    return relay(module_, future,
                 [killed, cancelled](py::handle error) -> std::optional<std::string> {
                   if (!py::isinstance(error, killed) && !py::isinstance(error, cancelled)) {
                     return std::nullopt;
                   }
                   return "its Dask worker was lost (" + text(error) + ")";
                 });
  }

  void close(bool abort) override {
    py::list running = not_done(submitted_);
    if (abort && py::len(running) > 0) client_.attr("cancel")(running);
    submitted_ = py::list();
    if (!scattered_.is_none()) client_.attr("cancel")(scattered_);
    scattered_ = py::none();
  }

 private:
  void count_slots(py::handle workers) {
    py::dict known = client_.attr("scheduler_info")()["workers"];
    slots_ = slots_or(workers, py::len(known));
  }

  // Every worker imports the module now, all at once, before the samples
  // and the first trials reach them: imported when a worker's first trial
  // is unpickled, in its task thread, the import took seconds longer. A
  // worker without the module fails the sweep here, not every trial.
  void import_on_every_worker() {
    client_.attr("run")(py::module_::import("importlib").attr("import_module"),
                        module_.attr("__name__"));
  }

  py::handle module_;
  py::object client_;
  py::object X_, Y_;
  size_t slots_ = 1;
  py::object scattered_ = py::none();
  py::list submitted_;  // Dask's futures, for Ctrl-C
};

}  // namespace

std::unique_ptr<Engine> make_dask(const EngineRequest& request) {
  return std::make_unique<Dask>(request, request.engine);
}

}  // namespace qm::sweep
