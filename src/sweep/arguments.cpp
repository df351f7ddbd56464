#include "sweep/arguments.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/host.hpp"
#include "sweep/engines/engine.hpp"
#include "sweep/ledger.hpp"
#include "sweep/names.hpp"

namespace qm::sweep {
namespace {

constexpr const char* kOptunaMissing =
    "qmCNNreg.sweep needs Optuna: pip install qmCNNreg[sweep] (or pip install optuna)";

[[noreturn]] void bad(const char* name, const std::string& what, py::handle value) {
  raise(PyExc_ValueError, std::string("sweep() argument '") + name + "' must be " + what +
                              ", got " + short_repr(value));
}

bool is_int(py::handle v) { return PyLong_CheckExact(v.ptr()); }

// Counts the driver keeps as C++ numbers; threads and workers become
// torch's and the engines' C ints.
constexpr long long kMostThreads = 2147483647;  // 2**31 - 1
constexpr long long kMostCount = std::numeric_limits<long long>::max();

// An int (not a bool) from least to most, or the ValueError "must be
// <what>"; one past most says the largest.
long long whole(py::handle v, const char* name, long long least, long long most,
                const std::string& what) {
  if (!is_int(v)) bad(name, what, v);
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow < 0 || (overflow == 0 && n < least)) bad(name, what, v);
  if (overflow > 0 || n > most) bad(name, what + ", at most " + std::to_string(most), v);
  return n;
}

// A study's name, which the storage keeps and, without outdir, names the
// folder sweep-<study_name>: text it can keep, and a name that folder can
// have.
void check_study_name(py::handle name, bool default_outdir) {
  if (!PyUnicode_Check(name.ptr())) bad("study_name", "None or a str", name);
  // Optuna names a study of "" anew on every call: it would never resume.
  if (PyUnicode_GetLength(name.ptr()) == 0) bad("study_name", "None or a non-empty str", name);
  if (contains(name, py::str(std::string(1, '\0')))) {
    bad("study_name", "a str without NUL characters", name);
  }
  auto utf8 = nothing_on_exception([&] { return py::bytes(name.attr("encode")("utf-8")); });
  if (!utf8) bad("study_name", "a str that UTF-8 can encode (no lone surrogates)", name);
  if (!default_outdir) return;
  py::module_ os = py::module_::import("os");
  auto longest = nothing_on_exception(
      [&] { return os.attr("pathconf")(".", "PC_NAME_MAX").cast<long long>(); });
  const long long most = longest ? *longest : 255;
  auto folder = nothing_on_exception(
      [&] { return py::len(os.attr("fsencode")(py::str("sweep-") + py::str(name))); });
  if (!folder) bad("study_name", "a str the file system can name a folder with", name);
  if (static_cast<long long>(*folder) > most) {
    bad("study_name",
        "a str that names a folder when outdir is None: sweep-<study_name> may have at most " +
            std::to_string(most) + " bytes here, and has " + std::to_string(*folder),
        name);
  }
}

// A database URL in the form SQLAlchemy reads, of a database it knows, said
// before Optuna makes an engine of it. The URL is not repeated: it may hold
// a password.
void check_storage_url(py::handle url) {
  const char* form =
      "sweep() argument 'storage' must be None, an optuna storage or a database URL, "
      "dialect+driver://user:password@host/database";
  py::object parsed;
  try {
    parsed = py::module_::import("sqlalchemy.engine").attr("make_url")(url);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    raise(PyExc_ValueError, std::string(form) + ": SQLAlchemy cannot read the one given");
  }
  try {
    parsed.attr("get_dialect")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    refuse_from(e, std::string(form) + ": " +
                       text(parsed.attr("render_as_string")("hide_password"_a = true)) +
                       " names no database SQLAlchemy knows (" + text_of_error(e) + ")");
  }
}

bool instance_of(py::handle v, const char* module, const char* cls) {
  py::object type = py::module_::import(module).attr(cls);
  return py::isinstance(v, type);
}

// A dict copy of an optional mapping argument.
py::dict mapping(py::handle v, const char* name) {
  if (v.is_none()) return py::dict();
  if (!PyMapping_Check(v.ptr()) || PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    bad(name, "None or a dict", v);
  }
  return py::dict(builtins().attr("dict")(v));
}

py::module_ import_optuna() {
  auto optuna = nothing_on_exception([] { return py::module_::import("optuna"); });
  if (!optuna) raise(PyExc_ImportError, kOptunaMissing);
  return *optuna;
}

// The members of SweepArguments in the signature's order, by name: the
// names are checked against the signature's once (a parameter added to one
// and not the other is a fault of this file, said at the first call).
struct Member {
  const char* name;
  py::object SweepArguments::*member;
};
// clang-format off
#define QM_MEMBER(name) {#name, &SweepArguments::name}
constexpr Member kMembers[] = {
    QM_MEMBER(dataX), QM_MEMBER(dataY), QM_MEMBER(divideR), QM_MEMBER(space), QM_MEMBER(cLayer),
    QM_MEMBER(poolingLayer), QM_MEMBER(fcLayer), QM_MEMBER(options), QM_MEMBER(setting),
    QM_MEMBER(n_trials), QM_MEMBER(sampler), QM_MEMBER(pruner), QM_MEMBER(seed), QM_MEMBER(engine),
    QM_MEMBER(workers), QM_MEMBER(threads_per_trial), QM_MEMBER(storage), QM_MEMBER(study_name),
    QM_MEMBER(outdir), QM_MEMBER(keep_models), QM_MEMBER(retries), QM_MEMBER(timeout),
    QM_MEMBER(enqueue), QM_MEMBER(progress), QM_MEMBER(keep_workers),
};
// clang-format on
#undef QM_MEMBER
static_assert(std::size(kMembers) == kSweepArity, "a member of SweepArguments per parameter");

// The value of a default as the signature writes it: None, True, False, an
// int or a str in single quotes.
py::object literal(std::string_view text) {
  if (text == "None") return py::none();
  if (text == "True") return py::bool_(true);
  if (text == "False") return py::bool_(false);
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    return py::str(std::string(text.substr(1, text.size() - 2)));
  }
  return py::int_(std::stoll(std::string(text)));
}

// Each parameter's default (empty for one without), from the signature.
std::vector<py::object> signature_defaults() {
  std::string_view sig(kSweepSignature);
  std::string_view inside = sig.substr(sig.find('(') + 1);
  inside.remove_suffix(1);
  std::vector<py::object> out;
  while (!inside.empty()) {
    const size_t comma = top_level_comma(inside, 0);
    std::string_view part = inside.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    inside.remove_prefix(std::min(comma + 1, inside.size()));
    if (part == "*") continue;
    const size_t equal = part.find('=');
    const std::string_view name = part.substr(0, equal);
    if (name != kMembers[out.size()].name) {
      throw std::logic_error("SweepArguments and sweep()'s signature differ at " +
                             std::string(name));
    }
    out.push_back(equal == std::string_view::npos ? py::object() : literal(part.substr(equal + 1)));
  }
  return out;
}

void check_seconds(const SweepArguments& g, SweepSettings& c) {
  if (!g.timeout.is_none()) {
    const bool number = (PyLong_Check(g.timeout.ptr()) || PyFloat_Check(g.timeout.ptr())) &&
                        !PyBool_Check(g.timeout.ptr());
    // The loop reads it as a double: 10**400 is none.
    auto seconds = number
                       ? nothing_on_exception([&] { return py::float_(g.timeout).cast<double>(); })
                       : std::nullopt;
    if (!seconds || !(*seconds > 0)) {
      bad("timeout", "None or a number of seconds above 0 that a float holds", g.timeout);
    }
  }
  // Seconds for a timer of Python's: a finite float, 0 for none.
  const bool number = (PyLong_Check(g.keep_workers.ptr()) || PyFloat_Check(g.keep_workers.ptr())) &&
                      !PyBool_Check(g.keep_workers.ptr());
  auto seconds =
      number ? nothing_on_exception([&] { return py::float_(g.keep_workers).cast<double>(); })
             : std::nullopt;
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) {
    bad("keep_workers",
        "a finite number of seconds of 0 or more, how long the idle worker processes wait for "
        "the next sweep (0: they end with this one)",
        g.keep_workers);
  }
  c.keep_workers = *seconds;
}

void check_counts(const SweepArguments& g, SweepSettings& c) {
  whole(g.seed, "seed", 1, kLargestSeed,
        "an int from 1 to " + std::to_string(kLargestSeed) +
            " (NumPy's seeds; 0 would leave the calls unseeded)");
  c.threads_per_trial = static_cast<size_t>(
      whole(g.threads_per_trial, "threads_per_trial", 1, kMostThreads, "an int of 1 or more"));
  if (!g.n_trials.is_none()) {
    whole(g.n_trials, "n_trials", 1, kMostCount, "None or an int of 1 or more");
  }
  c.retries = whole(g.retries, "retries", 0, kMostCount, "an int of 0 or more");
}

void check_keep_models(const SweepArguments& g, SweepSettings& c) {
  const bool keep_named =
      PyUnicode_Check(g.keep_models.ptr()) &&
      (equals(g.keep_models, py::str("best")) || equals(g.keep_models, py::str("all")));
  c.models_kept = keep_named ? (equals(g.keep_models, py::str("best")) ? 1 : kAllModels)
                             : whole(g.keep_models, "keep_models", 1, kMostCount,
                                     "'best', 'all' or an int of 1 or more");
}

void check_paths(const SweepArguments& g, SweepSettings& c) {
  if (!g.study_name.is_none()) check_study_name(g.study_name, g.outdir.is_none());
  if (!g.outdir.is_none()) {
    auto path = nothing_on_exception(
        [&] { return py::module_::import("os").attr("fspath")(g.outdir).cast<std::string>(); });
    if (!path) bad("outdir", "None or a path", g.outdir);
    c.outdir = *path;
  }
}

// sampler, pruner and storage: a name of the tables, or Optuna's own object.
void check_optuna_parts(const SweepArguments& g, SweepSettings& c) {
  c.grid = false;
  const std::string samplers = listed(kSamplers) + " or an optuna sampler";
  if (PyUnicode_Check(g.sampler.ptr())) {
    c.grid = equals(g.sampler, py::str("grid"));
    if (!named(kSamplers, g.sampler)) bad("sampler", samplers, g.sampler);
  } else if (!instance_of(g.sampler, "optuna.samplers", "BaseSampler")) {
    bad("sampler", samplers, g.sampler);
  }
  if (!g.pruner.is_none()) {
    const std::string pruners = "None, " + listed(kPruners) + " or an optuna pruner";
    if (PyUnicode_Check(g.pruner.ptr())) {
      if (!named(kPruners, g.pruner)) bad("pruner", pruners, g.pruner);
    } else if (!instance_of(g.pruner, "optuna.pruners", "BasePruner")) {
      bad("pruner", pruners, g.pruner);
    }
  }
  const bool storage_ok = g.storage.is_none() || PyUnicode_Check(g.storage.ptr()) ||
                          instance_of(g.storage, "optuna.storages", "BaseStorage");
  if (!storage_ok) bad("storage", "None, a database URL or an optuna storage", g.storage);
  if (PyUnicode_Check(g.storage.ptr())) check_storage_url(g.storage);
  if (!g.pruner.is_none() && !equals(g.engine, py::str("serial")) &&
      instance_of(g.storage, "optuna.storages", "InMemoryStorage")) {
    raise(PyExc_ValueError,
          "sweep() argument 'storage' is an InMemoryStorage, which the workers of engine " +
              short_repr(g.engine) +
              " cannot reach to report to the pruner: use the default journal file, a "
              "database URL, or engine='serial'");
  }
}

}  // namespace

SweepArguments read_arguments(const std::array<PyObject*, kSweepArity>& bound) {
  // Read anew each call (microseconds): no Python object is kept past it.
  const std::vector<py::object> defaults = signature_defaults();
  SweepArguments g;
  for (size_t i = 0; i < kSweepArity; ++i) {
    g.*kMembers[i].member = bound[i] ? py::reinterpret_borrow<py::object>(bound[i]) : defaults[i];
  }
  return g;
}

SweepSettings check_arguments(const SweepArguments& g) {
  SweepSettings c;
  check_counts(g, c);
  check_seconds(g, c);
  check_keep_models(g, c);
  // check_engine says what else is wrong with it.
  if (is_int(g.workers)) {
    whole(g.workers, "workers", std::numeric_limits<long long>::min(), kMostThreads,
          "None or an int of 1 or more");
  }
  check_engine(g.engine, g.workers);
  c.options = mapping(g.options, "options");
  c.setting = mapping(g.setting, "setting");
  check_paths(g, c);
  c.optuna = import_optuna();
  check_optuna_parts(g, c);
  if (!c.grid && g.n_trials.is_none() && g.timeout.is_none()) {
    raise(PyExc_ValueError,
          "sweep() argument 'n_trials' is None and so is 'timeout': a sampler other than "
          "'grid' needs one of them to end");
  }
  return c;
}

}  // namespace qm::sweep
