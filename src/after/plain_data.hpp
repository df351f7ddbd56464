// Values as a saved network carries them: what torch's weights-only loader
// reads back without running code of anyone's (None, bools, numbers, text,
// tuples, lists, string-keyed dicts and tensors).
//
// The tables and the scalers hold NumPy values too, which that loader does
// not read. A NumPy scalar is carried as {"__numpy__": dtype, "item": value},
// a NumPy array as {"__numpy__": dtype, "array": tensor}, and made again with
// its own type and bits: a network built from the values gets the same
// layers, down to their repr.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core/py.hpp"

namespace qm::after {

// `value` as plain data; a pickle.PicklingError naming `where` for a value
// that a saved network cannot carry.
py::object to_plain(py::handle np, py::handle torch, py::handle value, const std::string& where);
// The tensors of one saved network, each checked once, before any of its
// values is read, to hold its values in its storage as torch.load makes a
// network's tensors: on a device with memory, strided, every element within
// its storage, no two elements at one place (a view with a stride of 0, or
// strides that make rows overlap) and no place taken by another tensor of the
// network (two parameters sharing one storage). A file then gives the loader
// each value it holds once at the most: a small file cannot make it read or
// copy one storage many times over.
class StoredTensors {
 public:
  explicit StoredTensors(py::handle torch);
  void check(py::handle tensor, const std::string& where);

 private:
  py::object torch_;
  // The bytes each tensor takes, [start, end) by device and start, with where it is.
  std::map<std::pair<std::string, uintptr_t>, std::pair<uintptr_t, std::string>> taken_;
};

// Reads plain data back into the values to_plain made it from, for one saved
// network: a ValueError naming `where` for anything that to_plain does not
// make. A file may reference one list from many places (pickle's memo)
// without growing: the reader visits at most kMostValues values over all
// its reads, far more than a network holds (a few hundred). Its arrays'
// tensors are checked with the network's other tensors, in `stored`.
class PlainReader {
 public:
  static constexpr size_t kMostValues = 100'000;
  PlainReader(py::handle np, py::handle torch, StoredTensors& stored);
  py::object operator()(py::handle plain, const std::string& where);

 private:
  py::object read(py::handle plain, const std::string& where, int depth);
  py::object np_, torch_;
  StoredTensors& stored_;
  size_t left_ = kMostValues;
};

// The ValueError of a file or payload that is not a saved network, as
// not_a_network throws it: "not a saved qmCNNreg network: <why>".
struct NotANetwork : py::value_error {
  using py::value_error::value_error;
};
[[noreturn]] void not_a_network(const std::string& why);
// The pickle.PicklingError of a network that cannot be saved, and why.
[[noreturn]] void cannot_save(const std::string& why);

}  // namespace qm::after
