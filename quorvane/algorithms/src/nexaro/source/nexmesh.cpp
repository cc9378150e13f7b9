// Module nexmesh: the mutual k-nearest-neighbour graph, the distances from every
// point to the labelled points, and the informative edges that lead each vertex
// towards the labelled points most cheaply.
#include "graph/graph_wrapper.hpp"
#include "pyglue/buffer.hpp"
#include "pyglue/function.hpp"
#include "pyglue/module.hpp"
#include "pyglue/numpy.hpp"
#include "pyglue/pinned.hpp"

#include <climits>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

using namespace qv;
namespace gw = qv::graph;

const Name kNp("np"), kKDTree("KDTree"), kDistance("distance"), kCdist("cdist"), kQuery("query"), kK("k"),
    kWorkers("workers"), kAstype("astype"), kFloat32("float32"), kInt64("int64"), kArange("arange"),
    kDtype("dtype"), kRandom("random"), kShuffle("shuffle"), kMemmap("memmap"), kMode("mode"), kShape("shape"),
    kFlush("flush"), kN("n"), kLabeledCount("labeled_count"), kData("data"), kGetLabeled("get_labeled"),
    kLookupOpt("lookup_opt"), kMkstemp("mkstemp"), kGetcwd("getcwd"), kClose("close"), kUnlink("unlink"),
    kSuffix("suffix"), kPrefix("prefix"), kDir("dir"), kRange("range"), kReplace("replace"),
    kCoVarnames("co_varnames"), kCoArgcount("co_argcount"), kCoNlocals("co_nlocals"), kCode("__code__");
const Name kX("X"), kP("p"), kFilename("filename"), kChunkSize("chunk_size"), kDistances("distances"),
    kLabels("labels"), kConnections("connections"), kWeights("weights");
const Name kMutualKnnName("mutual_knn"), kFindIdxSetName("_find_idx_set"),
    kCreateMatrixName("create_pairwise_distance_matrix"), kInformativeName("informative_edges"),
    kThresholdName("_FILE_ROUTE_THRESHOLD");

// Above this many points informative_edges streams the matrix through a
// scratch file. Read from the module namespace at each call, so tests can
// reach the file route without half a million points.
constexpr long kFileRouteThreshold = 500000;

// Module constants: kept for the life of the process, never released.
PyObject* g_knn_defaults = nullptr;     // (2,)
PyObject* g_matrix_defaults = nullptr;  // (5000,)
PyObject* g_annotations = nullptr;      // {"connections": "GraphWrapper", "weights": "GraphWrapper"}
PyObject* g_drop_first_column = nullptr;  // (slice(None), slice(1, None))
PyObject* g_range = nullptr;            // the builtin range, as at start-up
PyObject* g_numpy_float32 = nullptr;    // numpy.float32, as bound at start-up

const Params kMutualKnnParams{"mutual_knn", 3, 2, {&kX, &kK, &kP}};
const Params kFindIdxSetParams{"_find_idx_set", 4, 4, {&kDistances, &kLabels, &kConnections, &kWeights}};
const Params kCreateMatrixParams{"create_pairwise_distance_matrix", 3, 2, {&kX, &kFilename, &kChunkSize}};
const Params kInformativeParams{"informative_edges", 4, 4, {&kX, &kK, &kConnections, &kWeights}};

constexpr BufferSpec kPointsBuf = buffer_spec<double>("double", 2, /*writable=*/true, /*c_contiguous=*/true);
constexpr BufferSpec kRawDistBuf = buffer_spec<double>("DTYPE_t", 2);
constexpr BufferSpec kIndexBuf = buffer_spec<int64_t>("ITYPE_t", 2);
constexpr BufferSpec kDist32Buf = buffer_spec<float>("DTYPE32_t", 2);
constexpr BufferSpec kKnnRowBuf = buffer_spec<int64_t>("ITYPE_t", 1, /*writable=*/true, /*c_contiguous=*/true);
constexpr BufferSpec kMatrixBuf = buffer_spec<float>("DTYPE32_t", 2);
constexpr BufferSpec kInMemoryBuf = buffer_spec<float>("DTYPE32_t", 2, /*writable=*/true);
constexpr BufferSpec kLabelsBuf = buffer_spec<int64_t>("ITYPE_t", 1, /*writable=*/true, /*c_contiguous=*/true);
constexpr BufferSpec kNeighboursBuf = buffer_spec<int64_t>("ITYPE_t", 1);
constexpr BufferSpec kLengthsBuf = buffer_spec<float>("float32_t", 1, /*writable=*/false, /*c_contiguous=*/true);
constexpr BufferSpec kEdgeWeightsBuf = buffer_spec<float>("float32_t", 1, /*writable=*/true, /*c_contiguous=*/true);

// A container operation run natively on a plain container fails with the
// operation's own traceback entry, as the same call through the method table
// does.
template <class Op>
void container_op(const char* name, Op&& op) {
  try {
    op();
  } catch (const PyErrorSet&) {
    add_traceback(name);
    throw;
  }
}

[[noreturn]] void out_of_bounds(int axis) {
  raise_format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", axis);
}

// ===========================================================================
// Cheapest route per label column.

// A float32 distance matrix as the route scan reads it.
struct Matrix {
  const char* data;
  Py_ssize_t rows, cols, rs, cs;
};

template <class V>
Matrix matrix_of(const V& v) {
  return Matrix{v.row_ptr(0), v.rows(), v.cols(), v.row_stride(), v.col_stride()};
}

// Neighbour lists as the route scan reads them: a container's own storage
// or an array's memory, at a stride in bytes.
struct Ints {
  const char* p;
  Py_ssize_t stride;
  int64_t operator[](Py_ssize_t i) const { return load<int64_t>(p + i * stride); }
};

Ints ints_of(const int64_t* stored) { return Ints{reinterpret_cast<const char*>(stored), Py_ssize_t(sizeof(int64_t))}; }
Ints ints_of(const Pinned<int64_t, 1>& array) { return Ints{array.data(), array.row_stride()}; }

// Reused between vertices so that the scan allocates nothing per vertex.
struct RouteScratch {
  std::vector<float> best;
  std::vector<int32_t> pos;
  std::vector<const char*> rows;
  std::vector<uint8_t> seen;
};

// A hint that `p` will be read soon; it never faults and reads nothing.
inline void prefetch([[maybe_unused]] const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#endif
}

inline void prefetch_rows(const Matrix& d, const char* const* rows, Py_ssize_t m) {
  const Py_ssize_t row_bytes = d.cols * d.cs;
  if (d.cs > 0 && row_bytes <= 4096)
    for (Py_ssize_t j = 0; j < m; ++j)
      for (Py_ssize_t off = 0; off < row_bytes; off += 64) prefetch(rows[j] + off);
}

void check_labels(const char* labels, Py_ssize_t count, Py_ssize_t cols) {
  for (Py_ssize_t i = 0; i < count; ++i) {
    int64_t c = load<int64_t>(labels + i * 8);
    if (c < 0 || c >= cols)
      raise_format(PyExc_IndexError, "label column %lld lies outside the %zd columns of the distance matrix",
                   (long long)c, cols);
  }
}

// The dense scan of one vertex: for every column c, the first row j (in
// ascending order) whose rows[j][c] + w[j] is least, that is, j replaces the
// running choice where its cost is strictly below the best so far; -1 where no
// cost is below +inf. Each cost is a float32 sum rounded once, whatever the
// vector width, and an ordered compare is false for NaN, as `<` is. The
// columns go in blocks whose running minima and choices stay in registers
// while every row passes; the rows of one vertex stay in the cache meanwhile.
void scan_rows_scalar(const char* const* rows, const char* w, Py_ssize_t m, int32_t* pos, Py_ssize_t c0,
                      Py_ssize_t cols) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (Py_ssize_t c = c0; c < cols; ++c) {
    float best = kInf;
    int32_t p = -1;
    for (Py_ssize_t j = 0; j < m; ++j) {
      const float cost = load<float>(rows[j] + c * 4) + load<float>(w + j * 4);
      if (cost < best) {
        best = cost;
        p = int32_t(j);
      }
    }
    pos[c] = p;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QV_SCAN_X86 1

__attribute__((target("avx512f"))) void scan_rows_avx512(const char* const* rows, const char* w, Py_ssize_t m,
                                                           int32_t* pos, Py_ssize_t cols) {
  constexpr int kLanes = 16, kVecs = 4;
  const __m512 inf = _mm512_set1_ps(std::numeric_limits<float>::infinity());
  const __m512i none = _mm512_set1_epi32(-1);
  for (Py_ssize_t c0 = 0; c0 < cols; c0 += kLanes * kVecs) {
    __m512 best[kVecs];
    __m512i choice[kVecs];
    __mmask16 live[kVecs];
    for (int v = 0; v < kVecs; ++v) {
      best[v] = inf;
      choice[v] = none;
      const Py_ssize_t left = cols - c0 - v * kLanes;
      live[v] = left >= kLanes ? __mmask16(0xFFFF) : left <= 0 ? __mmask16(0) : __mmask16((1u << left) - 1);
    }
    for (Py_ssize_t j = 0; j < m; ++j) {
      const float* row = reinterpret_cast<const float*>(rows[j]) + c0;
      const __m512 wj = _mm512_set1_ps(load<float>(w + j * 4));
      const __m512i jv = _mm512_set1_epi32(int32_t(j));
      for (int v = 0; v < kVecs; ++v) {
        // Masked-off lanes are neither read nor compared.
        const __m512 cost = _mm512_add_ps(_mm512_maskz_loadu_ps(live[v], row + v * kLanes), wj);
        const __mmask16 lower = _mm512_mask_cmp_ps_mask(live[v], cost, best[v], _CMP_LT_OQ);
        best[v] = _mm512_mask_mov_ps(best[v], lower, cost);
        choice[v] = _mm512_mask_mov_epi32(choice[v], lower, jv);
      }
    }
    for (int v = 0; v < kVecs; ++v) _mm512_mask_storeu_epi32(pos + c0 + v * kLanes, live[v], choice[v]);
  }
}

__attribute__((target("avx2"))) void scan_rows_avx2(const char* const* rows, const char* w, Py_ssize_t m,
                                                      int32_t* pos, Py_ssize_t cols) {
  constexpr int kLanes = 8, kVecs = 4;
  const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  const __m256i none = _mm256_set1_epi32(-1);
  Py_ssize_t c0 = 0;
  for (; c0 + kLanes * kVecs <= cols; c0 += kLanes * kVecs) {
    __m256 best[kVecs];
    __m256 choice[kVecs];
    for (int v = 0; v < kVecs; ++v) {
      best[v] = inf;
      choice[v] = _mm256_castsi256_ps(none);
    }
    for (Py_ssize_t j = 0; j < m; ++j) {
      const float* row = reinterpret_cast<const float*>(rows[j]) + c0;
      const __m256 wj = _mm256_set1_ps(load<float>(w + j * 4));
      const __m256 jv = _mm256_castsi256_ps(_mm256_set1_epi32(int32_t(j)));
      for (int v = 0; v < kVecs; ++v) {
        const __m256 cost = _mm256_add_ps(_mm256_loadu_ps(row + v * kLanes), wj);
        const __m256 lower = _mm256_cmp_ps(cost, best[v], _CMP_LT_OQ);
        best[v] = _mm256_blendv_ps(best[v], cost, lower);
        choice[v] = _mm256_blendv_ps(choice[v], jv, lower);
      }
    }
    for (int v = 0; v < kVecs; ++v)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pos + c0 + v * kLanes), _mm256_castps_si256(choice[v]));
  }
  scan_rows_scalar(rows, w, m, pos, c0, cols);
}

enum class ScanKind { kUnknown, kScalar, kAvx2, kAvx512 };
ScanKind g_scan_kind = ScanKind::kUnknown;
#endif

void scan_rows(const char* const* rows, const char* w, Py_ssize_t m, int32_t* pos, Py_ssize_t cols) {
#if defined(QV_SCAN_X86)
  if (g_scan_kind == ScanKind::kUnknown) {
    __builtin_cpu_init();
    g_scan_kind = __builtin_cpu_supports("avx512f") ? ScanKind::kAvx512
                  : __builtin_cpu_supports("avx2")  ? ScanKind::kAvx2
                                                    : ScanKind::kScalar;
  }
  if (g_scan_kind == ScanKind::kAvx512) return scan_rows_avx512(rows, w, m, pos, cols);
  if (g_scan_kind == ScanKind::kAvx2) return scan_rows_avx2(rows, w, m, pos, cols);
#endif
  scan_rows_scalar(rows, w, m, pos, 0, cols);
}

// For every label column, the position j whose cost d[nb[j], column] + w[j]
// (a float32 sum, rounded once) is least; ties go to the smaller position,
// since a later one must be strictly cheaper, and a NaN or +inf cost is never
// chosen. `out` receives the distinct chosen positions in the order in which
// the label columns first choose them. Neighbours outside the matrix, labels
// outside its columns and weights shorter than the neighbours raise IndexError
// before anything is read; with no labels or no neighbours nothing is read.
template <class Neighbours>
void cheapest_routes(const Matrix& d, const char* labels, Py_ssize_t n_labels, bool labels_checked,
                     const Neighbours& nb, Py_ssize_t m, const char* w, Py_ssize_t w_size, RouteScratch& s,
                     std::vector<int32_t>& out) {
  out.clear();
  if (n_labels == 0 || m == 0) return;
  if (m > INT32_MAX || n_labels > INT32_MAX) raise(PyExc_OverflowError, msg::int_too_large);
  if (w_size < m)
    raise_format(PyExc_IndexError, "weights holds %zd values for %zd neighbours", w_size, m);
  s.rows.resize(size_t(m));
  for (Py_ssize_t j = 0; j < m; ++j) {
    int64_t v = nb[j];
    if (v < 0 || v >= d.rows)
      raise_format(PyExc_IndexError, "neighbour %lld lies outside the %zd rows of the distance matrix",
                   (long long)v, d.rows);
    s.rows[size_t(j)] = d.data + v * d.rs;
  }
  // The rows are scattered over the matrix: ask for all of them at once so
  // that their cache misses overlap.
  prefetch_rows(d, s.rows.data(), m);
  if (!labels_checked) check_labels(labels, n_labels, d.cols);

  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Every column's answer is independent of the others, so the scan may run
  // neighbour by neighbour; the per-column comparisons stay in ascending j.
  const bool dense = d.cs == Py_ssize_t(sizeof(float)) && d.rs % Py_ssize_t(alignof(float)) == 0 &&
                     reinterpret_cast<uintptr_t>(d.data) % alignof(float) == 0 && d.cols <= 2 * n_labels;
  if (dense) {
    // Rows are contiguous and the labels cover most columns: scan every
    // column of each row (vectorisable), then read the answers by label.
    const Py_ssize_t cols = d.cols;
    s.pos.resize(size_t(cols));
    scan_rows(s.rows.data(), w, m, s.pos.data(), cols);
  } else {
    s.best.assign(size_t(n_labels), kInf);
    s.pos.assign(size_t(n_labels), -1);
    float* best = s.best.data();
    int32_t* pos = s.pos.data();
    for (Py_ssize_t j = 0; j < m; ++j) {
      const char* row = s.rows[size_t(j)];
      const float wj = load<float>(w + j * 4);
      for (Py_ssize_t i = 0; i < n_labels; ++i) {
        float cost = load<float>(row + load<int64_t>(labels + i * 8) * d.cs) + wj;
        if (cost < best[i]) {
          best[i] = cost;
          pos[i] = int32_t(j);
        }
      }
    }
  }
  s.seen.assign(size_t(m), 0);
  for (Py_ssize_t i = 0; i < n_labels; ++i) {
    int32_t p = dense ? s.pos[size_t(load<int64_t>(labels + i * 8))] : s.pos[size_t(i)];
    if (p < 0 || s.seen[size_t(p)]) continue;
    s.seen[size_t(p)] = 1;
    out.push_back(p);
    // Every position is taken: the remaining columns can add nothing new.
    if (Py_ssize_t(out.size()) == m) break;
  }
}

// ===========================================================================
// mutual_knn(X, k, p=2) -> (connections, weights, knn_indices, knn_distances)
//
// Two points are joined when each is among the other's k nearest neighbours.
// The tree is `KDTree` as the module namespace binds it at the call; the query
// asks for k + 1 neighbours and the first column is dropped whatever it holds.

// Row `nb` of knn_indices as NumPy indexing gives it, for the slow path and to
// raise NumPy's own IndexError.
Ref knn_row(PyObject* knn_indices, int64_t nb) {
  Ref key = py_int(nb);
  return check(PyObject_GetItem(knn_indices, key.get()));
}

PyObject* mutual_knn(Function*, PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("mutual_knn", [&] {
    Args a = parse(kMutualKnnParams, args, nargs, kwnames);
    PyObject* X = a[0];
    View2D<double> points(X, kPointsBuf);
    int32_t k = to_int32(a[1]);
    (void)to_int32(a.get_or(2, PyTuple_GET_ITEM(g_knn_defaults, 0)));  // accepted, no effect
    if (points.rows() > INT32_MAX) raise(PyExc_OverflowError, msg::int_too_large);
    const int32_t n = int32_t(points.rows());

    // The tree and its query see a view of the caller's buffer, never a copy.
    Ref view = X == Py_None ? Ref::borrow(Py_None) : check(PyMemoryView_FromObject(X));
    Ref tree_type = lookup_global(kKDTree);
    Ref tree = call(tree_type.get(), {view.get()});
    Ref query = get_attr(tree.get(), kQuery);
    Ref k1 = py_int(int64_t(k) + 1), workers = py_int(-1);
    Ref result = call_kw(query.get(), {view.get(), k1.get(), workers.get()}, {&kK, &kWorkers});
    Ref raw[2];
    unpack(result.get(), raw, 2);
    require_ndarray(raw[0].get(), /*none_ok=*/true);
    View2D<double> raw_dist(raw[0].get(), kRawDistBuf);
    require_ndarray(raw[1].get(), /*none_ok=*/true);
    View2D<int64_t> raw_ind(raw[1].get(), kIndexBuf);

    Ref dist_slice = check(PyObject_GetItem(raw[0].get(), g_drop_first_column));
    Ref astype = get_attr(dist_slice.get(), kAstype);
    Ref np = lookup_global(kNp);
    Ref f32 = get_attr(np.get(), kFloat32);
    Ref knn_distances = call(astype.get(), {f32.get()});
    require_ndarray(knn_distances.get(), /*none_ok=*/true);
    // Both arrays are read while Python code can run (a subclass's indexing,
    // finalizers while the containers are made): they are pinned, and read
    // again after each such call.
    Pinned<float, 2> dist(knn_distances.get(), kDist32Buf);
    Ref knn_indices = check(PyObject_GetItem(raw[1].get(), g_drop_first_column));
    require_ndarray(knn_indices.get(), /*none_ok=*/true);
    Pinned<int64_t, 2> ind(knn_indices.get(), kIndexBuf);
    // The query's own arrays are no longer read; the slices keep what they need.
    raw_dist = View2D<double>();
    raw_ind = View2D<int64_t>();

    Ref connections = gw::make(uint64_t(n), gw::INT64, k);
    Ref weights = gw::make(uint64_t(n), gw::FLOAT32, k);
    gw::Container* conn = gw::as_container(connections.get());
    gw::Container* wts = gw::as_container(weights.get());

    // Row lookups straight from the typed view are what NumPy indexing of an
    // exact, writable ndarray gives whenever its rows are C-contiguous; other
    // layouts and subclasses go through NumPy indexing itself.
    PyObject* ki = knn_indices.get();
    Py_ssize_t rows = 0, cols = 0;
    auto reread = [&] {
      dist.refresh();
      ind.refresh();
      rows = ind.rows();
      cols = ind.cols();
    };
    reread();
    const bool direct = Py_IS_TYPE(ki, &PyArray_Type) &&
                        PyArray_ISWRITEABLE(reinterpret_cast<PyArrayObject*>(ki)) &&
                        (cols <= 1 || ind.col_stride() == Py_ssize_t(sizeof(int64_t)));

    auto store_edge = [&](int32_t i, int32_t j, int64_t nb) {
      if (i >= dist.rows()) out_of_bounds(0);
      if (j >= dist.cols()) out_of_bounds(1);
      container_op("GraphWrapper.append", [&] { conn->append_int(i, nb); });
      container_op("GraphWrapper.append", [&] { wts->append_float(i, double(dist(i, j))); });
    };

    for (int32_t i = 0; i < n; ++i) {
      if (i >= rows && k > 0) out_of_bounds(0);
      for (int32_t j = 0; j < k; ++j) {
        // The shape read again after a row lookup may have lost this row.
        if (i >= rows) out_of_bounds(0);
        if (j >= cols) out_of_bounds(1);
        const int64_t nb = ind(i, j);
        if (direct) {
          int64_t r = nb < 0 ? nb + rows : nb;  // NumPy counts negative rows from the end
          if (r < 0 || r >= rows) {
            knn_row(ki, nb);  // raises NumPy's IndexError
            raise_index(Py_ssize_t(nb), rows);
          }
          const char* row = ind.row_ptr(r);
          for (Py_ssize_t l = 0; l < cols; ++l)
            if (load<int64_t>(row + l * 8) == i) store_edge(i, j, nb);
        } else {
          Ref row_obj = knn_row(ki, nb);
          View1D<int64_t> row(row_obj.get(), kKnnRowBuf);
          reread();  // the row is read at once, before anything else runs
          for (Py_ssize_t l = 0; l < row.size(); ++l)
            if (row[l] == i) store_edge(i, j, nb);
        }
      }
    }
    return check(PyTuple_Pack(4, connections.get(), weights.get(), knn_indices.get(), knn_distances.get()))
        .release();
  });
}

const FunctionDef kMutualKnnDef{
    "mutual_knn", "mutual_knn",
    "mutual_knn(double[:, ::1] X, int k, int p=2) -> tuple\n"
    "\n"
    "Constructs a mutual k-nearest neighbors graph.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X: double[:, ::1]\n"
    "    Data for which the mutual k-nearest neighbors graph will be constructed.\n"
    "k: int\n"
    "    Number of nearest neighbors.\n"
    "p: int\n"
    "    Accepted and ignored: it has no effect on the result, the distances are always Euclidean.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "connections_sparse: GraphWrapper\n"
    "    INT64 GraphWrapper of the mutual neighbours of every point.\n"
    "weights_sparse: GraphWrapper\n"
    "    FLOAT32 GraphWrapper of the distances to those neighbours, at the same positions.\n"
    "knn_indices: ndarray\n"
    "    int64 array of n rows and k columns: the k nearest neighbours of every point.\n"
    "knn_distances: ndarray\n"
    "    float32 array of n rows and k columns: the distances to those neighbours.\n",
    mutual_knn};

// ===========================================================================
// _find_idx_set(distances, labels, connections, weights) -> set of positions

PyObject* find_idx_set(Function*, PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("_find_idx_set", [&] {
    Args a = parse(kFindIdxSetParams, args, nargs, kwnames);
    arg_not_none(a[0], "distances");
    // Taking a later argument's buffer can run Python code (a `__buffer__`):
    // each argument is pinned as soon as it is taken.
    Pinned<float, 2> distances(a[0], kMatrixBuf);
    Pinned<int64_t, 1> labels(a[1], kLabelsBuf);  // None: no label columns
    arg_not_none(a[3], "weights");
    Pinned<float, 1> weights(a[3], kEdgeWeightsBuf);
    arg_type_test(a[2], ndarray_type(), "connections", /*none_allowed=*/false, /*exact=*/false);
    Pinned<int64_t, 1> connections(a[2], kNeighboursBuf);
    // The later requests may have run Python code: all four are read as
    // they stand now (no refresh of a view that is only read runs any).
    distances.refresh();
    labels.refresh();
    weights.refresh();
    connections.refresh();

    RouteScratch scratch;
    std::vector<int32_t> chosen;
    cheapest_routes(matrix_of(distances), labels.data(), labels.size(), /*labels_checked=*/false, connections,
                    connections.size(), weights.data(), weights.size(), scratch, chosen);
    Ref result = check(PySet_New(nullptr));
    for (int32_t p : chosen) {
      Ref item = py_int(p);
      check_status(PySet_Add(result.get(), item.get()));
    }
    return result.release();
  });
}

const FunctionDef kFindIdxSetDef{
    "_find_idx_set", "_find_idx_set",
    "_find_idx_set(const DTYPE32_t[:, :] distances, ITYPE_t[::1] labels, ndarray connections, "
    "float32_t[::1] weights) -> unordered_set[int]\n"
    "\n"
    "_find_idx_set: Function to find a set of indices based on distance, labels, connections, and weights. \n"
    "\n"
    "Parameters:\n"
    "    distances (const DTYPE32_t[:, :]): Distances from the points (rows) to the label columns (columns).\n"
    "    labels (ITYPE_t[::1]): The label columns to examine.\n"
    "    connections (ndarray): The neighbours; each entry is a row index into `distances`.\n"
    "    weights (float32_t[::1]): The lengths of the edges to those neighbours.\n",
    find_idx_set};

// ===========================================================================
// create_pairwise_distance_matrix(X, filename, chunk_size=5000) -> None
//
// Writes the float32 matrix of distances from every point to every labelled
// point (row-major, no header) through np.memmap, chunk_size rows at a time,
// so that only one block of float64 distances is held at once.

PyObject* create_pairwise_distance_matrix(Function*, PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  return guard("create_pairwise_distance_matrix", [&] {
    Args a = parse(kCreateMatrixParams, args, nargs, kwnames);
    PyObject* X = a[0];
    PyObject* filename = a[1];
    PyObject* chunk_size = a.get_or(2, PyTuple_GET_ITEM(g_matrix_defaults, 0));

    const int32_t n = to_int32(get_attr(X, kN).get());
    const int32_t n_labeled = to_int32(get_attr(X, kLabeledCount).get());
    Ref data = get_attr(X, kData);
    require_ndarray(data.get(), /*none_ok=*/true);
    View2D<float> data_view(data.get(), kMatrixBuf);
    Ref data_labeled = call_method(X, kGetLabeled, {});
    require_ndarray(data_labeled.get(), /*none_ok=*/true);
    View2D<float> labeled_view(data_labeled.get(), kMatrixBuf);

    Ref n_obj = py_int(n), n_labeled_obj = py_int(n_labeled);
    Ref np = lookup_global(kNp);
    Ref memmap = get_attr(np.get(), kMemmap);
    Ref dtype = check(PyUnicode_FromString("float32"));
    Ref mode = check(PyUnicode_FromString("w+"));
    Ref shape = check(PyTuple_Pack(2, n_obj.get(), n_labeled_obj.get()));
    Ref distance_matrix =
        call_kw(memmap.get(), {filename, dtype.get(), mode.get(), shape.get()}, {&kDtype, &kMode, &kShape});
    require_ndarray(distance_matrix.get(), /*none_ok=*/true);
    View2D<float> matrix_view(distance_matrix.get(), kMatrixBuf);

    Ref zero = py_int(0);
    Ref rows = call(g_range, {zero.get(), n_obj.get(), chunk_size});
    Ref it = check(PyObject_GetIter(rows.get()));
    Ref all = check(PySlice_New(nullptr, nullptr, nullptr));
    while (Ref i = Ref::steal(PyIter_Next(it.get()))) {
      Ref stop = check(PyNumber_Add(i.get(), chunk_size));
      int past = PyObject_RichCompareBool(n_obj.get(), stop.get(), Py_LT);
      check_status(past);
      Ref end_i = past ? Ref::borrow(n_obj.get()) : std::move(stop);
      Ref rows_slice = check(PySlice_New(i.get(), end_i.get(), nullptr));
      Ref chunk_i = check(PyObject_GetItem(data.get(), rows_slice.get()));
      Ref distance = lookup_global(kDistance);
      Ref cdist = get_attr(distance.get(), kCdist);
      Ref metric = check(PyUnicode_FromString("euclidean"));
      Ref dists = call(cdist.get(), {chunk_i.get(), data_labeled.get(), metric.get()});
      Ref target = check(PyTuple_Pack(2, rows_slice.get(), all.get()));
      check_status(PyObject_SetItem(distance_matrix.get(), target.get(), dists.get()));
    }
    if (PyErr_Occurred()) throw_error();
    call_method(distance_matrix.get(), kFlush, {});
    Py_RETURN_NONE;
  });
}

const FunctionDef kCreateMatrixDef{
    "create_pairwise_distance_matrix", "create_pairwise_distance_matrix",
    "create_pairwise_distance_matrix(X, filename, chunk_size=5000)\n"
    "\n"
    "Create a pairwise distance matrix and store it on disk using a memory-mapped file.\n"
    "\n"
    "Parameters:\n"
    "    X (_AlgorithmInput): The input object giving the node information and the labelled points.\n"
    "    filename (str): The path of the memory-mapped file.\n"
    "    chunk_size (int): The number of rows processed per chunk.\n",
    create_pairwise_distance_matrix};

// ===========================================================================
// informative_edges(X, k, connections, weights) -> (connections_after, weights_after)

// Where astype(np.float32) would copy a float64 array that no Python code can
// reach, the float32 values are packed into the front of its own buffer
// instead: the same values (a C cast rounds as NumPy's does), without a second
// matrix. Null where that does not hold; the caller then calls astype.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void pack_to_float32(char* p, npy_intp total) {
  constexpr npy_intp kBlock = 512;
  float tmp[kBlock];
  for (npy_intp e = 0; e < total; e += kBlock) {
    const npy_intp count = total - e < kBlock ? total - e : kBlock;
    const char* src = p + 8 * e;
    for (npy_intp i = 0; i < count; ++i) tmp[i] = static_cast<float>(load<double>(src + 8 * i));
    std::memcpy(p + 4 * e, tmp, size_t(count) * sizeof(float));
  }
}


Ref float32_in_place(Ref& dists) {
  auto* arr = reinterpret_cast<PyArrayObject*>(dists.get());
  if (!unreachable(dists.get()) || PyArray_TYPE(arr) != NPY_DOUBLE ||
      !PyArray_ISNOTSWAPPED(arr) || PyArray_NDIM(arr) != 2 || !PyArray_IS_C_CONTIGUOUS(arr) ||
      !PyArray_ISALIGNED(arr) || !PyArray_ISWRITEABLE(arr))
    return Ref();
  char* p = PyArray_BYTES(arr);
  const npy_intp total = PyArray_SIZE(arr);
  // Element e moves from byte 8e to byte 4e: only elements already read are
  // overwritten. A block goes through a local buffer, so that the compiler
  // sees no overlap and converts it with vector instructions; the block's
  // destination ends before its own source starts beyond the first block,
  // and the whole block is read before any of it is written.
  pack_to_float32(p, total);
  npy_intp dims[2] = {PyArray_DIM(arr, 0), PyArray_DIM(arr, 1)};
  // The packed array is never handed out, and the float64 one is reachable
  // only as its base: both stay unreachable for the whole call.
  Ref packed = check(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_FLOAT32), 2, dims, nullptr, p,
                                          NPY_ARRAY_CARRAY, nullptr));
  check_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(packed.get()), dists.release()));
  return packed;
}

// The in-memory matrix: cdist of the points and the labelled points, rounded
// once to float32, pinned for the scan (a rebound `distance` or a subclass's
// `astype` may keep the array elsewhere). Internal; its failures carry their
// own traceback entry.
Pinned<float, 2> pairwise_fast(PyObject* X) {
  try {
    Ref data = get_attr(X, kData);
    Ref labeled = call_method(X, kGetLabeled, {});
    Ref distance = lookup_global(kDistance);
    Ref cdist = get_attr(distance.get(), kCdist);
    Ref dists = call(cdist.get(), {data.get(), labeled.get()});
    Ref matrix;
    if (PyArray_CheckExact(dists.get())) {
      // ndarray.astype runs no Python code: only np.float32 must be NumPy's.
      Ref np = lookup_global(kNp);
      Ref f32 = get_attr(np.get(), kFloat32);
      if (f32.get() == g_numpy_float32) matrix = float32_in_place(dists);
      if (!matrix) matrix = call_method(dists.get(), kAstype, {f32.get()});
    } else {
      Ref astype = get_attr(dists.get(), kAstype);
      Ref np = lookup_global(kNp);
      Ref f32 = get_attr(np.get(), kFloat32);
      matrix = call(astype.get(), {f32.get()});
    }
    return Pinned<float, 2>(matrix.get(), kInMemoryBuf);
  } catch (const PyErrorSet&) {
    add_traceback("_pairwise_fast");
    throw;
  }
}

// A uniquely named file created exclusively in the current directory (so on
// the disk the user chose by running there), removed when the holder goes.
// Nobody else's file is ever opened, replaced or removed.
class ScratchFile {
 public:
  ScratchFile() {
    Ref os = import_module("os");
    Ref tempfile = import_module("tempfile");
    Ref cwd = call_method(os.get(), kGetcwd, {});
    Ref suffix = check(PyUnicode_FromString(".dat"));
    Ref prefix = check(PyUnicode_FromString("nexmesh-"));
    Ref mkstemp = get_attr(tempfile.get(), kMkstemp);
    Ref made = call_kw(mkstemp.get(), {suffix.get(), prefix.get(), cwd.get()}, {&kSuffix, &kPrefix, &kDir});
    Ref parts[2];
    unpack(made.get(), parts, 2);
    path_ = std::move(parts[1]);  // from here on the destructor removes it
    call_method(os.get(), kClose, {parts[0].get()});
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() {
    if (!path_) return;
    PendingError keep;
    if (!unlink_quietly()) PyErr_Clear();
  }

  PyObject* path() const { return path_.get(); }

  // Remove the file now, on the success path: a failure other than the file
  // being gone already is reported.
  void remove() {
    if (!unlink_quietly()) throw_error();
  }

 private:
  bool unlink_quietly() {
    Ref path = std::move(path_);
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    if (!os) return false;
    Ref r = Ref::steal(PyObject_CallMethodOneArg(os.get(), kUnlink.get(), path.get()));
    if (r) return true;
    if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
      PyErr_Clear();
      return true;
    }
    return false;
  }

  Ref path_;
};

// A new container of the module's own type, called with Python ints so that a
// negative count meets the constructor's own refusal.
Ref new_container(int32_t count, gw::DataType dtype, int32_t max_size, bool lookup_opt) {
  Ref c = py_int(count), d = py_int(dtype), m = py_int(max_size);
  PyObject* type = reinterpret_cast<PyObject*>(gw::type());
  if (lookup_opt) return call_kw(type, {c.get(), d.get(), m.get(), Py_True}, {&kLookupOpt});
  return call(type, {c.get(), d.get(), m.get()});
}

PyObject* informative_edges(Function*, PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard("informative_edges", [&] {
    Args a = parse(kInformativeParams, args, nargs, kwnames);
    PyObject* X = a[0];
    const int32_t k = to_int32(a[1]);
    PyObject* connections = a[2];
    PyObject* weights = a[3];
    arg_type_test(connections, gw::type(), "connections", /*none_allowed=*/false, /*exact=*/false);
    arg_type_test(weights, gw::type(), "weights", /*none_allowed=*/false, /*exact=*/false);

    const int32_t n = to_int32(get_attr(X, kN).get());

    Ref labels_obj;
    {
      Ref np = lookup_global(kNp);
      Ref arange = get_attr(np.get(), kArange);
      Ref labeled_count = get_attr(X, kLabeledCount);
      Ref np2 = lookup_global(kNp);
      Ref i64 = get_attr(np2.get(), kInt64);
      labels_obj = call_kw(arange.get(), {labeled_count.get(), i64.get()}, {&kDtype});
    }
    Pinned<int64_t, 1> labels(labels_obj.get(), kLabelsBuf);

    // Declared before the matrix so that the map is dropped before the file goes.
    std::optional<ScratchFile> scratch;
    Ref mapped;
    Pinned<float, 2> matrix;
    Ref threshold_obj = lookup_global(kThresholdName);
    if (int64_t(n) > to_int64(threshold_obj.get())) {
      scratch.emplace();
      Ref writer = lookup_global(kCreateMatrixName);
      call(writer.get(), {X, scratch->path()});
      Ref np = lookup_global(kNp);
      Ref memmap = get_attr(np.get(), kMemmap);
      Ref n_obj = py_int(n);
      Ref labeled_count = get_attr(X, kLabeledCount);
      Ref shape = check(PyTuple_Pack(2, n_obj.get(), labeled_count.get()));
      Ref dtype = check(PyUnicode_FromString("float32"));
      Ref mode = check(PyUnicode_FromString("r"));
      mapped = call_kw(memmap.get(), {scratch->path(), dtype.get(), mode.get(), shape.get()},
                       {&kDtype, &kMode, &kShape});
      matrix = Pinned<float, 2>(mapped.get(), kMatrixBuf);
    } else {
      matrix = pairwise_fast(X);
    }

    {
      Ref np = lookup_global(kNp);
      Ref random = get_attr(np.get(), kRandom);
      Ref shuffle = get_attr(random.get(), kShuffle);
      call(shuffle.get(), {labels_obj.get()});
    }
    // The label columns are read where they lie, as they stand at each
    // vertex's scan.
    labels.refresh();

    Ref weights_after = new_container(n, gw::FLOAT32, k, false);
    Ref connections_after = new_container(n, gw::INT64, k, true);
    // Both are exactly the module's own type: their own operations run.
    gw::Container* ca = gw::as_container(connections_after.get());
    gw::Container* wa = gw::as_container(weights_after.get());
    gw::Container* cin = gw::as_container(connections);
    gw::Container* win = gw::as_container(weights);

    // A plain input container's storage is what its to_numpy would copy, as
    // long as to_numpy runs no Python code; a subclass's to_numpy is called.
    const bool conn_plain = gw::plain(connections) && cin->dtype == gw::INT64;
    const bool wts_plain = gw::plain(weights) && win->dtype == gw::FLOAT32;
    const bool all_native = conn_plain && wts_plain;
    bool numpy_native = gw::to_numpy_is_native();

    // The label columns are checked against the matrix at the first vertex
    // whose scan reads them, and again only if its columns change or Python
    // code has run since.
    bool labels_verified = false;
    Py_ssize_t verified_cols = 0;
    RouteScratch scratch_mem;
    std::vector<int32_t> chosen;
    // The current vertex's to_numpy results, where it has them (kept out of
    // the loop: most vertices of plain containers never take one).
    Pinned<int64_t, 1> nb_view;
    Pinned<float, 1> w_view;

    for (int32_t i = 0; i < n; ++i) {
      if (uint64_t(i) >= cin->count)
        raise_format(PyExc_IndexError, "vertex %d is beyond the %llu vertices of 'connections'", int(i),
                     (unsigned long long)cin->count);
      if (cin->sizes[i] == 0) continue;
      // A subclass's to_numpy may rebind `np` at any call: ask again before
      // each read that skips to_numpy.
      if (!all_native) numpy_native = gw::to_numpy_is_native();

      // No Python code runs for this vertex where both containers are plain
      // and NumPy is bound as at import: their stored values are read in
      // place. Otherwise each to_numpy result is held (pinned) and read as
      // it stands once both have been fetched.
      const bool stored = conn_plain && numpy_native && wts_plain;
      if (!stored) {
        Ref nb_obj = gw::call_to_numpy(connections, i);
        require_ndarray(nb_obj.get(), /*none_ok=*/true);
        nb_view = Pinned<int64_t, 1>(nb_obj.get(), kNeighboursBuf);
      }
      const char* w;
      Py_ssize_t w_size;
      if (!conn_plain && wts_plain) numpy_native = gw::to_numpy_is_native();
      if (wts_plain && numpy_native) {
        if (uint64_t(i) >= win->count)
          container_op("GraphWrapper.to_numpy", [] { raise(PyExc_IndexError, "Invalid array index"); });
        w = reinterpret_cast<const char*>(win->floats(i));
        w_size = win->sizes[i];
      } else {
        Ref w_obj = gw::call_to_numpy(weights, i);
        require_ndarray(w_obj.get(), /*none_ok=*/true);
        w_view = Pinned<float, 1>(w_obj.get(), kLengthsBuf);
        w = w_view.data();
        w_size = w_view.size();
      }
      // From here to the next vertex no Python code runs: the neighbours,
      // the label columns and the matrix are read as they stand now.
      if (!stored) nb_view.refresh();
      const Ints nb = stored ? ints_of(cin->ints(i)) : ints_of(nb_view);
      const Py_ssize_t m = stored ? cin->sizes[i] : nb_view.size();
      matrix.refresh();
      const Matrix d = matrix_of(matrix);
      if (!stored) {
        labels.refresh();
        labels_verified = false;
      }
      const char* label_data = labels.data();
      const Py_ssize_t n_labels = labels.size();
      const bool labels_checked = labels_verified && d.cols == verified_cols;

      // The far ends lie anywhere in the new containers. Their bookkeeping
      // is asked for before the scan, which hides its misses, and their
      // value blocks, which the bookkeeping locates, right after it.
      for (Py_ssize_t j = 0; j < m; ++j) {
        const int64_t v = nb[j];
        if (!ca->has_vertex(v) || !wa->has_vertex(v)) continue;
        prefetch(&ca->arrays[v]);
        prefetch(&ca->sizes[v]);
        prefetch(&wa->arrays[v]);
        prefetch(&wa->sizes[v]);
      }
      cheapest_routes(d, label_data, n_labels, labels_checked, nb, m, w, w_size, scratch_mem, chosen);
      if (m > 0 && !labels_checked) {
        labels_verified = true;
        verified_cols = d.cols;
      }
      for (int32_t p : chosen) {
        const int64_t v = nb[p];
        if (!ca->has_vertex(v) || !wa->has_vertex(v)) continue;
        if (ca->arrays[v].data) prefetch(ca->arrays[v].data);
        if (wa->arrays[v].data) prefetch(wa->arrays[v].data);
      }
      for (int32_t p : chosen) {
        const int64_t v = nb[p];
        const double length = double(load<float>(w + Py_ssize_t(p) * 4));
        bool known = false;
        container_op("GraphWrapper.contains", [&] { known = ca->contains_value(i, v); });
        if (!known) {
          container_op("GraphWrapper.append", [&] { ca->append_int(i, v); });
          container_op("GraphWrapper.append", [&] { wa->append_float(i, length); });
        }
        container_op("GraphWrapper.contains", [&] { known = ca->contains_value(v, i); });
        if (!known) {
          container_op("GraphWrapper.append", [&] { ca->append_int(v, i); });
          container_op("GraphWrapper.append", [&] { wa->append_float(v, length); });
        }
      }
      if (!stored) {
        // Held for this vertex's step only.
        nb_view = Pinned<int64_t, 1>();
        w_view = Pinned<float, 1>();
      }
    }

    // Drop the map before its file goes; a failure removes it on the way out.
    matrix = Pinned<float, 2>();
    mapped.reset();
    if (scratch) scratch->remove();
    return check(PyTuple_Pack(2, connections_after.get(), weights_after.get())).release();
  });
}

const FunctionDef kInformativeDef{
    "informative_edges", "informative_edges",
    "informative_edges(X, int k, GraphWrapper connections: GraphWrapper, GraphWrapper weights: GraphWrapper)\n"
    "\n"
    "Parameters:\n"
    "    X (_AlgorithmInput): The input object giving the node information and the labelled points.\n"
    "    k (int): The size parameter of the new containers; each of their vertices can hold at most\n"
    "        three times k values.\n"
    "    connections (GraphWrapper): An object representing the pre-existing **nexaro** connections between "
    "nodes.\n"
    "    weights (GraphWrapper): The weights associated with the connections in the `connections` array.\n"
    "\n"
    "Returns:\n"
    "    connections_after (GraphWrapper): Container of the arrays of connections of each vertex, chosen so\n"
    "        that the edges minimise the sum of distances between each other and at least one labelled point.\n"
    "    weights after (GraphWrapper): Container of pointer arrays of weights associated with the "
    "`connections`.\n",
    informative_edges};

// ===========================================================================
// Start-up.

void setup_types(PyObject* module) {
  if (!g_knn_defaults) g_knn_defaults = check(Py_BuildValue("(i)", 2)).release();
  if (!g_matrix_defaults) g_matrix_defaults = check(Py_BuildValue("(i)", 5000)).release();
  if (!g_drop_first_column) {
    Ref all = check(PySlice_New(nullptr, nullptr, nullptr));
    Ref one = py_int(1);
    Ref from_one = check(PySlice_New(one.get(), nullptr, nullptr));
    g_drop_first_column = check(PyTuple_Pack(2, all.get(), from_one.get())).release();
  }
  if (!g_annotations)
    g_annotations = check(Py_BuildValue("{s:s,s:s}", "connections", "GraphWrapper", "weights", "GraphWrapper"))
                        .release();
  if (!g_range) {
    Ref builtins = import_module("builtins");
    g_range = get_attr(builtins.get(), kRange).release();
  }
  gw::setup_type(module, /*with_removal=*/false);
}

// `from package import name`, importing a submodule where the package does
// not already hold the name.
Ref from_import(const char* package, const Name& name) {
  Ref pkg_name = check(PyUnicode_FromString(package));
  Ref fromlist = check(PyTuple_Pack(1, name.get()));
  Ref pkg = check(PyImport_ImportModuleLevelObject(pkg_name.get(), module_dict(), nullptr, fromlist.get(), 0));
  return import_from(pkg.get(), name);
}

// The code object of create_pairwise_distance_matrix: its three arguments and
// then its locals, in the order a Python function's code object lists them.
Ref writer_code() {
  PyCodeObject* empty = PyCode_NewEmpty(this_module().source_path, kCreateMatrixName.c_str(), 1);
  if (!empty) throw_error();
  Ref code = Ref::steal(reinterpret_cast<PyObject*>(empty));
  Ref varnames = check(Py_BuildValue("(ssssssssssss)", "X", "filename", "chunk_size", "n", "n_labeled", "data",
                                     "data_labeled", "distance_matrix", "i", "end_i", "chunk_i", "dists"));
  Ref argcount = py_int(3), nlocals = py_int(PyTuple_GET_SIZE(varnames.get()));
  Ref replace = get_attr(code.get(), kReplace);
  return call_kw(replace.get(), {varnames.get(), argcount.get(), nlocals.get()},
                 {&kCoVarnames, &kCoArgcount, &kCoNlocals});
}

void statements(PyObject*) {
  set_global(kDistance, from_import("scipy.spatial", kDistance).get());
  Ref numpy = import_module("numpy");
  set_global(kNp, numpy.get());
  if (!g_numpy_float32) g_numpy_float32 = get_attr(numpy.get(), kFloat32).release();
  set_global(kKDTree, from_import("scipy.spatial", kKDTree).get());
  gw::attach_methods();
  set_global(kMutualKnnName, make_function(kMutualKnnDef, g_knn_defaults).get());
  set_global(kFindIdxSetName, make_function(kFindIdxSetDef).get());
  {
    Ref writer = make_function(kCreateMatrixDef, g_matrix_defaults);
    Ref code = writer_code();
    check_status(PyObject_SetAttr(writer.get(), kCode.get(), code.get()));
    set_global(kCreateMatrixName, writer.get());
  }
  set_global(kThresholdName, check(PyLong_FromLong(kFileRouteThreshold)).get());
  set_global(kInformativeName, make_function(kInformativeDef, nullptr, g_annotations).get());
}

const char* const kBuiltins[] = {"range",        "ValueError", "IndexError",     "OverflowError", "TypeError",
                                 "__import__",   "MemoryError", "enumerate",     "AssertionError", "Ellipsis",
                                 "id",           "ImportError", nullptr};

const ModuleSpec kSpec{
    .short_name = "nexmesh",
    .full_name = "quorvane.algorithms.src.nexaro.binaries.nexmesh",
    .source_path = "algorithms/src/nexaro/source/nexmesh",
    .builtins = kBuiltins,
    .setup_types = setup_types,
    .statements = statements,
};

}  // namespace

QV_MODULE(nexmesh, kSpec)
