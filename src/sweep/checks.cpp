#include "sweep/checks.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/host.hpp"
#include "core/options.hpp"

namespace qm::sweep {
namespace {

// The parts of the call's checks that a name of the space reaches.
unsigned parts_of(const std::string& name) {
  if (is_table(name)) return kCheckTables;
  if (name == "LearnRateSchedule") return kCheckChoices | kCheckNumbers;
  const std::vector<std::string> numbers = options::number_keys();
  if (std::find(numbers.begin(), numbers.end(), name) != numbers.end()) return kCheckNumbers;
  if (is_option(name)) return kCheckChoices;
  if (name == "minmax") return kCheckData;
  if (name == "deviceSel" || name == "figflag" || name == "diagram") return kCheckSettings;
  if (name == "seed") return 0;  // no check of the call's reads it: check_seed does
  return kCheckAll;
}

// A seed that seeds the call, which both of its generators take: an int
// (anything operator.index takes but a bool) from 1 to kLargestSeed. what()
// names it in the ValueError.
template <class What>
void check_seed(py::handle seed, What&& what) {
  auto index = nothing_on_exception([&] { return as_index(seed); });
  const bool fits = !PyBool_Check(seed.ptr()) && index && less_equal(py::int_(1), *index) &&
                    less_equal(*index, py::int_(kLargestSeed));
  if (fits) return;
  raise(PyExc_ValueError, what() + " cannot seed a trial: a seed is an int from 1 to " +
                              std::to_string(kLargestSeed) +
                              " (NumPy's seeds; 0 would leave the call unseeded)");
}

bool sets_seed(const Space& space) {
  if (space.by_run()) return false;
  for (const Dimension& d : space.dimensions()) {
    if (d.name == "seed") return true;
  }
  return false;
}

// Trial N's seed is seed + N where neither setting nor the space sets one:
// the last trial this sweep may start must still have a seed NumPy takes.
void check_seed_span(const Space& space, const CallArguments& base, const SweepArguments& given) {
  if (contains(base.setting, py::str("seed")) || sets_seed(space)) return;
  py::object trials = given.n_trials;
  if (trials.is_none() && space.grid_sampler()) trials = py::int_(space.grid_size());
  if (trials.is_none()) return;  // a timeout ends it: no count is known
  py::object last = given.seed + trials - py::int_(1);
  if (less_equal(last, py::int_(kLargestSeed))) return;
  py::object most = py::int_(kLargestSeed) - trials + py::int_(1);
  const std::string count =
      given.n_trials.is_none() ? "the grid's " + text(trials) : "n_trials=" + text(trials);
  raise(PyExc_ValueError, "sweep() argument 'seed' is " + text(given.seed) +
                              ", and trial N takes the seed seed + N: with " + count +
                              " trials the last takes " + text(last) + ", past " +
                              std::to_string(kLargestSeed) + ", the largest seed NumPy takes; " +
                              (greater(most, py::int_(0)) ? "give a seed of at most " + text(most)
                                                          : "run fewer trials at a time"));
}

// What every configuration's check shares.
struct Context {
  py::handle module;
  CallCheck check;
  const CallArguments& base;
  const SweepArguments& given;
  const std::string& figdir;
};

// The `parts` of the call's checks on one configuration; the ValueError
// names it by what() (made only then: a repr is slow beside a check).
template <class What>
void check_parts(const Context& c, py::handle overrides, unsigned parts, What&& what) {
  refused_on_exception(
      [&] {
        const CallArguments a = call_arguments(c.base, overrides, c.given.seed, c.figdir);
        c.check(c.module,
                py::make_tuple(c.given.dataX, c.given.dataY, a.divideR, a.cLayer, a.poolingLayer,
                               a.fcLayer, a.options, a.setting),
                parts);
      },
      [&](const std::string& reason) {
        return what() + " gives a call that FunRegCNNs refuses: " + reason;
      });
}

// The choices of a dimension to check beside the first configuration's:
// every choice of a list or of a categorical distribution but the first,
// the upper end of a range.
std::vector<py::object> other_values(const Dimension& d) {
  if (d.listed()) return {d.originals.begin() + 1, d.originals.end()};
  std::vector<py::object> out;
  if (py::hasattr(d.distribution, "choices")) {
    py::tuple choices(d.distribution.attr("choices"));
    for (size_t i = 1; i < choices.size(); ++i) out.push_back(choices[i]);
  } else if (py::hasattr(d.distribution, "high")) {
    out.push_back(d.distribution.attr("high"));
  }
  return out;
}

}  // namespace

CallArguments call_arguments(const CallArguments& base, py::handle overrides, py::handle seed,
                             const std::string& figdir) {
  CallArguments a = Space::apply(base, overrides);
  if (!contains(a.setting, py::str("seed"))) a.setting["seed"] = seed;
  a.setting["figdir"] = figdir;
  return a;
}

void check_configuration(py::handle module, CallCheck check, const CallArguments& base,
                         const SweepArguments& given, py::handle overrides,
                         const std::string& figdir, const std::string& what) {
  const Context c{module, check, base, given, figdir};
  check_parts(c, overrides, kCheckAll, [&] { return what; });
  if (contains(overrides, py::str("seed"))) {
    py::object seed = overrides[py::str("seed")];
    check_seed(seed, [&] { return what + " sets seed " + short_repr(seed) + ", which"; });
  }
}

void check_configurations(py::handle module, CallCheck check, const Space& space,
                          const CallArguments& base, const SweepArguments& given,
                          const std::string& figdir) {
  if (contains(base.setting, py::str("seed")) && !sets_seed(space)) {
    py::object seed = base.setting[py::str("seed")];
    check_seed(seed, [&] {
      return "sweep() argument 'setting' has seed " + short_repr(seed) + ", which";
    });
  }
  check_seed_span(space, base, given);
  if (space.by_run()) return;
  const Context c{module, check, base, given, figdir};
  py::dict first = space.first_overrides();
  check_parts(c, first, kCheckAll,
              [&] { return "the first configuration of space, " + short_repr(first) + ","; });
  for (const Dimension& d : space.dimensions()) {
    const py::str name(d.name);
    const unsigned parts = parts_of(d.name);
    std::vector<py::object> values = other_values(d);
    if (d.name == "seed") {
      values.insert(values.begin(), first[name]);
      for (const py::object& v : values) {
        check_signals();
        check_seed(v, [&] { return "space['seed'] = " + short_repr(v); });
      }
    }
    if (parts == 0) continue;
    py::dict overrides = first.attr("copy")();
    for (const py::object& v : values) {
      check_signals();
      overrides[name] = v;
      check_parts(c, overrides, parts,
                  [&] { return "space['" + d.name + "'] = " + short_repr(v); });
    }
  }
}

}  // namespace qm::sweep
