// A saved network made again (after/internal.hpp says what the data holds).
//
// The data may come from a file that someone else made, read by torch's
// weights-only loader, the loader people use for files they did not make.
// Whatever it holds, loading does work in proportion to the file and ends,
// for anything that is not what a network saves, in one refusal, "not a
// saved qmCNNreg network: ...". So the data is checked whole before anything
// is built: every value read by a reader that visits a bounded number of
// values, every tensor's values in its own storage and finite, the tables
// and the sample shape against the state's shapes (model/layout.hpp), the
// scalers against the number of features. The network is then built on the
// meta device, where the constructor's probe of the sample shape allocates
// nothing, moved where the state is, and given the state.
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

// A tensor that a network can hold: its values stored, real floating point
// numbers, all finite.
void check_values(py::handle torch, py::handle tensor, const std::string& where) {
  check_stored(torch, tensor, where);
  if (!truth(tensor.attr("is_floating_point")())) {
    not_a_network(where + " is a tensor of " + text(tensor.attr("dtype")) +
                  ", not of floating point numbers");
  }
  if (!truth(torch.attr("isfinite")(tensor).attr("all")())) {
    not_a_network(where + " holds NaN or infinite values");
  }
}

// The state_dict: named tensors, all on one device, which the network goes
// to (where torch.load put them, map_location included).
py::object checked_state(py::handle torch, py::handle state, py::object& device) {
  bool tensors_only = PyDict_CheckExact(state.ptr()) && py::len(state) > 0;
  for (py::handle item : tensors_only ? py::list(state.attr("items")()) : py::list()) {
    py::object key = item[py::int_(0)];
    py::object value = item[py::int_(1)];
    tensors_only = tensors_only && PyUnicode_CheckExact(key.ptr()) &&
                   py::isinstance(value, torch.attr("Tensor"));
    if (!tensors_only) break;
    const std::string where = "its state_dict['" + text(key) + "']";
    check_values(torch, value, where);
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

// The fitted attributes a MinMaxScaler of `features` features holds: arrays
// of one finite value per feature. transform and inverse_transform need
// n_features_in_, min_ and scale_.
void check_scaler(py::handle np, py::handle scaler, const char* name, Py_ssize_t features) {
  const std::string where = name;
  py::object n = py::getattr(scaler, "n_features_in_", py::none());
  const bool whole = PyLong_CheckExact(n.ptr()) || py::isinstance(n, np.attr("integer"));
  if (!whole || !equals(n, py::int_(features))) {
    not_a_network(where + ".n_features_in_ is " + short_repr(n) + " for samples of " +
                  std::to_string(features) + " values");
  }
  constexpr std::pair<const char*, bool> kArrays[] = {
      {"min_", true},
      {"scale_", true},
      {"data_min_", false},
      {"data_max_", false},
      {"data_range_", false}};  // each array, and whether transforms need it
  for (const auto& [array, needed] : kArrays) {
    if (!py::hasattr(scaler, array)) {
      if (needed) not_a_network(where + " has no " + array);
      continue;
    }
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
}

py::object restored_scaler(py::handle module, PlainReader& read, py::handle state, const char* name,
                           Py_ssize_t features) {
  if (state.is_none()) return py::none();
  if (!PyDict_CheckExact(state.ptr())) not_a_network(std::string(name) + " is not a dict");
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
    py::setattr(scaler, key, read(value, std::string(name) + "." + text(key)));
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
  PlainReader read(np, torch);

  py::object device;
  py::object state = checked_state(torch, member(payload, "state_dict"), device);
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
  py::object batch_size =
      checked_batch_size(read(member(payload, "MiniBatchSize"), "MiniBatchSize"));

  py::object samples = model::shape_only(torch, shape);
  py::object meta = torch.attr("device")("meta");
  py::object CNN = model::define_cnn({.scope = {py::reinterpret_borrow<py::object>(module), samples,
                                                meta, batch_size, py::int_(outputs)},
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

PyMethodDef rebuild_network_definition() {
  return function_definition("_rebuild_network(data, /)", kRebuildNetworkDoc,
                             as_cfunction(rebuild_network), METH_O);
}

void allow_loading(py::module_ module) {
  py::module_::import("torch.serialization")
      .attr("add_safe_globals")(py::list(py::make_tuple(module.attr("_rebuild_network"))));
}

}  // namespace qm::after
