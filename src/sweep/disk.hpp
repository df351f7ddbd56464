// A full disk, told apart from every other error: wherever it lands (the
// samples, the journal, a trial's files), the sweep stops at it and says
// how to resume, rather than failing trial after trial.
#pragma once

#include "core/py.hpp"

namespace qm::sweep {

// True for the errno of a full disk: ENOSPC, or EDQUOT (a quota).
bool is_full_disk(py::handle code);

// The OSError of a full disk that `error` is, or was raised from or while
// handling (its __cause__ and __context__); None otherwise. Libraries that
// write files report a full disk in errors of their own: torch's archive
// writer, say, as a RuntimeError raised while handling the OSError.
py::object full_disk(py::handle error);

// raise OSError(code, os.strerror(code), file): a plain one, which every
// engine carries back whole (a pickled error keeps no __context__).
[[noreturn]] void raise_os_error(py::handle code, py::handle file);

}  // namespace qm::sweep
