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
  // they are, anything else as the JSON text of its plain form); empty for
  // a distribution.
  std::vector<py::object> originals;
  py::list encoded;
  // choice_key(encoded[i]) -> i, to find a trial's choice among many.
  py::dict position;
  // The Optuna distribution of the name: the caller's, or the categorical
  // one over `encoded`.
  py::object distribution;
  bool listed() const { return !originals.empty(); }
};

// How deep a choice may nest: a layer table is 2 levels, a 'layers' pair of
// tables 3; a hundred is far past any configuration, and far inside what the
// walks over a choice (here, and JSON's) may recurse.
constexpr size_t kMaxDepth = 100;

// cLayer, poolingLayer, fcLayer or layers; a key of options.
bool is_table(const std::string& name);
bool is_option(const std::string& name);

// A pending Ctrl-C as KeyboardInterrupt: for the loops over a space that call
// no Python code that would deliver it.
void check_signals();

class Space {
 public:
  // `space` is a dict of names to lists of choices or Optuna distributions,
  // or a callable space(trial) returning the overrides. `grid`: the grid
  // sampler, which takes lists only. ValueError naming the key otherwise:
  // for a choice given twice (as Optuna would tell it: 1, 1.0 and True are
  // one choice, and so are a list and the str of its JSON text), and for a
  // choice that JSON cannot hold (a record keeps it as JSON), that contains
  // itself or that nests deeper than kMaxDepth.
  Space(py::handle space, bool grid);

  bool by_run() const { return !function_.is_none(); }
  bool grid_sampler() const { return grid_; }
  const std::vector<Dimension>& dimensions() const { return dimensions_; }
  // {name: distribution}, for study.ask.
  py::dict distributions() const;
  // {name: encoded choices}, for the grid sampler.
  py::dict grid() const;
  // The grid's points (SIZE_MAX for more).
  size_t grid_size() const;

  // The overrides of an asked trial, as the caller's objects: decoded from
  // trial.params, or what space(trial) returned (checked as the names and
  // choices of a dict space are).
  py::dict overrides(py::handle trial) const;
  // The overrides of the first choice of every name.
  py::dict first_overrides() const;

  // A configuration in the records' form ({"fcLayer": [32]}) or Optuna's
  // ({"fcLayer": "[32]"}) in Optuna's form; ValueError naming `where` for a
  // name that is not the space's or a value that is none of its choices.
  py::dict encode(py::handle configuration, const std::string& where,
                  const std::string& hint = "") const;
  // The overrides of a configuration in Optuna's form, the first choice of
  // every name it does not set.
  py::dict decode(py::handle own) const;

  // Every value as plain data (arrays and tuples as lists): a record's params.
  // ValueError for a value that contains itself or nests deeper than
  // kMaxDepth (which a space's choices were refused for).
  static py::object plain(py::handle value);
  // The arguments of a call: `base` with `overrides` applied (a 'layers'
  // pair sets cLayer and poolingLayer; option and setting keys go into
  // copies of options and setting).
  static CallArguments apply(const CallArguments& base, py::handle overrides);
  // ValueError unless every key of overrides is a name a space may set.
  static void check_names(py::handle overrides, const std::string& where);

 private:
  py::object function_ = py::none();
  bool grid_ = false;
  std::vector<Dimension> dimensions_;
};

}  // namespace qm::sweep
