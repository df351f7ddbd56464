// A full disk's errors: ENOSPC and EDQUOT, known here only.
#include "sweep/disk.hpp"

#include <cerrno>

#include "core/host.hpp"

namespace qm::sweep {

bool is_full_disk(py::handle code) {
  return equals(code, py::int_(ENOSPC)) || equals(code, py::int_(EDQUOT));
}

py::object full_disk(py::handle error) {
  py::handle os_error(PyExc_OSError);
  py::object seen = py::list();
  // Follows one link per step, from the outermost error inwards, and ends with None when an error
  // has neither cause nor context.
  for (py::object e = py::reinterpret_borrow<py::object>(error); !e.is_none();) {
    if (contains(seen, e)) break;  // a chain that loops
    seen.attr("append")(e);
    // The type test comes first: other exceptions need not have an errno.
    if (PyObject_IsInstance(e.ptr(), os_error.ptr()) == 1 && is_full_disk(e.attr("errno"))) {
      return e;
    }
    py::object cause = e.attr("__cause__");
    // An explicit cause wins; the context is followed only without one.
    e = cause.is_none() ? py::object(e.attr("__context__")) : cause;
  }
  return py::none();
}

void raise_os_error(py::handle code, py::handle file) {
  py::object error =
      builtins().attr("OSError")(code, py::module_::import("os").attr("strerror")(code), file);
  // OSError's constructor picks a subclass by errno (ENOENT gives FileNotFoundError), so the type
  // is read from the instance.
  py::set_error(py::type::handle_of(error), error);
  throw py::error_already_set();
}

}  // namespace qm::sweep
