// The trial record: what a sweep keeps of each trial, declared once. The
// worker fills its part, the driver its part, Optuna the number and the
// state; the ledger stores each of the first two in one user attribute of
// the trial (kStarted, kOutcome), and SweepResult reads every record back
// through the same table.
#pragma once

#include <string>

#include "core/py.hpp"

namespace qm::sweep::record {

// Where a key's value comes from.
enum class From {
  Study,   // Optuna's own: the trial's number and state
  Driver,  // set when the trial starts
  Worker,  // the trial's outcome, from the worker function
};

// What a key holds; a stored value of another kind (a record written by
// something else into a shared storage) reads as the key's empty value.
enum class Kind { Int, Float, Text, Floats, Plain };

struct Field {
  const char* key;
  Kind kind;
  From from;
  // The value of a record that has none: 0 epochs for a trial that never
  // trained keeps the column whole numbers in a DataFrame.
  enum class Empty { None, Zero, List } empty;
};

inline constexpr Field kFields[] = {
    {"number", Kind::Int, From::Study, Field::Empty::None},
    {"params", Kind::Plain, From::Driver, Field::Empty::None},
    {"state", Kind::Text, From::Study, Field::Empty::None},
    {"best_val_loss", Kind::Float, From::Worker, Field::Empty::None},
    {"last_val_loss", Kind::Float, From::Worker, Field::Empty::None},
    {"epochs", Kind::Int, From::Worker, Field::Empty::Zero},
    {"seconds", Kind::Float, From::Worker, Field::Empty::None},
    // The trained network's parameter count, kept in a study that
    // minimises it (objectives), else None.
    {"parameters", Kind::Int, From::Worker, Field::Empty::None},
    {"seed", Kind::Int, From::Driver, Field::Empty::None},
    {"threads", Kind::Int, From::Driver, Field::Empty::None},
    // The worker's, or the driver's for a trial whose worker was lost.
    {"error", Kind::Text, From::Worker, Field::Empty::None},
    {"train_losses", Kind::Floats, From::Worker, Field::Empty::List},
    {"val_losses", Kind::Floats, From::Worker, Field::Empty::List},
    // The kept network's file, outdir/trial-N/model.pt, or None.
    {"model", Kind::Text, From::Worker, Field::Empty::None},
};

// The user attributes the sweep keeps beside the record, for itself.
inline constexpr const char* kAttempt = "attempt";      // how many times it was run before
inline constexpr const char* kRetryOf = "retry_of";     // the number of the trial it runs again
inline constexpr const char* kRetried = "retried";      // another trial runs its parameters
inline constexpr const char* kOutdir = "outdir";        // the folder of the driver that ran it
inline constexpr const char* kDigest = "model_sha256";  // of the kept network's file
inline constexpr const char* kQueued = "queued";        // asked for with enqueue

// The two user attributes that hold a trial's record, each a dict written in
// one commit: the driver's part as the trial starts (the keys of
// From::Driver, kOutdir and kAttempt) and the outcome as it ends (the keys
// of From::Worker, kDigest). A study of an earlier build holds one user
// attribute a key, and so do the keys above that the ledger writes when a
// trial is lost or queued (once a trial, off the common path): attributes()
// reads every form alike.
inline constexpr const char* kStarted = "qmCNNreg:started";
inline constexpr const char* kOutcome = "qmCNNreg:outcome";

// A worker's record with every key of From::Worker at its empty value, and
// "state" (the outcome the worker proposes: COMPLETE, FAIL or PRUNED).
py::dict worker_record();

// The keys of `from` that `record` holds and are not None, as a dict.
py::dict part(py::handle record, From from);

// A trial's user attributes (a FrozenTrial's or a Trial's), a dict of its
// own, with the keys of kStarted and kOutcome in place of those two. A part
// that is no dict (written by something else) is left out.
py::dict attributes(py::handle trial);

// The record of an Optuna FrozenTrial, every key of the table present.
py::dict read(py::handle frozen);

// The seed of trial `number`: seed + number, with the host's arithmetic.
py::object trial_seed(py::handle seed, py::handle number);

// "Type: message" of an error, as every record writes it.
std::string error_text(py::error_already_set& e);

// The name of a kept network's file in its trial's folder.
inline constexpr const char* kModelFile = "model.pt";

// outdir/trial-N, and a trial folder's model.pt.
std::string folder(const std::string& outdir, py::handle number);
py::object model_in(py::handle folder);

// True when `path` is the network file the sweep writes for trial `number`
// in `outdir`: outdir/trial-N/model.pt, with every symbolic link resolved
// and nothing of it outside outdir. A path read from a storage is trusted
// only then.
bool is_own_model(const std::string& outdir, py::handle number, py::handle path);

// The SHA-256 of a file, as hex.
std::string digest(py::handle path);

}  // namespace qm::sweep::record
