// Files the module writes over: whole or not at all.
#pragma once

#include <functional>

#include "core/py.hpp"

namespace qm {

// Writes the file at `path` (a str, bytes or os.PathLike) whole or not at all.
// write(temporary) fills a new file beside it, in the same folder (a str
// path that keeps path's suffix, so writers that go by the suffix write the
// same format); once write has returned, the file is flushed to the disk and
// takes path's place in one step (os.replace), keeping the mode of the file it
// replaces (a new one gets open()'s, 0o666 less the umask). A write that fails
// (a full disk, an error of the writer, Ctrl-C) removes the new file and
// leaves an existing one as it was. A symbolic link is followed: its target is
// replaced, the link kept. A path that is there but not a regular file (a
// folder, /dev/null, a pipe) is handed to write as it is, so its own error
// or use stays what open(path) gives. A folder that cannot be written in is
// an OSError naming `path`, as open(path) would name it.
void write_whole(py::handle path, const std::function<void(py::handle)>& write);

}  // namespace qm
