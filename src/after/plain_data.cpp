#include "after/plain_data.hpp"

#include <algorithm>

#include "core/host.hpp"

namespace qm::after {
namespace {

constexpr const char* kTag = "__numpy__";

bool is_plain_scalar(py::handle v) {
  return v.is_none() || PyBool_Check(v.ptr()) || PyLong_CheckExact(v.ptr()) ||
         PyFloat_CheckExact(v.ptr()) || PyUnicode_CheckExact(v.ptr());
}

// Booleans, integers and floats of up to 64 bits, and text for scalars:
// the kinds whose values a host number or string holds exactly.
bool carried_kind(py::handle dtype, bool array) {
  const std::string kind = text(dtype.attr("kind"));
  if (kind == "U") return !array;
  return (kind == "b" || kind == "i" || kind == "u" || kind == "f") &&
         dtype.attr("itemsize").cast<size_t>() <= 8;
}

[[noreturn]] void cannot_carry(py::handle value, const std::string& where) {
  const bool nesting = PyTuple_CheckExact(value.ptr()) || PyList_CheckExact(value.ptr());
  const std::string what =
      nesting ? " nests lists or tuples deeper than a saved network carries them"
              : " holds " + short_repr(value) + " of type " +
                    text(py::type::handle_of(value).attr("__qualname__")) +
                    "; a saved network carries numbers, strings, tuples and lists of them, and "
                    "NumPy numbers and arrays";
  cannot_save(where + what);
}

template <class Each>
py::object each_item(py::handle seq, Each&& each) {
  py::list out;
  for (py::handle item : seq) out.append(each(item));
  if (PyTuple_Check(seq.ptr())) return py::tuple(out);
  return out;
}

}  // namespace

void not_a_network(const std::string& why) {
  throw NotANetwork("not a saved qmCNNreg network: " + why);
}

void cannot_save(const std::string& why) {
  raise(py::module_::import("pickle").attr("PicklingError"), "cannot save the network: " + why);
}

namespace {

// Deeper than any table or scaler nests its values: a list that holds itself,
// or a file's nesting, ends in an error instead of a stack overflow.
constexpr int kDeepest = 16;

py::object to_plain_at(py::handle np, py::handle torch, py::handle value, const std::string& where,
                       int depth) {
  if (is_plain_scalar(value)) return py::reinterpret_borrow<py::object>(value);
  if ((PyTuple_CheckExact(value.ptr()) || PyList_CheckExact(value.ptr())) && depth < kDeepest) {
    return each_item(
        value, [&](py::handle item) { return to_plain_at(np, torch, item, where, depth + 1); });
  }
  const bool array = py::isinstance(value, np.attr("ndarray"));
  if (array || py::isinstance(value, np.attr("generic"))) {
    py::object dtype = value.attr("dtype");
    if (carried_kind(dtype, array)) {
      py::dict tagged;
      tagged[kTag] = dtype.attr("str");
      if (array) {
        // A copy in native byte order: the tensor owns its values.
        tagged["array"] = torch.attr("tensor")(
            np.attr("ascontiguousarray")(value, "dtype"_a = dtype.attr("newbyteorder")("=")));
      } else {
        tagged["item"] = value.attr("item")();
      }
      return tagged;
    }
  }
  cannot_carry(value, where);
}

}  // namespace

void check_stored(py::handle torch, py::handle tensor, const std::string& where) {
  // A tensor that torch.load makes of what a network saved holds every value
  // in its storage; one on the meta device holds none, and a view with a
  // stride of 0 repeats a few values as many times as it likes.
  bool stored = !equals(tensor.attr("device").attr("type"), py::str("meta")) &&
                tensor.attr("layout").is(torch.attr("strided"));
  if (stored) {
    const auto numel = tensor.attr("numel")().cast<Py_ssize_t>();
    const auto size = tensor.attr("element_size")().cast<Py_ssize_t>();
    const auto bytes = tensor.attr("untyped_storage")().attr("nbytes")().cast<Py_ssize_t>();
    stored = bytes / std::max<Py_ssize_t>(size, 1) >= numel;
  }
  if (!stored) {
    not_a_network(where + " holds a tensor whose values are not all in its storage: " +
                  short_repr(tensor.attr("shape")) + " on " + text(tensor.attr("device")) +
                  ", layout " + text(tensor.attr("layout")));
  }
}

PlainReader::PlainReader(py::handle np, py::handle torch)
    : np_(py::reinterpret_borrow<py::object>(np)),
      torch_(py::reinterpret_borrow<py::object>(torch)) {}

py::object PlainReader::operator()(py::handle plain, const std::string& where) {
  return read(plain, where, 0);
}

py::object PlainReader::read(py::handle plain, const std::string& where, int depth) {
  if (left_ == 0) not_a_network(where + " holds more values than a saved network ever does");
  --left_;
  if (is_plain_scalar(plain)) return py::reinterpret_borrow<py::object>(plain);
  if (PyTuple_CheckExact(plain.ptr()) || PyList_CheckExact(plain.ptr())) {
    if (depth >= kDeepest) not_a_network(where + " nests lists or tuples deeper than it ever does");
    return each_item(plain, [&](py::handle item) { return read(item, where, depth + 1); });
  }
  if (PyDict_CheckExact(plain.ptr())) {
    py::dict tagged = py::reinterpret_borrow<py::dict>(plain);
    const bool array = tagged.contains("array");
    const char* member = array ? "array" : "item";
    if (tagged.size() == 2 && tagged.contains(kTag) && tagged.contains(member) &&
        PyUnicode_CheckExact(py::object(tagged[kTag]).ptr())) {
      // Only the kinds that to_plain makes: no object or structured dtypes.
      auto dtype =
          nothing_on_exception([&] { return py::object(np_.attr("dtype")(tagged[kTag])); });
      py::object value = tagged[member];
      if (dtype && carried_kind(*dtype, array)) {
        if (!array && is_plain_scalar(value) && !value.is_none()) {
          auto scalar = nothing_on_exception([&] { return dtype->attr("type")(value); });
          if (scalar) return *scalar;
        }
        if (array && py::isinstance(value, torch_.attr("Tensor"))) {
          check_stored(torch_, value, where);
          py::object values = value.attr("detach")().attr("cpu")().attr("numpy")();
          return np_.attr("array")(values, "dtype"_a = *dtype);
        }
      }
    }
  }
  not_a_network(where + " holds " + short_repr(plain) + ", which a saved network never holds");
}

py::object to_plain(py::handle np, py::handle torch, py::handle value, const std::string& where) {
  return to_plain_at(np, torch, value, where, 0);
}

}  // namespace qm::after
