// The one place where C++ exceptions become Python errors.
//
// Every function the interpreter calls directly (module init, FunRegCNNs, the
// network's methods) wraps its body in QM_BEGIN / QM_END, in the manner of
// torch/csrc's HANDLE_TH_ERRORS pair.
#pragma once

#include "core/py.hpp"

namespace qm::detail {
// Sets the Python error for the exception being handled; call only inside catch.
void set_error_from_current_exception() noexcept;
}  // namespace qm::detail

#define QM_BEGIN try {
#define QM_END(failure_value)                         \
  }                                                   \
  catch (...) {                                       \
    ::qm::detail::set_error_from_current_exception(); \
    return failure_value;                             \
  }
