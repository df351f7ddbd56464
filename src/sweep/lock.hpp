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

// One driver at a time of a study in a storage that machines share: a
// lease in the study's system attributes, {host, pid, since, renewed,
// token}, which the driver renews while it runs (renew(), from its loop) and
// clears at its end. A lease renewed within kLeaseSeconds refuses a second
// driver anywhere, naming the first; a lease older than that, or one of this
// host whose process is gone, is taken over with a warning. The clocks of the
// machines are taken to agree within a few seconds.
inline constexpr double kLeaseSeconds = 60;
inline constexpr const char* kLeaseKey = "qmCNNreg:driver";

class DriverLease {
 public:
  // The lease on `study_id` in `storage` (an Optuna storage), not taken yet.
  DriverLease(py::object storage, py::object study_id, const std::string& study_name);
  // Takes it, or raises RuntimeError naming the driver that holds it. Again
  // after a storage's outage, the same lease.
  void take();
  ~DriverLease() { release(); }
  DriverLease(const DriverLease&) = delete;
  DriverLease& operator=(const DriverLease&) = delete;
  // Renews the lease when a quarter of its time has passed; RuntimeError when
  // another driver has taken it over since (this one was stopped that long).
  void renew();
  // Seconds until renew() has something to do.
  double due_in() const;
  // Clears the lease, if it is still this driver's; again, nothing.
  void release() noexcept;

 private:
  py::object held() const;
  void write(double now);

  py::object storage_, study_id_;
  std::string study_name_, token_, since_;
  double renewed_ = 0;
  bool holding_ = false;
};

}  // namespace qm::sweep
