// Arrays read or written across calls that can run Python code.
//
// A buffer export does not keep an ndarray's memory in place: NumPy's resize
// check counts references, so code that holds the array (or the array that a
// view lies over) only as a temporary resizes it from under every export; and
// the mmap under an np.memmap closes whatever maps it. An OwnerPin holds what
// owns an exported object's memory, found by following the chain of bases
// (views, memoryviews), so that no Python code can free or move that memory
// while the pin lives:
//   - an ndarray at the root of the chain is held by two references, so that
//     NumPy counts at least three whenever anyone asks for a resize, and
//     refuses (NumPy counts references, not exports);
//   - a root that is a built-in exporter which refuses to resize or close
//     while exported (bytes, bytearray, mmap, array.array) is held by an
//     export, and a Cython memoryview, which holds an export itself, by a
//     reference;
//   - NumPy's holder of the `__array_interface__` under an as_strided view
//     is passed through to the array it keeps in its `base`;
//   - anything else (ctypes memory, a `__buffer__` written in Python, another
//     holder of an `__array_interface__`) cannot be pinned: the export, or
//     the array's base, keeps it alive, and keeping exported memory in place
//     is then the exporter's duty, as the buffer protocol has it.
#pragma once

#include "pyglue/buffer.hpp"
#include "pyglue/numpy.hpp"

#include <cstdint>
#include <memory>
#include <utility>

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
  // pinned. An array over a released memoryview or a closed mmap raises the
  // exporter's own error: the memory is gone already and nothing of it may
  // be read. Runs no Python code.
  bool pin(PyObject* obj);
  // Pins what is read or written through `obj`: an ndarray whose export is
  // NumPy's own at the root of its bases (`own`, numpy_export(obj)); for an
  // ndarray whose export is Python code's own, what its base holds; for any
  // other exporter, its owner. Whether the memory read is pinned: an ndarray
  // of NumPy's own export counts as pinned, as its base keeps the memory.
  bool pin_reader(PyObject* obj, bool own);

 private:
  // Pins what an ndarray's base holds, for an array whose export is Python
  // code's own: NumPy's indexing still reads that base, and its `__buffer__`
  // commonly exports a view of it (an np.memmap's mmap, the array beneath a
  // view). A base that is gone already leaves nothing to pin.
  void pin_base(PyObject* array);

  Ref root_, root_again_;
  std::unique_ptr<Export> root_export_;  // only for an exporter that refuses to move while exported
};

enum class Use { read, write };

// A typed N-dimensional view (N = 1 or 2) of an array read or written across
// calls that can run Python code, read where it lies: nothing is copied. The
// object is held and its owner pinned; refresh() reads an ndarray's pointer,
// shape and strides again from its own fields (a few loads) and checks them
// against the spec. Call it after every call that can run Python code and
// check indices against what it reads, since the shape or strides may have
// been set meanwhile.
//
// An ndarray whose export is NumPy's own is read through its fields, whatever
// its memory belongs to (its base keeps that alive). Any other exporter is
// read through the export taken here, which the protocol obliges it to keep
// in place. A view that is written (Use::write) over an exporter that cannot
// be pinned is exported anew at each refresh instead (that export is the only
// Python code a refresh can run, so refresh a writable view after the others).
// A None object gives an empty view.

template <class T, int N>
class Pinned {
  static_assert(N == 1 || N == 2, "Pinned views have rank 1 or 2");

 public:
  Pinned() = default;
  // Take `obj` as `spec` says (the buffer request's own errors), and pin it.
  Pinned(PyObject* obj, const BufferSpec& spec, Use use = Use::read) : spec_(spec), obj_(Ref::borrow(obj)) {
    if (obj == Py_None) return;
    // What is only read may have its flags changed meanwhile: only its rank
    // and element type are checked again.
    if (use == Use::read) spec_.writable = spec_.c_contiguous = false;
    // The usual case, decided from a few fields: an exact ndarray already as
    // the spec asks.
    if (PyArray_CheckExact(obj) && plain_fields<T>(obj, spec))
      take_own(obj);
    else
      take_any(obj, spec, use);
  }
  Pinned(Pinned&&) noexcept = default;
  Pinned& operator=(Pinned&&) noexcept = default;

  void refresh() {
    if (fields_) {
      PyObject* obj = obj_.get();
      auto* arr = reinterpret_cast<PyArrayObject*>(obj);
      // Changed in place to what the request would refuse (class, rank,
      // element type, flags): fail as the request does. The element type as
      // taken is known good; only a new one is checked.
      if (Py_TYPE(obj) != type_ || PyArray_NDIM(arr) != N || PyArray_DESCR(arr) != descr_ ||
          (spec_.writable && !PyArray_ISWRITEABLE(arr)) || (spec_.c_contiguous && !PyArray_IS_C_CONTIGUOUS(arr))) {
        if (!exports_own_fields(obj, spec_)) changed();
        type_ = Py_TYPE(obj);
        descr_ = PyArray_DESCR(arr);
      }
      read_fields();
    } else if (reexport_) {
      // The old export goes first (its release may run Python code), and
      // until a new one succeeds the view is empty.
      export_->release();
      data_ = nullptr;
      for (int a = 0; a < N; ++a) shape_[a] = strides_[a] = 0;
      Buffer again(obj_.get(), spec_);
      *export_ = std::move(again);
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
    data_ = export_->data();
    for (int a = 0; a < N; ++a) {
      shape_[a] = export_->shape(a);
      strides_[a] = export_->stride(a);
    }
  }

  // Any other object; out of line, so that callers inline only the usual case.
  [[gnu::noinline]] void take_any(PyObject* obj, const BufferSpec& spec, Use use) {
    const bool own = numpy_export(obj);
    // NumPy's own export of such an array hands out exactly its fields and
    // cannot fail, and its release runs no code: they are read directly.
    if (!(own && exports_own_fields(obj, spec))) {
      export_ = std::make_unique<Buffer>(obj, spec);
      take_fields();
    }
    if (own)
      take_own(obj);
    else if (!pin_.pin_reader(obj, false) && use == Use::write)
      reexport_ = true;
  }

  // An ndarray whose export is NumPy's own, pinned and read from its fields.
  void take_own(PyObject* obj) {
    pin_.pin_reader(obj, true);
    fields_ = true;
    type_ = Py_TYPE(obj);
    descr_ = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj));
    read_fields();
  }

  void read_fields() {
    auto* arr = reinterpret_cast<PyArrayObject*>(obj_.get());
    data_ = PyArray_BYTES(arr);
    for (int a = 0; a < N; ++a) {
      shape_[a] = PyArray_DIM(arr, a);
      strides_[a] = PyArray_STRIDE(arr, a);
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
  std::unique_ptr<Buffer> export_;  // where the array is not read through its own fields
  OwnerPin pin_;
  bool fields_ = false;    // an ndarray read from its own fields
  PyTypeObject* type_ = nullptr;    // its class and element type when last checked
  PyArray_Descr* descr_ = nullptr;  // (compared, never dereferenced)
  bool reexport_ = false;  // a writable exporter that cannot be pinned, exported at each refresh
  char* data_ = nullptr;
  Py_ssize_t shape_[N] = {};
  Py_ssize_t strides_[N] = {};
};

}  // namespace qv
