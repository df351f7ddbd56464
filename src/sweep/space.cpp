#include "sweep/space.hpp"

#include <algorithm>

#include "core/host.hpp"
#include "core/options.hpp"

namespace qm::sweep {
namespace {

constexpr const char* kTables[] = {"cLayer", "poolingLayer", "fcLayer", "layers"};

bool is_table(const std::string& name) {
  return std::find(std::begin(kTables), std::end(kTables), name) != std::end(kTables);
}
bool is_option(const std::string& name) {
  const std::vector<std::string> keys = options::option_keys();
  return std::find(keys.begin(), keys.end(), name) != keys.end();
}
// The trial's figures go to its own folder: figdir is the sweep's to set.
bool is_setting(const std::string& name) {
  const std::vector<std::string> keys = options::setting_keys();
  return name != "figdir" && std::find(keys.begin(), keys.end(), name) != keys.end();
}

// None, bool, int, float and str are Optuna's categorical choices as they stand.
bool is_scalar(py::handle v) {
  return v.is_none() || PyBool_Check(v.ptr()) || PyLong_CheckExact(v.ptr()) ||
         PyFloat_CheckExact(v.ptr()) || PyUnicode_CheckExact(v.ptr());
}

// A choice as Optuna stores it: the scalar itself, or the JSON text of its
// plain form ("[[3, 3, 16, 1, 1]]"), or its repr where JSON has no form for it.
py::object encoded(py::handle v) {
  if (is_scalar(v)) return py::reinterpret_borrow<py::object>(v);
  py::object json = py::module_::import("json");
  py::object plain = Space::plain(v);
  if (auto text = nothing_on_exception([&] { return py::object(json.attr("dumps")(plain)); })) {
    return *text;
  }
  return py::repr(v);
}

std::string name_of(py::handle key, const std::string& where) {
  if (!PyUnicode_Check(key.ptr())) {
    raise(PyExc_ValueError, where + " has the key " + short_repr(key) +
                                ": a space's names are strings (cLayer, poolingLayer, fcLayer, "
                                "layers, or an option or setting key)");
  }
  return py::str(key).cast<std::string>();
}

bool is_distribution(py::handle v) {
  py::object base = py::module_::import("optuna.distributions").attr("BaseDistribution");
  return PyObject_IsInstance(v.ptr(), base.ptr()) == 1;
}

}  // namespace

Space::Space(py::handle space, bool grid) {
  if (!PyDict_Check(space.ptr())) {
    if (!PyCallable_Check(space.ptr())) {
      raise(PyExc_TypeError,
            "sweep() argument 'space' must be a dict of names to choices or a callable "
            "space(trial), got " +
                short_repr(space));
    }
    if (grid) {
      raise(PyExc_ValueError,
            "sweep() argument 'space' is a callable, and sampler 'grid' needs a dict of lists");
    }
    function_ = py::reinterpret_borrow<py::object>(space);
    return;
  }
  if (PyDict_Size(space.ptr()) == 0) raise(PyExc_ValueError, "sweep() argument 'space' is empty");
  check_names(space, "space");
  py::object optuna_categorical =
      py::module_::import("optuna.distributions").attr("CategoricalDistribution");
  for_each_item(space, [&](py::handle key, py::handle value) {
    Dimension d;
    d.name = name_of(key, "space");
    const std::string where = "space['" + d.name + "']";
    if (is_distribution(value)) {
      if (grid) {
        raise(PyExc_ValueError, where + " is a distribution, " + short_repr(value) +
                                    ", and sampler 'grid' takes lists of choices only");
      }
      if (is_table(d.name)) {
        raise(PyExc_ValueError,
              where + " is a distribution: the tables take lists of choices only");
      }
      d.distribution = py::reinterpret_borrow<py::object>(value);
      dimensions_.push_back(std::move(d));
      return;
    }
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) {
      raise(PyExc_ValueError, where + " must be a list of choices or an Optuna distribution, got " +
                                  short_repr(value));
    }
    py::list texts;
    for (py::handle choice : value) {
      if (d.name == "layers") {
        const bool pair =
            (PyList_Check(choice.ptr()) || PyTuple_Check(choice.ptr())) && py::len(choice) == 2;
        if (!pair) {
          raise(PyExc_ValueError,
                where + " holds (cLayer, poolingLayer) pairs, got " + short_repr(choice));
        }
      }
      py::object code = encoded(choice);
      if (contains(texts, code)) {
        raise(PyExc_ValueError, where + " has the choice " + short_repr(choice) + " twice");
      }
      texts.append(code);
      d.originals.push_back(py::reinterpret_borrow<py::object>(choice));
    }
    if (d.originals.empty()) raise(PyExc_ValueError, where + " is an empty list of choices");
    d.encoded = texts;
    d.distribution = optuna_categorical(texts);
    dimensions_.push_back(std::move(d));
  });
}

py::dict Space::distributions() const {
  py::dict out;
  for (const Dimension& d : dimensions_) out[py::str(d.name)] = d.distribution;
  return out;
}

py::dict Space::grid() const {
  py::dict out;
  for (const Dimension& d : dimensions_) out[py::str(d.name)] = d.encoded;
  return out;
}

size_t Space::grid_size() const {
  size_t n = 1;
  for (const Dimension& d : dimensions_) n *= d.originals.size();
  return n;
}

py::dict Space::overrides(py::handle trial) const {
  if (by_run()) {
    py::object got = function_(trial);
    if (!PyDict_Check(got.ptr())) {
      raise(PyExc_ValueError,
            "space(trial) must return a dict of overrides, got " + short_repr(got));
    }
    check_names(got, "space(trial)");
    return got;
  }
  py::object params = trial.attr("params");
  py::dict out;
  for (const Dimension& d : dimensions_) {
    py::object value = params[py::str(d.name)];
    if (d.listed()) {
      const auto index = d.encoded.attr("index")(value).cast<size_t>();
      out[py::str(d.name)] = d.originals[index];
    } else {
      out[py::str(d.name)] = value;
    }
  }
  return out;
}

py::dict Space::first_overrides() const {
  py::dict out;
  for (const Dimension& d : dimensions_) {
    if (d.listed()) {
      out[py::str(d.name)] = d.originals.front();
    } else if (py::hasattr(d.distribution, "low")) {
      out[py::str(d.name)] = d.distribution.attr("low");
    } else if (py::hasattr(d.distribution, "choices")) {
      out[py::str(d.name)] = d.distribution.attr("choices")[py::int_(0)];
    }
  }
  return out;
}

py::dict Space::overrides_with(size_t d, py::handle value) const {
  py::dict out = first_overrides();
  out[py::str(dimensions_.at(d).name)] = value;
  return out;
}

py::object Space::plain(py::handle value) {
  if (py::hasattr(value, "tolist") && !is_scalar(value)) {
    py::module_ np = py::module_::import("numpy");
    if (py::isinstance(value, np.attr("ndarray")) || py::isinstance(value, np.attr("generic"))) {
      return value.attr("tolist")();
    }
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    py::list out;
    for (py::handle item : value) out.append(plain(item));
    return out;
  }
  if (PyDict_Check(value.ptr())) {
    py::dict out;
    for_each_item(value, [&](py::handle k, py::handle v) { out[k] = plain(v); });
    return out;
  }
  return py::reinterpret_borrow<py::object>(value);
}

CallArguments Space::apply(const CallArguments& base, py::handle overrides) {
  CallArguments out = base;
  // Copies: py::dict(d) would be d itself.
  out.options = base.options.attr("copy")();
  out.setting = base.setting.attr("copy")();
  for_each_item(overrides, [&](py::handle key, py::handle value) {
    const std::string name = py::str(key).cast<std::string>();
    py::object v = py::reinterpret_borrow<py::object>(value);
    if (name == "layers") {
      std::vector<py::object> pair = unpack(v, 2);
      out.cLayer = pair[0];
      out.poolingLayer = pair[1];
    } else if (name == "cLayer") {
      out.cLayer = v;
    } else if (name == "poolingLayer") {
      out.poolingLayer = v;
    } else if (name == "fcLayer") {
      out.fcLayer = v;
    } else if (is_option(name)) {
      out.options[key] = v;
    } else {
      out.setting[key] = v;
    }
  });
  return out;
}

void Space::check_names(py::handle overrides, const std::string& where) {
  py::list known;
  for (const char* t : kTables) known.append(t);
  for (const std::string& k : options::option_keys()) known.append(k);
  for (const std::string& k : options::setting_keys()) {
    if (is_setting(k)) known.append(k);
  }
  bool layers = false, table = false;
  for_each_item(overrides, [&](py::handle key, py::handle) {
    const std::string name = name_of(key, where);
    if (is_table(name) || is_option(name) || is_setting(name)) {
      layers = layers || name == "layers";
      table = table || name == "cLayer" || name == "poolingLayer";
      return;
    }
    py::list close = py::module_::import("difflib").attr("get_close_matches")(key, known, 1);
    const std::string hint = name == "figdir"
                                 ? ": every trial's figures go to its own folder in outdir"
                             : close.empty() ? ""
                                             : "; did you mean '" + text(close[0]) + "'?";
    raise(PyExc_ValueError,
          where + " has the name '" + name +
              "', which is not cLayer, poolingLayer, fcLayer, layers, or an option or setting "
              "key" +
              hint);
  });
  if (layers && table) {
    raise(PyExc_ValueError, where +
                                " sets 'layers' and also cLayer or poolingLayer: 'layers' holds "
                                "(cLayer, poolingLayer) pairs, so give one or the other");
  }
}

}  // namespace qm::sweep
