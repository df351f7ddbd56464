// The small tools the sweep's parts share: environment variables set for a
// while, the first of several futures, a cleanup on the way out.
//
// The modules the room reaches, one way: the workflow's libraries (np,
// torch, plt, tqdm) through the module object, as every stage reads them
// (core/py.hpp); everything else imported where it is used.
#pragma once

#include <string>
#include <utility>

#include "core/py.hpp"

namespace qm::sweep {

// os.environ[name] = value, or its removal for None.
void set_env(const char* name, py::handle value);

// An environment variable set for as long as the object lives, then given
// back as it was (removed where it was unset), also when an error ends its
// scope.
class EnvFor {
 public:
  EnvFor(const char* name, const char* value);
  ~EnvFor();
  EnvFor(const EnvFor&) = delete;
  EnvFor& operator=(const EnvFor&) = delete;

 private:
  const char* name_;
  py::object before_;
};

// concurrent.futures.wait(futures, timeout, return_when=FIRST_COMPLETED):
// (done, not done); a negative timeout waits for as long as it takes.
std::pair<py::object, py::object> first_done(py::handle futures, double timeout = -1);

// A `finally`: `f` runs when the scope ends. On the way out of an error it
// runs as well, and an error of its own is dropped (the first one is what
// the caller is told); on the ordinary way out, call done() to run it where
// its errors reach the caller, or dismiss() where nothing is to be undone.
template <class F>
class Cleanup {
 public:
  explicit Cleanup(F f) : f_(std::move(f)) {}
  ~Cleanup() {
    if (pending_) {
      try {
        f_();
      } catch (...) {
      }
    }
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  void done() {
    pending_ = false;
    f_();
  }
  // The scope ended well, and nothing is to be undone.
  void dismiss() { pending_ = false; }

 private:
  F f_;
  bool pending_ = true;
};

}  // namespace qm::sweep
