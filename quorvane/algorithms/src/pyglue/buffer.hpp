// Typed views over buffers (NumPy arrays and any other exporter): acquired
// once through one checked constructor that raises the package's buffer
// errors, then read and written as machine numbers with byte strides.
#pragma once

#include "pyglue/glue.hpp"

#include <cstring>
#include <type_traits>

namespace qv {

// How a function takes an array: the element type it names in messages, the
// rank, and what it demands of the exporter.
struct BufferSpec {
  const char* type_name;  // as named in "Buffer dtype mismatch, expected 'int8_t' ..."
  char group;             // 'I' signed integer, 'U' unsigned/bool, 'R' real
  int itemsize;
  int ndim;
  bool writable;
  bool c_contiguous;
};

template <class T>
constexpr char group_of() {
  if constexpr (std::is_floating_point_v<T>) return 'R';
  else if constexpr (std::is_signed_v<T>) return 'I';
  else return 'U';
}

template <class T>
constexpr BufferSpec buffer_spec(const char* type_name, int ndim, bool writable = false, bool c_contiguous = false) {
  return BufferSpec{type_name, group_of<T>(), int(sizeof(T)), ndim, writable, c_contiguous};
}

// An acquired buffer; released when the holder goes. A `None` view (as typed
// views of None are) has no data and zero extent.
class Buffer {
 public:
  Buffer() = default;
  // Acquire `obj` as `spec` says; None gives an empty view.
  Buffer(PyObject* obj, const BufferSpec& spec);
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { release(); }

  bool is_none() const { return !held_; }
  char* data() const { return static_cast<char*>(view_.buf); }
  Py_ssize_t shape(int axis) const { return shape_[axis]; }
  Py_ssize_t stride(int axis) const { return strides_[axis]; }
  PyObject* owner() const { return view_.obj; }
  void release();

 private:
  void take_extents();

  Py_buffer view_{};
  bool held_ = false;
  // The extents as the export gives them, or as its NULL fields mean: the
  // protocol lets an exporter (ctypes, for one) leave `strides` NULL for a
  // C-contiguous buffer, and `shape` NULL for a 1-D run of `len` bytes.
  Py_ssize_t shape_[2] = {};
  Py_ssize_t strides_[2] = {};
};

// Elements are loaded and stored with memcpy: arrays need not be aligned.
template <class T>
inline T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
inline void store(char* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

template <class T>
class View1D {
 public:
  View1D() = default;
  View1D(PyObject* obj, const BufferSpec& spec) : buf_(obj, spec) {
    data_ = buf_.data();
    size_ = buf_.shape(0);
    stride_ = buf_.stride(0);
  }
  Py_ssize_t size() const { return size_; }
  bool is_none() const { return buf_.is_none(); }
  T operator[](Py_ssize_t i) const { return load<T>(data_ + i * stride_); }
  void set(Py_ssize_t i, T v) const { store<T>(data_ + i * stride_, v); }
  // Checked access for indices that come from outside the function.
  T at(Py_ssize_t i) const;
  void set_at(Py_ssize_t i, T v) const;
  bool contiguous() const { return stride_ == Py_ssize_t(sizeof(T)); }
  const T* raw() const { return reinterpret_cast<const T*>(data_); }

 private:
  Buffer buf_;
  char* data_ = nullptr;
  Py_ssize_t size_ = 0;
  Py_ssize_t stride_ = 0;
};

template <class T>
class View2D {
 public:
  View2D() = default;
  View2D(PyObject* obj, const BufferSpec& spec) : buf_(obj, spec) {
    data_ = buf_.data();
    rows_ = buf_.shape(0);
    cols_ = buf_.shape(1);
    rs_ = buf_.stride(0);
    cs_ = buf_.stride(1);
  }
  Py_ssize_t rows() const { return rows_; }
  Py_ssize_t cols() const { return cols_; }
  bool is_none() const { return buf_.is_none(); }
  T operator()(Py_ssize_t r, Py_ssize_t c) const { return load<T>(data_ + r * rs_ + c * cs_); }
  void set(Py_ssize_t r, Py_ssize_t c, T v) const { store<T>(data_ + r * rs_ + c * cs_, v); }
  const char* row_ptr(Py_ssize_t r) const { return data_ + r * rs_; }
  Py_ssize_t row_stride() const { return rs_; }
  Py_ssize_t col_stride() const { return cs_; }

 private:
  Buffer buf_;
  char* data_ = nullptr;
  Py_ssize_t rows_ = 0, cols_ = 0, rs_ = 0, cs_ = 0;
};

// An ndarray (or subclass) whose buffer request is NumPy's own: the export
// hands out the array's own pointer, shape and strides and runs no Python
// code. A Python subclass may still release it through __release_buffer__.
bool numpy_getbuffer(PyObject* o);
// ... and whose release is NumPy's own too: taking or releasing the export
// runs no Python code.
bool numpy_export(PyObject* o);

// Whether NumPy's own export of `obj` as `spec` would succeed and hand out
// exactly the array's data pointer, shape and strides: an ndarray (or a
// subclass that keeps NumPy's export) of the spec's rank, with a native-order
// element type of its kind and size, writeable and C-contiguous where the
// spec asks. Anything else goes through the buffer protocol.
bool exports_own_fields(PyObject* obj, const BufferSpec& spec);

[[noreturn]] void raise_index(Py_ssize_t i, Py_ssize_t size);

// View1D and View2D keep the pointer, shape and strides of one export. That
// is sound only while no Python code runs: a buffer export does not stop
// `ndarray.resize` (NumPy's check counts references, and a caller holding the
// array as a temporary gets past it), and a `__buffer__` may hand out the
// memory of an array that Python code can still reach. Across calls that can
// run Python code (a rebound module name, a method by name, `__int__`, a
// comparison, any allocation, since a collection runs finalizers) use a
// Pinned array (pinned.hpp) instead.

template <class T>
T View1D<T>::at(Py_ssize_t i) const {
  if (i < 0 || i >= size_) raise_index(i, size_);
  return (*this)[i];
}
template <class T>
void View1D<T>::set_at(Py_ssize_t i, T v) const {
  if (i < 0 || i >= size_) raise_index(i, size_);
  set(i, v);
}

// numpy.ndarray (or a subclass) required, as results of calls are: TypeError
// "Cannot convert X to numpy.ndarray" otherwise. None is let through only
// where `none_ok`.
void require_ndarray(PyObject* o, bool none_ok = false);
PyTypeObject* ndarray_type();

}  // namespace qv
