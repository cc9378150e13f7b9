// Argument parsing with the package's exact messages, and the function object
// type that carries __defaults__, __annotations__ and a settable __qualname__
// (builtin functions cannot), is called by vectorcall and binds as a method.
#pragma once

#include "pyglue/glue.hpp"

#include <utility>
#include <vector>

namespace qv {

inline constexpr int kMaxParams = 8;

// A Python-visible signature: names in order, the first `required` without
// default. `func` is the name the messages use (the plain function name).
// `unknown_keywords_first` makes every keyword be checked for being a known
// name before any is checked for a clash with a positional argument, for the
// functions whose failure table orders the two checks that way.
struct Params {
  const char* func;
  int count;
  int required;
  const Name* names[kMaxParams];
  bool unknown_keywords_first = false;
};

// Argument values in parameter order; null where not given. Each value is a
// strong reference held until the Args goes: the conversions that follow the
// parse run Python code (`__int__`, `__float__`, `__buffer__`, ...), and a
// caller's keyword dict (a tp_new or tp_call can be handed the caller's own
// dict, as `_thread.start_new_thread` does) may be cleared by it.
class Args {
 public:
  Args() = default;
  Args(Args&& other) noexcept {
    for (int i = 0; i < kMaxParams; ++i) v_[i] = std::exchange(other.v_[i], nullptr);
  }
  Args& operator=(Args&&) = delete;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  ~Args() {
    for (PyObject* o : v_) Py_XDECREF(o);
  }

  // Borrowed from the Args: valid for as long as it lives.
  PyObject* operator[](int i) const { return v_[i]; }
  PyObject* get_or(int i, PyObject* fallback) const { return v_[i] ? v_[i] : fallback; }
  void set(int i, PyObject* o) { Py_XSETREF(v_[i], Py_NewRef(o)); }

 private:
  PyObject* v_[kMaxParams] = {};
};

// Positional then keyword arguments, checked in the order the package's
// functions have always checked them: too many positionals, then each keyword
// in turn (unknown, or already given by position), then a missing required
// argument, reported with its position as the count given. With
// `unknown_keywords_first`, every keyword is checked for being known before
// any is checked for a clash.
Args parse(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// The same for a tuple and a dict (tp_new, tp_call), which may be the caller's
// own dict; `storage` is scratch for the flattened values.
Args parse(const Params& params, PyObject* args, PyObject* kwds, std::vector<PyObject*>& storage);

// Function objects. `impl` receives the arguments after `self` has been split
// off for methods; `closure` is whatever the creator attached (or null).
struct Function;
using Impl = PyObject* (*)(Function* fn, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);

struct FunctionDef {
  const char* name;
  const char* qualname;
  const char* doc;        // null: no docstring
  Impl impl;
  PyTypeObject** method_of = nullptr;  // set for methods: the type `self` must have
};

struct Function {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const FunctionDef* def;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* defaults;
  PyObject* annotations;
  PyObject* dict;
  PyObject* closure;
};

// Make a function object of the current module. The references passed in are
// borrowed; null leaves an attribute None (defaults, annotations, closure).
Ref make_function(const FunctionDef& def, PyObject* defaults = nullptr, PyObject* annotations = nullptr,
                  PyObject* closure = nullptr);
bool is_function(PyObject* o);
// The function object's own implementation, for "is this still our method?".
const FunctionDef* function_def(PyObject* o);

// Ready the function type (once per module, during start-up).
void setup_function_type();

}  // namespace qv
