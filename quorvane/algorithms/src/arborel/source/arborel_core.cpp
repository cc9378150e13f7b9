// Module arborel_core: the paths of a spanning tree between differently
// labelled vertices, the subgraph they form, cutting its heaviest edges, and
// flooding each label over the part of the tree that it reaches.
#include "graph/graph_wrapper.hpp"
#include "pyglue/buffer.hpp"
#include "pyglue/function.hpp"
#include "pyglue/module.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pinned.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

namespace {

using namespace qv;
namespace gw = qv::graph;

const Name kNp("np"), kConnections("connections_sparse"), kWeights("weights_sparse"), kLabels("labels"),
    kStart("start"), kBombNode("bomb_node"), kPath("path"), kNode("node"), kLabel("label"), kVisited("visited"),
    kCurrentStart("current_start"), kVisitedPaths("visited_paths"), kToNumpy("to_numpy"),
    kToNumpyAll("to_numpy_all"), kPop("pop"), kAppend("append"), kCopy("copy"), kIndex("index"),
    kExtend("extend");
const Name kFindPaths("find_all_paths_with_labels"), kExplore("explore_graph_recursive"),
    kSubgraph("find_subgraph_with_labels"), kMakeLabels("make_labels"), kClusterize("clusterize");

// Module constants: kept for the life of the process, never released.
PyObject* g_one = nullptr;
PyObject* g_no_bomb = nullptr;   // -1, the bomb node explore_graph_recursive starts with
PyObject* g_defaults = nullptr;  // (-1, None) of find_all_paths_with_labels
// The functions as bound at import: while the namespace still holds them, the
// nested steps of a search or flood may run here instead of through a call.
PyObject* g_find_paths_at_import = nullptr;
PyObject* g_make_labels_at_import = nullptr;
PyObject* g_explore_at_import = nullptr;
// Calls that module code made to something rebound in place of one of the
// module's functions: whatever such a callee returns may also be held, and
// changed later, by Python code.
uint64_t g_calls_out = 0;
PyTypeObject* g_scope_type = nullptr;

constexpr BufferSpec kLabelsIn = buffer_spec<int8_t>("int8_t", 1);
constexpr BufferSpec kLabelsOut = buffer_spec<int8_t>("int8_t", 1, /*writable=*/true);
constexpr BufferSpec kNeighboursIn = buffer_spec<int64_t>("ITYPE_t", 1);

// Traceback entries added for the nested steps that a failure unwinds through
// (one per step, as nested calls would leave them), up to this many: beyond
// it they tell nothing more and only cost memory.
constexpr size_t kMaxNestedEntries = 10000;

void add_nested_entries(const char* funcname, size_t nested) {
  add_traceback_repeated(funcname, std::min(nested, kMaxNestedEntries));
}

// ---------------------------------------------------------------------------
// Shared argument rules and small helpers.

// `labels`: a numpy.ndarray (or subclass) or None by the common rule.
void labels_arg(PyObject* labels) {
  arg_type_test(labels, ndarray_type(), "labels", /*none_allowed=*/true, /*exact=*/false);
}
// The functions that index `labels` before anything could fail on None refuse
// it at once, with the wrong-type message.
void labels_arg_not_none(PyObject* labels) {
  arg_type_test(labels, ndarray_type(), "labels", /*none_allowed=*/false, /*exact=*/false);
}

// Whether acquiring a buffer of `o` and indexing it with an int run NumPy's own
// C code, so that doing either once or once per nested step cannot be told
// apart (a Python subclass may define __buffer__ or __getitem__).
bool ndarray_like(PyObject* o) {
  if (!numpy_export(o)) return false;
  PyMappingMethods* m = Py_TYPE(o)->tp_as_mapping;
  return m && m->mp_subscript == PyArray_Type.tp_as_mapping->mp_subscript;
}

// A by-name `to_numpy(v)` on `obj` can only copy our own storage: `obj` is
// exactly the module's type (its methods cannot be replaced, it has no
// instance dict) and NumPy is bound as at start-up.
gw::Container* own_storage(PyObject* obj, int64_t v, gw::DataType dtype) {
  if (!Py_IS_TYPE(obj, gw::type()) || !gw::to_numpy_is_native()) return nullptr;
  gw::Container* c = gw::as_container(obj);
  if (!c->has_vertex(v) || c->dtype != uint32_t(dtype)) return nullptr;
  return c;
}

// An exact 1-D array of native-order `type_num` elements: reading it in
// place is what indexing it would give.
PyArrayObject* plain_array(PyObject* o, int type_num) {
  if (!PyArray_CheckExact(o)) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != type_num || !PyArray_ISNOTSWAPPED(a)) return nullptr;
  return a;
}

template <class T>
T array_item(PyArrayObject* a, npy_intp i) {
  return load<T>(PyArray_BYTES(a) + i * PyArray_STRIDE(a, 0));
}

int32_t narrow_to_int32(int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX) raise(PyExc_OverflowError, msg::int_too_large);
  return int32_t(v);
}

// The value of an exact int, if it fits 64 bits.
bool exact_int_value(PyObject* o, int64_t* out) {
  if (!PyLong_CheckExact(o)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw_error();
  if (overflow) return false;
  *out = v;
  return true;
}

// obj.name(arg), by name, as the interpreter calls a method.
Ref call_method1(PyObject* obj, const Name& name, PyObject* arg) {
  PyObject* stack[2] = {obj, arg};
  return check(PyObject_VectorcallMethod(name.get(), stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `conn.to_numpy(v)` for a search that reads the neighbours one position at a
// time, with Python code run in between. Where nothing can change them, they
// are appended to `copies`, `*count` is set and null is returned: our own
// container's storage (to_numpy's array would be a copy nobody else holds)
// or a plain int64 array nobody else holds. Otherwise the to_numpy result is
// returned, for the caller to hold and read as it stands at each position.
// `index` is v as an int, or null to make one only where to_numpy is called.
// Inlined into both searches' step into a vertex, the path it runs most.
[[gnu::always_inline]] inline Ref fetch_neighbours(PyObject* conn, int32_t v, PyObject* index,
                                                   std::vector<int64_t>& copies, Py_ssize_t* count) {
  if (gw::Container* c = own_storage(conn, v, gw::INT64)) {
    *count = c->sizes[v];
    copies.insert(copies.end(), c->ints(v), c->ints(v) + c->sizes[v]);
    return Ref();
  }
  Ref made;
  if (!index) index = (made = py_int(v)).get();
  Ref result = call_method1(conn, kToNumpy, index);
  PyArrayObject* a = plain_array(result.get(), NPY_INT64);
  if (!a || !unreachable(result.get())) return result;
  npy_intp n = PyArray_DIM(a, 0);
  size_t at = copies.size();
  copies.resize(at + size_t(n));
  for (npy_intp k = 0; k < n; ++k) copies[at + size_t(k)] = array_item<int64_t>(a, k);
  *count = n;
  return Ref();
}

// list.extend(items), for results that may be any iterable.
void extend(PyObject* list, PyObject* items) {
#if PY_VERSION_HEX >= 0x030D0000
  check_status(PyList_Extend(list, items));
#else
  call_method(list, kExtend, {items});
#endif
}

// "Truth of a == b" and "truth of a != b" as the interpreter evaluates them.
bool py_compare(PyObject* a, PyObject* b, int op) {
  Ref r = check(PyObject_RichCompare(a, b, op));
  return to_bool(r.get());
}

[[noreturn]] void list_index_error() { raise(PyExc_IndexError, "list index out of range"); }

// Each nested call of recursive_explore passes the interpreter's recursion
// guard, as a call through the interpreter would.
class RecursionGuard {
 public:
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while calling a Python object")) throw_error();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// ---------------------------------------------------------------------------
// The label array as the functions read and write it. Between two accesses
// Python code may run (a by-name method, a rebound function, a finalizer that
// an allocation sets off) and resize the array, so its data pointer, length
// and stride are read from the array at every access, never kept. What its
// memory belongs to is pinned (OwnerPin): the array at the root of a view's
// bases is held, so that NumPy refuses to resize it, and an np.memmap's mmap
// cannot be closed. A labels type that exports its buffer through Python
// code (a `__buffer__`) is read through the export taken here, which it must
// keep in place, and written only through an acquisition taken with no
// Python code run since (the outermost flood level's, or each nested level's
// own, as the nested calls would).
// `like_ndarray()` tells whether its buffer and indexing are both NumPy's own.

class Labels {
 public:
  Labels(PyObject* obj, const BufferSpec& spec)
      : obj_(Ref::borrow(obj)), buf_(obj, spec), live_(obj != Py_None && numpy_export(obj)),
        like_(obj != Py_None && ndarray_like(obj)) {
    if (obj != Py_None) pin_.pin_reader(obj, live_);
  }
  Labels(const Labels&) = delete;
  Labels& operator=(const Labels&) = delete;

  PyObject* object() const { return obj_.get(); }
  bool like_ndarray() const { return like_; }
  // Exported through Python code: not read through NumPy's own fields.
  bool exported() const { return !live_; }
  Py_ssize_t size() const { return live_ ? PyArray_DIM(array(), 0) : buf_.shape(0); }
  int8_t at(Py_ssize_t i) const {
    if (!live_) {
      Py_ssize_t n = buf_.shape(0);
      if (i < 0 || i >= n) raise_index(i, n);
      return load<int8_t>(buf_.data() + i * buf_.stride(0));
    }
    PyArrayObject* a = array();
    npy_intp n = PyArray_DIM(a, 0);
    if (i < 0 || i >= n) raise_index(i, n);
    return load<int8_t>(PyArray_BYTES(a) + i * PyArray_STRIDE(a, 0));
  }
  // Only before any Python code has run since the labels were taken, where
  // they are not NumPy's own export.
  void set_at(Py_ssize_t i, int8_t v) const {
    if (!live_) {
      Py_ssize_t n = buf_.shape(0);
      if (i < 0 || i >= n) raise_index(i, n);
      return store<int8_t>(buf_.data() + i * buf_.stride(0), v);
    }
    PyArrayObject* a = array();
    // Made read-only since it was taken: refused as taking it now would be.
    if (!PyArray_ISWRITEABLE(a)) View1D<int8_t>(obj_.get(), kLabelsOut);
    npy_intp n = PyArray_DIM(a, 0);
    if (i < 0 || i >= n) raise_index(i, n);
    store<int8_t>(PyArray_BYTES(a) + i * PyArray_STRIDE(a, 0), v);
  }

 private:
  // The array as it is now; one that Python code reshaped to another rank
  // fails as taking it now would.
  PyArrayObject* array() const {
    auto* a = reinterpret_cast<PyArrayObject*>(obj_.get());
    if (PyArray_NDIM(a) != 1) raise_format(PyExc_ValueError, msg::wrong_ndim, 1, PyArray_NDIM(a));
    return a;
  }

  Ref obj_;
  Buffer buf_;
  bool live_;  // read through NumPy's own fields
  bool like_;
  OwnerPin pin_;
};

// ---------------------------------------------------------------------------
// Marks of the vertices on the path a search stands on, a bitmap that grows
// with the vertices the search enters (never with the length of `labels`).
// One bitmap is kept for the process and lent to one search at a time; it
// covers the first kPoolVertices vertices (4 MiB at most), and a search keeps
// the marks of vertices beyond them, or all of its marks while the bitmap is
// lent (a rebound function re-entering the module, at most as deep as the
// interpreter's recursion allows), in a hash set. Searches clear their marks
// as they leave, so the bitmap goes back clear.

constexpr int32_t kPoolVertices = int32_t(1) << 25;
std::vector<uint64_t> g_mark_pool;
bool g_mark_pool_lent = false;

class PathMarks {
 public:
  PathMarks() = default;
  PathMarks(const PathMarks&) = delete;
  PathMarks& operator=(const PathMarks&) = delete;
  ~PathMarks() {
    if (pool_) g_mark_pool_lent = false;
  }
  void acquire() {
    if (g_mark_pool_lent) return;
    g_mark_pool_lent = pool_ = true;
  }
  // Vertices given here are not negative.
  bool test(int32_t v) const {
    if (pool_ && v < kPoolVertices) {
      size_t w = size_t(v) >> 6;
      return w < g_mark_pool.size() && (g_mark_pool[w] >> (v & 63) & 1) != 0;
    }
    return !set_.empty() && set_.count(v) != 0;
  }
  void set(int32_t v) {
    if (pool_ && v < kPoolVertices) {
      size_t w = size_t(v) >> 6;
      if (w >= g_mark_pool.size())
        g_mark_pool.resize(std::min(std::max(w + 1, 2 * g_mark_pool.size()), size_t(kPoolVertices) >> 6), 0);
      g_mark_pool[w] |= uint64_t(1) << (v & 63);
    } else {
      set_.insert(v);
    }
  }
  void reset(int32_t v) {
    if (pool_ && v < kPoolVertices) {
      size_t w = size_t(v) >> 6;
      if (w < g_mark_pool.size()) g_mark_pool[w] &= ~(uint64_t(1) << (v & 63));
    } else {
      set_.erase(v);
    }
  }

 private:
  bool pool_ = false;
  std::unordered_set<int32_t> set_;
};

// ---------------------------------------------------------------------------
// find_all_paths_with_labels as one search over an explicit stack. Each level
// is one call of the function (one vertex), entered in the order of the nested
// calls; the paths come out in depth-first order into one list, which is what
// splicing each nested result into its caller's gives.
//
// Fast form (the usual case): the path is kept as native vertices and turned
// into lists only for the paths found. It holds while the labels type uses
// NumPy's own buffer and indexing, the starting path is a fresh list of exact
// ints and no path has been handed to a rebound callee. Otherwise every level
// keeps its current_path as a list of its own and compares as Python does;
// a search switches to that form when it first hands a path out, since the
// callee may keep and change it.
class PathSearch {
 public:
  PathSearch(PyObject* conn, const Labels& labels, int32_t bomb)
      : conn_(conn), labels_obj_(labels.object()), labels_(labels), bomb_(bomb) {}
  ~PathSearch() { clear_marks(); }
  PathSearch(const PathSearch&) = delete;
  PathSearch& operator=(const PathSearch&) = delete;

  // One outermost call after its argument checks; `path` is the caller's or None.
  Ref run(int32_t start, PyObject* path);

 private:
  // A level's neighbours: the array that to_numpy returned, held (its
  // memory pinned) and read at each position as it stands then, since the
  // nested calls for the earlier positions may have changed it; or a copy,
  // where nothing can change them (to_numpy would only have copied our own
  // storage, or nobody else holds the array it returned).
  struct Level {
    int32_t v;
    Py_ssize_t i, count;
    bool stored;  // in copies_ (else the array at arrays_.back())
    size_t at;    // where in copies_ they start
  };
  struct Faithful {  // the exact form: the level's own current_path
    Ref path;
    View1D<int8_t> labels;  // its own acquisition, where the labels type has one
  };

  void enter(int32_t v, bool outermost);
  void leave();
  void load_neighbours(int32_t v, Level& level);
  bool on_path(int32_t nb);
  bool same_label_as_first(int8_t label);
  bool differs_from_first(int32_t v);
  Ref materialize(size_t entered, const int32_t* v);
  void call_bound(int32_t nb);
  void go_faithful();
  void clear_marks();
  PyObject* level_path() const { return faithful_.back().path.get(); }

  PyObject* conn_;
  PyObject* labels_obj_;
  const Labels& labels_;
  int32_t bomb_;
  Ref result_, cp0_;
  bool fast_ = false, reacquire_ = false;
  int64_t first_ = 0;  // fast: the value of cp0_[0]
  PathMarks marks_;
  std::vector<int64_t> prefix_outside_;  // fast: values of cp0_ that are no int32 vertex
  std::vector<int32_t> prefix_marked_;
  std::vector<int32_t> path_;  // fast: the vertices entered below the outermost
  std::vector<Level> levels_;
  std::deque<Faithful> faithful_;
  std::vector<int64_t> copies_;
  std::vector<Pinned<int64_t, 1>> arrays_;
  size_t depth_ = 1;  // calls active, for the traceback of a failure
};

Ref PathSearch::run(int32_t start, PyObject* path) {
  result_ = check(PyList_New(0));
  Ref tail = check(PyList_New(1));
  PyList_SET_ITEM(tail.get(), 0, py_int(start).release());
  if (path == Py_None) {
    cp0_ = std::move(tail);
  } else {
    cp0_ = check(PyNumber_Add(path, tail.get()));
    exact_type_test(cp0_.get(), &PyList_Type, "list");
  }
  if (bomb_ != -1 && start == bomb_) return std::move(result_);

  // `path + [start]` of an exact list is a list that nobody else holds.
  reacquire_ = !labels_.like_ndarray();
  fast_ = !reacquire_ && (path == Py_None || PyList_CheckExact(path));
  Py_ssize_t n0 = PyList_GET_SIZE(cp0_.get());
  std::vector<int64_t> prefix;
  for (Py_ssize_t k = 0; fast_ && k < n0; ++k) {
    int64_t v;
    if (exact_int_value(PyList_GET_ITEM(cp0_.get(), k), &v))
      prefix.push_back(v);
    else
      fast_ = false;
  }
  if (fast_) {
    first_ = prefix[0];  // n0 >= 1: the list ends with start
    marks_.acquire();
    for (int64_t v : prefix) {
      if (v >= 0 && v <= INT32_MAX) {
        marks_.set(int32_t(v));
        prefix_marked_.push_back(int32_t(v));
      } else {
        prefix_outside_.push_back(v);
      }
    }
  }

  try {
    enter(start, /*outermost=*/true);
    while (!levels_.empty()) {
      Level& top = levels_.back();
      if (top.i >= top.count) {
        leave();
        continue;
      }
      Py_ssize_t i = top.i++;
      int64_t raw;
      if (top.stored) {
        raw = copies_[top.at + size_t(i)];
      } else {
        Pinned<int64_t, 1>& array = arrays_.back();
        array.refresh();
        if (i >= array.size()) raise_index(i, array.size());
        raw = array[i];
      }
      // The neighbour is held as a C int: its low 32 bits.
      int32_t nb = int32_t(uint32_t(uint64_t(raw)));
      if (on_path(nb)) continue;
      if (same_label_as_first(labels_.at(nb))) continue;
      // A nested call: the namespace decides what runs.
      PyObject* bound = peek_global(kFindPaths);
      if (bound && bound == g_find_paths_at_import) {
        depth_ = levels_.size() + 1;
        enter(nb, /*outermost=*/false);
        depth_ = levels_.size();
      } else {
        call_bound(nb);
      }
    }
  } catch (const PyErrorSet&) {
    add_nested_entries("find_all_paths_with_labels", depth_ - 1);
    throw;
  }
  return std::move(result_);
}

// One call for vertex `v`: its current_path, the bomb and end tests, then its
// neighbours, which the main loop walks.
void PathSearch::enter(int32_t v, bool outermost) {
  if (!fast_) {
    Faithful f;
    if (outermost) {
      f.path = Ref::borrow(cp0_.get());
    } else {
      Ref tail = check(PyList_New(1));
      PyList_SET_ITEM(tail.get(), 0, py_int(v).release());
      f.path = check(PyNumber_Add(level_path(), tail.get()));
      exact_type_test(f.path.get(), &PyList_Type, "list");
    }
    if (reacquire_ && !outermost) f.labels = View1D<int8_t>(labels_obj_, kLabelsIn);
    faithful_.push_back(std::move(f));
  }
  bool pushed = false;
  try {
    if (!outermost && bomb_ != -1 && v == bomb_) {
      // The bomb node bars the way: no paths.
    } else if (labels_.at(v) > -1 && differs_from_first(v)) {
      Ref found;
      if (!fast_)
        found = Ref::borrow(level_path());
      else if (outermost)
        found = Ref::borrow(cp0_.get());
      else
        found = materialize(path_.size(), &v);
      check_status(PyList_Append(result_.get(), found.get()));
    } else {
      Level level{v, 0, 0, true, 0};
      load_neighbours(v, level);
      if (fast_ && !outermost) {
        path_.push_back(v);
        marks_.set(v);  // v has a label entry, so it is not negative
      }
      levels_.push_back(level);
      pushed = true;
    }
  } catch (...) {
    if (!fast_) faithful_.pop_back();
    throw;
  }
  if (!pushed && !fast_) faithful_.pop_back();
}

void PathSearch::leave() {
  if (levels_.back().stored)
    copies_.resize(levels_.back().at);
  else
    arrays_.pop_back();
  if (fast_) {
    if (levels_.size() > 1) {
      marks_.reset(path_.back());
      path_.pop_back();
    }
  } else {
    faithful_.pop_back();
  }
  levels_.pop_back();
  depth_ = std::max<size_t>(levels_.size(), 1);
}

// neighbors = connections_sparse.to_numpy(v), taken as a 1-D int64 buffer.
void PathSearch::load_neighbours(int32_t v, Level& level) {
  level.at = copies_.size();
  Ref array = fetch_neighbours(conn_, v, nullptr, copies_, &level.count);
  level.stored = !array;
  if (level.stored) return;
  PyObject* o = array.get();
  if (o == Py_None) py_len(o);  // "object of type 'NoneType' has no len()"
  require_ndarray(o);
  arrays_.emplace_back(o, kNeighboursIn);
  try {
    // len() of an exact ndarray is its first dimension; a subclass's may be
    // its own.
    level.count = PyArray_CheckExact(o) ? arrays_.back().size() : py_len(o);
  } catch (...) {
    arrays_.pop_back();
    throw;
  }
}

// `nb in current_path`.
bool PathSearch::on_path(int32_t nb) {
  if (!fast_) {
    Ref item = py_int(nb);
    Ref path = Ref::borrow(level_path());
    int r = PySequence_Contains(path.get(), item.get());
    check_status(r);
    return r != 0;
  }
  if (nb >= 0) return marks_.test(nb);
  return std::find(prefix_outside_.begin(), prefix_outside_.end(), int64_t(nb)) != prefix_outside_.end();
}

// `labels[nb] == labels[current_path[0]]`, the second read by indexing the
// array object (so a negative first vertex counts from the end).
bool PathSearch::same_label_as_first(int8_t label) {
  PyObject* first;
  if (fast_) {
    Py_ssize_t n = labels_.size();
    if (first_ >= -n && first_ < n) return label == labels_.at(first_ < 0 ? first_ + n : first_);
    first = PyList_GET_ITEM(cp0_.get(), 0);  // NumPy raises its IndexError
  } else {
    PyObject* path = level_path();
    if (PyList_GET_SIZE(path) == 0) list_index_error();
    first = PyList_GET_ITEM(path, 0);
  }
  Ref keep = Ref::borrow(first);
  Ref other = check(PyObject_GetItem(labels_obj_, first));
  Ref mine = py_int(label);
  return py_compare(mine.get(), other.get(), Py_EQ);
}

// `start != current_path[0]`.
bool PathSearch::differs_from_first(int32_t v) {
  if (fast_) return int64_t(v) != first_;
  PyObject* path = level_path();
  if (PyList_GET_SIZE(path) == 0) list_index_error();
  Ref first = Ref::borrow(PyList_GET_ITEM(path, 0));
  Ref mine = py_int(v);
  return py_compare(mine.get(), first.get(), Py_NE);
}

// The fast form's path as a new list: cp0_'s items, the first `entered`
// vertices entered below the outermost level and, where given, `*v`.
Ref PathSearch::materialize(size_t entered, const int32_t* v) {
  Py_ssize_t n0 = PyList_GET_SIZE(cp0_.get());
  Ref list = check(PyList_New(n0 + Py_ssize_t(entered) + (v ? 1 : 0)));
  for (Py_ssize_t k = 0; k < n0; ++k) PyList_SET_ITEM(list.get(), k, Py_NewRef(PyList_GET_ITEM(cp0_.get(), k)));
  Py_ssize_t k = n0;
  for (size_t j = 0; j < entered; ++j) PyList_SET_ITEM(list.get(), k++, py_int(path_[j]).release());
  if (v) PyList_SET_ITEM(list.get(), k, py_int(*v).release());
  return list;
}

// Every level gets the list that the nested calls would have made for it;
// none of them has been seen outside the search yet.
void PathSearch::go_faithful() {
  for (size_t k = 0; k < levels_.size(); ++k) {
    Faithful f;
    f.path = k == 0 ? Ref::borrow(cp0_.get()) : materialize(k, nullptr);
    faithful_.push_back(std::move(f));
  }
  clear_marks();
  path_.clear();
  fast_ = false;
}

// A nested call to whatever the namespace binds now, by keyword, its paths
// spliced in order.
void PathSearch::call_bound(int32_t nb) {
  Ref f = lookup_global(kFindPaths);
  ++g_calls_out;
  if (fast_) go_faithful();
  Ref start = py_int(nb), bomb = py_int(bomb_);
  Ref path = Ref::borrow(level_path());
  Ref paths = call_kw(f.get(), {conn_, labels_obj_, start.get(), bomb.get(), path.get()},
                      {&kConnections, &kLabels, &kStart, &kBombNode, &kPath});
  extend(result_.get(), paths.get());
}

void PathSearch::clear_marks() {
  for (int32_t v : prefix_marked_) marks_.reset(v);
  for (int32_t v : path_) marks_.reset(v);
  prefix_marked_.clear();
}

// The search from `start` as a call of find_all_paths_with_labels made from
// module code: its failure carries that function's traceback entry.
Ref search_paths(PyObject* conn, const Labels& labels, int32_t start, int32_t bomb, PyObject* path) {
  PathSearch search(conn, labels, bomb);
  return search.run(start, path);
}

Ref search_paths_nested(PyObject* conn, const Labels& labels, int32_t start, int32_t bomb) {
  try {
    if (!labels.like_ndarray()) {
      // The labels type acquires buffers its own way: do it as the call would.
      Labels own(labels.object(), kLabelsIn);
      return search_paths(conn, own, start, bomb, Py_None);
    }
    return search_paths(conn, labels, start, bomb, Py_None);
  } catch (const PyErrorSet&) {
    add_traceback("find_all_paths_with_labels");
    throw;
  }
}

// ---------------------------------------------------------------------------
// The record that explore_graph_recursive shares with its inner function: the
// call's connections_sparse and the inner function itself (a reference cycle,
// so the type takes part in garbage collection).

struct Scope {
  PyObject_HEAD
  PyObject* connections_sparse;
  PyObject* recursive_explore;
};

int scope_traverse(PyObject* o, visitproc visit, void* arg) {
  auto* s = reinterpret_cast<Scope*>(o);
  Py_VISIT(Py_TYPE(o));
  Py_VISIT(s->connections_sparse);
  Py_VISIT(s->recursive_explore);
  return 0;
}

int scope_clear(PyObject* o) {
  auto* s = reinterpret_cast<Scope*>(o);
  Py_CLEAR(s->connections_sparse);
  Py_CLEAR(s->recursive_explore);
  return 0;
}

void scope_dealloc(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  PyObject_GC_UnTrack(o);
  scope_clear(o);
  tp->tp_free(o);
  Py_DECREF(tp);
}

PyType_Slot scope_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(scope_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(scope_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(scope_clear)},
    {0, nullptr},
};

Ref new_scope(PyObject* connections_sparse) {
  Scope* s = PyObject_GC_New(Scope, g_scope_type);
  if (!s) throw_error();
  s->connections_sparse = Py_NewRef(connections_sparse);
  s->recursive_explore = nullptr;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(s));
  return Ref::steal(reinterpret_cast<PyObject*>(s));
}

// ---------------------------------------------------------------------------
// recursive_explore(current_start, bomb_node, visited_paths, labels), the inner
// function. Its nested calls of itself run here on an explicit stack, each
// level passing the interpreter's recursion guard as the call would (so a
// cycle through two labels ends in RecursionError) without taking machine
// stack per level.

const Params kInnerParams{"recursive_explore", 4, 4, {&kCurrentStart, &kBombNode, &kVisitedPaths, &kLabels}};
constexpr const char* kInnerEntry = "explore_graph_recursive.recursive_explore";

class Exploration {
 public:
  Exploration(PyObject* conn, const Labels& labels, PyObject* visited_paths)
      : conn_(conn), labels_obj_(labels.object()), labels_(labels), visited_paths_(visited_paths),
        reacquire_(!labels.like_ndarray()) {}
  ~Exploration() {
    for (; guards_ > 0; --guards_) Py_LeaveRecursiveCall();
  }
  Exploration(const Exploration&) = delete;
  Exploration& operator=(const Exploration&) = delete;

  void run(int32_t start, int32_t bomb);

 private:
  struct Frame {
    int32_t bomb;
    Ref paths;
    Py_ssize_t i, count;
  };
  void enter(int32_t start, int32_t bomb);

  PyObject* conn_;
  PyObject* labels_obj_;
  const Labels& labels_;
  PyObject* visited_paths_;
  bool reacquire_;
  std::vector<Frame> frames_;
  std::deque<View1D<int8_t>> views_;  // the nested levels' own acquisitions
  size_t guards_ = 0;                 // nested levels inside the recursion guard
  size_t depth_ = 1;
};

void Exploration::run(int32_t start, int32_t bomb) {
  try {
    enter(start, bomb);
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      if (top.i >= top.count) {
        frames_.pop_back();
        if (!frames_.empty()) {
          if (reacquire_) views_.pop_back();
          Py_LeaveRecursiveCall();
          --guards_;
        }
        depth_ = std::max<size_t>(frames_.size(), 1);
        continue;
      }
      // paths may be a list the callee still holds and changes.
      if (top.i >= PyList_GET_SIZE(top.paths.get())) list_index_error();
      Ref path = Ref::borrow(PyList_GET_ITEM(top.paths.get(), top.i));
      ++top.i;
      int32_t bomb_here = top.bomb;
      if (path.get() == Py_None) raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
      exact_type_test(path.get(), &PyList_Type, "list");
      if (PyList_GET_SIZE(path.get()) < 2)
        raise(PyExc_ValueError, "find_all_paths_with_labels returned a path of fewer than two vertices");
      Ref last = Ref::borrow(PyList_GET_ITEM(path.get(), PyList_GET_SIZE(path.get()) - 1));
      int32_t end_node = to_int32(last.get());
      if (end_node == bomb_here) continue;
      // __int__ above may have run Python code: read the length again.
      if (PyList_GET_SIZE(path.get()) < 2) list_index_error();
      Ref new_bomb = Ref::borrow(PyList_GET_ITEM(path.get(), PyList_GET_SIZE(path.get()) - 2));
      // The nested call of recursive_explore, by keyword, through the guard.
      if (Py_EnterRecursiveCall(" while calling a Python object")) throw_error();
      ++guards_;
      depth_ = frames_.size() + 1;
      int32_t nested_bomb = to_int32(new_bomb.get());
      if (reacquire_) views_.emplace_back(labels_obj_, kLabelsIn);
      enter(end_node, nested_bomb);
    }
  } catch (const PyErrorSet&) {
    add_nested_entries(kInnerEntry, depth_ - 1);
    throw;
  }
}

// The body of one call up to its loop: the paths from `start`, kept in
// visited_paths.
void Exploration::enter(int32_t start, int32_t bomb) {
  Ref paths;
  PyObject* bound = peek_global(kFindPaths);
  if (bound && bound == g_find_paths_at_import) {
    paths = search_paths_nested(conn_, labels_, start, bomb);
  } else {
    Ref f = lookup_global(kFindPaths);
    ++g_calls_out;
    Ref s = py_int(start), b = py_int(bomb);
    paths = call_kw(f.get(), {conn_, labels_obj_, s.get(), b.get()}, {&kBombNode});
  }
  exact_type_test(paths.get(), &PyList_Type, "list");
  if (visited_paths_ == Py_None) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'extend'");
  extend(visited_paths_, paths.get());
  Py_ssize_t count = PyList_GET_SIZE(paths.get());
  frames_.push_back(Frame{bomb, std::move(paths), 0, count});
  depth_ = frames_.size();
}

PyObject* recursive_explore(Function* fn, PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard(kInnerEntry, [&] {
    Args a = parse(kInnerParams, args, nargs, kwnames);
    int32_t current_start = to_int32(a[0]);
    int32_t bomb = to_int32(a[1]);
    arg_type_test(a[2], &PyList_Type, "visited_paths", /*none_allowed=*/true, /*exact=*/true);
    labels_arg_not_none(a[3]);
    Labels labels(a[3], kLabelsIn);
    auto* scope = reinterpret_cast<Scope*>(fn->closure);
    if (!scope || !Py_IS_TYPE(fn->closure, g_scope_type) || !scope->connections_sparse)
      raise(PyExc_SystemError, "recursive_explore: its enclosing call's record is gone");
    Exploration exploration(scope->connections_sparse, labels, a[2]);
    exploration.run(current_start, bomb);
    Py_RETURN_NONE;
  });
}

const FunctionDef kInnerDef{"recursive_explore", "explore_graph_recursive.<locals>.recursive_explore", nullptr,
                            recursive_explore};

// ---------------------------------------------------------------------------
// find_all_paths_with_labels(connections_sparse, labels, start, bomb_node=-1,
// path=None) -> list of paths, each a new list of vertices.

const Params kFindPathsParams{
    "find_all_paths_with_labels", 5, 3, {&kConnections, &kLabels, &kStart, &kBombNode, &kPath}};

PyObject* find_all_paths_with_labels(Function*, PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return guard("find_all_paths_with_labels", [&] {
    Args a = parse(kFindPathsParams, args, nargs, kwnames);
    int32_t start = to_int32(a[2]);
    int32_t bomb = a[3] ? to_int32(a[3]) : -1;
    labels_arg_not_none(a[1]);
    PyObject* path = a.get_or(4, PyTuple_GET_ITEM(g_defaults, 1));
    Labels labels(a[1], kLabelsIn);
    return search_paths(a[0], labels, start, bomb, path).release();
  });
}

const FunctionDef kFindPathsDef{
    "find_all_paths_with_labels", "find_all_paths_with_labels",
    "find_all_paths_with_labels(connections_sparse, ndarray labels, int start, int bomb_node=-1, path=None)\n"
    "\n"
    "Find all paths from the starting node to nodes with labels greater than -1 using DFS algorithm.\n"
    "Stop searching a path if a node with the same label as the starting node is encountered,\n"
    "a node with label greater than -1 is reached, or the \"bomb node\" is visited.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "connections_sparse: GraphWrapper\n"
    "    Object that gives for each node the list of its neighbours.\n"
    "labels: np.ndarray\n"
    "    Array in which for each index that refers to node there is label information.\n"
    "start: int\n"
    "    Index of starting node.\n"
    "bomb_node: int, optional\n"
    "    Index of the bomb node. If visited, the search in this direction stops.\n"
    "    Defaults to -1, no bomb node.\n"
    "path: list, optional\n"
    "    Path at the current state of algorithm. Defaults to None.\n"
    "\n"
    "Returns\n"
    "----------\n"
    "List of all paths from the starting node to nodes with labels > -1\n",
    find_all_paths_with_labels};

// ---------------------------------------------------------------------------
// explore_graph_recursive(connections_sparse, labels, start) -> list of paths.

const Params kExploreParams{"explore_graph_recursive", 3, 3, {&kConnections, &kLabels, &kStart}};

PyObject* explore_graph_recursive(Function*, PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guard("explore_graph_recursive", [&] {
    Args a = parse(kExploreParams, args, nargs, kwnames);
    int32_t start = to_int32(a[2]);
    labels_arg_not_none(a[1]);
    Ref scope = new_scope(a[0]);
    View1D<int8_t> labels(a[1], kLabelsIn);
    Ref inner = make_function(kInnerDef, nullptr, nullptr, scope.get());
    reinterpret_cast<Scope*>(scope.get())->recursive_explore = Py_NewRef(inner.get());
    Ref all_paths = check(PyList_New(0));
    Ref current_start = py_int(start);
    {
      RecursionGuard nested;
      call_kw(inner.get(), {current_start.get(), g_no_bomb, all_paths.get(), a[1]},
              {&kCurrentStart, &kBombNode, &kVisitedPaths, &kLabels});
    }
    return all_paths.release();
  });
}

const FunctionDef kExploreDef{
    "explore_graph_recursive", "explore_graph_recursive",
    "explore_graph_recursive(connections_sparse, ndarray labels, int start)\n"
    "\n"
    "Explore the graph recursively by finding all paths from a starting node.\n"
    "After finding paths, recursively call the function for the end nodes of each path,\n"
    "passing the node before the end of each path as the \"bomb node\" to prevent backtracking.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "connections_sparse: GraphWrapper\n"
    "    Graph container that holds the adjacency lists.\n"
    "labels: np.ndarray\n"
    "    Array of labels for each node.\n"
    "start: int\n"
    "    Starting node.\n"
    "\n"
    "Returns\n"
    "----------\n"
    "List of all paths explored during the traversal.\n",
    explore_graph_recursive};

// ---------------------------------------------------------------------------
// make_labels as one flood over an explicit stack: each level is one call
// (one vertex), entered in the order of the nested calls, so labels and
// visited change in exactly the order they would.

class Flood {
 public:
  Flood(PyObject* conn, int32_t label, PyObject* visited, const Labels& labels)
      : conn_(conn), label_(label), visited_(visited), labels_obj_(labels.object()), labels_(labels),
        reacquire_(!labels.like_ndarray()) {}
  void run(int32_t node);

 private:
  // A level's neighbour list: the to_numpy result, held and indexed at each
  // position as it stands then (the nested calls for the earlier positions
  // may have changed it); or a copy, where nothing can change it (to_numpy
  // would only have copied our own storage, or nobody else holds the plain
  // int64 array it returned).
  struct Level {
    bool stored;  // in copies_ (else the object at held_.back())
    Py_ssize_t i, count;
    size_t at;
  };
  struct Held {
    Ref list;
    OwnerPin pin;  // an array's memory, held in place while it is read
  };
  void enter(int32_t node);
  int32_t neighbour(const Level& level, Py_ssize_t i);

  PyObject* conn_;
  int32_t label_;
  PyObject* visited_;
  PyObject* labels_obj_;
  const Labels& labels_;
  bool reacquire_;
  std::vector<Level> levels_;
  std::vector<Held> held_;
  std::deque<View1D<int8_t>> views_;
  std::vector<int64_t> copies_;
  size_t depth_ = 1;
};

void Flood::run(int32_t node) {
  try {
    enter(node);
    while (!levels_.empty()) {
      Level& top = levels_.back();
      if (top.i >= top.count) {
        if (top.stored)
          copies_.resize(top.at);
        else
          held_.pop_back();
        levels_.pop_back();
        if (reacquire_ && !levels_.empty()) views_.pop_back();
        depth_ = std::max<size_t>(levels_.size(), 1);
        continue;
      }
      Py_ssize_t i = top.i++;
      int32_t nb = neighbour(top, i);
      Ref nb_obj = py_int(nb);
      int seen = PySet_Contains(visited_, nb_obj.get());
      check_status(seen);
      if (seen) continue;
      // A nested call: the namespace decides what runs.
      PyObject* bound = peek_global(kMakeLabels);
      if (bound && bound == g_make_labels_at_import) {
        depth_ = levels_.size() + 1;
        if (reacquire_)
          views_.emplace_back(labels_obj_, kLabelsOut);
        else if (!PyArray_ISWRITEABLE(reinterpret_cast<PyArrayObject*>(labels_obj_)))
          // Python code may have made the array read-only since: the nested
          // call's writable acquisition refuses it, with NumPy's error.
          View1D<int8_t>(labels_obj_, kLabelsOut);
        enter(nb);
      } else {
        Ref f = lookup_global(kMakeLabels);
        ++g_calls_out;
        Ref label = py_int(label_);
        call(f.get(), {conn_, nb_obj.get(), label.get(), visited_, labels_obj_});
      }
    }
  } catch (const PyErrorSet&) {
    add_nested_entries("make_labels", depth_ - 1);
    throw;
  }
}

// The body of one call up to its loop: mark, label, fetch the neighbours.
void Flood::enter(int32_t node) {
  Ref node_obj = py_int(node);
  if (visited_ == Py_None) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'add'");
  // The low 8 bits, two's complement: 200 is stored as -56.
  const int8_t value = int8_t(uint8_t(uint32_t(label_)));
  if (labels_.exported()) {
    // Written through this level's own acquisition (the outermost level's
    // is the one the labels were taken with) before the set's comparisons
    // can run Python code that frees what the export hands out.
    if (views_.empty())
      labels_.set_at(node, value);
    else
      views_.back().set_at(node, value);
    check_status(PySet_Add(visited_, node_obj.get()));
  } else {
    check_status(PySet_Add(visited_, node_obj.get()));
    labels_.set_at(node, value);
  }
  Level level{false, 0, 0, copies_.size()};
  Ref list = fetch_neighbours(conn_, node, node_obj.get(), copies_, &level.count);
  level.stored = !list;
  if (!level.stored) {
    // len() of an exact ndarray is its first dimension.
    auto* arr = reinterpret_cast<PyArrayObject*>(list.get());
    level.count =
        PyArray_CheckExact(list.get()) && PyArray_NDIM(arr) >= 1 ? PyArray_DIM(arr, 0) : py_len(list.get());
    Held held{std::move(list), OwnerPin()};
    // A plain int64 array is read in place (neighbour()): what its memory
    // belongs to is pinned, so that no code run meanwhile can move it.
    if (plain_array(held.list.get(), NPY_INT64)) held.pin.pin(held.list.get());
    held_.push_back(std::move(held));
  }
  levels_.push_back(level);
  depth_ = levels_.size();
}

// neighbor_list[i] as a C int, the item as it stands now.
int32_t Flood::neighbour(const Level& level, Py_ssize_t i) {
  if (level.stored) return narrow_to_int32(copies_[level.at + size_t(i)]);
  PyObject* list = held_.back().list.get();
  // A plain int64 array's item is its np.int64 at i: read in place while the
  // array is still such and i lies inside it; else indexed as Python does.
  if (PyArrayObject* a = plain_array(list, NPY_INT64); a && i < PyArray_DIM(a, 0))
    return narrow_to_int32(array_item<int64_t>(a, i));
  Ref index = py_int(i);
  Ref item = check(PyObject_GetItem(list, index.get()));
  return to_int32(item.get());
}

// make_labels(connections_sparse, node, label, visited, labels) -> None

const Params kMakeLabelsParams{"make_labels", 5, 5, {&kConnections, &kNode, &kLabel, &kVisited, &kLabels}};

PyObject* make_labels(Function*, PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("make_labels", [&] {
    Args a = parse(kMakeLabelsParams, args, nargs, kwnames);
    int32_t node = to_int32(a[1]);
    int32_t label = to_int32(a[2]);
    arg_type_test(a[3], &PySet_Type, "visited", /*none_allowed=*/true, /*exact=*/true);
    labels_arg_not_none(a[4]);
    Labels labels(a[4], kLabelsOut);
    Flood flood(a[0], label, a[3], labels);
    flood.run(node);
    Py_RETURN_NONE;
  });
}

const FunctionDef kMakeLabelsDef{
    "make_labels", "make_labels",
    "make_labels(connections_sparse, int node, int label, set visited, ndarray labels)\n"
    "\n"
    "Recursively assigns the same label to all nodes connected to the starting node.\n"
    "Modifies the labels array in place.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "node: int\n"
    "    Index of starting node.\n"
    "connections_sparse: GraphWrapper\n"
    "    Graph container that holds for each node the list of its neighbours.\n"
    "label: int\n"
    "    Label of the starting node.\n"
    "visited: set\n"
    "    Set of visited nodes to avoid redundant processing.\n"
    "labels: np.ndarray[np.int8_t, ndim=1]\n"
    "    Array where each index represents a node and stores its label.\n",
    make_labels};

// ---------------------------------------------------------------------------
// Reads of another container's vertex that both find_subgraph_with_labels and
// clusterize make: by name on the object, or in place where that is provably
// the same.

// list(container.to_numpy(a)).index(b): the first position of b among a's
// values, or list.index's ValueError.
Py_ssize_t position_of(PyObject* container, PyObject* a, PyObject* b) {
  int64_t va = 0, vb = 0;
  bool b_int = exact_int_value(b, &vb);
  bool b_huge = !b_int && PyLong_CheckExact(b);  // equals no int64 value
  if (exact_int_value(a, &va) && (b_int || b_huge)) {
    if (gw::Container* c = own_storage(container, va, gw::INT64)) {
      const int64_t* p = c->ints(va);
      for (int32_t j = 0; b_int && j < c->sizes[va]; ++j)
        if (p[j] == vb) return j;
      raise_format(PyExc_ValueError, "%R is not in list", b);
    }
  }
  Ref array = call_method(container, kToNumpy, {a});
  if (PyArrayObject* arr = plain_array(array.get(), NPY_INT64); arr && (b_int || b_huge)) {
    npy_intp n = PyArray_DIM(arr, 0);
    for (npy_intp j = 0; b_int && j < n; ++j)
      if (array_item<int64_t>(arr, j) == vb) return j;
    raise_format(PyExc_ValueError, "%R is not in list", b);
  }
  Ref list = check(PySequence_List(array.get()));
  Ref position = call_method(list.get(), kIndex, {b});
  Py_ssize_t j = PyLong_AsSsize_t(position.get());
  if (j == -1 && PyErr_Occurred()) throw_error();
  return j;
}

// float(weights.to_numpy(a)[position]), narrowed to float32.
float weight_at(PyObject* weights, int32_t a, Py_ssize_t position) {
  if (gw::Container* c = own_storage(weights, a, gw::FLOAT32)) {
    if (position >= 0 && position < c->sizes[a]) return c->floats(a)[position];
  }
  Ref index = py_int(a);
  Ref array = call_method(weights, kToNumpy, {index.get()});
  if (PyArrayObject* arr = plain_array(array.get(), NPY_FLOAT32)) {
    if (position >= 0 && position < PyArray_DIM(arr, 0)) return array_item<float>(arr, position);
  }
  Ref i = py_int(position);
  Ref item = check(PyObject_GetItem(array.get(), i.get()));
  return static_cast<float>(to_double(item.get()));
}

// ---------------------------------------------------------------------------
// find_subgraph_with_labels(connections_sparse, weights_sparse, labels)
//   -> (sub_connections_sparse, sub_weights_sparse)

const Params kSubgraphParams{"find_subgraph_with_labels", 3, 3, {&kConnections, &kWeights, &kLabels}};

// `node_b not in sub.to_numpy(node_a)` on one of our new containers.
bool sub_holds(PyObject* sub, int32_t a, int32_t b) {
  if (gw::Container* c = own_storage(sub, a, gw::INT64)) {
    const int64_t* p = c->ints(a);
    for (int32_t j = 0; j < c->sizes[a]; ++j)
      if (p[j] == b) return true;
    return false;
  }
  Ref array = gw::call_to_numpy(sub, a);
  Ref item = py_int(b);
  int r = PySequence_Contains(array.get(), item.get());
  check_status(r);
  return r != 0;
}

// One half of an edge a-b: b under a, with a's own weight for it, unless a
// holds b already.
void add_half_edge(PyObject* conn, PyObject* weights, PyObject* sub_conn, PyObject* sub_weights, int32_t a,
                   int32_t b) {
  if (sub_holds(sub_conn, a, b)) return;
  Ref pa = py_int(a), pb = py_int(b);
  gw::call_append(sub_conn, a, pb.get());
  Py_ssize_t position = position_of(conn, pa.get(), pb.get());
  if (position < INT32_MIN || position > INT32_MAX) raise(PyExc_OverflowError, msg::int_too_large);
  float w = weight_at(weights, a, position);
  Ref value = py_float(double(w));
  gw::call_append(sub_weights, a, value.get());
}

PyObject* find_subgraph_with_labels(Function*, PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guard("find_subgraph_with_labels", [&] {
    Args a = parse(kSubgraphParams, args, nargs, kwnames);
    PyObject* conn = a[0];
    PyObject* weights = a[1];
    PyObject* labels_obj = a[2];
    labels_arg(labels_obj);
    Labels labels(labels_obj, kLabelsIn);

    // The labelled vertices in ascending order.
    Py_ssize_t nlabels = py_len(labels_obj);
    std::vector<int32_t> node_list;
    for (Py_ssize_t i = 0; i < nlabels; ++i)
      if (labels.at(i) != -1) node_list.push_back(narrow_to_int32(i));

    // Explore from the lowest labelled vertex not yet visited. While
    // every vertex put into nodes_visited is an exact int, the set is seen by
    // nobody, so the native `seen` answers for it and the work list is a
    // cursor; once a rebound search yields something else, the set itself is
    // used exactly as written. The paths of earlier searches are read again
    // after each search once any of them may be held elsewhere (`shared`).
    Ref all_paths = check(PyList_New(0));
    Ref nodes_visited = check(PySet_New(nullptr));
    // seen[k]: node_list[k] is in nodes_visited; only labelled vertices are
    // ever looked up, so the marks are as many as they are.
    std::vector<uint8_t> seen(node_list.size(), 0);
    bool exact = true;
    size_t cursor = 0;
    std::vector<int32_t> unvisited;  // the work list once inexact
    Py_ssize_t added_upto = 0;      // paths of all_paths already in the set while exact
    bool shared = false;
    auto visit = [&](PyObject* v) {
      check_status(PySet_Add(nodes_visited.get(), v));
      int64_t value;
      if (exact && exact_int_value(v, &value)) {
        auto at = std::lower_bound(node_list.begin(), node_list.end(), value);
        if (at != node_list.end() && *at == value) seen[size_t(at - node_list.begin())] = 1;
      } else {
        exact = false;
      }
    };
    while (true) {
      int32_t start_node;
      if (exact) {
        while (cursor < node_list.size() && seen[cursor]) ++cursor;
        if (cursor == node_list.size()) break;
        start_node = node_list[cursor];
      } else {
        if (unvisited.empty()) break;
        start_node = unvisited.front();
      }
      Ref explore = lookup_global(kExplore);
      bool own_search = explore.get() == g_explore_at_import;
      uint64_t calls_out = g_calls_out;
      Ref start = py_int(start_node);
      Ref new_paths = call(explore.get(), {conn, labels_obj, start.get()});
      // Only our own search, calling nothing rebound, returns new lists of
      // exact ints that nobody else holds and so cannot change afterwards.
      if (!own_search || g_calls_out != calls_out) shared = true;
      if (new_paths.get() != Py_None) exact_type_test(new_paths.get(), &PyList_Type, "list");
      if (py_len(new_paths.get()) > 0) {
        extend(all_paths.get(), new_paths.get());
        bool reread = !exact || shared;
        // Every path of all_paths, those found earlier included: while exact
        // and not shared their vertices are in already, and adding an exact
        // int again to a set of exact ints changes nothing.
        for (Py_ssize_t k = reread ? 0 : added_upto; k < PyList_GET_SIZE(all_paths.get()); ++k) {
          Ref path = Ref::borrow(PyList_GET_ITEM(all_paths.get(), k));
          Ref it = check(PyObject_GetIter(path.get()));
          while (PyObject* v = PyIter_Next(it.get())) {
            Ref item = Ref::steal(v);
            visit(item.get());
          }
          if (PyErr_Occurred()) throw_error();
        }
        added_upto = PyList_GET_SIZE(all_paths.get());
      } else {
        visit(start.get());
      }
      if (!exact) {
        // Rebuild the work list: node_list less what nodes_visited holds.
        unvisited.clear();
        for (int32_t v : node_list) {
          Ref item = py_int(v);
          int r = PySet_Contains(nodes_visited.get(), item.get());
          check_status(r);
          if (!r) unvisited.push_back(v);
        }
      }
    }

    // Containers of the module's own type, room for 3n values per vertex.
    int32_t n;
    if (Py_IS_TYPE(conn, gw::type()) && gw::to_numpy_is_native()) {
      uint64_t count = gw::as_container(conn)->count;
      if (count > uint64_t(INT32_MAX)) raise(PyExc_OverflowError, msg::int_too_large);
      n = int32_t(count);
    } else {
      Ref arrays = call_method(conn, kToNumpyAll, {});
      n = narrow_to_int32(py_len(arrays.get()));
    }
    Ref sub_conn = gw::make(uint64_t(n), gw::INT64, n);
    Ref sub_weights = gw::make(uint64_t(n), gw::FLOAT32, n);

    // Every edge of every path, under both endpoints, first met first.
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(all_paths.get()); ++k) {
      Ref path = Ref::borrow(PyList_GET_ITEM(all_paths.get(), k));
      Py_ssize_t len = py_len(path.get());
      for (Py_ssize_t j = 0; j + 1 < len; ++j) {
        Ref ia = py_int(j), ib = py_int(j + 1);
        Ref ra = check(PyObject_GetItem(path.get(), ia.get()));
        int32_t node_a = to_int32(ra.get());
        Ref rb = check(PyObject_GetItem(path.get(), ib.get()));
        int32_t node_b = to_int32(rb.get());
        add_half_edge(conn, weights, sub_conn.get(), sub_weights.get(), node_a, node_b);
        add_half_edge(conn, weights, sub_conn.get(), sub_weights.get(), node_b, node_a);
      }
    }
    return check(PyTuple_Pack(2, sub_conn.get(), sub_weights.get())).release();
  });
}

const FunctionDef kSubgraphDef{
    "find_subgraph_with_labels", "find_subgraph_with_labels",
    "find_subgraph_with_labels(connections_sparse, weights_sparse, ndarray labels)\n"
    "\n"
    "Creates subgraph of original graph that consists of paths between nodes with different labels.\n"
    "If node is not labeled, it is not treated as an obstacle for path.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "weights_sparse\n"
    "connections_sparse\n"
    "labels: np.ndarray\n"
    "    Array in which each index refers to a node and its label information.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "sub_connections_sparse, sub_weights_sparse: GraphWrapper\n"
    "    Objects similar to connections_sparse and weights_sparse that define a subgraph of the original graph.\n",
    find_subgraph_with_labels};

// ---------------------------------------------------------------------------
// clusterize(connections_sparse, weights_sparse, labels)
//   -> (connections_sparse, weights_sparse, new_labels)

const Params kClusterizeParams{"clusterize", 3, 3, {&kConnections, &kWeights, &kLabels}};

// Whether the subgraph has no edge: `to_numpy_all()` by name, every array's
// length inspected.
bool subgraph_empty(PyObject* sub_conn) {
  if (Py_IS_TYPE(sub_conn, gw::type()) && gw::to_numpy_is_native()) {
    gw::Container* c = gw::as_container(sub_conn);
    for (uint64_t v = 0; v < c->count; ++v)
      if (c->sizes[v] > 0) return false;
    return true;
  }
  Ref arrays = call_method(sub_conn, kToNumpyAll, {});
  Ref it = check(PyObject_GetIter(arrays.get()));
  bool empty = true;
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref array = Ref::steal(item);
    if (py_len(array.get()) > 0) empty = false;
  }
  if (PyErr_Occurred()) throw_error();
  return empty;
}

// The edge to cut: pop_max's pair, except that where our own pop_max ran,
// the first heaviest entry in its scan order and the neighbour stored at that
// position name it, so that ties between different edges still cut exactly
// one subgraph edge.
void heaviest_edge(PyObject* sub_conn, PyObject* sub_weights, Ref* first, Ref* second) {
  if (sub_weights == Py_None) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'pop_max'");
  int64_t vertex;
  int32_t position;
  Ref pair = gw::call_pop_max_at(sub_weights, &vertex, &position);
  Ref items[2];
  unpack(pair.get(), items, 2);
  *first = std::move(items[0]);
  *second = std::move(items[1]);
  if (vertex < 0) return;
  gw::Container* c = gw::as_container(sub_conn);  // checked to be of our type
  if (c->dtype != gw::INT64 || !c->has_vertex(vertex) || position < 0 || position >= c->sizes[vertex]) return;
  // Read before the allocations below, which can run Python code.
  int64_t neighbour = c->ints(vertex)[position];
  *first = py_int(vertex);
  *second = py_int(neighbour);
}

PyObject* clusterize(Function*, PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("clusterize", [&] {
    Args a = parse(kClusterizeParams, args, nargs, kwnames);
    PyObject* conn = a[0];
    PyObject* weights = a[1];
    PyObject* labels_obj = a[2];
    labels_arg(labels_obj);
    Labels labels(labels_obj, kLabelsIn);
    int32_t n = narrow_to_int32(py_len(labels_obj));

    // Cut the heaviest subgraph edge until no path joins two labels.
    while (true) {
      Ref subgraph_fn = lookup_global(kSubgraph);
      Ref subgraph = call(subgraph_fn.get(), {conn, weights, labels_obj});
      Ref sub[2];
      unpack(subgraph.get(), sub, 2);
      for (Ref& s : sub)
        if (s.get() != Py_None) type_test(s.get(), gw::type());
      if (sub[0].get() == Py_None)
        raise(PyExc_AttributeError, "'NoneType' object has no attribute 'to_numpy_all'");
      if (subgraph_empty(sub[0].get())) break;
      Ref first, second;
      heaviest_edge(sub[0].get(), sub[1].get(), &first, &second);
      Py_ssize_t for_first = position_of(conn, first.get(), second.get());
      Py_ssize_t for_second = position_of(conn, second.get(), first.get());
      Ref i_first = check(PyLong_FromSsize_t(for_first)), i_second = check(PyLong_FromSsize_t(for_second));
      call_method(conn, kPop, {first.get(), i_first.get()});
      call_method(conn, kPop, {second.get(), i_second.get()});
      call_method(weights, kPop, {first.get(), i_first.get()});
      call_method(weights, kPop, {second.get(), i_second.get()});
    }

    // The labelled vertices by label, labels in order of first occurrence.
    std::vector<std::vector<int32_t>> groups;
    int group_of[256];
    std::fill(std::begin(group_of), std::end(group_of), -1);
    for (int32_t i = 0; i < n; ++i) {
      int8_t label = labels.at(i);
      if (label == -1) continue;
      int& g = group_of[uint8_t(label)];
      if (g < 0) {
        g = int(groups.size());
        groups.emplace_back();
      }
      groups[size_t(g)].push_back(i);
    }

    // Chain each label's vertices in index order by edges of weight 1.
    for (const auto& group : groups) {
      for (size_t j = 0; j + 1 < group.size(); ++j) {
        Ref pa = py_int(group[j]), pb = py_int(group[j + 1]);
        call_method(conn, kAppend, {pa.get(), pb.get()});
        call_method(conn, kAppend, {pb.get(), pa.get()});
        call_method(weights, kAppend, {pa.get(), g_one});
        call_method(weights, kAppend, {pb.get(), g_one});
      }
    }
    // Flood each label from its lowest vertex over a copy of the labels; the
    // label is read from the copy at the moment of each flood.
    Ref new_labels = call_method(labels_obj, kCopy, {});
    for (const auto& group : groups) {
      Ref flood = lookup_global(kMakeLabels);
      Ref r = py_int(group.front());
      Ref label = check(PyObject_GetItem(new_labels.get(), r.get()));
      Ref visited = check(PySet_New(nullptr));
      call_kw(flood.get(), {conn, r.get(), label.get(), visited.get(), new_labels.get()}, {&kVisited, &kLabels});
    }
    return check(PyTuple_Pack(3, conn, weights, new_labels.get())).release();
  });
}

const FunctionDef kClusterizeDef{
    "clusterize", "clusterize",
    "clusterize(connections_sparse, weights_sparse, ndarray labels)\n"
    "\n"
    "Main function for clustering the data with given labels. The algorithm is a modification of\n"
    "traditional edge cutting in the MST graph. It finds a subgraph of edges that are part of the path\n"
    "that connects nodes of different labels. It chooses edges from that subgraph and cuts them until\n"
    "all nodes with different labels are separated. At the end, it connects the nodes with the same labels.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "weights_sparse: GraphWrapper\n"
    "    Container of the edge weights.\n"
    "connections_sparse: GraphWrapper\n"
    "    Container of the neighbour lists.\n"
    "labels: np.ndarray\n"
    "    Array where each index represents a node and its corresponding label.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "connections_sparse: GraphWrapper\n"
    "    The neighbour lists with the cut edges removed and the chain edges added.\n"
    "weights_sparse: GraphWrapper\n"
    "    The edge weights at the same positions.\n"
    "new_labels: np.ndarray\n"
    "    The labels after flooding; vertices that no labelled vertex reaches keep -1.\n",
    clusterize};

// ---------------------------------------------------------------------------
// Start-up.

void setup_types(PyObject* module) {
  if (!g_one) g_one = py_int(1).release();
  if (!g_no_bomb) g_no_bomb = py_int(-1).release();
  if (!g_defaults) g_defaults = check(PyTuple_Pack(2, g_no_bomb, Py_None)).release();
  gw::setup_type(module, /*with_removal=*/true);
  if (!g_scope_type) {
    static std::string name = std::string(this_module().full_name) + ".explore_graph_recursive_scope";
    PyType_Spec spec{
        .name = name.c_str(),
        .basicsize = int(sizeof(Scope)),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                 Py_TPFLAGS_DISALLOW_INSTANTIATION,
        .slots = scope_slots,
    };
    g_scope_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)).release());
  }
}

void statements(PyObject*) {
  Ref numpy = import_module("numpy");
  set_global(kNp, numpy.get());
  gw::attach_methods();
  Ref find_paths = make_function(kFindPathsDef, g_defaults);
  set_global(kFindPaths, find_paths.get());
  Ref explore = make_function(kExploreDef);
  set_global(kExplore, explore.get());
  set_global(kSubgraph, make_function(kSubgraphDef).get());
  Ref flood = make_function(kMakeLabelsDef);
  set_global(kMakeLabels, flood.get());
  set_global(kClusterize, make_function(kClusterizeDef).get());
  g_find_paths_at_import = find_paths.release();
  g_make_labels_at_import = flood.release();
  g_explore_at_import = explore.release();
}

const char* const kBuiltins[] = {"range", "ValueError", "IndexError", "OverflowError", "reversed",
                                 "TypeError", "ImportError", nullptr};

const ModuleSpec kSpec{
    .short_name = "arborel_core",
    .full_name = "quorvane.algorithms.src.arborel.binaries.arborel_core",
    .source_path = "algorithms/src/arborel/source/arborel_core",
    .builtins = kBuiltins,
    .setup_types = setup_types,
    .statements = statements,
};

}  // namespace

QV_MODULE(arborel_core, kSpec)
