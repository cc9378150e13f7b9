// Holding down what owns the memory of an exported object.
#include "pyglue/pinned.hpp"

#include <cstring>

namespace qv {

namespace {

// A type written in C: a static type, or one made from a C spec for its
// module. A class statement makes neither, and may give its class any name
// at all (type("mmap.mmap", ...), or a dotted __name__ set later), so a
// type's name is believed only where this holds.
bool c_type(PyTypeObject* t) {
  if (!PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE)) return true;
  return reinterpret_cast<PyHeapTypeObject*>(t)->ht_module != nullptr;
}

// Built-in exporters whose memory stays where it is while an export of them
// is held. Compared by the C type's own name: a Python subclass has another.
bool export_pins(PyObject* o) {
  if (PyBytes_CheckExact(o) || PyByteArray_CheckExact(o)) return true;
  if (!c_type(Py_TYPE(o))) return false;
  const char* name = Py_TYPE(o)->tp_name;
  return std::strcmp(name, "mmap.mmap") == 0 || std::strcmp(name, "array.array") == 0;
}

// A Cython typed memoryview (SciPy's k-d tree hands back arrays over one): it
// holds an export of the object under it for as long as it lives, and Python
// code cannot release it, so holding it keeps that memory in place. Known by
// its C type's qualified name.
bool cython_view(PyObject* o) {
  if (!c_type(Py_TYPE(o))) return false;
  const char* dot = std::strrchr(Py_TYPE(o)->tp_name, '.');
  return dot && (std::strcmp(dot, "._memoryviewslice") == 0 || std::strcmp(dot, ".memoryview") == 0);
}

// The class through which NumPy's as_strided hands an `__array_interface__`
// to np.asarray: the array it makes is based on an instance, which keeps the
// array whose memory the interface describes in its `base`. Found among the
// modules NumPy has loaded (never imported here) and kept once found.
PyTypeObject* interface_holder_type() {
  static PyObject* found = nullptr;  // kept for the life of the process
  if (found) return reinterpret_cast<PyTypeObject*>(found);
  for (const char* name : {"numpy.lib._stride_tricks_impl", "numpy.lib.stride_tricks"}) {
    Ref key = check(PyUnicode_FromString(name));
    Ref module = Ref::steal(PyImport_GetModule(key.get()));
    if (!module) {
      if (PyErr_Occurred()) throw_error();
      continue;
    }
    PyObject* type = PyDict_GetItemString(PyModule_GetDict(module.get()), "DummyArray");  // borrowed
    if (type && PyType_Check(type)) {
      found = Py_NewRef(type);
      return reinterpret_cast<PyTypeObject*>(found);
    }
  }
  return nullptr;
}

// The array an interface holder keeps, read from its instance dict without
// running any code; null where it keeps none.
PyObject* held_array(PyObject* holder) {
  Ref dict = Ref::steal(PyObject_GenericGetDict(holder, nullptr));
  if (!dict) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* base = PyDict_GetItemString(dict.get(), "base");  // borrowed; the dict holds it
  return base && PyArray_Check(base) ? base : nullptr;
}

}  // namespace

Export& Export::operator=(Export&& o) noexcept {
  if (this != &o) {
    release();
    view_ = o.view_;
    held_ = std::exchange(o.held_, false);
    o.view_ = Py_buffer{};
  }
  return *this;
}

bool Export::take(PyObject* o, int flags) {
  if (PyObject_GetBuffer(o, &view_, flags) < 0) return false;
  held_ = true;
  return true;
}

void Export::release() {
  if (held_) {
    held_ = false;
    PyBuffer_Release(&view_);
  }
}

bool OwnerPin::pin_reader(PyObject* obj, bool own) {
  if (own) {
    // An array over no other object's memory is its own root.
    if (PyArray_BASE(reinterpret_cast<PyArrayObject*>(obj))) {
      pin(obj);
    } else {
      root_ = Ref::borrow(obj);
      root_again_ = Ref::borrow(obj);
    }
    return true;
  }
  if (PyArray_Check(obj)) {
    // Its export may hand out any memory.
    pin_base(obj);
    return false;
  }
  return pin(obj);
}

void OwnerPin::pin_base(PyObject* array) {
  PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(array));
  if (!base) return;
  try {
    pin(base);
  } catch (const PyErrorSet&) {
    PyErr_Clear();
  }
}

bool OwnerPin::pin(PyObject* obj) {
  PyObject* cur = obj;
  // An ndarray on the way whose export is not NumPy's own: its export would
  // run Python code and may hand out other memory than its own. A view
  // sliced from it still reads the data of the array at the root, which is
  // held all the same (references keep NumPy from resizing it), but the
  // memory is not taken as pinned.
  bool foreign = false;
  // The chain cannot loop (a view's base and a memoryview's exporter exist
  // before it and never change), and a chain of any length is followed: a
  // long one built by alternating views and memoryviews holds the root by a
  // single reference and export, through which NumPy resizes it all the same.
  for (;;) {
    if (PyArray_Check(cur)) {
      auto* arr = reinterpret_cast<PyArrayObject*>(cur);
      PyObject* base = PyArray_BASE(arr);
      if (!numpy_export(cur)) foreign = true;
      if (base && !PyArray_CHKFLAGS(arr, NPY_ARRAY_OWNDATA)) {
        if (foreign && !PyArray_Check(base)) return false;  // memory of unknown kind
        cur = base;
        continue;
      }
      root_ = Ref::borrow(cur);
      root_again_ = Ref::borrow(cur);
      return !foreign;
    }
    if (PyMemoryView_Check(cur)) {
      // A released memoryview no longer keeps its exporter's memory: what
      // lies over it may be gone already, and nothing of it is read.
      if (reinterpret_cast<PyMemoryViewObject*>(cur)->flags & _Py_MEMORYVIEW_RELEASED)
        raise(PyExc_ValueError, "operation forbidden on released memoryview object");
      cur = PyMemoryView_GET_BASE(cur);
      if (!cur) return false;
      continue;
    }
    if (cython_view(cur)) {
      root_ = Ref::borrow(cur);
      return true;
    }
    if (PyTypeObject* holder = interface_holder_type(); holder && Py_TYPE(cur) == holder) {
      // Whatever later replaces the holder's `base`, the array found now
      // stays held by the pin taken at the end of the walk.
      cur = held_array(cur);
      if (!cur) return false;
      continue;
    }
    if (!export_pins(cur)) return false;
    // A closed mmap refuses the export: the memory under the array is gone
    // already, and nothing of it may be read, not even to copy it.
    root_ = Ref::borrow(cur);
    root_export_ = std::make_unique<Export>();
    if (!root_export_->take(cur, PyBUF_SIMPLE)) throw_error();
    return true;
  }
}

}  // namespace qv
