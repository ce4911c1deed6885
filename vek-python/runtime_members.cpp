// Construction and release of a VekRuntime object's members.
#include "vek-python/runtime_members.hpp"

namespace vek::py {

RuntimeMembers* make_runtime_members() { return new RuntimeMembers(); }
void destroy_runtime_members(RuntimeMembers* m) { delete m; }

}  // namespace vek::py
