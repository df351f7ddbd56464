// The driver of a sweep: its arguments, the study, and the loop that asks
// Optuna for trials, hands them to the engine and tells Optuna how they ended.
#include "sweep/sweep.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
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
#include "sweep/ledger.hpp"
#include "sweep/lock.hpp"
#include "sweep/record.hpp"
#include "sweep/result.hpp"
#include "sweep/space.hpp"
#include "sweep/trial.hpp"

namespace qm::sweep {
namespace {

constexpr const char* kSweepSignature =
    "sweep(dataX, dataY, divideR, space, *, cLayer=None, poolingLayer=None, fcLayer=None, "
    "options=None, setting=None, n_trials=None, sampler='grid', pruner=None, seed=1, "
    "engine='processes', workers=None, threads_per_trial=1, storage=None, study_name=None, "
    "outdir=None, keep_models='best', retries=1, timeout=None, enqueue=None, progress=True, "
    "keep_workers=300)";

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
(worker processes of this machine, forked by multiprocessing's fork server,
which imports the module once), 'serial' (this process), 'ray',
or a dask.distributed.Client. storage: an Optuna storage or database URL;
by default a journal file in outdir (sweep-<study_name> in the working
directory). Calling again with the same storage and study_name resumes the
study: completed trials are not run again, trials whose worker was lost run
again up to retries times. keep_models: 'best', 'all', or how many of the
best trials keep their network. enqueue: configurations (dicts in the
records' form, {"fcLayer": [32], "InitialLearnRate": 0.003}) run first,
once. progress: the bar on standard error, where that is a terminal or a
notebook; False for none. keep_workers: the seconds the processes engine
keeps its worker processes, idle, for the next sweep of this process with
the same threads_per_trial, which then starts its first trial at once; 0
ends them with the sweep. They end at the interpreter's exit too, and with
this process however it ends. On a Ray connected before the sweep, its
pools are kept alike.

Returns a SweepResult: trials (one plain record per trial), best, best_model,
model(number), dataframe() and study.)";

struct Running {
  py::object trial;   // Optuna's Trial
  py::object number;  // its number
  py::object future;  // the engine's; empty until submitted
};

class Driver {
 public:
  Driver(py::handle module, CallCheck check, Given g)
      : module_(module),
        check_(check),
        g_(std::move(g)),
        sweep_token_(py::module_::import("uuid").attr("uuid4")().attr("hex")) {}

  py::object run() {
    check_arguments();
    read_space();
    check_configurations();
    read_queue();
    try {
      open_study();
      // The workers start before the study is touched: an engine whose
      // workers cannot start leaves it as it was.
      EngineRequest request{module_,  g_.engine, g_.workers, threads_,
                            g_.dataX, g_.dataY,  outdir_,    keep_workers_};
      std::unique_ptr<Engine> engine = make_engine(request);
      try {
        open_ledger();
        loop(*engine);
      } catch (...) {
        engine->close(true);
        throw;
      }
      engine->close(false);
      draw_pictures();
      py::object result = make_result(module_, ledger_->study(), outdir_, g_.keep_models);
      lock_.reset();
      return result;
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_KeyboardInterrupt) && ledger_) {
        // Wherever it landed once the study was open: one line where the
        // user looks, and Ctrl-C's own error, without the frames of the
        // thread it landed in.
        print_stderr("sweep " + short_repr(py::str(study_name_)) + " stopped" + queued_again(": ") +
                     "; call sweep again with study_name=" + short_repr(py::str(study_name_)) +
                     " to resume");
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
      }
      if (!e.matches(PyExc_Exception)) throw;
      py::object disk = record::full_disk(e.value());
      if (disk.is_none()) throw;
      raise_full_disk(disk, e.value());
    }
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
    keep_workers_ = c.keep_workers;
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
    lock_.emplace(outdir_, study_name_);
  }

  void open_ledger() {
    StudyRequest r;
    r.optuna = optuna_;
    r.storage = g_.storage;
    r.outdir = outdir_;
    r.study_name = study_name_;
    r.sampler = g_.sampler;
    r.pruner = g_.pruner;
    r.seed = g_.seed;
    if (grid_) r.grid = space_->grid();
    r.retries = retries_;
    ledger_ = std::make_unique<Ledger>(r);
    ledger_->recover();
    if (!space_->by_run()) {
      ledger_->mend_queue([&](py::handle number, py::handle params) {
        return space_->encode(params, "the study's queued trial " + text(number),
                              "; queue configurations with sweep(..., enqueue=[...]), in the "
                              "records' form");
      });
    }
    ledger_->enqueue(queue_);
  }

  // enqueue: each configuration in Optuna's form, checked as the space's
  // own choices are, before any study exists.
  void read_queue() {
    if (g_.enqueue.is_none()) return;
    if (!PyList_Check(g_.enqueue.ptr()) && !PyTuple_Check(g_.enqueue.ptr())) {
      raise(PyExc_TypeError, "sweep() argument 'enqueue' must be None or a list of dicts, got " +
                                 short_repr(g_.enqueue));
    }
    size_t i = 0;
    for (py::handle c : g_.enqueue) {
      const std::string where = "enqueue[" + std::to_string(i++) + "]";
      if (!PyDict_Check(c.ptr())) {
        raise(PyExc_TypeError,
              "sweep() argument " + where + " must be a dict, got " + short_repr(c));
      }
      if (space_->by_run()) {
        queue_.push_back(py::dict(py::reinterpret_borrow<py::object>(c)));
        continue;
      }
      py::dict own = space_->encode(c, "sweep() argument " + where);
      if (grid_ && py::len(own) != space_->dimensions().size()) {
        raise(PyExc_ValueError, "sweep() argument " + where + ", " + short_repr(c) +
                                    ", sets some names of space only: on the grid a queued "
                                    "configuration sets every name");
      }
      check_call(space_->decode(own), where + ", " + short_repr(c) + ",");
      queue_.push_back(own);
    }
  }

  // Asks Optuna for the next trial and starts it. A define-by-run space's
  // error is told as the trial's FAIL (before the first submit, the sweep's).
  void launch(Engine& engine) {
    py::object trial = ledger_->ask(space_->by_run() ? py::object(py::none())
                                                     : py::object(space_->distributions()));
    running_.push_back(Running{trial, trial.attr("number"), py::none()});
    Running& run = running_.back();
    py::object number = run.number;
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
      ledger_->failed(trial, record::error_text(e));
      if (!submitted_) throw;  // the space itself is wrong
      count_one();
      return;
    }
    CallArguments a = Space::apply(base_, overrides);
    py::object carried = Ledger::carried_seed(trial);
    py::object seed = contains(a.setting, py::str("seed")) ? py::object(a.setting[py::str("seed")])
                      : !carried.is_none()                 ? carried
                                                           : record::trial_seed(g_.seed, number);
    const std::string folder = record::folder(outdir_, number);
    ledger_->started(trial, Space::plain(overrides), Space::plain(seed), threads_,
                     Ledger::attempt_of(trial));
    py::dict task;
    task["number"] = number;
    task["folder"] = folder;
    task["threads"] = threads_;
    // A trial no better than the k-th best one already complete can never
    // keep its network: the worker does not save it.
    task["save_below"] = save_below_;
    task["arguments"] = call_of(overrides, seed, folder)[py::slice(2, 8, 1)];
    py::object pruning = ledger_->pruning(number);
    if (!pruning.is_none()) pruning["sweep"] = sweep_token_;
    task["pruning"] = pruning;
    submitted_ = true;
    run.future = engine.submit(task);
  }

  void finish(Running& r) {
    py::object outcome;
    try {
      outcome = r.future.attr("result")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception) || !record::full_disk(e.value()).is_none()) throw;
      if (is_lost(module_, e.value())) {
        // A trial whose parameters run no more counts as ended.
        if (!ledger_->lost(r.number, text(e.value()), true)) count_one();
        return;
      }
      py::dict failed = record::worker_record();
      failed["state"] = "FAIL";
      failed["error"] = record::error_text(e);
      outcome = failed;
    }
    ledger_->finished(r.trial, outcome);
    if (equals(outcome["state"], py::str("COMPLETE"))) keep_best_models();
    count_one();
  }

  void count_one() {
    ++counted_;
    bar_.attr("update")(1);
  }

  // keep_models: the files of all but the k best completed trials go; only
  // files this sweep wrote, in outdir/trial-N, whatever a shared storage says.
  void keep_best_models() {
    if (keep_ < 0) return;
    auto ranked = ledger_->complete_by_value();
    if (ranked.size() >= static_cast<size_t>(keep_)) {
      save_below_ = ranked[keep_ - 1].second.attr("get")("best_val_loss", py::none());
    }
    py::module_ os = py::module_::import("os");
    for (size_t i = static_cast<size_t>(keep_); i < ranked.size(); ++i) {
      auto& [number, attrs] = ranked[i];
      py::object file = attrs.attr("get")("model", py::none());
      if (!record::is_own_model(outdir_, number, file)) continue;
      if (truth(os.attr("path").attr("exists")(file))) os.attr("remove")(file);
    }
  }

  bool may_ask(size_t target, const std::function<bool()>& timed_out) const {
    if (counted_ + running_.size() >= target || timed_out()) return false;
    // A sampler that has nothing left asks to stop; queued retries still run.
    return !ledger_->stop_asked() || ledger_->has_waiting();
  }

  void loop(Engine& engine) {
    counted_ = ledger_->counted();
    const size_t target = !g_.n_trials.is_none() ? g_.n_trials.cast<size_t>()
                          : grid_                ? space_->grid_size() + ledger_->queued()
                                                 : SIZE_MAX;
    py::object optuna_logging = optuna_.attr("logging");
    py::object verbosity = optuna_logging.attr("get_verbosity")();
    optuna_logging.attr("set_verbosity")(optuna_logging.attr("WARNING"));
    py::dict bar_args;
    bar_args["total"] = target == SIZE_MAX ? py::object(py::none()) : py::int_(target);
    bar_args["initial"] = std::min(counted_, target);
    bar_args["desc"] = "sweep " + study_name_;
    bar_args["unit"] = "trial";
    bar_args["file"] = py::module_::import("sys").attr("stderr");
    // As the call's own bars: tqdm's choice, nothing where stderr is no terminal.
    bar_args["disable"] = truth(g_.progress) ? py::object(py::none()) : py::object(py::bool_(true));
    bar_ = module_.attr("tqdm")(**bar_args);
    const auto start = std::chrono::steady_clock::now();
    std::function<bool()> timed_out = [&] {
      if (g_.timeout.is_none()) return false;
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      return spent.count() >= g_.timeout.cast<double>();
    };
    py::object cf = py::module_::import("concurrent.futures");
    try {
      for (;;) {
        while (running_.size() < engine.slots() && may_ask(target, timed_out)) launch(engine);
        if (running_.empty()) break;
        py::list futures;
        for (const Running& r : running_) futures.append(r.future);
        py::object done =
            cf.attr("wait")(futures, "return_when"_a = cf.attr("FIRST_COMPLETED")).attr("done");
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
    } catch (py::error_already_set& e) {
      stop_running(engine);
      bar_.attr("close")();
      optuna_logging.attr("set_verbosity")(verbosity);
      throw;
    } catch (...) {
      stop_running(engine);
      bar_.attr("close")();
      optuna_logging.attr("set_verbosity")(verbosity);
      throw;
    }
    bar_.attr("close")();
    optuna_logging.attr("set_verbosity")(verbosity);
  }

  // Ctrl-C or an error of the driver's: the workers stop, and what ran is
  // queued again for the next call, not charged to its retries. A storage
  // that takes no more writes (a full disk) leaves them RUNNING, for the
  // next call to find.
  void stop_running(Engine& engine) {
    engine.close(true);
    for (Running& r : running_) {
      auto queued = nothing_on_exception(
          [&] { return ledger_->lost(r.number, "the sweep was stopped", false); });
      if (queued && *queued) requeued_.push_back(text(r.number));
    }
    running_.clear();
  }

  // "<lead>trial 2 was queued again", "<lead>trials 2, 3 were ...", or "".
  std::string queued_again(const std::string& lead) const {
    if (requeued_.empty()) return "";
    std::string numbers;
    for (const std::string& n : requeued_) numbers += (numbers.empty() ? "" : ", ") + n;
    const bool several = requeued_.size() > 1;
    return lead + (several ? "trials " : "trial ") + numbers + (several ? " were" : " was") +
           " queued again";
  }

  // A full disk, wherever it stopped the sweep (the samples, the journal, a
  // trial's files): one OSError with its errno, naming outdir, that says what
  // was queued again and how to resume. The error it stands for stays its
  // __context__, out of the traceback: the frames of a worker's writes, or of
  // the storage's, tell the caller nothing to do.
  [[noreturn]] void raise_full_disk(py::handle disk, py::handle raised) {
    py::module_ os = py::module_::import("os");
    py::object code = disk.attr("errno");
    std::string where;
    py::object file = disk.attr("filename");
    if (PyUnicode_Check(file.ptr())) {
      py::object path = os.attr("path");
      py::object absolute = path.attr("abspath")(file);
      const bool inside =
          equals(path.attr("commonpath")(py::make_tuple(absolute, outdir_)), py::str(outdir_));
      where = " for " + (inside ? text(path.attr("relpath")(absolute, outdir_)) : text(absolute));
    }
    const std::string queued = queued_again(", and ");
    py::object error = builtins().attr("OSError")(
        code,
        text(os.attr("strerror")(code)) + where + ": sweep " + short_repr(py::str(study_name_)) +
            " stopped" + queued + "; free some space and call sweep again with study_name=" +
            short_repr(py::str(study_name_)) + " to resume; outdir",
        outdir_);
    error.attr("__context__") = raised;
    error.attr("__suppress_context__") = true;
    py::set_error(py::type::handle_of(error), error);
    throw py::error_already_set();
  }

  static void print_stderr(const std::string& line) {
    builtins().attr("print")(line, "file"_a = py::module_::import("sys").attr("stderr"));
  }

  // The history and the parameters' importances, as PNGs in outdir.
  void draw_pictures() {
    py::object study = ledger_->study();
    py::tuple complete = py::make_tuple(optuna_.attr("trial").attr("TrialState").attr("COMPLETE"));
    const size_t n = py::len(study.attr("get_trials")("deepcopy"_a = false, "states"_a = complete));
    if (n == 0) return;
    py::module_ warnings = py::module_::import("warnings");
    py::object plots = py::module_::import("optuna.visualization.matplotlib");
    py::object join = py::module_::import("os").attr("path").attr("join");
    py::object plt = module_.attr("plt");
    auto draw = [&](const char* function, const char* file, py::dict kwargs) {
      with_statement(warnings.attr("catch_warnings")(), [&] {
        warnings.attr("simplefilter")("ignore",
                                      optuna_.attr("exceptions").attr("ExperimentalWarning"));
        py::object axes = plots.attr(function)(study, **kwargs);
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
  double keep_workers_ = 0;
  long long retries_ = 1;
  long long keep_ = 1;
  bool grid_ = false;
  bool submitted_ = false;
  py::dict options_, setting_;
  std::string outdir_, study_name_;
  py::object optuna_, bar_;
  py::object save_below_ = py::none();  // the k-th best value of keep_models, once known
  py::object sweep_token_;  // tells a worker's studies of this sweep from an earlier one's
  std::optional<Space> space_;
  CallArguments base_;
  std::vector<py::dict> queue_;
  std::unique_ptr<Ledger> ledger_;
  std::vector<Running> running_;
  std::vector<std::string> requeued_;  // the trials stop_running queued again
  size_t counted_ = 0;
  std::optional<DriverLock> lock_;  // from open_study to the end of the sweep
};

CallCheck call_check = nullptr;

constexpr size_t kArity = arity(kSweepSignature);
static_assert(kArity == 25, "Given holds one member a parameter of the signature");

// A spawned process (a worker of this sweep's processes, of any pool)
// first runs the driver's main script as __mp_main__, while its own
// __main__ is still multiprocessing's bootstrap: a sweep called there,
// unguarded at the script's top level, would start a sweep of its own on
// the same study. Refused before anything is touched.
void refuse_in_a_spawned_import() {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (!contains(modules, py::str("__mp_main__")) || !contains(modules, py::str("__main__"))) return;
  py::object importing = modules["__mp_main__"];
  if (importing.is(modules["__main__"])) return;  // imported: a worker's own call
  const std::string script =
      py::hasattr(importing, "__file__") ? " " + short_repr(importing.attr("__file__")) : "";
  raise(PyExc_RuntimeError,
        "sweep() was called while a spawned process imports the main script" + script +
            ": guard the script's main code with `if __name__ == \"__main__\":`, so that the "
            "processes it starts do not run it again");
}

// METH_VARARGS | METH_KEYWORDS, bound by the interpreter's own parser.
PyObject* sweep_entry(PyObject* module, PyObject* args, PyObject* kwargs) {
  QM_BEGIN
  refuse_in_a_spawned_import();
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
          arg(21, none),
          arg(22, none),
          arg(23, py::bool_(true)),
          arg(24, py::int_(300))};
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
  register_engine_names(module);
  register_worker_names(module);
}

}  // namespace qm::sweep
