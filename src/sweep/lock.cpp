#include "sweep/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>

#include "core/host.hpp"

namespace qm::sweep {
namespace {

[[noreturn]] void os_error(const std::string& path) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

std::string read_record(int fd, const std::string& path) {
  std::string out;
  char buffer[4096];
  // A record is one short line; a file grown large is no record anyway.
  while (out.size() < (1u << 16)) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) os_error(path);
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// "process 1234 on host h since <time>", and the study, as a record says.
struct Holder {
  std::string process, study;
};

// Nothing when the record is not a whole one (being written, or damaged).
std::optional<Holder> holder_of(const std::string& record) {
  if (record.empty() || record.back() != '\n') return std::nullopt;
  auto read = nothing_on_exception([&]() -> std::optional<Holder> {
    py::object d = py::module_::import("json").attr("loads")(py::bytes(record));
    if (!PyDict_Check(d.ptr())) return std::nullopt;
    for (const char* key : {"pid", "host", "since", "study"}) {
      if (!contains(d, py::str(key))) return std::nullopt;
    }
    return Holder{
        "process " + text(d["pid"]) + " on host " + text(d["host"]) + " since " + text(d["since"]),
        short_repr(d["study"])};
  });
  return read ? *read : std::nullopt;
}

// Takes the lock on fd, or refuses naming its holder. The reason when the
// file system has no locks to take.
std::optional<std::string> take(int fd, const std::string& path, const std::string& outdir) {
  // A driver writes its record a moment after it takes the lock, and clears
  // it a moment before it lets go: a record not yet readable gets a few more
  // looks.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::string(std::strerror(errno));
    std::optional<Holder> holder = holder_of(read_record(fd, path));
    if (holder) {
      raise(PyExc_RuntimeError, "sweep() study " + holder->study + " in " + outdir +
                                    " is being run by " + holder->process +
                                    "; wait for it to end, or give this sweep another outdir");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      raise(PyExc_RuntimeError, "sweep() outdir " + outdir +
                                    " is being used by another sweep (it holds the lock on " +
                                    path +
                                    ", whose record is unreadable); wait for it to end, or give "
                                    "this sweep another outdir");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

void write_record(int fd, const std::string& path, const std::string& study_name) {
  py::dict record;
  record["pid"] = getpid();
  record["host"] = py::module_::import("socket").attr("gethostname")();
  record["since"] = py::module_::import("datetime")
                        .attr("datetime")
                        .attr("now")()
                        .attr("astimezone")()
                        .attr("isoformat")(" ", "seconds");
  record["study"] = study_name;
  const std::string line =
      py::module_::import("json").attr("dumps")(record).cast<std::string>() + "\n";
  if (ftruncate(fd, 0) != 0) os_error(path);
  for (size_t at = 0; at < line.size();) {
    const ssize_t n = pwrite(fd, line.data() + at, line.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) os_error(path);
    at += static_cast<size_t>(n);
  }
}

std::string hostname() { return text(py::module_::import("socket").attr("gethostname")()); }

std::string local_time() {
  return text(py::module_::import("datetime")
                  .attr("datetime")
                  .attr("now")()
                  .attr("astimezone")()
                  .attr("isoformat")(" ", "seconds"));
}

double wall_clock() { return py::module_::import("time").attr("time")().cast<double>(); }

bool process_alive(long pid) {
  if (pid <= 0) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A lease as the storage holds it: a dict with every key, or nothing (none,
// cleared, or not one of ours).
struct Lease {
  std::string host, since, token;
  long pid = 0;
  double renewed = 0;
};

std::optional<Lease> lease_of(py::handle value) {
  if (value.is_none() || !PyDict_Check(value.ptr())) return std::nullopt;
  return nothing_on_exception([&] {
    return Lease{text(value["host"]), text(value["since"]), text(value["token"]),
                 value["pid"].cast<long>(), value["renewed"].cast<double>()};
  });
}

std::string holder_text(const Lease& l) {
  return "process " + std::to_string(l.pid) + " on host " + l.host + " since " + l.since;
}

std::string seconds_text(double s) { return std::to_string(std::lround(std::max(s, 0.0))) + " s"; }

}  // namespace

DriverLease::DriverLease(py::object storage, py::object study_id, const std::string& study_name)
    : storage_(std::move(storage)),
      study_id_(std::move(study_id)),
      study_name_(study_name),
      token_(text(py::module_::import("uuid").attr("uuid4")().attr("hex"))),
      since_(local_time()) {}

void DriverLease::take() {
  const std::string study = short_repr(py::str(study_name_));
  auto refuse = [&](const Lease& l, double now) {
    raise(PyExc_RuntimeError, "sweep() study " + study + " is being run by " + holder_text(l) +
                                  " (its lease in the storage was renewed " +
                                  seconds_text(now - l.renewed) + " ago, and lapses " +
                                  seconds_text(kLeaseSeconds) +
                                  " after its last renewal); wait for it to end, or give this "
                                  "sweep another study_name");
  };
  const double now = wall_clock();
  if (std::optional<Lease> l = lease_of(held()); l && l->token != token_) {
    const bool gone = l->host == hostname() && !process_alive(l->pid);
    if (!gone && now - l->renewed < kLeaseSeconds) refuse(*l, now);
    warn("sweep() takes study " + study + " over from " + holder_text(*l) +
         (gone ? std::string(", which ended without letting go of it (it was killed, most likely)")
               : ", whose lease in the storage lapsed " +
                     seconds_text(now - l->renewed - kLeaseSeconds) + " ago"));
  }
  write(now);
  holding_ = true;
  // Two drivers that read the storage at once would both write: the later
  // write stands, and the driver that reads another's token back gives way.
  py::module_::import("time").attr("sleep")(0.3);
  std::optional<Lease> back = lease_of(held());
  if (back && back->token != token_) {
    holding_ = false;
    refuse(*back, wall_clock());
  }
}

py::object DriverLease::held() const {
  py::dict attrs = storage_.attr("get_study_system_attrs")(study_id_);
  return attrs.attr("get")(kLeaseKey, py::none());
}

void DriverLease::write(double now) {
  py::dict lease;
  lease["host"] = hostname();
  lease["pid"] = getpid();
  lease["since"] = since_;
  lease["renewed"] = now;
  lease["token"] = token_;
  storage_.attr("set_study_system_attr")(study_id_, kLeaseKey, lease);
  renewed_ = now;
}

double DriverLease::due_in() const {
  return std::max(0.0, renewed_ + kLeaseSeconds / 4 - wall_clock());
}

void DriverLease::renew() {
  if (!holding_ || due_in() > 0) return;
  std::optional<Lease> l = lease_of(held());
  if (l && l->token != token_) {
    holding_ = false;
    raise(PyExc_RuntimeError, "sweep() study " + short_repr(py::str(study_name_)) +
                                  " was taken over by " + holder_text(*l) +
                                  " while this driver did not renew its lease for over " +
                                  seconds_text(kLeaseSeconds) + "; this driver stops");
  }
  write(wall_clock());
}

void DriverLease::release() noexcept {
  if (!holding_) return;
  holding_ = false;
  // A storage gone by now leaves the lease to lapse.
  try {
    std::optional<Lease> l = lease_of(held());
    if (l && l->token == token_) {
      storage_.attr("set_study_system_attr")(study_id_, kLeaseKey, py::none());
    }
  } catch (...) {
  }
}

DriverLock::DriverLock(const std::string& outdir, const std::string& study_name) {
  const std::string path = py::module_::import("os")
                               .attr("path")
                               .attr("join")(outdir, "driver.lock")
                               .cast<std::string>();
  // Close-on-exec: a spawned worker, or any program the driver starts, must
  // not keep the lock after the driver is gone.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) os_error(path);
  std::optional<std::string> no_locks;
  try {
    no_locks = take(fd, path, outdir);
    if (!no_locks) {
      const std::string left = read_record(fd, path);
      if (!left.empty()) {
        std::optional<Holder> holder = holder_of(left);
        warn("sweep() takes over " + path + " from " +
             (holder ? holder->process + " (study " + holder->study + ")" : "a sweep") +
             ", which ended without clearing it (it was killed, most likely)");
      }
      write_record(fd, path, study_name);
    }
  } catch (...) {
    close(fd);
    throw;
  }
  if (no_locks) {
    close(fd);
    warn("sweep() cannot lock " + path + " (" + *no_locks +
         "): nothing keeps a second sweep out of " + outdir + " while this one runs");
    return;
  }
  fd_ = fd;
}

void DriverLock::release() noexcept {
  if (fd_ < 0) return;
  // Cleared before the lock goes: a record in a file that nobody holds then
  // marks a driver that was killed. Should the clearing fail, the next
  // driver only warns of a record it takes over.
  if (ftruncate(fd_, 0) != 0) {
  }
  close(fd_);
  fd_ = -1;
}

}  // namespace qm::sweep
