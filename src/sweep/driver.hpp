// The driver of one sweep() call, cut as Optuna cuts its optimise loop: run
// (driver.cpp: the set-up, the errors and the tear-down) around the loop
// (loop.cpp: launch, finish, keep the best models, stop the running ones).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/check_parts.hpp"
#include "core/py.hpp"
#include "sweep/arguments.hpp"
#include "sweep/engines/engine.hpp"
#include "sweep/ledger.hpp"
#include "sweep/lock.hpp"
#include "sweep/outage.hpp"
#include "sweep/space.hpp"

namespace qm::sweep {

// A trial between its ask and its end.
struct Running {
  py::object trial;   // Optuna's Trial
  py::object number;  // its number
  py::object future;  // the engine's; empty until submitted
};

class Driver {
 public:
  Driver(py::handle module, CallCheck check, SweepArguments arguments);
  // The sweep, from its checks to its SweepResult.
  py::object run();

 private:
  // driver.cpp: everything refused before a study or a worker exists, then
  // the study and the ledger.
  void check_arguments();
  void read_space();
  void check_configurations();
  void read_queue();
  void check_call(py::handle overrides, const std::string& what);
  std::string outdir_or_working() const;
  py::object capped_workers() const;
  void open_study();
  void open_ledger();
  py::object run_on(Engine& engine);
  [[noreturn]] void raise_stopped();
  [[noreturn]] void raise_full_disk(py::handle disk, py::handle raised);
  [[noreturn]] void raise_storage_gone(py::handle raised);
  // f(), through an outage of the study's storage (outage.hpp).
  template <class F>
  auto stored(F&& f) const -> decltype(f()) {
    return through_outage(ledger_->storage_name(), std::forward<F>(f));
  }
  std::string queued_again(const std::string& lead) const;

  // loop.cpp: the trials, from the first ask to the last end.
  void loop(Engine& engine);
  size_t target() const;
  py::object progress_bar(size_t target);
  bool may_ask(size_t target, const std::function<bool()>& timed_out) const;
  void launch(Engine& engine);
  std::optional<py::dict> overrides_of(const Running& run);
  Task task_of(const Running& run, py::handle overrides);
  void finish(Running& r);
  void count_one();
  void told(py::handle number);
  void keep_best_models();
  void stop_running(Engine& engine);

  py::handle module_;
  CallCheck check_;
  SweepArguments arguments_;
  SweepSettings settings_;
  bool submitted_ = false;
  std::string outdir_, study_name_;
  py::object bar_;
  py::object save_below_ = py::none();  // the k-th best value of keep_models, once known
  std::set<long long> let_go_;          // trials out of keep_models' best, their files looked at
  py::object sweep_token_;  // tells a worker's studies of this sweep from an earlier one's
  std::optional<Space> space_;
  CallArguments base_;
  std::vector<py::dict> queue_;
  std::unique_ptr<Ledger> ledger_;
  std::vector<Running> running_;
  std::vector<std::string> requeued_;  // the trials stop_running queued again
  size_t counted_ = 0;
  bool stopped_ = false;            // a callback called study.stop()
  std::optional<DriverLock> lock_;  // from open_study to the end of the sweep
  // One driver of the study in a storage that machines share: from the
  // ledger's start to the end of the sweep.
  std::optional<DriverLease> lease_;
};

}  // namespace qm::sweep
