// The sweep's own journal file: read through once before Optuna replays it,
// so that what a crash left at its end does not cost the whole study.
#pragma once

#include <string>

#include "core/py.hpp"

namespace qm::sweep {

// optuna.storages.JournalStorage over the journal file at `path`, once the
// file has been checked line by line. A last line that is no whole record
// (a write cut short by a crash or a full disk, or anything appended) is cut
// off and kept beside the journal in path.torn-<time>, with a warning naming
// both files: Optuna's file backend skips such a line when it reads, but
// appends after it, and the next record would join it into a damaged line.
// A damaged line before the last is refused with a ValueError naming the
// file and the line, and the file is left as it is.
py::object journal_storage(py::handle optuna, const std::string& path);

}  // namespace qm::sweep
