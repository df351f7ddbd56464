// qmCNNreg.CNNRegressor: FunRegCNNs as a scikit-learn estimator, one call of
// the module's own FunRegCNNs per fit, the network's predict for predict.
#pragma once

#include "core/py.hpp"

namespace qm::estimator {

// Makes the class (bases RegressorMixin and BaseEstimator) and sets it on
// the module as CNNRegressor.
void register_class(py::module_ module);

}  // namespace qm::estimator
