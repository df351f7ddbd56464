// The metrics of the predictions against the true values, and the printed report of them.
#include <string>
#include <utility>
#include <vector>

#include "core/host.hpp"
#include "core/steps.hpp"
#include "report/report.hpp"

namespace qm::report {

Metrics calculate_metrics(const Call& call, py::handle true_values, py::handle predicted_values) {
  py::object np = call.lib("np");
  Metrics m;
  m.mae = call.lib("mean_absolute_error")(true_values, predicted_values);
  m.mse = call.lib("mean_squared_error")(true_values, predicted_values);
  m.rmse = np.attr("sqrt")(m.mse);
  // No guard against zero true values: such a set's MAPE is inf (or nan),
  // and says so in the report, without NumPy's warning for what it documents.
  with_statement(np.attr("errstate")("divide"_a = "ignore", "invalid"_a = "ignore"), [&] {
    py::object relative = (true_values - predicted_values) / true_values;
    m.mape = np.attr("mean")(np.attr("abs")(relative)) * py::int_(100);
  });
  m.r = call.lib("r2_score")(true_values, predicted_values);
  return m;
}

namespace {

// calculate_metrics, as a named step; predictions with NaN (a diverged
// training) are what the metric library refuses, so the step says so.
Metrics metrics_of(const Call& call, const char* set, py::handle true_values,
                   py::handle predicted_values) {
  py::object np = call.lib("np");
  std::string what = std::string("computing the ") + set + " metrics";
  if (truth(np.attr("isnan")(predicted_values).attr("any")())) {
    what += ": the predictions contain NaN";
  }
  steps::Step step(what);
  return calculate_metrics(call, true_values, predicted_values);
}

// The five metrics of each of k targets as lists of k plain numbers, one
// pass over the (n, k) values per metric: scikit-learn's own functions with
// multioutput="raw_values", on column-major copies, so that each column is
// summed as a lone target's column is (NumPy's pairwise sum over contiguous
// values), to the bit what k calls of calculate_metrics give; MAPE as its
// formula, column by column.
struct TargetMetrics {
  py::list mae, mse, rmse, mape, r;
};

TargetMetrics metrics_of_targets(const Call& call, py::handle true_values,
                                 py::handle predicted_values, Py_ssize_t k) {
  py::object np = call.lib("np");
  py::object t = np.attr("asfortranarray")(np.attr("asarray")(true_values));
  py::object p = np.attr("asfortranarray")(np.attr("asarray")(predicted_values));
  // Each value as float() of it gives: what the metric functions return for one target.
  auto plain = [&](py::handle values) -> py::list {
    py::object all = np.attr("broadcast_to")(values, py::make_tuple(k));
    return all.attr("astype")(np.attr("float64")).attr("tolist")();
  };
  TargetMetrics m;
  py::object mse = call.lib("mean_squared_error")(t, p, "multioutput"_a = "raw_values");
  m.mae = plain(call.lib("mean_absolute_error")(t, p, "multioutput"_a = "raw_values"));
  m.mse = plain(mse);
  m.rmse = plain(np.attr("sqrt")(np.attr("asarray")(mse, "dtype"_a = np.attr("float64"))));
  with_statement(np.attr("errstate")("divide"_a = "ignore", "invalid"_a = "ignore"), [&] {
    py::object relative = (t - p) / t;
    m.mape = plain(np.attr("mean")(np.attr("abs")(relative), "axis"_a = 0) * py::int_(100));
  });
  m.r = plain(call.lib("r2_score")(t, p, "multioutput"_a = "raw_values"));
  return m;
}

// The five metrics as plain numbers, by their report names.
py::dict as_numbers(const Metrics& m) {
  py::object to_float = builtins().attr("float");
  py::dict d;
  d["MAE"] = to_float(m.mae);
  d["MSE"] = to_float(m.mse);
  d["RMSE"] = to_float(m.rmse);
  d["MAPE"] = to_float(m.mape);
  d["R"] = to_float(m.r);
  return d;
}

}  // namespace

void report_metrics(Call& call) {
  struct Set {
    const char* header;  // of the set's five lines
    const char* name;    // of the set in a target's line
    const char* key;     // in info["target_metrics"]
    py::handle true_values, predictions;
  };
  std::vector<Set> sets = {
      {"训练集评估指标:", "训练集", "train", call.results.train_labels, call.results.foreDataTrain},
  };
  // Without a test set the report has the training set's lines only.
  if (call.sets.has_test) {
    sets.push_back(
        {"测试集评估指标:", "测试集", "test", call.results.test_true, call.results.foreData});
  }
  // Both sets are scored before the first line is printed; with several
  // targets the five metrics are averaged over them as scikit-learn averages
  // several outputs by default (MAPE over every value).
  std::vector<std::pair<const char*, Metrics>> blocks;
  const char* const what[] = {"training-set", "test-set"};
  for (size_t i = 0; i < sets.size(); ++i) {
    blocks.emplace_back(sets[i].header,
                        metrics_of(call, what[i], sets[i].true_values, sets[i].predictions));
  }
  const Py_ssize_t k = call.sets.targets.cast<Py_ssize_t>();
  std::vector<std::pair<std::string, Metrics>> per_target;
  py::dict target_metrics;
  for (size_t i = 0; i < sets.size(); ++i) {
    const Set& set = sets[i];
    // Each target's R², for the parity figures: the set's own for one target.
    py::list& r2 = i == 0 ? call.results.train_r2 : call.results.test_r2;
    if (k == 1) {
      r2.append(blocks[i].second.r);
      continue;
    }
    steps::Step step(std::string("computing the ") + set.key + "-set metrics of each target");
    const TargetMetrics m = metrics_of_targets(call, set.true_values, set.predictions, k);
    py::list of_set;
    for (Py_ssize_t j = 0; j < k; ++j) {
      const Metrics one{m.mae[j], m.mse[j], m.rmse[j], m.mape[j], m.r[j]};
      of_set.append(as_numbers(one));
      r2.append(one.r);
      per_target.emplace_back(std::string(set.name) + "目标" + std::to_string(j + 1) + "评估指标:",
                              one);
    }
    target_metrics[set.key] = of_set;
  }
  for (const auto& [header, m] : blocks) {
    print_line(header);
    print_line("MAE: " + fixed4(m.mae));
    print_line("MSE: " + fixed4(m.mse));
    print_line("RMSE: " + fixed4(m.rmse));
    print_line("MAPE: " + fixed4(m.mape) + "%");
    print_line("R: " + fixed4(m.r));
  }
  for (const auto& [header, m] : per_target) {
    print_line(header + " MAE: " + fixed4(m.mae) + ", MSE: " + fixed4(m.mse) +
               ", RMSE: " + fixed4(m.rmse) + ", MAPE: " + fixed4(m.mape) + "%, R: " + fixed4(m.r));
  }
  if (k > 1) call.results.info["target_metrics"] = target_metrics;
}

}  // namespace qm::report
