// The members of a VekRuntime object, built and released in declaration order.
#include "vek-python/runtime_object.hpp"

namespace vek::py {

struct RuntimeMembers {};

RuntimeMembers* make_runtime_members() { return new RuntimeMembers(); }
void destroy_runtime_members(RuntimeMembers* m) { delete m; }

}  // namespace vek::py
