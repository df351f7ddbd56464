#include "sweep/ledger.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "core/host.hpp"
#include "sweep/arguments.hpp"
#include "sweep/journal.hpp"
#include "sweep/outage.hpp"
#include "sweep/record.hpp"
#include "sweep/storages.hpp"

namespace qm::sweep {
namespace {

// A trial that never got past Optuna's ask holds no attribute of ours; one
// this old was left by a driver that is gone, as an ask takes milliseconds.
constexpr double kAskedLongAgo = 60.0;

template <size_t N>
py::object made(const Named<MakeOptunaPart> (&table)[N], py::handle value, const StudyRequest& r) {
  const Named<MakeOptunaPart>* row = named(table, value);
  return row ? row->make(r) : py::reinterpret_borrow<py::object>(value);
}

}  // namespace

py::object grid_sampler(const StudyRequest& r) {
  return r.optuna.attr("samplers").attr("GridSampler")(r.grid, "seed"_a = r.seed);
}
py::object random_sampler(const StudyRequest& r) {
  return r.optuna.attr("samplers").attr("RandomSampler")("seed"_a = r.seed);
}
py::object tpe_sampler(const StudyRequest& r) {
  return r.optuna.attr("samplers").attr("TPESampler")("seed"_a = r.seed);
}
py::object median_pruner(const StudyRequest& r) {
  return r.optuna.attr("pruners").attr("MedianPruner")();
}
py::object asha_pruner(const StudyRequest& r) {
  return r.optuna.attr("pruners").attr("SuccessiveHalvingPruner")();
}

Ledger::Ledger(const StudyRequest& r)
    : optuna_(r.optuna),
      outdir_(r.outdir),
      study_name_(r.study_name),
      retries_(r.retries),
      objectives_(r.objectives),
      grid_(r.grid) {
  py::module_ os = py::module_::import("os");
  py::object storages = optuna_.attr("storages");
  if (r.storage.is_none()) {
    const std::string journal =
        os.attr("path").attr("join")(outdir_, "journal.log").cast<std::string>();
    storage_ = journal_storage(optuna_, journal);
    storage_key_ = journal;
    own_storage_ = true;
    shared_storage_ = storage_;
  } else if (PyUnicode_Check(r.storage.ptr())) {
    // The workers make their own connection from the URL.
    storage_ = through_outage(sweep::storage_name(r.storage),
                              [&] { return storage_from_url(optuna_, r.storage); });
    storage_key_ = r.storage.cast<std::string>();
    shared_storage_ = r.storage;
  } else {
    storage_ = r.storage;
    storage_key_ = text(py::repr(r.storage));
    shared_storage_ = r.storage;
  }
  storage_name_ = own_storage_ ? storage_key_ : sweep::storage_name(r.storage);
  pruner_ = made(kPruners, r.pruner, r);
  py::object pruners = optuna_.attr("pruners");
  py::object sampler = made(kSamplers, r.sampler, r);
  through_outage(storage_name_, [&] {
    study_ = optuna_.attr("create_study")(
        "storage"_a = storage_, "study_name"_a = study_name_, "sampler"_a = sampler,
        "pruner"_a = pruner_.is_none() ? pruners.attr("NopPruner")() : pruner_,
        "directions"_a = py::list(py::make_tuple("minimize")) * py::int_(objectives_.size()),
        "load_if_exists"_a = true);
    study_id_ = storage_.attr("get_study_id_from_name")(study_name_);
  });
  refuse_other_directions();
  state_ = optuna_.attr("trial").attr("TrialState");
  // A sampler asks the study to stop when it has nothing left to give (the
  // grid sampler at its last point). Outside optimize() the study's stop raises;
  // here it is the sampler's word to the loop, which asks no more.
  std::shared_ptr<size_t> stop = stop_;
  study_.attr("stop") = py::cpp_function([stop] { ++*stop; });
}

// A study loaded from the storage that maximises, or minimises other
// objectives, would have its sampler hunt for what the sweep does not:
// refused before any trial, naming its directions.
void Ledger::refuse_other_directions() const {
  py::list directions(study_.attr("directions"));
  bool same = py::len(directions) == objectives_.size();
  std::string theirs;
  for (py::handle d : directions) {
    const std::string name = text(d.attr("name"));
    same = same && name == "MINIMIZE";
    theirs += (theirs.empty() ? "" : ", ") + py::str(name).attr("lower")().cast<std::string>();
  }
  if (same) return;
  std::string ours;
  for (const std::string& o : objectives_) ours += (ours.empty() ? "" : ", ") + o;
  raise(PyExc_ValueError, "the study " + short_repr(py::str(study_name_)) +
                              " of the storage has the directions (" + theirs +
                              "), and the sweep minimises (" + ours +
                              "): give another study_name, or the objectives it was made with");
}

Ledger::~Ledger() {
  try {
    py::delattr(study_, "stop");
  } catch (...) {
  }
}

py::object Ledger::trial_id(py::handle number) const {
  return storage_.attr("get_trial_id_from_study_id_trial_number")(study_id_, number);
}

py::object Ledger::frozen(py::handle number) const {
  return storage_.attr("get_trial")(trial_id(number));
}

py::object Ledger::pruning(py::handle number) const {
  if (pruner_.is_none()) return py::none();
  py::dict out;
  out["storage"] = shared_storage_;
  out["storage_key"] = storage_key_;
  out["study_name"] = study_name_;
  out["trial_id"] = trial_id(number);
  out["pruner"] = pruner_;
  return out;
}

// study.tell. A queued configuration on a grid holds no grid point, and the
// grid sampler, near its end, looks one up for every trial it is told of:
// its KeyError comes after Optuna stored the state, which is what counts.
void Ledger::tell(py::handle trial, py::handle state, py::handle value) {
  try {
    if (value.is_none()) {
      study_.attr("tell")(trial, "state"_a = state);
    } else {
      study_.attr("tell")(trial, value, "state"_a = state);
    }
  } catch (py::error_already_set& e) {
    // A tell that the storage took before its connection broke, told again
    // (outage.hpp): the state it stored stands.
    const bool again = e.matches(PyExc_ValueError);  // "Cannot tell a COMPLETE trial."
    if (!e.matches(PyExc_KeyError) && !again) throw;
    py::object number = py::isinstance<py::int_>(trial) ? py::reinterpret_borrow<py::object>(trial)
                                                        : trial.attr("number");
    py::object now = frozen(number);
    if (again && equals(now.attr("state"), state)) return;
    const bool queued = truth(record::attributes(now).attr("get")(record::kQueued, false));
    if (!queued || !truth(now.attr("state").attr("is_finished")())) throw;
  }
}

void Ledger::recover(bool sole) {
  py::tuple running = py::make_tuple(state_.attr("RUNNING"));
  py::object now = py::module_::import("datetime").attr("datetime").attr("now")();
  for (py::handle t : study_.attr("get_trials")("deepcopy"_a = false, "states"_a = running)) {
    py::dict attrs = record::attributes(t);
    py::object outdir = attrs.attr("get")(record::kOutdir, py::none());
    bool gone = own_storage_ || sole || (!outdir.is_none() && equals(outdir, py::str(outdir_)));
    if (!gone && outdir.is_none()) {
      py::object start = t.attr("datetime_start");
      gone =
          start.is_none() || (now - start).attr("total_seconds")().cast<double>() > kAskedLongAgo;
    }
    if (gone) lost(t.attr("number"), "the sweep that ran it ended before it did", false);
  }
}

void Ledger::requeue_cut_asks(const std::vector<py::object>& running) {
  py::tuple states = py::make_tuple(state_.attr("RUNNING"));
  for (py::handle t : study_.attr("get_trials")("deepcopy"_a = false, "states"_a = states)) {
    py::object n = t.attr("number");
    if (contains(record::attributes(t), py::str(record::kOutdir))) continue;  // started
    bool ours = false;
    for (const py::object& r : running) ours = ours || equals(r, n);
    if (!ours) storage_.attr("set_trial_state_values")(trial_id(n), state_.attr("WAITING"));
  }
}

void Ledger::mend_queue(const std::function<py::dict(py::handle, py::handle)>& check) {
  py::tuple waiting = py::make_tuple(state_.attr("WAITING"));
  std::vector<std::pair<py::object, py::dict>> mended;  // (number, Optuna's form)
  for (py::handle t : study_.attr("get_trials")("deepcopy"_a = false, "states"_a = waiting)) {
    py::object fixed = t.attr("system_attrs").attr("get")("fixed_params", py::none());
    if (fixed.is_none()) continue;  // a retry: its params are Optuna's already
    py::dict own = check(t.attr("number"), fixed);
    if (!own.equal(fixed)) mended.emplace_back(t.attr("number"), own);
  }
  // Mended in place, the trial still WAITING: Optuna's ask reads the
  // configuration it runs from there, and no trial is added that the user
  // did not ask for.
  for (auto& [number, own] : mended) {
    py::object id = trial_id(number);
    storage_.attr("set_trial_user_attr")(id, record::kQueued, true);
    storage_.attr("set_trial_system_attr")(id, "fixed_params", own);
  }
}

void Ledger::enqueue(const std::vector<py::dict>& configurations) {
  py::dict attrs;
  attrs[record::kQueued] = true;
  for (const py::dict& c : configurations) {
    study_.attr("enqueue_trial")(c, "user_attrs"_a = attrs, "skip_if_exists"_a = true);
  }
}

// A trial off the grid: one that ran params that are none of its points
// (a trial of another grid or sampler), not queued.
size_t Ledger::off_grid() const {
  size_t n = 0;
  for (py::handle t : study_.attr("get_trials")("deepcopy"_a = false)) {
    if (!truth(t.attr("state").attr("is_finished")())) continue;
    py::dict attrs = record::attributes(t);
    if (truth(attrs.attr("get")(record::kRetried, false)) ||
        truth(attrs.attr("get")(record::kQueued, false)) ||
        contains(t.attr("system_attrs"), py::str("fixed_params"))) {
      continue;
    }
    py::dict params = t.attr("params");
    bool point = py::len(params) == py::len(grid_);
    for (auto [name, value] : params) {
      point = point && contains(grid_, name) && contains(grid_[name], value);
    }
    n += point ? 0 : 1;
  }
  return n;
}

size_t Ledger::queued() const {
  size_t n = 0;
  for (const TrialView& t : views()) n += t.queued && !t.retried ? 1 : 0;
  return n;
}

py::object Ledger::ask(py::handle distributions) {
  return distributions.is_none() ? study_.attr("ask")() : study_.attr("ask")(distributions);
}

void Ledger::started(py::handle trial, py::handle params, py::handle seed, size_t threads,
                     long long attempt) {
  py::dict given;
  given["params"] = params;
  given["seed"] = seed;
  given["threads"] = threads;
  py::dict part = record::part(given, record::From::Driver);
  part[record::kOutdir] = outdir_;
  if (attempt > 0) part[record::kAttempt] = attempt;
  trial.attr("set_user_attr")(record::kStarted, part);
}

void Ledger::finished(py::handle trial, py::handle outcome) {
  // The parameter count is kept where it is an objective: the other
  // studies' records stay as they were.
  py::dict stored = outcome.attr("copy")();
  if (std::find(objectives_.begin(), objectives_.end(), "parameters") == objectives_.end()) {
    stored.attr("pop")("parameters", py::none());
  }
  py::dict part = record::part(stored, record::From::Worker);
  py::object sha = outcome.attr("get")(record::kDigest, py::none());
  if (!sha.is_none()) part[record::kDigest] = sha;
  const std::string state = text(outcome["state"]);
  py::object best = outcome.attr("get")("best_val_loss", py::none());
  const bool diverged =
      state == "COMPLETE" && (best.is_none() || !std::isfinite(best.cast<double>()));
  if (diverged) {
    part["error"] = "no validation loss was finite (the training diverged or never validated)";
  }
  trial.attr("set_user_attr")(record::kOutcome, part);
  if (diverged) {
    tell(trial, state_.attr("FAIL"), py::none());
  } else if (state == "COMPLETE") {
    py::object values = values_of(outcome);
    tell(trial, state_.attr("COMPLETE"), values);
    if (complete_) {
      Complete c{trial.attr("number"), {}, part};
      if (PyFloat_Check(values.ptr())) {
        c.values.push_back(values.cast<double>());
      } else {
        for (py::handle v : values) c.values.push_back(v.cast<double>());
      }
      complete_->push_back(std::move(c));
    }
  } else {
    tell(trial, state_.attr(state.c_str()), py::none());
  }
}

// The objectives' values of a completed trial: one for one objective, as
// study.tell takes it, else the list.
py::object Ledger::values_of(py::handle outcome) const {
  constexpr const char* kKeys[] = {"best_val_loss", "parameters", "seconds"};
  py::list values;
  for (const std::string& o : objectives_) {
    const int column = named(kObjectives, py::str(o))->make;
    values.append(builtins().attr("float")(outcome[kKeys[column]]));
  }
  return values.size() == 1 ? py::object(values[0]) : py::object(values);
}

void Ledger::failed(py::handle trial, const std::string& error) {
  py::dict part;
  part["error"] = error;
  trial.attr("set_user_attr")(record::kOutcome, part);
  tell(trial, state_.attr("FAIL"), py::none());
}

py::object Ledger::carried_seed(py::handle trial) {
  return record::attributes(trial).attr("get")("seed", py::none());
}

long long Ledger::attempt_of(py::handle trial) {
  py::object a = record::attributes(trial).attr("get")(record::kAttempt, 0);
  return PyLong_CheckExact(a.ptr()) ? a.cast<long long>() : 0;
}

// As Optuna's RetryHeartbeatStaleTrialCallback retries: a WAITING copy with
// the lost trial's params, distributions and system attributes, so that a
// grid point or a queued configuration is run again as it was, params the
// trial never got included. The copy is stored first: a storage that stops
// taking writes in between (a full disk) leaves the lost trial RUNNING, for
// the next sweep to find, never FAIL without its copy, a grid point that no
// sweep would run again.
bool Ledger::lost(py::handle number, const std::string& why, bool charged) {
  py::object id = trial_id(number);
  py::object before = frozen(number);
  // Told already (the driver stopped after the storage took its end).
  if (truth(before.attr("state").attr("is_finished")())) return false;
  const long long attempt = attempt_of(before);
  const bool again = !charged || attempt < retries_;
  if (again && !has_copy(number)) {
    py::dict attrs = record::attributes(before);
    py::dict carried;
    py::object seed = attrs.attr("get")("seed", py::none());
    if (!seed.is_none()) carried["seed"] = seed;
    carried[record::kAttempt] = charged ? attempt + 1 : attempt;
    carried[record::kRetryOf] = number;
    if (truth(attrs.attr("get")(record::kQueued, false))) carried[record::kQueued] = true;
    py::dict system(before.attr("system_attrs"));
    system["failed_trial"] = system.attr("get")("failed_trial", number);
    py::list history(system.attr("get")("retry_history", py::list()));
    history.append(number);
    system["retry_history"] = history;
    study_.attr("add_trial")(optuna_.attr("trial").attr("create_trial")(
        "state"_a = state_.attr("WAITING"), "params"_a = before.attr("params"),
        "distributions"_a = before.attr("distributions"), "user_attrs"_a = carried,
        "system_attrs"_a = system));
  }
  storage_.attr("set_trial_user_attr")(id, "error", "lost: " + why);
  storage_.attr("set_trial_user_attr")(id, record::kRetried, again);
  tell(number, state_.attr("FAIL"), py::none());
  return again;
}

std::vector<Ledger::TrialView> Ledger::views() const {
  std::vector<TrialView> out;
  for (py::handle t : study_.attr("get_trials")("deepcopy"_a = false)) {
    py::dict attrs = record::attributes(t);
    TrialView v;
    v.number = t.attr("number");
    v.finished = truth(t.attr("state").attr("is_finished")());
    v.queued = truth(attrs.attr("get")(record::kQueued, false));
    v.retried = truth(attrs.attr("get")(record::kRetried, false));
    v.retry_of = attrs.attr("get")(record::kRetryOf, py::none());
    out.push_back(std::move(v));
  }
  return out;
}

// A copy that an earlier lost() stored before it could mark the trial.
bool Ledger::has_copy(py::handle number) const {
  for (const TrialView& t : views()) {
    if (equals(t.retry_of, number)) return true;
  }
  return false;
}

bool Ledger::has_waiting() const {
  py::tuple waiting = py::make_tuple(state_.attr("WAITING"));
  return py::len(study_.attr("get_trials")("deepcopy"_a = false, "states"_a = waiting)) > 0;
}

size_t Ledger::counted() const {
  size_t n = 0;
  for (const TrialView& t : views()) n += t.finished && !t.retried ? 1 : 0;
  return n;
}

std::vector<std::pair<py::object, py::object>> Ledger::complete_by_value() {
  if (!complete_) {
    std::vector<Complete> read;
    py::tuple complete = py::make_tuple(state_.attr("COMPLETE"));
    for (py::handle t : study_.attr("get_trials")("deepcopy"_a = false, "states"_a = complete)) {
      Complete c{t.attr("number"), {}, record::attributes(t)};
      for (py::handle v : t.attr("values")) c.values.push_back(v.cast<double>());
      read.push_back(std::move(c));
    }
    complete_ = std::move(read);
  }
  // On the front: no other trial at least as good in every objective and
  // better in one (all minimised); equal trials are both on it, as in
  // Optuna's best_trials.
  const std::vector<Complete>& all = *complete_;
  auto dominates = [](const Complete& a, const Complete& b) {
    bool better = false;
    for (size_t k = 0; k < a.values.size(); ++k) {
      if (b.values[k] < a.values[k]) return false;
      better = better || a.values[k] < b.values[k];
    }
    return better;
  };
  // (off the front, first value, number, index)
  std::vector<std::tuple<bool, double, long long, size_t>> ranked;
  front_size_ = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    bool off = false;
    if (objectives_.size() > 1) {
      for (size_t j = 0; j < all.size() && !off; ++j) off = j != i && dominates(all[j], all[i]);
      front_size_ += off ? 0 : 1;
    }
    ranked.emplace_back(off, all[i].values.at(0), all[i].number.cast<long long>(), i);
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::pair<py::object, py::object>> out;
  for (const auto& r : ranked) {
    const Complete& c = all[std::get<3>(r)];
    out.emplace_back(c.number, c.attributes);
  }
  return out;
}

}  // namespace qm::sweep
