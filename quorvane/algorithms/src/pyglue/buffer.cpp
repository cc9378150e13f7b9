// Buffer acquisition and element-type checks with the package's messages.
#include "pyglue/buffer.hpp"
#include "pyglue/numpy.hpp"

#include <cstdint>
#include <utility>

namespace qv {

namespace {

// How a struct-module format character is described in "but got ...".
const char* describe(char ch, bool complex) {
  // Turns the character at which check_format stopped into the text after "but got". When a 'Z'
  // prefix was read, 'f', 'd' and 'g' read as complex types, and 0 reads as "end" because the
  // format ran out there.
  switch (ch) {
    case '?': return "'bool'";
    case 'c': return "'char'";
    case 'b': return "'signed char'";
    case 'B': return "'unsigned char'";
    case 'h': return "'short'";
    case 'H': return "'unsigned short'";
    case 'i': return "'int'";
    case 'I': return "'unsigned int'";
    case 'l': return "'long'";
    case 'L': return "'unsigned long'";
    case 'q': return "'long long'";
    case 'Q': return "'unsigned long long'";
    case 'f': return complex ? "'complex float'" : "'float'";
    case 'd': return complex ? "'complex double'" : "'double'";
    case 'g': return complex ? "'complex long double'" : "'long double'";
    case 'T': return "a struct";
    case 'O': return "Python object";
    case 'P': return "a pointer";
    case 'e': return "'half'";
    case 's':
    case 'p':
    case 'w': return "a string";
    case 'x': return "padding";
    case 0: return "end";
    default: return "unparsable format string";
  }
}

// Sorts a format character into the letter that check_format compares with spec.group: 'I' signed
// (with 's' and 'p'), 'U' unsigned and bool, 'R' real, 'C' complex, 'H' for 'c'. Everything else,
// such as 'e' or 'x', gets 0.
char group(char ch, bool complex) {
  switch (ch) {
    case 'c': return 'H';
    case 'b': case 'h': case 'i': case 'l': case 'q': case 's': case 'p': return 'I';
    case '?': case 'B': case 'H': case 'I': case 'L': case 'Q': return 'U';
    case 'f': case 'd': case 'g': return complex ? 'C' : 'R';
    case 'O': return 'O';
    case 'P': return 'P';
    default: return 0;
  }
}

// Native sizes ('@' and '^'), then the struct module's standard sizes.
int native_size(char ch) {
  // A size of 0 makes check_format reject the character, so only the types listed here can ever
  // match.
  switch (ch) {
    case '?': case 'c': case 'b': case 'B': case 's': case 'p': return 1;
    case 'h': case 'H': return sizeof(short);
    case 'i': case 'I': return sizeof(int);
    case 'l': case 'L': return sizeof(long);
    case 'q': case 'Q': return sizeof(long long);
    case 'f': return sizeof(float);
    case 'd': return sizeof(double);
    case 'g': return sizeof(long double);
    case 'O': case 'P': return sizeof(void*);
    default: return 0;
  }
}
int standard_size(char ch) {
  switch (ch) {
    case '?': case 'c': case 'b': case 'B': case 's': case 'p': return 1;
    case 'h': case 'H': return 2;
    // Standard 'l' is 4 bytes even where native long is 8, so "<l" and "l" can differ in size.
    case 'i': case 'I': case 'l': case 'L': return 4;
    case 'q': case 'Q': return 8;
    case 'f': return 4;
    case 'd': return 8;
    case 'g': return 16;
    case 'O': case 'P': return sizeof(void*);
    default: return 0;
  }
}

[[noreturn]] void mismatch(const BufferSpec& spec, char got, bool complex) {
  raise_format(PyExc_ValueError, msg::dtype_mismatch, "'", spec.type_name, "'", describe(got, complex));
}

// Accepts exactly one element: an optional byte-order prefix, no repeat count, an optional 'Z',
// one type character, then the end of the string. A null format stands for "B", unsigned bytes.
void check_format(const char* fmt, const BufferSpec& spec) {
  if (!fmt) fmt = "B";
  bool native = true;
  switch (*fmt) {
    case '@': case '^': ++fmt; break;
    // '=' and '<' switch to the struct module's standard sizes. Both are read as little-endian.
    case '=': case '<': native = false; ++fmt; break;
    case '>': case '!':
      raise(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
    default: break;
  }
  // A repeat count ("3s" for NumPy's bytes of width 3, "2w" for its unicode
  // of width 2) makes the element a run of several items: never one number.
  bool counted = false;
  while (*fmt >= '0' && *fmt <= '9') {
    counted = true;
    ++fmt;
  }
  bool complex = false;
  if (*fmt == 'Z') {
    complex = true;
    ++fmt;
  }
  char ch = *fmt;
  // A struct or an empty format is reported before any size lookup.
  if (ch == 'T' || ch == 0) mismatch(spec, ch, complex);
  // Element types that no view reads (float16, strings, padding) are still
  // the wrong element type, and are reported as such.
  int size = native ? native_size(ch) : standard_size(ch);
  // A spec with group 'R' and itemsize 8 takes "d" but rejects "Zd": complex doubles the size to
  // 16. It also rejects "<f", whose size is 4.
  if (counted || size == 0 || group(ch, complex) != spec.group || size * (complex ? 2 : 1) != spec.itemsize)
    mismatch(spec, ch, complex);
  // A second element character, as in "dd", is reported as "but got 'double'" where the end was
  // expected.
  if (fmt[1] != 0) raise_format(PyExc_ValueError, msg::dtype_mismatch, "", "end", "", describe(fmt[1], false));
}

}  // namespace

// None leaves an empty Buffer that holds no view and has zero extents. Otherwise the flags ask
// either for C-contiguous data or for any strides.
Buffer::Buffer(PyObject* obj, const BufferSpec& spec) {
  if (obj == Py_None) return;
  int flags = PyBUF_FORMAT | (spec.c_contiguous ? PyBUF_C_CONTIGUOUS : PyBUF_STRIDES);
  if (spec.writable) flags |= PyBUF_WRITABLE;
  if (PyObject_GetBuffer(obj, &view_, flags) < 0) throw_error();
  held_ = true;
  // The view is released before raising, since raise_format does not return here.
  if (view_.ndim != spec.ndim) {
    int got = view_.ndim;
    release();
    raise_format(PyExc_ValueError, msg::wrong_ndim, spec.ndim, got);
  }
  // If check_format or take_extents throws, the view is released first, so a failed construction
  // never keeps an export.
  try {
    check_format(view_.format, spec);
    take_extents();
  } catch (...) {
    release();
    throw;
  }
}

// With no shape, a 1-D view takes len / itemsize: len 24 and itemsize 8 give 3. With no strides, C
// order is assumed: shape {3, 4} and itemsize 8 give strides {32, 8}.
void Buffer::take_extents() {
  int ndim = view_.ndim;
  if (view_.shape) {
    for (int a = 0; a < ndim; ++a) shape_[a] = view_.shape[a];
  } else if (ndim == 1 && view_.itemsize > 0) {
    shape_[0] = view_.len / view_.itemsize;
  } else {
    raise(PyExc_BufferError, "the exporter gave no shape for a buffer of more than one dimension");
  }
  if (view_.strides) {
    for (int a = 0; a < ndim; ++a) strides_[a] = view_.strides[a];
  } else {
    Py_ssize_t step = view_.itemsize;
    for (int a = ndim - 1; a >= 0; --a) {
      strides_[a] = step;
      step *= shape_[a];
    }
  }
}

// The new object takes the view and its ownership. The source is emptied, so its own release does
// nothing.
Buffer::Buffer(Buffer&& other) noexcept : view_(other.view_), held_(other.held_) {
  for (int a = 0; a < 2; ++a) {
    shape_[a] = std::exchange(other.shape_[a], 0);
    strides_[a] = std::exchange(other.strides_[a], 0);
  }
  other.held_ = false;
  other.view_ = Py_buffer{};
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    // The view already held is released before it is overwritten. Self-move is skipped so the
    // incoming view is not released too.
    release();
    view_ = other.view_;
    held_ = other.held_;
    for (int a = 0; a < 2; ++a) {
      shape_[a] = std::exchange(other.shape_[a], 0);
      strides_[a] = std::exchange(other.strides_[a], 0);
    }
    other.held_ = false;
    other.view_ = Py_buffer{};
  }
  return *this;
}

// Can be called more than once. held_ is cleared before PyBuffer_Release, so a second call only
// resets the fields.
void Buffer::release() {
  if (held_) {
    held_ = false;
    PyBuffer_Release(&view_);
  }
  view_ = Py_buffer{};
  for (int a = 0; a < 2; ++a) shape_[a] = strides_[a] = 0;
}

// An exact ndarray passes at once. A subclass passes only if its getbuffer slot is still NumPy's.
bool numpy_getbuffer(PyObject* o) {
  if (Py_IS_TYPE(o, &PyArray_Type)) return true;
  if (!PyArray_Check(o)) return false;
  PyBufferProcs* b = Py_TYPE(o)->tp_as_buffer;
  return b && b->bf_getbuffer == PyArray_Type.tp_as_buffer->bf_getbuffer;
}

// Also requires NumPy's release slot, since it can be overridden alone.
bool numpy_export(PyObject* o) {
  if (!numpy_getbuffer(o)) return false;
  // A Python subclass may define __release_buffer__ alone.
  return Py_TYPE(o)->tp_as_buffer->bf_releasebuffer == PyArray_Type.tp_as_buffer->bf_releasebuffer;
}

// Decides whether the array's own fields can stand in for a buffer export. Rank, item size, native
// byte order, kind, writability and C-contiguity must all agree with spec. Otherwise the caller
// takes the buffer-protocol path.
bool exports_own_fields(PyObject* obj, const BufferSpec& spec) {
  if (!numpy_getbuffer(obj)) return false;
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(arr) != spec.ndim || PyArray_ITEMSIZE(arr) != spec.itemsize || !PyArray_ISNOTSWAPPED(arr))
    return false;
  char kind;
  switch (PyArray_TYPE(arr)) {
    // Bool counts as unsigned, matching group('?') == 'U'.
    case NPY_BOOL: case NPY_UBYTE: case NPY_USHORT: case NPY_UINT: case NPY_ULONG: case NPY_ULONGLONG:
      kind = 'U';
      break;
    case NPY_BYTE: case NPY_SHORT: case NPY_INT: case NPY_LONG: case NPY_LONGLONG:
      kind = 'I';
      break;
    // Half, long double and complex types return false here and are left to the buffer path.
    case NPY_FLOAT: case NPY_DOUBLE:
      kind = 'R';
      break;
    default:
      return false;
  }
  if (kind != spec.group) return false;
  if (spec.writable && !PyArray_ISWRITEABLE(arr)) return false;
  if (spec.c_contiguous && !PyArray_IS_C_CONTIGUOUS(arr)) return false;
  return true;
}

void raise_index(Py_ssize_t i, Py_ssize_t size) {
  raise_format(PyExc_IndexError, "index %zd is out of bounds for an array of size %zd", i, size);
}

PyTypeObject* ndarray_type() { return &PyArray_Type; }

void require_ndarray(PyObject* o, bool none_ok) {
  // None passes only when none_ok is set. Anything else goes to type_test against ndarray.
  if (none_ok && o == Py_None) return;
  type_test(o, &PyArray_Type);
}

}  // namespace qv
