/*
 * Turns an Optuna trial's user attributes into one flat record that holds every key of kFields,
 * and picks parts of a record by where their values come from. Reading goes from attributes(),
 * which merges the stored dicts into a copy, through checked_value(), which drops values of the
 * wrong kind, to empty_of(), which fills the gaps. The path helpers build and compare
 * outdir/trial-N/model.pt, and digest() hashes a file.
 */
#include "sweep/record.hpp"

#include "core/host.hpp"

namespace qm::sweep::record {
namespace {

py::object empty_of(const Field& f) {
  switch (f.empty) {
    case Field::Empty::Zero:
      return py::int_(0);
    case Field::Empty::List:
      return py::list();
    case Field::Empty::None:
      break;
  }
  return py::none();
}

// In Python bool is a subclass of int, so True would pass PyLong_Check; it is turned away here,
// and by the exact check for Kind::Int.
bool is_number(py::handle v) {
  return (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) && !PyBool_Check(v.ptr());
}

// The stored value when it is of the key's kind; None (the caller puts the
// empty value in) otherwise.
py::object checked_value(const Field& f, py::handle v) {
  if (v.is_none()) return py::none();
  auto own = py::reinterpret_borrow<py::object>(v);
  switch (f.kind) {
    case Kind::Int:
      return PyLong_CheckExact(v.ptr()) ? own : py::none();
    case Kind::Float:
      // An int is accepted and converted, so a stored 3 reads as 3.0.
      return is_number(v) ? py::object(builtins().attr("float")(v)) : py::none();
    case Kind::Text:
      return PyUnicode_CheckExact(v.ptr()) ? own : py::none();
    case Kind::Floats: {
      if (!PyList_Check(v.ptr())) return py::none();
      for (py::handle x : v) {
        // One bad element discards the whole list: [0.5, None] gives None here, and read() then
        // makes it [].
        if (!is_number(x)) return py::none();
      }
      return own;
    }
    case Kind::Plain:
      return own;
  }
  return py::none();
}

py::object path_module() { return py::module_::import("os").attr("path"); }

}  // namespace

py::dict worker_record() {
  py::dict out;
  out["state"] = "COMPLETE";
  for (const Field& f : kFields) {
    if (f.from == From::Worker) out[f.key] = empty_of(f);
  }
  return out;
}

py::dict part(py::handle record, From from) {
  py::dict out;
  for (const Field& f : kFields) {
    if (f.from != from) continue;
    py::object v = record.attr("get")(f.key, py::none());
    // A key that is missing and a key that holds None end alike: absent from the part.
    if (!v.is_none()) out[f.key] = v;
  }
  return out;
}

py::dict attributes(py::handle trial) {
  py::dict out = trial.attr("user_attrs").attr("copy")();
  py::object started = out.attr("pop")(kStarted, py::none());
  py::object outcome = out.attr("pop")(kOutcome, py::none());
  // The outcome is applied last, so it wins over the started part, and both win over a plain
  // attribute of the same name.
  for (py::handle p : {started, outcome}) {
    if (PyDict_Check(p.ptr())) out.attr("update")(p);
  }
  return out;
}

py::dict read(py::handle frozen) {
  py::dict attrs = attributes(frozen);
  py::dict out;
  for (const Field& f : kFields) {
    py::object v;
    if (std::string(f.key) == "number") {
      v = frozen.attr("number");
    } else if (std::string(f.key) == "state") {
      v = frozen.attr("state").attr("name");
    } else {
      v = checked_value(f, attrs.attr("get")(f.key, py::none()));
      // A trial asked for by someone else has Optuna's params only.
      if (v.is_none() && std::string(f.key) == "params") v = py::dict(frozen.attr("params"));
      // An absent epochs becomes 0 here, and an absent train_losses a new empty list.
      if (v.is_none()) v = empty_of(f);
    }
    out[f.key] = v;
  }
  return out;
}

py::object trial_seed(py::handle seed, py::handle number) {
  return checked(PyNumber_Add, seed.ptr(), number.ptr());
}

std::string error_text(py::error_already_set& e) {
  return text(py::type::handle_of(e.value()).attr("__name__")) + ": " + text_of_error(e);
}

std::string folder(const std::string& outdir, py::handle number) {
  return path_module().attr("join")(outdir, "trial-" + text(number)).cast<std::string>();
}

py::object model_in(py::handle folder) { return path_module().attr("join")(folder, kModelFile); }

bool is_own_model(const std::string& outdir, py::handle number, py::handle path) {
  if (!PyUnicode_CheckExact(path.ptr()) || !PyLong_CheckExact(number.ptr())) return false;
  py::object p = path_module();
  py::object real = p.attr("realpath");
  // With outdir /runs and number 3 this is the resolved /runs followed by trial-3/model.pt. Only
  // outdir is resolved here, so a link further down makes real(expected) differ from it.
  py::object expected = p.attr("join")(real(outdir), "trial-" + text(number), py::str(kModelFile));
  // The trial's folder a link to elsewhere, or the recorded path another
  // file: not the sweep's to touch.
  return equals(real(expected), expected) && equals(real(path), expected);
}

std::string digest(py::handle path) {
  py::object hashlib = py::module_::import("hashlib");
  // file_digest needs a file opened in binary mode, and reads it in pieces, not whole into memory.
  py::object file = builtins().attr("open")(path, "rb");
  py::object hex;
  with_statement(file,
                 [&] { hex = hashlib.attr("file_digest")(file, "sha256").attr("hexdigest")(); });
  return hex.cast<std::string>();
}

}  // namespace qm::sweep::record
