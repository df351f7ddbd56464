// The entries the interpreter calls, each declared once.
//
// A method of a class the module makes is one row {signature, doc, impl}.
// The signature, "predict($self, X, batch_size=None)", is the first line of
// the method's doc (inspect.signature reads it, and torch.export needs it; the
// interpreter strips it, with the "--" line, from __doc__), and it names the
// parameters that the arguments are bound to: as torch's argument parser
// takes one signature string per entry and derives the parsing from it. One
// template wraps impl in the boundary pair. A module-level function is one
// signature and doc the same way.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/boundary.hpp"
#include "core/py.hpp"

namespace qm {

// The arguments after self, in the signature's order; an optional one that
// was not given is an empty handle.
using Arguments = std::vector<py::handle>;

struct Method {
  // "name($self, a, b=None)": a parameter with a default may be left out.
  const char* signature;
  // The docstring after the signature ("" for none).
  const char* doc;
  // The work; `cls` is the class that defines the method (METH_METHOD).
  py::object (*impl)(py::handle self, py::handle cls, const Arguments& args);
};

// A signature taken apart.
struct Signature {
  std::string name;
  std::vector<std::string> parameters;  // without $self and the "/" and "*" markers
  size_t required = 0;                  // the leading ones without a default
  size_t keyword_only = SIZE_MAX;       // the first after "*", if any
};

// The first comma of `text` from `start` on that no bracket or quote
// encloses (a default may be a tuple: "cLayer=((3, 3), (1, 1))"); its size
// when there is none.
constexpr size_t top_level_comma(std::string_view text, size_t start) {
  int depth = 0;
  char quote = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return text.size();
}

// The number of parameters of a signature, at compile time: its parts
// without $self and the "/" and "*" markers.
constexpr size_t arity(std::string_view signature) {
  const size_t open = signature.find('(');
  std::string_view inside = signature.substr(open + 1, signature.size() - open - 2);
  size_t n = 0;
  while (!inside.empty()) {
    const size_t comma = top_level_comma(inside, 0);
    std::string_view part = inside.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part != "*" && part != "/" && part != "$self") ++n;
    inside.remove_prefix(std::min(comma + 1, inside.size()));
  }
  return n;
}

// `signature` taken apart once per process, and kept.
const Signature& parsed(const char* signature);
// signature, the "--" line, then doc: what a PyMethodDef's ml_doc holds.
// Kept for the process, as the definitions that point at it.
const char* doc_with_signature(const char* signature, const char* doc);

// Binds vectorcall arguments (nargsf positional, then the keywords named in
// kwnames) to the parameters of `sig`; errors read as the interpreter's own,
// naming the method as <cls.__qualname__>.<name>.
Arguments bind(const Signature& sig, py::handle cls, PyObject* const* args, size_t nargsf,
               PyObject* kwnames);

// A C function of any of the interpreter's calling conventions as the
// PyCFunction that a PyMethodDef holds.
template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

namespace detail {

template <const Method& m>
PyObject* method_entry(PyObject* self, PyTypeObject* cls, PyObject* const* args, size_t nargsf,
                       PyObject* kwnames) {
  QM_BEGIN
  py::handle owner(reinterpret_cast<PyObject*>(cls));
  const Arguments bound = bind(parsed(m.signature), owner, args, nargsf, kwnames);
  return m.impl(self, owner, bound).release().ptr();
  QM_END(nullptr)
}

template <const Method& m>
PyMethodDef definition_of() {
  // A method gets its defining class and its arguments as a vector with keyword names.
  return {parsed(m.signature).name.c_str(), as_cfunction(&method_entry<m>),
          METH_METHOD | METH_FASTCALL | METH_KEYWORDS, doc_with_signature(m.signature, m.doc)};
}

}  // namespace detail

// The PyMethodDefs of `methods`, made once and kept for the process: the
// method descriptors made from them point into them.
template <const Method&... methods>
std::span<PyMethodDef> method_table() {
  static PyMethodDef definitions[] = {detail::definition_of<methods>()...};
  return definitions;
}

namespace detail {
// The keyword list and format string of PyArg_ParseTupleAndKeywords for
// `signature`: "O" a parameter, "|" before the first with a default, "$"
// before the first keyword-only one. Made once per signature and kept.
struct ParserSpec {
  std::vector<char*> keywords;  // null-terminated
  std::string format;
};
const ParserSpec& parser_spec(const char* signature);
}  // namespace detail

// Binds a METH_VARARGS | METH_KEYWORDS call to the N parameters of
// `signature` with the interpreter's own parser, so that binding errors read
// exactly as for any builtin. False with the error set; a parameter that was
// left out stays null.
template <size_t N>
bool parse_arguments(const char* signature, PyObject* args, PyObject* kwargs,
                     std::array<PyObject*, N>& out) {
  const detail::ParserSpec& spec = detail::parser_spec(signature);
  return std::apply(
      [&](auto&... slot) {
        return PyArg_ParseTupleAndKeywords(args, kwargs, spec.format.c_str(),
                                           const_cast<char**>(spec.keywords.data()), &slot...) != 0;
      },
      out);
}

// The PyMethodDef of a module-level function of the calling convention `flags`.
PyMethodDef function_definition(const char* signature, const char* doc, PyCFunction function,
                                int flags);

}  // namespace qm
