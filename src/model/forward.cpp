/*
 * Replays a network as two lists of closures, one for the convolution stack and one for the fully
 * connected stack. The constructor decides once whether that is possible: a single layer without a
 * closure leaves both lists empty, and then calls go to the model itself and no activation size is
 * reported. The closures hold the layers' weights and settings as they were at construction, so
 * in-place weight updates show in later passes, while a replaced weight, a changed setting or a
 * hook added afterwards does not. Build the object once the model is final.
 */
#include "model/forward.hpp"

#include <algorithm>
#include <optional>

#include "core/host.hpp"
#include "model/cnn.hpp"

namespace qm::model {
namespace {

constexpr const char* kHookDicts[] = {"_backward_hooks", "_backward_pre_hooks", "_forward_hooks",
                                      "_forward_pre_hooks"};

// nn.Module._call_impl goes straight to forward() when none of these is set.
bool calls_forward_only(py::handle module) {
  for (const char* name : kHookDicts) {
    // A missing dictionary counts as a hook being set, so a module without these attributes goes
    // through the model's own call.
    if (!py::hasattr(module, name) || truth(module.attr(name))) return false;
  }
  // Module.compile() sets this attribute; where it does not exist, it reads as None.
  return py::getattr(module, "_compiled_call_impl", py::none()).is_none();
}

bool no_global_hooks(py::handle torch) {
  py::object registry = torch.attr("nn").attr("modules").attr("module");
  for (const char* name : kHookDicts) {
    // "_global" + "_forward_hooks" gives "_global_forward_hooks", the name in
    // torch.nn.modules.module.
    const std::string global = std::string("_global") + name;
    if (!py::hasattr(registry, global.c_str()) || truth(registry.attr(global.c_str()))) {
      return false;
    }
  }
  return true;
}

// What layer.forward(x) computes, as one function call; nothing for a module
// whose forward is not one of the plain cases below.
std::optional<std::function<py::object(py::handle)>> step_of(py::handle torch, py::handle layer) {
  if (!calls_forward_only(layer)) return std::nullopt;
  py::object nn = torch.attr("nn");
  py::object F = nn.attr("functional");
  // Values taken now, held by the step (the layers' own attributes).
  auto get = [&](const char* name) -> py::object { return layer.attr(name); };
  if (is_exactly(layer, nn.attr("Conv2d"))) {
    // Other modes pad the input in a separate step first, which a lone conv2d call would leave
    // out.
    if (!equals(get("padding_mode"), py::str("zeros"))) return std::nullopt;
    // Conv2d._conv_forward
    return [f = F.attr("conv2d").cast<py::object>(), w = get("weight"), b = get("bias"),
            s = get("stride"), p = get("padding"), d = get("dilation"),
            g = get("groups")](py::handle x) { return f(x, w, b, s, p, d, g); };
  }
  if (is_exactly(layer, nn.attr("ReLU"))) {
    if (truth(get("inplace"))) return std::nullopt;
    // F.relu
    return [f = torch.attr("relu").cast<py::object>()](py::handle x) { return f(x); };
  }
  if (is_exactly(layer, nn.attr("MaxPool2d"))) {
    // With indices the layer returns a pair, which the next step could not take.
    if (truth(get("return_indices"))) return std::nullopt;
    // F.max_pool2d without indices, as F._max_pool2d calls it
    py::object stride = get("stride");
    // torch.max_pool2d takes an empty stride to mean the kernel size.
    if (stride.is_none()) stride = py::list();
    return [f = torch.attr("max_pool2d").cast<py::object>(), k = get("kernel_size"), s = stride,
            p = get("padding"), d = get("dilation"),
            c = get("ceil_mode")](py::handle x) { return f(x, k, s, p, d, c); };
  }
  if (is_exactly(layer, nn.attr("AvgPool2d"))) {
    return [f = F.attr("avg_pool2d").cast<py::object>(), k = get("kernel_size"), s = get("stride"),
            p = get("padding"), c = get("ceil_mode"), i = get("count_include_pad"),
            d = get("divisor_override")](py::handle x) { return f(x, k, s, p, c, i, d); };
  }
  if (is_exactly(layer, nn.attr("Linear"))) {
    return [f = F.attr("linear").cast<py::object>(), w = get("weight"),
            b = get("bias")](py::handle x) { return f(x, w, b); };
  }
  return std::nullopt;
}

}  // namespace

Forward::Forward(py::handle torch, py::object model)
    : torch_(py::reinterpret_borrow<py::object>(torch)), model_(std::move(model)) {
  if (!calls_forward_only(model_) || !no_global_hooks(torch)) return;
  channels_last_ = scope_of(py::type::handle_of(model_)).channels_last;
  if (channels_last_) default_layout_from_ = default_layout_from(torch, model_.attr("conv_layers"));
  for (auto [stack, steps] : {std::pair{"conv_layers", &conv_}, std::pair{"fc_layers", &fc_}}) {
    for (py::handle layer : model_.attr(stack)) {
      auto step = step_of(torch, layer);
      if (!step) {
        // Steps gathered before the unsupported layer are dropped, which also releases the weights
        // they hold.
        conv_.clear();
        fc_.clear();
        return;
      }
      steps->push_back(std::move(*step));
    }
  }
  // Set last, so that each early return above leaves the model's own call in use.
  direct_ = true;
}

py::object Forward::operator()(py::handle x) const {
  if (!direct_) return model_(x);
  // CNN.forward: the convolution stack, one row per sample, the fully connected stack.
  auto y = py::reinterpret_borrow<py::object>(x);
  if (channels_last_) y = channels_last_input(torch_, y);
  for (size_t i = 0; i < conv_.size(); ++i) {
    if (channels_last_ && i == default_layout_from_) y = y.attr("contiguous")();
    y = conv_[i](y);
  }
  // The loop stops before this index, so a switch that falls after the last layer is made here.
  if (channels_last_ && default_layout_from_ == conv_.size()) y = y.attr("contiguous")();
  // Features of shape (8, 16, 5, 5) become (8, 400).
  y = y.attr("view")(y.attr("size")(0), -1);
  for (const Step& step : fc_) y = step(y);
  return y;
}

std::optional<Py_ssize_t> Forward::largest_activation(py::handle torch, py::handle sample,
                                                      py::handle device) const {
  if (!direct_) return std::nullopt;
  // With a batch of one, numel is the count for one sample: (1, 28, 28) gives 784, and 16 feature
  // maps of that size give 12544.
  auto y = torch.attr("zeros")(1, *sample).attr("to")(device);
  Py_ssize_t most = 0;
  auto measure = [&] { most = std::max(most, y.attr("numel")().cast<Py_ssize_t>()); };
  measure();
  for (const Step& step : conv_) {
    y = step(y);
    measure();
  }
  // Channels-last weights can give channels-last features even from this plain input, and view
  // needs the default layout. Where the switch happens does not alter the counts.
  if (channels_last_) y = y.attr("contiguous")();
  y = y.attr("view")(y.attr("size")(0), -1);
  for (const Step& step : fc_) {
    y = step(y);
    measure();
  }
  return most;
}

}  // namespace qm::model
