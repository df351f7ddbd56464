// A network pickles as a call of qmCNNreg._rebuild_network with plain data:
// the table values its constructor read, the sample shape, the device type,
// the batch size of predict(), the state_dict tensors and the scalers' fitted
// state. No code and no per-call class goes into the file, so torch.load
// reads it with its weights-only unpickler, and the class is made afresh.
//
// Copies keep the class: copy.copy and copy.deepcopy would otherwise follow
// __reduce__ and build a new one.
#include <string>

#include "after/after.hpp"
#include "after/internal.hpp"
#include "after/plain_data.hpp"
#include "core/boundary.hpp"
#include "core/host.hpp"
#include "core/methods.hpp"

namespace qm::after {
namespace {

// The layout of the plain data; a later layout gets a higher number.
constexpr long kFormat = 1;
constexpr const char* kTables[] = {"cLayer", "poolingLayer", "fcLayer"};
constexpr const char* kScalers[] = {"scaler_x", "scaler_y"};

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
  }
  return state;
}

py::object restored_scaler(py::handle module, py::handle state, const char* name) {
  if (state.is_none()) return py::none();
  if (!PyDict_CheckExact(state.ptr())) not_a_network(std::string(name) + " is not a dict");
  py::object np = module.attr("np");
  py::object torch = module.attr("torch");
  py::object scaler = module.attr("MinMaxScaler")();
  for (py::handle item : py::list(state.attr("items")())) {
    py::object key = item[py::int_(0)];
    py::object value = item[py::int_(1)];
    // Attributes only: nothing that would reach the object's machinery or
    // shadow a method of its class.
    const bool plain_name = PyUnicode_CheckExact(key.ptr()) && truth(key.attr("isidentifier")()) &&
                            !truth(key.attr("startswith")("__")) &&
                            !py::hasattr(py::type::handle_of(scaler), key);
    if (!plain_name) not_a_network(std::string(name) + " has an attribute " + short_repr(key));
    py::setattr(scaler, key, from_plain(np, torch, value, std::string(name) + "." + text(key)));
  }
  return scaler;
}

py::object member(py::dict payload, const char* key) {
  if (!payload.contains(key)) not_a_network(std::string("it has no '") + key + "'");
  return payload[key];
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

namespace {

constexpr const char* kRebuildNetworkDoc =
    R"(The network that a pickled qmCNNreg network holds in data: its class made
afresh, its state loaded, in evaluation mode, where data's tensors are.)";

// METH_O: the module, and the one argument.
PyObject* rebuild_network(PyObject* module_ptr, PyObject* data) {
  QM_BEGIN
  py::handle module = module_ptr;
  if (!PyDict_CheckExact(data)) not_a_network("its data is not a dict");
  auto payload = py::reinterpret_borrow<py::dict>(data);
  py::object format = member(payload, "format");
  const bool whole = PyLong_CheckExact(format.ptr());
  if (!whole || !equals(format, py::int_(kFormat))) {
    const bool newer = whole && greater(format, py::int_(kFormat));
    not_a_network("its format is " + short_repr(format) + ", and qmCNNreg " +
                  text(module.attr("__version__")) + " reads format " + std::to_string(kFormat) +
                  (newer ? ": it was saved by a newer release" : ""));
  }
  py::object np = module.attr("np");
  py::object torch = module.attr("torch");

  py::object state = member(payload, "state_dict");
  bool tensors_only = PyDict_CheckExact(state.ptr()) && py::len(state) > 0;
  py::object device;
  for (py::handle item : tensors_only ? py::list(state.attr("items")()) : py::list()) {
    py::object key = item[py::int_(0)];
    py::object value = item[py::int_(1)];
    tensors_only = tensors_only && PyUnicode_CheckExact(key.ptr()) &&
                   py::isinstance(value, torch.attr("Tensor"));
    // The network goes where torch.load put its tensors (map_location).
    if (tensors_only && !device) device = value.attr("device");
  }
  if (!tensors_only) not_a_network("its state_dict is not a dict of named tensors");

  py::object shape = member(payload, "dataX_shape");
  bool sizes = PyList_CheckExact(shape.ptr()) && py::len(shape) == 4;
  for (py::handle d : sizes ? shape : py::list()) {
    sizes = sizes && PyLong_CheckExact(d.ptr()) && !greater(py::int_(0), d);
  }
  if (!sizes) not_a_network("its dataX_shape is not four sizes");

  // Only the shape of the samples is kept: the meta device holds no values.
  py::object samples =
      torch.attr("empty")(shape, "dtype"_a = torch.attr("float32"), "device"_a = "meta");
  py::object scaler_x = restored_scaler(module, member(payload, "scaler_x"), "scaler_x");
  py::object scaler_y = restored_scaler(module, member(payload, "scaler_y"), "scaler_y");
  py::object batch_size = from_plain(np, torch, member(payload, "MiniBatchSize"), "MiniBatchSize");
  py::object CNN = model::define_cnn(
      {.scope = {py::reinterpret_borrow<py::object>(module), samples, device, batch_size},
       .scaler_x = scaler_x,
       .scaler_y = scaler_y,
       .methods = network_methods()});

  py::list tables;
  for (const char* name : kTables) {
    py::object table = from_plain(np, torch, member(payload, name), name);
    if (!PyList_CheckExact(table.ptr())) not_a_network(std::string(name) + " is not a list");
    tables.append(table);
  }
  // The layers draw their initial weights, which the state replaces, from
  // torch's generator; loading leaves the generator as it was.
  py::object network;
  with_statement(torch.attr("random").attr("fork_rng")("devices"_a = py::list()),
                 [&] { network = CNN(*tables).attr("to")(device); });
  network.attr("load_state_dict")(state);
  network.attr("eval")();
  return network.release().ptr();
  QM_END(nullptr)
}

}  // namespace

PyMethodDef rebuild_network_definition() {
  return function_definition("_rebuild_network(data, /)", kRebuildNetworkDoc,
                             as_cfunction(rebuild_network), METH_O);
}

void allow_loading(py::module_ module) {
  py::module_::import("torch.serialization")
      .attr("add_safe_globals")(py::list(py::make_tuple(module.attr("_rebuild_network"))));
}

}  // namespace qm::after
