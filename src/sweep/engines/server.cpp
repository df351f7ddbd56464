#include "sweep/engines/server.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/host.hpp"

namespace qm::sweep {
namespace {

// How often the driver looks at the server while it waits for its answer.
constexpr double kLookSeconds = 0.1;

// A short sleep that lets the interpreter's other threads run.
void pause(double seconds) { py::module_::import("time").attr("sleep")(seconds); }

py::object server_record() {
  py::module_ forkserver = py::module_::import("multiprocessing.forkserver");
  return py::getattr(forkserver, "_forkserver", py::none());
}

// A path, not an address in the abstract namespace (which goes with its socket).
std::optional<std::string> listener_path(py::handle address) {
  if (!PyUnicode_Check(address.ptr())) return std::nullopt;
  std::string path = address.cast<std::string>();
  if (path.empty() || path[0] == '\0') return std::nullopt;
  return path;
}

// The ask's outcome, which the ask's thread sets under the GIL.
struct Asked {
  py::object result = py::none();
  py::object error = py::none();
  bool done = false;
  bool abandoned = false;  // the driver gave up on it: the thread shuts the pool down
};

void shut_down(py::handle pool) {
  nothing_on_exception(
      [&] { return pool.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true); });
}

}  // namespace

double steady_seconds() {
  using std::chrono::duration;
  return duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ProcessState process_state(long pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return {};
  // The command's name, in parentheses, may hold spaces and parentheses.
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return {};
  std::istringstream fields(line.substr(name_end + 1));
  ProcessState s;
  std::string skipped;
  unsigned long long user = 0, system = 0;
  fields >> s.state >> s.parent;
  // pgrp, session, tty_nr, tpgid, flags, minflt, cminflt, majflt, cmajflt
  for (int i = 0; i < 9; ++i) fields >> skipped;
  fields >> user >> system;
  if (!fields) return {};
  s.ticks = user + system;
  return s;
}

ForkServer fork_server() {
  ForkServer out;
  py::object record = server_record();
  if (record.is_none()) return out;
  py::object pid = py::getattr(record, "_forkserver_pid", py::none());
  if (!pid.is_none()) out.pid = pid.cast<long>();
  out.address = py::getattr(record, "_forkserver_address", py::none());
  return out;
}

std::optional<py::object> ask_fork_server(long server, py::object pool, py::object ask) {
  auto asked = std::make_shared<Asked>();
  py::object body = py::cpp_function([asked, pool, ask] {
    try {
      asked->result = ask();
    } catch (py::error_already_set& e) {
      asked->error = py::reinterpret_borrow<py::object>(e.value());
    }
    asked->done = true;
    if (asked->abandoned) shut_down(pool);
  });
  py::object thread = py::module_::import("threading")
                          .attr("Thread")("target"_a = body, "daemon"_a = true,
                                          "name"_a = "qmCNNreg: a worker from the fork server");
  thread.attr("start")();
  auto give_up = [&] {
    asked->abandoned = true;
    if (asked->done) shut_down(pool);
  };
  try {
    ProcessState last = process_state(server);
    double quiet_since = steady_seconds();
    while (!asked->done) {
      thread.attr("join")(kLookSeconds);
      if (asked->done) break;
      const ProcessState seen = process_state(server);
      const bool runs = seen.state == 'R' || seen.state == 'D' || seen.ticks != last.ticks;
      last = seen;
      if (runs) {
        quiet_since = steady_seconds();
      } else if (steady_seconds() - quiet_since >= kServerQuietSeconds) {
        give_up();
        return std::nullopt;
      }
    }
  } catch (...) {
    give_up();  // Ctrl-C: the pool is the thread's to shut down
    throw;
  }
  if (asked->error.is_none()) return asked->result;
  py::handle error = asked->error;
  if (py::isinstance(error, py::handle(PyExc_EOFError)) ||
      py::isinstance(error, py::handle(PyExc_OSError))) {
    shut_down(pool);
    return std::nullopt;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

void end_fork_server(const ForkServer& server) {
  if (server.pid <= 0) return;
  kill(static_cast<pid_t>(server.pid), SIGKILL);
  // Exited, left for multiprocessing to reap (WNOWAIT): it then starts another.
  const double until = steady_seconds() + 10;
  while (steady_seconds() < until) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(server.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      break;  // not this process's child
    }
    if (info.si_pid != 0) break;
    pause(0.01);
  }
  remove_listener(server.address);
}

void end_server_unless_it_reaps(const std::vector<long>& workers) {
  const ForkServer server = fork_server();
  if (server.pid == 0 || workers.empty()) return;
  const double until = steady_seconds() + kServerQuietSeconds;
  double unreaped_since = -1;
  for (;;) {
    bool pending = false, unreaped = false;
    for (long pid : workers) {
      const ProcessState seen = process_state(pid);
      if (seen.state == '\0' || seen.parent != server.pid) continue;  // reaped
      pending = true;
      unreaped = unreaped || seen.state == 'Z';
    }
    if (!pending) return;
    const double now = steady_seconds();
    if (!unreaped) {
      if (now >= until) return;
    } else if (unreaped_since < 0) {
      unreaped_since = now;
    } else if (now - unreaped_since >= kServerQuietSeconds) {
      end_fork_server(server);
      return;
    }
    pause(0.01);
  }
}

void remove_listener(py::handle address) {
  std::optional<std::string> path = listener_path(address);
  if (!path) return;
  struct stat st {};
  if (lstat(path->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return;
  unlink(path->c_str());
}

void clean_up_after_the_driver() {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (!contains(modules, py::str("multiprocessing.forkserver"))) return;
  if (!py::module_::import("multiprocessing").attr("parent_process")().is_none()) return;
  const pid_t server = getpid();
  const pid_t driver = getppid();
  py::module_::import("atexit").attr("register")(py::cpp_function([server, driver] {
    // A process forked from the server inherits this; only the server acts.
    if (getpid() != server) return;
    // A driver holds the pid of the server it started; a server holds none.
    ForkServer self = fork_server();
    if (self.pid != 0) return;
    std::optional<std::string> path = listener_path(self.address);
    if (!path) return;
    // The kernel closes a driver's files (the pipe whose end ends the
    // server) a moment before it hands the driver's children on.
    const double until = steady_seconds() + 2;
    while (getppid() == driver && steady_seconds() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A live driver closed the pipe itself: multiprocessing removes the
    // socket then, and the folder is the driver's.
    if (getppid() == driver) return;
    remove_listener(self.address);
    // Only an empty one: what else is there is another process's. A driver
    // that exits removes the whole folder itself, whatever is in it.
    const size_t slash = path->rfind('/');
    if (slash == std::string::npos) return;
    const std::string folder = path->substr(0, slash);
    if (folder.substr(folder.rfind('/') + 1).rfind("pymp-", 0) != 0) return;
    rmdir(folder.c_str());
  }));
}

}  // namespace qm::sweep
