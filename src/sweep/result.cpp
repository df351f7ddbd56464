#include "sweep/result.hpp"

#include <cmath>

#include "core/host.hpp"
#include "core/methods.hpp"
#include "model/classes.hpp"

namespace qm::sweep {
namespace {

constexpr const char* kResultQualname = "SweepResult";

constexpr const char* kDataframeDoc = R"(The trials as a pandas DataFrame, one row a
trial, the params as columns 'params.<name>'.)";
constexpr const char* kModelDoc = R"(The network trial `number` trained, loaded from
its file in outdir; ValueError for a trial whose network was not kept.)";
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
  auto pandas = nothing_on_exception([] { return py::module_::import("pandas"); });
  if (!pandas) {
    raise(PyExc_ImportError, "SweepResult.dataframe needs pandas: pip install pandas");
  }
  return pandas->attr("json_normalize")(self.attr("trials"), "max_level"_a = 1);
}

py::object model_impl(py::handle self, py::handle, const Arguments& args) {
  py::object record = record_of(self, args[0]);
  if (record.is_none()) {
    raise(PyExc_ValueError, "the sweep has no trial " + short_repr(args[0]));
  }
  if (record["model"].is_none()) {
    raise(PyExc_ValueError,
          "the network of trial " + short_repr(args[0]) + " (" + text(record["state"]) +
              ") was not kept (keep_models=" + short_repr(self.attr("keep_models")) + ")");
  }
  return py::module_::import("torch").attr("load")(record["model"]);
}

py::object best_model_impl(py::handle self, py::handle cls, const Arguments&) {
  py::object best = self.attr("best");
  if (best.is_none()) raise(PyExc_ValueError, "no trial of the sweep completed");
  return model_impl(self, cls, {best["number"]});
}

py::object repr_impl(py::handle self, py::handle, const Arguments&) {
  py::object best = self.attr("best");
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

py::object attr_or_none(py::handle attrs, const char* key) {
  return attrs.attr("get")(key, py::none());
}

}  // namespace

void register_result_class(py::module_ module) {
  py::object cls = model::make_class(kResultQualname, builtins().attr("object"),
                                     {method_table<kDataframe, kModel, kBestModel, kRepr>()});
  cls.attr("best_model") =
      builtins().attr("property")(cls.attr("_best_model"), "doc"_a = kBestModelDoc);
  module.attr(kResultQualname) = cls;
}

py::list records_of(py::handle study) {
  py::list out;
  py::object exists = py::module_::import("os").attr("path").attr("exists");
  for (py::handle t : study.attr("get_trials")("deepcopy"_a = false)) {
    py::object attrs = t.attr("user_attrs");
    py::dict r;
    r["number"] = t.attr("number");
    py::object params = attr_or_none(attrs, "params");
    r["params"] = params.is_none() ? py::object(t.attr("params")) : params;
    r["state"] = t.attr("state").attr("name");
    for (const char* key : {"best_val_loss", "last_val_loss", "epochs", "seconds", "seed",
                            "threads", "error", "train_losses", "val_losses"}) {
      r[key] = attr_or_none(attrs, key);
    }
    py::object model = attr_or_none(attrs, "model");
    r["model"] = !model.is_none() && truth(exists(model)) ? model : py::object(py::none());
    out.append(r);
  }
  return out;
}

py::object make_result(py::handle module, py::object study, const std::string& outdir,
                       py::object keep_models) {
  py::object result = module.attr(kResultQualname)();
  py::list trials = records_of(study);
  py::object best = py::none();
  for (py::handle r : trials) {
    if (!equals(r["state"], py::str("COMPLETE")) || r["best_val_loss"].is_none()) continue;
    const double v = r["best_val_loss"].cast<double>();
    if (!std::isfinite(v)) continue;
    if (best.is_none() || v < best["best_val_loss"].cast<double>()) {
      best = py::reinterpret_borrow<py::object>(r);
    }
  }
  result.attr("trials") = trials;
  result.attr("best") = best;
  result.attr("study") = study;
  result.attr("outdir") = outdir;
  result.attr("keep_models") = keep_models;
  return result;
}

}  // namespace qm::sweep
