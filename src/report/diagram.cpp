#include <algorithm>
#include <string>

#include "core/host.hpp"
#include "report/fonts.hpp"
#include "report/report.hpp"

namespace qm::report {
namespace {

// A fixed folder: on POSIX systems, a folder named "C:" in the working directory.
constexpr const char* kDiagramDirectory = "C:/temp";
constexpr const char* kDiagramName = "torchview";
constexpr const char* kGraphvizHelp = "https://graphviz.org/download/";

std::string diagram_path() { return std::string(kDiagramDirectory) + "/" + kDiagramName + ".png"; }

// Up to this many sample values, the diagram's forward pass runs on the CPU;
// beyond, on the meta device, which allocates nothing. (Meta tensors are
// cheap but run torch's Python reference kernels, whose first use imports
// torch's compiler: seconds, for a small network's first call.)
constexpr Py_ssize_t kCpuDiagramValues = Py_ssize_t{1} << 18;

// torch.rand(*dataX.shape), the input torchview makes for an input_size, in
// pieces: the draws from torch's global generator are the same, one per value
// in order, without holding them all.
void draw_random_input(py::handle torch, Py_ssize_t count) {
  constexpr Py_ssize_t kPiece = Py_ssize_t{1} << 16;
  py::object piece = torch.attr("empty")(std::min(count, kPiece));
  for (Py_ssize_t left = count; left > 0; left -= kPiece) {
    piece[py::slice(0, std::min(left, kPiece), 1)].attr("uniform_")();
  }
}

void draw_and_show(const Call& call) {
  call.model.attr("eval")();
  py::object torch = call.lib("torch");
  // Only the shape of dataX matters to the diagram: a copy of the trained
  // network runs on an input of that shape, on the CPU or, for large inputs,
  // on the meta device. A copy, since torchview moves what it draws to its
  // device in place.
  const Py_ssize_t values = call.dataX.attr("numel")().cast<Py_ssize_t>();
  const char* device = values <= kCpuDiagramValues ? "cpu" : "meta";
  py::object network = py::module_::import("copy").attr("deepcopy")(call.model).attr("to")(device);
  // float32, as torchview makes its own input for an input_size.
  py::object input = torch.attr("zeros")(call.dataX.attr("shape"),
                                         "dtype"_a = torch.attr("float32"), "device"_a = device);
  draw_random_input(torch, values);
  call.lib("draw_graph")(network, "input_data"_a = input, "device"_a = device,
                         "expand_nested"_a = true, "save_graph"_a = true,
                         "filename"_a = kDiagramName, "directory"_a = kDiagramDirectory);
  py::object plt = call.lib("plt");
  advise_on_missing_font();
  plt.attr("figure")("figsize"_a = py::make_tuple(12, 12));
  py::object image = plt.attr("imread")(diagram_path());
  plt.attr("imshow")(image);
  plt.attr("axis")("off");
  plt.attr("title")("模型网络结构图");
  plt.attr("show")("block"_a = true);
}

}  // namespace

void draw_diagram(Call& call) {
  try {
    draw_and_show(call);
  } catch (py::error_already_set& e) {
    // Ordinary errors are reported and the call still returns its results;
    // KeyboardInterrupt, SystemExit and the like pass out.
    if (!e.matches(PyExc_Exception)) throw;
    print_line("绘制或显示模型网络结构图时出现异常:");
    print_line(text(e.value()));
    print_line("请检查是否已成功生成网络结构图文件 '" + diagram_path() + "'");
    print_line("如果文件不存在,请参考以下教程进行环境配置:");
    print_line(kGraphvizHelp);
  }
}

}  // namespace qm::report
