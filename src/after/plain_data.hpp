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

#include <string>

#include "core/py.hpp"

namespace qm::after {

// `value` as plain data; a pickle.PicklingError naming `where` for a value
// that a saved network cannot carry.
py::object to_plain(py::handle np, py::handle torch, py::handle value, const std::string& where);
// The value that to_plain made `plain` from; a ValueError naming `where` for
// anything that to_plain does not make.
py::object from_plain(py::handle np, py::handle torch, py::handle plain, const std::string& where);

// The ValueError of a file or payload that is not a saved network.
[[noreturn]] void not_a_network(const std::string& why);
// The pickle.PicklingError of a network that cannot be saved, and why.
[[noreturn]] void cannot_save(const std::string& why);

}  // namespace qm::after
