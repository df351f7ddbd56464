/*
 * Passes a fact across a fork in a module attribute: note_torch_threads stores the thread count in
 * the parent, the child inherits it, and _after_fork, run there by the hook, warns from it.
 */
#include "core/fork.hpp"

#include <string>

#include "core/boundary.hpp"
#include "core/host.hpp"
#include "core/methods.hpp"

namespace qm {
namespace {

constexpr const char* kThreads = "_torch_threads_used";

// METH_NOARGS: the module, and nothing.
PyObject* after_fork(PyObject* module, PyObject* /*unused*/) {
  // The lock comes before the warning, which a warnings filter can turn into an exception.
  QM_BEGIN
  if (py::hasattr(module, kExportLock)) {
    py::setattr(module, kExportLock, py::module_::import("threading").attr("RLock")());
  }
  py::object threads = py::getattr(module, kThreads, py::none());
  if (!threads.is_none()) {
    warn("this process is a fork of one in which torch worked on " + text(threads) +
         " threads; torch's thread pool does not survive a fork, so torch's work here may "
         "never return. Start worker processes with the 'spawn' or 'forkserver' method: "
         "multiprocessing.get_context('spawn'), or ProcessPoolExecutor(mp_context="
         "multiprocessing.get_context('spawn'))");
  }
  Py_RETURN_NONE;
  QM_END(nullptr)
}

}  // namespace

void note_torch_threads(py::handle module) {
  py::object threads = module.attr("torch").attr("get_num_threads")();
  // A count of 1 leaves an earlier note standing: after 8, then 1, a child still warns of 8.
  if (greater(threads, py::int_(1))) module.attr(kThreads) = threads;
}

PyMethodDef after_fork_definition() {
  return function_definition("_after_fork()", "", as_cfunction(after_fork), METH_NOARGS);
}

void warn_in_forked_children(py::handle module) {
  // Looked up once, here: rebinding _after_fork later does not change the hook.
  py::module_::import("os").attr("register_at_fork")("after_in_child"_a =
                                                         module.attr("_after_fork"));
}

}  // namespace qm
