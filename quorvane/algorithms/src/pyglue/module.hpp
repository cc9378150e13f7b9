// Module identity, start-up, name lookup at the moment of use, traceback
// entries and the error boundary that every entry point runs inside.
#pragma once

#include "pyglue/glue.hpp"

#include <exception>
#include <new>

namespace qv {

// What one extension module says about itself. Each shared object carries
// exactly one module, so the glue keeps a single pointer to it.
struct ModuleSpec {
  const char* short_name;   // "arborel_mst"
  const char* full_name;    // "quorvane.algorithms.src.arborel.binaries.arborel_mst"
  const char* source_path;  // file name shown in traceback entries
  const char* const* builtins;  // null-terminated; looked up at start-up
  void (*setup_types)(PyObject* module);  // container/record types; may be null
  void (*statements)(PyObject* module);   // the module's own statements in order
};

// Multi-phase initialisation: returns the module definition with exactly a
// create and an exec slot.
PyObject* module_init(const ModuleSpec& spec);

const ModuleSpec& this_module();
PyObject* module_object();  // borrowed; null before start-up or after a failed one
PyObject* module_dict();    // borrowed

// Read `name` from the module's namespace, then the builtins, as at the moment
// of use; NameError "name '%U' is not defined" if neither holds it.
Ref lookup_global(const Name& name);
// What the module namespace binds to `name` now, borrowed, or null; never
// raises. For "is this still the object bound at import?" tests. Like any
// dict look-up it can run Python code (a key of a str subclass compares
// itself), so arrays are read afresh after it, not before.
PyObject* peek_global(const Name& name);
// Bind a module attribute.
void set_global(const Name& name, PyObject* value);
// Import `module` and return it (own statements use it for their imports).
Ref import_module(const char* module);
// `from module import name`, with the interpreter's "cannot import name" error.
Ref import_from(PyObject* module, const Name& name);

// Add the traceback entry "<full module name>.<funcname>" with the module's
// source path as file; the pending exception is kept.
void add_traceback(const char* funcname);
// The same with the entry's whole name given ("init <full module name>").
void add_traceback_named(const char* full);
// The same entry `times` times, as a call nested that deep in itself leaves
// it (for searches that run their own nested steps on an explicit stack).
void add_traceback_repeated(const char* funcname, size_t times);

// The error boundary of every entry point: C++ exceptions never reach the
// interpreter, and a failure gets the function's traceback entry.
template <class Body>
PyObject* guard(const char* funcname, Body&& body) noexcept {
  try {
    return body();
  } catch (const PyErrorSet&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
  }
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  add_traceback(funcname);
  return nullptr;
}

// The same boundary for slots that return an int status.
template <class Body>
int guard_status(const char* funcname, Body&& body) noexcept {
  PyObject* r = guard(funcname, [&]() -> PyObject* {
    body();
    Py_RETURN_NONE;
  });
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

}  // namespace qv

// Defines the module's entry point PyInit_<name>.
#define QV_MODULE(name, spec) \
  PyMODINIT_FUNC PyInit_##name(void) { return ::qv::module_init(spec); }
