// FunRegCNNs: argument binding, documentation text and the order of stages.
#include "module/entry.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "after/after.hpp"
#include "core/boundary.hpp"
#include "core/call.hpp"
#include "core/fork.hpp"
#include "core/host.hpp"
#include "core/methods.hpp"
#include "core/options.hpp"
#include "core/steps.hpp"
#include "data/batches.hpp"
#include "data/data.hpp"
#include "model/cnn.hpp"
#include "model/tables.hpp"
#include "report/report.hpp"
#include "training/training.hpp"

namespace qm {

// The documentation text of the function, kept as it was given to its users,
// word for word: it describes a few things the function does not do (its
// LearnRateSchedule default is 'none', the code's is 'piecewise'; the
// validation frequency counts epochs, not iterations). Leave it as it is;
// the README says what the function really does. Its lines of spaces only
// are part of the text.
constexpr const char* kFunRegCNNsDoc = R"(
    使用CNN进行回归预测的快速实现函数
    
    参数:
    - dataX: 输入数据,形状为(num_samples, num_channels, height, width)的numpy数组
    - dataY: 输出结果,考虑可以为多维的numpy数组
    - divideR: 数据集划分比例,形如[train_ratio, val_ratio, test_ratio]的列表
    - cLayer: 卷积层结构,形状为(num_conv_layers, 5)的numpy数组,每一行代表一个卷积层的参数[filter_height, filter_width, num_filters, stride, padding]
    - poolingLayer: 池化层结构,形状为(num_conv_layers, 5)的列表,每一行代表一个池化层的参数['pool_type', pool_height, pool_width, stride, padding],其中pool_type可以是'maxPooling2dLayer'或'averagePooling2dLayer'或'none'
    - fcLayer: 全连接层结构,形状为(num_fc_layers,)的列表,每一个元素代表一个全连接层的输出维度,如果为空列表则只有一个输出维度等于1的全连接层
    - options: 网络训练相关的选项,字典类型,包含以下键值对:
      - 'solverName': 优化器类型,可以是'sgdm'或'rmsprop'或'adam',默认为'adam'
      - 'MaxEpochs': 最大迭代次数,默认为30
      - 'MiniBatchSize': 批量大小,默认为128
      - 'InitialLearnRate': 初始学习率,默认为0.005
      - 'ValidationFrequency': 验证频率,即每多少次迭代进行一次验证,默认为50
      - 'LearnRateSchedule': 学习率调度方式,可以是'piecewise'或'none',默认为'none'
      - 'LearnRateDropPeriod': 学习率下降周期,默认为10
      - 'LearnRateDropFactor': 学习率下降因子,默认为0.95
    - setting: 其他选项,字典类型,包含以下键值对:
      - figflag: 是否绘制图像,'on'为绘制,'off'为不绘制
      - deviceSel: 训练设备选择,可以是'cpu'或'gpu',默认为'gpu',当设置为'gpu'时,如果gpu硬件不可用,则会自动切换到cpu
      - seed: 随机种子,整数,设置为0时不启用,设置为其他整数时启用,不同的整数为不同的种子值,变换种子值会影响结果,相同种子的计算结果是一致的,缺省时为不设置随机种子
      - minmax: 是否进行归一化,布尔值,默认为True
      
    返回值:
    - foreData: 测试集的回归预测结果
    - foreDataTrain: 训练集的回归预测结果
    - model: 训练好的PyTorch模型
    - info: 包含训练过程中的损失和准确率信息的字典
    )";

constexpr const char* kFunRegCNNsSignature =
    "FunRegCNNs(dataX, dataY, divideR, cLayer, poolingLayer, fcLayer, options, setting)";

namespace {

struct Stage {
  void (*run)(Call&);
  const char* what;  // in the caller's terms, for the note of an error it raises
};

// The workflow, in order. The diagram stage reports its own failures.
const Stage kStages[] = {
    {data::seed_generators, "seeding the random generators with setting['seed']"},
    {data::normalise, "scaling dataX and dataY into 0..1 (setting 'minmax')"},
    {data::choose_device, "choosing the device (setting 'deviceSel')"},
    {data::to_tensors, "turning dataX and dataY into float32 tensors"},
    {data::split_and_load,
     "cutting the samples by divideR and making the loaders of option 'MiniBatchSize'"},
    {model::define_class, "defining the network class"},
    {training::set_up, "building the network from cLayer, poolingLayer and fcLayer"},
    {training::train, "training"},
    {training::predict, "predicting the test and training sets"},
    {report::report_metrics, "computing the metrics"},
    {report::draw_figures, "drawing the figures"},
    {report::draw_diagram, "drawing the network diagram"},
};

// "; the training loss became nan in epoch 3; ..." once training has diverged.
std::string divergence(const Call& call) {
  py::object isfinite = py::module_::import("math").attr("isfinite");
  size_t epoch = 0;
  for (py::handle loss : call.training.train_losses) {
    ++epoch;
    if (!truth(isfinite(loss))) {
      return "; the training loss became " + text(loss) + " in epoch " + std::to_string(epoch) +
             ": a lower InitialLearnRate may help";
    }
  }
  return "";
}

// One note on an ordinary error, naming where it came from; the error itself
// (type, message, traceback) stays the library's.
void add_note(const Call& call, py::error_already_set& e) {
  if (!e.matches(PyExc_Exception)) return;  // KeyboardInterrupt and the like pass as they are
  e.value().attr("add_note")("while " + steps::current() + divergence(call));
}

void run_stage(Call& call, const Stage& stage) {
  steps::begin(stage.what);
  try {
    stage.run(call);
  } catch (...) {
    // As a Python error, the way the boundary would make it, to carry the note.
    detail::set_error_from_current_exception();
    py::error_already_set error;
    add_note(call, error);
    throw error;
  }
}

// Said before any work: keys that are ignored, arguments that cannot train
// or that a later stage would fail on. A sweep asks for some `parts` only
// (CheckParts), in the same order.
void check(Call& call, unsigned parts = kCheckAll) {
  options::check_mappings(call);
  if (parts & kCheckKeys) options::warn_about_unused_keys(call);
  if (parts & kCheckData) {
    data::check_arguments(call);
  } else if (parts & kCheckChoices) {
    data::read_ratios(call);  // OutputNetwork reads divideR[1]
  }
  if (parts & kCheckTables) model::check_tables(call);
  if (parts & kCheckChoices) {
    options::read_choices(call);
  } else if (parts & kCheckNumbers) {
    call.choices.solver.schedule = options::read_schedule(call);
  }
  if (parts & kCheckNumbers) options::check_numbers(call);
  if (parts & kCheckSettings) options::read_settings(call);
}

// The call's arguments, in the signature's order, into `call`.
void bind_arguments(Call& call, const std::array<py::object, 8>& a) {
  call.dataX = a[0];
  call.dataY = a[1];
  call.divideR = a[2];
  call.cLayer = a[3];
  call.poolingLayer = a[4];
  call.fcLayer = a[5];
  call.options = a[6];
  call.setting = a[7];
}

py::object run(Call& call) {
  note_torch_threads(call.module);
  check(call);
  for (const Stage& stage : kStages) run_stage(call, stage);
  return py::make_tuple(call.results.foreData, call.results.foreDataTrain, call.network.model,
                        call.results.info);
}

constexpr size_t kArity = arity(kFunRegCNNsSignature);

// METH_VARARGS | METH_KEYWORDS: the interpreter's own parser binds the
// arguments, so that binding errors read exactly as for any builtin.
PyObject* fun_reg_cnns(PyObject* module, PyObject* args, PyObject* kwargs) {
  QM_BEGIN
  std::array<PyObject*, kArity> a{};
  if (!parse_arguments(kFunRegCNNsSignature, args, kwargs, a)) return nullptr;
  std::array<py::object, kArity> given;
  for (size_t i = 0; i < kArity; ++i) given[i] = py::reinterpret_borrow<py::object>(a[i]);
  Call call;
  call.module = module;
  bind_arguments(call, given);
  call.network.methods = after::network_methods();
  return run(call).release().ptr();
  QM_END(nullptr)
}

constexpr const char* kLoaderBatchesDoc =
    R"(The (data, labels) batches of one pass over loader, fetched as FunRegCNNs
fetches them: replayed from the loader's data set, with the draws a pass
of the loader makes from torch's global generator. ValueError for a loader
that FunRegCNNs would iterate as it is.)";

// METH_O: the module, and the loader.
PyObject* loader_batches(PyObject* module, PyObject* loader) {
  QM_BEGIN
  py::object torch = py::handle(module).attr("torch");
  const data::Batches batches(torch, py::reinterpret_borrow<py::object>(loader));
  if (!batches.replayed()) throw py::value_error("this loader is iterated, not replayed");
  py::list out;
  batches.for_each(
      [&](py::handle data, py::handle labels) { out.append(py::make_tuple(data, labels)); });
  return out.release().ptr();
  QM_END(nullptr)
}

}  // namespace

void check_call(py::handle module, const py::tuple& arguments, unsigned parts) {
  std::array<py::object, kArity> given;
  for (size_t i = 0; i < kArity; ++i) given[i] = arguments[i];
  Call call;
  call.module = module;
  bind_arguments(call, given);
  check(call, parts);
}

PyMethodDef fun_reg_cnns_definition() {
  return function_definition(kFunRegCNNsSignature, kFunRegCNNsDoc, as_cfunction(fun_reg_cnns),
                             METH_VARARGS | METH_KEYWORDS);
}

PyMethodDef loader_batches_definition() {
  return function_definition("_loader_batches(loader)", kLoaderBatchesDoc,
                             as_cfunction(loader_batches), METH_O);
}

}  // namespace qm
