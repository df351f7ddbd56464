/*
 * Turns the search space a caller wrote into what Optuna can sample, and Optuna's picks back into
 * the caller's own objects. The constructor checks a dict's names and gives each listed choice a
 * code, a scalar or a JSON text. The codes, the original objects and the lookup from code to index
 * share one numbering, which overrides, encode and decode rely on. A callable space keeps only the
 * function, and the dict it returns is checked on each call of overrides. apply then lays
 * overrides over the base arguments without checking names, so check_names has to come first.
 */
#include "sweep/space.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/host.hpp"
#include "core/options.hpp"

namespace qm::sweep {
namespace {

constexpr const char* kTables[] = {"cLayer", "poolingLayer", "fcLayer", "layers"};

}  // namespace

bool is_table(const std::string& name) {
  return std::find(std::begin(kTables), std::end(kTables), name) != std::end(kTables);
}

// The key list is built on the first call and kept for the life of the process.
bool is_option(const std::string& name) {
  // Asked for every name of every configuration checked.
  static const std::vector<std::string> keys = options::option_keys();
  return std::find(keys.begin(), keys.end(), name) != keys.end();
}

void check_signals() {
  // A nonzero result means a signal handler raised, so the Python error is already set and only
  // has to be carried on as a C++ exception.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

namespace {

// The trial's figures go to its own folder: figdir is the sweep's to set.
bool is_setting(const std::string& name) {
  const std::vector<std::string> keys = options::setting_keys();
  // Leaving figdir out here makes check_names refuse it, and also keeps it out of the names
  // suggested for a misspelling.
  return name != "figdir" && std::find(keys.begin(), keys.end(), name) != keys.end();
}

// None, bool, int, float and str are Optuna's categorical choices as they stand.
bool is_scalar(py::handle v) {
  // The exact checks leave out subclasses: numpy.float64 derives from float, yet has to go through
  // PlainWalk to become a plain Python number.
  return v.is_none() || PyBool_Check(v.ptr()) || PyLong_CheckExact(v.ptr()) ||
         PyFloat_CheckExact(v.ptr()) || PyUnicode_CheckExact(v.ptr());
}

// Why a value has no plain form, in words that follow "holds a choice that".
struct NotPlain {
  std::string why;
};

// The walk of Space::plain: the containers it is inside of, to see a value
// that contains itself and one that nests too deep before the stack does.
class PlainWalk {
 public:
  // Goes depth first and builds new lists and dicts, so the caller's containers are not changed.
  // One walk object serves one value: a throw leaves inside_ filled, which is why callers make a
  // fresh PlainWalk each time.
  py::object operator()(py::handle value) {
    check_signals();
    if (is_scalar(value)) return py::reinterpret_borrow<py::object>(value);
    const bool list = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
    const bool dict = PyDict_Check(value.ptr());
    const bool array = !list && !dict && is_array(value);
    // Any other object passes through unchanged; for a choice, the JSON encoder then decides
    // whether it can be held.
    if (!list && !dict && !array) return py::reinterpret_borrow<py::object>(value);
    // Compares by identity and only with the containers still open, so one list used twice side by
    // side is accepted, while a list inside itself is not.
    if (std::find(inside_.begin(), inside_.end(), value.ptr()) != inside_.end()) {
      throw NotPlain{"contains itself"};
    }
    // With 100 containers open, the next one is refused. An array counts as a level besides the
    // lists its tolist() gives, so a two-dimensional array takes 3.
    if (inside_.size() == kMaxDepth) {
      throw NotPlain{"nests deeper than " + std::to_string(kMaxDepth) +
                     " levels (a layer table is 2)"};
    }
    inside_.push_back(value.ptr());
    py::object out;
    if (array) {
      // An array's tolist() is plain but for the objects of an object array.
      out = (*this)(value.attr("tolist")());
    } else if (list) {
      // Tuples come out as lists too, so (3, 3) and [3, 3] end up with the same code.
      py::list items;
      for (py::handle item : value) items.append((*this)(item));
      out = items;
    } else {
      py::dict items;
      // Only the values are walked; the keys stay as they are.
      for_each_item(value, [&](py::handle k, py::handle v) { items[k] = (*this)(v); });
      out = items;
    }
    inside_.pop_back();
    return out;
  }

 private:
  static bool is_array(py::handle v) {
    py::module_ np = py::module_::import("numpy");
    return py::isinstance(v, np.attr("ndarray")) || py::isinstance(v, np.attr("generic"));
  }
  std::vector<PyObject*> inside_;
};

// The JSON texts of plain forms: tables strictly (no NaN or infinity, which
// JSON has no form for), a plain scalar (a NumPy number) as json.dumps
// writes it.
struct Encoders {
  py::object strict, loose;
  Encoders() {
    py::object encoder = py::module_::import("json").attr("JSONEncoder");
    // The bound encode methods keep their encoders alive, so one Encoders can serve every choice
    // of a space.
    strict = encoder("allow_nan"_a = false).attr("encode");
    loose = encoder().attr("encode");
  }
};

// A choice as Optuna stores it: the scalar itself, or the JSON text of its
// plain form ("[[3, 3, 16, 1, 1]]"). NotPlain, or the JSON encoder's error,
// for a choice that has none.
py::object encoded(py::handle v, const Encoders& json) {
  if (is_scalar(v)) return py::reinterpret_borrow<py::object>(v);
  py::object plain = PlainWalk()(v);
  // The walk has already turned tuples and arrays into lists, so these two checks cover every
  // table. A numpy.float64 of 0.5 is no table and gets the text "0.5" from the loose encoder.
  const bool table = PyList_Check(plain.ptr()) || PyDict_Check(plain.ptr());
  return (table ? json.strict : json.loose)(plain);
}

// encoded(v), or a ValueError that starts with `what` ("space['fcLayer']
// holds a choice") and says why v has no code.
py::object code_of(py::handle v, const Encoders& json, const std::string& what) {
  try {
    return encoded(v, json);
  } catch (const NotPlain& n) {
    raise(PyExc_ValueError, what + " that " + n.why);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt does not derive from Exception, so a Ctrl-C picked up during the walk goes
    // on as itself instead of turning into a complaint about the choice.
    if (!e.matches(PyExc_Exception)) throw;
    refuse_from(e, what + ", " + short_repr(v) +
                       ", that JSON cannot hold, and a trial's record keeps its params as JSON: " +
                       text_of_error(e));
  }
}

// What the duplicate check compares codes by: the code itself, with every
// NaN as one value (Optuna finds a NaN choice as the first NaN), which
// Python's == would tell apart.
py::object choice_key(py::handle code) {
  if (PyFloat_CheckExact(code.ptr()) && std::isnan(PyFloat_AS_DOUBLE(code.ptr()))) {
    // A tuple cannot clash with a real code, since codes are scalars or texts: the string choice
    // "nan" keeps a key of its own.
    return py::make_tuple("nan");
  }
  return py::reinterpret_borrow<py::object>(code);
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
  return py::isinstance(v, base);
}

}  // namespace

// A dict is tested for first, so a dict subclass that can also be called is read as a dict. For a
// callable, dimensions_ stays empty and by_run() turns true.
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
  grid_ = grid;
  if (PyDict_Size(space.ptr()) == 0) raise(PyExc_ValueError, "sweep() argument 'space' is empty");
  // Names come before choices, so a misspelt name is reported before anything is said about its
  // values.
  check_names(space, "space");
  const Encoders json;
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
      // originals stays empty here, which is how listed() tells a distribution from a list of
      // choices.
      d.distribution = py::reinterpret_borrow<py::object>(value);
      dimensions_.push_back(std::move(d));
      return;
    }
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) {
      raise(PyExc_ValueError, where + " must be a list of choices or an Optuna distribution, got " +
                                  short_repr(value));
    }
    for (py::handle choice : value) {
      check_signals();
      if (d.name == "layers") {
        // Only the outer form is checked here, so that apply can later unpack the choice into
        // cLayer and poolingLayer.
        const bool pair =
            (PyList_Check(choice.ptr()) || PyTuple_Check(choice.ptr())) && py::len(choice) == 2;
        if (!pair) {
          raise(PyExc_ValueError,
                where + " holds (cLayer, poolingLayer) pairs, got " + short_repr(choice));
        }
      }
      py::object code = code_of(choice, json, where + " holds a choice");
      // A dict of the codes: the list's `in` took a time that grew as the
      // square of the choices.
      py::object key = choice_key(code);
      // Python's own hashing and equality decide: for the choices 1, 2 and 1.0, the third finds
      // the key of the first and is refused.
      if (contains(d.position, key)) {
        raise(PyExc_ValueError, where + " has the choice " + short_repr(choice) + " twice");
      }
      // The index is read before originals grows, so the third choice gets 2, its place in both
      // encoded and originals. The three must grow together.
      d.position[key] = py::int_(d.originals.size());
      d.encoded.append(code);
      d.originals.push_back(py::reinterpret_borrow<py::object>(choice));
    }
    // An empty list has to be refused, because listed() would take a dimension without originals
    // for a distribution.
    if (d.originals.empty()) raise(PyExc_ValueError, where + " is an empty list of choices");
    d.distribution = optuna_categorical(d.encoded);
    dimensions_.push_back(std::move(d));
  });
}

py::dict Space::distributions() const {
  py::dict out;
  for (const Dimension& d : dimensions_) out[py::str(d.name)] = d.distribution;
  return out;
}

// The lists are the dimensions' own objects, not copies: a caller that changed one would break the
// match with position and originals.
py::dict Space::grid() const {
  py::dict out;
  for (const Dimension& d : dimensions_) out[py::str(d.name)] = d.encoded;
  return out;
}

size_t Space::grid_size() const {
  size_t n = 1;
  for (const Dimension& d : dimensions_) {
    const size_t k = d.originals.size();
    // The division tests for overflow before multiplying, and once at SIZE_MAX the product stays
    // there. Lists of 3 and 4 choices give 12. A distribution would count as 0, but the
    // constructor refuses those on the grid.
    n = k != 0 && n > SIZE_MAX / k ? SIZE_MAX : n * k;  // more than any sweep runs
  }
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
    // A trial's record keeps them as JSON.
    const Encoders json;
    for_each_item(got, [&](py::handle key, py::handle value) {
      // Called only for the error it may raise; the code is dropped and the trial gets the value
      // as the function returned it.
      code_of(value, json, "space(trial)['" + text(key) + "'] is a value");
    });
    return got;
  }
  py::object params = trial.attr("params");
  py::dict out;
  for (const Dimension& d : dimensions_) {
    py::object value = params[py::str(d.name)];
    if (d.listed()) {
      // With the choices [16] and [32], a trial's "[32]" is found at 1, and originals[1] gives
      // back the caller's list.
      py::object at = d.position.attr("get")(choice_key(value));
      // A value that position lacks goes to list.index, which raises ValueError when nothing
      // equals it.
      const auto index =
          at.is_none() ? d.encoded.attr("index")(value).cast<size_t>() : at.cast<size_t>();
      out[py::str(d.name)] = d.originals[index];
    } else {
      out[py::str(d.name)] = value;
    }
  }
  return out;
}

// A distribution gives its lower bound or, if it has none, its first choice; one with neither
// attribute is left out of the result. A callable space gives an empty dict.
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

py::dict Space::encode(py::handle configuration, const std::string& where,
                       const std::string& hint) const {
  // Meant for a dict space: a callable one has no dimensions, so every key would be refused.
  const Encoders json;
  py::dict own;
  for_each_item(configuration, [&](py::handle key, py::handle value) {
    const Dimension* d = nullptr;
    for (const Dimension& each : dimensions_) {
      // A key that is not a string matches no dimension, so it ends in the error below rather than
      // in a failed conversion.
      if (PyUnicode_Check(key.ptr()) && each.name == py::str(key).cast<std::string>()) d = &each;
    }
    if (d == nullptr) {
      raise(PyExc_ValueError,
            where + " sets " + short_repr(key) + ", which is not a name of space" + hint);
    }
    if (!d->listed()) {
      // A distribution has no list to look the value up in, so it goes on as given.
      own[key] = value;
      return;
    }
    // The records' form ([32]) and Optuna's ("[32]") have one code.
    py::object code = code_of(value, json, where + " sets '" + d->name + "' to a value");
    py::object at = d->position.attr("get")(choice_key(code));
    if (at.is_none()) {
      raise(PyExc_ValueError, where + " sets '" + d->name + "' to " + short_repr(value) +
                                  ", which is none of space['" + d->name + "']'s choices" + hint);
    }
    // The space's own code replaces the one given: for the choices 1 and 2, a 2.0 is found at 1
    // and becomes the integer 2.
    code = d->encoded[at];
    own[key] = code;
  });
  return own;
}

// Expects what encode returns. For a listed name, a value in the records' form, such as [32],
// would not be found among the codes and would raise ValueError.
py::dict Space::decode(py::handle own) const {
  py::dict out = first_overrides();
  for (const Dimension& d : dimensions_) {
    py::str name(d.name);
    if (!contains(own, name)) continue;
    py::object value = own[name];
    if (d.listed()) {
      // list.index tests identity before equality, so a NaN is found here as long as it is the
      // very object that encode took from encoded.
      out[name] = d.originals[d.encoded.attr("index")(value).cast<size_t>()];
    } else {
      out[name] = value;
    }
  }
  return out;
}

py::object Space::plain(py::handle value) {
  try {
    return PlainWalk()(value);
  } catch (const NotPlain& n) {
    raise(PyExc_ValueError, "a value that " + n.why + " has no plain form");
  }
}

CallArguments Space::apply(const CallArguments& base, py::handle overrides) {
  // This copies references only, so options and setting are still base's own dicts until the next
  // two assignments; writing to them before that would leak one trial's values into later ones.
  CallArguments out = base;
  // Copies: py::dict(d) would be d itself.
  out.options = base.options.attr("copy")();
  out.setting = base.setting.attr("copy")();
  for_each_item(overrides, [&](py::handle key, py::handle value) {
    const std::string name = py::str(key).cast<std::string>();
    py::object v = py::reinterpret_borrow<py::object>(value);
    if (name == "layers") {
      // The pair sets both tables, so next to a separate cLayer the result would depend on key
      // order; check_names refuses that mix.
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
      // Whatever is neither a table nor an option lands here unchecked, including a name that
      // check_names would have refused.
      out.setting[key] = v;
    }
  });
  return out;
}

void Space::check_names(py::handle overrides, const std::string& where) {
  // known serves only the spelling suggestion; whether a name is accepted is decided by the three
  // tests in the loop.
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
      // fcLayer is not counted, since a 'layers' pair does not set it and the two may stand
      // together.
      table = table || name == "cLayer" || name == "poolingLayer";
      return;
    }
    py::list close = py::module_::import("difflib").attr("get_close_matches")(key, known, 1);
    // figdir is tested first because it is a real setting key, and a similar name would not
    // explain why it is refused.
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
  // Tested after the loop, so the result does not depend on which of the names comes first.
  if (layers && table) {
    raise(PyExc_ValueError, where +
                                " sets 'layers' and also cLayer or poolingLayer: 'layers' holds "
                                "(cLayer, poolingLayer) pairs, so give one or the other");
  }
}

}  // namespace qm::sweep
