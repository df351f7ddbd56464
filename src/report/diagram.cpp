#include <string>

#include "module/host.hpp"
#include "report/report.hpp"

namespace qm::report {
namespace {

// A fixed folder: on POSIX systems, a folder named "C:" in the working directory.
constexpr const char* kDiagramDirectory = "C:/temp";
constexpr const char* kDiagramName = "torchview";
constexpr const char* kGraphvizHelp = "https://graphviz.org/download/";

std::string diagram_path() { return std::string(kDiagramDirectory) + "/" + kDiagramName + ".png"; }

void draw_and_show(const Call& call) {
  call.model.attr("eval")();
  call.lib("draw_graph")(call.model, "input_size"_a = call.dataX.attr("shape"),
                         "expand_nested"_a = true, "save_graph"_a = true,
                         "filename"_a = kDiagramName, "directory"_a = kDiagramDirectory);
  py::object plt = call.lib("plt");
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
