// The Optuna storage the sweep makes from a database URL, the driver's and
// each worker's alike: what bounds the sweep's connections to a database.
#pragma once

#include "core/py.hpp"

namespace qm::sweep {

// RDBStorage(url) with a pool of one connection and one more for a moment
// (Optuna's storage holds two while it checks the schema, as it is made):
// one connection per process once made, two at most. A connection the
// server dropped (a restart) is not checked before each use, which would
// cost a round trip each: its error is an outage (outage.hpp), the call is
// made again, and SQLAlchemy replaces the connection. SQLite's files keep
// SQLAlchemy's own pool.
py::object storage_from_url(py::handle optuna, py::handle url);

// The most connections one process of the sweep holds to a database.
inline constexpr int kConnectionsPerProcess = 2;

}  // namespace qm::sweep
