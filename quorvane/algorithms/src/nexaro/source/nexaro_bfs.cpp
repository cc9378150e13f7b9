// Module nexaro_bfs: the connected components of a graph by breadth-first
// search, each flagged by whether it holds a labelled vertex.
#include "pyglue/array_in.hpp"
#include "pyglue/buffer.hpp"
#include "pyglue/function.hpp"
#include "pyglue/module.hpp"
#include "pyglue/pinned.hpp"

#include <climits>
#include <vector>

namespace {

using namespace qv;

const Name kNp("np"), kZeros("zeros"), kEmpty("empty"), kUint8("uint8"), kInt64("int64"), kDtype("dtype"),
    kToNumpy("to_numpy"), kN("n"), kLabeledIndices("labeled_indices"), kLabeledCount("labeled_count"), kX("X"),
    kConnections("connections"), kFindName("find_connected_components");

const Params kFindParams{"find_connected_components", 2, 2, {&kX, &kConnections}};
constexpr BufferSpec kFlagsBuf = buffer_spec<uint8_t>("uint8_t", 1, /*writable=*/true, /*c_contiguous=*/true);
constexpr BufferSpec kVertexLabelBuf = buffer_spec<uint8_t>("uint8_t", 1, /*writable=*/true);
constexpr BufferSpec kLabeledIndicesBuf = buffer_spec<int64_t>("int64_t", 1, /*writable=*/true, /*c_contiguous=*/true);
constexpr BufferSpec kQueueBuf = buffer_spec<int64_t>("ITYPE_t", 1, /*writable=*/true);
constexpr BufferSpec kNeighboursBuf = buffer_spec<int64_t>("ITYPE_t", 1);

// np.<maker>(count, dtype=np.<dtype>), with `np` read from the module
// namespace at each of its two uses, as the module's code has always done.
// A rebound `np` may keep what it hands out, so each working array is pinned
// to what its memory belongs to (Pinned): it stays where it is while
// `to_numpy` and the other Python code of the call run.
Ref numpy_new(const Name& maker, Py_ssize_t count, const Name& dtype) {
  Ref np = lookup_global(kNp);
  Ref make = get_attr(np.get(), maker);
  Ref size = py_int(count);
  Ref np2 = lookup_global(kNp);
  Ref type = get_attr(np2.get(), dtype);
  return call_kw(make.get(), {size.get(), type.get()}, {&kDtype});
}

// A working array from NumPy must hold every vertex; a rebound `np` may hand
// back a shorter one, which is refused rather than indexed past its end.
template <class V>
void require_length(const V& view, int32_t n, const char* what) {
  if (view.size() < n)
    raise_format(PyExc_IndexError, "%s array has %zd entries for %d vertices", what, view.size(), int(n));
}

// A working array exported by Python code, exported anew (it may be shorter
// now); an ndarray read from its own fields keeps its memory and is left be.
void reread_if_exported(Pinned<uint8_t, 1>& view, int32_t n, const char* what) {
  if (!view.reexports()) return;
  view.refresh();
  require_length(view, n, what);
}

// `to_numpy(index)` looked up by name on the object at every call, so that a
// subclass's redefinition, or any object with such a method, serves.
Ref to_numpy(PyObject* graph, PyObject* index) {
  PyObject* stack[2] = {graph, index};
  return check(
      PyObject_VectorcallMethod(kToNumpy.get(), stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// One search: the vertices reached from `start` that no earlier search
// reached, in the order they leave the FIFO queue, and whether any of them is
// labelled. A vertex is marked visited when it enters the queue, so it is
// queued once. `order` receives the same vertices as the list, for the caller;
// `nbs` is the call's scratch for one vertex's neighbours.
//
// A working array exported by Python code is exported anew (Pinned::refresh)
// after each call that can run Python code and before it is touched, since
// the memory of its last export may be gone; a new export may be shorter, so
// the lengths are checked each time. An ndarray read from its own fields is
// pinned and keeps its memory: it is not read again, as before.
Ref bfs(int32_t start, int32_t n, Pinned<uint8_t, 1>& visited, Pinned<uint8_t, 1>& labeled,
        PyObject* connections, std::vector<int32_t>& order, std::vector<int32_t>& nbs) {
  // A new, uninitialised queue of len(visited) entries per search; it is the
  // FIFO itself. The length is cut to 32 bits as the search counts in int.
  Ref queue_obj = numpy_new(kEmpty, Py_ssize_t(int32_t(visited.size())), kInt64);
  Pinned<int64_t, 1> queue(queue_obj.get(), kQueueBuf, Use::write);
  int32_t head = 0, tail = 0;
  if (queue.size() < 1) raise_format(PyExc_IndexError, "queue array has %zd entries", queue.size());
  Ref nodes = check(PyList_New(0));
  const bool copied = queue.reexports() || visited.reexports() || labeled.reexports();
  auto reread = [&] {
    if (!copied) return;
    queue.refresh();
    visited.refresh();
    labeled.refresh();
    if (queue.size() < tail) raise_format(PyExc_IndexError, "queue array has %zd entries", queue.size());
    require_length(visited, n, "visited");
    require_length(labeled, n, "labeled");
  };
  reread();
  queue.set(tail++, start);
  visited.set(start, 1);
  order.clear();
  long is_labeled = labeled[start] != 0 ? 1 : 0;
  while (head < tail) {
    int32_t node = int32_t(queue[head++]);  // the queue holds vertices as int64; int is the vertex width
    if (node < 0 || node >= n) raise_format(PyExc_IndexError, "queued vertex %d is out of range", int(node));
    Ref index = py_int(node);
    check_status(PyList_Append(nodes.get(), index.get()));
    order.push_back(node);
    Ref result = to_numpy(connections, index.get());
    require_ndarray(result.get());
    ArrayIn<int64_t> neighbours(result.get(), kNeighboursBuf);
    int32_t count = int32_t(neighbours.size());  // counts are 32-bit in the search
    // Where a working array is exported anew, that runs Python code, which
    // may resize the neighbours' array: they are copied out first. Otherwise
    // they are read where they lie.
    if (copied) {
      if (count > 0 && size_t(count) > nbs.size()) nbs.resize(size_t(count));
      for (int32_t k = 0; k < count; ++k) nbs[k] = int32_t(neighbours[k]);
    }
    reread();
    // Nothing in this loop runs Python code.
    for (int32_t k = 0; k < count; ++k) {
      int32_t nb = copied ? nbs[k] : int32_t(neighbours[k]);  // a neighbour is the low 32 bits of the stored value
      if (nb < 0 || nb >= n)
        raise_format(PyExc_IndexError, "neighbour %d of vertex %d is out of range for %d vertices", int(nb),
                     int(node), int(n));
      if (visited[nb] != 0) continue;
      visited.set(nb, 1);
      if (is_labeled == 0 && labeled[nb] != 0) is_labeled = 1;
      if (tail >= queue.size()) raise_format(PyExc_IndexError, "queue array has %zd entries", queue.size());
      queue.set(tail++, nb);
    }
  }
  Ref flag = check(PyLong_FromLong(is_labeled));
  return check(PyTuple_Pack(2, nodes.get(), flag.get()));
}

// find_connected_components(X, connections) -> (components, vertix_component_label)
// Reads X.n, X.labeled_indices and X.labeled_count once each, in that order,
// and the graph only through connections.to_numpy(v), once per vertex.
PyObject* find_connected_components(Function*, PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guard("find_connected_components", [&] {
    Args a = parse(kFindParams, args, nargs, kwnames);
    PyObject* X = a[0];
    PyObject* connections = a[1];

    int32_t n = to_int32(get_attr(X, kN).get());
    Ref visited_obj = numpy_new(kZeros, n, kUint8);
    Pinned<uint8_t, 1> visited(visited_obj.get(), kFlagsBuf, Use::write);
    Ref labeled_obj = numpy_new(kZeros, n, kUint8);
    Pinned<uint8_t, 1> labeled(labeled_obj.get(), kFlagsBuf, Use::write);
    Ref indices_obj = get_attr(X, kLabeledIndices);
    Pinned<int64_t, 1> labeled_indices(indices_obj.get(), kLabeledIndicesBuf);
    // `labeled_count` is converted (its `__int__` may run) before the
    // indices are read: they are read as they stand after it.
    int32_t labeled_count = to_int32(get_attr(X, kLabeledCount).get());
    if (visited.reexports()) visited.refresh();
    if (labeled.reexports()) labeled.refresh();
    labeled_indices.refresh();  // runs no Python code: nothing runs until the marks are set
    require_length(visited, n, "visited");
    require_length(labeled, n, "labeled");

    // Only the first labeled_count entries count; none when it is 0 or less.
    if (labeled_count > 0) {
      if (labeled_indices.is_none())
        raise_format(PyExc_TypeError, "labeled_indices is None while labeled_count is %d", int(labeled_count));
      if (labeled_count > labeled_indices.size())
        raise_format(PyExc_IndexError, "labeled_count %d exceeds the %zd entries of labeled_indices",
                     int(labeled_count), labeled_indices.size());
    }
    for (int32_t i = 0; i < labeled_count; ++i) {
      int64_t v = labeled_indices[i];  // a full 64-bit index
      if (v < 0 || v >= n)
        raise_format(PyExc_IndexError, "labeled index %lld is out of range for %d vertices", (long long)v, int(n));
      labeled.set(v, 1);
    }

    Ref components = check(PyList_New(0));
    Ref vertex_label_obj = numpy_new(kZeros, n, kUint8);
    require_ndarray(vertex_label_obj.get(), /*none_ok=*/true);
    Pinned<uint8_t, 1> vertex_label(vertex_label_obj.get(), kVertexLabelBuf, Use::write);
    require_length(vertex_label, n, "vertix_component_label");

    std::vector<int32_t> order, nbs;
    for (int32_t i = 0; i < n; ++i) {
      reread_if_exported(visited, n, "visited");
      if (visited[i] != 0) continue;
      // A failure inside the search gets its own traceback entry first.
      Ref component =
          check(guard("bfs", [&] { return bfs(i, n, visited, labeled, connections, order, nbs).release(); }));
      uint8_t flag = PyLong_AsLong(PyTuple_GET_ITEM(component.get(), 1)) != 0 ? 1 : 0;
      reread_if_exported(vertex_label, n, "vertix_component_label");
      for (int32_t node : order) vertex_label.set(node, flag);
      check_status(PyList_Append(components.get(), component.get()));
    }
    return check(PyTuple_Pack(2, components.get(), vertex_label_obj.get())).release();
  });
}

const FunctionDef kFindDef{
    "find_connected_components", "find_connected_components",
    "find_connected_components(X, connections) -> tuple\n"
    "\n"
    "Finds the connected components in a graph and flags them based on whether there are any \n"
    "labeled datapoint associated to them.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : _AlgorithmInput\n"
    "    Input data object containing node information and methods to access labeled indices \n"
    "    and other metadata.\n"
    "\n"
    "connections : GraphWrapper\n"
    "    An object representing the graph structure.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple\n"
    "    A tuple containing:\n"
    "    - components (list of tuples): A list of connected components where each component is \n"
    "      represented as a tuple `(nodes, is_labeled)`. `nodes` is a list of node indices in the \n"
    "      component, and `is_labeled` is a flag if the component contains at least one labeled datapoint.\n"
    "    - vertix_component_label (np.ndarray): A 1D numpy array where the value at each index \n"
    "      corresponds to the flag whether the vertix belongs to a component with at least labeled datapoint.",
    find_connected_components};

void statements(PyObject*) {
  set_global(kNp, import_module("numpy").get());
  set_global(kFindName, make_function(kFindDef).get());
}

const char* const kBuiltins[] = {"range", nullptr};

const ModuleSpec kSpec{
    .short_name = "nexaro_bfs",
    .full_name = "quorvane.algorithms.src.nexaro.binaries.nexaro_bfs",
    .source_path = "algorithms/src/nexaro/source/nexaro_bfs",
    .builtins = kBuiltins,
    .setup_types = nullptr,
    .statements = statements,
};

}  // namespace

QV_MODULE(nexaro_bfs, kSpec)
