#include <string>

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

}  // namespace

void report_metrics(Call& call) {
  // Both sets are scored before the first line is printed.
  const std::pair<const char*, Metrics> blocks[] = {
      {"训练集评估指标:",
       metrics_of(call, "training-set", call.results.train_labels, call.results.foreDataTrain)},
      {"测试集评估指标:",
       metrics_of(call, "test-set", call.results.test_true, call.results.foreData)},
  };
  for (const auto& [header, m] : blocks) {
    print_line(header);
    print_line("MAE: " + fixed4(m.mae));
    print_line("MSE: " + fixed4(m.mse));
    print_line("RMSE: " + fixed4(m.rmse));
    print_line("MAPE: " + fixed4(m.mape) + "%");
    print_line("R: " + fixed4(m.r));
  }
}

}  // namespace qm::report
