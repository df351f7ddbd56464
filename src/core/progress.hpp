// A progress bar on standard error for long work: tqdm's, through the
// module's name `tqdm` (tqdm.auto.tqdm), which shows itself only where
// standard error is a terminal, or as a notebook's widget, as tqdm decides.
// Standard output is never touched. options['Verbose'] false turns bars off.
#pragma once

#include "core/call.hpp"

namespace qm {

class Progress {
 public:
  // A bar of `total` steps (`unit`, e.g. "batch"), that leaves no line behind.
  Progress(const Call& call, const std::string& desc, py::handle total, const char* unit);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Closes the bar if close() was not reached (an error on the way out).
  ~Progress();

  void advance(Py_ssize_t steps = 1);
  void close();

 private:
  py::object bar_;  // empty when tqdm shows nothing: then nothing is called per step
};

}  // namespace qm
