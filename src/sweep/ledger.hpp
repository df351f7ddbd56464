// The ledger: every word the sweep says to Optuna. It makes or loads the
// study, asks for trials, tells how they ended, records a lost trial and
// queues its parameters again, queues the caller's configurations, and reads
// the records back.
//
// It uses Optuna's public API (create_study, ask, tell, enqueue_trial,
// add_trial, the storage's get_/set_ methods) and relies on three things
// beyond it, each because the public API has no word for it:
// - the system attributes "fixed_params" (what enqueue_trial stores: a
//   queued trial's configuration, read and written to mend a queue), "failed_trial" and
//   "retry_history" (written on a lost trial's copy as Optuna's own retry
//   callbacks write them, so that Optuna's tools see the copy as a retry);
// - the study's stop, replaced for the ledger's life by a function that
//   sets a flag: the grid sampler calls study.stop() at its last point,
//   which outside optimize() raises; here it is the sampler's word to the
//   loop, which asks no more, as it is a callback's. The study's own comes
//   back when the ledger goes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/py.hpp"
#include "sweep/names.hpp"

namespace qm::sweep {

struct StudyRequest {
  py::module_ optuna;
  py::object storage;  // None (a journal in outdir), a database URL or an Optuna storage
  std::string outdir;  // absolute, made
  std::string study_name;
  py::object sampler;  // "grid", "random", "tpe" or an Optuna sampler
  py::object pruner;   // None, "median", "asha" or an Optuna pruner
  py::object seed;
  py::dict grid;  // {name: encoded choices}, for "grid"
  long long retries = 1;
  std::vector<std::string> objectives{"val_loss"};  // each minimised, in the study's order
};

// The samplers and pruners a name gives: sweep()'s check and the study's
// construction read the same rows.
using MakeOptunaPart = py::object (*)(const StudyRequest& request);
py::object grid_sampler(const StudyRequest& r);
py::object random_sampler(const StudyRequest& r);
py::object tpe_sampler(const StudyRequest& r);
py::object median_pruner(const StudyRequest& r);
py::object asha_pruner(const StudyRequest& r);
inline constexpr Named<MakeOptunaPart> kSamplers[] = {
    {"grid", grid_sampler}, {"random", random_sampler}, {"tpe", tpe_sampler}};
inline constexpr Named<MakeOptunaPart> kPruners[] = {{"median", median_pruner},
                                                     {"asha", asha_pruner}};

class Ledger {
 public:
  explicit Ledger(const StudyRequest& request);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  py::object study() const { return study_; }
  size_t objectives() const { return objectives_.size(); }
  // Trial `number` as the storage holds it, a FrozenTrial.
  py::object frozen(py::handle number) const;
  // How many times study.stop() was called: a callback's stop is one more.
  size_t stops() const { return *stop_; }
  py::object storage() const { return storage_; }
  py::object study_id() const { return study_id_; }
  // The storage as messages name it (a URL without its password).
  const std::string& storage_name() const { return storage_name_; }
  // True when the storage is the sweep's own journal in outdir.
  bool own_storage() const { return own_storage_; }

  // What a worker needs to report trial `number`'s validation losses to the
  // pruner (plain data), or None without a pruner.
  py::object pruning(py::handle number) const;

  // Trials a driver that is gone left RUNNING: FAIL, and their parameters
  // run again (not charged to their retries). With a shared storage, only
  // those of this outdir, or those that never got past Optuna's ask, unless
  // `sole`: this driver holds the study's lease, and every RUNNING trial is
  // a gone driver's (one killed inside Optuna's ask left its trial without
  // an outdir).
  void recover(bool sole = false);
  // Trials that an ask cut short by the storage's outage left RUNNING (the
  // trial stored, the answer lost), none of `running`'s: back in the queue,
  // WAITING, so that the ask made again takes one of them rather than leave
  // a trial nobody ran. The driver is the study's only one (its lease), so
  // every RUNNING trial without an outdir of ours is such an ask.
  void requeue_cut_asks(const std::vector<py::object>& running);

  // The study's queued trials that Optuna could not run with `check`
  // (params in the records' form, say): `check(params)` returns Optuna's form
  // or raises. Each takes its configuration in Optuna's form, in place; all
  // or nothing is changed.
  void mend_queue(const std::function<py::dict(py::handle number, py::handle params)>& check);
  // `configurations` (Optuna's form) queued, each once: a resumed sweep does
  // not queue them again.
  void enqueue(const std::vector<py::dict>& configurations);
  // The queued configurations that the study holds and has not replaced.
  size_t queued() const;
  // The trials that count towards n_trials and ran none of the grid's
  // points, nor a queued configuration: those of another grid or sampler.
  size_t off_grid() const;

  // Optuna's next trial, a Trial; `distributions` None for a define-by-run space.
  py::object ask(py::handle distributions);
  // The driver's part of the record, as the trial starts.
  void started(py::handle trial, py::handle params, py::handle seed, size_t threads,
               long long attempt);
  // The outcome a worker sent (record::worker_record's keys).
  void finished(py::handle trial, py::handle record);
  // FAIL with `error`, the trial having run no call.
  void failed(py::handle trial, const std::string& error);
  // A trial whose worker went away, or that the driver stopped: FAIL with
  // the error "lost: <why>", and its parameters queued again with its seed
  // when `charged` is false or a retry remains. True when they were.
  bool lost(py::handle number, const std::string& why, bool charged);

  // The trials that count towards n_trials: ended, and not run again.
  size_t counted() const;
  // The sampler asked the study to stop (a grid that ran out).
  bool stop_asked() const { return *stop_ > 0; }
  // Trials are queued: a retry, or a configuration asked for.
  bool has_waiting() const;
  // The seed a trial carries from the trial it runs again, or None.
  static py::object carried_seed(py::handle trial);
  static long long attempt_of(py::handle trial);

  // The COMPLETE trials' numbers and attributes (record::attributes), best
  // value first; with several objectives, the Pareto front first, each part
  // by its first. The storage is read once, at the first call; the trials
  // this ledger tells COMPLETE are added as they are told (the driver holds
  // the study's lease or its outdir's lock: no one else tells its trials).
  std::vector<std::pair<py::object, py::object>> complete_by_value();
  // How many COMPLETE trials are on the Pareto front (none is better in
  // every objective), as Optuna's best_trials; after complete_by_value.
  size_t front_size() const { return front_size_; }

 private:
  // A COMPLETE trial as complete_by_value ranks it.
  struct Complete {
    py::object number;
    std::vector<double> values;  // the study's, in its objectives' order
    py::object attributes;
  };
  // What the counts read of a trial, read once per count.
  struct TrialView {
    py::object number;
    bool finished = false;
    bool queued = false;   // user attribute record::kQueued
    bool retried = false;  // user attribute record::kRetried
    py::object retry_of;   // user attribute record::kRetryOf, or None
  };
  std::vector<TrialView> views() const;

  py::object trial_id(py::handle number) const;
  bool has_copy(py::handle number) const;
  void refuse_other_directions() const;
  py::object values_of(py::handle outcome) const;
  void tell(py::handle trial, py::handle state, py::handle value);

  py::module_ optuna_;
  py::object storage_, shared_storage_, study_, state_, pruner_;
  std::string outdir_, study_name_, storage_key_, storage_name_;
  py::object study_id_;
  long long retries_ = 1;
  bool own_storage_ = false;
  std::vector<std::string> objectives_;
  py::dict grid_;
  std::shared_ptr<size_t> stop_ = std::make_shared<size_t>(0);
  std::optional<std::vector<Complete>> complete_;  // once complete_by_value read them
  size_t front_size_ = 0;
};

}  // namespace qm::sweep
