// The VekRuntime object: the Python handle over one executor runtime and its companions. Any
// number of methods may run on one object at once from different threads; mutual exclusion
// comes from the members' own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "vek-python/py.hpp"

namespace vek::py {

// The members, built in declaration order at construction and released in the same order.
struct RuntimeMembers;
RuntimeMembers* make_runtime_members();
void destroy_runtime_members(RuntimeMembers* m);

struct PyVekRuntime {
  PyObject_HEAD
  std::atomic<uint64_t> borrow;  // shared borrows held by running methods
  RuntimeMembers* members;
};

PyTypeObject* vek_runtime_type();
bool is_vek_runtime(PyObject* o);
inline RuntimeMembers& members_of(PyObject* self) { return *reinterpret_cast<PyVekRuntime*>(self)->members; }

}  // namespace vek::py
