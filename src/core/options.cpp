#include "core/options.hpp"

#include <string>
#include <utility>

#include "core/host.hpp"

namespace qm::options {
namespace {

py::object get(py::handle mapping, const char* key, py::handle fallback) {
  return mapping.attr("get")(key, fallback);
}

constexpr const char* kOptionKeys[] = {
    "MaxEpochs",           "MiniBatchSize",       "InitialLearnRate", "ValidationFrequency",
    "LearnRateDropPeriod", "LearnRateDropFactor", "Shuffle",          "Verbose"};
constexpr const char* kSettingKeys[] = {"seed", "minmax", "deviceSel", "figflag"};

// Documented options that the workflow never reads: the value it behaves as,
// and what it does instead.
struct Ignored {
  const char* key;
  const char* value;
  const char* instead;
};
constexpr Ignored kIgnoredOptions[] = {
    {"solverName", "adam", "the optimiser is always Adam"},
    {"LearnRateSchedule", "piecewise",
     "the learning rate is always multiplied by LearnRateDropFactor every LearnRateDropPeriod "
     "epochs"},
};

template <size_t N>
std::string quoted(const char* const (&keys)[N]) {
  std::string out;
  for (const char* key : keys) out += (out.empty() ? "'" : ", '") + std::string(key) + "'";
  return out;
}

void warn(const std::string& message) {
  // stacklevel 1: the caller's line that called FunRegCNNs.
  py::module_::import("warnings").attr("warn")(message, py::handle(PyExc_UserWarning), 1);
}

template <size_t N>
void check_keys(py::handle mapping, const char* name, const char* const (&known)[N],
                bool documented_options) {
  if (!py::isinstance<py::dict>(mapping)) return;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(mapping)) {
    bool is_known = false;
    for (const char* k : known) is_known = is_known || equals(key, py::str(k));
    if (is_known) continue;
    const Ignored* ignored = nullptr;
    for (const Ignored& i : kIgnoredOptions) {
      if (documented_options && equals(key, py::str(i.key))) ignored = &i;
    }
    if (ignored == nullptr) {
      warn(std::string(name) + " key " + text(py::repr(key)) +
           " is not one that FunRegCNNs reads and is ignored; it reads " + quoted(known));
    } else if (!equals(value, py::str(ignored->value))) {
      warn(std::string(name) + "[" + text(py::repr(key)) + "] = " + text(py::repr(value)) +
           " is not used: " + ignored->instead);
    }
  }
}

}  // namespace

void read_choices(Call& call) {
  constexpr std::pair<const char*, Shuffle> kOrders[] = {
      {"every-epoch", Shuffle::every_epoch}, {"once", Shuffle::once}, {"never", Shuffle::never}};
  py::object order = shuffle(call);
  bool known = false;
  for (const auto& [name, value] : kOrders) {
    if (!known && equals(order, py::str(name))) {
      call.shuffle = value;
      known = true;
    }
  }
  if (!known) {
    throw py::value_error("options['Shuffle'] must be one of 'every-epoch', 'once', 'never': got " +
                          text(py::repr(order)));
  }
  call.verbose = truth(verbose(call));
}

void warn_about_unused_keys(const Call& call) {
  check_keys(call.options, "options", kOptionKeys, true);
  check_keys(call.setting, "setting", kSettingKeys, false);
}

bool has_seed(const Call& call) { return contains(call.setting, py::str("seed")); }
py::object seed(const Call& call) { return call.setting[py::str("seed")]; }

py::object minmax(const Call& call) { return get(call.setting, "minmax", py::bool_(true)); }
py::object device_sel(const Call& call) { return get(call.setting, "deviceSel", py::str("gpu")); }
py::object device_sel_no_default(const Call& call) { return call.setting.attr("get")("deviceSel"); }
py::object figflag(const Call& call) { return get(call.setting, "figflag", py::str("off")); }

py::object mini_batch_size(const Call& call) {
  return get(call.options, "MiniBatchSize", py::int_(128));
}
py::object initial_learn_rate(const Call& call) {
  return get(call.options, "InitialLearnRate", py::float_(0.005));
}
py::object shuffle(const Call& call) {
  return get(call.options, "Shuffle", py::str("every-epoch"));
}
py::object verbose(const Call& call) { return get(call.options, "Verbose", py::bool_(true)); }

py::object max_epochs(const Call& call) { return get(call.options, "MaxEpochs", py::int_(30)); }
py::object validation_frequency(const Call& call) {
  return get(call.options, "ValidationFrequency", py::int_(50));
}
py::object learn_rate_drop_period(const Call& call) {
  return get(call.options, "LearnRateDropPeriod", py::int_(10));
}
py::object learn_rate_drop_factor(const Call& call) {
  return get(call.options, "LearnRateDropFactor", py::float_(0.95));
}

}  // namespace qm::options
