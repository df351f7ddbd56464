// A trial's files, for a worker that shares no disk with the driver (Dask,
// Ray): the worker runs the trial in a folder of its own and sends the
// files back with its record; the driver writes them into outdir/trial-N,
// so that nothing is ever read from a worker's disk later.
#pragma once

#include <string>

#include "core/py.hpp"

namespace qm::sweep {

// The record's key for the files a worker sends back: {name: bytes}, the
// names relative to the trial's folder, '/' between folders. Not a key of
// the stored record.
inline constexpr const char* kFilesKey = "files";

// A new folder of this process's own for one trial, in its temporary folder.
std::string own_folder();

// {name: bytes} of every file under `folder`, which is then removed.
py::dict take_files(const std::string& folder);

// Each of `files` into `folder` (made when missing), each whole or not at
// all (core/files.hpp). A name that
// would lead outside `folder` (absolute, or through '..') is refused with a
// ValueError: the names come from another machine.
void place_files(const std::string& folder, py::handle files);

}  // namespace qm::sweep
