// Module nexaro_lp: weighted label propagation over a graph pair, each
// labelled neighbour voting for its label with the inverse square of the
// edge length.
#include "pyglue/array_in.hpp"
#include "pyglue/buffer.hpp"
#include "pyglue/function.hpp"
#include "pyglue/module.hpp"
#include "pyglue/pinned.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace {

using namespace qv;

const Name kNp("np"), kZeros("zeros"), kFloat64("float64"), kAsarray("asarray"), kDtype("dtype"),
    kToNumpy("to_numpy"), kConnections("connections"), kWeights("weights"), kInitialLabels("initial_labels"),
    kMaxIterations("max_iterations"), kTolerance("tolerance"), kPropagateName("weighted_label_propagation");

// Module constants: kept for the life of the process, never released.
PyObject* g_defaults = nullptr;  // (50000, 0.001)

const Params kPropagateParams{"weighted_label_propagation",
                              5,
                              3,
                              {&kConnections, &kWeights, &kInitialLabels, &kMaxIterations, &kTolerance}};
constexpr BufferSpec kLabelsBuf = buffer_spec<int32_t>("int", 1, /*writable=*/true, /*c_contiguous=*/true);
constexpr BufferSpec kScoresBuf = buffer_spec<double>("float64_t", 1, /*writable=*/true);
constexpr BufferSpec kNeighboursBuf = buffer_spec<int64_t>("int64_t", 1);
constexpr BufferSpec kLengthsBuf = buffer_spec<float>("float32_t", 1);

constexpr int32_t kUnlabelled = -1;
static_assert(sizeof(int) == sizeof(int32_t), "the labels are exported with the format of a C int");

// The caller's labels as the one buffer the call acquires: read and written
// in place by the sweeps, then handed on whole to the result, so that the
// result lies over exactly the memory written (a second request to the
// exporter could be served with other memory). What that memory belongs to
// is pinned as well (OwnerPin), so that no code run during the call (or while
// the result lives) can resize or unmap it from under the pointer kept here.
struct LabelsMemory {
  Buffer buffer;
  OwnerPin owner;
};

LabelsMemory labels_memory(PyObject* obj) {
  LabelsMemory mem{Buffer(obj, kLabelsBuf), OwnerPin()};
  // Where nothing can be pinned, the export taken here is the hold.
  if (obj != Py_None) mem.owner.pin(obj);
  return mem;
}

class Labels {
 public:
  explicit Labels(PyObject* obj) : mem_(labels_memory(obj)), data_(mem_.buffer.data()),
                                   size_(mem_.buffer.shape(0)), stride_(mem_.buffer.stride(0)) {}
  Py_ssize_t size() const { return size_; }
  bool is_none() const { return mem_.buffer.is_none(); }
  int32_t operator[](Py_ssize_t i) const { return load<int32_t>(data_ + i * stride_); }
  void set(Py_ssize_t i, int32_t v) const { store<int32_t>(data_ + i * stride_, v); }
  Py_ssize_t stride() const { return stride_; }
  LabelsMemory take() { return std::move(mem_); }

 private:
  LabelsMemory mem_;
  char* data_;
  Py_ssize_t size_;
  Py_ssize_t stride_;
};

// Keeps the call's buffer of the labels alive for the result and exports it
// again, as a writable 1-D int32 buffer, instead of asking the caller's
// object once more. Never visible as a module attribute.
struct LabelsExport {
  PyObject_HEAD
  LabelsMemory* labels;  // owned; null only while being built
  Py_ssize_t shape;
  Py_ssize_t stride;
};

PyTypeObject* g_labels_export_type = nullptr;  // kept for the life of the process

int labels_export_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* h = reinterpret_cast<LabelsExport*>(self);
  if (!h->labels) {
    PyErr_SetString(PyExc_BufferError, "no labels to export");
    view->obj = nullptr;
    return -1;
  }
  // A writable C-contiguous 1-D buffer serves every kind of request as it is.
  view->buf = h->labels->buffer.data();
  view->obj = Py_NewRef(self);
  view->len = h->shape * Py_ssize_t(sizeof(int32_t));
  view->readonly = 0;
  view->itemsize = sizeof(int32_t);
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("i") : nullptr;
  view->ndim = 1;
  view->shape = (flags & PyBUF_ND) == PyBUF_ND ? &h->shape : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &h->stride : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

void labels_export_dealloc(PyObject* self) {
  auto* h = reinterpret_cast<LabelsExport*>(self);
  PyTypeObject* type = Py_TYPE(self);
  {
    PendingError pending;  // releasing the caller's buffer and array may run Python code
    delete std::exchange(h->labels, nullptr);
  }
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot kLabelsExportSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(labels_export_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(labels_export_getbuffer)},
    {0, nullptr},
};

PyType_Spec kLabelsExportSpec = {
    .name = "quorvane.algorithms.src.nexaro.binaries.nexaro_lp._LabelsExport",
    .basicsize = int(sizeof(LabelsExport)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = kLabelsExportSlots,
};

// An exporter of the call's labels buffer, which it takes over with the hold
// on the array beneath it.
Ref export_labels(Labels& labels) {
  Ref obj = check(g_labels_export_type->tp_alloc(g_labels_export_type, 0));
  auto* h = reinterpret_cast<LabelsExport*>(obj.get());
  h->shape = labels.size();
  h->stride = labels.stride();
  h->labels = new LabelsMemory(labels.take());
  return obj;
}

// A new writable 1-D int32 ndarray over the call's labels buffer, based on an
// exporter that owns that buffer. Not a memoryview handed to NumPy: the array
// NumPy makes of one is based on a memoryview of its own, whose `release()`
// would let the labels go while the array still points into them.
Ref labels_array(Labels& labels) {
  Ref exporter = export_labels(labels);
  auto* h = reinterpret_cast<LabelsExport*>(exporter.get());
  npy_intp shape = h->shape, stride = h->stride;
  static int32_t no_labels;  // an address for an empty buffer that has none; never read
  void* data = h->labels->buffer.data();
  Ref array = check(PyArray_New(&PyArray_Type, 1, &shape, NPY_INT32, &stride, data ? data : &no_labels, 0,
                                NPY_ARRAY_WRITEABLE, nullptr));
  // takes the reference over, even when it fails
  check_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), exporter.release()));
  return array;
}

// `to_numpy(index)` looked up by name on the object at every call, so that a
// subclass's redefinition, or any object with such a method, serves.
Ref to_numpy(PyObject* graph, PyObject* index) {
  PyObject* stack[2] = {graph, index};
  return check(
      PyObject_VectorcallMethod(kToNumpy.get(), stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Vote totals of one visit, in the order their labels were first met among
// the neighbours. A vertex has few distinct neighbour labels, so a linear
// scan beats hashing; totals are summed in neighbour order with double
// addition, exactly as Python floats add.
class VoteTable {
 public:
  void clear() { entries_.clear(); }
  void add(int32_t label, double vote) {
    for (auto& [c, total] : entries_) {
      if (c == label) {
        total = total + vote;
        return;
      }
    }
    entries_.emplace_back(label, vote);
  }
  // The strictly largest total above -1.0, the first met among equals; a NaN
  // total never wins. (-1, -1.0) when no label wins.
  std::pair<int32_t, double> winner() const {
    int32_t best_label = kUnlabelled;
    double best_score = -1.0;
    for (const auto& [c, total] : entries_) {
      if (total > best_score) {
        best_score = total;
        best_label = c;
      }
    }
    return {best_label, best_score};
  }

 private:
  std::vector<std::pair<int32_t, double>> entries_;
};

// The labelled neighbours' votes, in neighbour order. Nothing here runs
// Python code: both arrays are read where they lie.
template <class Neighbours>
void tally(const Neighbours& neighbours, const ArrayIn<float>& lengths, int32_t j, int32_t n, const Labels& labels,
           VoteTable& votes) {
  int32_t count = int32_t(neighbours.size());  // positions are 32-bit
  if (count > 0 && lengths.size() < count)
    raise_format(PyExc_IndexError, "vertex %d has %zd edge lengths for %d neighbours", int(j), lengths.size(),
                 int(count));
  for (int32_t k = 0; k < count; ++k) {
    int32_t u = int32_t(neighbours[k]);  // the low 32 bits, as a signed index
    if (u < 0 || u >= n)
      raise_format(PyExc_IndexError, "neighbour %d of vertex %d is out of range for %d vertices", int(u), int(j),
                   int(n));
    double d = double(lengths[k]);
    int32_t c = labels[u];
    if (c == kUnlabelled) continue;
    // No test for zero: a length of 0.0 votes +inf, a NaN length votes NaN.
    votes.add(c, std::pow(1.0 / d, 2.0));
  }
}

// The vertex's lengths, weights.to_numpy(j), as a 1-D float32 array.
Ref fetch_lengths(PyObject* weights, PyObject* index) {
  Ref len_obj = to_numpy(weights, index);
  require_ndarray(len_obj.get());
  return len_obj;
}

// One visit of unlabelled vertex j: its labelled neighbours vote, the winner
// (or -1) is written into the caller's labels at once, and the change of the
// vertex's score is returned. The neighbours are read after the lengths are
// fetched, as they stand then.
double visit(int32_t j, int32_t n, const Labels& labels, Pinned<double, 1>& scores,
             PyObject* connections, PyObject* weights, VoteTable& votes) {
  votes.clear();
  Ref index = py_int(j);
  Ref nb_obj = to_numpy(connections, index.get());
  require_ndarray(nb_obj.get());
  if (unreachable(nb_obj.get())) {
    // Nobody else holds the array: nothing the weights' to_numpy runs can
    // change it.
    ArrayIn<int64_t> neighbours(nb_obj.get(), kNeighboursBuf);
    Ref len_obj = fetch_lengths(weights, index.get());
    tally(neighbours, ArrayIn<float>(len_obj.get(), kLengthsBuf), j, n, labels, votes);
  } else {
    // Held (pinned) while the weights' to_numpy runs, which may change it,
    // then read as it stands after that call.
    Pinned<int64_t, 1> neighbours(nb_obj.get(), kNeighboursBuf);
    Ref len_obj = fetch_lengths(weights, index.get());
    ArrayIn<float> lengths(len_obj.get(), kLengthsBuf);
    neighbours.refresh();
    tally(neighbours, lengths, j, n, labels, votes);
  }
  auto [best_label, best_score] = votes.winner();
  // Scores exported by Python code (an ndarray subclass's `__buffer__`) are
  // exported anew once the lengths are no longer needed, since the memory of
  // the last export may be gone; the new export may be shorter. A pinned
  // ndarray keeps its memory and is read as it is.
  if (scores.reexports()) {
    scores.refresh();
    if (scores.size() < n)
      raise_format(PyExc_IndexError, "score array has %zd entries for %d vertices", scores.size(), int(n));
  }
  double change = std::fabs(scores[j] - best_score);
  scores.set(j, best_score);
  labels.set(j, best_label);
  return change;
}

// weighted_label_propagation(connections, weights, initial_labels, max_iterations=50000, tolerance=1e-3)
// Sweeps the vertices in ascending order, visiting the unlabelled ones, until
// a sweep's largest score change is below `tolerance` or `max_iterations`
// sweeps have run. Labels are written into the caller's array as they are
// decided; the result is a new ndarray over that same memory.
PyObject* weighted_label_propagation(Function*, PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return guard("weighted_label_propagation", [&] {
    Args a = parse(kPropagateParams, args, nargs, kwnames);
    PyObject* connections = a[0];
    PyObject* weights = a[1];
    PyObject* labels_obj = a[2];
    Labels labels(labels_obj);
    uint64_t max_iterations = to_size(a.get_or(3, PyTuple_GET_ITEM(g_defaults, 0)));
    double tolerance = to_double(a.get_or(4, PyTuple_GET_ITEM(g_defaults, 1)));
    if (labels.size() > INT32_MAX) raise(PyExc_OverflowError, msg::int_too_large);
    int32_t n = int32_t(labels.size());

    // scores = np.zeros(n, dtype=np.float64), `np` read at each use.
    Ref np = lookup_global(kNp);
    Ref zeros = get_attr(np.get(), kZeros);
    Ref count = py_int(n);
    Ref np2 = lookup_global(kNp);
    Ref float64 = get_attr(np2.get(), kFloat64);
    Ref scores_obj = call_kw(zeros.get(), {count.get(), float64.get()}, {&kDtype});
    require_ndarray(scores_obj.get());
    Pinned<double, 1> scores(scores_obj.get(), kScoresBuf, Use::write);  // a rebound `np` may keep the array's base
    if (scores.size() < n)
      raise_format(PyExc_IndexError, "score array has %zd entries for %d vertices", scores.size(), int(n));

    VoteTable votes;
    for (uint64_t sweep = 0; sweep < max_iterations; ++sweep) {
      double largest = 0.0;
      bool visited_any = false;
      for (int32_t j = 0; j < n; ++j) {
        if (labels[j] != kUnlabelled) continue;  // labelled vertices are never visited again
        double change = visit(j, n, labels, scores, connections, weights, votes);
        if (change > largest) largest = change;
        visited_any = true;
      }
      if (largest < tolerance) break;  // never true for a NaN tolerance
      // A sweep that visits nothing runs no code and changes nothing, so
      // every sweep after it would be the same: the rest are done at once.
      if (!visited_any) break;
    }

    // np.asarray of a writable int32 view of the caller's labels: a new
    // array object over the very memory written (asarray(None) where they
    // are None).
    Ref np3 = lookup_global(kNp);
    Ref asarray = get_attr(np3.get(), kAsarray);
    Ref view = labels.is_none() ? Ref::borrow(Py_None) : labels_array(labels);
    Ref result = call(asarray.get(), {view.get()});
    require_ndarray(result.get());
    return result.release();
  });
}

const FunctionDef kPropagateDef{
    "weighted_label_propagation", "weighted_label_propagation",
    "weighted_label_propagation(connections, weights, int[::1] initial_labels, size_t max_iterations=50000, "
    "double tolerance=1e-3) -> ndarray\n"
    "\n"
    "Performs weighted label propagation on the data graph represented by `connetions` and `weights`.\n"
    "\n"
    "Parameters:\n"
    "----------------\n"
    "connections: GraphWrapper\n"
    "    adjacency list, holds a list of neighbours for every node\n"
    "weights: GraphWrapper\n"
    "    same shape as connections, stores weights for connections\n"
    "initial_labels: int[::1]\n"
    "    initial labels for nodes (-1 for unlabeled nodes)\n"
    "max_iterations: int\n"
    "    maximum number of iterations\n"
    "tolerance: float\n"
    "    convergence threshold",
    weighted_label_propagation};

// No types of its own: the start-up step before the statements builds the
// module's constants and readies the private exporter of the result's labels.
void setup_types(PyObject*) {
  if (!g_defaults) g_defaults = check(Py_BuildValue("(id)", 50000, 0.001)).release();
  if (!g_labels_export_type)
    g_labels_export_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&kLabelsExportSpec)).release());
}

void statements(PyObject*) {
  set_global(kNp, import_module("numpy").get());
  set_global(kPropagateName, make_function(kPropagateDef, g_defaults).get());
}

const char* const kBuiltins[] = {"range", nullptr};

const ModuleSpec kSpec{
    .short_name = "nexaro_lp",
    .full_name = "quorvane.algorithms.src.nexaro.binaries.nexaro_lp",
    .source_path = "algorithms/src/nexaro/source/nexaro_lp",
    .builtins = kBuiltins,
    .setup_types = setup_types,
    .statements = statements,
};

}  // namespace

QV_MODULE(nexaro_lp, kSpec)
