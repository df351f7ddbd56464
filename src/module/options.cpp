/*
 * Reads settings and training options from the call's two mappings afresh on each request, filling
 * in a default for most absent keys and handing back the Python object unconverted and unchecked.
 * The seed has no default, so has_seed is to be asked before seed.
 */
#include "module/options.hpp"

#include "module/host.hpp"

namespace qm::options {
namespace {

// The fallback serves only an absent key: one stored as None comes back as None.
py::object get(py::handle mapping, const char* key, py::handle fallback) {
  return mapping.attr("get")(key, fallback);
}

}  // namespace

bool has_seed(const Call& call) { return contains(call.setting, py::str("seed")); }
py::object seed(const Call& call) { return call.setting[py::str("seed")]; }

py::object minmax(const Call& call) { return get(call.setting, "minmax", py::bool_(true)); }
py::object device_sel(const Call& call) { return get(call.setting, "deviceSel", py::str("gpu")); }
// Gives None for an absent key, where device_sel gives "gpu"; a stored None looks the same.
py::object device_sel_no_default(const Call& call) { return call.setting.attr("get")("deviceSel"); }
py::object figflag(const Call& call) { return get(call.setting, "figflag", py::str("off")); }

py::object mini_batch_size(const Call& call) {
  return get(call.options, "MiniBatchSize", py::int_(128));
}
py::object initial_learn_rate(const Call& call) {
  return get(call.options, "InitialLearnRate", py::float_(0.005));
}
py::object max_epochs(const Call& call) { return get(call.options, "MaxEpochs", py::int_(30)); }
// A stored 0 comes back as 0, not 50, so callers can't rely on a positive interval from here.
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
