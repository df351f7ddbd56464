/*
 * Maps a vectorcall's flat argument array onto a fixed list of parameters, with a TypeError for a
 * call that does not fit. Positional values fill the slots from the left, keywords fill theirs by
 * name, and then the required slots are checked for gaps. An empty handle marks a slot not given
 * yet, which is how both duplicates and gaps are found.
 */
#include "core/arguments.hpp"

#include <algorithm>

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

}  // namespace

std::vector<py::handle> bind_arguments(const std::string& qualname,
                                       std::initializer_list<const char*> names,
                                       PyObject* const* args, size_t nargsf, PyObject* kwnames,
                                       size_t required) {
  const std::vector<const char*> params(names);
  // The default of SIZE_MAX becomes the parameter count here, which keeps the loop over required
  // slots within bound.
  required = std::min(required, params.size());
  // nargsf may carry the vectorcall offset flag in its top bit; the macro strips it.
  const size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
  if (nargs > params.size()) {
    // Counts include self, as the interpreter counts them for methods.
    const std::string takes = required == params.size()
                                  ? plural(params.size() + 1, "positional argument")
                                  : "from " + std::to_string(required + 1) + " to " +
                                        plural(params.size() + 1, "positional argument");
    // With two parameters, one required, three positional values give "takes from 2 to 3
    // positional arguments but 4 were given".
    throw py::type_error(qualname + "() takes " + takes + " but " + std::to_string(nargs + 1) +
                         (nargs + 1 == 1 ? " was" : " were") + " given");
  }
  std::vector<py::handle> bound(params.size());
  for (size_t i = 0; i < nargs; ++i) bound[i] = args[i];

  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    const std::string key = py::str(PyTuple_GET_ITEM(kwnames, k)).cast<std::string>();
    size_t index = 0;
    while (index < params.size() && key != params[index]) ++index;
    if (index == params.size()) {
      throw py::type_error(qualname + "() got an unexpected keyword argument '" + key + "'");
    }
    if (bound[index]) {
      throw py::type_error(qualname + "() got multiple values for argument '" + key + "'");
    }
    // Keyword values follow the positional ones in args: after one positional value, the first
    // keyword's is args[1].
    bound[index] = args[nargs + static_cast<size_t>(k)];
  }

  std::vector<std::string> missing;
  for (size_t i = 0; i < required; ++i) {
    // None passed by the caller counts as given; only an empty handle is missing.
    if (!bound[i]) missing.emplace_back(params[i]);
  }
  if (!missing.empty()) {
    throw py::type_error(qualname + "() missing " +
                         plural(missing.size(), "required positional argument") + ": " +
                         quoted_list(missing));
  }
  return bound;
}

}  // namespace qm
