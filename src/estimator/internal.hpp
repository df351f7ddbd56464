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
// get_params(deep=True)'s options__KEY and setting__KEY, added to `params`.
void add_nested_params(py::handle self, py::dict& params);
// set_params(**params): options__KEY and setting__KEY into new dicts, the
// rest through `cls`'s base (scikit-learn's own). Returns the estimator.
py::object set_params(py::handle self, py::handle cls, const py::dict& params);
// The checks of scikit-learn's suite that cannot apply, with the reason of each.
py::dict expected_failed_checks();

}  // namespace qm::estimator
