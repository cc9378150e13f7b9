// GraphWrapper storage, operations, Python methods and type set-up.
#include "graph/graph_wrapper.hpp"
#include "pyglue/buffer.hpp"
#include "pyglue/function.hpp"
#include "pyglue/module.hpp"
#include "pyglue/numpy.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Under AddressSanitizer the parts of a chunk that no vertex holds are
// poisoned, so that a read or write past a vertex's block is still caught.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QV_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define QV_POISON(p, n) ((void)(p), (void)(n))
#define QV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace qv::graph {

// ---------------------------------------------------------------------------
// IntSet

namespace {
inline uint32_t hash_slot(int64_t v, uint32_t mask) {
  uint64_t h = uint64_t(v) * 0x9E3779B97F4A7C15ull;
  return uint32_t(h >> 32) & mask;
}
}  // namespace

bool IntSet::contains(int64_t v) const {
  if (v == kEmpty) return has_empty_key;
  if (!slots) return false;
  uint32_t mask = capacity - 1;
  for (uint32_t i = hash_slot(v, mask);; i = (i + 1) & mask) {
    if (slots[i] == v) return true;
    if (slots[i] == kEmpty) return false;
  }
}

bool IntSet::insert(int64_t v) {
  if (v == kEmpty) {
    has_empty_key = true;
    return true;
  }
  if (contains(v)) return true;
  if (uint64_t(count + 1) * 2 > capacity) {
    uint32_t new_cap = capacity ? capacity * 2 : 8;
    if (new_cap < capacity) return false;
    auto* fresh = static_cast<int64_t*>(std::malloc(sizeof(int64_t) * new_cap));
    if (!fresh) return false;
    for (uint32_t i = 0; i < new_cap; ++i) fresh[i] = kEmpty;
    uint32_t mask = new_cap - 1;
    for (uint32_t i = 0; i < capacity; ++i) {
      if (slots[i] == kEmpty) continue;
      uint32_t j = hash_slot(slots[i], mask);
      while (fresh[j] != kEmpty) j = (j + 1) & mask;
      fresh[j] = slots[i];
    }
    std::free(slots);
    slots = fresh;
    capacity = new_cap;
  }
  uint32_t mask = capacity - 1;
  uint32_t j = hash_slot(v, mask);
  while (slots[j] != kEmpty) j = (j + 1) & mask;
  slots[j] = v;
  ++count;
  return true;
}

void IntSet::destroy() {
  std::free(slots);
  slots = nullptr;
  capacity = count = 0;
  has_empty_key = false;
}

// ---------------------------------------------------------------------------
// Arena

namespace {
constexpr size_t kFirstChunk = 512;            // bytes of the first chunk
constexpr size_t kLargestChunk = size_t(8) << 20;  // later chunks stop doubling here
constexpr size_t kChunkHeader = 16;            // keeps each chunk's first block 16-byte aligned
static_assert(sizeof(Arena::Chunk) <= kChunkHeader);
}  // namespace

char* Arena::take(int cls, size_t bytes) {
  bytes = (bytes + 7) & ~size_t(7);
  if (void* b = free[cls]) {
    QV_UNPOISON(b, bytes);
    void* next;
    std::memcpy(&next, b, sizeof next);
    free[cls] = next;
    return static_cast<char*>(b);
  }
  if (size_t(end - cur) < bytes) {
    size_t want = total < kFirstChunk ? kFirstChunk : total;
    if (want > kLargestChunk) want = kLargestChunk;
    if (want < bytes) want = bytes;
    if (want > SIZE_MAX - kChunkHeader) return nullptr;
    auto* chunk = static_cast<Chunk*>(std::malloc(want + kChunkHeader));
    if (!chunk) return nullptr;
    chunk->next = chunks;
    chunk->bytes = want;
    chunks = chunk;
    cur = reinterpret_cast<char*>(chunk) + kChunkHeader;
    end = cur + want;
    total += want;
    QV_POISON(cur, want);
  }
  char* b = cur;
  cur += bytes;
  QV_UNPOISON(b, bytes);
  return b;
}

void Arena::give_back(int cls, char* block, size_t bytes) {
  bytes = (bytes + 7) & ~size_t(7);
  void* next = free[cls];
  std::memcpy(block, &next, sizeof next);
  free[cls] = block;
  QV_POISON(block, bytes);
}

void Arena::destroy() {
  while (chunks) {
    Chunk* next = chunks->next;
    // Let free see the whole chunk again.
    QV_UNPOISON(chunks, kChunkHeader + size_t(chunks->bytes));
    std::free(chunks);
    chunks = next;
  }
  cur = end = nullptr;
  total = 0;
  for (void*& f : free) f = nullptr;
}

// ---------------------------------------------------------------------------
// Module-wide state: the type, which variant it is, and NumPy's constructor
// as it was bound at start-up (for the provably equal fast path of to_numpy).

namespace {

PyTypeObject* g_type = nullptr;
bool g_with_removal = true;

const Name kNp("np"), kEmptyName("empty"), kDtype("dtype"), kInt64("int64"), kFloat32("float32");
const Name kAppend("append"), kPopMax("pop_max"), kPop("pop"), kContains("contains"), kToNumpy("to_numpy"),
    kToNumpyAll("to_numpy_all"), kReduce("__reduce__"), kSetstate("__setstate__"), kLookupOpt("lookup_opt");
const Name kCount("count"), kMaxSize("max_size"), kIndex("index"), kValue("value"), kListIndex("list_index"),
    kElementIndex("element_index"), kState("state");

PyObject* g_numpy = nullptr;        // the numpy module `np` was bound to
PyObject* g_numpy_empty = nullptr;  // numpy.empty, numpy.int64, numpy.float32 as bound then
PyObject* g_numpy_int64 = nullptr;
PyObject* g_numpy_float32 = nullptr;

[[noreturn]] void invalid_index() { raise(PyExc_IndexError, "Invalid array index"); }

int elem_size(uint32_t dtype) { return dtype == INT64 ? 8 : 4; }

// Blocks of one container come in few sizes: the first block, its doublings,
// and the capacity. The class of a block is fixed by its element count.
int size_class(const Container* c, int32_t elements) {
  if (elements == c->capacity) return Arena::kClasses - 1;
  return __builtin_ctz(uint32_t(elements));
}

// Room for one more value at vertex `v`; the block grows geometrically and
// never beyond the capacity. A vertex starts with room for a few values,
// enough for most vertices of a k-nearest-neighbour graph.
void reserve_one(Container* c, int64_t v) {
  Slot& s = c->arrays[v];
  int32_t size = c->sizes[v];
  if (size < s.allocated) return;
  int64_t want = s.allocated ? int64_t(s.allocated) * 2 : 8;
  if (want > c->capacity) want = c->capacity;
  const size_t es = size_t(elem_size(c->dtype));
  char* grown = c->arena.take(size_class(c, int32_t(want)), size_t(want) * es);
  if (!grown) raise(PyExc_MemoryError, "GraphWrapper: out of memory");
  if (s.data) {
    std::memcpy(grown, s.data, size_t(size) * es);
    c->arena.give_back(size_class(c, s.allocated), s.data, size_t(s.allocated) * es);
  }
  s.data = grown;
  s.allocated = int32_t(want);
}

// The set of a lazily hashed vertex that is about to hold kScanLimit + 1
// values: its stored values and `value`, or false (out of memory, no set).
bool build_set(Container* c, int64_t index, int64_t value) {
  IntSet& set = c->sets[index];
  const int64_t* p = c->ints(index);
  bool ok = true;
  for (int32_t i = 0; ok && i < c->sizes[index]; ++i) ok = set.insert(p[i]);
  if (ok) ok = set.insert(value);
  if (!ok) set.destroy();
  return ok;
}

// Room for one more entry in the list of vertices whose set holds memory,
// or false (out of memory; the list is unchanged).
bool hashed_room_for_one(Container* c) {
  if (c->hashed_count < c->hashed_room) return true;
  uint64_t room = c->hashed_room ? c->hashed_room * 2 : 16;
  if (room > c->count) room = c->count;
  if (room <= c->hashed_count || room > SIZE_MAX / sizeof(int64_t)) return false;
  void* grown = std::realloc(c->hashed, size_t(room) * sizeof(int64_t));
  if (!grown) return false;
  c->hashed = static_cast<int64_t*>(grown);
  c->hashed_room = room;
  return true;
}

void check_room(Container* c, int64_t index) {
  if (!c->has_vertex(index)) invalid_index();
  if (c->sizes[index] >= c->capacity) raise(PyExc_OverflowError, "Array has reached its maximum size");
}

}  // namespace

void Container::append_int(int64_t index, int64_t value) {
  check_room(this, index);
  reserve_one(this, index);
  if (sets && !(lazy_sets && sizes[index] < kScanLimit)) {
    IntSet& set = sets[index];
    // A set that takes its first memory now is entered in `hashed`; the
    // room for that entry comes first, so that nothing fails after it.
    const bool first = !set.slots;
    bool ok = !first || hashed_room_for_one(this);
    if (ok) ok = lazy_sets && sizes[index] == kScanLimit ? build_set(this, index, value) : set.insert(value);
    if (!ok) raise(PyExc_MemoryError, "GraphWrapper: out of memory");
    if (first && set.slots) hashed[hashed_count++] = index;
  }
  reinterpret_cast<int64_t*>(arrays[index].data)[sizes[index]] = value;
  ++sizes[index];
  ++version;
}

void Container::append_float(int64_t index, double value) {
  check_room(this, index);
  reserve_one(this, index);
  // Rounds to the nearest float32; beyond its range gives an infinity.
  reinterpret_cast<float*>(arrays[index].data)[sizes[index]] = static_cast<float>(value);
  ++sizes[index];
  ++version;
}

bool Container::contains_value(int64_t index, int64_t value) const {
  if (!has_vertex(index)) invalid_index();
  if (dtype != INT64) raise(PyExc_TypeError, "Membership check only supported for int64 arrays");
  if (sets && !(lazy_sets && sizes[index] <= kScanLimit)) return sets[index].contains(value);
  // Built without lookup_opt, or a lazily hashed vertex with few values:
  // answer from the stored values.
  const int64_t* p = ints(index);
  for (int32_t i = 0; i < sizes[index]; ++i)
    if (p[i] == value) return true;
  return false;
}

// ---------------------------------------------------------------------------
// The container's own operations, as the Python methods and the method table
// run them.

namespace {

Ref own_append(Container* c, int64_t index, PyObject* value) {
  if (!c->has_vertex(index)) invalid_index();
  if (c->sizes[index] >= c->capacity) raise(PyExc_OverflowError, "Array has reached its maximum size");
  if (c->dtype == INT64)
    c->append_int(index, to_int64(value));
  else
    c->append_float(index, to_double(value));
  return Ref::borrow(Py_None);
}

Ref own_contains(Container* c, int64_t index, int64_t value) {
  return Ref::borrow(c->contains_value(index, value) ? Py_True : Py_False);
}

Ref own_to_numpy(Container* c, int64_t index) {
  if (!c->has_vertex(index)) invalid_index();
  const bool is_int = c->dtype == INT64;
  const int es = elem_size(c->dtype);
  // np.empty(n, dtype=np.int64 or np.float32), with `np` read from the module
  // namespace now. While it still names NumPy as bound at start-up, the
  // C constructor makes exactly the same array, and the look-ups run no code.
  if (to_numpy_is_native()) {
    for (;;) {
      const uint64_t seen = c->version;
      npy_intp n = c->sizes[index];
      Ref result = check(PyArray_SimpleNew(1, &n, is_int ? NPY_INT64 : NPY_FLOAT32));
      // Making the array could run a finalizer that changes the container:
      // then its block may have moved and its count changed; start again.
      if (c->version != seen) continue;
      if (n) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())), c->arrays[index].data,
                         size_t(n) * es);
      return result;
    }
  }
  // A rebound np.empty is Python code that may change this very vertex (move
  // its block, drop values): copy the values first and return those.
  npy_intp n = c->sizes[index];
  const size_t bytes = size_t(n) * es;
  std::unique_ptr<char[]> values;
  if (n) {
    values.reset(new (std::nothrow) char[bytes]);
    if (!values) raise(PyExc_MemoryError, "GraphWrapper: out of memory");
    std::memcpy(values.get(), c->arrays[index].data, bytes);
  }
  Ref np = lookup_global(kNp);
  Ref empty = get_attr(np.get(), kEmptyName);
  Ref np2 = lookup_global(kNp);
  Ref dtype = get_attr(np2.get(), is_int ? kInt64 : kFloat32);
  Ref result;
  if (empty.get() == g_numpy_empty && dtype.get() == (is_int ? g_numpy_int64 : g_numpy_float32)) {
    result = check(PyArray_SimpleNew(1, &n, is_int ? NPY_INT64 : NPY_FLOAT32));
  } else {
    Ref count = py_int(n);
    result = call_kw(empty.get(), {count.get(), dtype.get()}, {&kDtype});
  }
  require_ndarray(result.get());
  // A rebound np.empty may hand back anything: check before writing into it.
  auto* arr = reinterpret_cast<PyArrayObject*>(result.get());
  int want = is_int ? NPY_INT64 : NPY_FLOAT32;
  if (PyArray_NDIM(arr) != 1) raise_format(PyExc_ValueError, msg::wrong_ndim, 1, PyArray_NDIM(arr));
  if (!PyArray_EquivTypenums(PyArray_TYPE(arr), want) || !PyArray_ISNOTSWAPPED(arr))
    raise_format(PyExc_ValueError, msg::dtype_mismatch, "'", is_int ? "ITYPE_t" : "float32_t", "'",
                 "another element type");
  if (PyArray_DIM(arr, 0) != n || !PyArray_IS_C_CONTIGUOUS(arr) || !PyArray_ISWRITEABLE(arr))
    raise(PyExc_ValueError, "to_numpy: np.empty returned an array of the wrong size or layout");
  if (n) std::memcpy(PyArray_DATA(arr), values.get(), bytes);
  return result;
}

Ref own_pop(Container* c, int32_t list_index, int32_t element_index) {
  if (list_index < 0 || uint64_t(list_index) >= c->count) raise(PyExc_IndexError, "List index out of range");
  const int es = elem_size(c->dtype);
  for (;;) {
    const uint64_t seen = c->version;
    int32_t n = c->sizes[list_index];
    if (n == 0) raise(PyExc_IndexError, "Cannot pop from an empty sublist");
    if (element_index < 0 || element_index >= n) raise(PyExc_IndexError, "Element index out of range");
    const char* at = c->arrays[list_index].data + size_t(element_index) * es;
    Ref value = c->dtype == INT64 ? py_int(*reinterpret_cast<const int64_t*>(at))
                                  : py_float(double(*reinterpret_cast<const float*>(at)));
    // Making the result could run a finalizer that changes the container;
    // then check and read again, so that the value returned is the one removed.
    if (c->version != seen) continue;
    char* base = c->arrays[list_index].data;
    std::memmove(base + size_t(element_index) * es, base + size_t(element_index + 1) * es,
                 size_t(n - element_index - 1) * es);
    c->sizes[list_index] = n - 1;
    ++c->version;
    return value;
  }
}

// The largest value (comparisons as float32; NaN never compares, nothing
// below -1.0 is collected) and where each of its occurrences stands.
void scan_max(const Container* c, std::vector<std::pair<int64_t, int32_t>>& where) {
  if (c->dtype == FLOAT32) {
    float best = -1.0f;
    for (uint64_t i = 0; i < c->count; ++i) {
      const float* p = c->floats(int64_t(i));
      for (int32_t j = 0; j < c->sizes[i]; ++j) {
        if (p[j] > best) {
          best = p[j];
          where.assign(1, {int64_t(i), j});
        } else if (p[j] == best) {
          where.emplace_back(int64_t(i), j);
        }
      }
    }
  }
}

// `first_vertex`/`first_position`, where given, receive where the first
// occurrence stood before the removal.
Ref own_pop_max(Container* c, int64_t* first_vertex = nullptr, int32_t* first_position = nullptr) {
  std::vector<std::pair<int64_t, int32_t>> where;
  Ref result;
  // Making the result could run a finalizer that changes the container, and
  // the positions found would then be stale: scan again in that case.
  for (uint64_t seen = ~c->version; seen != c->version;) {
    seen = c->version;
    where.clear();
    scan_max(c, where);
    if (where.empty()) raise(PyExc_ValueError, "All sub-arrays are empty, cannot pop max");
    // The result names two occurrences; with only one there is no pair to
    // name, so refuse before anything is removed.
    if (where.size() < 2) raise(PyExc_ValueError, "pop_max needs the largest value stored at least twice");
    Ref first = py_int(where[0].first);
    Ref second = py_int(where[1].first);
    result = check(PyTuple_Pack(2, first.get(), second.get()));
  }
  if (first_vertex) *first_vertex = where[0].first;
  if (first_position) *first_position = where[0].second;
  // Remove every occurrence, compacting each vertex's list once.
  size_t k = 0;
  while (k < where.size()) {
    int64_t v = where[k].first;
    float* p = reinterpret_cast<float*>(c->arrays[v].data);
    int32_t n = c->sizes[v];
    int32_t out = where[k].second;
    for (int32_t j = where[k].second; j < n; ++j) {
      if (k < where.size() && where[k].first == v && where[k].second == j) {
        ++k;
        continue;
      }
      p[out++] = p[j];
    }
    c->sizes[v] = out;
  }
  ++c->version;
  return result;
}

// ---------------------------------------------------------------------------
// Python methods: a call by name runs the container's own operation.

Container* self_of(PyObject* self) { return as_container(self); }

const Params kAppendParams{"append", 2, 2, {&kIndex, &kValue}};
const Params kContainsParams{"contains", 2, 2, {&kIndex, &kValue}};
const Params kToNumpyParams{"to_numpy", 1, 1, {&kIndex}};
const Params kNoParams[] = {{"to_numpy_all", 0, 0, {}}, {"pop_max", 0, 0, {}}, {"__reduce__", 0, 0, {}}};
const Params kPopParams{"pop", 2, 2, {&kListIndex, &kElementIndex}};
const Params kSetstateParams{"__setstate__", 1, 1, {&kState}};

PyObject* m_append(Function*, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard("GraphWrapper.append", [&] {
    Args a = parse(kAppendParams, args, nargs, kw);
    int64_t index = to_int64(a[0]);
    return own_append(self_of(self), index, a[1]).release();
  });
}

PyObject* m_contains(Function*, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard("GraphWrapper.contains", [&] {
    Args a = parse(kContainsParams, args, nargs, kw);
    int64_t index = to_int64(a[0]);
    int64_t value = to_int64(a[1]);
    return own_contains(self_of(self), index, value).release();
  });
}

PyObject* m_to_numpy(Function*, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard("GraphWrapper.to_numpy", [&] {
    Args a = parse(kToNumpyParams, args, nargs, kw);
    return own_to_numpy(self_of(self), to_int64(a[0])).release();
  });
}

PyObject* m_to_numpy_all(Function*, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard("GraphWrapper.to_numpy_all", [&] {
    parse(kNoParams[0], args, nargs, kw);
    Ref list = check(PyList_New(0));
    uint64_t count = self_of(self)->count;
    for (uint64_t v = 0; v < count; ++v) {
      Ref arr = call_to_numpy(self, int64_t(v));
      check_status(PyList_Append(list.get(), arr.get()));
    }
    return list.release();
  });
}

PyObject* m_pop_max(Function*, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard("GraphWrapper.pop_max", [&] {
    parse(kNoParams[1], args, nargs, kw);
    return own_pop_max(self_of(self)).release();
  });
}

PyObject* m_pop(Function*, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard("GraphWrapper.pop", [&] {
    Args a = parse(kPopParams, args, nargs, kw);
    int32_t list_index = to_int32(a[0]);
    int32_t element_index = to_int32(a[1]);
    return own_pop(self_of(self), list_index, element_index).release();
  });
}

constexpr const char* kRefusePickle = "no default __reduce__ due to non-trivial __cinit__";

PyObject* m_reduce(Function*, PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard("GraphWrapper.__reduce__", [&]() -> PyObject* {
    parse(kNoParams[2], args, nargs, kw);
    raise(PyExc_TypeError, kRefusePickle);
  });
}

PyObject* m_setstate(Function*, PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard("GraphWrapper.__setstate__", [&]() -> PyObject* {
    parse(kSetstateParams, args, nargs, kw);
    raise(PyExc_TypeError, kRefusePickle);
  });
}

PyTypeObject* g_type_ref = nullptr;  // what the method defs check `self` against

const FunctionDef kAppendDef{"append", "GraphWrapper.append",
                             "GraphWrapper.append(self, ITYPE_t index, value)\n\nAppend an element to the array.",
                             m_append, &g_type_ref};
const FunctionDef kPopMaxDef{
    "pop_max", "GraphWrapper.pop_max",
    "GraphWrapper.pop_max(self) -> tuple\n\n"
    "Remove every occurrence of the largest value from all the sublists and return the pair of\n"
    "the vertices under which its first two occurrences were stored.",
    m_pop_max, &g_type_ref};
const FunctionDef kPopDef{"pop", "GraphWrapper.pop",
                          "GraphWrapper.pop(self, int list_index, int element_index)\n\n"
                          "Remove and return the element at the specified index from a sublist.\n\n"
                          "Parameters:\n"
                          "    list_index (int): Index of the list from which to remove the element.\n"
                          "    element_index (int): Index of the element to remove within the sublist.\n\n"
                          "Returns:\n"
                          "    The removed element: an int from an INT64 array, a float from a FLOAT32 array.",
                          m_pop, &g_type_ref};
const FunctionDef kContainsDef{"contains", "GraphWrapper.contains",
                               "GraphWrapper.contains(self, int64_t index, int64_t value)\n\n"
                               "Check if a value exists in the array.\n"
                               "Performable only for `int` arrays for O(1) set performance.",
                               m_contains, &g_type_ref};
const FunctionDef kToNumpyDef{"to_numpy", "GraphWrapper.to_numpy",
                              "GraphWrapper.to_numpy(self, ITYPE_t index)\n\n"
                              "Convert the specified array to a NumPy array by copying the data from stored arrays.",
                              m_to_numpy, &g_type_ref};
const FunctionDef kToNumpyAllDef{"to_numpy_all", "GraphWrapper.to_numpy_all",
                                 "GraphWrapper.to_numpy_all(self)\n\nConvert all arrays to a list of NumPy arrays.",
                                 m_to_numpy_all, &g_type_ref};
const FunctionDef kReduceDef{"__reduce__", "GraphWrapper.__reduce__", "GraphWrapper.__reduce__(self)", m_reduce,
                             &g_type_ref};
const FunctionDef kSetstateDef{"__setstate__", "GraphWrapper.__setstate__",
                               "GraphWrapper.__setstate__(self, state)", m_setstate, &g_type_ref};

// ---------------------------------------------------------------------------
// Construction and destruction.

// Only the vertices listed in `hashed` have set memory to give back: a
// container of many vertices that used few sets is released without reading
// the records of the others.
void free_storage(Container* c) {
  c->arena.destroy();
  std::free(c->arrays);
  c->arrays = nullptr;
  std::free(c->sizes);
  c->sizes = nullptr;
  if (c->sets) {
    for (uint64_t i = 0; i < c->hashed_count; ++i) c->sets[c->hashed[i]].destroy();
    std::free(c->sets);
    c->sets = nullptr;
  }
  std::free(c->hashed);
  c->hashed = nullptr;
  c->hashed_count = c->hashed_room = 0;
  c->count = 0;
}

// calloc of count items, or MemoryError (also where the product overflows).
template <class T>
T* zeroed(uint64_t count) {
  if (count == 0) return nullptr;
  if (count > SIZE_MAX / sizeof(T)) raise(PyExc_MemoryError, "GraphWrapper: out of memory");
  void* p = std::calloc(size_t(count), sizeof(T));
  if (!p) raise(PyExc_MemoryError, "GraphWrapper: out of memory");
  return static_cast<T*>(p);
}

const Params kNewParams{"__cinit__", 4, 3, {&kCount, &kDtype, &kMaxSize, &kLookupOpt}};

// What construction obtains before the object exists; released here unless
// handed to the object.
struct Bookkeeping {
  Slot* arrays = nullptr;
  int32_t* sizes = nullptr;
  IntSet* sets = nullptr;
  ~Bookkeeping() {
    std::free(arrays);
    std::free(sizes);
    std::free(sets);
  }
};

PyObject* gw_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return guard("GraphWrapper.__cinit__", [&]() -> PyObject* {
    std::vector<PyObject*> storage;
    Args a = parse(kNewParams, args, kwds, storage);
    uint64_t count = to_size(a[0]);
    uint32_t dtype = to_enum32(a[1], "DataType");
    int32_t max_size = to_int32(a[2]);
    bool lookup_opt = a[3] ? to_bool(a[3]) : false;
    int64_t capacity = int64_t(max_size) * 3;
    if (capacity > INT32_MAX || capacity < INT32_MIN) raise(PyExc_OverflowError, msg::int_too_large);

    // Everything that can fail comes before the object exists: a failure
    // then leaves no object behind for a subclass's finalizer to see.
    // Per-vertex bookkeeping only; each vertex's storage comes with its first value.
    Bookkeeping b;
    b.arrays = zeroed<Slot>(count);
    b.sizes = zeroed<int32_t>(count);
    // The first vertex refuses an unknown element type: no vertex, no refusal.
    if (count > 0 && dtype != INT64 && dtype != FLOAT32) raise(PyExc_ValueError, "Unsupported data type");
    if (dtype == INT64 && lookup_opt) b.sets = zeroed<IntSet>(count);

    // The new object is zeroed (no vertices) until the fields below are set,
    // and no Python code runs in between.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) throw PyErrorSet{};
    Container* c = as_container(self);
    c->count = count;
    c->dtype = dtype;
    c->capacity = int32_t(capacity);
    c->lookup_opt = lookup_opt;
    c->arrays = std::exchange(b.arrays, nullptr);
    c->sizes = std::exchange(b.sizes, nullptr);
    c->sets = std::exchange(b.sets, nullptr);
    c->lazy_sets = !g_with_removal;
    return self;
  });
}

void gw_dealloc(PyObject* o) {
  PyTypeObject* tp = Py_TYPE(o);
  Container* c = as_container(o);
  free_storage(c);
  tp->tp_free(o);
  Py_DECREF(tp);
}

PyType_Slot gw_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(gw_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(gw_dealloc)},
    {0, nullptr},
};

// Look up a Python subclass's redefinition of `name`; null where the
// container's own operation applies.
Ref override_of(PyObject* self, const Name& name, const FunctionDef& own) {
  if (plain(self)) return Ref();
  Ref attr = get_attr(self, name);
  PyObject* f = PyMethod_Check(attr.get()) ? PyMethod_GET_FUNCTION(attr.get()) : attr.get();
  if (function_def(f) == &own) return Ref();
  return attr;
}

}  // namespace

bool plain(PyObject* self) {
  PyTypeObject* t = Py_TYPE(self);
  if (t == g_type) return true;
  return !(PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE) || PyType_HasFeature(t, Py_TPFLAGS_IS_ABSTRACT) ||
           t->tp_dictoffset != 0);
}

// A call through the method table fails with the operation's own traceback
// entry, as the same call from Python does.
template <class Body>
Ref traced(const char* name, Body&& body) {
  try {
    return body();
  } catch (const PyErrorSet&) {
    add_traceback(name);
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    add_traceback(name);
    throw PyErrorSet{};
  }
}

Ref call_append(PyObject* self, int64_t index, PyObject* value) {
  return traced("GraphWrapper.append", [&] {
    if (Ref m = override_of(self, kAppend, kAppendDef)) {
      Ref i = py_int(index);
      return call(m.get(), {i.get(), value});
    }
    return own_append(as_container(self), index, value);
  });
}

Ref call_pop_max(PyObject* self) {
  int64_t vertex;
  int32_t position;
  return call_pop_max_at(self, &vertex, &position);
}

Ref call_pop_max_at(PyObject* self, int64_t* vertex, int32_t* position) {
  *vertex = -1;
  *position = -1;
  return traced("GraphWrapper.pop_max", [&] {
    if (Ref m = override_of(self, kPopMax, kPopMaxDef)) {
      Ref r = call(m.get(), {});
      if (r.get() != Py_None && !PyTuple_Check(r.get()))
        raise_format(PyExc_TypeError, msg::expected_type, "tuple", Py_TYPE(r.get())->tp_name);
      return r;
    }
    return own_pop_max(as_container(self), vertex, position);
  });
}

Ref call_pop(PyObject* self, int32_t list_index, int32_t element_index) {
  return traced("GraphWrapper.pop", [&] {
    if (Ref m = override_of(self, kPop, kPopDef)) {
      Ref i = py_int(list_index), j = py_int(element_index);
      return call(m.get(), {i.get(), j.get()});
    }
    return own_pop(as_container(self), list_index, element_index);
  });
}

Ref call_contains(PyObject* self, int64_t index, int64_t value) {
  return traced("GraphWrapper.contains", [&] {
    if (Ref m = override_of(self, kContains, kContainsDef)) {
      Ref i = py_int(index), v = py_int(value);
      return call(m.get(), {i.get(), v.get()});
    }
    return own_contains(as_container(self), index, value);
  });
}

Ref call_to_numpy(PyObject* self, int64_t index) {
  return traced("GraphWrapper.to_numpy", [&] {
    if (Ref m = override_of(self, kToNumpy, kToNumpyDef)) {
      Ref i = py_int(index);
      return call(m.get(), {i.get()});
    }
    return own_to_numpy(as_container(self), index);
  });
}

bool to_numpy_is_native() {
  PyObject* np = peek_global(kNp);
  if (!np || np != g_numpy || !PyModule_CheckExact(np)) return false;
  // A plain module answers these from its dict, without running code.
  PyObject* dict = PyModule_GetDict(np);
  auto bound = [&](const Name& name, PyObject* expected) {
    PyObject* v = PyDict_GetItemWithError(dict, name.get());
    if (!v && PyErr_Occurred()) PyErr_Clear();
    return v == expected;
  };
  return bound(kEmptyName, g_numpy_empty) && bound(kInt64, g_numpy_int64) && bound(kFloat32, g_numpy_float32);
}

PyTypeObject* type() { return g_type; }

bool is_instance(PyObject* o) { return PyObject_TypeCheck(o, g_type); }

Ref make(uint64_t count, DataType dtype, int32_t max_size, bool lookup_opt) {
  Ref n = check(PyLong_FromUnsignedLongLong(count));
  Ref d = py_int(dtype);
  Ref m = py_int(max_size);
  PyObject* type_obj = reinterpret_cast<PyObject*>(g_type);
  if (lookup_opt) return call_kw(type_obj, {n.get(), d.get(), m.get(), Py_True}, {&kLookupOpt});
  return call(type_obj, {n.get(), d.get(), m.get()});
}

void setup_type(PyObject* module, bool with_removal) {
  g_with_removal = with_removal;
  static std::string name;
  name = std::string(this_module().full_name) + ".GraphWrapper";
  PyType_Spec spec{
      .name = name.c_str(),
      .basicsize = int(sizeof(Container)),
      .itemsize = 0,
      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
      .slots = gw_slots,
  };
  g_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)).release());
  g_type_ref = g_type;
  check_status(PyModule_AddObjectRef(module, "GraphWrapper", reinterpret_cast<PyObject*>(g_type)));
  // Refuse pickling and copying: the container's storage is not reconstructible
  // from its constructor arguments.
  Ref reduce = make_function(kReduceDef);
  Ref setstate = make_function(kSetstateDef);
  check_status(PyDict_SetItem(g_type->tp_dict, kReduce.get(), reduce.get()));
  check_status(PyDict_SetItem(g_type->tp_dict, kSetstate.get(), setstate.get()));
  PyType_Modified(g_type);
}

void attach_methods() {
  const FunctionDef* defs_full[] = {&kAppendDef, &kPopMaxDef, &kPopDef, &kContainsDef, &kToNumpyDef, &kToNumpyAllDef};
  const FunctionDef* defs_small[] = {&kAppendDef, &kContainsDef, &kToNumpyDef, &kToNumpyAllDef};
  auto attach = [](const FunctionDef* d) {
    Ref f = make_function(*d);
    check_status(PyDict_SetItemString(g_type->tp_dict, d->name, f.get()));
  };
  if (g_with_removal)
    for (const FunctionDef* d : defs_full) attach(d);
  else
    for (const FunctionDef* d : defs_small) attach(d);
  PyType_Modified(g_type);
  // NumPy as `np` names it now, for to_numpy's fast path.
  Ref np = lookup_global(kNp);
  g_numpy = np.release();
  g_numpy_empty = get_attr(g_numpy, kEmptyName).release();
  g_numpy_int64 = get_attr(g_numpy, kInt64).release();
  g_numpy_float32 = get_attr(g_numpy, kFloat32).release();
}

}  // namespace qv::graph
