// The class is built the way the interpreter builds a class statement nested
// in a function: type(name, (nn.Module,), namespace), with __module__ and
// __qualname__ set, and the methods as method descriptors of the new class so
// that their qualified names follow the class's.
//
// A Python nested class would see the call's dataX and device through its
// closure. Here each class carries them in one class attribute, which the
// methods (METH_METHOD) read from their defining class: each call's class sees
// its own call, and a subclass cannot redirect it.
#include "model/cnn.hpp"

#include <optional>
#include <span>
#include <string>

#include "core/arguments.hpp"
#include "core/boundary.hpp"
#include "core/host.hpp"
#include "core/steps.hpp"
#include "model/compiled_method.hpp"

namespace qm::model {
namespace {

constexpr const char* kQualname = "FunRegCNNs.<locals>.CNN";
constexpr const char* kScope = "_qmCNNreg_scope";
constexpr const char* kTables = "_qmCNNreg_tables";

py::handle as_handle(PyTypeObject* cls) { return reinterpret_cast<PyObject*>(cls); }

py::object on_device(py::object module, const Scope& s) { return module.attr("to")(s.device); }

py::object run_stack(py::handle self, const char* stack, py::object x) {
  for (py::handle layer : self.attr(stack)) x = layer(x);
  return x;
}

// shape[1:]
py::object per_sample(py::handle shape) {
  return shape[py::slice(py::int_(1), py::none(), py::none())];
}

std::string convolution(size_t number) {
  return "convolution " + std::to_string(number) + " of cLayer";
}

std::string pooling_after(size_t number) {
  return "the pooling of poolingLayer row " + std::to_string(number - 1);
}

// "convolution 2 of cLayer (kernel 5x5 on a 3x3 feature map)": what a layer of
// the stack does to x, for the note of an error it raises.
std::string probe_step(py::handle layer, bool is_conv, size_t conv, py::handle x) {
  std::string what = is_conv ? convolution(conv) : pooling_after(conv);
  py::object kernel = py::getattr(layer, "kernel_size", py::none());
  py::tuple shape = builtins().attr("tuple")(x.attr("shape"));
  if (kernel.is_none() || shape.size() < 2) return "building " + what;
  auto pair = [](py::handle v) {
    py::tuple t = py::isinstance<py::tuple>(v) ? py::tuple(py::reinterpret_borrow<py::object>(v))
                                               : py::make_tuple(v, v);
    return text(t[0]) + "x" + text(t[1]);
  };
  return "building " + what + " (" + (is_conv ? "kernel " : "window ") + pair(kernel) + " on a " +
         pair(shape[py::slice(py::int_(-2), py::none(), py::none())]) + " feature map)";
}

py::object get_conv_output_size(py::handle self, const Scope& s) {
  py::object torch = s.lib("torch");
  py::object x = torch.attr("zeros")(1, *per_sample(s.dataX.attr("shape"))).attr("to")(s.device);
  py::object Conv2d = torch.attr("nn").attr("Conv2d");
  py::object ReLU = torch.attr("nn").attr("ReLU");
  size_t conv = 0;
  for (py::handle layer : self.attr("conv_layers")) {
    const bool is_conv = py::isinstance(layer, Conv2d);
    conv += is_conv ? 1 : 0;
    std::optional<steps::Step> step;
    if (!py::isinstance(layer, ReLU)) step.emplace(probe_step(layer, is_conv, conv, x));
    x = layer(x);
  }
  // As NumPy gives it: a NumPy integer, handed to Linear unchanged.
  return s.lib("np").attr("prod")(per_sample(x.attr("shape")));
}

void construct(py::handle self, PyTypeObject* cls, py::handle cLayer, py::handle poolingLayer,
               py::handle fcLayer) {
  const Scope s = scope_of(as_handle(cls));
  py::object nn = s.lib("nn");
  builtins().attr("super")(py::handle(reinterpret_cast<PyObject*>(cls)), self).attr("__init__")();
  self.attr("conv_layers") = nn.attr("ModuleList")();
  self.attr("pool_layers") = nn.attr("ModuleList")();
  py::object conv_layers = self.attr("conv_layers");

  // Every table value as it is read, for a saved network to be built again from.
  py::list conv_rows, pool_rows, fc_values;
  auto entries = [](py::handle row, size_t from, size_t to, py::list& read) {
    py::list values;
    for (size_t j = from; j < to; ++j) {
      py::object v = row[py::int_(j)];
      values.append(v);
      read.append(v);
    }
    return values;
  };

  const size_t n_conv = py::len(cLayer);
  for (size_t i = 0; i < n_conv; ++i) {
    steps::Step step("building " + convolution(i + 1));
    // The previous row's num_filters exactly as the table holds it.
    py::object in_channels =
        i == 0 ? py::int_(1) : py::object(cLayer[py::int_(i - 1)][py::int_(2)]);
    py::list conv_row;
    py::list row = entries(cLayer[py::int_(i)], 0, 5, conv_row);
    py::object kernel_size = py::make_tuple(row[0], row[1]);
    conv_layers.attr("append")(
        on_device(nn.attr("Conv2d")(in_channels, row[2], kernel_size, row[3], row[4]), s));
    conv_layers.attr("append")(nn.attr("ReLU")());
    conv_rows.append(conv_row);

    steps::Step pool_step("building " + pooling_after(i + 1));
    py::object pool_row = poolingLayer[py::int_(i)];
    py::list pool_read;
    py::object pool_type = pool_row[py::int_(0)];
    pool_read.append(pool_type);
    if (const char* pool_class = pooling_class(i, pool_type)) {
      py::list p = entries(pool_row, 1, 5, pool_read);
      conv_layers.attr("append")(
          on_device(nn.attr(pool_class)("kernel_size"_a = py::make_tuple(p[0], p[1]),
                                        "stride"_a = p[2], "padding"_a = p[3]),
                    s));
    }
    pool_rows.append(pool_read);
  }

  steps::Step step("building the fully connected layers from fcLayer");
  self.attr("fc_layers") = nn.attr("ModuleList")();
  py::object fc_layers = self.attr("fc_layers");
  py::object Linear = nn.attr("Linear");
  const size_t n_fc = py::len(fcLayer);
  if (n_fc == 0) {
    fc_layers.attr("append")(on_device(Linear(self.attr("get_conv_output_size")(), 1), s));
  } else {
    py::object first = fcLayer[py::int_(0)];
    fc_values.append(first);
    fc_layers.attr("append")(on_device(Linear(self.attr("get_conv_output_size")(), first), s));
    fc_layers.attr("append")(nn.attr("ReLU")());
    for (size_t j = 1; j < n_fc; ++j) {
      py::object width = fcLayer[py::int_(j)];
      fc_values.append(width);
      fc_layers.attr("append")(on_device(Linear(fcLayer[py::int_(j - 1)], width), s));
      fc_layers.attr("append")(nn.attr("ReLU")());
    }
    fc_layers.attr("append")(on_device(Linear(fcLayer[py::int_(-1)], 1), s));
  }
  self.attr(kTables) = py::make_tuple(conv_rows, pool_rows, fc_values);
}

}  // namespace

const char* pooling_class(size_t row, py::handle pool_type) {
  if (equals(pool_type, py::str("none"))) return nullptr;
  if (equals(pool_type, py::str("maxPooling2dLayer"))) return "MaxPool2d";
  if (equals(pool_type, py::str("averagePooling2dLayer"))) return "AvgPool2d";
  // A typo would silently train another network.
  throw py::value_error("poolingLayer row " + std::to_string(row) + ": pool_type " +
                        text(py::repr(pool_type)) +
                        " is not one of 'maxPooling2dLayer', 'averagePooling2dLayer', 'none'");
}

void check_tables(const Call& call) {
  // The constructor reads len(fcLayer) widths.
  or_refuse([&] { return py::len(call.fcLayer); },
            [&](const std::string& reason) {
              return "fcLayer must be a list of the hidden layers' widths, [] for none: got " +
                     short_repr(call.fcLayer) + " (" + reason + ")";
            });

  // A string is a sequence too: "none" would be read as rows 'n', 'o', ...
  constexpr const char* kRow = "['pool_type', pool_height, pool_width, stride, padding]";
  const std::string one_row = "; a table of one row without pooling is [['none']]";
  if (is_text(call.poolingLayer)) {
    throw py::value_error("poolingLayer must be a table of rows " + std::string(kRow) +
                          ", one per cLayer row, not a string: got " +
                          short_repr(call.poolingLayer) + one_row);
  }
  // Indexing that fails with a TypeError cannot read a table at all; a table
  // or row that is too short fails in the constructor, as ever.
  auto read = [](auto&& get, auto&& message) -> std::optional<py::object> {
    try {
      return get();
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_TypeError)) refuse_from(e, message());
      if (!e.matches(PyExc_Exception)) throw;
      return std::nullopt;
    }
  };
  auto rows = unless_it_raises([&] { return py::len(call.cLayer); });
  for (size_t i = 0; rows && i < *rows; ++i) {
    auto row = read([&] { return py::object(call.poolingLayer[py::int_(i)]); },
                    [&] {
                      return "poolingLayer must be a table of rows " + std::string(kRow) +
                             ", one per cLayer row: got " + short_repr(call.poolingLayer);
                    });
    if (!row) return;
    const std::string name = "poolingLayer row " + std::to_string(i);
    if (is_text(*row)) {
      throw py::value_error(name + " must be a row " + kRow + ", not a string: got " +
                            short_repr(*row) + one_row);
    }
    auto type = read([&] { return py::object((*row)[py::int_(0)]); },
                     [&] { return name + " must be a row " + kRow + ": got " + short_repr(*row); });
    if (!type) return;
    pooling_class(i, *type);
  }
}

namespace {

std::string method_name(const char* name) { return std::string(kQualname) + "." + name; }

PyObject* cnn_init(PyObject* self, PyTypeObject* cls, PyObject* const* args, size_t nargsf,
                   PyObject* kwnames) {
  QM_BEGIN
  auto a = bind_arguments(method_name("__init__"), {"cLayer", "poolingLayer", "fcLayer"}, args,
                          nargsf, kwnames);
  construct(self, cls, a[0], a[1], a[2]);
  Py_RETURN_NONE;
  QM_END(nullptr)
}

PyObject* cnn_get_conv_output_size(PyObject* self, PyTypeObject* cls, PyObject* const* args,
                                   size_t nargsf, PyObject* kwnames) {
  QM_BEGIN
  bind_arguments(method_name("get_conv_output_size"), {}, args, nargsf, kwnames);
  return get_conv_output_size(self, scope_of(as_handle(cls))).release().ptr();
  QM_END(nullptr)
}

PyObject* cnn_forward(PyObject* self, PyTypeObject* /*cls*/, PyObject* const* args, size_t nargsf,
                      PyObject* kwnames) {
  QM_BEGIN
  auto a = bind_arguments(method_name("forward"), {"x"}, args, nargsf, kwnames);
  py::object x = run_stack(self, "conv_layers", py::reinterpret_borrow<py::object>(a[0]));
  x = x.attr("view")(x.attr("size")(0), -1);
  return run_stack(self, "fc_layers", x).release().ptr();
  QM_END(nullptr)
}

// Shared by every call's class; the descriptors made from them are per class.
// Each doc starts with the text signature that inspect.signature reads (and
// torch.export needs); the interpreter strips it, with the "--" line, from
// __doc__, which leaves __init__ without one.
// clang-format off
PyMethodDef kMethods[] = {
    {"__init__", as_cfunction(cnn_init), kMethodFlags,
     "__init__($self, cLayer, poolingLayer, fcLayer)\n--\n\n"},
    {"get_conv_output_size", as_cfunction(cnn_get_conv_output_size), kMethodFlags,
     "get_conv_output_size($self)\n--\n\n\n            计算卷积层输出的特征图大小\n            "},
    {"forward", as_cfunction(cnn_forward), kMethodFlags,
     "forward($self, x)\n--\n\n\n            前向传播\n            "},
};
// clang-format on

}  // namespace

void define_cnn(Call& call) {
  py::dict ns;
  ns["__module__"] = "qmCNNreg";
  ns["__qualname__"] = kQualname;
  py::object cls =
      builtins().attr("type")("CNN", py::make_tuple(call.lib("nn").attr("Module")), ns);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  auto add_methods = [&](std::span<PyMethodDef> defs) {
    for (PyMethodDef& def : defs) {
      PyObject* descr = PyDescr_NewMethod(type, &def);
      if (descr == nullptr) throw py::error_already_set();
      auto method = py::reinterpret_steal<py::object>(descr);
      // forward as torch.export needs it (model/compiled_method.hpp).
      cls.attr(def.ml_name) =
          std::string(def.ml_name) == "forward" ? compiled_method(std::move(method)) : method;
    }
  };
  add_methods(kMethods);
  add_methods(call.network_methods);
  cls.attr("scaler_x") = call.scaler_x;
  cls.attr("scaler_y") = call.scaler_y;
  cls.attr(kScope) = py::make_tuple(call.module, call.dataX, call.device, call.batch_size);
  call.CNN = cls;
}

Scope scope_of(py::handle cls) {
  py::tuple t = cls.attr(kScope);
  return Scope{t[0], t[1], t[2], t[3]};
}

py::object tables_of(py::handle network) { return network.attr(kTables); }

}  // namespace qm::model
