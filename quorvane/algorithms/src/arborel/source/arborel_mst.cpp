// Module arborel_mst: the minimum spanning tree of a point set by Prim's
// algorithm over the complete graph of pairwise distances.
#include "graph/graph_wrapper.hpp"
#include "pyglue/buffer.hpp"
#include "pyglue/function.hpp"
#include "pyglue/module.hpp"
#include "pyglue/pinned.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace qv;
namespace gw = qv::graph;

const Name kNp("np"), kZeros("zeros"), kBool("bool_"), kDtype("dtype"), kPdist("pdist"), kSquareform("squareform"),
    kHeappop("heappop"), kHeappush("heappush"), kMetric("metric"), kX("X"),
    kPrimName("prim_mst");

// Module constants: kept for the life of the process, never released.
PyObject* g_start_entry = nullptr;  // (0.0, 0, -1): weight, vertex, parent of the first heap entry
PyObject* g_defaults = nullptr;     // ("euclidean",)
PyObject* g_heappop_at_import = nullptr;
PyObject* g_heappush_at_import = nullptr;

// Its failure table checks every keyword for being known before any for a
// clash with a positional argument.
const Params kPrimParams{"prim_mst", 2, 1, {&kX, &kMetric}, /*unknown_keywords_first=*/true};
constexpr BufferSpec kPointsBuf = buffer_spec<double>("float64_t", 2);
constexpr BufferSpec kCondensedBuf = buffer_spec<double>("DTYPE_t", 1);
constexpr BufferSpec kMatrixBuf = buffer_spec<double>("DTYPE_t", 2);
constexpr BufferSpec kVisitedBuf = buffer_spec<uint8_t>("uint8_t", 1, /*writable=*/true);

// The tree as Prim grows it: vertices in joining order with the parent and
// weight each joined through.
struct Tree {
  std::vector<int32_t> order, parent;
  std::vector<double> weight;
};

// Dense Prim in O(n^2) time and O(n) memory. The heap of the Python-level
// path pops entries ordered by (weight, vertex, parent); here each unvisited
// vertex keeps its least (weight, parent) offer and the next to join is the
// least (weight, vertex). For weights without NaN both orders are total and
// equal, so the trees are identical. Returns false on the first NaN among the
// weights the heap would have seen; the caller then takes the heap path.
bool dense_prim(const Pinned<double, 2>& d, int32_t n, Tree& tree) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // best_w/best_p: the least offer so far; "no offer" ranks after every real
  // one, an infinite distance included.
  std::vector<double> best_w(n, kInf);
  std::vector<int32_t> best_p(n, INT32_MAX);
  std::vector<int32_t> rest(n > 0 ? n - 1 : 0);  // unvisited vertices, ascending
  for (int32_t v = 1; v < n; ++v) rest[v - 1] = v;
  tree.order.assign(1, 0);
  tree.parent.assign(n, -1);
  tree.weight.assign(n, 0.0);
  const Py_ssize_t cs = d.col_stride();
  int32_t u = 0;
  while (!rest.empty()) {
    // Offers from the vertex that just joined (a smaller weight wins, an
    // equal weight goes to the smaller parent), and in the same pass the next
    // to join: the least (weight, vertex), ties to the smaller vertex because
    // `rest` ascends.
    const char* row = d.row_ptr(u);
    size_t pick = 0;
    double pick_w = kInf;
    for (size_t k = 0; k < rest.size(); ++k) {
      int32_t v = rest[k];
      double w = load<double>(row + v * cs);
      if (w != w) return false;
      if (w < best_w[v] || (w == best_w[v] && u < best_p[v])) {
        best_w[v] = w;
        best_p[v] = u;
      }
      if (k == 0 || best_w[v] < pick_w) {
        pick_w = best_w[v];
        pick = k;
      }
    }
    u = rest[pick];
    rest.erase(rest.begin() + Py_ssize_t(pick));
    tree.order.push_back(u);
    tree.parent[u] = best_p[u];
    tree.weight[u] = best_w[u];
  }
  return true;
}

// Whatever the namespace binds, the loops never read or write outside the
// arrays: `visited` must have n entries and the matrix n rows and columns.
void check_extents(const Pinned<double, 2>& matrix, const Pinned<uint8_t, 1>& visited, int32_t n) {
  if (visited.size() < n) raise_index(n - 1, visited.size());
  if (matrix.rows() < n || matrix.cols() < n)
    raise_format(PyExc_IndexError, "distance matrix of shape (%zd, %zd) for %d points", matrix.rows(), matrix.cols(),
                 int(n));
}

// After anything that may have run Python code: the arrays are read afresh,
// `visited` last, as its new export is the only Python code this may run.
void reread(Pinned<double, 2>& matrix, Pinned<uint8_t, 1>& visited, int32_t n) {
  matrix.refresh();
  visited.refresh();
  check_extents(matrix, visited, n);
}

// The lazy-deletion heap of Python's heapq, with `heappop` and `heappush`
// read from the module namespace at every use. Every pop and push, the
// conversions of a popped entry and the allocations of an offer can run
// Python code that resizes or rebinds `visited` and the matrix (a rebound
// `heappush` or `np.zeros` may keep them), so both are re-read after each.
void heap_prim(Pinned<double, 2>& d, Pinned<uint8_t, 1>& visited, int32_t n, PyObject* connections,
               PyObject* weights) {
  Ref heap = check(PyList_New(0));
  check_status(PyList_Append(heap.get(), g_start_entry));
  while (PyList_GET_SIZE(heap.get()) > 0) {
    Ref pop = lookup_global(kHeappop);
    Ref entry = call(pop.get(), {heap.get()});
    Ref parts[3];
    unpack(entry.get(), parts, 3);
    double weight = to_double(parts[0].get());
    int32_t u = to_int32(parts[1].get());
    int32_t parent = to_int32(parts[2].get());
    if (u < 0 || u >= n) raise_index(u, n);
    reread(d, visited, n);
    if (visited[u] != 0) continue;
    visited.set(u, 1);
    if (parent != -1) {
      Ref pu = py_int(u), pp = py_int(parent), pw = py_float(weight);
      gw::call_append(connections, u, pp.get());
      gw::call_append(connections, parent, pu.get());
      gw::call_append(weights, u, pw.get());
      gw::call_append(weights, parent, pw.get());
    }
    for (int32_t v = 0; v < n; ++v) {
      reread(d, visited, n);
      if (visited[v] != 0) continue;
      Ref w = py_float(d(u, v)), pv = py_int(v), pu = py_int(u);
      Ref offer = check(PyTuple_Pack(3, w.get(), pv.get(), pu.get()));
      Ref push = lookup_global(kHeappush);
      call(push.get(), {heap.get(), offer.get()});
    }
  }
}

// prim_mst(X, metric='euclidean') -> (mst_connections, mst_weights)
PyObject* prim_mst(Function*, PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("prim_mst", [&] {
    Args a = parse(kPrimParams, args, nargs, kwnames);
    PyObject* X = a[0];
    PyObject* metric = a.get_or(1, PyTuple_GET_ITEM(g_defaults, 0));
    arg_type_test(X, ndarray_type(), "X", /*none_allowed=*/false, /*exact=*/false);
    arg_type_test(metric, &PyUnicode_Type, "metric", /*none_allowed=*/true, /*exact=*/true);
    int32_t n;
    {
      // Only the row count is read from X; its view goes before pdist runs.
      View2D<double> points(X, kPointsBuf);
      if (points.rows() > INT32_MAX) raise(PyExc_OverflowError, msg::int_too_large);
      n = int32_t(points.rows());
    }

    Ref pdist = lookup_global(kPdist);
    Ref distances = call_kw(pdist.get(), {X, metric}, {&kMetric});
    require_ndarray(distances.get());
    { View1D<double> condensed(distances.get(), kCondensedBuf); }  // checked, never read
    Ref squareform = lookup_global(kSquareform);
    Ref matrix_obj = call(squareform.get(), {distances.get()});
    require_ndarray(matrix_obj.get());
    Pinned<double, 2> matrix(matrix_obj.get(), kMatrixBuf);

    Ref connections = gw::make(uint64_t(n), gw::INT64, n);
    Ref weights = gw::make(uint64_t(n), gw::FLOAT32, n);

    Ref np = lookup_global(kNp);
    Ref zeros = get_attr(np.get(), kZeros);
    Ref np2 = lookup_global(kNp);
    Ref bool_ = get_attr(np2.get(), kBool);
    Ref count = py_int(n);
    Ref visited_obj = call_kw(zeros.get(), {count.get(), bool_.get()}, {&kDtype});
    Pinned<uint8_t, 1> visited(visited_obj.get(), kVisitedBuf, Use::write);

    if (n > 0) {
      Tree tree;
      // Decided before the arrays are read afresh: the namespace look-up can
      // compare keys, which runs Python code for a key of a str subclass.
      bool native_heap = peek_global(kHeappop) == g_heappop_at_import && peek_global(kHeappush) == g_heappush_at_import;
      // The containers, `np` and `zeros` ran Python code since the matrix was
      // read; from here to the end of the native path none runs.
      reread(matrix, visited, n);
      if (native_heap && dense_prim(matrix, n, tree)) {
        gw::Container* c = gw::as_container(connections.get());
        gw::Container* w = gw::as_container(weights.get());
        visited.set(0, 1);
        for (size_t k = 1; k < tree.order.size(); ++k) {
          int32_t u = tree.order[k], p = tree.parent[u];
          visited.set(u, 1);
          c->append_int(u, p);
          c->append_int(p, u);
          w->append_float(u, tree.weight[u]);
          w->append_float(p, tree.weight[u]);
        }
      } else {
        heap_prim(matrix, visited, n, connections.get(), weights.get());
      }
    }
    return check(PyTuple_Pack(2, connections.get(), weights.get())).release();
  });
}

const FunctionDef kPrimDef{
    "prim_mst", "prim_mst",
    "prim_mst(ndarray X, str metric='euclidean')\n"
    "\n"
    "Performs Prim's algorithm on an array of datapoints, creating a minimum spanning tree\n"
    "using a complete weighted graph.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X: np.ndarray\n"
    "    Array of datapoints in a continuous or discrete space.\n"
    "metric: str\n"
    "    Distance metric as defined in scipy.spatial.distance.pdist.\n"
    "\n"
    "Returns\n"
    "----------\n"
    "tuple\n"
    "    A 2-tuple containing:\n"
    "    - mst_connections (GraphWrapper): INT64 GraphWrapper holding the adjacency lists of the tree.\n"
    "    - mst_weights (GraphWrapper): FLOAT32 GraphWrapper holding the edge weights at the same positions.\n",
    prim_mst};

void setup_types(PyObject* module) {
  if (!g_start_entry) g_start_entry = check(Py_BuildValue("(dii)", 0.0, 0, -1)).release();
  if (!g_defaults) g_defaults = check(Py_BuildValue("(s)", "euclidean")).release();
  gw::setup_type(module, /*with_removal=*/true);
}

void statements(PyObject*) {
  Ref numpy = import_module("numpy");
  set_global(kNp, numpy.get());
  Ref distance = import_module("scipy.spatial.distance");
  set_global(kPdist, import_from(distance.get(), kPdist).get());
  set_global(kSquareform, import_from(distance.get(), kSquareform).get());
  Ref heapq = import_module("heapq");
  Ref heappop = import_from(heapq.get(), kHeappop);
  Ref heappush = import_from(heapq.get(), kHeappush);
  set_global(kHeappop, heappop.get());
  set_global(kHeappush, heappush.get());
  g_heappop_at_import = heappop.release();
  g_heappush_at_import = heappush.release();
  gw::attach_methods();
  Ref prim = make_function(kPrimDef, g_defaults);
  set_global(kPrimName, prim.get());
}

const char* const kBuiltins[] = {"range", "ValueError", "IndexError", "OverflowError", "reversed",
                                 "TypeError", "ImportError", nullptr};

const ModuleSpec kSpec{
    .short_name = "arborel_mst",
    .full_name = "quorvane.algorithms.src.arborel.binaries.arborel_mst",
    .source_path = "algorithms/src/arborel/source/arborel_mst",
    .builtins = kBuiltins,
    .setup_types = setup_types,
    .statements = statements,
};

}  // namespace

QV_MODULE(arborel_mst, kSpec)
