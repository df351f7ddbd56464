#include "sweep/outage.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/host.hpp"

namespace qm::sweep {
namespace {

// The classes that say "the connection", of the modules loaded: a storage
// whose driver was never imported raised none of them.
py::list outage_types() {
  py::dict modules = py::module_::import("sys").attr("modules");
  py::list out;
  const std::pair<const char*, const char*> known[] = {
      {"sqlalchemy.exc", "OperationalError"},   {"sqlalchemy.exc", "InterfaceError"},
      {"sqlalchemy.exc", "DisconnectionError"}, {"sqlalchemy.exc", "TimeoutError"},
      {"psycopg", "OperationalError"},          {"psycopg", "InterfaceError"},
      {"psycopg2", "OperationalError"},         {"psycopg2", "InterfaceError"},
      {"pymysql.err", "OperationalError"},      {"pymysql.err", "InterfaceError"},
  };
  for (auto [module, name] : known) {
    if (!contains(modules, py::str(module))) continue;
    py::object type = py::getattr(modules[module], name, py::none());
    if (!type.is_none()) out.append(type);
  }
  return out;
}

// The error of the connection in `error`'s chain, or None.
py::object outage_in(py::handle error) {
  py::list types = outage_types();
  if (py::len(types) == 0) return py::none();
  py::tuple any(types);
  // The chain of causes, each error once (a chain may loop).
  py::object seen = py::module_::import("builtins").attr("set")();
  py::object e = py::reinterpret_borrow<py::object>(error);
  for (int depth = 0; depth < 32 && !e.is_none(); ++depth) {
    py::object id = py::module_::import("builtins").attr("id")(e);
    if (contains(seen, id)) break;
    seen.attr("add")(id);
    if (PyObject_IsInstance(e.ptr(), any.ptr()) == 1) return e;
    py::object cause = e.attr("__cause__");
    e = cause.is_none() ? py::object(e.attr("__context__")) : cause;
  }
  PyErr_Clear();
  return py::none();
}

}  // namespace

bool is_outage(py::handle error) { return !outage_in(error).is_none(); }

std::string storage_name(py::handle storage) {
  py::object url = PyUnicode_Check(storage.ptr()) ? py::reinterpret_borrow<py::object>(storage)
                                                  : py::getattr(storage, "url", py::none());
  if (PyUnicode_Check(url.ptr())) {
    auto shown = nothing_on_exception([&] {
      return text(py::module_::import("sqlalchemy.engine")
                      .attr("make_url")(url)
                      .attr("render_as_string")("hide_password"_a = true));
    });
    if (shown) return *shown;
  }
  return text(py::type::handle_of(storage).attr("__name__"));
}

void raise_outage(const std::string& storage, py::handle raised, double seconds) {
  // The connection's own error, not the one a library raised from it
  // (Optuna's "invalid data in the commit").
  py::object cause = outage_in(raised);
  if (cause.is_none()) cause = py::reinterpret_borrow<py::object>(raised);
  std::string why = text(cause);
  // A driver's message: its first line says what happened.
  why = why.substr(0, why.find('\n'));
  py::object error = builtins().attr("ConnectionError")(
      "sweep() storage " + storage + " did not answer for " +
      std::to_string(static_cast<long long>(seconds)) +
      " s: " + text(py::type::handle_of(cause).attr("__name__")) + ": " + why);
  error.attr("__context__") = raised;
  error.attr("__suppress_context__") = true;
  py::set_error(py::type::handle_of(error), error);
  throw py::error_already_set();
}

void wait_out(const std::string& storage, const std::function<void()>& f) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration<double>(kOutageSeconds);
  double pause = 0.1;
  for (;;) {
    try {
      f();
      return;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception) || !is_outage(e.value())) throw;
      if (clock::now() + std::chrono::duration<double>(pause) > deadline) {
        raise_outage(storage, e.value(), kOutageSeconds);
      }
    }
    {
      // The GIL goes while this thread waits: the engines' threads run on.
      py::gil_scoped_release free;
      std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    pause = std::min(pause * 2, 5.0);
  }
}

}  // namespace qm::sweep
