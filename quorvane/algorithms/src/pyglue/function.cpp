// Argument parsing and the package's function object type.
#include "pyglue/function.hpp"
#include "pyglue/module.hpp"

#include <structmember.h>

#include <string>

#if PY_VERSION_HEX < 0x030C0000
// Before Python 3.12 the member type and flag names in structmember.h have other spellings, so
// these map the newer names used in fn_members onto them.
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

namespace qv {

namespace {

// Picks the wording from the count given: below `required` it names the minimum, otherwise the
// maximum, and "exactly" when the two agree. With required 2 and count 3, one argument gives
// "takes at least 2 positional arguments (1 given)" and four give "takes at most 3 positional
// arguments (4 given)". An expected count of 1 drops the plural "s".
[[noreturn]] void raise_argtuple(const Params& p, Py_ssize_t given) {
  const char* more_or_less;
  Py_ssize_t expected;
  if (given < p.required) {
    expected = p.required;
    more_or_less = "at least";
  } else {
    expected = p.count;
    more_or_less = "at most";
  }
  if (p.required == p.count) more_or_less = "exactly";
  raise_format(PyExc_TypeError, msg::argtuple, p.func, more_or_less, expected, expected == 1 ? "" : "s", given);
}

// Compare a keyword with a parameter name: identity first (interned names),
// then string equality.
bool same_name(PyObject* key, const Name* name) {
  // The names are interned, so a keyword that came from the same interned string matches by
  // pointer and needs no string comparison.
  PyObject* n = name->get();
  if (key == n) return true;
  if (!PyUnicode_Check(key)) return false;
  int eq = PyUnicode_Compare(key, n);
  // PyUnicode_Compare also returns -1 for "less than", so only a set error tells a failure apart
  // from an ordinary mismatch.
  if (eq == -1 && PyErr_Occurred()) throw_error();
  return eq == 0;
}

// The parameter a keyword names; raises for a keyword that is no string or
// names no parameter.
int keyword_index(const Params& p, PyObject* key) {
  // A non-string keyword is refused before any name is tried.
  if (!PyUnicode_Check(key)) raise_format(PyExc_TypeError, msg::kw_not_string, p.func);
  // The first pass compares pointers only, so an interned keyword matches without running a string
  // comparison. The second pass falls back to equality for keywords built some other way.
  for (int i = 0; i < p.count; ++i)
    if (key == p.names[i]->get()) return i;
  for (int i = 0; i < p.count; ++i)
    if (same_name(key, p.names[i])) return i;
  raise_format(PyExc_TypeError, msg::unexpected_kw, p.func, key);
}

}  // namespace

Args parse(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args out;
  // Too many positional arguments are reported before any keyword is looked at.
  if (nargs > p.count) raise_argtuple(p, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out.set(int(i), args[i]);
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // This pre-pass discards the indices. It runs only so that an unknown or non-string keyword
  // raises before the loop below can report a clash with a positional argument.
  if (p.unknown_keywords_first)
    for (Py_ssize_t k = 0; k < nkw; ++k) keyword_index(p, PyTuple_GET_ITEM(kwnames, k));
  // Every keyword in turn: it must be a string naming a parameter that no
  // positional argument filled.
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    int found = keyword_index(p, key);
    // An index below `nargs` belongs to a parameter that a positional argument already filled.
    if (found < nargs) raise_format(PyExc_TypeError, msg::duplicate_kw, p.func, key);
    // Keyword values follow the positional ones in the vectorcall array, so the value for keyword
    // k sits at args[nargs + k].
    out.set(found, args[nargs + k]);
  }
  // A missing required argument is reported with its position as the count given.
  for (int i = int(nargs); i < p.required; ++i)
    if (!out[i]) raise_argtuple(p, i);
  return out;
}

// Builds the same flat layout the vectorcall form expects. The tuple's items come first, borrowed
// from the tuple, then the dict's values, with a names tuple in the same order.
Args parse(const Params& p, PyObject* args, PyObject* kwds, std::vector<PyObject*>& storage) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  PyObject** items = reinterpret_cast<PyTupleObject*>(args)->ob_item;
  storage.assign(items, items + nargs);
  // With no dict, or an empty one, there are no keywords, so no names tuple is made.
  if (!kwds || PyDict_GET_SIZE(kwds) == 0) return parse(p, storage.data(), nargs, nullptr);
  // The names and values are held from the moment they are read: nothing in
  // this loop runs Python code, but making the names tuple can (a collection
  // runs finalizers), and the dict may be the caller's own.
  std::vector<Ref> keys, values;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwds, &pos, &key, &value)) {
    keys.push_back(Ref::borrow(key));
    values.push_back(Ref::borrow(value));
  }
  Ref kwnames = check(PyTuple_New(Py_ssize_t(keys.size())));
  for (size_t k = 0; k < keys.size(); ++k) {
    // The tuple takes over the key references. The values stay owned by `values` until this
    // function returns, which outlasts the parse that copies them into Args.
    PyTuple_SET_ITEM(kwnames.get(), Py_ssize_t(k), keys[k].release());
    storage.push_back(values[k].get());
  }
  return parse(p, storage.data(), nargs, kwnames.get());
}

// ---------------------------------------------------------------------------
namespace {

// Null until setup_function_type runs once; is_function relies on that to answer false before
// then.
PyTypeObject* function_type = nullptr;

// Ordinary calls reach this through tp_call as well, so it is the single entry point. A method
// receives `self` as the first positional argument, checked against the type its FunctionDef
// names.
PyObject* fn_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* fn = reinterpret_cast<Function*>(callable);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* self = nullptr;
  if (fn->def->method_of) {
    if (nargs < 1) {
      // str() of a str subclass runs its __str__, which may rebind __qualname__.
      Ref qualname = Ref::borrow(fn->qualname);
      PyErr_Format(PyExc_TypeError, "unbound method %.200S() needs an argument", qualname.get());
      return nullptr;
    }
    self = args[0];
    PyTypeObject* type = *fn->def->method_of;
    if (!PyObject_TypeCheck(self, type)) {
      PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%s' object",
                   fn->def->name, type->tp_name, Py_TYPE(self)->tp_name);
      return nullptr;
    }
    // The implementation sees only the remaining arguments. Keyword values still follow them at
    // the same relative offsets, because `args` and `nargs` move together.
    ++args;
    --nargs;
  }
  return fn->def->impl(fn, self, args, nargs, kwnames);
}

// Looked up on the class, or with None as the instance, the function comes back unbound. On an
// instance it becomes a bound method.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// Instances of a heap type hold a reference to their type, so the type is visited too.
int fn_traverse(PyObject* o, visitproc visit, void* arg) {
  auto* fn = reinterpret_cast<Function*>(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(fn->name);
  Py_VISIT(fn->qualname);
  Py_VISIT(fn->module);
  Py_VISIT(fn->doc);
  Py_VISIT(fn->defaults);
  Py_VISIT(fn->annotations);
  Py_VISIT(fn->dict);
  Py_VISIT(fn->closure);
  return 0;
}

int fn_clear(PyObject* o) {
  auto* fn = reinterpret_cast<Function*>(o);
  Py_CLEAR(fn->name);
  Py_CLEAR(fn->qualname);
  Py_CLEAR(fn->module);
  Py_CLEAR(fn->doc);
  Py_CLEAR(fn->defaults);
  Py_CLEAR(fn->annotations);
  Py_CLEAR(fn->dict);
  Py_CLEAR(fn->closure);
  return 0;
}

// The object is untracked before its fields are cleared so the collector never visits a
// half-cleared object. The type is read first because the instance's own reference to it is
// dropped only after the memory is freed.
void fn_dealloc(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  fn_clear(o);
  tp->tp_free(o);
  Py_DECREF(tp);
}

PyObject* fn_repr(PyObject* o) {
  auto* fn = reinterpret_cast<Function*>(o);
  return PyUnicode_FromFormat("<function %U at %p>", fn->qualname, o);
}

// Settable attributes that must keep their type.
int set_str(PyObject** slot, PyObject* value, const char* what) {
  // Deleting the attribute (a null value) is refused with the same TypeError as a non-string.
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_XSETREF(*slot, Py_NewRef(value));
  return 0;
}

PyObject* get_name(PyObject* o, void*) { return Py_NewRef(reinterpret_cast<Function*>(o)->name); }
int set_name(PyObject* o, PyObject* v, void*) { return set_str(&reinterpret_cast<Function*>(o)->name, v, "__name__"); }
PyObject* get_qualname(PyObject* o, void*) { return Py_NewRef(reinterpret_cast<Function*>(o)->qualname); }
int set_qualname(PyObject* o, PyObject* v, void*) {
  return set_str(&reinterpret_cast<Function*>(o)->qualname, v, "__qualname__");
}
PyObject* get_doc(PyObject* o, void*) { return Py_NewRef(reinterpret_cast<Function*>(o)->doc); }
int set_doc(PyObject* o, PyObject* v, void*) {
  // Deleting __doc__ leaves None rather than an empty slot.
  Py_XSETREF(reinterpret_cast<Function*>(o)->doc, Py_NewRef(v ? v : Py_None));
  return 0;
}
PyObject* get_defaults(PyObject* o, void*) { return Py_NewRef(reinterpret_cast<Function*>(o)->defaults); }
int set_defaults(PyObject* o, PyObject* v, void*) {
  if (v == nullptr) v = Py_None;
  if (v != Py_None && !PyTuple_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  Py_XSETREF(reinterpret_cast<Function*>(o)->defaults, Py_NewRef(v));
  return 0;
}
PyObject* get_annotations(PyObject* o, void*) {
  auto* fn = reinterpret_cast<Function*>(o);
  // Created on first read and kept, so mutations through the returned dict persist and later reads
  // return the same dict.
  if (fn->annotations == Py_None) {
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    Py_SETREF(fn->annotations, d);
  }
  return Py_NewRef(fn->annotations);
}
int set_annotations(PyObject* o, PyObject* v, void*) {
  if (v == nullptr) v = Py_None;
  if (v != Py_None && !PyDict_Check(v)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(reinterpret_cast<Function*>(o)->annotations, Py_NewRef(v));
  return 0;
}

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `__dictoffset__` and `__vectorcalloffset__` are the member names PyType_FromSpec reads to set
// the instance dict offset and the vectorcall offset. Without them, `dict` and `vectorcall` would
// be ignored by the type machinery.
PyMemberDef fn_members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(Function, module), 0, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Function, dict), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// PyVectorcall_Call routes tuple-and-dict calls through the per-instance vectorcall pointer, so
// both call styles end in fn_vectorcall.
PyType_Slot fn_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_getset, fn_getset},
    {Py_tp_members, fn_members},
    {0, nullptr},
};

}  // namespace

void setup_function_type() {
  // The function type is made once.
  if (function_type) return;
  // One function type per module, named after it, so that the modules share
  // nothing at run time.
  static std::string name;
  name = std::string(this_module().full_name) + ".function";
  PyType_Spec spec{
      .name = name.c_str(),
      .basicsize = int(sizeof(Function)),
      .itemsize = 0,
      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
               Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      .slots = fn_slots,
  };
  // The owning reference is kept in `function_type` for the rest of the process.
  function_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)).release());
}

Ref make_function(const FunctionDef& def, PyObject* defaults, PyObject* annotations, PyObject* closure) {
  setup_function_type();
  auto* fn = PyObject_GC_New(Function, function_type);
  if (!fn) throw_error();
  fn->vectorcall = fn_vectorcall;
  fn->def = &def;
  // Every object slot is null or a valid reference before `owner` takes the object. If a later
  // allocation throws, deallocation can then clear the slots without touching garbage.
  fn->name = fn->qualname = fn->module = fn->doc = nullptr;
  fn->defaults = Py_NewRef(defaults ? defaults : Py_None);
  fn->annotations = Py_NewRef(annotations ? annotations : Py_None);
  fn->dict = nullptr;
  fn->closure = Py_XNewRef(closure);
  Ref owner = Ref::steal(reinterpret_cast<PyObject*>(fn));
  // The name is interned, as keyword_index's pointer comparison favours, while the other strings
  // are not.
  fn->name = PyUnicode_InternFromString(def.name);
  fn->qualname = PyUnicode_FromString(def.qualname);
  fn->module = PyUnicode_FromString(this_module().full_name);
  fn->doc = def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
  if (!fn->name || !fn->qualname || !fn->module || !fn->doc) throw_error();
  // Tracking starts only after all fields are filled, so the collector never traverses a partly
  // built object.
  PyObject_GC_Track(fn);
  return owner;
}

// An exact type test suffices because the type cannot be subclassed.
bool is_function(PyObject* o) { return function_type && Py_IS_TYPE(o, function_type); }

const FunctionDef* function_def(PyObject* o) {
  return is_function(o) ? reinterpret_cast<Function*>(o)->def : nullptr;
}

}  // namespace qv
