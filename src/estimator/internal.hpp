// Shared by the pieces of estimator/.
#pragma once

#include "core/py.hpp"

namespace qm::estimator {

// estimator.fit(X, y): one call of the module's FunRegCNNs; returns the estimator.
py::object fit(py::handle self, py::handle X, py::handle y);
// Whether fit has kept a network (scikit-learn's check_is_fitted asks).
bool is_fitted(py::handle self);
// estimator.predict(X): the fitted network's predict, in the shape of the targets fit was given.
py::object predict(py::handle self, py::handle X);
// The checks of scikit-learn's suite that cannot apply, with the reason of each.
py::dict expected_failed_checks();

}  // namespace qm::estimator
