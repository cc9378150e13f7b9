// NumPy's C API. The table pointer lives in module.cpp, which imports it at
// start-up; every other file of a module sees it through NO_IMPORT_ARRAY.
#pragma once

#include "pyglue/buffer.hpp"
#include "pyglue/glue.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL QUORVANE_ARRAY_API
#ifndef QV_DEFINE_ARRAY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstdint>
#include <type_traits>

namespace qv {

// The NumPy type number of a machine element type.
template <class T>
constexpr int npy_type_of() {
  if constexpr (std::is_same_v<T, int64_t>) return NPY_INT64;
  else if constexpr (std::is_same_v<T, int32_t>) return NPY_INT32;
  else if constexpr (std::is_same_v<T, int8_t>) return NPY_INT8;
  else if constexpr (std::is_same_v<T, uint8_t>) return NPY_UINT8;
  else if constexpr (std::is_same_v<T, float>) return NPY_FLOAT32;
  else if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
  else static_assert(sizeof(T) == 0, "no NumPy type for this element type");
}

// Whether an ndarray (or subclass) of NumPy's own buffer export would hand
// out exactly its fields as `spec` asks for T: the usual case, decided from a
// few fields (exactly T's type number, native order, the rank and flags the
// spec wants). `exports_own_fields` answers the same question for every
// element type of T's kind and size.
template <class T>
bool plain_fields(PyObject* o, const BufferSpec& spec) {
  auto* arr = reinterpret_cast<PyArrayObject*>(o);
  return PyArray_NDIM(arr) == spec.ndim && PyArray_TYPE(arr) == npy_type_of<T>() && PyArray_ISNOTSWAPPED(arr) &&
         (!spec.writable || PyArray_ISWRITEABLE(arr)) && (!spec.c_contiguous || PyArray_IS_C_CONTIGUOUS(arr));
}

// An array no Python code can reach: ours alone (one reference), with no
// weak reference through which code could take another, over no other
// object's memory and owning its own. (NumPy's arrays are not tracked by the
// collector, so nothing can find it there either.) What it holds cannot
// change while we hold it.
inline bool unreachable(PyObject* o) {
  if (!PyArray_CheckExact(o) || Py_REFCNT(o) != 1) return false;
  auto* arr = reinterpret_cast<PyArrayObject*>(o);
  return reinterpret_cast<PyArrayObject_fields*>(arr)->weakreflist == nullptr && PyArray_BASE(arr) == nullptr &&
         PyArray_CHKFLAGS(arr, NPY_ARRAY_OWNDATA);
}

}  // namespace qv
