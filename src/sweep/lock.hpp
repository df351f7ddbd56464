// One driver at a time in a sweep's outdir. Two drivers of one study would
// each take the other's running trials for lost, and tell Optuna of trials
// the other has finished.
#pragma once

#include <string>

#include "core/py.hpp"

namespace qm::sweep {

// An OS lock (flock) on outdir/driver.lock, held on an open descriptor for
// as long as the object lives: the kernel lets go of it when the process
// ends, killed or not, so no lock outlives its driver. The descriptor is
// close-on-exec: spawned workers never hold it. The file records the
// holder's pid, host, start time and study, for the message of a driver
// that is refused.
class DriverLock {
 public:
  // Takes the lock. RuntimeError naming the process that holds it; a
  // warning naming the driver whose record it takes over when that one
  // ended without letting go of it (it was killed), and one when the file
  // system has no locks to take.
  DriverLock(const std::string& outdir, const std::string& study_name);
  ~DriverLock() { release(); }
  DriverLock(const DriverLock&) = delete;
  DriverLock& operator=(const DriverLock&) = delete;
  // Clears the record and lets go; again, nothing.
  void release() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace qm::sweep
