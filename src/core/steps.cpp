#include "core/steps.hpp"

#include <exception>
#include <utility>

namespace qm::steps {
namespace {

// Plain text, per thread: one call runs on its caller's thread.
thread_local std::string current_step;

}  // namespace

Step::Step(std::string what)
    : outer_(std::exchange(current_step, std::move(what))),
      unwinding_(std::uncaught_exceptions()) {}

Step::~Step() {
  // Left by an error: the step stays current for the stage runner's note.
  if (std::uncaught_exceptions() > unwinding_) return;
  current_step = std::move(outer_);
}

void begin(std::string what) { current_step = std::move(what); }

std::string current() { return current_step; }

}  // namespace qm::steps
