// The driver's set-up, errors and tear-down: the arguments, the space and
// the queue checked before anything exists, then the study, the engine, the
// loop, the pictures and the result; Ctrl-C and a full disk said in one line.
#include "sweep/driver.hpp"

#include "core/host.hpp"
#include "sweep/checks.hpp"
#include "sweep/disk.hpp"
#include "sweep/outage.hpp"
#include "sweep/record.hpp"
#include "sweep/result.hpp"

namespace qm::sweep {

Driver::Driver(py::handle module, CallCheck check, SweepArguments arguments)
    : module_(module),
      check_(check),
      arguments_(std::move(arguments)),
      sweep_token_(py::module_::import("uuid").attr("uuid4")().attr("hex")) {}

py::object Driver::run() {
  check_arguments();
  read_space();
  check_configurations();
  read_queue();
  try {
    open_study();
    // The workers start before the study is touched: an engine whose
    // workers cannot start leaves it as it was.
    const SweepArguments& g = arguments_;
    EngineRequest request{module_, g.engine, capped_workers(), settings_.threads_per_trial,
                          g.dataX, g.dataY,  outdir_,          settings_.keep_workers};
    std::unique_ptr<Engine> engine = make_engine(request);
    return run_on(*engine);
  } catch (py::error_already_set& e) {
    // Wherever it landed once the study was open.
    if (e.matches(PyExc_KeyboardInterrupt) && ledger_) raise_stopped();
    if (!e.matches(PyExc_Exception)) throw;
    if (ledger_ && e.matches(PyExc_ConnectionError) && is_outage(e.value())) {
      raise_storage_gone(e.value());
    }
    py::object disk = full_disk(e.value());
    if (disk.is_none()) throw;
    raise_full_disk(disk, e.value());
  }
}

py::object Driver::run_on(Engine& engine) {
  try {
    open_ledger();
    loop(engine);
  } catch (...) {
    engine.close(true);
    throw;
  }
  engine.close(false);
  stored([&] {
    draw_pictures(module_, settings_.optuna, ledger_->study(), outdir_, arguments_.seed,
                  settings_.objectives);
  });
  py::object result = stored(
      [&] { return make_result(module_, ledger_->study(), outdir_, arguments_.keep_models); });
  lease_.reset();
  lock_.reset();
  return result;
}

// No more workers than the trials the sweep can run: n_trials, or the
// grid's points and the queue.
py::object Driver::capped_workers() const {
  const SweepArguments& g = arguments_;
  size_t most = SIZE_MAX;
  if (!g.n_trials.is_none()) {
    most = g.n_trials.cast<size_t>();
  } else if (settings_.grid) {
    most = space_->grid_size() + queue_.size();
  }
  if (most == SIZE_MAX) return g.workers;
  if (PyLong_CheckExact(g.workers.ptr())) return py::int_(std::min(g.workers.cast<size_t>(), most));
  if (g.workers.is_none() && equals(g.engine, py::str("processes"))) {
    return py::int_(std::min(std::max<size_t>(cores() / settings_.threads_per_trial, 1), most));
  }
  return g.workers;
}

void Driver::check_arguments() {
  settings_ = sweep::check_arguments(arguments_);
  outdir_ = settings_.outdir;
}

void Driver::read_space() {
  const SweepArguments& g = arguments_;
  space_.emplace(g.space, settings_.grid);
  base_ = CallArguments{g.divideR, g.cLayer,          g.poolingLayer,
                        g.fcLayer, settings_.options, settings_.setting};
  // A sweep's calls are quiet and draw no diagram unless they are asked to.
  if (!contains(base_.options, py::str("Verbose"))) base_.options["Verbose"] = false;
  if (!contains(base_.setting, py::str("diagram"))) base_.setting["diagram"] = "off";
  if (space_->by_run()) return;
  auto in_space = [&](const char* name) {
    for (const Dimension& d : space_->dimensions()) {
      if (d.name == name || (d.name == "layers" && std::string(name) != "fcLayer")) return true;
    }
    return false;
  };
  for (auto [name, value] :
       {std::pair{"cLayer", g.cLayer}, {"poolingLayer", g.poolingLayer}, {"fcLayer", g.fcLayer}}) {
    if (value.is_none() && !in_space(name)) {
      raise(PyExc_ValueError, std::string("sweep() needs ") + name +
                                  ": give it as a keyword argument or as a name of space");
    }
  }
}

void Driver::check_call(py::handle overrides, const std::string& what) {
  check_configuration(module_, check_, base_, arguments_, overrides, outdir_or_working(), what);
}

std::string Driver::outdir_or_working() const {
  return outdir_.empty() ? py::module_::import("os").attr("getcwd")().cast<std::string>() : outdir_;
}

void Driver::check_configurations() {
  sweep::check_configurations(module_, check_, *space_, base_, arguments_, outdir_or_working());
}

// enqueue: each configuration in Optuna's form, checked as the space's own
// choices are, before any study exists.
void Driver::read_queue() {
  py::handle enqueue = arguments_.enqueue;
  if (enqueue.is_none()) return;
  if (!PyList_Check(enqueue.ptr()) && !PyTuple_Check(enqueue.ptr())) {
    raise(PyExc_TypeError,
          "sweep() argument 'enqueue' must be None or a list of dicts, got " + short_repr(enqueue));
  }
  size_t i = 0;
  for (py::handle c : enqueue) {
    const std::string where = "enqueue[" + std::to_string(i++) + "]";
    if (!PyDict_Check(c.ptr())) {
      raise(PyExc_TypeError, "sweep() argument " + where + " must be a dict, got " + short_repr(c));
    }
    if (space_->by_run()) {
      queue_.push_back(py::dict(py::reinterpret_borrow<py::object>(c)));
      continue;
    }
    py::dict own = space_->encode(c, "sweep() argument " + where);
    if (settings_.grid && py::len(own) != space_->dimensions().size()) {
      raise(PyExc_ValueError, "sweep() argument " + where + ", " + short_repr(c) +
                                  ", sets some names of space only: on the grid a queued "
                                  "configuration sets every name");
    }
    check_call(space_->decode(own), where + ", " + short_repr(c) + ",");
    queue_.push_back(own);
  }
}

void Driver::open_study() {
  py::module_ os = py::module_::import("os");
  study_name_ =
      arguments_.study_name.is_none()
          ? py::module_::import("time").attr("strftime")("%Y%m%d-%H%M%S").cast<std::string>()
          : arguments_.study_name.cast<std::string>();
  if (outdir_.empty()) outdir_ = "sweep-" + study_name_;
  outdir_ = os.attr("path").attr("abspath")(outdir_).cast<std::string>();
  os.attr("makedirs")(outdir_, "exist_ok"_a = true);
  lock_.emplace(outdir_, study_name_);
}

void Driver::open_ledger() {
  StudyRequest r;
  r.optuna = settings_.optuna;
  r.storage = arguments_.storage;
  r.outdir = outdir_;
  r.study_name = study_name_;
  r.sampler = arguments_.sampler;
  r.pruner = arguments_.pruner;
  r.seed = arguments_.seed;
  if (settings_.grid) r.grid = space_->grid();
  r.retries = settings_.retries;
  r.objectives = settings_.objectives;
  ledger_ = std::make_unique<Ledger>(r);
  // Before anything of the study is touched: a second driver of it, on any
  // machine, is refused here. The sweep's own journal in outdir has the lock.
  if (!ledger_->own_storage()) {
    lease_.emplace(ledger_->storage(), ledger_->study_id(), study_name_);
    stored([&] { lease_->take(); });
  }
  stored([&] { ledger_->recover(lease_.has_value()); });
  if (!space_->by_run()) {
    stored([&] {
      ledger_->mend_queue([&](py::handle number, py::handle params) {
        return space_->encode(params, "the study's queued trial " + text(number),
                              "; queue configurations with sweep(..., enqueue=[...]), in the "
                              "records' form");
      });
    });
  }
  stored([&] { ledger_->enqueue(queue_); });
}

// Ctrl-C: one line where the user looks, and Ctrl-C's own error, without
// the frames of the thread it landed in.
void Driver::raise_stopped() {
  const std::string name = short_repr(py::str(study_name_));
  builtins().attr("print")("sweep " + name + " stopped" + queued_again(": ") +
                               "; call sweep again with study_name=" + name + " to resume",
                           "file"_a = py::module_::import("sys").attr("stderr"));
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw py::error_already_set();
}

// "<lead>trial 2 was queued again", "<lead>trials 2, 3 were ...", or "".
std::string Driver::queued_again(const std::string& lead) const {
  if (requeued_.empty()) return "";
  std::string numbers;
  for (const std::string& n : requeued_) numbers += (numbers.empty() ? "" : ", ") + n;
  const bool several = requeued_.size() > 1;
  return lead + (several ? "trials " : "trial ") + numbers + (several ? " were" : " was") +
         " queued again";
}

// A storage that did not answer for longer than the sweep waits: its error
// (ConnectionError, naming the storage and the cause), with what was queued
// again and how to resume. The running trials the storage could not be told
// of stay RUNNING, for the next call to find.
void Driver::raise_storage_gone(py::handle raised) {
  const std::string name = short_repr(py::str(study_name_));
  py::object error = builtins().attr("ConnectionError")(
      text(raised) + "; sweep " + name + " stopped" + queued_again(", and ") +
      "; call sweep again with study_name=" + name + " to resume once it answers");
  error.attr("__context__") = raised.attr("__context__");
  error.attr("__suppress_context__") = true;
  py::set_error(py::type::handle_of(error), error);
  throw py::error_already_set();
}

// A full disk, wherever it stopped the sweep (the samples, the journal, a
// trial's files): one OSError with its errno, naming outdir, that says what
// was queued again and how to resume. The error it stands for stays its
// __context__, out of the traceback: the frames of a worker's writes, or of
// the storage's, tell the caller nothing to do.
void Driver::raise_full_disk(py::handle disk, py::handle raised) {
  py::module_ os = py::module_::import("os");
  py::object code = disk.attr("errno");
  std::string where;
  py::object file = disk.attr("filename");
  if (PyUnicode_Check(file.ptr())) {
    py::object path = os.attr("path");
    py::object absolute = path.attr("abspath")(file);
    const bool inside =
        equals(path.attr("commonpath")(py::make_tuple(absolute, outdir_)), py::str(outdir_));
    where = " for " + (inside ? text(path.attr("relpath")(absolute, outdir_)) : text(absolute));
  }
  const std::string name = short_repr(py::str(study_name_));
  py::object error = builtins().attr("OSError")(
      code,
      text(os.attr("strerror")(code)) + where + ": sweep " + name + " stopped" +
          queued_again(", and ") +
          "; free some space and call sweep again with study_name=" + name + " to resume; outdir",
      outdir_);
  error.attr("__context__") = raised;
  error.attr("__suppress_context__") = true;
  py::set_error(py::type::handle_of(error), error);
  throw py::error_already_set();
}

}  // namespace qm::sweep
