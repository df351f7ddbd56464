// Everything one call of FunRegCNNs carries from stage to stage.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <vector>

namespace qm {
namespace py = pybind11;
using namespace pybind11::literals;

// How the training loader orders the training set (option 'Shuffle').
enum class Shuffle { every_epoch, once, never };
// The optimiser (option 'solverName').
enum class Solver { adam, sgdm, rmsprop };
// How gradients are limited (option 'GradientThresholdMethod').
enum class Clipping { l2norm, global_l2norm, absolute_value };

struct Call {
  // The module object: stages read its library names (np, torch, plt, ...)
  // at the moment they use them, as a Python function reads its globals.
  py::handle module;
  py::object lib(const char* name) const { return module.attr(name); }

  // The eight arguments. dataX and dataY are rebound by the data stages.
  py::object dataX, dataY, divideR, cLayer, poolingLayer, fcLayer, options, setting;

  // divideR's three values, unpacked once.
  std::vector<py::object> ratios;
  // Options read and checked before any work (options::read_choices).
  Shuffle shuffle = Shuffle::every_epoch;
  bool verbose = true;
  Solver solver = Solver::adam;
  bool schedule = true;  // LearnRateSchedule 'piecewise'; 'none' keeps the rate
  // The solver's options as the caller gave them; empty where absent.
  py::object momentum, gradient_decay, squared_gradient_decay, epsilon, l2;
  // GradientThreshold when finite (empty: no limit), and how it limits.
  py::object gradient_threshold;
  Clipping clipping = Clipping::l2norm;
  // ValidationPatience when finite (empty: no early stopping), and whether the
  // network of the lowest validation loss is the one returned.
  py::object patience;
  bool best_network = false;
  // Settings read and checked before any work (options::read_settings): the
  // folder every figure is saved in (os.fspath of setting 'figdir'; None:
  // none saved), and whether the network diagram is drawn.
  py::object figdir = py::none();
  bool diagram = true;

  // Data preparation. The scalers exist only when normalising.
  py::object scaler_x = py::none(), scaler_y = py::none();
  py::object device;
  py::object train_dataset, train_loader, val_loader, test_loader;
  // MiniBatchSize as the test loader was given it: the batch size of the
  // network's predict(), which then gives foreData's bits for the test samples.
  py::object batch_size;

  // The per-call network class, and the methods it offers for use after the
  // call (predicting, saving, exporting), which the module hands down.
  py::object CNN;
  std::span<PyMethodDef> network_methods;

  // Training.
  py::object model, criterion, optimizer, num_epochs, val_freq, lr_scheduler;
  // Where Adam and StepLR are driven through torch's own Adam function
  // (training/optimizer.hpp), optimizer and lr_scheduler stay unset: `adam` is
  // that function and lr, step_size and gamma are the values they were given.
  py::object adam = py::none();
  py::object lr, step_size, gamma;
  py::list train_losses, val_losses;
  py::list val_epochs;  // the epoch index after which each validation ran (0 for the first)

  // Results.
  py::object foreData, foreDataTrain, test_true, train_labels, info;
};

}  // namespace qm
