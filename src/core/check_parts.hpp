// The call's early checks in parts, by what each reads: FunRegCNNs makes
// them all, a sweep the parts a name of its space reaches. Here, below both,
// so that the module's entry and the sweep share them and neither includes
// the other.
#pragma once

#include "core/py.hpp"

namespace qm {

// A configuration that differs from a checked one in one name needs only the
// parts that name reaches.
enum CheckParts : unsigned {
  kCheckKeys = 1u << 0,      // the keys of options and setting the call does not read
  kCheckData = 1u << 1,      // dataX, dataY, divideR, and setting 'minmax'
  kCheckTables = 1u << 2,    // cLayer, poolingLayer, fcLayer
  kCheckChoices = 1u << 3,   // the options but the numbers (and divideR for OutputNetwork)
  kCheckNumbers = 1u << 4,   // options::number_keys() and LearnRateSchedule
  kCheckSettings = 1u << 5,  // setting's figflag, diagram, deviceSel and figdir
  kCheckAll = (1u << 6) - 1,
};

// The checks FunRegCNNs makes before any work, on the module and the eight
// arguments of a call, those of `parts` (CheckParts) only: raises as the
// call would. The module's top hands it to the sweep, as the checks live
// above the sweep's folder.
using CallCheck = void (*)(py::handle module, const py::tuple& arguments, unsigned parts);

}  // namespace qm
