// Read-only 1-D arrays handed back by Python code (such as a container's
// `to_numpy` result), read as machine numbers at the cost of a few field
// loads when the object is a NumPy array that exports itself the NumPy way.
// What is read across calls that can run Python code is a Pinned array
// (pinned.hpp) instead.
#pragma once

#include "pyglue/buffer.hpp"
#include "pyglue/numpy.hpp"

#include <cstdint>
#include <memory>
#include <type_traits>

namespace qv {

// A 1-D, read-only, any-strides view of `obj` as `spec` describes (spec must
// ask for rank 1, not writable, not contiguous), instead of View1D where the
// object changes at every call. An ndarray (or subclass) whose buffer export
// is NumPy's own, of rank 1, native byte order and an element type of T's kind and size,
// is read from its fields: the export would hand out the same pointer, size
// and stride and could not fail. Everything else, and every error, goes
// through the buffer protocol with the package's messages.
//
// Like any pointer into a Python-owned array, what an ArrayIn reads is good
// only until the next call that can run Python code (a method, `__int__`, an
// allocation): an ndarray can then be resized from under it, an export or not.
// Copy what is still needed before such a call.
template <class T>
class ArrayIn {
 public:
  ArrayIn(PyObject* obj, const BufferSpec& spec) {
    if (numpy_getbuffer(obj) && (plain_fields<T>(obj, spec) || exports_own_fields(obj, spec))) {
      auto* arr = reinterpret_cast<PyArrayObject*>(obj);
      data_ = static_cast<const char*>(PyArray_DATA(arr));
      size_ = PyArray_DIM(arr, 0);
      stride_ = PyArray_STRIDE(arr, 0);
      return;
    }
    buf_ = std::make_unique<Buffer>(obj, spec);
    data_ = buf_->data();
    size_ = buf_->shape(0);
    stride_ = buf_->stride(0);
  }
  Py_ssize_t size() const { return size_; }
  T operator[](Py_ssize_t i) const { return load<T>(data_ + i * stride_); }

 private:
  std::unique_ptr<Buffer> buf_;  // only on the buffer-protocol path
  const char* data_ = nullptr;
  Py_ssize_t size_ = 0;
  Py_ssize_t stride_ = 0;
};

}  // namespace qv
