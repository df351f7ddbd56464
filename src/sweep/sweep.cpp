// The driver of a sweep: its arguments, the study, and the loop that asks
// Optuna for trials, hands them to the engine and tells Optuna how they ended.
#include "sweep/sweep.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/boundary.hpp"
#include "core/host.hpp"
#include "core/methods.hpp"
#include "sweep/arguments.hpp"
#include "sweep/checks.hpp"
#include "sweep/engines.hpp"
#include "sweep/result.hpp"
#include "sweep/space.hpp"
#include "sweep/trial.hpp"

namespace qm::sweep {
namespace {

constexpr const char* kSweepSignature =
    "sweep(dataX, dataY, divideR, space, *, cLayer=None, poolingLayer=None, fcLayer=None, "
    "options=None, setting=None, n_trials=None, sampler='grid', pruner=None, seed=1, "
    "engine='processes', workers=None, threads_per_trial=1, storage=None, study_name=None, "
    "outdir=None, keep_models='best', retries=1, timeout=None)";

constexpr const char* kSweepDoc =
    R"(Runs FunRegCNNs over a space of configurations, as Optuna chooses them,
on an engine of worker processes, and keeps the record in an Optuna storage.

space is a dict from a name (cLayer, poolingLayer, fcLayer, layers for
(cLayer, poolingLayer) pairs, or an option or setting key) to a list of
choices or an Optuna distribution, or a callable space(trial) returning the
overrides. What the space does not set comes from cLayer, poolingLayer,
fcLayer, options and setting. Each trial is one call of FunRegCNNs with
Verbose false, no diagram unless setting asks for it, its output in
outdir/trial-N/report.txt and the seed seed + its number (unless setting or
the space fixes one); its results are those of that call made alone, bit
for bit, at threads_per_trial threads.

sampler: 'grid' (every combination; n_trials defaults to their count),
'random', 'tpe', or an optuna sampler. pruner: None, 'median', 'asha' or an
optuna pruner, fed each validation loss at its epoch. engine: 'processes'
(spawned worker processes of this machine), 'serial' (this process), 'ray',
or a dask.distributed.Client. storage: an Optuna storage or database URL;
by default a journal file in outdir (sweep-<study_name> in the working
directory). Calling again with the same storage and study_name resumes the
study: completed trials are not run again, trials whose worker was lost run
again up to retries times. keep_models: 'best', 'all', or how many of the
best trials keep their network.

Returns a SweepResult: trials (one plain record per trial), best, best_model,
model(number), dataframe() and study.)";

// The trial's folder, outdir/trial-N.
std::string folder_of(const std::string& outdir, py::handle number) {
  return py::module_::import("os")
      .attr("path")
      .attr("join")(outdir, "trial-" + text(number))
      .cast<std::string>();
}

struct Running {
  py::object trial;   // optuna's Trial
  py::object handle;  // the engine's; empty until submitted
  py::object params;  // the trial's params as Optuna holds them
  py::object seed;
  long long attempt = 0;
};

class Driver {
 public:
  Driver(py::handle module, CallCheck check, Given g)
      : module_(module), check_(check), g_(std::move(g)) {}

  py::object run() {
    check_arguments();
    read_space();
    check_configurations();
    open_study();
    recover();
    loop();
    draw_pictures();
    return make_result(module_, study_, outdir_, g_.keep_models);
  }

 private:
  // Everything refused before a study or a worker exists.
  void check_arguments() {
    Checked c = sweep::check_arguments(g_);
    threads_ = c.threads_per_trial;
    retries_ = c.retries;
    keep_ = c.keep_models;
    grid_ = c.grid;
    options_ = c.options;
    setting_ = c.setting;
    outdir_ = c.outdir;
    optuna_ = c.optuna;
  }

  void read_space() {
    space_.emplace(g_.space, grid_);
    base_ = CallArguments{g_.divideR, g_.cLayer, g_.poolingLayer, g_.fcLayer, options_, setting_};
    // A sweep's calls are quiet and draw no diagram unless they are asked to.
    if (!contains(base_.options, py::str("Verbose"))) base_.options["Verbose"] = false;
    if (!contains(base_.setting, py::str("diagram"))) base_.setting["diagram"] = "off";
    if (space_->by_run()) return;
    auto in_space = [&](const char* name) {
      for (const Dimension& d : space_->dimensions()) {
        if (d.name == name || (d.name == "layers" && std::string(name) != "fcLayer")) return true;
      }
      return false;
    };
    for (auto [name, value] : {std::pair{"cLayer", g_.cLayer},
                               {"poolingLayer", g_.poolingLayer},
                               {"fcLayer", g_.fcLayer}}) {
      if (value.is_none() && !in_space(name)) {
        raise(PyExc_ValueError, std::string("sweep() needs ") + name +
                                    ": give it as a keyword argument or as a name of space");
      }
    }
  }

  // The arguments of one configuration's call, as a trial would make them.
  py::tuple call_of(py::handle overrides, py::handle seed, const std::string& figdir) const {
    return call_arguments(base_, g_.dataX, g_.dataY, overrides, seed, figdir);
  }

  void check_call(py::handle overrides, const std::string& what) {
    check_configuration(module_, check_, base_, g_, overrides, outdir_or_working(), what);
  }

  std::string outdir_or_working() const {
    return outdir_.empty() ? py::module_::import("os").attr("getcwd")().cast<std::string>()
                           : outdir_;
  }

  void check_configurations() {
    sweep::check_configurations(module_, check_, *space_, base_, g_, outdir_or_working());
  }

  void open_study() {
    py::module_ os = py::module_::import("os");
    study_name_ =
        g_.study_name.is_none()
            ? py::module_::import("time").attr("strftime")("%Y%m%d-%H%M%S").cast<std::string>()
            : g_.study_name.cast<std::string>();
    if (outdir_.empty()) outdir_ = "sweep-" + study_name_;
    outdir_ = os.attr("path").attr("abspath")(outdir_).cast<std::string>();
    os.attr("makedirs")(outdir_, "exist_ok"_a = true);
    if (g_.storage.is_none()) {
      const std::string journal =
          os.attr("path").attr("join")(outdir_, "journal.log").cast<std::string>();
      py::object storages = optuna_.attr("storages");
      storage_ = storages.attr("JournalStorage")(
          storages.attr("journal").attr("JournalFileBackend")(journal));
      storage_key_ = journal;
    } else {
      storage_ = g_.storage;
      storage_key_ = PyUnicode_Check(g_.storage.ptr()) ? g_.storage.cast<std::string>()
                                                       : text(py::repr(g_.storage));
    }
    py::object samplers = optuna_.attr("samplers");
    py::object sampler = g_.sampler;
    if (grid_) {
      sampler = samplers.attr("GridSampler")(space_->grid(), "seed"_a = g_.seed);
    } else if (equals(g_.sampler, py::str("random"))) {
      sampler = samplers.attr("RandomSampler")("seed"_a = g_.seed);
    } else if (equals(g_.sampler, py::str("tpe"))) {
      sampler = samplers.attr("TPESampler")("seed"_a = g_.seed);
    }
    py::object pruners = optuna_.attr("pruners");
    pruner_ = g_.pruner;
    if (equals(g_.pruner, py::str("median"))) pruner_ = pruners.attr("MedianPruner")();
    if (equals(g_.pruner, py::str("asha"))) pruner_ = pruners.attr("SuccessiveHalvingPruner")();
    study_ = optuna_.attr("create_study")(
        "storage"_a = storage_, "study_name"_a = study_name_, "sampler"_a = sampler,
        "pruner"_a = pruner_.is_none() ? pruners.attr("NopPruner")() : pruner_,
        "direction"_a = "minimize", "load_if_exists"_a = true);
    state_ = optuna_.attr("trial").attr("TrialState");
  }

  // study.tell, also for the last point of a grid: the grid sampler then
  // stops the study, which only optimize() may do; and for a retried point,
  // which the grid sampler looks up by a grid id that only the trials it
  // chose have. Optuna has stored the state by then.
  void tell(py::handle trial, py::handle state, py::handle value) {
    try {
      if (value.is_none()) {
        study_.attr("tell")(trial, "state"_a = state);
      } else {
        study_.attr("tell")(trial, value, "state"_a = state);
      }
    } catch (py::error_already_set& e) {
      const bool stop =
          e.matches(PyExc_RuntimeError) && text_of_error(e).find("Study.stop") != std::string::npos;
      const bool retried = e.matches(PyExc_KeyError) && text_of_error(e) == "'grid_id'";
      if (!grid_ || !(stop || retried)) throw;
    }
  }

  // A trial counts towards n_trials once it ended, unless its worker was lost
  // and its parameters run again.
  bool counts(py::handle t) const {
    if (!truth(t.attr("state").attr("is_finished")())) return false;
    return !truth(t.attr("user_attrs").attr("get")("retried", false));
  }

  // A trial whose worker went away, or that Ctrl-C stopped: FAIL, and its
  // parameters queued again with its seed while retries allow (always after
  // Ctrl-C, which is nobody's fault). True when they were queued.
  // None for params: the driver died before Optuna had chosen them all, and
  // a new trial takes the place of this one.
  bool lost(py::handle trial_id, py::handle number, py::handle params, py::handle seed,
            long long attempt, const std::string& why, bool interrupted) {
    const bool again = interrupted || attempt < retries_;
    storage_.attr("set_trial_user_attr")(trial_id, "error", "lost: " + why);
    storage_.attr("set_trial_user_attr")(trial_id, "retried", again || params.is_none());
    tell(number, state_.attr("FAIL"), py::none());
    if (!again || params.is_none()) return false;
    py::dict attrs;
    attrs["seed"] = seed;
    attrs["attempt"] = interrupted ? attempt : attempt + 1;
    attrs["retry_of"] = number;
    study_.attr("enqueue_trial")(params, "user_attrs"_a = attrs);
    return true;
  }

  // Trials a killed driver or worker left running: FAIL, and run again.
  void recover() {
    py::tuple running = py::make_tuple(state_.attr("RUNNING"));
    for (py::handle t : study_.attr("get_trials")("deepcopy"_a = false, "states"_a = running)) {
      py::object attrs = t.attr("user_attrs");
      py::object seed = attrs.attr("get")("seed", py::none());
      if (seed.is_none()) seed = g_.seed + t.attr("number");
      lost(t.attr("_trial_id"), t.attr("number"), chosen_params(t), seed,
           attrs.attr("get")("attempt", 0).cast<long long>(),
           "the sweep that ran it ended before it did", false);
    }
  }

  // The params of a trial left running, or None when the driver died in the
  // middle of study.ask, before Optuna had stored them all. A grid point the
  // grid sampler had already given the trial is read back from the sampler's
  // grid (Optuna has no public view of it): it counts as visited, so only
  // queueing it again gets it run.
  py::object chosen_params(py::handle t) const {
    py::dict params(t.attr("params"));
    if (space_->by_run()) return params;
    bool whole = true;
    for (const Dimension& d : space_->dimensions())
      whole = whole && contains(params, py::str(d.name));
    if (whole) return params;
    py::object system = t.attr("system_attrs");
    if (!grid_ || !contains(system, py::str("grid_id"))) return py::none();
    py::object sampler = study_.attr("sampler");
    py::object point = sampler.attr("_all_grids")[system[py::str("grid_id")]];
    py::object names = sampler.attr("_param_names");
    py::dict out;
    for (size_t i = 0; i < py::len(names); ++i) out[names[py::int_(i)]] = point[py::int_(i)];
    return out;
  }

  size_t counted() const {
    size_t n = 0;
    for (py::handle t : study_.attr("get_trials")("deepcopy"_a = false)) n += counts(t) ? 1 : 0;
    return n;
  }

  // Asks Optuna for the next trial and starts it; false when there is none
  // to ask for (a by-run space's error is told as the trial's FAIL).
  void launch(Engine& engine) {
    py::object trial =
        space_->by_run() ? study_.attr("ask")() : study_.attr("ask")(space_->distributions());
    Running r;
    r.trial = trial;
    py::object number = trial.attr("number");
    py::object attrs = trial.attr("user_attrs");
    r.attempt = attrs.attr("get")("attempt", 0).cast<long long>();
    running_.push_back(r);
    Running& run = running_.back();
    py::dict overrides;
    try {
      overrides = space_->overrides(trial);
      if (space_->by_run() && !submitted_) {
        check_call(overrides,
                   "space(trial) of trial " + text(number) + ", " + short_repr(overrides) + ",");
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      running_.pop_back();
      trial.attr("set_user_attr")(
          "error", text(py::type::handle_of(e.value()).attr("__name__")) + ": " + text_of_error(e));
      tell(trial, state_.attr("FAIL"), py::none());
      if (!submitted_) throw;  // the space itself is wrong
      ++counted_;
      bar_.attr("update")(1);
      return;
    }
    run.params = trial.attr("params");
    CallArguments a = Space::apply(base_, overrides);
    py::object seed = contains(a.setting, py::str("seed"))
                          ? py::object(a.setting[py::str("seed")])
                          : py::object(attrs.attr("get")("seed", g_.seed + number));
    run.seed = seed;
    const std::string folder = folder_of(outdir_, number);
    trial.attr("set_user_attr")("params", Space::plain(overrides));
    trial.attr("set_user_attr")("seed", Space::plain(seed));
    trial.attr("set_user_attr")("threads", threads_);
    if (r.attempt > 0) trial.attr("set_user_attr")("attempt", r.attempt);
    py::dict task;
    task["number"] = number;
    task["folder"] = folder;
    task["threads"] = threads_;
    task["save_model"] = true;
    task["arguments"] = call_of(overrides, seed, folder)[py::slice(2, 8, 1)];
    if (pruner_.is_none()) {
      task["pruning"] = py::none();
    } else {
      py::dict pruning;
      pruning["storage"] = storage_;
      pruning["storage_key"] = storage_key_;
      pruning["study_name"] = study_name_;
      pruning["trial_id"] = trial.attr("_trial_id");
      pruning["pruner"] = pruner_;
      task["pruning"] = pruning;
    }
    submitted_ = true;
    run.handle = engine.submit(task);
  }

  void finish(Engine& engine, Running& r) {
    py::object record;
    try {
      record = engine.result(r.handle);
    } catch (const Lost& l) {
      // A trial whose parameters run no more counts as ended.
      if (!lost(r.trial.attr("_trial_id"), r.trial.attr("number"), r.params, r.seed, r.attempt,
                l.why, false)) {
        count_one();
      }
      return;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      py::dict failed;
      failed["state"] = "FAIL";
      failed["error"] =
          text(py::type::handle_of(e.value()).attr("__name__")) + ": " + text_of_error(e);
      record = failed;
    }
    for (const char* key : {"error", "epochs", "seconds", "best_val_loss", "last_val_loss",
                            "train_losses", "val_losses", "model"}) {
      py::object v = record.attr("get")(key, py::none());
      if (!v.is_none()) r.trial.attr("set_user_attr")(key, v);
    }
    const std::string state = text(record["state"]);
    py::object best = record.attr("get")("best_val_loss", py::none());
    if (state == "COMPLETE" && !std::isfinite(best.cast<double>())) {
      r.trial.attr("set_user_attr")(
          "error", "no validation loss was finite (the training diverged or never validated)");
      tell(r.trial, state_.attr("FAIL"), py::none());
    } else if (state == "COMPLETE") {
      tell(r.trial, state_.attr("COMPLETE"), best);
      keep_best_models();
    } else {
      tell(r.trial, state_.attr(state.c_str()), py::none());
    }
    count_one();
  }

  void count_one() {
    ++counted_;
    bar_.attr("update")(1);
  }

  // keep_models: the files of all but the k best completed trials go.
  void keep_best_models() {
    if (keep_ < 0) return;
    py::tuple complete = py::make_tuple(state_.attr("COMPLETE"));
    py::list trials = study_.attr("get_trials")("deepcopy"_a = false, "states"_a = complete);
    std::vector<std::pair<double, py::object>> ranked;
    for (py::handle t : trials) {
      ranked.emplace_back(t.attr("value").cast<double>(), t.attr("user_attrs"));
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    py::module_ os = py::module_::import("os");
    for (size_t i = static_cast<size_t>(keep_); i < ranked.size(); ++i) {
      py::object file = ranked[i].second.attr("get")("model", py::none());
      if (!file.is_none() && truth(os.attr("path").attr("exists")(file))) {
        os.attr("remove")(file);
      }
    }
  }

  void loop() {
    EngineRequest request{module_, g_.engine, g_.workers, threads_, g_.dataX, g_.dataY, outdir_};
    std::unique_ptr<Engine> engine = make_engine(request);
    counted_ = counted();
    const size_t target = g_.n_trials.is_none() ? (grid_ ? space_->grid_size() : SIZE_MAX)
                                                : g_.n_trials.cast<size_t>();
    py::object optuna_logging = optuna_.attr("logging");
    py::object verbosity = optuna_logging.attr("get_verbosity")();
    optuna_logging.attr("set_verbosity")(optuna_logging.attr("WARNING"));
    py::dict bar_args;
    bar_args["total"] = target == SIZE_MAX ? py::object(py::none()) : py::int_(target);
    bar_args["initial"] = std::min(counted_, target);
    bar_args["desc"] = "sweep " + study_name_;
    bar_args["unit"] = "trial";
    bar_args["file"] = py::module_::import("sys").attr("stderr");
    bar_ = module_.attr("tqdm")(**bar_args);
    const auto start = std::chrono::steady_clock::now();
    auto timed_out = [&] {
      if (g_.timeout.is_none()) return false;
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      return spent.count() >= g_.timeout.cast<double>();
    };
    try {
      for (;;) {
        while (running_.size() < engine->slots() && counted_ + running_.size() < target &&
               !timed_out()) {
          launch(*engine);
        }
        if (running_.empty()) break;
        std::vector<py::object> handles;
        for (const Running& r : running_) handles.push_back(r.handle);
        std::vector<py::object> done = engine->wait(handles);
        for (const py::object& h : done) {
          for (auto it = running_.begin(); it != running_.end(); ++it) {
            if (!it->handle.is(h)) continue;
            Running r = *it;
            running_.erase(it);
            finish(*engine, r);
            break;
          }
        }
      }
    } catch (...) {
      // Ctrl-C or an error of the driver's: the workers stop, and what ran
      // is queued again for the next call.
      engine->close(true);
      for (Running& r : running_) {
        py::object number = r.trial.attr("number");
        lost(r.trial.attr("_trial_id"), number, r.params ? r.params : r.trial.attr("params"),
             r.seed ? r.seed : py::object(g_.seed + number), r.attempt, "the sweep was stopped",
             true);
      }
      running_.clear();
      bar_.attr("close")();
      optuna_logging.attr("set_verbosity")(verbosity);
      throw;
    }
    engine->close(false);
    bar_.attr("close")();
    optuna_logging.attr("set_verbosity")(verbosity);
  }

  // The history and the parameters' importances, as PNGs in outdir.
  void draw_pictures() {
    py::tuple complete = py::make_tuple(state_.attr("COMPLETE"));
    const size_t n =
        py::len(study_.attr("get_trials")("deepcopy"_a = false, "states"_a = complete));
    if (n == 0) return;
    py::module_ warnings = py::module_::import("warnings");
    py::object plots = py::module_::import("optuna.visualization.matplotlib");
    py::object join = py::module_::import("os").attr("path").attr("join");
    py::object plt = module_.attr("plt");
    auto draw = [&](const char* function, const char* file, py::dict kwargs) {
      with_statement(warnings.attr("catch_warnings")(), [&] {
        warnings.attr("simplefilter")("ignore",
                                      optuna_.attr("exceptions").attr("ExperimentalWarning"));
        py::object axes = plots.attr(function)(study_, **kwargs);
        py::object figure = axes.attr("figure");
        figure.attr("savefig")(join(outdir_, file), "bbox_inches"_a = "tight");
        plt.attr("close")(figure);
      });
    };
    draw("plot_optimization_history", "history.png", py::dict());
    if (n < 2) return;
    try {
      // Optuna's default, fANOVA in Python, takes seconds a parameter; a
      // forest's impurity decrease, seeded, takes a fraction of one.
      py::dict importances;
      importances["evaluator"] =
          optuna_.attr("importance")
              .attr("MeanDecreaseImpurityImportanceEvaluator")("seed"_a = g_.seed);
      draw("plot_param_importances", "importances.png", importances);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      warn("the parameters' importances were not drawn: " + text_of_error(e));
    }
  }

  py::handle module_;
  CallCheck check_;
  Given g_;
  size_t threads_ = 1;
  long long retries_ = 1;
  long long keep_ = 1;
  bool grid_ = false;
  bool submitted_ = false;
  py::dict options_, setting_;
  std::string outdir_, study_name_, storage_key_;
  py::object optuna_, storage_, pruner_, study_, state_, bar_;
  std::optional<Space> space_;
  CallArguments base_;
  std::vector<Running> running_;
  size_t counted_ = 0;
};

CallCheck call_check = nullptr;

constexpr size_t kArity = arity(kSweepSignature);
static_assert(kArity == 22, "Given holds one member a parameter of the signature");

// METH_VARARGS | METH_KEYWORDS, bound by the interpreter's own parser.
PyObject* sweep_entry(PyObject* module, PyObject* args, PyObject* kwargs) {
  QM_BEGIN
  std::array<PyObject*, kArity> a{};
  if (!parse_arguments(kSweepSignature, args, kwargs, a)) return nullptr;
  auto arg = [&](size_t i, py::object fallback) {
    return a[i] ? py::reinterpret_borrow<py::object>(a[i]) : fallback;
  };
  py::object none = py::none();
  Given g{arg(0, none),
          arg(1, none),
          arg(2, none),
          arg(3, none),
          arg(4, none),
          arg(5, none),
          arg(6, none),
          arg(7, none),
          arg(8, none),
          arg(9, none),
          arg(10, py::str("grid")),
          arg(11, none),
          arg(12, py::int_(1)),
          arg(13, py::str("processes")),
          arg(14, none),
          arg(15, py::int_(1)),
          arg(16, none),
          arg(17, none),
          arg(18, none),
          arg(19, py::str("best")),
          arg(20, py::int_(1)),
          arg(21, none)};
  Driver driver(module, call_check, std::move(g));
  return driver.run().release().ptr();
  QM_END(nullptr)
}

}  // namespace

PyMethodDef sweep_definition(CallCheck check) {
  call_check = check;
  return function_definition(kSweepSignature, kSweepDoc, as_cfunction(sweep_entry),
                             METH_VARARGS | METH_KEYWORDS);
}

void register_names(py::module_ module) {
  register_result_class(module);
  register_worker_names(module);
}

}  // namespace qm::sweep
