// The driver's loop, as Optuna's optimise loop runs: fill the engine's
// slots with trials Optuna asks for, wait for the first to end, tell the
// ledger how it ended, until the count, the time or the sampler says stop.
#include <algorithm>
#include <chrono>

#include "core/host.hpp"
#include "sweep/checks.hpp"
#include "sweep/disk.hpp"
#include "sweep/driver.hpp"
#include "sweep/files.hpp"
#include "sweep/record.hpp"
#include "sweep/tools.hpp"

namespace qm::sweep {

// How many trials the sweep runs in all, those of earlier calls included.
size_t Driver::target() const {
  if (!arguments_.n_trials.is_none()) return arguments_.n_trials.cast<size_t>();
  // The grid's points and the queue, whatever else the study holds.
  return settings_.grid ? space_->grid_size() + ledger_->queued() + ledger_->off_grid() : SIZE_MAX;
}

// As the call's own bars: tqdm's choice, nothing where stderr is no terminal.
py::object Driver::progress_bar(size_t target) {
  py::dict bar_args;
  bar_args["total"] = target == SIZE_MAX ? py::object(py::none()) : py::int_(target);
  bar_args["initial"] = std::min(counted_, target);
  bar_args["desc"] = "sweep " + study_name_;
  bar_args["unit"] = "trial";
  bar_args["file"] = py::module_::import("sys").attr("stderr");
  bar_args["disable"] =
      truth(arguments_.progress) ? py::object(py::none()) : py::object(py::bool_(true));
  return module_.attr("tqdm")(**bar_args);
}

void Driver::loop(Engine& engine) {
  counted_ = stored([&] { return ledger_->counted(); });
  const size_t total = target();
  py::object optuna_logging = settings_.optuna.attr("logging");
  py::object verbosity = optuna_logging.attr("get_verbosity")();
  optuna_logging.attr("set_verbosity")(optuna_logging.attr("WARNING"));
  bar_ = progress_bar(total);
  Cleanup restore([&] {
    bar_.attr("close")();
    optuna_logging.attr("set_verbosity")(verbosity);
  });
  const auto start = std::chrono::steady_clock::now();
  std::function<bool()> timed_out = [&] {
    if (arguments_.timeout.is_none()) return false;
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    return spent.count() >= arguments_.timeout.cast<double>();
  };
  try {
    for (;;) {
      while (running_.size() < engine.slots() && may_ask(total, timed_out)) launch(engine);
      if (running_.empty()) break;
      py::list futures;
      for (const Running& r : running_) futures.append(r.future);
      // Awake in time to renew the lease and to let the engine look at its
      // trials, however long they take.
      double timeout = engine.watch_every();
      if (lease_)
        timeout = timeout < 0 ? lease_->due_in() + 0.1 : std::min(timeout, lease_->due_in() + 0.1);
      py::object done = first_done(futures, timeout).first;
      if (lease_) stored([&] { lease_->renew(); });
      engine.watch();
      for (auto it = running_.begin(); it != running_.end();) {
        if (!contains(done, it->future)) {
          ++it;
          continue;
        }
        // Out of running_ once told: a trial whose end the storage did not
        // take (a full disk) is still the driver's to queue again.
        finish(*it);
        it = running_.erase(it);
      }
    }
  } catch (...) {
    stop_running(engine);
    throw;
  }
  restore.done();
}

bool Driver::may_ask(size_t target, const std::function<bool()>& timed_out) const {
  if (stopped_ || counted_ + running_.size() >= target || timed_out()) return false;
  // A sampler that has nothing left asks to stop; queued retries still run.
  return !ledger_->stop_asked() || stored([&] { return ledger_->has_waiting(); });
}

// Asks Optuna for the next trial and starts it.
void Driver::launch(Engine& engine) {
  py::object distributions =
      space_->by_run() ? py::object(py::none()) : py::object(space_->distributions());
  bool again = false;
  py::object trial = stored([&] {
    if (again) {
      // An ask the storage took before its connection broke left a trial.
      std::vector<py::object> numbers;
      for (const Running& r : running_) numbers.push_back(r.number);
      ledger_->requeue_cut_asks(numbers);
    }
    again = true;
    return ledger_->ask(distributions);
  });
  running_.push_back(Running{trial, trial.attr("number"), py::none()});
  std::optional<py::dict> overrides = overrides_of(running_.back());
  if (!overrides) return;
  Task task = task_of(running_.back(), *overrides);
  submitted_ = true;
  running_.back().future = engine.submit(std::move(task));
}

// The trial's overrides. A define-by-run space's error is told as the
// trial's FAIL (before the first submit, the sweep's): none then.
std::optional<py::dict> Driver::overrides_of(const Running& run) {
  try {
    py::dict overrides = space_->overrides(run.trial);
    if (space_->by_run() && !submitted_) {
      check_call(overrides,
                 "space(trial) of trial " + text(run.number) + ", " + short_repr(overrides) + ",");
    }
    return overrides;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object trial = run.trial;
    running_.pop_back();
    const std::string error = record::error_text(e);
    stored([&] { ledger_->failed(trial, error); });
    if (!submitted_) throw;  // the space itself is wrong
    count_one();
    told(run.number);
    return std::nullopt;
  }
}

// The trial's task, its start told to the ledger. The seed: the one setting
// or the space sets, else the one the trial carries from the trial it runs
// again, else seed + its number.
Task Driver::task_of(const Running& run, py::handle overrides) {
  CallArguments a = Space::apply(base_, overrides);
  py::object carried = Ledger::carried_seed(run.trial);
  py::object seed = contains(a.setting, py::str("seed")) ? py::object(a.setting[py::str("seed")])
                    : !carried.is_none()                 ? carried
                                         : record::trial_seed(arguments_.seed, run.number);
  Task task;
  task.number = run.number;
  task.folder = record::folder(outdir_, run.number);
  task.threads = settings_.threads_per_trial;
  stored([&] {
    ledger_->started(run.trial, Space::plain(overrides), Space::plain(seed), task.threads,
                     Ledger::attempt_of(run.trial));
  });
  task.save_below = save_below_;
  task.arguments = call_arguments(base_, overrides, seed, task.folder);
  task.pruning = stored([&] { return ledger_->pruning(run.number); });
  if (!task.pruning.is_none()) task.pruning["sweep"] = sweep_token_;
  return task;
}

void Driver::finish(Running& r) {
  py::object outcome;
  try {
    outcome = r.future.attr("result")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception) || !full_disk(e.value()).is_none()) throw;
    if (is_lost(module_, e.value())) {
      // A trial whose parameters run no more counts as ended.
      const std::string why = text(e.value());
      const bool charged = lost_charged(e.value());
      if (!stored([&] { return ledger_->lost(r.number, why, charged); })) count_one();
      told(r.number);
      return;
    }
    py::dict failed = record::worker_record();
    failed["state"] = "FAIL";
    failed["error"] = record::error_text(e);
    outcome = failed;
  }
  // The files of a worker away from this disk, written before the trial
  // counts as ended: a disk that does not take them stops the sweep with the
  // trial queued again.
  py::object files = outcome.attr("pop")(kFilesKey, py::none());
  if (!files.is_none()) place_files(record::folder(outdir_, r.number), files);
  stored([&] { ledger_->finished(r.trial, outcome); });
  if (equals(outcome["state"], py::str("COMPLETE"))) keep_best_models();
  count_one();
  told(r.number);
}

// The caller's callbacks, as study.optimize calls them once a trial is
// told; a study.stop() in one asks for no more trials.
void Driver::told(py::handle number) {
  if (settings_.callbacks.empty()) return;
  const size_t stops = ledger_->stops();
  py::object trial = stored([&] { return ledger_->frozen(number); });
  for (py::handle f : settings_.callbacks) f(ledger_->study(), trial);
  if (ledger_->stops() > stops) stopped_ = true;
}

void Driver::count_one() {
  ++counted_;
  bar_.attr("update")(1);
}

// keep_models: the files of all but the k best completed trials go; only
// files this sweep wrote, in outdir/trial-N, whatever a shared storage says.
// Each trial's file is looked at once, when the trial first falls out of
// the k best: a file removed is never written again, nor one left alone
// (not the sweep's) made the sweep's.
void Driver::keep_best_models() {
  long long kept = settings_.models_kept;
  if (kept == kAllModels) return;
  auto ranked = stored([&] { return ledger_->complete_by_value(); });
  // With several objectives, the whole Pareto front keeps its networks. A
  // worker tells by its validation loss alone whether its trial can be kept.
  if (ledger_->objectives() > 1) {
    kept = std::max<long long>(kept, static_cast<long long>(ledger_->front_size()));
  } else if (settings_.objectives.front() == "val_loss" &&
             ranked.size() >= static_cast<size_t>(kept)) {
    save_below_ = ranked[kept - 1].second.attr("get")("best_val_loss", py::none());
  }
  py::module_ os = py::module_::import("os");
  for (size_t i = static_cast<size_t>(kept); i < ranked.size(); ++i) {
    auto& [number, attrs] = ranked[i];
    if (!let_go_.insert(number.cast<long long>()).second) continue;
    py::object file = attrs.attr("get")("model", py::none());
    if (!record::is_own_model(outdir_, number, file)) continue;
    if (truth(os.attr("path").attr("exists")(file))) os.attr("remove")(file);
  }
}

// Ctrl-C or an error of the driver's: the workers stop, and what ran is
// queued again for the next call, not charged to its retries. A storage
// that takes no more writes (a full disk) leaves them RUNNING, for the next
// call to find.
void Driver::stop_running(Engine& engine) {
  engine.close(true);
  for (Running& r : running_) {
    auto queued = nothing_on_exception(
        [&] { return ledger_->lost(r.number, "the sweep was stopped", false); });
    if (queued && *queued) requeued_.push_back(text(r.number));
  }
  running_.clear();
}

}  // namespace qm::sweep
