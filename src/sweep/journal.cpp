#include "sweep/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/host.hpp"

namespace qm::sweep {
namespace {

[[noreturn]] void os_error(const std::string& path) {
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// What a read from an offset to the end found: the whole records up to the
// first line that is none, and what follows that line.
struct Scan {
  off_t good_end = 0;            // the end of the last record before a bad line
  long long records = 0;         // how many records came before it
  std::optional<long long> bad;  // the bad line's number, from 1
  std::string why, begins;       // what is wrong with it, and its first bytes
  bool last = true;              // no line follows it
};

// Why a line is no record that Optuna could replay; nothing when it is one.
std::optional<std::string> not_a_record(py::handle loads, const char* data, size_t n) {
  if (n == 0 || data[n - 1] != '\n') return "it has no end of line";
  try {
    py::object value = loads(py::bytes(data, n));
    if (!PyDict_Check(value.ptr())) return "it is JSON but not an object";
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return "it is not valid JSON";
  }
  return std::nullopt;
}

// One line at a time, held once: the journal may be large.
Scan scan(const std::string& path, off_t from, long long first_line) {
  py::object loads = py::module_::import("json").attr("loads");
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) os_error(path);
  if (fseeko(file.get(), from, SEEK_SET) != 0) os_error(path);
  std::unique_ptr<char, void (*)(void*)> line(nullptr, &std::free);
  size_t capacity = 0;
  Scan s;
  s.good_end = from;
  off_t offset = from;
  for (long long number = first_line;; ++number) {
    char* data = line.release();
    const ssize_t n = getline(&data, &capacity, file.get());
    line.reset(data);
    if (n < 0) {
      if (std::ferror(file.get())) os_error(path);
      break;
    }
    if (s.bad) {
      s.last = false;
      break;
    }
    offset += n;
    const auto size = static_cast<size_t>(n);
    std::optional<std::string> why = not_a_record(loads, data, size);
    if (!why) {
      s.good_end = offset;
      ++s.records;
      continue;
    }
    s.bad = number;
    s.why = *why;
    s.begins = text(py::repr(py::bytes(data, std::min<size_t>(size, 60))));
  }
  return s;
}

[[noreturn]] void refuse(const std::string& path, const Scan& s) {
  raise(PyExc_ValueError, "sweep() cannot resume from the journal " + path + ": its line " +
                              std::to_string(*s.bad) + " is damaged (" + s.why + "; it begins " +
                              s.begins +
                              "), and Optuna replays no record after it; mend that line, or "
                              "give the sweep another outdir");
}

void write_all(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t done = write(fd, data, n);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) os_error(path);
    data += done;
    n -= static_cast<size_t>(done);
  }
}

// Moves the bytes from `end` on into a new file beside the journal, then
// cuts them off: a crash in between leaves them in both, never in neither.
std::string cut(const std::string& path, off_t end) {
  const std::string stem =
      path + ".torn-" +
      py::module_::import("time").attr("strftime")("%Y%m%d-%H%M%S").cast<std::string>();
  std::string kept = stem;
  int made = -1;
  for (int i = 2; made < 0; ++i) {
    made = open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (made < 0 && errno != EEXIST) os_error(kept);
    if (made < 0) kept = stem + "-" + std::to_string(i);
  }
  Fd out(made);
  Fd in(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (in.fd < 0) os_error(path);
  if (lseek(in.fd, end, SEEK_SET) < 0) os_error(path);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) os_error(path);
    if (n == 0) break;
    write_all(out.fd, buffer, static_cast<size_t>(n), kept);
  }
  if (fsync(out.fd) != 0) os_error(kept);
  if (ftruncate(in.fd, end) != 0 || fsync(in.fd) != 0) os_error(path);
  return kept;
}

void mend(py::handle journal, const std::string& path) {
  const Scan whole = scan(path, 0, 1);
  if (!whole.bad) return;
  if (!whole.last) refuse(path, whole);
  // A worker left by a sweep that ended without stopping it (a Dask task,
  // say) may still report to the journal: the end is judged again under the
  // lock Optuna's file backend takes to append, so that a record being
  // written is never taken for a torn one.
  py::object lock = journal.attr("JournalFileSymlinkLock")(path);
  lock.attr("acquire")();
  std::string kept;
  Scan tail;
  try {
    tail = scan(path, whole.good_end, whole.records + 1);
    if (tail.bad && !tail.last) refuse(path, tail);
    if (tail.bad) kept = cut(path, tail.good_end);
  } catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  if (!kept.empty()) {
    warn("sweep(): the last line of the journal " + path + " was no whole record (" + tail.why +
         ": a write cut short by a crash or a full disk, or something appended); it was cut off "
         "and kept in " +
         kept + ", and the study resumes from the records before it");
  }
}

}  // namespace

py::object journal_storage(py::handle optuna, const std::string& path) {
  py::object journal = optuna.attr("storages").attr("journal");
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    mend(journal, path);
  } else if (errno != ENOENT) {
    os_error(path);
  }
  return optuna.attr("storages").attr("JournalStorage")(journal.attr("JournalFileBackend")(path));
}

}  // namespace qm::sweep
