// The figures of the predictions and their relative errors, one routine over a table of them.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/host.hpp"
#include "core/options.hpp"
#include "core/steps.hpp"
#include "report/fonts.hpp"
#include "report/report.hpp"

namespace qm::report {
namespace {

struct Series {
  py::tuple args;               // positional arguments of the plot or bar call
  const char* label = nullptr;  // the label keyword, when there is one
};

struct Figure {
  std::pair<int, int> size;
  const char* kind = "plot";  // or "bar"
  std::vector<Series> series;
  const char* xlabel;
  const char* ylabel;
  std::string title;
  // Said after the title, in brackets (a panel's too); empty for nothing.
  std::string note = {};
  bool legend = false;
  bool grid = false;
  bool tight_layout = false;
  const char* file = nullptr;  // its name in setting['figdir']
};

// The figure's series, drawn by plt or by one of a figure's axes.
void plot_series(py::handle on, const Figure& f) {
  for (const Series& s : f.series) {
    if (s.label != nullptr) {
      on.attr(f.kind)(*s.args, "label"_a = s.label);
    } else {
      on.attr(f.kind)(*s.args);
    }
  }
}

void draw_in_font(const Call& call, py::handle plt, const Figure& f) {
  py::object figure = plt.attr("figure")("figsize"_a = py::make_tuple(f.size.first, f.size.second));
  plot_series(plt, f);
  plt.attr("xlabel")(f.xlabel);
  plt.attr("ylabel")(f.ylabel);
  plt.attr("title")(f.note.empty() ? f.title : f.title + " (" + f.note + ")");
  if (f.legend) plt.attr("legend")();
  if (f.grid) plt.attr("grid")(true);
  if (f.tight_layout) plt.attr("tight_layout")();
  show(call, plt, figure, f.file);
}

void draw(const Call& call, py::handle plt, const Figure& f) {
  advise_on_missing_font();
  steps::Step step("drawing the figure '" + f.title + "'");
  with_caption_font([&] { draw_in_font(call, plt, f); });
}

// Up to three panels side by side; more fill rows of three.
constexpr Py_ssize_t kPanelsInRow = 3;
// A figure draws the first kMostPanels targets (four rows, a figure of
// 1800 x 1800 pixels at most); one warning says so for more. Each target's
// metrics are all in the report and in info["target_metrics"].
constexpr Py_ssize_t kMostPanels = 12;

// One figure of a panel per target: panels[j] is target j + 1's figure, its
// own title the caption of the whole.
void draw_panels_in_font(const Call& call, py::handle plt, const std::vector<Figure>& panels) {
  const Figure& first = panels.front();
  const auto k = static_cast<Py_ssize_t>(panels.size());
  const Py_ssize_t columns = std::min(k, kPanelsInRow);
  const Py_ssize_t rows = (k + kPanelsInRow - 1) / kPanelsInRow;
  py::tuple made =
      plt.attr("subplots")(rows, columns,
                           "figsize"_a = py::make_tuple(first.size.first * columns * 3 / 4,
                                                        first.size.second * rows * 3 / 4),
                           "squeeze"_a = false);
  py::object figure = made[0];
  py::list axes = made[1].attr("flatten")().attr("tolist")();
  for (Py_ssize_t j = 0; j < static_cast<Py_ssize_t>(py::len(axes)); ++j) {
    py::handle ax = axes[j];
    if (j >= k) {
      ax.attr("set_visible")(false);
      continue;
    }
    const Figure& f = panels[static_cast<size_t>(j)];
    plot_series(ax, f);
    ax.attr("set_xlabel")(f.xlabel);
    ax.attr("set_ylabel")(f.ylabel);
    ax.attr("set_title")("目标" + std::to_string(j + 1) +
                         (f.note.empty() ? "" : " (" + f.note + ")"));
    if (f.legend) ax.attr("legend")();
    if (f.grid) ax.attr("grid")(true);
  }
  figure.attr("suptitle")(first.title);
  figure.attr("tight_layout")();
  show(call, plt, figure, first.file);
}

// A figure of the targets: today's figure for one target, a panel per target for several.
template <typename MakeFigure>
void draw_targets(const Call& call, py::handle plt, const MakeFigure& of_column) {
  const Py_ssize_t k = call.sets.targets.cast<Py_ssize_t>();
  if (k == 1) {
    draw(call, plt, of_column(py::none()));
    return;
  }
  std::vector<Figure> panels;
  for (Py_ssize_t j = 0; j < std::min(k, kMostPanels); ++j) {
    panels.push_back(of_column(py::int_(j)));
  }
  advise_on_missing_font();
  steps::Step step("drawing the figure '" + panels.front().title + "'");
  with_caption_font([&] { draw_panels_in_font(call, plt, panels); });
}

// Column j of (n, k) values, or the values themselves for j None.
py::object target(const Call& call, py::handle values, py::handle j) {
  if (j.is_none()) return py::reinterpret_borrow<py::object>(values);
  py::object rows = call.lib("np").attr("asarray")(values);
  return rows[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
}

Figure true_vs_predicted(py::handle truth_values, py::handle predictions, const char* title,
                         const char* file) {
  return {.size = {8, 6},
          .series = {{py::make_tuple(truth_values, "b"), "真实值"},
                     {py::make_tuple(predictions, "r"), "预测值"}},
          .xlabel = "样本编号",
          .ylabel = "值",
          .title = title,
          .legend = true,
          .grid = true,
          .file = file};
}

Figure relative_errors(py::handle errors, const char* title, const char* file) {
  py::object positions = builtins().attr("range")(py::len(errors));
  return {.size = {8, 6},
          .kind = "bar",
          .series = {{py::make_tuple(positions, errors)}},
          .xlabel = "样本编号",
          .ylabel = "相对误差 (%)",
          .title = title,
          .grid = true,
          .file = file};
}

// Predicted against true, a point a sample, over the diagonal that a perfect
// fit would lie on; its R² said in the title.
Figure parity(const Call& call, py::handle truth_values, py::handle predictions, py::handle r2,
              const char* title, const char* file) {
  py::object np = call.lib("np");
  py::object lowest =
      builtins().attr("min")(np.attr("min")(truth_values), np.attr("min")(predictions));
  py::object highest =
      builtins().attr("max")(np.attr("max")(truth_values), np.attr("max")(predictions));
  py::list ends;
  ends.append(lowest);
  ends.append(highest);
  return {.size = {6, 6},
          .series = {{py::make_tuple(truth_values, predictions, "b."), "样本"},
                     {py::make_tuple(ends, ends, "k--"), "对角线"}},
          .xlabel = "真实值",
          .ylabel = "预测值",
          .title = title,
          .note = "R² = " + fixed4(r2),
          .legend = true,
          .grid = true,
          .file = file};
}

// (predicted - true) / true * 100, one value per sample in sample order, as
// a flat array: a column of heights is not something bar() accepts.
py::object relative_error(const Call& call, py::handle predicted, py::handle true_values) {
  return call.lib("np").attr("ravel")((predicted - true_values) / true_values * py::int_(100));
}

}  // namespace

void show(const Call& call, py::handle plt, py::handle figure, const char* file) {
  const bool saving = !call.figures.figdir.is_none();
  if (saving) {
    py::object path =
        py::module_::import("os").attr("path").attr("join")(call.figures.figdir, file);
    // Whole or not at all: a full disk leaves the last call's figure as it was.
    write_whole(path, [&](py::handle temporary) {
      figure.attr("savefig")(temporary, "format"_a = "png");
    });
  }
  plt.attr("show")("block"_a = true);
  // A loop of calls that saves its figures does not pile them up.
  if (saving) plt.attr("close")(figure);
}

void draw_figures(Call& call) {
  if (!equals(options::figflag(call), py::str("on"))) return;
  py::object plt = call.lib("plt");
  plt.attr("ion")();
  const Py_ssize_t k = call.sets.targets.cast<Py_ssize_t>();
  if (k > kMostPanels) {
    warn("the figures draw the first " + std::to_string(kMostPanels) + " of the " +
         std::to_string(k) + " targets, one panel each; the report and info['target_metrics'] "
         "hold the metrics of every target");
  }

  Figure losses{
      .size = {8, 4},
      // The epochs that ran: all of MaxEpochs unless training stopped early.
      .series = {{py::make_tuple(builtins().attr("range")(py::len(call.training.train_losses)),
                                 call.training.train_losses),
                  "训练损失"}},
      .xlabel = "迭代次数",
      .ylabel = "损失",
      .title = "损失曲线",
      .legend = true,
      .tight_layout = true,
      .file = "loss_curve.png"};
  if (py::len(call.training.val_losses) > 0) {
    // Each validation at the epoch it followed, 0 for the one before training: for a
    // whole positive interval, 0, val_freq - 1, 2 * val_freq - 1, ...
    losses.series.push_back(
        {py::make_tuple(call.training.val_epochs, call.training.val_losses), "验证损失"});
  }
  draw(call, plt, losses);
  draw_targets(call, plt, [&](py::handle j) {
    return true_vs_predicted(target(call, call.results.train_labels, j),
                             target(call, call.results.foreDataTrain, j),
                             "训练集 - 真实值 vs 预测值", "train_true_vs_predicted.png");
  });
  // Without a test set, its figures are not drawn.
  const bool test = call.sets.has_test;
  if (test) {
    draw_targets(call, plt, [&](py::handle j) {
      return true_vs_predicted(target(call, call.results.test_true, j),
                               target(call, call.results.foreData, j), "测试集 - 真实值 vs 预测值",
                               "test_true_vs_predicted.png");
    });
  }

  // A true value of 0 makes its relative error infinite (or NaN), which the
  // figure shows as it is: NumPy's warnings for it, in the division and in
  // matplotlib's arithmetic on the heights, say nothing the figure does not.
  py::object np = call.lib("np");
  with_statement(np.attr("errstate")("divide"_a = "ignore", "invalid"_a = "ignore"), [&] {
    draw_targets(call, plt, [&](py::handle j) {
      return relative_errors(relative_error(call, target(call, call.results.foreDataTrain, j),
                                            target(call, call.results.train_labels, j)),
                             "训练集相对误差", "train_relative_error.png");
    });
    if (!test) return;
    draw_targets(call, plt, [&](py::handle j) {
      return relative_errors(relative_error(call, target(call, call.results.foreData, j),
                                            target(call, call.results.test_true, j)),
                             "测试集相对误差", "test_relative_error.png");
    });
  });

  if (!call.figures.parity) return;
  // R² of target j (the set's only one for j None), as the report gave it.
  auto r2 = [](const py::list& of_set, py::handle j) {
    return of_set[j.is_none() ? py::int_(0) : py::reinterpret_borrow<py::int_>(j)];
  };
  draw_targets(call, plt, [&](py::handle j) {
    return parity(call, target(call, call.results.train_labels, j),
                  target(call, call.results.foreDataTrain, j), r2(call.results.train_r2, j),
                  "训练集 - 预测值 vs 真实值", "train_parity.png");
  });
  if (!test) return;
  draw_targets(call, plt, [&](py::handle j) {
    return parity(call, target(call, call.results.test_true, j),
                  target(call, call.results.foreData, j), r2(call.results.test_r2, j),
                  "测试集 - 预测值 vs 真实值", "test_parity.png");
  });
}

}  // namespace qm::report
