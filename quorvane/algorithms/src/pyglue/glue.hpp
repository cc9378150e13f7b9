// Shared CPython glue for every native module of the package: owned references,
// the error boundary, exact argument/integer conversion messages, traceback
// entries and name lookup in a module's namespace.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace qv {

// ---------------------------------------------------------------------------
// Owned references. A raw PyObject* is always borrowed; Ref owns exactly one
// reference. Use Ref::steal for a new reference and Ref::borrow to take one.
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    PyObject* old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
    Py_XDECREF(old);  // dropped last: its destructor may run arbitrary code
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(obj_); }

  PyObject* get() const noexcept { return obj_; }
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  void reset() noexcept { Ref().swap(*this); }
  void swap(Ref& other) noexcept { std::swap(obj_, other.obj_); }

 private:
  explicit Ref(PyObject* o) noexcept : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// ---------------------------------------------------------------------------
// Errors. Inside the modules a pending Python exception travels as the C++
// exception PyErrorSet; each entry point catches it once (see `guard`).
struct PyErrorSet {};

[[noreturn]] void throw_error();  // a Python exception is already set
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

// A new reference from the C API, or throw if it failed.
inline Ref check(PyObject* result) {
  if (!result) throw_error();
  return Ref::steal(result);
}
inline void check_status(int status) {
  if (status < 0) throw_error();
}

// The pending exception set aside while cleanup code runs that may call into
// the interpreter; put back by restore() or, at the latest, on destruction.
class PendingError {
 public:
#if PY_VERSION_HEX >= 0x030C0000
  PendingError() : exc_(PyErr_GetRaisedException()) {}
  void restore() {
    if (held_) PyErr_SetRaisedException(exc_);
    held_ = false;
  }
#else
  PendingError() { PyErr_Fetch(&type_, &value_, &tb_); }
  void restore() {
    if (held_) PyErr_Restore(type_, value_, tb_);
    held_ = false;
  }
#endif
  ~PendingError() { restore(); }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;

 private:
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc_;
#else
  PyObject *type_, *value_, *tb_;
#endif
  bool held_ = true;
};

// The messages the package promises, each in one place.
namespace msg {
inline constexpr const char* argtuple = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
inline constexpr const char* unexpected_kw = "%s() got an unexpected keyword argument '%U'";
inline constexpr const char* duplicate_kw = "%s() got multiple values for keyword argument '%U'";
inline constexpr const char* kw_not_string = "%.200s() keywords must be strings";
inline constexpr const char* int_required = "an integer is required";
inline constexpr const char* int_non_int = "__int__ returned non-int (type %.200s)";
inline constexpr const char* int_subclass =
    "__int__ returned non-int (type %.200s).  The ability to return an instance of a strict "
    "subclass of int is deprecated, and may be removed in a future version of Python.";
inline constexpr const char* int_too_large = "value too large to convert to int";
inline constexpr const char* enum_too_large = "value too large to convert to enum %s";
inline constexpr const char* size_negative = "can't convert negative value to size_t";
inline constexpr const char* wrong_ndim = "Buffer has wrong number of dimensions (expected %d, got %d)";
inline constexpr const char* dtype_mismatch = "Buffer dtype mismatch, expected %s%s%s but got %s";
inline constexpr const char* cannot_convert = "Cannot convert %.200s to %.200s";
inline constexpr const char* arg_type = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
inline constexpr const char* arg_none = "Argument '%.200s' must not be None";
inline constexpr const char* expected_type = "Expected %s, got %.200s";
inline constexpr const char* name_error = "name '%U' is not defined";
inline constexpr const char* too_many_unpack = "too many values to unpack (expected %zd)";
inline constexpr const char* too_few_unpack = "need more than %zd value%.1s to unpack";
inline constexpr const char* no_len = "object of type '%.200s' has no len()";
}  // namespace msg

// ---------------------------------------------------------------------------
// Interned names: module constants made once and kept for the process
// (a module can only live in one interpreter, see module.hpp).
class Name {
 public:
  constexpr explicit Name(const char* text) : text_(text) {}
  PyObject* get() const;  // borrowed; interned on first use
  const char* c_str() const { return text_; }

 private:
  const char* text_;
  mutable PyObject* obj_ = nullptr;
};

// ---------------------------------------------------------------------------
// Integer and float conversion of arguments: a Python int by value, anything
// else through its type's __int__, with the package's messages.
int32_t to_int32(PyObject* o);
int64_t to_int64(PyObject* o);
uint64_t to_size(PyObject* o);
uint32_t to_enum32(PyObject* o, const char* enum_name);
double to_double(PyObject* o);
bool to_bool(PyObject* o);

inline Ref py_int(long long v) { return check(PyLong_FromLongLong(v)); }
inline Ref py_float(double v) { return check(PyFloat_FromDouble(v)); }

// ---------------------------------------------------------------------------
// Type tests with the package's messages.
// Argument declared with a type: TypeError naming the argument.
void arg_type_test(PyObject* o, PyTypeObject* type, const char* arg_name, bool none_allowed, bool exact);
// Typed-buffer arguments that refuse None: "Argument 'x' must not be None".
void arg_not_none(PyObject* o, const char* arg_name);
// A value that must be of a type (results of calls): "Cannot convert".
void type_test(PyObject* o, PyTypeObject* type);
// "Expected list, got tuple": a result required to be exactly a type.
void exact_type_test(PyObject* o, PyTypeObject* type, const char* type_label);

// Unpack an iterable into exactly `n` borrowed-then-owned items, with the
// interpreter's unpacking messages.
void unpack(PyObject* seq, Ref* out, Py_ssize_t n);

// len(o) as the builtin does it, for the "has no len()" message on None.
Py_ssize_t py_len(PyObject* o);

// ---------------------------------------------------------------------------
// Calls.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args);
// Positional args followed by keyword args; `kwnames` names the last ones.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<const Name*> kwnames);
Ref call_method(PyObject* obj, const Name& name, std::initializer_list<PyObject*> args);
Ref get_attr(PyObject* obj, const Name& name);

}  // namespace qv
