#include "report/fonts.hpp"

#include <atomic>
#include <functional>
#include <set>
#include <string>

#include "core/host.hpp"

namespace qm::report {
namespace {

// In order of preference: Windows, macOS (two), Linux (three).
constexpr const char* kChineseFonts[] = {
    "SimHei",           "Microsoft YaHei",   "PingFang SC", "Heiti SC", "WenQuanYi Zen Hei",
    "Noto Sans CJK SC", "Source Han Sans SC"};

constexpr const char* kFontAdvice =
    "No Chinese font was found for the figure captions (SimHei, Microsoft YaHei, PingFang SC, "
    "Heiti SC, WenQuanYi Zen Hei, Noto Sans CJK SC, Source Han Sans SC); they show as boxes. "
    "Install one, for instance with 'sudo apt install fonts-wqy-zenhei' (Debian, Ubuntu) or "
    "'brew install --cask font-noto-sans-cjk-sc' (macOS), then start Python anew.";

std::atomic<bool> font_missing{false};
std::atomic<bool> advised{false};

std::set<std::string> family_names(py::handle manager) {
  std::set<std::string> names;
  for (py::handle entry : manager.attr("ttflist")) names.insert(text(entry.attr("name")));
  return names;
}

const char* first_of(const std::set<std::string>& names) {
  for (const char* font : kChineseFonts) {
    if (names.count(font) != 0) return font;
  }
  return nullptr;
}

// matplotlib's font list is a cache, built once: a font installed since is
// only among the system's font files. Adds those of the list that are there.
void add_fonts_installed_since(py::handle font_manager) {
  py::object manager = font_manager.attr("fontManager");
  std::set<std::string> known;
  for (py::handle entry : manager.attr("ttflist")) known.insert(text(entry.attr("fname")));
  for (py::handle path : font_manager.attr("findSystemFonts")()) {
    if (known.count(text(path)) != 0) continue;
    // An unreadable font file is not ours to judge.
    auto family = nothing_on_exception(
        [&] { return text(font_manager.attr("get_font")(path).attr("family_name")); });
    for (const char* font : kChineseFonts) {
      if (family == font) manager.attr("addfont")(path);
    }
  }
}

// Fonts with a single weight (WenQuanYi Zen Hei's is 500) make matplotlib log,
// for every caption, that it found no "normal" one; register the font at
// weight 400 as well.
void serve_normal_weight(py::handle manager, const char* family) {
  py::list entries = manager.attr("ttflist");
  py::object regular;
  for (py::handle entry : entries) {
    if (text(entry.attr("name")) != family) continue;
    if (equals(entry.attr("weight"), py::int_(400))) return;
    if (!regular) regular = py::reinterpret_borrow<py::object>(entry);
  }
  if (regular) {
    entries.append(py::module_::import("dataclasses").attr("replace")(regular, "weight"_a = 400));
  }
}

}  // namespace

void choose_caption_font(py::handle plt) {
  py::object font_manager = py::module_::import("matplotlib.font_manager");
  py::object manager = font_manager.attr("fontManager");
  const char* font = first_of(family_names(manager));
  if (font == nullptr) {
    add_fonts_installed_since(font_manager);
    font = first_of(family_names(manager));
  }
  // Without one, the captions keep matplotlib's own font (their characters
  // show as boxes), and the first figure says which package to install.
  font_missing = font == nullptr;
  if (font == nullptr) return;
  if (std::string(font) != "SimHei") serve_normal_weight(manager, font);
  plt.attr("rcParams")["font.family"] = font;
}

void with_caption_font(const std::function<void()>& body) {
  if (!font_missing) return body();
  // Drawing the captions in a font without their characters warns once for
  // each character; the advice on installing a font is the one warning.
  py::object warnings = py::module_::import("warnings");
  with_statement(warnings.attr("catch_warnings")(), [&] {
    warnings.attr("filterwarnings")("ignore", "message"_a = "Glyph .* missing from font",
                                    "category"_a = py::handle(PyExc_UserWarning));
    body();
  });
}

void advise_on_missing_font() {
  if (!font_missing || advised.exchange(true)) return;
  warn(kFontAdvice);
}

}  // namespace qm::report
