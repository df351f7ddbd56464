// The network diagram: torchview's drawing of the model, drawn on a random input.
#include <algorithm>
#include <string>

#include "core/files.hpp"
#include "core/host.hpp"
#include "report/fonts.hpp"
#include "report/report.hpp"

namespace qm::report {
namespace {

// Each call renders into a folder of its own, so that concurrent calls (two
// processes in one working directory, say) each show their own diagram. On
// Windows the image is also left at C:/temp/torchview.png, where users look
// for it; elsewhere that path would be a folder "C:" in the working directory.
constexpr const char* kDiagramName = "torchview";
constexpr const char* kWindowsDirectory = "C:/temp";
constexpr const char* kGraphvizHelp = "https://graphviz.org/download/";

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

// The image, whole, at C:/temp/torchview.png: written beside it and moved
// there in one step, so no reader sees half of it.
void publish(py::handle image, std::string& used) {
  const std::string target = std::string(kWindowsDirectory) + "/" + kDiagramName + ".png";
  used = target;
  py::module_::import("os").attr("makedirs")(kWindowsDirectory, "exist_ok"_a = true);
  write_whole(py::str(target), [&](py::handle temporary) {
    py::module_::import("shutil").attr("copyfile")(image, temporary);
  });
}

void remove_folder(py::handle folder) {
  py::module_::import("shutil").attr("rmtree")(folder, "ignore_errors"_a = true);
}

// `used` names the file being worked on, for the failure lines.
void draw_and_show(const Call& call, std::string& used) {
  call.network.model.attr("eval")();
  py::object torch = call.lib("torch");
  py::object plt = call.lib("plt");
  // Only the shape of dataX matters to the diagram: a copy of the trained
  // network runs on an input of that shape, on the CPU or, for large inputs,
  // on the meta device. A copy, since torchview moves what it draws to its
  // device in place.
  const Py_ssize_t values = call.dataX.attr("numel")().cast<Py_ssize_t>();
  const char* device = values <= kCpuDiagramValues ? "cpu" : "meta";
  py::object network =
      py::module_::import("copy").attr("deepcopy")(call.network.model).attr("to")(device);
  // float32, as torchview makes its own input for an input_size.
  py::object input = torch.attr("zeros")(call.dataX.attr("shape"),
                                         "dtype"_a = torch.attr("float32"), "device"_a = device);
  draw_random_input(torch, values);

  // Rendered into a folder of the call's own, read back, and the folder removed.
  py::object folder = py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = "qmCNNreg-");
  py::object image = py::module_::import("os").attr("path").attr("join")(
      folder, std::string(kDiagramName) + ".png");
  used = text(image);
  // On a failure the folder stays, with what the render left there (the
  // Graphviz source, say): the failure lines name a file in it.
  call.lib("draw_graph")(network, "input_data"_a = input, "device"_a = device,
                         "expand_nested"_a = true, "save_graph"_a = true,
                         "filename"_a = kDiagramName, "directory"_a = folder);
  advise_on_missing_font();
  py::object figure = plt.attr("figure")("figsize"_a = py::make_tuple(12, 12));
  py::object pixels = plt.attr("imread")(image);
  if (equals(py::module_::import("sys").attr("platform"), py::str("win32"))) publish(image, used);
  remove_folder(folder);
  plt.attr("imshow")(pixels);
  plt.attr("axis")("off");
  plt.attr("title")("模型网络结构图");
  show(call, plt, figure, "network_diagram.png");
}

}  // namespace

void draw_diagram(Call& call) {
  if (!call.figures.diagram) return;
  std::string used = std::string(kDiagramName) + ".png";
  try {
    with_caption_font([&] { draw_and_show(call, used); });
  } catch (py::error_already_set& e) {
    // Ordinary errors are reported and the call still returns its results;
    // KeyboardInterrupt, SystemExit and the like pass out.
    if (!e.matches(PyExc_Exception)) throw;
    print_line("绘制或显示模型网络结构图时出现异常:");
    print_line(text(e.value()));
    print_line("请检查是否已成功生成网络结构图文件 '" + used + "'");
    print_line("如果文件不存在,请参考以下教程进行环境配置:");
    print_line(kGraphvizHelp);
  }
}

}  // namespace qm::report
