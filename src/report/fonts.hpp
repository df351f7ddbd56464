// The font of the Chinese captions: SimHei where it is installed, else the
// first installed of a few common Chinese fonts.
#pragma once

#include <pybind11/pybind11.h>

namespace qm::report {
namespace py = pybind11;

// Sets plt.rcParams["font.family"]; run once, at import.
void choose_caption_font(py::handle plt);
// Before a figure: where no Chinese font was found, one UserWarning per
// process saying which package to install.
void advise_on_missing_font();

}  // namespace qm::report
