// The network's own methods as the interpreter calls them. Their docs are the
// texts of the workflow's own class.
#include "core/methods.hpp"

#include "model/network.hpp"

namespace qm::model {
namespace {

py::object init_impl(py::handle self, py::handle cls, const Arguments& a) {
  construct(self, cls, a[0], a[1], a[2]);
  return py::none();
}
constexpr Method kInit{"__init__($self, cLayer, poolingLayer, fcLayer)", "", init_impl};

constexpr const char* kGetConvOutputSizeDoc = R"(
            计算卷积层输出的特征图大小
            )";
py::object get_conv_output_size_impl(py::handle self, py::handle cls, const Arguments&) {
  return get_conv_output_size(self, scope_of(cls));
}
constexpr Method kGetConvOutputSize{"get_conv_output_size($self)", kGetConvOutputSizeDoc,
                                    get_conv_output_size_impl};

constexpr const char* kForwardDoc = R"(
            前向传播
            )";
py::object forward_impl(py::handle self, py::handle cls, const Arguments& a) {
  return forward(self, scope_of(cls), a[0]);
}
constexpr Method kForward{"forward($self, x)", kForwardDoc, forward_impl};

}  // namespace

std::span<PyMethodDef> own_methods() { return method_table<kInit, kGetConvOutputSize, kForward>(); }

}  // namespace qm::model
