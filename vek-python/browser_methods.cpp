// The browser methods of VekRuntime: browser_run and browser_close over the object's browser
// slot. Both wait on the shared runtime with the interpreter lock released; a script stops on a
// signal (Ctrl-C).
#include "vek-browser/browser_session.hpp"
#include "vek-python/bridge.hpp"
#include "vek-python/entry.hpp"
#include "vek-python/runtime_members.hpp"

namespace vek::py {

namespace {

// An absent or None size is the launcher's default.
std::optional<std::optional<uint32_t>> size_arg(PyObject* o, const char* name) {
  if (!o) return std::optional<uint32_t>{};
  auto v = to_u32(o, name);
  if (!v) return std::nullopt;
  return std::optional<uint32_t>(*v);
}

}  // namespace

VEK_ENTRY(browser_run) {
  auto script = to_str(args[0], "script_json");
  if (!script) return nullptr;
  auto width = size_arg(args[1], "width");
  if (!width) return nullptr;
  auto height = size_arg(args[2], "height");
  if (!height) return nullptr;
  auto& slot = members_of(self).browser;
  auto answer = wait_interruptible(browser::run_browser_script(slot, std::move(*script), *width, *height));
  if (!answer) return raise_runtime(answer.error());
  return from_str(*answer);
}

VEK_ENTRY(browser_close) {
  auto& slot = members_of(self).browser;
  if (!slot.filled()) return none();
  wait_released(browser::close_browser_session(slot));
  return none();
}

}  // namespace vek::py
