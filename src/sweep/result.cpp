/*
 * Builds the Python class SweepResult and its instances, and draws a study's pictures.
 * make_result() takes the records from records_of(), picks the best trial and the Pareto front,
 * and sets them as attributes of the instance, which the class's methods read back. model() goes
 * from a record to its file, the file's digest and then the loaded network, and best_model leads
 * there too. register_result_class() must have run before make_result(), which finds the class on
 * the module by name.
 */
#include "sweep/result.hpp"

#include <cmath>

#include "core/files.hpp"
#include "core/host.hpp"
#include "core/methods.hpp"
#include "model/classes.hpp"
#include "sweep/record.hpp"
#include "sweep/tools.hpp"

namespace qm::sweep {
namespace {

constexpr const char* kResultQualname = "SweepResult";

constexpr const char* kDataframeDoc = R"(The trials as a pandas DataFrame, one row a
trial, the params as columns 'params.<name>'.)";
constexpr const char* kModelDoc = R"(The network trial `number` trained, loaded from
its file in outdir; ValueError for a trial whose network was not kept, or
whose file is not the one the trial saved.)";
constexpr const char* kBestModelDoc = R"(The network of the best trial, loaded from its
file in outdir.)";

// The record with `number`, or None.
py::object record_of(py::handle self, py::handle number) {
  for (py::handle r : self.attr("trials")) {
    if (equals(r["number"], number)) return py::reinterpret_borrow<py::object>(r);
  }
  return py::none();
}

py::object dataframe_impl(py::handle self, py::handle, const Arguments&) {
  // pandas is looked for only when the method is called; a failed import becomes the ImportError
  // below.
  auto pandas = nothing_on_exception([] { return py::module_::import("pandas"); });
  if (!pandas) {
    raise(PyExc_ImportError, "SweepResult.dataframe needs pandas: pip install pandas");
  }
  // One level of flattening turns params {"cLayer": x} into the column params.cLayer, while a dict
  // nested inside a param stays whole in its cell.
  return pandas->attr("json_normalize")(self.attr("trials"), "max_level"_a = 1);
}

// The network of trial `number`, from the file the sweep wrote for it in
// outdir: a record read from a storage names a file, and only that file,
// unchanged since the trial saved it, and only a network of this module
// come back.
py::object model_impl(py::handle self, py::handle, const Arguments& args) {
  py::handle number = args[0];
  // The exact check turns away True, which Python would otherwise take as 1. The bound is a Python
  // int, so the number is not narrowed to a C integer here.
  if (!PyLong_CheckExact(number.ptr()) || !greater(number, py::int_(-1))) {
    raise(PyExc_ValueError,
          "SweepResult.model() argument 'number' must be a trial's number, an "
          "int of 0 or more, got " +
              short_repr(number));
  }
  py::object record = record_of(self, number);
  if (record.is_none()) {
    raise(PyExc_ValueError, "the sweep has no trial " + short_repr(number));
  }
  // Covers a trial that saved no file and one whose path records_of() cleared, because the file
  // was gone or was not the sweep's own.
  if (record["model"].is_none()) {
    raise(PyExc_ValueError,
          "the network of trial " + short_repr(number) + " (" + text(record["state"]) +
              ") was not kept (keep_models=" + short_repr(self.attr("keep_models")) + ")");
  }
  py::object file = record["model"];
  const std::string study = text(self.attr("study").attr("study_name"));
  // Optuna numbers a study's trials from 0 in order of creation, so the number indexes this list.
  // The attributes are read from the study because the digest is not a key of kFields, so no
  // record carries it.
  py::dict attrs =
      record::attributes(self.attr("study").attr("get_trials")("deepcopy"_a = false)[number]);
  py::object sha = attrs.attr("get")(record::kDigest, py::none());
  // A trial with no stored digest is refused like one whose digest differs. The comparison comes
  // before torch.load, so a file that fails it is not loaded.
  if (sha.is_none() || !equals(sha, py::str(record::digest(file)))) {
    raise(PyExc_ValueError, "the file " + short_repr(file) + " is not the network that trial " +
                                text(number) + " of study " + short_repr(py::str(study)) +
                                " saved (another run's, or changed since)");
  }
  py::object network = py::module_::import("qmCNNreg").attr("torch").attr("load")(file);
  py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(network));
  // This needs the loaded object, so it comes after torch.load; it keeps an object of another
  // module, or one without predict, from being returned as a network.
  if (!equals(type.attr("__module__"), py::str("qmCNNreg")) || !py::hasattr(network, "predict")) {
    raise(PyExc_ValueError, "the file " + short_repr(file) + " holds a " +
                                short_repr(type.attr("__qualname__")) +
                                ", not a network of qmCNNreg");
  }
  return network;
}

py::object best_model_impl(py::handle self, py::handle cls, const Arguments&) {
  // Tested before best, which make_result() leaves None for several objectives; otherwise the
  // error would say that no trial completed.
  const size_t objectives = py::len(self.attr("study").attr("directions"));
  if (objectives > 1) {
    raise(PyExc_ValueError,
          "the sweep has " + std::to_string(objectives) +
              " objectives, and no one best trial: result.best_trials is the Pareto front, "
              "and result.model(n) loads the network of trial n");
  }
  py::object best = self.attr("best");
  if (best.is_none()) raise(PyExc_ValueError, "no trial of the sweep completed");
  return model_impl(self, cls, {best["number"]});
}

py::object repr_impl(py::handle self, py::handle, const Arguments&) {
  py::object best = self.attr("best");
  if (py::len(self.attr("study").attr("directions")) > 1) {
    return py::str("SweepResult(study=" + short_repr(self.attr("study").attr("study_name")) +
                   ", trials=" + std::to_string(py::len(self.attr("trials"))) +
                   ", Pareto front: " + std::to_string(py::len(self.attr("best_trials"))) + ")");
  }
  std::string said = best.is_none() ? "none completed"
                                    : "trial " + text(best["number"]) + ", best_val_loss " +
                                          fixed4(best["best_val_loss"]);
  return py::str("SweepResult(study=" + short_repr(self.attr("study").attr("study_name")) +
                 ", trials=" + std::to_string(py::len(self.attr("trials"))) + ", best: " + said +
                 ")");
}

constexpr Method kDataframe{"dataframe($self)", kDataframeDoc, dataframe_impl};
constexpr Method kModel{"model($self, number)", kModelDoc, model_impl};
constexpr Method kBestModel{"_best_model($self)", kBestModelDoc, best_model_impl};
constexpr Method kRepr{"__repr__($self)", "", repr_impl};

}  // namespace

void register_result_class(py::module_ module) {
  py::object cls = model::make_class(kResultQualname, builtins().attr("object"),
                                     {method_table<kDataframe, kModel, kBestModel, kRepr>()});
  // The property wraps the function already on the class, so each access to result.best_model runs
  // best_model_impl, and loads the file, again.
  cls.attr("best_model") =
      builtins().attr("property")(cls.attr("_best_model"), "doc"_a = kBestModelDoc);
  module.attr(kResultQualname) = cls;
}

py::list records_of(py::handle study, const std::string& outdir) {
  py::list out;
  py::object exists = py::module_::import("os").attr("path").attr("exists");
  for (py::handle t : study.attr("get_trials")("deepcopy"_a = false)) {
    py::dict r = record::read(t);
    py::object model = r["model"];
    // The ownership test runs first and is false for None, so exists() is reached with a string
    // path alone. A failed test clears the path in this record; the study's attributes stay as
    // they were.
    const bool own = record::is_own_model(outdir, r["number"], model) && truth(exists(model));
    if (!own) r["model"] = py::none();
    out.append(r);
  }
  return out;
}

py::object make_result(py::handle module, py::object study, const std::string& outdir,
                       py::object keep_models) {
  py::object result = module.attr(kResultQualname)();
  py::list trials = records_of(study, outdir);
  // The completed trial of the lowest value (the first of equals); the
  // records come in the study's order of trials.
  py::object best = py::none();
  double lowest = INFINITY;
  size_t i = 0;
  for (py::handle t : study.attr("get_trials")("deepcopy"_a = false)) {
    // Pairs each trial with its record by position, which holds as long as both get_trials() calls
    // return the same trials in the same order.
    py::object r = trials[i++];
    py::object values = t.attr("values");
    if (!equals(r["state"], py::str("COMPLETE")) || values.is_none()) continue;
    const double v = values[py::int_(0)].cast<double>();
    // NaN and infinite values are skipped. The strict < keeps the earlier trial on a tie: values
    // 0.5, 0.3, 0.3 make the second trial best.
    if (!std::isfinite(v) || (!best.is_none() && !(v < lowest))) continue;
    best = r;
    lowest = v;
  }
  // The Pareto front: with one objective, the best trial alone.
  py::list front;
  const bool several = py::len(study.attr("directions")) > 1;
  if (several) {
    py::object numbers = builtins().attr("set")();
    // Collected by number, so the front holds the records themselves, in trial order, whatever
    // order Optuna lists them in.
    for (py::handle t : study.attr("best_trials")) numbers.attr("add")(t.attr("number"));
    for (py::handle r : trials) {
      if (contains(numbers, r["number"])) front.append(r);
    }
    // The loop above compared the first objective alone, so its pick is dropped.
    best = py::none();
  } else if (!best.is_none()) {
    front.append(best);
  }
  result.attr("trials") = trials;
  result.attr("best") = best;
  result.attr("best_trials") = front;
  result.attr("study") = study;
  result.attr("outdir") = outdir;
  result.attr("keep_models") = keep_models;
  return result;
}

void draw_pictures(py::handle module, py::handle optuna, py::handle study,
                   const std::string& outdir, py::handle seed,
                   const std::vector<std::string>& objectives) {
  // Several objectives: their Pareto front, in place of one value's history.
  const std::vector<std::string> names =
      objectives.size() > 1 ? objectives : std::vector<std::string>();
  py::tuple complete = py::make_tuple(optuna.attr("trial").attr("TrialState").attr("COMPLETE"));
  const size_t n = py::len(study.attr("get_trials")("deepcopy"_a = false, "states"_a = complete));
  if (n == 0) return;
  py::module_ warnings = py::module_::import("warnings");
  py::object plots = py::module_::import("optuna.visualization.matplotlib");
  py::object join = py::module_::import("os").attr("path").attr("join");
  py::object plt = module.attr("plt");
  // The pictures are the sweep's own: what their drawing warns of (Optuna's
  // experimental plots, matplotlib's legend of a single parameter) is not
  // the caller's to read. Each is written whole.
  auto draw = [&](const char* function, const char* file, py::dict kwargs) {
    with_statement(warnings.attr("catch_warnings")(), [&] {
      warnings.attr("simplefilter")("ignore");
      py::object axes = plots.attr(function)(study, **kwargs);
      py::object figure = axes.attr("figure");
      Cleanup close([&] { plt.attr("close")(figure); });
      write_whole(join(outdir, file), [&](py::handle temporary) {
        figure.attr("savefig")(temporary, "bbox_inches"_a = "tight");
      });
      close.done();
    });
  };
  if (!names.empty()) {
    py::dict front;
    py::list targets;
    for (const std::string& n : names) targets.append(n);
    front["target_names"] = targets;
    draw("plot_pareto_front", "pareto.png", front);
    // The history and importance plots show one value per trial, so they are left out for several
    // objectives.
    return;
  }
  draw("plot_optimization_history", "history.png", py::dict());
  if (n < 2) return;
  try {
    // Optuna's default, fANOVA in Python, takes seconds a parameter; a
    // forest's impurity decrease, seeded, takes a fraction of one.
    py::dict importances;
    importances["evaluator"] =
        optuna.attr("importance").attr("MeanDecreaseImpurityImportanceEvaluator")("seed"_a = seed);
    draw("plot_param_importances", "importances.png", importances);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass on, while an
    // ordinary failure costs this one picture and a warning. Errors from the other pictures reach
    // the caller.
    if (!e.matches(PyExc_Exception)) throw;
    warn("the parameters' importances were not drawn: " + text_of_error(e));
  }
}

}  // namespace qm::sweep
