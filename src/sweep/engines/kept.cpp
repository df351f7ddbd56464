// What a sweep keeps for the next: a capsule in the module's attribute,
// holding the C++ record of the workers, the generation of this keeping and
// its idle timer.
#include "sweep/engines/kept.hpp"

#include <memory>
#include <string>

#include "core/host.hpp"

namespace qm::sweep {
namespace {

struct Keeping {
  KeptWorkers kept;
  long long generation = 0;
  py::object timer = py::none();
};

long long kept_generation = 0;

// The keeping module.<name> holds, or null.
Keeping* keeping_of(py::handle value) {
  if (value.is_none()) return nullptr;
  return py::reinterpret_borrow<py::capsule>(value).get_pointer<Keeping>();
}

}  // namespace

void keep_workers(py::handle module, const char* name, KeptWorkers kept, double seconds,
                  EndKept end) {
  auto keeping = std::make_unique<Keeping>();
  keeping->kept = std::move(kept);
  keeping->generation = ++kept_generation;
  // The timer's function holds the generation, not the keeping: it looks
  // the keeping up when it fires, and finds it gone when a sweep took it.
  py::object owner = py::reinterpret_borrow<py::object>(module);
  const std::string attr = name;
  const long long generation = keeping->generation;
  auto expire = [owner, attr, generation, end] {
    py::object now = owner.attr(attr.c_str());
    Keeping* k = keeping_of(now);
    if (k == nullptr || k->generation != generation) return;
    owner.attr(attr.c_str()) = py::none();
    end(k->kept);
  };
  py::object timer =
      py::module_::import("threading").attr("Timer")(seconds, py::cpp_function(expire));
  timer.attr("daemon") = true;
  keeping->timer = timer;
  module.attr(name) =
      py::capsule(keeping.release(), [](void* p) { delete static_cast<Keeping*>(p); });
  timer.attr("start")();
}

std::vector<py::object> take_workers(py::handle module, const char* name, size_t threads,
                                     py::handle connection, EndKept end) {
  py::object held = module.attr(name);
  module.attr(name) = py::none();
  Keeping* k = keeping_of(held);
  if (k == nullptr) return {};
  k->timer.attr("cancel")();
  if (!equals(k->kept.connection, connection)) return {};
  if (k->kept.threads == threads) return std::move(k->kept.workers);
  end(k->kept);
  return {};
}

}  // namespace qm::sweep
