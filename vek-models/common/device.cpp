// The process-wide device choice.
#include "vek-models/common/detail/device.hpp"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace vek::backend {
namespace {

// Keeps one atomic device choice for all threads: the GPU until a store replaces it, and the last
// store wins.
std::atomic<Device> g_device{Device::gpu};

}  // namespace

Device select_device_from_env() {
  const char* v = std::getenv("VEK_MLX_DEVICE");
  // Null, when unset, must be tested before the view is built.
  Device d = (v && std::string_view(v) == "cpu") ? Device::cpu : Device::gpu;
  g_device.store(d);
  return d;
}

Device default_device() { return g_device.load(); }

void set_default_device(Device d) { g_device.store(d); }

}  // namespace vek::backend
