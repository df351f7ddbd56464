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

// Column j of (n, k) values (the raw test labels are a list of rows).
py::object column(const Call& call, py::handle values, Py_ssize_t j) {
  py::object rows = call.lib("np").attr("asarray")(values);
  return rows[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j))];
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
    py::list of_set;
    // Each target's R², for the parity figures: the set's own for one target.
    py::list& r2 = i == 0 ? call.results.train_r2 : call.results.test_r2;
    if (k == 1) r2.append(blocks[i].second.r);
    for (Py_ssize_t j = 0; k > 1 && j < k; ++j) {
      const std::string target = "目标" + std::to_string(j + 1);
      const std::string what =
          std::string(set.key) + "-set metrics of target " + std::to_string(j + 1);
      steps::Step step("computing the " + what);
      Metrics m = calculate_metrics(call, column(call, set.true_values, j),
                                    column(call, set.predictions, j));
      of_set.append(as_numbers(m));
      r2.append(m.r);
      per_target.emplace_back(std::string(set.name) + target + "评估指标:", m);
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
