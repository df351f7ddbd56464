// A storage that goes away for a while: a database restarted, a network
// between a machine and its database cut for a moment, a server that takes
// no more connections. The sweep's storage calls, the driver's and the
// workers', wait for it with backoff, up to kOutageSeconds; past that, one
// clear error naming the storage and the cause, never the text of whichever
// library saw it last.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "core/py.hpp"

namespace qm::sweep {

inline constexpr double kOutageSeconds = 60;

// True when `error`, or an error it was raised from or while handling, is the
// storage's connection failing: an OperationalError or InterfaceError of
// SQLAlchemy or of the database driver (a server gone, restarting, refusing
// more connections), or SQLAlchemy's DisconnectionError or pool timeout.
bool is_outage(py::handle error);

// The storage as a message names it: a database URL with its password
// hidden, else the storage's type.
std::string storage_name(py::handle storage);

// The error that ends waiting for `storage` (ConnectionError), naming it and
// the connection's error in `raised`'s chain, whose first line it gives;
// `raised` stays its __context__.
[[noreturn]] void raise_outage(const std::string& storage, py::handle raised, double seconds);

// f(), called again with backoff (0.1 s, doubling to 5 s) while it fails
// with an outage of the storage, for at most kOutageSeconds in all; the last
// outage then raises raise_outage's error. A call the storage took before
// the connection broke runs again: f is what may run twice.
void wait_out(const std::string& storage, const std::function<void()>& f);

template <class F>
auto through_outage(const std::string& storage, F&& f) -> decltype(f()) {
  using Out = decltype(f());
  if constexpr (std::is_void_v<Out>) {
    wait_out(storage, f);
  } else {
    std::optional<Out> out;
    wait_out(storage, [&] { out.emplace(f()); });
    return std::move(*out);
  }
}

}  // namespace qm::sweep
