// Evaluation and reporting: metrics, the printed report, figures, network diagram.
#pragma once

#include "core/call.hpp"

namespace qm::report {

struct Metrics {
  py::object mae, mse, rmse, mape, r;
};

// (mae, mse, rmse, mape, r) of one set; true values first.
Metrics calculate_metrics(const Call& call, py::handle true_values, py::handle predicted_values);
// Metrics of both sets and the twelve report lines.
void report_metrics(Call& call);
// The five result figures (the training set's three without a test set),
// and the parity figures with setting['parity'] "on", when setting['figflag'] is "on".
void draw_figures(Call& call);
// plt.show(block=True) of a figure just drawn; with setting['figdir'] the
// figure is saved there as `file` (PNG) first and closed after.
void show(const Call& call, py::handle plt, py::handle figure, const char* file);
// The network diagram, in every call; its own failures are reported, not raised.
void draw_diagram(Call& call);

}  // namespace qm::report
