/*
 * Applies Python's operators and builtins to the caller's objects, so caller code such as __eq__,
 * __bool__ or __iter__ may run inside these helpers and may raise. The four comparisons go through
 * compare and then truth. Errors leave as C++ exceptions, which the header's catching templates or
 * the boundary pair take up.
 */
#include "core/host.hpp"

namespace qm {
namespace {

// A rich comparison may return any object, such as an array, so its truth is tested as a second
// step that can itself raise.
bool compare(py::handle a, py::handle b, int op) {
  return truth(checked(PyObject_RichCompare, a.ptr(), b.ptr(), op));
}

}  // namespace

bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool not_equals(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
bool greater(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool less_equal(py::handle a, py::handle b) { return compare(a, b, Py_LE); }

bool truth(py::handle v) { return checked(PyObject_IsTrue, v.ptr()) != 0; }

bool is_exactly(py::handle v, py::handle cls) { return py::type::handle_of(v).is(cls); }

bool contains(py::handle container, py::handle key) {
  return checked(PySequence_Contains, container.ptr(), key.ptr()) != 0;
}

py::object remainder(py::handle a, py::handle b) {
  return checked(PyNumber_Remainder, a.ptr(), b.ptr());
}

py::object as_index(py::handle v) { return checked(PyNumber_Index, v.ptr()); }

py::object length(py::handle v) { return py::int_(py::len(v)); }

std::vector<py::object> unpack(py::handle v, size_t n) {
  // Mirrors the interpreter's unpack_iterable, messages included.
  auto iter = py::reinterpret_steal<py::object>(PyObject_GetIter(v.ptr()));
  if (!iter) {
    // Only a value with neither tp_iter nor the sequence protocol gets the rewritten message; a
    // TypeError raised inside the caller's own __iter__ passes on unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v.ptr())->tp_iter == nullptr &&
        !PySequence_Check(v.ptr())) {
      PyErr_Clear();
      throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(v.ptr())->tp_name +
                           " object");
    }
    throw py::error_already_set();
  }
  std::vector<py::object> items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    py::object item = checked(PyIter_Next, iter.ptr());
    // Null without an error means the iterator ran out: two items unpacked with n = 3 stop at i =
    // 2, giving "expected 3, got 2".
    if (!item) {
      throw py::value_error("not enough values to unpack (expected " + std::to_string(n) +
                            ", got " + std::to_string(i) + ")");
    }
    items.push_back(std::move(item));
  }
  // One step past n detects a surplus, so even an endless iterator is asked for just n + 1 items.
  if (checked(PyIter_Next, iter.ptr())) {
    throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
  }
  return items;
}

py::object tail(py::handle v, Py_ssize_t start) {
  return v[py::slice(py::int_(start), py::none(), py::none())];
}

std::string text(py::handle v) { return py::str(v).cast<std::string>(); }

std::string short_repr(py::handle v) {
  // reprlib's limits, but for an object's own repr: 30 characters cut most
  // of a class name off.
  py::object shortened = py::module_::import("reprlib").attr("Repr")();
  shortened.attr("maxother") = 80;
  return shortened.attr("repr")(v).cast<std::string>();
}

bool is_text(py::handle v) {
  return PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr());
}

std::string text_of_error(py::error_already_set& e) {
  // str() of the error may run caller code that raises; the type's name then stands in for it.
  auto said = nothing_on_exception([&] { return text(e.value()); });
  return said ? *said : text(py::type::handle_of(e.value()).attr("__name__"));
}

void refuse_from(py::error_already_set& e, const std::string& message) {
  // Sets the ValueError, with e as its cause, as the current Python error; the error_already_set
  // constructed next picks it up from there.
  py::raise_from(e, PyExc_ValueError, message.c_str());
  throw py::error_already_set();
}

std::string fixed4(py::handle v) { return builtins().attr("format")(v, ".4f").cast<std::string>(); }

std::string formatted(py::handle v) { return builtins().attr("format")(v).cast<std::string>(); }

void print_line(const std::string& line) { builtins().attr("print")(py::str(line)); }

void warn(const std::string& message) {
  py::module_::import("warnings").attr("warn")(message, py::handle(PyExc_UserWarning), 1);
}

py::module_ builtins() { return py::module_::import("builtins"); }

}  // namespace qm
