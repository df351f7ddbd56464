// Host-side semantics for the values a call passes through.
//
// Caller values stay Python objects; these helpers apply the interpreter's own
// operators to them so that comparisons, arithmetic, truth values and errors
// are exactly those a Python script would see.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/py.hpp"

namespace qm {

// A float64 of this magnitude or more becomes infinite as a float32, as the
// network's tensors hold numbers: it lies halfway between float32's largest
// value, 2**128 - 2**104, and 2**128, and the tie rounds to the even 2**128.
constexpr double kFloat32Overflow = 3.4028235677973366e38;  // 2**128 - 2**103

// bool(a == b): the host's == followed by its truth test.
bool equals(py::handle a, py::handle b);
// bool(a != b)
bool not_equals(py::handle a, py::handle b);
// bool(a > b)
bool greater(py::handle a, py::handle b);
// bool(a <= b)
bool less_equal(py::handle a, py::handle b);
// bool(v)
bool truth(py::handle v);
// type(v) is cls
bool is_exactly(py::handle v, py::handle cls);
// key in container
bool contains(py::handle container, py::handle key);
// a % b with the host's number protocol
py::object remainder(py::handle a, py::handle b);
// operator.index(v)
py::object as_index(py::handle v);
// len(v) as a host int
py::object length(py::handle v);
// a, b, ... = v: the interpreter's unpacking, with its messages
std::vector<py::object> unpack(py::handle v, size_t n);
// v[start:]
py::object tail(py::handle v, Py_ssize_t start);
// str(v)
std::string text(py::handle v);
// repr(v) kept short, as reprlib shortens it: how every message shows a
// caller's value, so that no value, however large or self-referring, makes a
// message long or slow to write.
std::string short_repr(py::handle v);
// isinstance(v, (str, bytes, bytearray))
bool is_text(py::handle v);
// format(v, ".4f")
std::string fixed4(py::handle v);
// format(v), as f"{v}" writes it
std::string formatted(py::handle v);
// print(line): one call of the host's print, so redirection of sys.stdout works
void print_line(const std::string& line);
// warnings.warn(message, UserWarning, stacklevel=1): the caller's line that
// called into the module.
void warn(const std::string& message);
// The builtins module of the running interpreter.
py::module_ builtins();

// body(key, value) for each item of a dict, as a for loop over d.items()
// walks it: key and value held while body runs (body may run caller code
// that changes the dict), and the interpreter's RuntimeError when the dict
// changes size meanwhile.
template <class Body>
void for_each_item(py::handle dict, Body&& body) {
  const Py_ssize_t size = PyDict_Size(dict.ptr());
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
    auto k = py::reinterpret_borrow<py::object>(key);
    auto v = py::reinterpret_borrow<py::object>(value);
    body(k, v);
    if (PyDict_Size(dict.ptr()) != size) {
      raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
  }
}

// The ways of catching. Each catches the interpreter's ordinary errors (an
// Exception) at the most; KeyboardInterrupt, SystemExit and the like always
// pass, so that Ctrl-C ends a call wherever it lands.

// f(), or nothing when it raises an Exception: for the checks that leave what
// they cannot read to the stage that uses it, whose library then says what
// is wrong.
template <class F>
auto nothing_on_exception(F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
}

// str(e) of a raised error; its type's name when str() raises an Exception.
std::string text_of_error(py::error_already_set& e);

// raise ValueError(message) from e, for a check that says in the caller's
// terms why a value cannot be used; e stays the cause in the traceback.
[[noreturn]] void refuse_from(py::error_already_set& e, const std::string& message);

// f(); an Exception it raises becomes the ValueError message(reason), with
// that error as its cause, reason being its str().
template <class F, class M>
auto refused_on_exception(F&& f, M&& message) -> decltype(f()) {
  try {
    return f();
  } catch (const py::builtin_exception& b) {
    // The helpers' own errors in the interpreter's words (unpack's, say).
    b.set_error();
    py::error_already_set e;
    refuse_from(e, message(text_of_error(e)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    refuse_from(e, message(text_of_error(e)));
  }
}

// Runs body inside `with cm:`. Every error, of any kind, reaches __exit__, and
// passes on unless __exit__ returns a true value, as the with statement does.
template <class Body>
void with_statement(py::handle cm, Body&& body) {
  py::object exit = cm.attr("__exit__");
  cm.attr("__enter__")();
  try {
    body();
  } catch (py::error_already_set& e) {
    // An error raised by a builtin called from here has no traceback yet.
    py::handle trace = e.trace();
    if (!trace) trace = Py_None;
    if (!truth(exit(e.type(), e.value(), trace))) throw;
    return;
  } catch (...) {
    exit(py::none(), py::none(), py::none());
    throw;
  }
  exit(py::none(), py::none(), py::none());
}

}  // namespace qm
