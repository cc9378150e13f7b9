// Errors, interned names, integer/float conversion, type tests and calls.
#include "pyglue/glue.hpp"

#include <climits>
#include <cstdarg>
#include <vector>

namespace qv {

// A Python exception must already be set; the C++ exception only carries it to the entry point's
// guard.
void throw_error() { throw PyErrorSet{}; }

void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PyErrorSet{};
}

// The message is formatted by PyErr_FormatV, so the package's %U and %zd specifiers are the C
// API's own.
void raise_format(PyObject* type, const char* format, ...) {
  va_list vargs;
  va_start(vargs, format);
  PyErr_FormatV(type, format, vargs);
  va_end(vargs);
  throw PyErrorSet{};
}

PyObject* Name::get() const {
  // Interned once and then cached. If interning fails, `obj_` stays null, so the next call tries
  // again.
  if (!obj_) {
    obj_ = PyUnicode_InternFromString(text_);
    if (!obj_) throw_error();
  }
  return obj_;
}

// ---------------------------------------------------------------------------
// Integers. A Python int is taken as it is; any other object goes through its
// type's nb_int (so floats truncate toward zero). __index__ alone does not
// serve, as it never has for these arguments.
static Ref as_pylong(PyObject* o) {
  // An int or int subclass is used as it is, without calling its __int__.
  if (PyLong_Check(o)) return Ref::borrow(o);
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  // Only nb_int counts here. A type with __index__ but no __int__ gets "an integer is required".
  if (!nb || !nb->nb_int) raise(PyExc_TypeError, msg::int_required);
  Ref r = check(nb->nb_int(o));
  // An int subclass returned by __int__ is accepted after a DeprecationWarning. If warnings are
  // turned into errors, the warning call fails and that error propagates.
  if (PyLong_CheckExact(r.get())) return r;
  if (PyLong_Check(r.get())) {
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1, msg::int_subclass, Py_TYPE(r.get())->tp_name) < 0)
      throw_error();
    return r;
  }
  raise_format(PyExc_TypeError, msg::int_non_int, Py_TYPE(r.get())->tp_name);
}

int64_t to_int64(PyObject* o) {
  Ref i = as_pylong(o);
  // PyLong_AsLongLong raises its own OverflowError past the 64-bit range. Its -1 result is
  // ambiguous, so the error indicator decides.
  long long v = PyLong_AsLongLong(i.get());
  if (v == -1 && PyErr_Occurred()) throw_error();
  return v;
}

int32_t to_int32(PyObject* o) {
  int64_t v = to_int64(o);
  // Example: 2**31 passes to_int64 as 2147483648, exceeds INT32_MAX, and raises "value too large
  // to convert to int".
  if (v < INT32_MIN || v > INT32_MAX) raise(PyExc_OverflowError, msg::int_too_large);
  return int32_t(v);
}

uint64_t to_size(PyObject* o) {
  Ref i = as_pylong(o);
  // Made on the first call and kept; it is compared against, never modified.
  static PyObject* zero = PyLong_FromLong(0);  // immortal small int
  // Negatives are caught by a comparison first so they get the package's "can't convert negative
  // value to size_t" instead of the message PyLong_AsUnsignedLongLong would give.
  int negative = PyObject_RichCompareBool(i.get(), zero, Py_LT);
  if (negative < 0) throw_error();
  if (negative) raise(PyExc_OverflowError, msg::size_negative);
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  if (v == (unsigned long long)-1 && PyErr_Occurred()) throw_error();
  return v;
}

uint32_t to_enum32(PyObject* o, const char* enum_name) {
  int64_t v = to_int64(o);
  // Negative values also get the "too large" message. For example, -1 gives "value too large to
  // convert to enum X".
  if (v < 0 || v > int64_t(UINT32_MAX)) raise_format(PyExc_OverflowError, msg::enum_too_large, enum_name);
  return uint32_t(v);
}

double to_double(PyObject* o) {
  double v = PyFloat_AsDouble(o);
  // -1.0 is a valid result, so only a set error marks failure.
  if (v == -1.0 && PyErr_Occurred()) throw_error();
  return v;
}

bool to_bool(PyObject* o) {
  // PyObject_IsTrue can run __bool__ or __len__, which may raise.
  int t = PyObject_IsTrue(o);
  if (t < 0) throw_error();
  return t != 0;
}

// ---------------------------------------------------------------------------
void arg_type_test(PyObject* o, PyTypeObject* type, const char* arg_name, bool none_allowed, bool exact) {
  if (none_allowed && o == Py_None) return;
  // `exact` demands the type itself; otherwise subclasses pass.
  if (exact ? Py_IS_TYPE(o, type) : PyObject_TypeCheck(o, type)) return;
  raise_format(PyExc_TypeError, msg::arg_type, arg_name, type->tp_name, Py_TYPE(o)->tp_name);
}

void arg_not_none(PyObject* o, const char* arg_name) {
  if (o == Py_None) raise_format(PyExc_TypeError, msg::arg_none, arg_name);
}

void type_test(PyObject* o, PyTypeObject* type) {
  if (!PyObject_TypeCheck(o, type))
    raise_format(PyExc_TypeError, msg::cannot_convert, Py_TYPE(o)->tp_name, type->tp_name);
}

void exact_type_test(PyObject* o, PyTypeObject* type, const char* type_label) {
  if (!Py_IS_TYPE(o, type)) raise_format(PyExc_TypeError, msg::expected_type, type_label, Py_TYPE(o)->tp_name);
}

void unpack(PyObject* seq, Ref* out, Py_ssize_t n) {
  // For an exact tuple or list, the length is checked before any item is taken. Example: n 2 and a
  // one-item list gives "need more than 1 value to unpack".
  if (PyTuple_CheckExact(seq) || PyList_CheckExact(seq)) {
    Py_ssize_t size = PySequence_Fast_GET_SIZE(seq);
    if (size > n) raise_format(PyExc_ValueError, msg::too_many_unpack, n);
    if (size < n) raise_format(PyExc_ValueError, msg::too_few_unpack, size, size == 1 ? "" : "s");
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(items[i]);
    return;
  }
  Ref it = check(PyObject_GetIter(seq));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyIter_Next(it.get());
    if (!item) {
      if (PyErr_Occurred()) throw_error();
      raise_format(PyExc_ValueError, msg::too_few_unpack, i, i == 1 ? "" : "s");
    }
    out[i] = Ref::steal(item);
  }
  // After n items, one more is pulled to detect extras, so an iterator yielding three items for n
  // 2 is consumed three times and fails.
  PyObject* extra = PyIter_Next(it.get());
  if (extra) {
    Py_DECREF(extra);
    raise_format(PyExc_ValueError, msg::too_many_unpack, n);
  }
  // A null result with an error set means the probe for an extra item itself raised.
  if (PyErr_Occurred()) throw_error();
}

Py_ssize_t py_len(PyObject* o) {
  Py_ssize_t n = PyObject_Length(o);
  if (n < 0) throw_error();
  return n;
}

// ---------------------------------------------------------------------------
Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
  return check(PyObject_Vectorcall(callable, args.begin(), args.size(), nullptr));
}

Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<const Name*> kwnames) {
  Ref names = check(PyTuple_New(Py_ssize_t(kwnames.size())));
  Py_ssize_t k = 0;
  for (const Name* name : kwnames) PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(name->get()));
  // The last kwnames.size() entries of `args` are keyword values. Example: args {a, b, c} with
  // kwnames {x} passes a and b by position and c as x.
  size_t npos = args.size() - kwnames.size();
  return check(PyObject_Vectorcall(callable, args.begin(), npos, names.get()));
}

Ref call_method(PyObject* obj, const Name& name, std::initializer_list<PyObject*> args) {
  std::vector<PyObject*> stack;
  stack.reserve(args.size() + 1);
  // The object goes first in the array as `self`, which PyObject_VectorcallMethod requires.
  stack.push_back(obj);
  stack.insert(stack.end(), args.begin(), args.end());
  return check(PyObject_VectorcallMethod(name.get(), stack.data(), stack.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}

Ref get_attr(PyObject* obj, const Name& name) { return check(PyObject_GetAttr(obj, name.get())); }

}  // namespace qv
