#include "model/tables.hpp"

#include <optional>
#include <string>

#include "core/host.hpp"

namespace qm::model {

const char* pooling_class(size_t row, py::handle pool_type) {
  if (equals(pool_type, py::str("none"))) return nullptr;
  if (equals(pool_type, py::str("maxPooling2dLayer"))) return "MaxPool2d";
  if (equals(pool_type, py::str("averagePooling2dLayer"))) return "AvgPool2d";
  // A typo would silently train another network.
  throw py::value_error("poolingLayer row " + std::to_string(row) + ": pool_type " +
                        short_repr(pool_type) +
                        " is not one of 'maxPooling2dLayer', 'averagePooling2dLayer', 'none'");
}

void check_tables(const Call& call) {
  // The constructor reads len(fcLayer) widths.
  refused_on_exception(
      [&] { return py::len(call.fcLayer); },
      [&](const std::string& reason) {
        return "fcLayer must be a list of the hidden layers' widths, [] for none: got " +
               short_repr(call.fcLayer) + " (" + reason + ")";
      });

  // A string is a sequence too: "none" would be read as rows 'n', 'o', ...
  constexpr const char* kRow = "['pool_type', pool_height, pool_width, stride, padding]";
  const std::string one_row = "; a table of one row without pooling is [['none']]";
  if (is_text(call.poolingLayer)) {
    throw py::value_error("poolingLayer must be a table of rows " + std::string(kRow) +
                          ", one per cLayer row, not a string: got " +
                          short_repr(call.poolingLayer) + one_row);
  }
  // Indexing that fails with a TypeError cannot read a table at all; a table
  // or row that is too short fails in the constructor.
  auto read = [](auto&& get, auto&& message) -> std::optional<py::object> {
    try {
      return get();
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_TypeError)) refuse_from(e, message());
      if (!e.matches(PyExc_Exception)) throw;
      return std::nullopt;
    }
  };
  auto rows = nothing_on_exception([&] { return py::len(call.cLayer); });
  // Rows beyond cLayer's are never read; too few would fail in the constructor.
  auto pool_rows = nothing_on_exception([&] { return py::len(call.poolingLayer); });
  if (rows && pool_rows && *pool_rows < *rows) {
    auto count = [](size_t n, const char* rows) {
      return std::to_string(n) + " " + rows + (n == 1 ? "" : "s");
    };
    throw py::value_error("poolingLayer must be a table of rows " + std::string(kRow) +
                          ", one per cLayer row: it has " + count(*pool_rows, "row") + " for " +
                          count(*rows, "cLayer row"));
  }
  for (size_t i = 0; rows && i < *rows; ++i) {
    auto row = read([&] { return py::object(call.poolingLayer[py::int_(i)]); },
                    [&] {
                      return "poolingLayer must be a table of rows " + std::string(kRow) +
                             ", one per cLayer row: got " + short_repr(call.poolingLayer);
                    });
    if (!row) return;
    const std::string name = "poolingLayer row " + std::to_string(i);
    if (is_text(*row)) {
      throw py::value_error(name + " must be a row " + kRow + ", not a string: got " +
                            short_repr(*row) + one_row);
    }
    auto type = read([&] { return py::object((*row)[py::int_(0)]); },
                     [&] { return name + " must be a row " + kRow + ": got " + short_repr(*row); });
    if (!type) return;
    pooling_class(i, *type);
  }
}

}  // namespace qm::model
