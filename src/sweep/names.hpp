// Tables of the names an argument may take, each row a name and what makes
// its object: the argument's check and the construction read the same rows.
#pragma once

#include <string>

#include "core/host.hpp"
#include "core/py.hpp"

namespace qm::sweep {

template <class Make>
struct Named {
  const char* name;
  Make make;
};

// The row `value` names (a str equal to its name), or null.
template <class Make, size_t N>
const Named<Make>* named(const Named<Make> (&table)[N], py::handle value) {
  if (!PyUnicode_Check(value.ptr())) return nullptr;
  for (const Named<Make>& row : table) {
    if (equals(value, py::str(row.name))) return &row;
  }
  return nullptr;
}

// "'a', 'b', 'c'": the names, as a message lists them.
template <class Make, size_t N>
std::string listed(const Named<Make> (&table)[N]) {
  std::string out;
  for (const Named<Make>& row : table)
    out += (out.empty() ? "'" : ", '") + std::string(row.name) + "'";
  return out;
}

}  // namespace qm::sweep
