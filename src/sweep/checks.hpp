// The call's own early checks, made on the configurations of a space before
// any study or worker exists: a configuration FunRegCNNs would refuse is
// refused by sweep() itself, in the caller's terms.
#pragma once

#include <string>

#include "core/check_parts.hpp"
#include "core/py.hpp"
#include "sweep/arguments.hpp"
#include "sweep/space.hpp"

namespace qm::sweep {

// The arguments after the samples of one configuration's call, as its
// trial makes them: base with overrides applied, setting['seed'] = seed
// unless set, and setting['figdir'] = figdir.
CallArguments call_arguments(const CallArguments& base, py::handle overrides, py::handle seed,
                             const std::string& figdir);

// One configuration (what a callable space returned): ValueError "<what>
// gives a call that FunRegCNNs refuses: <reason>", from the call's error.
void check_configuration(py::handle module, CallCheck check, const CallArguments& base,
                         const SweepArguments& given, py::handle overrides,
                         const std::string& figdir, const std::string& what);

// A space given as a dict: its first configuration, then every other choice
// of each name (and the ends of each distribution) in place of its first.
void check_configurations(py::handle module, CallCheck check, const Space& space,
                          const CallArguments& base, const SweepArguments& given,
                          const std::string& figdir);

}  // namespace qm::sweep
