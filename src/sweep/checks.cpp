#include "sweep/checks.hpp"

#include <vector>

#include "core/host.hpp"

namespace qm::sweep {

py::tuple call_arguments(const CallArguments& base, py::handle dataX, py::handle dataY,
                         py::handle overrides, py::handle seed, const std::string& figdir) {
  CallArguments a = Space::apply(base, overrides);
  if (!contains(a.setting, py::str("seed"))) a.setting["seed"] = seed;
  a.setting["figdir"] = figdir;
  return py::make_tuple(dataX, dataY, a.divideR, a.cLayer, a.poolingLayer, a.fcLayer, a.options,
                        a.setting);
}

void check_configuration(py::handle module, CallCheck check, const CallArguments& base,
                         const Given& given, py::handle overrides, const std::string& figdir,
                         const std::string& what) {
  refused_on_exception(
      [&] {
        check(module,
              call_arguments(base, given.dataX, given.dataY, overrides, given.seed, figdir));
      },
      [&](const std::string& reason) {
        return what + " gives a call that FunRegCNNs refuses: " + reason;
      });
}

void check_configurations(py::handle module, CallCheck check, const Space& space,
                          const CallArguments& base, const Given& given,
                          const std::string& figdir) {
  if (space.by_run()) return;
  py::dict first = space.first_overrides();
  check_configuration(module, check, base, given, first, figdir,
                      "the first configuration of space, " + short_repr(first) + ",");
  const auto& dims = space.dimensions();
  for (size_t d = 0; d < dims.size(); ++d) {
    std::vector<py::object> values(dims[d].originals.begin() + (dims[d].listed() ? 1 : 0),
                                   dims[d].originals.end());
    if (!dims[d].listed() && py::hasattr(dims[d].distribution, "high")) {
      values.push_back(dims[d].distribution.attr("high"));
    }
    for (const py::object& v : values) {
      check_configuration(module, check, base, given, space.overrides_with(d, v), figdir,
                          "space['" + dims[d].name + "'] = " + short_repr(v));
    }
  }
}

}  // namespace qm::sweep
