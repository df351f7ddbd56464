#include "sweep/engines/server.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/host.hpp"
#include "sweep/procfs.hpp"

namespace qm::sweep {
namespace {

// How often the driver looks at the server while it waits for its answer.
constexpr double kLookSeconds = 0.1;

// A short sleep that lets the interpreter's other threads run.
void pause(double seconds) { py::module_::import("time").attr("sleep")(seconds); }

// What multiprocessing's fork server runs, in its command line.
constexpr const char* kServerCommand = "from multiprocessing.forkserver import main";

std::string command_of(long pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string command((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::replace(command.begin(), command.end(), '\0', ' ');
  return command;
}

// The paths of the unix sockets bound in this network namespace (the
// driver's and its fork server's), or of those that listen among `inodes`.
std::set<std::string> bound_paths(const std::set<std::string>* listening_inodes = nullptr) {
  std::set<std::string> out;
  std::ifstream file("/proc/net/unix");
  std::string line;
  std::getline(file, line);  // the header
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
    if (path.empty() || path[0] != '/') continue;
    if (listening_inodes != nullptr) {
      const bool listens = (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) != 0;  // ACCEPTCON
      if (!listens || listening_inodes->count(inode) == 0) continue;
    }
    out.insert(path);
  }
  return out;
}

// The socket inodes this process holds.
std::set<std::string> own_socket_inodes() {
  std::set<std::string> out;
  for (const OpenFile& f : open_files("self")) {
    if (f.target.rfind("socket:[", 0) == 0) out.insert(f.target.substr(8, f.target.size() - 9));
  }
  return out;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// listener-* sockets of this user's in `folder` that no socket is bound to.
// The folder is read before the bound sockets, and a socket made in the
// last second is left: one that another thread is binding is not taken
// for a dead one.
void remove_dead_listeners_in(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::string> sockets;
  const time_t recent = time(nullptr) - 1;
  while (dirent* e = readdir(d)) {
    const std::string path = folder + "/" + e->d_name;
    struct stat st {};
    if (starts_with(e->d_name, "listener-") && lstat(path.c_str(), &st) == 0 &&
        S_ISSOCK(st.st_mode) && st.st_uid == geteuid() && st.st_ctime < recent) {
      sockets.push_back(path);
    }
  }
  closedir(d);
  const std::set<std::string> bound = bound_paths();
  for (const std::string& path : sockets) {
    if (bound.count(path) == 0) unlink(path.c_str());
  }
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

bool is_fork_server(long pid) {
  return pid > 0 && process_state(pid).parent == getpid() &&
         command_of(pid).find(kServerCommand) != std::string::npos;
}

long fork_server() {
  // Each thread's children: the server is a child of the thread that started it.
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  long found = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream children(std::string("/proc/self/task/") + e->d_name + "/children");
    long pid = 0;
    while (found == 0 && children >> pid) {
      const char state = process_state(pid).state;
      if (state != 'Z' && state != '\0' && is_fork_server(pid)) found = pid;
    }
  }
  closedir(d);
  return found;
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

void end_fork_server(long server) {
  if (server <= 0) return;
  kill(static_cast<pid_t>(server), SIGKILL);
  // Exited, left for multiprocessing to reap (WNOWAIT): it then starts another.
  const double until = steady_seconds() + 10;
  while (steady_seconds() < until) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(server), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      break;  // not this process's child
    }
    if (info.si_pid != 0) break;
    pause(0.01);
  }
  remove_dead_listeners();
}

void end_server_unless_it_reaps(const std::vector<long>& workers) {
  const long server = fork_server();
  if (server == 0 || workers.empty()) return;
  const double until = steady_seconds() + kServerQuietSeconds;
  double unreaped_since = -1;
  for (;;) {
    bool pending = false, unreaped = false;
    for (long pid : workers) {
      const ProcessState seen = process_state(pid);
      if (seen.state == '\0' || seen.parent != server) continue;  // reaped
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

void remove_dead_listeners() {
  py::object folder = py::module_::import("multiprocessing.util").attr("get_temp_dir")();
  remove_dead_listeners_in(folder.cast<std::string>());
}

void clean_up_after_the_driver() {
  // The server runs `python -c ...`, started by no process of multiprocessing's.
  py::module_ sys = py::module_::import("sys");
  if (!contains(sys.attr("modules"), py::str("multiprocessing.forkserver"))) return;
  py::list command;
  command.append("-c");
  if (!equals(sys.attr("argv"), command)) return;
  if (!py::module_::import("multiprocessing").attr("parent_process")().is_none()) return;
  // The server holds its listener, in its driver's folder, as it imports.
  const std::set<std::string> inodes = own_socket_inodes();
  std::string listener;
  for (const std::string& path : bound_paths(&inodes)) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && starts_with(base_name(path), "listener-") &&
        starts_with(base_name(path.substr(0, slash)), "pymp-")) {
      listener = path;
    }
  }
  if (listener.empty()) return;
  const pid_t server = getpid();
  const pid_t driver = getppid();
  py::module_::import("atexit").attr("register")(py::cpp_function([server, driver, listener] {
    // A process forked from the server inherits this; only the server acts.
    if (getpid() != server) return;
    // The kernel closes a driver's files (the pipe whose end ends the
    // server) a moment before it hands the driver's children on.
    const double until = steady_seconds() + 2;
    while (getppid() == driver && steady_seconds() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A live driver closed the pipe itself: the folder is the driver's.
    if (getppid() == driver) return;
    // The server's own socket (closed by now) and those of servers of the
    // driver's that ended before; then the folder, only when empty: what
    // else is there is another process's. A driver that exits removes the
    // whole folder itself, whatever is in it.
    const std::string folder = listener.substr(0, listener.rfind('/'));
    remove_dead_listeners_in(folder);
    rmdir(folder.c_str());
  }));
}

}  // namespace qm::sweep
