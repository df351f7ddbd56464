#include "after/plain_data.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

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

namespace {

std::string sizes_text(const std::vector<Py_ssize_t>& sizes) {
  std::string out = "(";
  for (size_t i = 0; i < sizes.size(); ++i) out += (i > 0 ? ", " : "") + std::to_string(sizes[i]);
  return out + (sizes.size() == 1 ? ",)" : ")");
}

std::vector<Py_ssize_t> sizes_of(py::handle values) {
  std::vector<Py_ssize_t> out;
  for (py::handle v : values) out.push_back(v.cast<Py_ssize_t>());
  return out;
}

// Whether no two elements of a view of these sizes and strides share a
// place: with the dimensions in the order of their strides, each stride
// steps past all that the smaller ones reach. Every layout torch makes of
// whole tensors passes (contiguous, channels-last, any permutation, a
// slice); a stride of 0 over two or more elements does not.
bool apart(const std::vector<Py_ssize_t>& sizes, const std::vector<Py_ssize_t>& strides) {
  std::vector<std::pair<Py_ssize_t, Py_ssize_t>> dims;  // (stride, size), for sizes above 1
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] > 1) dims.emplace_back(strides[i], sizes[i]);
  }
  std::sort(dims.begin(), dims.end());
  Py_ssize_t reach = 1;  // elements the smaller strides span
  for (const auto& [stride, size] : dims) {
    if (stride < reach) return false;
    Py_ssize_t more = 0;
    if (__builtin_mul_overflow(stride, size - 1, &more) ||
        __builtin_add_overflow(reach, more, &reach)) {
      return false;
    }
  }
  return true;
}

}  // namespace

StoredTensors::StoredTensors(py::handle torch)
    : torch_(py::reinterpret_borrow<py::object>(torch)) {}

void StoredTensors::check(py::handle tensor, const std::string& where) {
  // A tensor that torch.load makes of what a network saved holds every value
  // in its storage, apart from the others; one on the meta device holds none,
  // and a view with a stride of 0 repeats a few values as many times as it
  // likes. Tensors of other layouts (sparse, say) are not what a network saves.
  const std::string device = text(tensor.attr("device"));
  bool stored = device != "meta" && tensor.attr("layout").is(torch_.attr("strided"));
  std::vector<Py_ssize_t> sizes, strides;
  Py_ssize_t offset = 0, element = 1, bytes = 0, numel = 0, last = 0;
  if (stored) {
    sizes = sizes_of(tensor.attr("shape"));
    strides = sizes_of(tensor.attr("stride")());
    offset = tensor.attr("storage_offset")().cast<Py_ssize_t>();
    element = std::max<Py_ssize_t>(tensor.attr("element_size")().cast<Py_ssize_t>(), 1);
    bytes = tensor.attr("untyped_storage")().attr("nbytes")().cast<Py_ssize_t>();
    numel = tensor.attr("numel")().cast<Py_ssize_t>();
    // The index of its last element in the storage: every element within it.
    last = offset;
    for (size_t i = 0; stored && numel > 0 && i < sizes.size(); ++i) {
      Py_ssize_t step = 0;
      stored = strides[i] >= 0 && !__builtin_mul_overflow(strides[i], sizes[i] - 1, &step) &&
               !__builtin_add_overflow(last, step, &last);
    }
    stored = stored && bytes / element >= numel && (numel == 0 || last < bytes / element);
  }
  if (!stored) {
    not_a_network(where + " holds a tensor whose values are not all in its storage: " +
                  short_repr(tensor.attr("shape")) + " on " + device + ", layout " +
                  text(tensor.attr("layout")));
  }
  if (!apart(sizes, strides)) {
    not_a_network(where + " holds a view that repeats values: shape " + sizes_text(sizes) +
                  ", strides " + sizes_text(strides));
  }
  if (numel == 0) return;
  // Its bytes from the first element to the last, which no other tensor may touch.
  const auto start = tensor.attr("data_ptr")().cast<uintptr_t>();
  const uintptr_t end = start + static_cast<uintptr_t>((last - offset + 1) * element);
  auto next = taken_.lower_bound({device, start});
  auto clash = next != taken_.end() && next->first.first == device && next->first.second < end
                   ? next
                   : taken_.end();
  if (clash == taken_.end() && next != taken_.begin()) {
    auto before = std::prev(next);
    if (before->first.first == device && before->second.first > start) clash = before;
  }
  if (clash != taken_.end()) {
    not_a_network(where + " holds values that " + clash->second.second +
                  " holds too: two tensors in one place of a storage");
  }
  taken_.emplace(std::make_pair(device, start), std::make_pair(end, where));
}

PlainReader::PlainReader(py::handle np, py::handle torch, StoredTensors& stored)
    : np_(py::reinterpret_borrow<py::object>(np)),
      torch_(py::reinterpret_borrow<py::object>(torch)),
      stored_(stored) {}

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
          stored_.check(value, where);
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
