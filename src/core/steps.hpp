// What the call is doing, in the caller's terms, for the note that an error
// gets when it leaves a stage ("while building convolution 2 of cLayer ...").
//
// The stage runner names each stage; a stage marks finer steps with a Step.
// An error leaving a Step's scope keeps that step as the current one, so the
// runner can name the innermost step the error came from.
#pragma once

#include <string>

namespace qm::steps {

class Step {
 public:
  explicit Step(std::string what);
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

 private:
  std::string outer_;
  int unwinding_;
};

// Starts a stage: its name is the current step until a Step says more.
void begin(std::string what);
std::string current();

}  // namespace qm::steps
