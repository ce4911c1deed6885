// The device native models compute on, chosen at every model load and kept process-wide.
// Safe to call from any thread.
#pragma once

namespace vek::backend {

// Where array work runs, from VEK_MLX_DEVICE: exactly "cpu" picks the CPU, anything else the
// GPU. This machine computes on the CPU whatever is chosen; the choice is kept process-wide.
enum class Device { cpu, gpu };
Device select_device_from_env();
Device default_device();
// Makes `d` the default (a loader reads its weights on the CPU before the choice applies).
void set_default_device(Device d);

}  // namespace vek::backend
