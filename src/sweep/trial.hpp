// The worker function every engine runs: one trial is one call of the
// module's own FunRegCNNs, in a folder of its own.
#pragma once

#include "core/py.hpp"

namespace qm::sweep {

// _sweep_trial(task, dataX, dataY): a module-level builtin, so that every
// engine pickles it by name. `task` is a Task as plain data (Task::to_plain,
// which the engine's submit makes); dataX and dataY are the samples as the
// engine shares them (the task's placement says how). Returns the trial's
// record: the keys of record::kFields that come From::Worker ("error",
// "seconds", "epochs", "best_val_loss", "last_val_loss", "train_losses",
// "val_losses", "model"), "state", and "model_sha256" (record::kDigest) when
// the network was saved.
PyMethodDef trial_definition();
// _sweep_worker_start(driver_pid, openblas_threads): the initializer of the
// processes engine's workers, which end with the driver.
PyMethodDef worker_start_definition();

// The names a worker needs besides FunRegCNNs: the lock that keeps one
// trial a process (calls share the global generators and pyplot), and the
// studies it has loaded for pruning.
void register_worker_names(py::module_ module);

}  // namespace qm::sweep
