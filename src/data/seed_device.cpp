// The first stages: the global generators seeded from setting['seed'], and the device chosen.
#include "core/host.hpp"
#include "core/options.hpp"
#include "data/data.hpp"

namespace qm::data {
namespace {

constexpr const char* kCudaHint =
    "如果选择使用gpu但显示使用CPU,可能是硬件设备不可用。可以参考下述链接解决:";
// Where to start when torch reports no usable CUDA device.
constexpr const char* kCudaHelpLinks[] = {
    "https://pytorch.org/get-started/locally/",
    "https://docs.nvidia.com/cuda/cuda-installation-guide-linux/",
};

}  // namespace

void seed_generators(Call& call) {
  // A seed equal to 0 counts as no seed: both generators keep their state, so an order that
  // split_and_load draws with randperm is not fixed by it.
  if (!options::has_seed(call) || !not_equals(options::seed(call), py::int_(0))) return;
  call.lib("torch").attr("manual_seed")(options::seed(call));
  call.lib("np").attr("random").attr("seed")(options::seed(call));
}

void choose_device(Call& call) {
  py::object torch = call.lib("torch");
  const bool wants_gpu = equals(options::device_sel(call), py::str("gpu"));
  // Asked on every call, whatever the caller chose.
  py::object available = torch.attr("cuda").attr("is_available")();
  std::string dev;
  if (wants_gpu && truth(available)) {
    dev = "cuda:" + text(torch.attr("cuda").attr("current_device")());
    print_line("当前设备为:" + dev + "---" + text(torch.attr("cuda").attr("get_device_name")(0)));
  } else {
    dev = "cpu";
    print_line("当前设备为cpu");
    // This branch also serves callers who did not ask for the GPU, so the option is tested again
    // before the hint is printed.
    if (equals(options::device_sel_no_default(call), py::str("gpu"))) {
      print_line(kCudaHint);
      for (const char* link : kCudaHelpLinks) print_line(link);
    }
  }
  call.sets.device = torch.attr("device")(dev);
}

}  // namespace qm::data
