// torch's thread pool (OpenMP's) does not survive a fork: a process forked
// after torch worked on several threads waits forever in its first parallel
// region (a convolution, say). Linux's multiprocessing and
// concurrent.futures fork by default. The module cannot make the pool
// survive; it can say so in the child, once, instead of leaving it to hang
// in silence.
#pragma once

#include "core/py.hpp"

namespace qm {

// The module's lock of a network's exports, export() and export_onnx() (a
// threading.RLock), which a child forked while a thread held it would never
// see released: _after_fork makes it anew.
constexpr const char* kExportLock = "_export_lock";

// Notes that torch is about to work here on more than one thread, if it is;
// the thread count is read, never set.
void note_torch_threads(py::handle module);
// The module-level function _after_fork, which os.register_at_fork calls in
// every child: a UserWarning there when torch had worked on several threads,
// and kExportLock made anew.
PyMethodDef after_fork_definition();
// At import, once the function is the module's.
void warn_in_forked_children(py::handle module);

}  // namespace qm
