// Arrays read or written across calls that can run Python code.
//
// A buffer export does not keep an ndarray's memory in place: NumPy's resize
// check counts references, so code that holds the array (or the array that a
// view lies over) only as a temporary resizes it from under every export; and
// the mmap under an np.memmap closes whatever maps it. An OwnerPin holds what
// owns an exported object's memory, found by following the chain of bases
// (views, memoryviews), so that no Python code can free or move that memory
// while the pin lives:
//   - an ndarray at the root of the chain is held by a reference and an
//     export of our own, so that NumPy counts at least three references
//     whenever anyone asks for a resize, and refuses;
//   - a root that is a built-in exporter which refuses to resize or close
//     while exported (bytes, bytearray, mmap, array.array) is held by an
//     export, and a Cython memoryview, which holds an export itself, by a
//     reference;
//   - anything else (a `__buffer__` written in Python, a base of unknown
//     kind) cannot be pinned; its export, held by whoever reads through it,
//     is all that keeps the memory, as the buffer protocol obliges.
#pragma once

#include "pyglue/buffer.hpp"
#include "pyglue/numpy.hpp"

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace qv {

// A plain export of any object, released when the holder goes.
class Export {
 public:
  Export() = default;
  Export(Export&& o) noexcept : view_(o.view_), held_(std::exchange(o.held_, false)) { o.view_ = Py_buffer{}; }
  Export& operator=(Export&& o) noexcept;
  Export(const Export&) = delete;
  Export& operator=(const Export&) = delete;
  ~Export() { release(); }
  bool take(PyObject* o, int flags);
  void release();

 private:
  Py_buffer view_{};
  bool held_ = false;
};

class OwnerPin {
 public:
  OwnerPin() = default;
  OwnerPin(OwnerPin&&) noexcept = default;
  OwnerPin& operator=(OwnerPin&&) noexcept = default;
  // Pins the owner of the memory `obj` exports; false where nothing can be
  // pinned. `held` is an object the caller already holds by a reference and
  // an export of its own: when it is the root, nothing more is taken. An
  // array over a released memoryview or a closed mmap raises the exporter's
  // own error: the memory is gone already and nothing of it may be read.
  bool pin(PyObject* obj, PyObject* held = nullptr);

 private:
  Ref root_;
  Export root_export_;
};

enum class Use { read, write };

// A typed N-dimensional view (N = 1 or 2) of an array read or written across
// calls that can run Python code. The object is held and its owner pinned;
// refresh() reads an ndarray's pointer, shape and strides again from its own
// fields (a few loads) and checks them against the spec. Call it after every
// call that can run Python code and check bounds against what it reads, since
// the shape or strides may have been set meanwhile.
//
// What cannot be pinned is copied into memory the module owns at once, before
// any Python code runs, when the view is only read (even where the request
// asks for a writable buffer). A view that is written (Use::write) must write
// the caller's memory, never a copy: an ndarray over memory that cannot be
// pinned is read through its fields (its base holds the exporter's export);
// any other exporter is exported anew at each refresh (that export
// is the only Python code a refresh can run, so refresh a writable view after
// the others). A None object gives an empty view.

template <class T, int N>
class Pinned {
  static_assert(N == 1 || N == 2, "Pinned views have rank 1 or 2");

 public:
  Pinned() = default;
  // Acquire `obj` as `spec` says (the buffer request's own errors), then pin
  // or copy it.
  Pinned(PyObject* obj, const BufferSpec& spec, Use use = Use::read)
      : spec_(spec), obj_(Ref::borrow(obj)), export_(obj, spec) {
    // What is only read may have its flags changed meanwhile: only its rank
    // and element type are checked again.
    if (use == Use::read) spec_.writable = spec_.c_contiguous = false;
    if (obj == Py_None) return;
    take_fields();
    bool own = numpy_export(obj);
    bool write = use == Use::write;
    // An ndarray whose export is not NumPy's own may hand out any memory.
    bool pinned = (!PyArray_Check(obj) || own) && pin_.pin(obj, obj);
    if (own && (pinned || write)) {
      fields_ = true;
      type_ = Py_TYPE(obj);
      descr_ = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj));
    } else if (!pinned) {
      if (write)
        reexport_ = true;
      else
        take_copy();
    }
  }
  Pinned(Pinned&&) noexcept = default;
  Pinned& operator=(Pinned&&) noexcept = default;

  void refresh() {
    if (fields_) {
      PyObject* obj = obj_.get();
      auto* arr = reinterpret_cast<PyArrayObject*>(obj);
      // Changed in place to what the request would refuse (class, rank,
      // element type, flags): fail as the request does. The element type as
      // exported is known good; only a new one is checked.
      if (Py_TYPE(obj) != type_ || PyArray_NDIM(arr) != N || PyArray_DESCR(arr) != descr_ ||
          (spec_.writable && !PyArray_ISWRITEABLE(arr)) || (spec_.c_contiguous && !PyArray_IS_C_CONTIGUOUS(arr))) {
        if (!exports_own_fields(obj, spec_)) changed();
        type_ = Py_TYPE(obj);
        descr_ = PyArray_DESCR(arr);
      }
      data_ = PyArray_BYTES(arr);
      for (int a = 0; a < N; ++a) {
        shape_[a] = PyArray_DIM(arr, a);
        strides_[a] = PyArray_STRIDE(arr, a);
      }
    } else if (reexport_) {
      // The old export goes first (its release may run Python code), and
      // until a new one succeeds the view is empty.
      export_.release();
      data_ = nullptr;
      for (int a = 0; a < N; ++a) shape_[a] = strides_[a] = 0;
      Buffer again(obj_.get(), spec_);
      export_ = std::move(again);
      take_fields();
    }
  }

  bool is_none() const { return !obj_ || obj_.get() == Py_None; }
  // Whether refresh() exports the object anew, which runs Python code; where
  // it does not, a refresh only reads fields and runs none (unless it fails).
  bool reexports() const { return reexport_; }
  PyObject* object() const { return obj_.get(); }
  char* data() const { return data_; }
  Py_ssize_t size() const { return shape_[0]; }
  Py_ssize_t rows() const { return shape_[0]; }
  Py_ssize_t cols() const { return shape_[N - 1]; }
  Py_ssize_t row_stride() const { return strides_[0]; }
  Py_ssize_t col_stride() const { return strides_[N - 1]; }
  T operator[](Py_ssize_t i) const { return load<T>(data_ + i * strides_[0]); }
  void set(Py_ssize_t i, T v) const { store<T>(data_ + i * strides_[0], v); }
  T operator()(Py_ssize_t r, Py_ssize_t c) const { return load<T>(data_ + r * strides_[0] + c * strides_[N - 1]); }
  const char* row_ptr(Py_ssize_t r) const { return data_ + r * strides_[0]; }

 private:
  void take_fields() {
    data_ = export_.data();
    for (int a = 0; a < N; ++a) {
      shape_[a] = export_.shape(a);
      strides_[a] = export_.stride(a);
    }
  }

  void take_copy() {
    // A broadcast array's extents may multiply past any memory (and past
    // the width of size_t): that copy cannot be made.
    size_t total = 1;
    for (int a = 0; a < N; ++a) {
      if (shape_[a] != 0 && total > SIZE_MAX / sizeof(T) / size_t(shape_[a])) throw std::bad_alloc();
      total *= size_t(shape_[a]);
    }
    copy_.resize(total);
    T* out = copy_.data();
    if constexpr (N == 1) {
      for (Py_ssize_t i = 0; i < shape_[0]; ++i) out[i] = (*this)[i];
    } else {
      for (Py_ssize_t r = 0; r < shape_[0]; ++r)
        for (Py_ssize_t c = 0; c < shape_[1]; ++c) out[r * shape_[1] + c] = (*this)(r, c);
    }
    data_ = reinterpret_cast<char*>(copy_.data());
    Py_ssize_t step = Py_ssize_t(sizeof(T));
    for (int a = N - 1; a >= 0; --a) {
      strides_[a] = step;
      step *= shape_[a];
    }
  }

  // The element type, rank or flags were changed in place: fail as the
  // buffer request does for such an array.
  [[noreturn]] void changed() {
    Buffer probe(obj_.get(), spec_);
    raise(PyExc_ValueError, "the array changed its element type while it was read");
  }

  BufferSpec spec_{};
  Ref obj_;
  Buffer export_;
  OwnerPin pin_;
  std::vector<T> copy_;
  bool fields_ = false;    // an ndarray read from its own fields
  PyTypeObject* type_ = nullptr;    // its class and element type when last checked
  PyArray_Descr* descr_ = nullptr;  // (compared, never dereferenced)
  bool reexport_ = false;  // a writable exporter that cannot be pinned, exported at each refresh
  char* data_ = nullptr;
  Py_ssize_t shape_[N] = {};
  Py_ssize_t strides_[N] = {};
};

}  // namespace qv
