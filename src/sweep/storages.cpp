/*
 * Builds an Optuna database storage from a URL, with a bounded connection pool for every backend
 * but SQLite.
 */
#include "sweep/storages.hpp"

#include "core/host.hpp"

namespace qm::sweep {

py::object storage_from_url(py::handle optuna, py::handle url) {
  py::object storages = optuna.attr("storages");
  py::object backend =
      py::module_::import("sqlalchemy.engine").attr("make_url")(url).attr("get_backend_name")();
  py::dict engine;
  if (!equals(backend, py::str("sqlite"))) {
    engine["pool_size"] = 1;
    // 2 - 1 = 1 beyond the pooled one, so both settings add up to kConnectionsPerProcess.
    engine["max_overflow"] = kConnectionsPerProcess - 1;
  }
  return storages.attr("get_storage")(storages.attr("RDBStorage")(url, "engine_kwargs"_a = engine));
}

}  // namespace qm::sweep
