#include "core/progress.hpp"

#include <string>

#include "core/host.hpp"

namespace qm {

Progress::Progress(const Call& call, const std::string& desc, py::handle total, const char* unit) {
  // disable=None: tqdm's own choice; a non-terminal stream gets nothing.
  py::object disable = call.choices.verbose ? py::object(py::none()) : py::object(py::bool_(true));
  py::object bar = call.lib("tqdm")("total"_a = total, "desc"_a = desc, "unit"_a = unit,
                                    "leave"_a = false, "disable"_a = disable);
  if (truth(bar.attr("disable"))) {
    bar.attr("close")();
    return;
  }
  bar_ = std::move(bar);
}

void Progress::advance(Py_ssize_t steps) {
  if (bar_) bar_.attr("update")(steps);
}

void Progress::close() {
  if (!bar_) return;
  py::object bar = std::move(bar_);
  bar.attr("close")();
}

Progress::~Progress() {
  if (!bar_) return;
  // On the way out of an error: the error in flight is the one that counts.
  try {
    close();
  } catch (...) {
  }
}

}  // namespace qm
