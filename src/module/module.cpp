// Module initialisation: library names, plotting defaults, then FunRegCNNs.
#include <pybind11/pybind11.h>

#include <string>

#include "after/after.hpp"
#include "core/arguments.hpp"
#include "core/boundary.hpp"
#include "model/compiled_method.hpp"
#include "module/entry.hpp"
#include "report/fonts.hpp"

namespace py = pybind11;

namespace {

// `from package import name`, with the interpreter's ImportError when the name is missing.
py::object import_from(const char* package, const char* name) {
  py::module_ mod = py::module_::import(package);
  if (py::hasattr(mod, name)) return mod.attr(name);
  const std::string where = py::hasattr(mod, "__file__")
                                ? py::str(mod.attr("__file__")).cast<std::string>()
                                : "unknown location";
  PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%s)", name, package,
               where.c_str());
  throw py::error_already_set();
}

PyMethodDef kMethods[] = {
    {"FunRegCNNs", qm::as_cfunction(qm::fun_reg_cnns), METH_VARARGS | METH_KEYWORDS,
     qm::kFunRegCNNsDoc},
    {"_loader_batches", qm::loader_batches, METH_O, qm::kLoaderBatchesDoc},
    {"_rebuild_network", qm::after::rebuild_network, METH_O, qm::after::kRebuildNetworkDoc},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "qmCNNreg", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

void initialise(py::module_ m) {
  m.attr("np") = py::module_::import("numpy");
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("optim") = py::module_::import("torch.optim");
  m.attr("DataLoader") = import_from("torch.utils.data", "DataLoader");
  m.attr("TensorDataset") = import_from("torch.utils.data", "TensorDataset");
  py::object plt = py::module_::import("matplotlib.pyplot");
  m.attr("plt") = plt;
  m.attr("draw_graph") = import_from("torchview", "draw_graph");
  m.attr("MinMaxScaler") = import_from("sklearn.preprocessing", "MinMaxScaler");
  m.attr("tqdm") = import_from("tqdm.auto", "tqdm");
  m.attr("mean_absolute_error") = import_from("sklearn.metrics", "mean_absolute_error");
  m.attr("mean_squared_error") = import_from("sklearn.metrics", "mean_squared_error");
  m.attr("r2_score") = import_from("sklearn.metrics", "r2_score");
  // Chinese captions need a CJK font; process-wide, as the caller's own figures share it.
  qm::report::choose_caption_font(plt);
  plt.attr("rcParams")["axes.unicode_minus"] = false;
  qm::model::register_compiled_method(m);
  // Bytes that the largest activation of one piece of a whole set may take
  // when the training set is predicted (64 MiB); a setting for the tests.
  m.attr("_activation_budget") = py::int_(64 * 1024 * 1024);
  // The function comes last: a module whose libraries failed to load never offers it.
  if (PyModule_AddFunctions(m.ptr(), kMethods) < 0) throw py::error_already_set();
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
