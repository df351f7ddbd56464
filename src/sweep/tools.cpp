// Environment variables for a while, and the first of several futures.
#include "sweep/tools.hpp"

namespace qm::sweep {

// Changes variables through Python's os.environ, which updates the process environment too, and
// waits on futures. EnvFor keeps the earlier value, None if unset, and its destructor passes that
// to set_env, which then removes the variable.
void set_env(const char* name, py::handle value) {
  py::object environ = py::module_::import("os").attr("environ");
  if (value.is_none()) {
    environ.attr("pop")(name, py::none());
  } else {
    environ[name] = value;
  }
}

EnvFor::EnvFor(const char* name, const char* value) : name_(name) {
  py::object environ = py::module_::import("os").attr("environ");
  before_ = environ.attr("get")(name);
  environ[name] = value;
}

EnvFor::~EnvFor() {
  try {
    // An exception leaving a destructor would end the process.
    set_env(name_, before_);
  } catch (...) {
  }
}

std::pair<py::object, py::object> first_done(py::handle futures, double timeout) {
  py::object cf = py::module_::import("concurrent.futures");
  // When the timeout runs out first, done is empty.
  py::object waited = cf.attr("wait")(
      futures, "timeout"_a = timeout < 0 ? py::object(py::none()) : py::object(py::float_(timeout)),
      "return_when"_a = cf.attr("FIRST_COMPLETED"));
  return {waited.attr("done"), waited.attr("not_done")};
}

}  // namespace qm::sweep
