// Training: set-up, the epoch loop with validation, predictions and results.
#pragma once

#include "core/call.hpp"

namespace qm::training {

// Model on the device, MSE loss, Adam, StepLR, empty loss histories.
void set_up(Call& call);
// Initial validation, then the epochs with periodic validation and progress lines.
void train(Call& call);
// Test predictions in batches, training predictions in one pass, back in the
// caller's units when normalising; builds info.
void predict(Call& call);

}  // namespace qm::training
