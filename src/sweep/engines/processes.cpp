// The processes engine: worker processes of this machine, forked by
// multiprocessing's fork server (a fork of a process in which torch's
// threads ran can hang in OpenMP). Each slot is a pool of one process, so a
// worker that dies takes only its own trial with it. The samples go to a
// .npy file in outdir once, which every trial maps. With keep_workers, the
// workers outlive the sweep, idle, for the next one of the same threads.
// A fork server or a worker that stops answering is ended (server.hpp,
// Processes::watch), and the trials it held run again.
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/host.hpp"
#include "sweep/disk.hpp"
#include "sweep/engines/engine.hpp"
#include "sweep/engines/futures.hpp"
#include "sweep/engines/kept.hpp"
#include "sweep/engines/server.hpp"
#include "sweep/tools.hpp"

namespace qm::sweep {
namespace {

constexpr const char* kKept = "_sweep_kept";

// A worker process: a pool of one process, the future of its pid (its first
// task, done once the process is up) and the future of its trial; why the
// engine ended it, if it did (its trial is then not charged), and since
// when it was seen stopped in its trial, or ended and not yet reaped by
// the fork server (which tells the pool of its end).
struct Worker {
  py::object pool = py::none();
  py::object started = py::none();
  py::object trial = py::none();
  std::shared_ptr<std::string> ended_why = std::make_shared<std::string>();
  double stopped_since = -1;
  double unreaped_since = -1;
};

// A worker seen stopped (SIGSTOP, Ctrl-Z's SIGTSTP: state T) this long while
// its trial runs is ended, and the trial runs again. A worker that runs,
// however slowly, or waits (for a storage that is away, say) is never ended.
constexpr double kStoppedSeconds = 10;
// How often the driver looks at its workers while trials run.
constexpr double kWatchSeconds = 1;

// The pid of a worker once it has started, else None.
py::object worker_pid(const Worker& w) {
  if (w.started.is_none() || !truth(w.started.attr("done")())) return py::none();
  if (!w.started.attr("exception")().is_none()) return py::none();
  return w.started.attr("result")();
}

// Ends `workers` at once: a signal each (an interpreter with torch loaded
// takes over a second to wind itself down, and many at once take seconds),
// then their pools; `wait` joins them all, a worker still starting once it
// is up, finds the pool shut and ends (forked, it is up in a moment).
void end_workers(std::vector<Worker>& workers, bool wait) {
  py::object kill = py::module_::import("os").attr("kill");
  std::vector<long> signalled;
  for (Worker& w : workers) {
    py::object pid = worker_pid(w);
    if (pid.is_none() || w.pool.is_none()) continue;
    nothing_on_exception([&] { return kill(pid, SIGTERM); });
    // A stopped worker (SIGSTOP) takes its SIGTERM once it runs again.
    nothing_on_exception([&] { return kill(pid, SIGCONT); });
    signalled.push_back(pid.cast<long>());
  }
  // A pool learns of its worker's end from the fork server: joined, it waits
  // for that, and a server that does not answer (stopped) is ended first.
  if (wait) end_server_unless_it_reaps(signalled);
  for (Worker& w : workers) {
    if (w.pool.is_none()) continue;
    nothing_on_exception(
        [&] { return w.pool.attr("shutdown")("wait"_a = wait, "cancel_futures"_a = true); });
    w.pool = py::none();
  }
  workers.clear();
}

// A kept worker's handle: (pool, started).
py::object handle_of(const Worker& w) { return py::make_tuple(w.pool, w.started); }
Worker worker_of(py::handle kept) {
  Worker w;
  w.pool = kept[py::int_(0)];
  w.started = kept[py::int_(1)];
  return w;
}

void end_kept(KeptWorkers& idle) {
  std::vector<Worker> ending;
  for (const py::object& h : idle.workers) ending.push_back(worker_of(h));
  end_workers(ending, true);
}

// How the processes engine starts its workers: forked by multiprocessing's
// fork server, which imports the module (and nothing else) once, so that
// the workers pay one import, not one each, all at once (4 ready in 2.9 s
// against 3.8 s spawned, 14 in 3.7 against 4.7); where there is no fork
// server, spawned. The server has run no torch work, so torch's OpenMP pool
// does not exist in it, and it starts with OPENBLAS_NUM_THREADS=1, so that
// no OpenBLAS thread does either: a fork copies only the thread that forks.
// Each worker then takes the driver's OPENBLAS_NUM_THREADS back
// (_sweep_worker_start).
py::object worker_context(py::handle module) {
  py::module_ mp = py::module_::import("multiprocessing");
  if (!truth(mp.attr("get_all_start_methods")().attr("__contains__")("forkserver"))) {
    return mp.attr("get_context")("spawn");
  }
  py::object context = mp.attr("get_context")("forkserver");
  if (truth(module.attr("_sweep_server"))) return context;
  py::list preload;
  preload.append(module.attr("__name__"));
  context.attr("set_forkserver_preload")(preload);
  {
    EnvFor single("OPENBLAS_NUM_THREADS", "1");
    py::module_::import("multiprocessing.forkserver").attr("ensure_running")();
  }
  module.attr("_sweep_server") = true;
  return context;
}

// np.save into space taken first: numpy reports a write cut short by a full
// disk without its errno, the kernel's fallocate with it. The header of a
// .npy file takes a few hundred bytes; what is left over is cut off.
void write_npy(py::handle np, py::handle path, py::handle array) {
  py::module_ os = py::module_::import("os");
  // Whole, beside the samples of an earlier sweep in the same outdir.
  write_whole(path, [&](py::handle temporary) {
    py::object file = builtins().attr("open")(temporary, "wb");
    with_statement(file, [&] {
      const auto size = array.attr("nbytes").cast<long long>() + 4096;
      try {
        os.attr("posix_fallocate")(file.attr("fileno")(), 0, size);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object code = e.value().attr("errno");
        if (is_full_disk(code)) raise_os_error(code, path);
        // A file system without fallocate: np.save alone.
      }
      np.attr("save")(file, array);
      file.attr("truncate")();
    });
  });
}

py::object broken() {
  return py::module_::import("concurrent.futures.process").attr("BrokenProcessPool");
}

class Processes : public Engine {
 public:
  Processes(const EngineRequest& r, size_t slots)
      : module_(r.module),
        X_(r.dataX),
        Y_(r.dataY),
        outdir_(r.outdir),
        threads_(r.threads_per_trial),
        keep_seconds_(r.keep_workers) {
    take_or_start(slots);
    // The workers import the module while the samples are written. No
    // worker is left behind by a sweep that does not start (a full disk).
    {
      Cleanup no_worker_left([&] { end_workers(slots_, true); });
      files_ = write_samples();
      no_worker_left.dismiss();
    }
    wait_for_a_worker();
  }
  size_t slots() override { return slots_.size(); }
  py::object submit(Task task) override;
  void close(bool abort) override;
  double watch_every() const override { return kWatchSeconds; }
  void watch() override;

 private:
  void take_or_start(size_t slots);
  void start(Worker& s);
  py::object new_pool(py::handle context);
  void end_server(long server);
  void restart(Worker& s);
  bool ended(const Worker& s) const;
  void wait_for_a_worker();
  [[noreturn]] void refuse_unguarded_script();
  py::tuple write_samples();

  py::handle module_;
  py::object X_, Y_;
  std::string outdir_;
  size_t threads_;
  double keep_seconds_;
  std::vector<Worker> slots_;
  py::object files_ = py::none();
};

// A kept worker that does not answer within this (stopped, or hung) is
// ended, and a new one takes its slot.
constexpr double kAnswerSeconds = 10;

// The kept workers that answer a call within kAnswerSeconds; the others end.
std::vector<Worker> answering(std::vector<Worker> kept) {
  py::module_ os = py::module_::import("os");
  std::vector<py::object> calls;
  for (Worker& w : kept) {
    auto call = nothing_on_exception([&] { return w.pool.attr("submit")(os.attr("getpid")); });
    calls.push_back(call ? *call : py::object(py::none()));
  }
  py::list waited;
  for (const py::object& c : calls) {
    if (!c.is_none()) waited.append(c);
  }
  py::module_::import("concurrent.futures").attr("wait")(waited, "timeout"_a = kAnswerSeconds);
  std::vector<Worker> live, silent;
  for (size_t i = 0; i < kept.size(); ++i) {
    const bool answered = !calls[i].is_none() && truth(calls[i].attr("done")()) &&
                          calls[i].attr("exception")().is_none();
    (answered ? live : silent).push_back(std::move(kept[i]));
  }
  py::object kill = os.attr("kill");
  for (Worker& w : silent) {
    py::object pid = worker_pid(w);
    if (!pid.is_none()) nothing_on_exception([&] { return kill(pid, SIGKILL); });
  }
  end_workers(silent, false);
  return live;
}

// Kept workers of this sweep's thread count that answer, as many as there
// are slots (those beyond end), and new ones for the rest.
void Processes::take_or_start(size_t slots) {
  std::vector<Worker> kept;
  for (const py::object& h : take_workers(module_, kKept, threads_, py::none(), end_kept)) {
    kept.push_back(worker_of(h));
  }
  kept = answering(std::move(kept));
  std::vector<Worker> extra;
  while (kept.size() > slots) {
    extra.push_back(std::move(kept.back()));
    kept.pop_back();
  }
  end_workers(extra, true);
  slots_ = std::move(kept);
  slots_.resize(slots);
  Cleanup no_worker_left([&] { end_workers(slots_, true); });
  for (Worker& s : slots_) {
    if (s.pool.is_none()) start(s);
  }
  no_worker_left.dismiss();
}

py::object Processes::submit(Task task) {
  // A kept worker started in the working directory of an earlier sweep.
  task.placement = Placement{Samples::File, true, py::module_::import("os").attr("getcwd")()};
  py::dict plain = task.to_plain();
  Worker& s = free_slot(slots_, "worker process");
  if (ended(s)) restart(s);
  auto send = [&] {
    return s.pool.attr("submit")(worker_function(module_), plain, files_[py::int_(0)],
                                 files_[py::int_(1)]);
  };
  py::object future;
  try {
    future = send();
  } catch (py::error_already_set& e) {
    // Its worker died since the slot was last looked at.
    if (!e.matches(broken())) throw;
    restart(s);
    future = send();
  }
  py::object broken_type = broken();
  std::shared_ptr<std::string> ended_why = s.ended_why;
  s.trial =
      relay(module_, future, [broken_type, ended_why](py::handle error) -> std::optional<Lost> {
        if (!py::isinstance(error, broken_type)) return std::nullopt;
        if (!ended_why->empty()) return Lost{*ended_why, false};
        return Lost{"its worker process ended (" + text(error) + ")"};
      });
  return s.trial;
}

// A worker seen stopped throughout kStoppedSeconds in its trial is killed:
// its trial is lost, and not charged (the stop was not the trial's). A
// worker that ended in its trial and that the fork server has not reaped
// (and so not told the pool of) within kServerQuietSeconds: the server is
// ended, and the pools learn of their workers' end.
void Processes::watch() {
  const double now = steady_seconds();
  for (Worker& s : slots_) {
    const bool running = !s.trial.is_none() && !truth(s.trial.attr("done")());
    py::object pid = running && s.ended_why->empty() ? worker_pid(s) : py::none();
    const ProcessState seen = pid.is_none() ? ProcessState{} : process_state(pid.cast<long>());
    if (seen.state != 'Z') s.unreaped_since = -1;
    if (seen.state == 'Z') {
      if (s.unreaped_since < 0) s.unreaped_since = now;
      if (now - s.unreaped_since >= kServerQuietSeconds && is_fork_server(seen.parent)) {
        end_server(seen.parent);
      }
    }
    if (seen.state != 'T') {
      s.stopped_since = -1;
      continue;
    }
    if (s.stopped_since < 0) s.stopped_since = now;
    if (now - s.stopped_since < kStoppedSeconds) continue;
    *s.ended_why = "its worker process was stopped for " +
                   std::to_string(static_cast<int>(kStoppedSeconds)) + " s (SIGSTOP) and was ended";
    kill(pid.cast<pid_t>(), SIGKILL);
  }
}

void Processes::close(bool abort) {
  // Either every trial has ended, and a worker holds nothing more, or
  // Ctrl-C stops the running ones now, not when they end.
  if (abort || keep_seconds_ <= 0) {
    end_workers(slots_, true);
    return;
  }
  // The live ones stay, a worker still starting too; one that died goes.
  std::vector<Worker> live, gone;
  for (Worker& s : slots_) {
    const bool running = !s.trial.is_none() && !truth(s.trial.attr("done")());
    (ended(s) || running ? gone : live).push_back(std::move(s));
  }
  slots_.clear();
  end_workers(gone, true);
  if (live.empty()) return;
  // They end after keep_workers idle seconds, at the interpreter's exit
  // (Python's process pools end their workers there), or with the driver's
  // process, which each worker watches.
  KeptWorkers kept{threads_, py::none(), {}};
  for (const Worker& w : live) kept.workers.push_back(handle_of(w));
  keep_workers(module_, kKept, std::move(kept), keep_seconds_, end_kept);
}

py::object Processes::new_pool(py::handle context) {
  py::module_ os = py::module_::import("os");
  return py::module_::import("concurrent.futures")
      .attr("ProcessPoolExecutor")(
          "max_workers"_a = 1, "mp_context"_a = context,
          "initializer"_a = module_.attr("_sweep_worker_start"),
          "initargs"_a = py::make_tuple(os.attr("getpid")(),
                                        os.attr("environ").attr("get")("OPENBLAS_NUM_THREADS")));
}

// The pool forks its worker in its first submit, through the fork server:
// one that is gone (killed) is started again there, and starts as the first
// did. One that neither answers nor runs (stopped) is ended, with the
// workers it forked (their trials run again, not charged), and another is
// started the same way.
void Processes::start(Worker& s) {
  s = Worker{};
  py::object context = worker_context(module_);
  EnvFor single("OPENBLAS_NUM_THREADS", "1");
  py::object getpid = py::module_::import("os").attr("getpid");
  const bool forked = equals(context.attr("get_start_method")(), py::str("forkserver"));
  std::string tried;
  for (int attempt = 0; attempt < 2; ++attempt) {
    long server = 0;
    if (forked) {
      const long before = fork_server();
      py::module_::import("multiprocessing.forkserver").attr("ensure_running")();
      server = fork_server();
      // multiprocessing forgets a server that died, and leaves its socket.
      if (before != server) remove_dead_listeners();
    }
    py::object pool = new_pool(context);
    s.pool = pool;
    if (server == 0) {
      s.started = pool.attr("submit")(getpid);
      return;
    }
    auto asked = ask_fork_server(
        server, pool, py::cpp_function([pool, getpid] { return pool.attr("submit")(getpid); }));
    if (asked) {
      s.started = *asked;
      return;
    }
    s.pool = py::none();
    end_server(server);
    tried += (attempt ? " and " : "") + std::to_string(server);
  }
  raise(PyExc_RuntimeError,
        "sweep() engine 'processes': multiprocessing's fork server did not answer for a worker "
        "twice (pids " +
            tried + "): each was ended after " +
            std::to_string(static_cast<int>(kServerQuietSeconds)) +
            " s in which it neither answered nor ran");
}

// The server ended, and the workers it forked with it: what they ran is lost
// and runs again, not charged.
void Processes::end_server(long server) {
  for (Worker& w : slots_) {
    if (w.pool.is_none()) continue;
    py::object pid = worker_pid(w);
    const ProcessState seen = pid.is_none() ? ProcessState{} : process_state(pid.cast<long>());
    // One that ended of itself (unreaped) keeps its own loss.
    if (!pid.is_none() && (seen.parent != server || seen.state == 'Z')) continue;
    *w.ended_why = "its fork server did not answer and was ended, and its worker with it";
    if (!pid.is_none()) kill(pid.cast<pid_t>(), SIGKILL);
  }
  end_fork_server(server);
}

void Processes::restart(Worker& s) {
  s.pool.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
  start(s);
}

// The slot's pool broke: its worker died starting, idle or in a trial.
bool Processes::ended(const Worker& s) const {
  if (truth(s.started.attr("done")()) && !s.started.attr("exception")().is_none()) return true;
  return ended_lost(module_, s.trial);
}

// Returns once one worker is up. A worker imports the driver's main
// script, as spawn does; one that calls sweep unguarded is refused there,
// and its process ends: when every worker ends so, nothing is asked of the
// study and the driver says why.
void Processes::wait_for_a_worker() {
  py::object pending = py::list();
  for (const Worker& s : slots_) pending.attr("append")(s.started);
  while (py::len(pending) > 0) {
    auto [done, not_done] = first_done(pending);
    for (py::handle f : done) {
      if (f.attr("exception")().is_none()) return;
    }
    pending = py::list(not_done);
  }
  end_workers(slots_, true);
  refuse_unguarded_script();
}

void Processes::refuse_unguarded_script() {
  py::object main = py::module_::import("sys").attr("modules")["__main__"];
  std::string script;
  if (py::hasattr(main, "__file__")) {
    py::object file = main.attr("__file__");
    const bool there = truth(py::module_::import("os").attr("path").attr("isfile")(file));
    script = there ? " A spawned worker imports the script that calls sweep, " + short_repr(file) +
                         ": guard the script's main code with `if __name__ == \"__main__\":`."
                   : " A spawned worker imports the script that calls sweep, and " +
                         short_repr(file) + " is no file it can read: run the script from a file.";
  }
  raise(PyExc_RuntimeError,
        "sweep() engine 'processes': every worker process ended as it started, before its "
        "first trial (its error is on standard error)." +
            script);
}

py::tuple Processes::write_samples() {
  py::object np = module_.attr("np");
  py::object join = py::module_::import("os").attr("path").attr("join");
  py::object x = join(outdir_, "samples.npy");
  py::object y = join(outdir_, "targets.npy");
  write_npy(np, x, np.attr("asarray")(X_));
  write_npy(np, y, np.attr("asarray")(Y_));
  return py::make_tuple(x, y);
}

}  // namespace

std::unique_ptr<Engine> make_processes(const EngineRequest& r) {
  return std::make_unique<Processes>(r, slots_or(r.workers, cores() / r.threads_per_trial));
}

}  // namespace qm::sweep
