// Module initialisation: library names, plotting defaults, then FunRegCNNs.
#include <string>

#include "after/after.hpp"
#include "core/boundary.hpp"
#include "core/fork.hpp"
#include "core/py.hpp"
#include "estimator/estimator.hpp"
#include "model/compiled_method.hpp"
#include "module/entry.hpp"
#include "report/fonts.hpp"
#include "sweep/sweep.hpp"
#include "sweep/trial.hpp"

namespace {

namespace py = qm::py;

// `from package import name`, with the interpreter's ImportError when the name is missing.
py::object import_from(const char* package, const char* name) {
  py::module_ mod = py::module_::import(package);
  if (py::hasattr(mod, name)) return mod.attr(name);
  const std::string where = py::hasattr(mod, "__file__")
                                ? py::str(mod.attr("__file__")).cast<std::string>()
                                : "unknown location";
  qm::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + package +
                                   "' (" + where + ")");
}

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "qmCNNreg", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

// The libraries the workflow is made of, as names of the module, in the
// order they are imported: {name, module, attribute (none: the module itself)}.
// Which names are read this way, and which modules are imported at use
// instead, is said in core/py.hpp.
struct LibraryName {
  const char* name;
  const char* module;
  const char* attribute;
};
constexpr LibraryName kLibraryNames[] = {
    {"np", "numpy", nullptr},
    {"torch", "torch", nullptr},
    {"nn", "torch.nn", nullptr},
    {"optim", "torch.optim", nullptr},
    {"DataLoader", "torch.utils.data", "DataLoader"},
    {"TensorDataset", "torch.utils.data", "TensorDataset"},
    {"plt", "matplotlib.pyplot", nullptr},
    {"draw_graph", "torchview", "draw_graph"},
    {"MinMaxScaler", "sklearn.preprocessing", "MinMaxScaler"},
    {"tqdm", "tqdm.auto", "tqdm"},
    {"mean_absolute_error", "sklearn.metrics", "mean_absolute_error"},
    {"mean_squared_error", "sklearn.metrics", "mean_squared_error"},
    {"r2_score", "sklearn.metrics", "r2_score"},
};

void initialise(py::module_ m) {
  for (const LibraryName& l : kLibraryNames) {
    m.attr(l.name) = l.attribute ? import_from(l.module, l.attribute)
                                 : py::object(py::module_::import(l.module));
  }
  py::object plt = m.attr("plt");
  // Chinese captions need a CJK font; process-wide, as the caller's own figures share it.
  qm::report::choose_caption_font(plt);
  plt.attr("rcParams")["axes.unicode_minus"] = false;
  qm::model::register_compiled_method(m);
  // Bytes that the largest activation of one piece of a whole set may take
  // when the training set is predicted (64 MiB); a setting for the tests.
  m.attr("_activation_budget") = py::int_(64 * 1024 * 1024);
  // One export of a network at a time (after/export.cpp); made anew in a forked child.
  m.attr(qm::kExportLock) = py::module_::import("threading").attr("RLock")();
  qm::sweep::register_names(m);
  qm::estimator::register_class(m);
  // The function comes last: a module whose libraries failed to load never offers it.
  // The module's functions keep pointing at their definitions: made once, kept.
  static PyMethodDef functions[] = {qm::fun_reg_cnns_definition(),
                                    qm::loader_batches_definition(),
                                    qm::after::rebuild_network_definition(),
                                    qm::after_fork_definition(),
                                    qm::sweep::sweep_definition(qm::check_call),
                                    qm::sweep::trial_definition(),
                                    qm::sweep::worker_start_definition(),
                                    {nullptr, nullptr, 0, nullptr}};
  qm::checked(PyModule_AddFunctions, m.ptr(), functions);
  qm::warn_in_forked_children(m);
  // Saved networks name _rebuild_network; torch.load may call it.
  qm::after::allow_loading(m);
}

}  // namespace

PyMODINIT_FUNC PyInit_qmCNNreg() {
  QM_BEGIN
  PyObject* raw = PyModule_Create(&kModule);
  if (raw == nullptr) return nullptr;
  auto m = py::reinterpret_steal<py::module_>(raw);
  m.attr("__version__") = QM_VERSION;
  initialise(m);
  return m.release().ptr();
  QM_END(nullptr)
}
