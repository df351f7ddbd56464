// multiprocessing's fork server as the processes engine asks it for
// workers: an ask bounded by whether the server runs, the server ended when
// it neither answers nor runs, and its listener's socket and folder removed
// when nothing can reach them any more.
#pragma once

#include <optional>
#include <vector>

#include "core/py.hpp"

namespace qm::sweep {

// Seconds of the steady clock.
double steady_seconds();

// What /proc/<pid>/stat says of a process: its state letter ('R', 'S',
// 'D', 'T', 'Z', ...; '\0' when there is no such process), its parent and
// the CPU time it used, in clock ticks.
struct ProcessState {
  char state = '\0';
  long parent = 0;
  unsigned long long ticks = 0;
};
ProcessState process_state(long pid);

// The fork server multiprocessing runs for this process, found as the
// child that runs multiprocessing's (0: none): the pid is not offered.
long fork_server();
// True when `pid` is this process's fork server.
bool is_fork_server(long pid);

// A fork server asked for a worker that neither answers nor runs (stopped,
// or asleep without using the CPU) for this long is ended. One that has just
// started imports the module first, which takes seconds of CPU (or of the
// disk's time, cold): it runs meanwhile.
constexpr double kServerQuietSeconds = 10;

// `ask()`, which forks a worker through `server` (a pool's first
// submit), in a thread of its own, waited for while the server answers or
// runs: its result, or nullopt once the server was quiet for
// kServerQuietSeconds, or failed the ask (EOFError, OSError: it went away).
// The thread shuts the pool down once the ask returns in the end. The ask's
// other errors are raised.
std::optional<py::object> ask_fork_server(long server, py::object pool, py::object ask);

// SIGKILL to `server`, a child of this process, and its listener's socket
// removed; returns once the server has exited, so that multiprocessing
// starts another at its next ask. Its workers die with it (the kernel's
// SIGKILL, see trial.cpp).
void end_fork_server(long server);

// Waits until `workers`, signalled to end, have ended and the fork server
// reaped them (a pool learns of its worker's end from it); when one stays
// unreaped for kServerQuietSeconds, the server is ended. Live ones are left
// to their pools after that long too.
void end_server_unless_it_reaps(const std::vector<long>& workers);

// Removes the listeners' sockets (listener-*) of this user's in this
// process's folder of multiprocessing that no socket is bound to any more:
// their servers ended.
void remove_dead_listeners();

// At import in multiprocessing's fork server (the module is preloaded there):
// at the server's exit, once its driver has ended, its listener's socket and
// then the driver's folder of multiprocessing (TMPDIR/pymp-*) go, the folder
// only when empty.
void clean_up_after_the_driver();

}  // namespace qm::sweep
