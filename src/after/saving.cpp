// A network pickles as a call of qmCNNreg._rebuild_network with plain data
// (after/internal.hpp); after/loading.cpp makes it again.
//
// Copies keep the class: copy.copy and copy.deepcopy would otherwise follow
// __reduce__ and build a new one.
#include <string>

#include "after/after.hpp"
#include "after/internal.hpp"
#include "after/plain_data.hpp"
#include "core/host.hpp"

namespace qm::after {
namespace {

// A fitted MinMaxScaler as its attributes in plain data; None for None.
py::object scaler_state(const model::Scope& scope, py::handle scaler, const char* name) {
  if (scaler.is_none()) return py::none();
  if (!is_exactly(scaler, scope.lib("MinMaxScaler"))) {
    cannot_save(std::string("its ") + name + " is not a MinMaxScaler but " +
                short_repr(py::type::handle_of(scaler)));
  }
  py::object np = scope.lib("np");
  py::object torch = scope.lib("torch");
  py::dict state;
  for (py::handle item : py::list(builtins().attr("vars")(scaler).attr("items")())) {
    py::object key = item[py::int_(0)];
    state[key] = to_plain(np, torch, item[py::int_(1)], std::string(name) + "." + text(key));
    // Only the fitted scaler's own attributes: a file with others would not load.
    if (!is_scaler_attribute(key)) {
      cannot_save(std::string("its ") + name + " has an attribute " + short_repr(key) +
                  ", which a fitted MinMaxScaler does not hold");
    }
  }
  return state;
}

}  // namespace

py::object reduce(py::handle network, const model::Scope& scope) {
  py::object np = scope.lib("np");
  py::object torch = scope.lib("torch");
  py::dict payload;
  payload["format"] = kFormat;
  py::tuple tables = model::tables_of(network);
  for (size_t i = 0; i < std::size(kTables); ++i) {
    payload[kTables[i]] = to_plain(np, torch, tables[i], kTables[i]);
  }
  py::list shape;
  for (py::handle d : scope.dataX.attr("shape")) shape.append(py::reinterpret_borrow<py::int_>(d));
  payload["dataX_shape"] = shape;
  payload["device_type"] = device_of(network).attr("type");
  payload["MiniBatchSize"] = to_plain(np, torch, scope.batch_size, "MiniBatchSize");
  // A plain dict of the tensors, without the OrderedDict and its metadata.
  payload["state_dict"] = builtins().attr("dict")(network.attr("state_dict")());
  for (const char* name : kScalers) {
    payload[name] = scaler_state(scope, network.attr(name), name);
  }
  // One scaler without the other would not load (after/loading.cpp).
  const bool no_x = payload["scaler_x"].is_none();
  if (no_x != payload["scaler_y"].is_none()) {
    cannot_save(std::string("it has a ") +
                (no_x ? "scaler_y but no scaler_x" : "scaler_x but no scaler_y") +
                "; a network scales both its samples and its targets, or neither");
  }
  if (scope.channels_last) payload["channelsLast"] = true;
  return py::make_tuple(scope.module.attr("_rebuild_network"), py::make_tuple(payload));
}

py::object copy_of(py::handle network, py::handle memo) {
  // copy._reconstruct for object.__reduce_ex__(4): cls.__new__(cls), then the state.
  py::handle cls = py::type::handle_of(network);
  py::object copy = cls.attr("__new__")(cls);
  py::object state = network.attr("__getstate__")();
  if (memo) {
    memo[builtins().attr("id")(network)] = copy;
    state = py::module_::import("copy").attr("deepcopy")(state, memo);
  }
  if (py::hasattr(copy, "__setstate__")) {
    copy.attr("__setstate__")(state);
  } else {
    copy.attr("__dict__").attr("update")(state);
  }
  return copy;
}

}  // namespace qm::after
