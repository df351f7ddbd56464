// The network: its class (model/classes.hpp), and its layers as its
// constructor builds them from the tables.
//
// A Python nested class would see the call's dataX and device through its
// closure. Here each class carries them in one class attribute, which the
// methods (METH_METHOD) read from their defining class: each call's class sees
// its own call, and a subclass cannot redirect it.
#include "model/cnn.hpp"

#include <optional>
#include <span>
#include <string>

#include "core/host.hpp"
#include "core/steps.hpp"
#include "model/classes.hpp"
#include "model/network.hpp"
#include "model/tables.hpp"

namespace qm::model {
namespace {

constexpr const char* kScope = "_qmCNNreg_scope";
constexpr const char* kTables = "_qmCNNreg_tables";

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

}  // namespace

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

void construct(py::handle self, py::handle cls, py::handle cLayer, py::handle poolingLayer,
               py::handle fcLayer) {
  const Scope s = scope_of(cls);
  py::object nn = s.lib("nn");
  builtins().attr("super")(cls, self).attr("__init__")();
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
    // The samples' channels for the first; after it the previous row's
    // num_filters exactly as the table holds it.
    py::object in_channels = i == 0 ? py::object(s.dataX.attr("shape")[py::int_(1)])
                                    : py::object(cLayer[py::int_(i - 1)][py::int_(2)]);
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
  // Only the convolutions' 4-d weights change layout: the biases and the
  // fully connected part stay as torch makes them.
  if (s.channels_last) {
    conv_layers.attr("to")("memory_format"_a = s.lib("torch").attr("channels_last"));
  }

  steps::Step step("building the fully connected layers from fcLayer");
  self.attr("fc_layers") = nn.attr("ModuleList")();
  py::object fc_layers = self.attr("fc_layers");
  py::object Linear = nn.attr("Linear");
  const size_t n_fc = py::len(fcLayer);
  if (n_fc == 0) {
    fc_layers.attr("append")(on_device(Linear(self.attr("get_conv_output_size")(), s.outputs), s));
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
    fc_layers.attr("append")(on_device(Linear(fcLayer[py::int_(-1)], s.outputs), s));
  }
  self.attr(kTables) = py::make_tuple(conv_rows, pool_rows, fc_values);
}

py::object channels_last_input(py::handle torch, py::handle x) {
  return x.attr("contiguous")("memory_format"_a = torch.attr("channels_last"));
}

size_t default_layout_from(py::handle torch, py::handle conv_layers) {
  const size_t n = py::len(conv_layers);
  const bool relu_last =
      n > 0 && py::isinstance(conv_layers[py::int_(n - 1)], torch.attr("nn").attr("ReLU"));
  return relu_last ? n - 1 : n;
}

py::object forward(py::handle self, const Scope& s, py::handle x) {
  auto y = py::reinterpret_borrow<py::object>(x);
  if (!s.channels_last) {
    y = run_stack(self, "conv_layers", y);
  } else {
    py::object torch = s.lib("torch");
    py::object layers = self.attr("conv_layers");
    const size_t back = default_layout_from(torch, layers);
    y = channels_last_input(torch, y);
    size_t i = 0;
    for (py::handle layer : layers) {
      if (i++ == back) y = y.attr("contiguous")();
      y = layer(y);
    }
    if (back == i) y = y.attr("contiguous")();
  }
  y = y.attr("view")(y.attr("size")(0), -1);
  return run_stack(self, "fc_layers", y);
}

py::object shape_only(py::handle torch, py::handle shape) {
  return torch.attr("empty")(shape, "dtype"_a = torch.attr("float32"), "device"_a = "meta");
}

py::object define_cnn(const ClassParts& parts) {
  const Scope& s = parts.scope;
  py::object cls =
      make_class(kNetworkQualname, s.lib("nn").attr("Module"), {own_methods(), parts.methods});
  cls.attr("scaler_x") = parts.scaler_x;
  cls.attr("scaler_y") = parts.scaler_y;
  cls.attr(kScope) =
      py::make_tuple(s.module, s.dataX, s.device, s.batch_size, s.outputs, s.channels_last);
  return cls;
}

void define_class(Call& call) {
  const Sets& sets = call.sets;
  // The class reads only the samples' shape: the model that outlives the
  // call keeps no data set alive.
  py::object samples = shape_only(call.lib("torch"), call.dataX.attr("shape"));
  call.network.CNN =
      define_cnn({.scope = {py::reinterpret_borrow<py::object>(call.module), samples, sets.device,
                            sets.batch_size, sets.targets, call.choices.channels_last},
                  .scaler_x = sets.scaler_x,
                  .scaler_y = sets.scaler_y,
                  .methods = call.network.methods});
}

Scope scope_of(py::handle cls) {
  py::tuple t = cls.attr(kScope);
  return Scope{t[0], t[1], t[2], t[3], t[4], t[5].cast<bool>()};
}

void move_scope(py::handle cls, py::handle device) {
  const Scope s = scope_of(cls);
  cls.attr(kScope) =
      py::make_tuple(s.module, s.dataX, device, s.batch_size, s.outputs, s.channels_last);
}

py::object tables_of(py::handle network) { return network.attr(kTables); }

}  // namespace qm::model
