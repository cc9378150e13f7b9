// The start-up shared by every module: multi-phase initialisation with a
// create and an exec step, one interpreter per process, one module object.
#define QV_DEFINE_ARRAY_API
#include "pyglue/module.hpp"
#include "pyglue/function.hpp"
#include "pyglue/numpy.hpp"

#include <frameobject.h>

#include <string>

namespace qv {

namespace {

// Set by module_init before the interpreter calls create or exec; every later read of the spec,
// including error messages and traceback entries, goes through this pointer.
const ModuleSpec* g_spec = nullptr;
// A strong reference taken in exec and dropped by Py_CLEAR when start-up fails, so a null value
// means the module is not (or no longer) initialised.
PyObject* g_module = nullptr;  // owned while the module is initialised
PyObject* g_dict = nullptr;    // borrowed from g_module
PyObject* g_builtins = nullptr;
// -1 means no interpreter has claimed the module yet; the first successful check stores that
// interpreter's ID here.
int64_t g_interpreter = -1;

// The module is bound to the first interpreter that loads it: its types and
// constants are process-wide.
int check_single_interpreter() {
  int64_t current = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
  if (g_interpreter == -1) {
    g_interpreter = current;
    // An ID of -1 is the interpreter API's failure value, with its exception already set; the
    // stored value then stays -1, so the next load tries again.
    if (current == -1) return -1;
  } else if (current != g_interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return -1;
  }
  return 0;
}

// An attribute the spec lacks is skipped and its AttributeError cleared; any other lookup failure
// returns -1. With allow_none false a None value is not copied either, so a spec whose
// submodule_search_locations is None gives the module no __path__.
int copy_spec_attr(PyObject* spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
  PyObject* value = PyObject_GetAttrString(spec, from);
  int result = 0;
  if (value) {
    if (allow_none || value != Py_None) result = PyDict_SetItemString(dict, to, value);
    Py_DECREF(value);
  } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
  } else {
    result = -1;
  }
  return result;
}

PyObject* create(PyObject* spec, PyModuleDef*) {
  if (check_single_interpreter() < 0) return nullptr;
  // A repeated create hands back the one module object with a new reference; exec then sees the
  // same object and returns 0.
  if (g_module) return Py_NewRef(g_module);
  PyObject* modname = PyObject_GetAttrString(spec, "name");
  if (!modname) return nullptr;
  PyObject* module = PyModule_NewObject(modname);
  Py_DECREF(modname);
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module);
  // The || chain stops at the first failing copy, and the half-built module is released.
  if (copy_spec_attr(spec, dict, "loader", "__loader__", true) < 0 ||
      copy_spec_attr(spec, dict, "origin", "__file__", true) < 0 ||
      copy_spec_attr(spec, dict, "parent", "__package__", true) < 0 ||
      copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

void check_version() {
  const char* rt = Py_GetVersion();
  int rt_major = 0, rt_minor = 0;
  // "3.13.0 (main, ...)": compare major.minor with what we were built for.
  if (sscanf(rt, "%d.%d", &rt_major, &rt_minor) != 2) return;
  if (rt_major == PY_MAJOR_VERSION && rt_minor == PY_MINOR_VERSION) return;
  // The warning call fails when warnings are turned into errors; that error then becomes a C++
  // exception for exec to catch.
  if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                       "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                       PY_MAJOR_VERSION, PY_MINOR_VERSION, g_spec->full_name, "does not match", rt_major,
                       rt_minor) < 0)
    throw_error();
}

void import_numpy() {
  // The import's own error is cleared and replaced by a single ImportError.
  if (_import_array() < 0) {
    PyErr_Clear();
    raise(PyExc_ImportError, "numpy.core.multiarray failed to import");
  }
}

void register_in_sys_modules(PyObject* module) {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* name = Name(g_spec->full_name).get();
  int has = PyDict_Contains(modules, name);
  if (has < 0) throw_error();
  // An entry already present under the full name is left as it is, not replaced.
  if (!has) check_status(PyDict_SetItem(modules, name, module));
}

void lookup_builtins() {
  // A null list or an empty one checks nothing. Each listed name must exist on the builtins
  // module, so a missing one fails the import with NameError instead of failing at first use.
  for (const char* const* b = g_spec->builtins; b && *b; ++b) {
    Ref name = check(PyUnicode_InternFromString(*b));
    PyObject* v = PyObject_GetAttr(g_builtins, name.get());
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
      PyErr_Clear();
      raise_format(PyExc_NameError, msg::name_error, name.get());
    }
    Py_DECREF(v);  // the builtins module keeps it alive
  }
}

// NumPy's array type must be at least as large as the header says, or the
// array fields we read would lie outside the objects.
void import_numpy_types() {
  Ref numpy = import_module("numpy");
  Ref ndarray = check(PyObject_GetAttrString(numpy.get(), "ndarray"));
  if (!PyType_Check(ndarray.get()))
    raise_format(PyExc_TypeError, "%.200s.%.200s is not a type object", "numpy", "ndarray");
  // The class object's basic instance size is compared with the size of the fields struct compiled
  // in.
  Py_ssize_t size = reinterpret_cast<PyTypeObject*>(ndarray.get())->tp_basicsize;
  Py_ssize_t expected = sizeof(PyArrayObject_fields);
  if (size < expected)
    raise_format(PyExc_ValueError,
                 "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got "
                 "%zd from PyObject",
                 "numpy", "ndarray", expected, size);
}

int exec(PyObject* module) {
  // Exec on the module it already initialised succeeds at once; any other module object means a
  // second initialisation, which is refused.
  if (g_module) {
    if (g_module == module) return 0;
    PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                 g_spec->short_name);
    return -1;
  }
  g_module = Py_NewRef(module);
  g_dict = PyModule_GetDict(module);
  // Becomes true only after the version check and the builtins import succeed; a failure before
  // that point gets no traceback entry.
  bool constants_built = false;
  try {
    check_version();
    // g_builtins survives a failed start-up, so a retried import reuses it instead of importing
    // builtins again.
    if (!g_builtins) g_builtins = import_module("builtins").release();  // kept for the process
    constants_built = true;
    import_numpy();
    register_in_sys_modules(module);
    lookup_builtins();
    // The glue's own function type is set up before the module's types, and the NumPy size check
    // runs before any of the module's statements.
    setup_function_type();
    if (g_spec->setup_types) g_spec->setup_types(module);
    import_numpy_types();
    g_spec->statements(module);
    return 0;
  } catch (const PyErrorSet&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception during module start-up");
  }
  std::string init = std::string("init ") + g_spec->full_name;
  // A failure that left no exception is reported as ImportError "init <full name>".
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, init.c_str());
  if (constants_built) add_traceback_named(init.c_str());
  // Release the module so that a later import starts from the beginning.
  g_dict = nullptr;
  // With g_module null again, the next create builds a fresh module and exec runs every step
  // again.
  Py_CLEAR(g_module);
  return -1;
}

// Create first, then exec; the zeroed entry ends the slot list.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

// m_name is filled in by module_init. m_size is 0 because all state lives in this file's globals,
// not in per-module memory.
PyModuleDef g_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = nullptr,
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = g_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

namespace {

// `times` traceback entries named `full`, with the module's source path as
// file; the pending exception is kept whatever happens here.
void add_entries(const char* full, size_t times) {
  if (times == 0) return;
  PyCodeObject* code;
  {
    PendingError held;
    code = PyCode_NewEmpty(g_spec->source_path, full, 1);
    if (!code) PyErr_Clear();  // keep the original exception, not ours
  }
  if (!code) return;
  // Outside start-up the caller's frame globals are used; when there are none, the loop adds
  // nothing.
  PyObject* globals = g_dict ? g_dict : PyEval_GetGlobals();
  // For times = 3 the same entry is added three times, as a call nested three levels deep would
  // leave it.
  for (size_t k = 0; globals && k < times; ++k) {
    PyFrameObject* frame;
    {
      PendingError held;
      frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
      if (!frame) PyErr_Clear();
    }
    // A frame that cannot be made ends the loop; the entries already added stay.
    if (!frame) break;
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
  }
  Py_DECREF(code);
}

}  // namespace

void add_traceback_named(const char* full) { add_entries(full, 1); }

void add_traceback(const char* funcname) {
  std::string full = std::string(g_spec->full_name) + "." + funcname;
  add_entries(full.c_str(), 1);
}

void add_traceback_repeated(const char* funcname, size_t times) {
  std::string full = std::string(g_spec->full_name) + "." + funcname;
  add_entries(full.c_str(), times);
}

// Must run before the interpreter uses the definition, since create and exec read g_spec.
PyObject* module_init(const ModuleSpec& spec) {
  g_spec = &spec;
  g_def.m_name = spec.short_name;
  return PyModuleDef_Init(&g_def);
}

const ModuleSpec& this_module() { return *g_spec; }
PyObject* module_object() { return g_module; }
PyObject* module_dict() { return g_dict; }

Ref lookup_global(const Name& name) {
  PyObject* key = name.get();
  // The module namespace wins over the builtins: a module global named len hides the builtin len.
  if (g_dict) {
    PyObject* v = PyDict_GetItemWithError(g_dict, key);
    // The dict lookup returns a borrowed pointer, so a new reference is taken for the caller.
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) throw_error();
  }
  PyObject* v = PyObject_GetAttr(g_builtins ? g_builtins : PyEval_GetBuiltins(), key);
  if (v) return Ref::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
  PyErr_Clear();
  raise_format(PyExc_NameError, msg::name_error, key);
}

PyObject* peek_global(const Name& name) {
  // Null before start-up and after a failed one, as g_dict is then unset.
  if (!g_dict) return nullptr;
  PyObject* v = PyDict_GetItemWithError(g_dict, name.get());
  // Clears whatever the lookup raised, so a failure looks like an absent name.
  if (!v) PyErr_Clear();
  return v;
}

// Requires a successful start-up in progress or finished, since g_dict must be set.
void set_global(const Name& name, PyObject* value) { check_status(PyDict_SetItem(g_dict, name.get(), value)); }

Ref import_module(const char* module) { return check(PyImport_ImportModule(module)); }

Ref import_from(PyObject* module, const Name& name) {
  PyObject* v = PyObject_GetAttr(module, name.get());
  if (v) return Ref::steal(v);
  // Only a missing attribute becomes ImportError; other errors raised by the attribute lookup
  // propagate unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
  PyErr_Clear();
  raise_format(PyExc_ImportError, "cannot import name %S", name.get());
}

}  // namespace qv
