/*
 * Turns one signature string into what a PyMethodDef and its argument binding need. parse splits
 * the text, and parsed, doc_with_signature and parser_spec each keep their result in a cache of
 * their own through kept. Vectorcall methods pass the parsed signature to bind, while
 * parse_arguments uses the format and keyword list of parser_spec. Names and docs in the
 * definitions are pointers into these caches, so an entry must not be freed or changed.
 */
#include "core/methods.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace qm {
namespace {

std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

std::string trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// For "predict($self, X, batch_size=None)" the parameters become X and batch_size, with required =
// 1, since $self is skipped and only batch_size has a default.
Signature parse(const std::string& text) {
  const size_t open = text.find('(');
  if (open == std::string::npos || text.back() != ')') {
    throw std::logic_error("not a signature: " + text);
  }
  Signature sig;
  sig.name = text.substr(0, open);
  const std::string inside = text.substr(open + 1, text.size() - open - 2);
  bool defaults = false;
  size_t start = 0;
  // When no comma is left, top_level_comma returns the size, so start moves past it and the loop
  // ends. The empty() test keeps "f()" from yielding one nameless parameter.
  while (start <= inside.size() && !inside.empty()) {
    const size_t comma = top_level_comma(inside, start);
    const std::string part = trimmed(inside.substr(start, comma - start));
    start = comma + 1;
    // The marker is not stored itself, so the current count is the index of the parameter that
    // follows it.
    if (part == "*") sig.keyword_only = sig.parameters.size();
    if (part == "$self" || part == "/" || part == "*") continue;
    const size_t equals = part.find('=');
    // Stays true from the first default on, so required counts only the leading parameters without
    // one.
    defaults = defaults || equals != std::string::npos;
    sig.parameters.push_back(trimmed(part.substr(0, equals)));
    if (!defaults) ++sig.required;
  }
  return sig;
}

// Made once per signature and never freed: definitions point into them for
// the life of the process. The GIL serialises every caller.
template <class T, class Make>
const T& kept(std::map<const char*, const T*>& cache, const char* key, Make&& make) {
  auto found = cache.find(key);
  // make() runs before the insertion, so if it throws, the cache gains no entry and the next call
  // tries again.
  if (found == cache.end()) found = cache.emplace(key, new T(make())).first;
  return *found->second;
}

}  // namespace

const Signature& parsed(const char* signature) {
  static std::map<const char*, const Signature*> cache;
  return kept(cache, signature, [&] { return parse(signature); });
}

const char* doc_with_signature(const char* signature, const char* doc) {
  static std::map<const char*, const std::string*> cache;
  return kept(cache, signature, [&] { return std::string(signature) + "\n--\n\n" + doc; }).c_str();
}

Arguments bind(const Signature& sig, py::handle cls, PyObject* const* args, size_t nargsf,
               PyObject* kwnames) {
  const std::vector<std::string>& params = sig.parameters;
  const size_t required = sig.required;
  auto qualname = [&] {
    return py::str(cls.attr("__qualname__")).cast<std::string>() + "." + sig.name;
  };
  // nargsf may carry the vectorcall offset flag in its top bit; the macro strips it to leave the
  // count.
  const size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
  if (nargs > params.size()) {
    // Counts include self, as the interpreter counts them for methods.
    const std::string takes = required == params.size()
                                  ? plural(params.size() + 1, "positional argument")
                                  : "from " + std::to_string(required + 1) + " to " +
                                        plural(params.size() + 1, "positional argument");
    throw py::type_error(qualname() + "() takes " + takes + " but " + std::to_string(nargs + 1) +
                         (nargs + 1 == 1 ? " was" : " were") + " given");
  }
  Arguments bound(params.size());
  // These are borrowed handles: they hold no reference and are valid only while the caller's
  // argument array keeps its objects alive.
  for (size_t i = 0; i < nargs; ++i) bound[i] = args[i];

  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    const std::string key = py::str(PyTuple_GET_ITEM(kwnames, k)).cast<std::string>();
    const size_t index =
        static_cast<size_t>(std::find(params.begin(), params.end(), key) - params.begin());
    if (index == params.size()) {
      throw py::type_error(qualname() + "() got an unexpected keyword argument '" + key + "'");
    }
    // An occupied slot means the parameter was already filled by position.
    if (bound[index]) {
      throw py::type_error(qualname() + "() got multiple values for argument '" + key + "'");
    }
    // Keyword values follow the positional ones in args: with nargs = 1, the first keyword's value
    // is args[1].
    bound[index] = args[nargs + static_cast<size_t>(k)];
  }

  std::vector<std::string> missing;
  for (size_t i = 0; i < required; ++i) {
    if (!bound[i]) missing.push_back(params[i]);
  }
  if (!missing.empty()) {
    throw py::type_error(qualname() + "() missing " +
                         plural(missing.size(), "required positional argument") + ": " +
                         quoted_list(missing));
  }
  return bound;
}

namespace detail {

const ParserSpec& parser_spec(const char* signature) {
  static std::map<const char*, const ParserSpec*> cache;
  return kept(cache, signature, [&] {
    const Signature& sig = parsed(signature);
    ParserSpec spec;
    for (size_t i = 0; i < sig.parameters.size(); ++i) {
      // Points into the cached Signature, whose strings outlive the spec.
      spec.keywords.push_back(const_cast<char*>(sig.parameters[i].c_str()));
      // The marks go in before their parameter's "O", so predict gives "O|O:predict"; without
      // defaults i never reaches required and no "|" is written.
      if (i == sig.required) spec.format += '|';
      if (i == sig.keyword_only) spec.format += '$';
      spec.format += 'O';
    }
    spec.keywords.push_back(nullptr);
    spec.format += ":" + sig.name;
    return spec;
  });
}

}  // namespace detail

PyMethodDef function_definition(const char* signature, const char* doc, PyCFunction function,
                                int flags) {
  return {parsed(signature).name.c_str(), function, flags, doc_with_signature(signature, doc)};
}

}  // namespace qm
