// A task as plain data: a dict of str keys, numbers, lists and the caller's
// objects, which every engine pickles.
#include "sweep/task.hpp"

#include "core/host.hpp"

namespace qm::sweep {
namespace {

// Flattens a Task into one dict for the engine and rebuilds it in the worker. to_plain and
// from_plain must use the same key names, because from_plain looks each one up and raises for one
// that is absent. The sample kind travels as a name from this array, whose order must match the
// Samples enum.
constexpr const char* kSamples[] = {"arrays", "file", "ray"};

Samples samples_of(py::handle name) {
  for (size_t i = 0; i < std::size(kSamples); ++i) {
    // The index becomes the enum value: "file" is found at 1, which is Samples::File.
    if (equals(name, py::str(kSamples[i]))) return static_cast<Samples>(i);
  }
  raise(PyExc_TypeError, "_sweep_trial() task['samples'] must be 'arrays', 'file' or 'ray', got " +
                             short_repr(name));
}

py::object key(py::handle plain, const char* name) {
  py::object v = plain.attr("get")(name, py::none());
  // get gives None both for an absent key and for a stored None, which save_below, pruning and cwd
  // may hold, so a second lookup tells them apart.
  if (v.is_none() && !contains(plain, py::str(name))) {
    raise(PyExc_TypeError, std::string("_sweep_trial() task has no key '") + name + "'");
  }
  return v;
}

}  // namespace

py::dict Task::to_plain() const {
  py::dict out;
  out["number"] = number;
  out["folder"] = folder;
  out["threads"] = threads;
  out["save_below"] = save_below;
  out["divideR"] = arguments.divideR;
  out["cLayer"] = arguments.cLayer;
  out["poolingLayer"] = arguments.poolingLayer;
  out["fcLayer"] = arguments.fcLayer;
  out["options"] = arguments.options;
  out["setting"] = arguments.setting;
  out["pruning"] = pruning;
  // The reverse of samples_of: RayStore is 2 and goes out as "ray".
  out["samples"] = kSamples[static_cast<size_t>(placement.samples)];
  out["headless"] = placement.headless;
  out["cwd"] = placement.cwd;
  out["away"] = placement.away;
  return out;
}

Task Task::from_plain(py::handle plain) {
  Task t;
  t.number = key(plain, "number");
  t.folder = key(plain, "folder").cast<std::string>();
  t.threads = key(plain, "threads").cast<size_t>();
  t.save_below = key(plain, "save_below");
  t.arguments.divideR = key(plain, "divideR");
  t.arguments.cLayer = key(plain, "cLayer");
  t.arguments.poolingLayer = key(plain, "poolingLayer");
  t.arguments.fcLayer = key(plain, "fcLayer");
  t.arguments.options = key(plain, "options");
  t.arguments.setting = key(plain, "setting");
  t.pruning = key(plain, "pruning");
  t.placement.samples = samples_of(key(plain, "samples"));
  t.placement.headless = truth(key(plain, "headless"));
  t.placement.cwd = key(plain, "cwd");
  t.placement.away = truth(key(plain, "away"));
  return t;
}

}  // namespace qm::sweep
