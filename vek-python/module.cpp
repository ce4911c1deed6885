// Module initialisation of vek_native.
#include <Python.h>

static PyModuleDef vek_module = {
    PyModuleDef_HEAD_INIT, "vek_native", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vek_native(void) {
  return PyModule_Create(&vek_module);
}
