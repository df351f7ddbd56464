// The font of the Chinese captions: SimHei where it is installed, else the
// first installed of a few common Chinese fonts, else matplotlib's own.
#pragma once

#include <functional>

#include "core/py.hpp"

namespace qm::report {

// Sets plt.rcParams["font.family"]; run once, at import.
void choose_caption_font(py::handle plt);
// Runs body, which draws captions; where no Chinese font was found, without
// matplotlib's warning for each character the font lacks.
void with_caption_font(const std::function<void()>& body);
// Before a figure: where no Chinese font was found, one UserWarning per
// process saying which package to install.
void advise_on_missing_font();

}  // namespace qm::report
