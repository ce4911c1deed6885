// How subsystem files contribute entry-point bodies: each registers a body under the entry
// point's name; the module lists, in the order of its table, exactly the entry points that have
// a body. Arguments arrive matched to the text signature (absent or None as nullptr).
#pragma once

#include "vek-python/py.hpp"

namespace vek::py {

// `self` is the VekRuntime object for methods, the module for module functions. Runs with the
// interpreter lock held; a thrown exception becomes the panic exception.
using Body = PyObject* (*)(PyObject* self, const std::vector<PyObject*>& args);

struct BodyRegistration {
  BodyRegistration(const char* name, Body body);
};

// In a subsystem file: `VEK_ENTRY(state_get) { ... }` defines and registers the body of the
// entry point `state_get`.
#define VEK_ENTRY(name)                                                              \
  static PyObject* vek_entry_##name(PyObject* self, const std::vector<PyObject*>& args); \
  static ::vek::py::BodyRegistration vek_entry_reg_##name(#name, &vek_entry_##name);     \
  static PyObject* vek_entry_##name([[maybe_unused]] PyObject* self,                    \
                                    [[maybe_unused]] const std::vector<PyObject*>& args)

}  // namespace vek::py
