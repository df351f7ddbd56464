// A saved network made again (after/internal.hpp says what the data holds).
//
// The data may come from a file that someone else made, read by torch's
// weights-only loader, the loader people use for files they did not make.
// Whatever it holds, loading does work in proportion to the file and ends,
// for anything that is not what a network saves, in one refusal, "not a
// saved qmCNNreg network: ...". So the data is checked whole before anything
// is built: every value read by a reader that visits a bounded number of
// values, every tensor's values in a place of its own in its storage
// (plain_data.hpp), finite as the float32 network holds them, the tables and
// the sample shape against the state's shapes (model/layout.hpp), the
// scalers' attributes those of a fitted scaler, fitting the number of
// features and taking predictions back to finite numbers. The network is
// then built on the meta device, where the constructor's probe of the
// sample shape allocates nothing, moved where the state is, and given the
// state.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "after/after.hpp"
#include "after/internal.hpp"
#include "after/plain_data.hpp"
#include "core/boundary.hpp"
#include "core/host.hpp"
#include "core/methods.hpp"
#include "model/layout.hpp"

namespace qm::after {
namespace {

py::object member(py::dict payload, const char* key) {
  if (!payload.contains(key)) not_a_network(std::string("it has no '") + key + "'");
  return payload[key];
}

void check_format(py::handle module, py::handle format) {
  const bool whole = PyLong_CheckExact(format.ptr());
  if (whole && equals(format, py::int_(kFormat))) return;
  const bool newer = whole && greater(format, py::int_(kFormat));
  not_a_network("its format is " + short_repr(format) + ", and qmCNNreg " +
                text(module.attr("__version__")) + " reads format " + std::to_string(kFormat) +
                (newer ? ": it was saved by a newer release" : ""));
}

// torch.load reads a file of torch's legacy format (torch.save(...,
// _use_new_zipfile_serialization=False)) in two passes: it unpickles first,
// handing on tensors whose storages are only allocated, and reads their
// bytes after. A network made in the first pass would be checked and given
// whatever that memory held. torch says neither which format it reads nor
// when the bytes are in, so the innermost of its two loaders on the stack
// tells: _load, of the default zip format, has read every storage it hands
// on; _legacy_load has read none.
bool in_legacy_load() {
  py::object loaders = py::module_::import("torch.serialization").attr("__dict__");
  PyFrameObject* current = PyEval_GetFrame();
  py::object frame = current
                         ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(current))
                         : py::none();
  for (; !frame.is_none(); frame = frame.attr("f_back")) {
    if (!py::object(frame.attr("f_globals")).is(loaders)) continue;
    py::object name = frame.attr("f_code").attr("co_name");
    if (equals(name, py::str("_load"))) return false;
    if (equals(name, py::str("_legacy_load"))) return true;
  }
  return false;
}

// A tensor that a network can hold: its values stored, real floating point
// numbers, all finite as the network's float32 parameters hold them.
void check_values(py::handle torch, StoredTensors& stored, py::handle tensor,
                  const std::string& where) {
  stored.check(tensor, where);
  if (!truth(tensor.attr("is_floating_point")())) {
    not_a_network(where + " is a tensor of " + text(tensor.attr("dtype")) +
                  ", not of floating point numbers");
  }
  if (!truth(torch.attr("isfinite")(tensor).attr("all")())) {
    not_a_network(where + " holds NaN or infinite values");
  }
  // load_state_dict rounds a wider number to float32, where it may be infinite.
  if (tensor.attr("element_size")().cast<Py_ssize_t>() > 4 &&
      tensor.attr("numel")().cast<Py_ssize_t>() > 0) {
    py::object largest = tensor.attr("abs")().attr("max")().attr("item")();
    if (!greater(py::float_(kFloat32Overflow), largest)) {
      not_a_network(where + " holds values beyond float32's range (the largest of magnitude " +
                    text(largest) + "), where the network's parameters are infinite");
    }
  }
}

// The state_dict: named tensors, all on one device, which the network goes
// to (where torch.load put them, map_location included).
py::object checked_state(py::handle torch, StoredTensors& stored, py::handle state,
                         py::object& device) {
  bool tensors_only = PyDict_CheckExact(state.ptr()) && py::len(state) > 0;
  for (py::handle item : tensors_only ? py::list(state.attr("items")()) : py::list()) {
    py::object key = item[py::int_(0)];
    py::object value = item[py::int_(1)];
    tensors_only = tensors_only && PyUnicode_CheckExact(key.ptr()) &&
                   py::isinstance(value, torch.attr("Tensor"));
    if (!tensors_only) break;
    const std::string where = "its state_dict['" + text(key) + "']";
    check_values(torch, stored, value, where);
    if (!device) device = value.attr("device");
    if (not_equals(value.attr("device"), device)) {
      not_a_network(where + " is on " + text(value.attr("device")) + ", the others on " +
                    text(device));
    }
  }
  if (!tensors_only) not_a_network("its state_dict is not a dict of named tensors");
  return py::reinterpret_borrow<py::object>(state);
}

// dataX_shape: (samples, channels, height, width), each a size, with a
// channel or more.
py::object checked_shape(py::object shape) {
  bool sizes = PyList_CheckExact(shape.ptr()) && py::len(shape) == 4;
  for (py::handle d : sizes ? shape : py::object(py::list())) {
    sizes = sizes && PyLong_CheckExact(d.ptr()) && !greater(py::int_(0), d);
  }
  if (!sizes) not_a_network("its dataX_shape is not four sizes");
  if (equals(shape[py::int_(1)], py::int_(0))) {
    not_a_network("its dataX_shape " + short_repr(shape) + " is of samples of no channel");
  }
  return shape;
}

// A size of the shape, an int: clipped where it is beyond Py_ssize_t, which
// the layout then refuses as larger than any network's.
Py_ssize_t size_in(py::handle shape, int i) {
  return checked(PyNumber_AsSsize_t, py::object(shape[py::int_(i)]).ptr(), nullptr);
}

// The targets a network predicts: the outputs of its last Linear's bias in
// the state (a file of the one-target build has 1), which then has to fit
// the tables like every other parameter; 1 where there is none, which the
// check of the state then refuses.
Py_ssize_t outputs_in(py::handle state, py::handle fcLayer) {
  const std::string last = "fc_layers." + std::to_string(2 * py::len(fcLayer)) + ".bias";
  if (!state.contains(last)) return 1;
  py::tuple shape = builtins().attr("tuple")(state[py::str(last)].attr("shape"));
  if (shape.size() != 1) return 1;
  return std::max<Py_ssize_t>(1, shape[0].cast<Py_ssize_t>());
}

// The state holds exactly the parameters the tables make, in their shapes.
void check_state_fits(py::handle state, const std::vector<model::Parameter>& params) {
  std::map<std::string, const model::Parameter*> wanted;
  for (const model::Parameter& p : params) wanted[p.name] = &p;
  for (py::handle item : py::list(state.attr("items")())) {
    const std::string key = text(item[py::int_(0)]);
    auto found = wanted.find(key);
    if (found == wanted.end()) {
      not_a_network("its state_dict holds '" + key + "', which its tables do not make");
    }
    py::tuple shape = builtins().attr("tuple")(item[py::int_(1)].attr("shape"));
    const std::vector<Py_ssize_t>& want = found->second->shape;
    bool fits = shape.size() == want.size();
    for (size_t i = 0; fits && i < want.size(); ++i) fits = shape[i].cast<Py_ssize_t>() == want[i];
    if (!fits) {
      std::string wanted_shape = "(";
      for (size_t i = 0; i < want.size(); ++i) {
        if (i > 0) wanted_shape += ", ";
        wanted_shape += std::to_string(want[i]);
      }
      wanted_shape += want.size() == 1 ? ",)" : ")";
      not_a_network("its state_dict['" + key + "'] has shape " + text(shape) +
                    ", where its tables and dataX_shape make " + wanted_shape);
    }
    wanted.erase(found);
  }
  if (!wanted.empty()) {
    not_a_network("its state_dict has no '" + wanted.begin()->first + "', which its tables make");
  }
}

bool is_real(py::handle np, py::handle v) {
  return PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()) ||
         py::isinstance(v, np.attr("integer")) || py::isinstance(v, np.attr("floating"));
}

bool is_whole(py::handle np, py::handle v) {
  return PyLong_CheckExact(v.ptr()) || py::isinstance(v, np.attr("integer"));
}

// The fitted attributes a MinMaxScaler of `features` features holds: its
// parameters as transform reads them, arrays of one finite value per feature
// and a scale that is nowhere 0, as fit makes it (inverse_transform divides
// by it).
void check_scaler(py::handle np, py::handle scaler, const char* name, Py_ssize_t features) {
  const std::string where = name;
  py::object n = scaler.attr("n_features_in_");
  if (!is_whole(np, n) || !equals(n, py::int_(features))) {
    not_a_network(where + ".n_features_in_ is " + short_repr(n) + " for samples of " +
                  std::to_string(features) + " values");
  }
  py::object seen = scaler.attr("n_samples_seen_");
  if (!is_whole(np, seen) || greater(py::int_(1), seen)) {
    not_a_network(where + ".n_samples_seen_ is " + short_repr(seen) +
                  ", not a whole number of 1 or more");
  }
  py::object range = scaler.attr("feature_range");
  bool pair = PyTuple_CheckExact(range.ptr()) && py::len(range) == 2;
  for (py::handle end : pair ? range : py::object(py::tuple())) {
    pair = pair && is_real(np, end) && truth(np.attr("isfinite")(end));
  }
  if (!pair || !greater(range[py::int_(1)], range[py::int_(0)])) {
    not_a_network(where + ".feature_range is " + short_repr(range) +
                  ", not two finite numbers, the smaller first");
  }
  for (const char* flag : {"copy", "clip"}) {
    py::object v = scaler.attr(flag);
    if (!PyBool_Check(v.ptr()) && !py::isinstance(v, np.attr("bool_"))) {
      not_a_network(where + "." + flag + " is " + short_repr(v) + ", not a bool");
    }
  }
  for (const char* array : {"min_", "scale_", "data_min_", "data_max_", "data_range_"}) {
    py::object v = scaler.attr(array);
    const bool fits = py::isinstance(v, np.attr("ndarray")) &&
                      text(v.attr("dtype").attr("kind")) == "f" &&
                      equals(v.attr("shape"), py::make_tuple(features)) &&
                      truth(np.attr("isfinite")(v).attr("all")());
    if (!fits) {
      not_a_network(where + "." + array + " is not " + std::to_string(features) +
                    " finite numbers: " + short_repr(v));
    }
  }
  py::object scale = scaler.attr("scale_");
  if (!truth(np.attr("all")(scale))) {
    not_a_network(
        where + ".scale_ holds 0, which a fitted scaler's scale never does: " + short_repr(scale));
  }
}

// predict takes the network's float32 outputs back with
// scaler_y.inverse_transform, in float32: the ends of the range the targets
// were scaled to, 0 and 1, come back finite there, as they do for every
// scaler fitted on targets the call takes (none beyond float32's range).
// The arithmetic is inverse_transform's, X -= min_ and X /= scale_ in X's
// type, without the checks that would cost more than the rest of loading.
void check_targets_back(py::handle np, py::handle scaler_y, Py_ssize_t targets) {
  if (scaler_y.is_none()) return;
  // Both ends of the scaled range, for each target.
  py::object back = np.attr("zeros")(py::make_tuple(2, targets), "dtype"_a = np.attr("float32"));
  back[py::int_(1)] = py::float_(1.0);
  with_statement(np.attr("errstate")("all"_a = "ignore"), [&] {
    back = back.attr("__isub__")(scaler_y.attr("min_"));
    back = back.attr("__itruediv__")(scaler_y.attr("scale_"));
  });
  if (!truth(np.attr("isfinite")(back).attr("all")())) {
    not_a_network("scaler_y.scale_ " + short_repr(scaler_y.attr("scale_")) + " and .min_ " +
                  short_repr(scaler_y.attr("min_")) +
                  " take the scaled targets' range, 0 to 1, beyond float32's range, where "
                  "predictions are infinite");
  }
}

py::object restored_scaler(py::handle module, PlainReader& read, py::handle state, const char* name,
                           Py_ssize_t features) {
  if (state.is_none()) return py::none();
  if (!PyDict_CheckExact(state.ptr())) not_a_network(std::string(name) + " is not a dict");
  // The attributes of a fitted scaler, no other: none of the object's
  // machinery, no method shadowed, no configuration that transforms read.
  for (py::handle key : py::list(state.attr("keys")())) {
    if (!is_scaler_attribute(key)) {
      not_a_network(std::string(name) + " has an attribute " + short_repr(key) +
                    ", which a fitted MinMaxScaler does not hold");
    }
  }
  for (const char* attribute : kScalerAttributes) {
    if (!contains(state, py::str(attribute))) {
      not_a_network(std::string(name) + " has no " + attribute);
    }
  }
  py::object scaler = module.attr("MinMaxScaler")();
  for (py::handle item : py::list(state.attr("items")())) {
    py::object key = item[py::int_(0)];
    py::setattr(scaler, key, read(item[py::int_(1)], std::string(name) + "." + text(key)));
  }
  check_scaler(module.attr("np"), scaler, name, features);
  return scaler;
}

// The batch size of predict(), by predict()'s own rule.
py::object checked_batch_size(py::handle batch_size) {
  if (batch_count(batch_size) == 0) {
    not_a_network("its MiniBatchSize is " + short_repr(batch_size) +
                  ", not a whole number of 1 or more");
  }
  return py::reinterpret_borrow<py::object>(batch_size);
}

py::object rebuild(py::handle module, py::handle data) {
  if (in_legacy_load()) {
    not_a_network(
        "it is read from a file in torch's legacy format (torch.save(..., "
        "_use_new_zipfile_serialization=False)), whose tensors torch.load fills only after the "
        "network is made from them; save the network with torch.save(model, path), in torch's "
        "default format");
  }
  if (!PyDict_CheckExact(data.ptr())) not_a_network("its data is not a dict");
  auto payload = py::reinterpret_borrow<py::dict>(data);
  check_format(module, member(payload, "format"));
  for (py::handle key : py::list(payload.attr("keys")())) {
    bool known = false;
    for (const char* k : kPayloadKeys) {
      known = known || (PyUnicode_CheckExact(key.ptr()) && equals(key, py::str(k)));
    }
    if (!known) {
      not_a_network("it has a key " + short_repr(key) + ", which a saved network never has");
    }
  }
  if (!PyUnicode_CheckExact(member(payload, "device_type").ptr())) {
    not_a_network("its device_type is not a str");
  }
  py::object np = module.attr("np");
  py::object torch = module.attr("torch");
  StoredTensors stored(torch);
  PlainReader read(np, torch, stored);

  py::object device;
  py::object state = checked_state(torch, stored, member(payload, "state_dict"), device);
  py::object shape = checked_shape(member(payload, "dataX_shape"));
  const Py_ssize_t channels = size_in(shape, 1);
  const Py_ssize_t height = size_in(shape, 2);
  const Py_ssize_t width = size_in(shape, 3);
  py::list tables;
  for (const char* name : kTables) {
    py::object table = read(member(payload, name), name);
    if (!PyList_CheckExact(table.ptr())) not_a_network(std::string(name) + " is not a list");
    tables.append(table);
  }
  const Py_ssize_t outputs = outputs_in(state, tables[2]);
  try {
    check_state_fits(state, model::parameters_of(tables[0], tables[1], tables[2], channels, height,
                                                 width, outputs));
  } catch (const std::invalid_argument& e) {
    not_a_network(e.what());
  }
  // parameters_of has bounded the three sizes to 2**31 each.
  Py_ssize_t features = 0;
  if (__builtin_mul_overflow(channels, height, &features) ||
      __builtin_mul_overflow(features, width, &features)) {
    not_a_network("its dataX_shape " + short_repr(shape) + " is larger than any network's");
  }
  py::object scaler_x =
      restored_scaler(module, read, member(payload, "scaler_x"), "scaler_x", features);
  py::object scaler_y =
      restored_scaler(module, read, member(payload, "scaler_y"), "scaler_y", outputs);
  // The call fits both scalers (setting 'minmax' on) or neither.
  if (scaler_x.is_none() != scaler_y.is_none()) {
    not_a_network(std::string("it has a ") + (scaler_x.is_none() ? "scaler_y" : "scaler_x") +
                  " but no " + (scaler_x.is_none() ? "scaler_x" : "scaler_y") +
                  ", which a network of FunRegCNNs never has: it scales both its samples and "
                  "its targets, or neither");
  }
  check_targets_back(np, scaler_y, outputs);
  py::object batch_size =
      checked_batch_size(read(member(payload, "MiniBatchSize"), "MiniBatchSize"));
  py::object channels_last = payload.contains("channelsLast") ? py::object(payload["channelsLast"])
                                                              : py::object(py::bool_(false));
  if (!PyBool_Check(channels_last.ptr())) {
    not_a_network("its channelsLast is " + short_repr(channels_last) + ", not True or False");
  }

  py::object samples = model::shape_only(torch, shape);
  py::object meta = torch.attr("device")("meta");
  py::object CNN =
      model::define_cnn({.scope = {py::reinterpret_borrow<py::object>(module), samples, meta,
                                   batch_size, py::int_(outputs), channels_last.cast<bool>()},
                         .scaler_x = scaler_x,
                         .scaler_y = scaler_y,
                         .methods = network_methods()});
  // Built on the meta device, layers and probe alike (torch's factories
  // default to it inside `with torch.device("meta")`): nothing is allocated
  // and no initial weight drawn but for the parameters to_empty makes where
  // the state is. The generators are kept as they were all the same.
  py::object network;
  with_statement(torch.attr("random").attr("fork_rng")("devices"_a = py::list()),
                 [&] { with_statement(meta, [&] { network = CNN(*tables); }); });
  model::move_scope(CNN, device);
  network = network.attr("to_empty")("device"_a = device);
  network.attr("load_state_dict")(state);
  network.attr("eval")();
  return network;
}

constexpr const char* kRebuildNetworkDoc =
    R"(The network that a pickled qmCNNreg network holds in data: its class made
afresh, its state loaded, in evaluation mode, where data's tensors are.)";

// METH_O: the module, and the one argument.
PyObject* rebuild_network(PyObject* module, PyObject* data) {
  QM_BEGIN
  try {
    return rebuild(module, data).release().ptr();
  } catch (const NotANetwork&) {
    throw;
  } catch (const py::builtin_exception& b) {
    b.set_error();
    py::error_already_set e;
    refuse_from(e, "not a saved qmCNNreg network: " + text_of_error(e));
  } catch (py::error_already_set& e) {
    // Whatever else a payload makes fail is the same refusal, with that error
    // as its cause; KeyboardInterrupt and the like pass.
    if (!e.matches(PyExc_Exception)) throw;
    refuse_from(e, "not a saved qmCNNreg network: " +
                       text(py::type::handle_of(e.value()).attr("__name__")) + ": " +
                       text_of_error(e));
  }
  QM_END(nullptr)
}

}  // namespace

bool is_scaler_attribute(py::handle key) {
  bool known = false;
  for (const char* a : kScalerAttributes) {
    known = known || (PyUnicode_CheckExact(key.ptr()) && equals(key, py::str(a)));
  }
  return known;
}

PyMethodDef rebuild_network_definition() {
  return function_definition("_rebuild_network(data, /)", kRebuildNetworkDoc,
                             as_cfunction(rebuild_network), METH_O);
}

void allow_loading(py::module_ module) {
  py::module_::import("torch.serialization")
      .attr("add_safe_globals")(py::list(py::make_tuple(module.attr("_rebuild_network"))));
}

}  // namespace qm::after
