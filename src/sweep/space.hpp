// A sweep's space: what each trial overrides of the call's arguments, as
// Optuna sees it (plain scalar choices, distributions) and as the caller
// wrote it (tables as lists).
#pragma once

#include <string>
#include <vector>

#include "core/py.hpp"

namespace qm::sweep {

// The call's arguments after the samples: divideR, cLayer, poolingLayer,
// fcLayer, options and setting, with what a trial overrides applied.
struct CallArguments {
  py::object divideR, cLayer, poolingLayer, fcLayer;
  py::dict options, setting;
};

// One name of a space given as a dict.
struct Dimension {
  std::string name;
  // Choices as the caller gave them, and as Optuna takes them (scalars as
  // they are, anything else as its JSON text); empty for a distribution.
  std::vector<py::object> originals;
  py::list encoded;
  // The Optuna distribution of the name: the caller's, or the categorical
  // one over `encoded`.
  py::object distribution;
  bool listed() const { return !originals.empty(); }
};

class Space {
 public:
  // `space` is a dict of names to lists of choices or Optuna distributions,
  // or a callable space(trial) returning the overrides. `grid`: the grid
  // sampler, which takes lists only. ValueError naming the key otherwise.
  Space(py::handle space, bool grid);

  bool by_run() const { return !function_.is_none(); }
  const std::vector<Dimension>& dimensions() const { return dimensions_; }
  // {name: distribution}, for study.ask.
  py::dict distributions() const;
  // {name: encoded choices}, for the grid sampler.
  py::dict grid() const;
  size_t grid_size() const;

  // The overrides of an asked trial, as the caller's objects: decoded from
  // trial.params, or what space(trial) returned (checked).
  py::dict overrides(py::handle trial) const;
  // The overrides of the first choice of every name; of choice `i` of
  // dimension `d` in place of its first.
  py::dict first_overrides() const;
  py::dict overrides_with(size_t d, py::handle value) const;

  // Every value as plain data (arrays and tuples as lists): a record's params.
  static py::object plain(py::handle value);
  // The arguments of a call: `base` with `overrides` applied (a 'layers'
  // pair sets cLayer and poolingLayer; option and setting keys go into
  // copies of options and setting).
  static CallArguments apply(const CallArguments& base, py::handle overrides);
  // ValueError unless every key of overrides is a name a space may set.
  static void check_names(py::handle overrides, const std::string& where);

 private:
  py::object function_ = py::none();
  std::vector<Dimension> dimensions_;
};

}  // namespace qm::sweep
