// Every option and setting key the workflow reads, with its default, and the
// reads of them.
//
// Two kinds of read: the checks made before any work (read_choices,
// check_numbers, read_settings) read their keys once, keep what chooses how
// the workflow runs in the Call and refuse what no stage could use; the
// stages read the keys they use again when they run (mini_batch_size and the
// rest below), and hand the values on exactly as the caller's mapping returns
// them. Only get, `in` and subscripting are used, so any mapping-like object
// serves.
#pragma once

#include <string>
#include <vector>

#include "core/call.hpp"

namespace qm::options {

// setting: 'seed' in setting
bool has_seed(const Call& call);
// setting['seed']
py::object seed(const Call& call);
// setting.get('minmax', True)
py::object minmax(const Call& call);
// setting.get('deviceSel', 'gpu')
py::object device_sel(const Call& call);
// setting.get('deviceSel'): no default, absent reads as None
py::object device_sel_no_default(const Call& call);
// setting.get('figflag', 'off')
py::object figflag(const Call& call);

// An AttributeError naming options or setting when it has no get (None, a
// list, a string), which every read of them calls.
void check_mappings(const Call& call);

// A UserWarning for every key of options or setting (when they are
// mappings) that the workflow does not read. A dict's contents are looked at
// directly, any other mapping's keys are walked as a for loop walks them: no
// get, `in` or subscript is made.
void warn_about_unused_keys(const Call& call);

// Reads and checks, before any work, the options that choose how the
// workflow runs, into call.choices: Shuffle, Verbose, solverName,
// LearnRateSchedule, the solver's numbers (Momentum, GradientDecayFactor,
// SquaredGradientDecayFactor, Epsilon, L2Regularization), GradientThreshold
// and its method, ValidationPatience and OutputNetwork; numbers stay empty
// where absent (or infinite). A choice is matched in any case; solver
// numbers that the chosen solver does not use give one UserWarning. A
// ValueError starting with the key for a value that is not one of the
// choices or not in range.
void read_choices(Call& call);
// Checks, before any work and after read_choices, the numbers that later
// stages read anew and would fail on or train nonsense with: MiniBatchSize
// (an int of 1 or more, as the loaders take it), InitialLearnRate (a number
// above 0), MaxEpochs (an int of 0 or more, as range() takes it),
// ValidationFrequency (a whole number of 1 or more) and, with the
// 'piecewise' schedule, LearnRateDropPeriod (a whole number of 1 or more)
// and LearnRateDropFactor (a number in [0, 1]). A ValueError starting with
// the key.
void check_numbers(const Call& call);
// LearnRateSchedule as read_choices reads it (true: 'piecewise'), which
// check_numbers needs: for a check of the numbers without the choices.
bool read_schedule(const Call& call);

// Reads and checks, before any work, the settings of the figures: 'figdir'
// (a path, made a folder when a figure will be drawn), 'diagram' and 'parity'
// ('on', 'off'), into call.figures; and 'channelsLast' into call.choices. One
// UserWarning names the values of 'figflag', 'diagram', 'parity' and
// 'deviceSel' that are none of their choices, and what each is read as.
void read_settings(Call& call);

// setting.get('channelsLast', 'off'): true for 'on', false for 'off'; a
// ValueError naming the key for anything else.
bool read_channels_last(py::handle setting);

// The keys options and setting may hold, in the order the docs list them.
std::vector<std::string> option_keys();
std::vector<std::string> setting_keys();
// The keys check_numbers reads (and LearnRateSchedule, through
// read_schedule); read_choices reads the others.
std::vector<std::string> number_keys();

// options.get(key, default)
py::object mini_batch_size(const Call& call);
py::object initial_learn_rate(const Call& call);
py::object max_epochs(const Call& call);
py::object validation_frequency(const Call& call);
py::object learn_rate_drop_period(const Call& call);
py::object learn_rate_drop_factor(const Call& call);

}  // namespace qm::options
