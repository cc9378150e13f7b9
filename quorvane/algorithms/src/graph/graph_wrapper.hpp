// GraphWrapper: one bounded list of int64 or float32 values per vertex, with
// optional per-vertex hash sets. One implementation; each module that carries
// the container makes its own type of it (with or without pop/pop_max).
#pragma once

#include "pyglue/glue.hpp"

#include <cstdint>

namespace qv::graph {

enum DataType : uint32_t { INT64 = 0, FLOAT32 = 1 };

// Open-addressing set of int64 values: what `contains` answers from. Empty
// until the first insert, so that a container of many vertices costs nothing
// per vertex at construction.
struct IntSet {
  int64_t* slots;  // capacity a power of two; kEmpty marks a free slot
  uint32_t capacity;
  uint32_t count;
  bool has_empty_key;  // whether kEmpty itself is a member

  static constexpr int64_t kEmpty = INT64_MIN;
  bool contains(int64_t v) const;
  bool insert(int64_t v);  // false: out of memory, set unchanged
  void destroy();
};

// Values of one vertex. Storage grows geometrically up to the container's
// capacity, which is a limit and not a reservation.
struct Slot {
  char* data;
  int32_t allocated;  // elements the block can hold
};

// Where a container's value blocks come from: chunks taken from malloc, each
// about as large as all the chunks before it together, cut into blocks in
// order. A block that a vertex outgrows goes onto a free list of its size and
// serves the next vertex that needs that size, so the memory held stays within
// a constant factor of what the vertices' blocks hold, and the many small
// blocks cost no malloc call and no malloc header each.
struct Arena {
  static constexpr int kClasses = 33;
  struct Chunk {
    Chunk* next;
    size_t bytes;  // usable bytes after the header
  };
  Chunk* chunks;
  char* cur;
  char* end;
  size_t total;             // bytes taken from malloc so far
  void* free[kClasses];     // outgrown blocks, by size class

  // A block of `bytes` of size class `cls`, or null (out of memory; the arena
  // is then unchanged).
  char* take(int cls, size_t bytes);
  void give_back(int cls, char* block, size_t bytes);
  void destroy();
};

struct Container {
  PyObject_HEAD
  Slot* arrays;
  int32_t* sizes;
  bool lookup_opt;
  uint64_t count;
  uint32_t dtype;
  int32_t capacity;
  IntSet* sets;  // null unless INT64 with lookup_opt
  // Without pop a vertex's set holds exactly its stored values; while there
  // are few of them, `contains` scans them instead and the set is only built
  // when the vertex outgrows kScanLimit values.
  bool lazy_sets;
  Arena arena;
  // The vertices whose set holds memory, each once, so that destruction
  // visits only those and not every vertex's record.
  int64_t* hashed;
  uint64_t hashed_count;
  uint64_t hashed_room;
  // Raised by every change of the stored values (append, pop, pop_max). Code
  // that runs Python between reading the storage and using what it read
  // compares it to learn whether it must read again.
  uint64_t version;

  static constexpr int32_t kScanLimit = 16;

  bool has_vertex(int64_t index) const { return index >= 0 && uint64_t(index) < count; }
  const int64_t* ints(int64_t v) const { return reinterpret_cast<const int64_t*>(arrays[v].data); }
  const float* floats(int64_t v) const { return reinterpret_cast<const float*>(arrays[v].data); }

  // Native operations; they raise the container's own errors.
  void append_int(int64_t index, int64_t value);
  void append_float(int64_t index, double value);
  bool contains_value(int64_t index, int64_t value) const;
};

// Set up the module's type: method table, ready, module attribute and the
// refusal to be pickled. `with_removal` adds pop and pop_max.
void setup_type(PyObject* module, bool with_removal);
// Attach the Python-visible methods (one of the module's own statements).
void attach_methods();

PyTypeObject* type();  // the module's own type object
inline Container* as_container(PyObject* o) { return reinterpret_cast<Container*>(o); }
bool is_instance(PyObject* o);  // the module's type or a subclass of it

// A new container, made by calling the module's own type with (count, dtype,
// max_size) and, where given, lookup_opt by keyword.
Ref make(uint64_t count, DataType dtype, int32_t max_size, bool lookup_opt = false);

// Calls through the method table, for module code holding its own module's
// containers: a Python subclass's redefinition runs instead where there is one.
// `plain(o)` says that no redefinition can apply, so module code may use the
// native operations directly.
bool plain(PyObject* self);
Ref call_append(PyObject* self, int64_t index, PyObject* value);
Ref call_pop_max(PyObject* self);  // a tuple or None
Ref call_pop(PyObject* self, int32_t list_index, int32_t element_index);
Ref call_contains(PyObject* self, int64_t index, int64_t value);
Ref call_to_numpy(PyObject* self, int64_t index);

// True while `to_numpy` of a plain container runs no Python code: the module's
// `np` and its `empty`, `int64` and `float32` are still what they were when
// the methods were attached. Module code may then read a plain container's
// storage in place of a `to_numpy` copy.
bool to_numpy_is_native();

// pop_max through the method table, as call_pop_max. Where the container's
// own operation ran (no Python redefinition), `*vertex` and `*position` say
// where the first occurrence of the largest value stood in its scan order,
// before the removal; otherwise both are -1.
Ref call_pop_max_at(PyObject* self, int64_t* vertex, int32_t* position);

}  // namespace qv::graph
