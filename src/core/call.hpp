// Everything one call of FunRegCNNs carries from stage to stage, in named
// parts: the arguments, what is read of them before any work, and what each
// group of stages makes for the ones after it.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/py.hpp"

namespace qm {

// How the training loader orders the training set (option 'Shuffle').
enum class Shuffle { every_epoch, once, never };
// The optimiser (option 'solverName').
enum class Solver { adam, sgdm, rmsprop };
// How gradients are limited (option 'GradientThresholdMethod').
enum class Clipping { l2norm, global_l2norm, absolute_value };

// The optimiser and its schedule as the options choose them.
struct SolverChoice {
  Solver name = Solver::adam;
  bool schedule = true;  // LearnRateSchedule 'piecewise'; 'none' keeps the rate
  // The solver's numbers as the caller gave them; empty where absent.
  py::object momentum, gradient_decay, squared_gradient_decay, epsilon, l2;
};

// The options that choose how the workflow runs, read and checked before
// any work (options::read_choices).
struct Choices {
  Shuffle shuffle = Shuffle::every_epoch;
  bool verbose = true;
  SolverChoice solver;
  // GradientThreshold when finite (empty: no limit), and how it limits.
  py::object gradient_threshold;
  Clipping clipping = Clipping::l2norm;
  // ValidationPatience when finite (empty: no early stopping), and whether the
  // network of the lowest validation loss is the one returned.
  py::object patience;
  bool best_network = false;
  // OutputFcn: the callables training calls with its progress (empty: none).
  std::vector<py::object> output_fcns;
  // setting 'channelsLast' 'on': the convolutions' weights and inputs in
  // torch.channels_last (read with the figures' settings).
  bool channels_last = false;
};

// The settings of the figures, read and checked before any work
// (options::read_settings).
struct Figures {
  // The folder every figure is saved in (os.fspath of setting 'figdir'); None: none saved.
  py::object figdir = py::none();
  bool diagram = true;
  // setting 'parity' "on": predicted against true, drawn after the five figures.
  bool parity = false;
};

// What the data stages make of the samples.
struct Sets {
  // The fitted scalers; None without normalisation.
  py::object scaler_x = py::none(), scaler_y = py::none();
  // k, the targets of each sample: the network's outputs.
  py::object targets = py::int_(1);
  py::object device;
  py::object train_dataset, train_loader, val_loader, test_loader;
  // False for divideR's test ratio 0 with no sample left for testing: the
  // call then predicts, scores and draws the training set only.
  bool has_test = true;
  // MiniBatchSize as the test loader was given it: the batch size of the
  // network's predict(), which then gives foreData's bits for the test samples.
  py::object batch_size;
};

// The network class of this call and its one instance.
struct Network {
  py::object CNN;
  // The methods the class offers for use after the call (predicting, saving,
  // exporting), which the module hands down.
  std::span<PyMethodDef> methods;
  py::object model;
};

// Adam and StepLR driven through torch's own Adam function instead of the
// library objects (training/optimizer.hpp): the function, and the values the
// objects would have been given.
struct DirectAdam {
  py::object adam, lr;
  py::object step_size, gamma;  // empty with LearnRateSchedule 'none'
};

// The training's values. The optimiser takes one of two forms, chosen once
// when the schedule is made: torch's objects (optimizer, and lr_scheduler
// unless LearnRateSchedule is 'none'), or direct_adam.
struct Training {
  py::object criterion, num_epochs, val_freq;
  py::object optimizer, lr_scheduler;
  std::optional<DirectAdam> direct_adam;
  py::list train_losses, val_losses;
  py::list val_epochs;  // the epoch index after which each validation ran (0 for the first)
};

// The predictions, the values they are scored against, and info.
struct Results {
  py::object foreData, foreDataTrain, test_true, train_labels, info;
  // R² of each target, training and test set, as the report scored them.
  py::list train_r2, test_r2;
};

struct Call {
  // The module object: stages read its library names (np, torch, plt, ...)
  // at the moment they use them, as a Python function reads its globals.
  py::handle module;
  py::object lib(const char* name) const { return module.attr(name); }

  // The eight arguments. dataX and dataY are rebound by the data stages.
  py::object dataX, dataY, divideR, cLayer, poolingLayer, fcLayer, options, setting;
  // divideR's three values, unpacked once.
  std::vector<py::object> ratios;

  Choices choices;
  Figures figures;
  Sets sets;
  Network network;
  Training training;
  Results results;
};

}  // namespace qm
