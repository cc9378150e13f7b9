"""Hostile-callback cases for the container area (run by test_hostile_callbacks.py).

Each case is a function that takes no argument, runs one call with the
interference and asserts a sound outcome; CASES lists them with readable ids.

The interference reaches the container through the Python code that its
methods run: `__int__` / `__float__` of an argument, a rebound `np.empty`, a
subclass's finalizer. It appends to the vertex being read (which moves the
vertex's block once it outgrows it) or removes values from it.
"""

import gc
import types

import numpy as np
import pytest

from conftest import load

INT64, FLOAT32 = 0, 1
CARRIERS = ["arborel_core", "arborel_mst", "nexmesh"]
REMOVERS = ["arborel_core", "arborel_mst"]

CASES = []


def case(name, *shorts):
    """Register `fn(module)` once per module in `shorts`."""

    def register(fn):
        for short in shorts:
            CASES.append(pytest.param(lambda fn=fn, short=short: fn(load(short)), id=f"{name}-{short}"))
        return fn

    return register


def contents(g):
    return [a.tolist() for a in g.to_numpy_all()]


class Calls:
    """An argument whose conversion runs `action` first, then gives `value`."""

    def __init__(self, action, value):
        self.action, self.value = action, value

    def __int__(self):
        self.action()
        return self.value

    def __float__(self):
        self.action()
        return float(self.value)


class rebound_np:
    """Binds the module's `np` to NumPy whose `empty` runs `action` first."""

    def __init__(self, module, action):
        self.module, self.action = module, action

    def __enter__(self):
        self.real = self.module.np
        fake = types.ModuleType("numpy")
        fake.__dict__.update(np.__dict__)

        def empty(*args, **kwargs):
            self.action()
            return np.empty(*args, **kwargs)

        fake.empty = empty
        self.module.np = fake

    def __exit__(self, *exc):
        self.module.np = self.real


# --------------------------------------------------------------------------- construction


FAILED_CONSTRUCTIONS = [
    ((2**60, INT64, 1), {}, MemoryError),
    ((2**60, FLOAT32, 1), {}, MemoryError),
    ((2**58, INT64, 1), {"lookup_opt": True}, MemoryError),
    ((3, 2, 4), {}, ValueError),
]


@case("failed-construction-leaves-no-object-for-del", *CARRIERS)
def failed_construction_leaves_no_object(module):
    # A subclass's finalizer would run every method on what a failed
    # construction left; there must be nothing left for it to run on.
    seen = []

    class S(module.GraphWrapper):
        def __del__(self):
            seen.append(self)
            for name in ("to_numpy_all", "pop_max"):
                if hasattr(self, name):
                    getattr(self, name)()
            self.append(0, 1)
            self.contains(0, 1)
            self.to_numpy(0)

    for args, kwargs, exc in FAILED_CONSTRUCTIONS:
        with pytest.raises(exc):
            S(*args, **kwargs)
    gc.collect()
    assert seen == []


# --------------------------------------------------------------------------- append


@case("append-value-int-grows-the-same-vertex", *CARRIERS)
def append_value_grows_the_same_vertex(module):
    # The conversion moves the vertex's block three times (8 -> 16 -> 32 -> 64)
    # and, with sets, builds the vertex's set; the value lands after them.
    for lookup_opt in (False, True):
        g = module.GraphWrapper(2, INT64, 20, lookup_opt)
        g.append(0, 5)
        g.append(0, Calls(lambda: [g.append(0, i) for i in range(40)], 7))
        assert contents(g) == [[5, *range(40), 7], []]
        assert g.contains(0, 7) and g.contains(0, 39) and not g.contains(0, 40)


@case("append-value-float-grows-the-same-vertex", *CARRIERS)
def append_float_value_grows_the_same_vertex(module):
    g = module.GraphWrapper(1, FLOAT32, 20)
    g.append(0, 0.5)
    g.append(0, Calls(lambda: [g.append(0, float(i)) for i in range(40)], 7))
    assert contents(g) == [[0.5, *map(float, range(40)), 7.0]]


@case("append-value-fills-the-vertex", *CARRIERS)
def append_value_fills_the_vertex(module):
    # The conversion fills the vertex to its capacity: the append that asked
    # for it is refused, and nothing of it is stored.
    for dtype in (INT64, FLOAT32):
        g = module.GraphWrapper(1, dtype, 4, True)
        with pytest.raises(OverflowError, match="^Array has reached its maximum size$"):
            g.append(0, Calls(lambda: [g.append(0, i) for i in range(12)], 99))
        assert contents(g) == [list(range(12))]
        if dtype == INT64:
            assert not g.contains(0, 99)


# --------------------------------------------------------------------------- contains


@case("contains-arguments-grow-the-vertex", *CARRIERS)
def contains_arguments_grow_the_vertex(module):
    # Both conversions append to the vertex asked about (past the point where a
    # lazily built set is made); the answer is the one for what it then holds.
    for lookup_opt in (False, True):
        g = module.GraphWrapper(1, INT64, 20, lookup_opt)
        index = Calls(lambda: [g.append(0, i) for i in range(20)], 0)
        value = Calls(lambda: [g.append(0, i) for i in range(20, 30)], 25)
        assert g.contains(index, value) is True
        assert g.contains(0, Calls(lambda: g.append(0, 77), 77)) is True


# --------------------------------------------------------------------------- to_numpy


@case("to_numpy-rebound-empty-grows-the-vertex", *CARRIERS)
def to_numpy_rebound_empty_grows_the_vertex(module):
    # np.empty moves the block being copied; the result holds what the vertex
    # held when the call began.
    for dtype in (INT64, FLOAT32):
        g = module.GraphWrapper(2, dtype, 30)
        for i in range(8):
            g.append(0, i)
        with rebound_np(module, lambda: [g.append(0, 100 + i) for i in range(60)]):
            got = g.to_numpy(0)
        assert got.tolist() == list(range(8))
        assert len(g.to_numpy(0)) == 68


@case("to_numpy-rebound-empty-empties-the-vertex", *REMOVERS)
def to_numpy_rebound_empty_empties_the_vertex(module):
    g = module.GraphWrapper(1, FLOAT32, 10)
    for i in range(20):
        g.append(0, i)
    with rebound_np(module, lambda: [g.pop(0, 0) for _ in range(20)]):
        got = g.to_numpy(0)
    assert got.tolist() == list(map(float, range(20)))
    assert contents(g) == [[]]


@case("to_numpy_all-rebound-empty-grows-a-later-vertex", *CARRIERS)
def to_numpy_all_rebound_empty_grows_a_later_vertex(module):
    # Each vertex is read when its turn comes, after the appends of the turns before.
    g = module.GraphWrapper(3, INT64, 20)
    with rebound_np(module, lambda: [g.append(2, 9) for _ in range(20)]):
        got = [a.tolist() for a in g.to_numpy_all()]
    assert got == [[], [], [9] * 40]
    assert len(g.to_numpy(2)) == 60


# --------------------------------------------------------------------------- pop / pop_max


@case("pop-index-conversion-shrinks-the-vertex", *REMOVERS)
def pop_index_conversion_shrinks_the_vertex(module):
    # The position is converted first and checked against what the vertex then holds.
    g = module.GraphWrapper(1, INT64, 2)
    for v in (4, 8, 15):
        g.append(0, v)
    with pytest.raises(IndexError, match="^Element index out of range$"):
        g.pop(0, Calls(lambda: (g.pop(0, 0), g.pop(0, 0)), 2))
    assert contents(g) == [[15]]
    assert g.pop(Calls(lambda: [g.append(0, i) for i in range(5)], 0), Calls(lambda: g.pop(0, 0), 4)) == 4
    assert contents(g) == [[0, 1, 2, 3]]


@case("pop_max-finalizer-during-the-call", *REMOVERS)
def pop_max_finalizer_during_the_call(module):
    # A finalizer of cyclic garbage empties vertex 0 and stores a new largest
    # value under both vertices. The collector may run it before the scan,
    # while the call makes its result (CPython 3.11 collects inside that
    # allocation; which allocation trips the threshold depends on the ones
    # before, hence a few paddings) or after the call: the removal must match
    # the result.
    outcomes = set()
    for pad in range(4):
        g = module.GraphWrapper(2, FLOAT32, 10)
        for vertex, value in ((0, 10.0), (0, 10.0), (1, 9.0), (1, 9.0)):
            g.append(vertex, value)

        class Cycle:
            def __del__(self, g=g):
                for _ in range(len(g.to_numpy(0))):
                    g.pop(0, 0)
                g.append(0, 70.0)
                g.append(1, 70.0)

        old = gc.get_threshold()
        gc.collect()
        try:
            gc.set_threshold(1)
            a = Cycle()
            a.self = a
            del a
            # 0 to 3 allocations of tracked objects, and nothing else
            spare = None if pad == 0 else [] if pad == 1 else [[]] if pad == 2 else [[], []]
            result = g.pop_max()
        finally:
            gc.set_threshold(*old)
        del spare
        gc.collect()
        rows = contents(g)
        if result == (0, 1) and rows == [[], [9.0, 9.0]]:
            outcomes.add("finalizer first")
        elif result == (0, 0) and rows == [[70.0], [9.0, 9.0, 70.0]]:
            outcomes.add("finalizer after")
        else:
            raise AssertionError((pad, result, rows))
    return outcomes
