// Module nexaro_lp: weighted label propagation over a graph pair, each
// labelled neighbour voting for its label with the inverse square of the
// edge length.
#include "pyglue/array_in.hpp"
#include "pyglue/buffer.hpp"
#include "pyglue/function.hpp"
#include "pyglue/module.hpp"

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

// One visit of unlabelled vertex j: its labelled neighbours vote, the winner
// (or -1) is written into the caller's labels at once, and the change of the
// vertex's score is returned.
double visit(int32_t j, int32_t n, const View1D<int32_t>& labels, const View1D<double>& scores,
             PyObject* connections, PyObject* weights, VoteTable& votes) {
  votes.clear();
  Ref index = py_int(j);
  Ref nb_obj = to_numpy(connections, index.get());
  require_ndarray(nb_obj.get());
  ArrayIn<int64_t> neighbours(nb_obj.get(), kNeighboursBuf);
  Ref len_obj = to_numpy(weights, index.get());
  require_ndarray(len_obj.get());
  ArrayIn<float> lengths(len_obj.get(), kLengthsBuf);

  int32_t count = int32_t(neighbours.size());  // positions are 32-bit
  if (count > 0 && lengths.size() < count)
    raise_format(PyExc_IndexError, "vertex %d has %zd edge lengths for %d neighbours", int(j), lengths.size(),
                 int(count));
  for (int32_t k = 0; k < count; ++k) {
    int32_t u = int32_t(neighbours[k]);  // the low 32 bits of the stored value, as a signed index
    if (u < 0 || u >= n)
      raise_format(PyExc_IndexError, "neighbour %d of vertex %d is out of range for %d vertices", int(u), int(j),
                   int(n));
    double d = double(lengths[k]);
    int32_t c = labels[u];
    if (c == kUnlabelled) continue;
    // No test for zero: a length of 0.0 votes +inf, a NaN length votes NaN.
    votes.add(c, std::pow(1.0 / d, 2.0));
  }
  auto [best_label, best_score] = votes.winner();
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
    View1D<int32_t> labels(labels_obj, kLabelsBuf);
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
    View1D<double> scores(scores_obj.get(), kScoresBuf);
    if (scores.size() < n)
      raise_format(PyExc_IndexError, "score array has %zd entries for %d vertices", scores.size(), int(n));

    VoteTable votes;
    for (uint64_t sweep = 0; sweep < max_iterations; ++sweep) {
      double largest = 0.0;
      for (int32_t j = 0; j < n; ++j) {
        if (labels[j] != kUnlabelled) continue;  // labelled vertices are never visited again
        double change = visit(j, n, labels, scores, connections, weights, votes);
        if (change > largest) largest = change;
      }
      if (largest < tolerance) break;  // never true for a NaN tolerance
    }

    // np.asarray of a writable int32 view of the caller's labels: a new
    // array object sharing their memory (asarray(None) where they are None).
    Ref view = labels.is_none() ? Ref::borrow(Py_None) : check(PyMemoryView_FromObject(labels_obj));
    Ref np3 = lookup_global(kNp);
    Ref asarray = get_attr(np3.get(), kAsarray);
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
// module's constants.
void setup_types(PyObject*) {
  if (!g_defaults) g_defaults = check(Py_BuildValue("(id)", 50000, 0.001)).release();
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
