"""GraphWrapper, the bounded per-vertex value container.

arborel_mst, arborel_core and nexmesh each carry their own copy of the type;
every test here runs against each copy that is built (nexmesh's copy has no
pop / pop_max, so the removal tests run on the other two only).
"""

import copy
import itertools
import os
import pickle
import re
import subprocess
import sys
import types
import weakref

import numpy as np
import pytest

from conftest import MODULES, load, traceback_entries

INT64, FLOAT32 = 0, 1
NAN = float("nan")

SOURCES = {
    "arborel_mst": "algorithms/src/arborel/source/arborel_mst",
    "arborel_core": "algorithms/src/arborel/source/arborel_core",
    "nexmesh": "algorithms/src/nexaro/source/nexmesh",
}
CARRIERS = list(SOURCES)
WITH_REMOVAL = ["arborel_mst", "arborel_core"]
COMMON_METHODS = ["append", "contains", "to_numpy", "to_numpy_all"]
REMOVAL_METHODS = ["pop_max", "pop"]

FULL_CAPACITY = "Array has reached its maximum size"
BAD_INDEX = "Invalid array index"
ENUM_OVERFLOW = "value too large to convert to enum DataType"
INT_OVERFLOW = "value too large to convert to int"
NOT_AN_INT = "an integer is required"
REFUSAL = "no default __reduce__ due to non-trivial __cinit__"
ALL_EMPTY = "All sub-arrays are empty, cannot pop max"
ONCE_ONLY = "pop_max needs the largest value stored at least twice"


class Carrier:
    """One module that carries the container type, with the names it must report."""

    def __init__(self, short):
        self.short = short
        self.module = load(short)
        self.full = MODULES[short]
        self.source = SOURCES[short]
        self.GW = self.module.GraphWrapper


@pytest.fixture(scope="module", params=CARRIERS)
def carrier(request):
    return Carrier(request.param)


@pytest.fixture(scope="module", params=WITH_REMOVAL)
def remover(request):
    return Carrier(request.param)


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def exactly(message):
    return "^" + re.escape(message) + "$"


def raises(exc, message=None):
    """pytest.raises on the whole message; None leaves the interpreter's own text unchecked."""
    return pytest.raises(exc, match=None if message is None else exactly(message))


def build(GW, dtype, lists, lookup_opt=False):
    """A container whose vertices hold `lists`, with room to spare (capacity is 3 * max_size)."""
    g = GW(len(lists), dtype, max([len(values) for values in lists], default=0), lookup_opt)
    for vertex, values in enumerate(lists):
        for value in values:
            g.append(vertex, value)
    return g


def assert_contents(g, expected, dtype):
    arrays = g.to_numpy_all()
    assert len(arrays) == len(expected)
    for got, want in zip(arrays, expected):
        assert got.dtype == dtype
        np.testing.assert_array_equal(got, np.array(want, dtype=dtype))


def numpy_whose_empty_returns(result):
    """Stands in for the module's `np`: numpy itself, except that `empty` returns `result`."""
    fake = types.ModuleType("numpy")
    fake.__dict__.update(np.__dict__)
    fake.empty = lambda *args, **kwargs: result
    return fake


# --------------------------------------------------------------------------- construction


CONSTRUCTION_ERRORS = [
    pytest.param((3, 2, 4), {}, ValueError, "Unsupported data type", id="dtype-2"),
    pytest.param((3, 2**32 - 1, 4), {}, ValueError, "Unsupported data type", id="dtype-uint32-max"),
    pytest.param((3, -1, 4), {}, OverflowError, ENUM_OVERFLOW, id="dtype-negative"),
    pytest.param((3, 2**32, 4), {}, OverflowError, ENUM_OVERFLOW, id="dtype-beyond-uint32"),
    pytest.param((-1, 0, 4), {}, OverflowError, "can't convert negative value to size_t", id="count-negative"),
    pytest.param((2**64, 0, 4), {}, OverflowError, None, id="count-beyond-uint64"),
    pytest.param((1, 0, 2**31), {}, OverflowError, INT_OVERFLOW, id="max-size-too-large"),
    pytest.param((1, 0, -(2**31) - 1), {}, OverflowError, INT_OVERFLOW, id="max-size-too-small"),
    pytest.param((None, 0, 1), {}, TypeError, NOT_AN_INT, id="count-none"),
    pytest.param((1, None, 1), {}, TypeError, NOT_AN_INT, id="dtype-none"),
    pytest.param((1, 0, None), {}, TypeError, NOT_AN_INT, id="max-size-none"),
    pytest.param(("2", 0, 1), {}, TypeError, NOT_AN_INT, id="count-str"),
    pytest.param(
        (IntLike(2.0), 0, 1), {}, TypeError, "__int__ returned non-int (type float)", id="int-returns-float"
    ),
    # arguments convert left to right and the first failure is the one reported
    pytest.param((-1, None, None), {}, OverflowError, "can't convert negative value to size_t", id="count-first"),
    pytest.param((1, -1, None), {}, OverflowError, ENUM_OVERFLOW, id="dtype-before-max-size"),
    pytest.param((1, 0), {}, TypeError, "__cinit__() takes at least 3 positional arguments (2 given)", id="two-args"),
    pytest.param((), {}, TypeError, "__cinit__() takes at least 3 positional arguments (0 given)", id="no-args"),
    pytest.param(
        (1, 0, 1, False, 0), {}, TypeError, "__cinit__() takes at most 4 positional arguments (5 given)", id="five-args"
    ),
    pytest.param(
        (1, 0, 1), {"size": 1}, TypeError, "__cinit__() got an unexpected keyword argument 'size'", id="unknown-kw"
    ),
    pytest.param(
        (1, 0, 1),
        {"count": 1},
        TypeError,
        "__cinit__() got multiple values for keyword argument 'count'",
        id="duplicate-kw",
    ),
]


@pytest.mark.parametrize("args, kwargs, exc, message", CONSTRUCTION_ERRORS)
def test_construction_errors(carrier, args, kwargs, exc, message):
    with raises(exc, message):
        carrier.GW(*args, **kwargs)


CONSTRUCTIONS = [
    # (args, kwargs, vertex count, element dtype, capacity per vertex)
    pytest.param((2, 0, 2), {}, 2, np.int64, 6, id="int64"),
    pytest.param((2.9, 1, 1), {}, 2, np.float32, 3, id="float-count-truncated"),
    pytest.param((True, True, 1.9), {}, 1, np.float32, 3, id="bools-and-float-max-size"),
    pytest.param((np.int64(3), np.uint8(0), np.int32(2)), {}, 3, np.int64, 6, id="numpy-integers"),
    pytest.param((IntLike(2), IntLike(1), IntLike(1)), {}, 2, np.float32, 3, id="dunder-int"),
    pytest.param(
        (), {"count": 2, "dtype": 0, "max_size": 1, "lookup_opt": True}, 2, np.int64, 3, id="all-keywords"
    ),
    pytest.param((1, 1), {"max_size": 2}, 1, np.float32, 6, id="mixed-keywords"),
    pytest.param((1, 0, 0), {}, 1, np.int64, 0, id="max-size-0"),
    pytest.param((1, 1, -1), {}, 1, np.float32, 0, id="max-size-negative"),
    pytest.param((1, 0, -1.5), {}, 1, np.int64, 0, id="max-size-negative-float"),
    # no vertex is set up, so an unknown dtype is never refused
    pytest.param((0, 5, 3), {}, 0, None, None, id="no-vertices-any-dtype"),
    pytest.param((0, 2**32 - 1, 3), {}, 0, None, None, id="no-vertices-uint32-max-dtype"),
]


def fill_value(dtype):
    return 1.5 if dtype is np.float32 else 7


@pytest.mark.parametrize("args, kwargs, count, dtype, capacity", CONSTRUCTIONS)
def test_construction_sets_count_dtype_and_capacity(carrier, args, kwargs, count, dtype, capacity):
    g = carrier.GW(*args, **kwargs)
    arrays = g.to_numpy_all()
    assert type(arrays) is list and len(arrays) == count
    assert all(a.dtype == dtype and a.shape == (0,) for a in arrays)
    if count == 0:
        for call in (lambda: g.append(0, 1), lambda: g.to_numpy(0), lambda: g.contains(0, 1)):
            with raises(IndexError, BAD_INDEX):
                call()
        return
    for _ in range(capacity):
        g.append(0, fill_value(dtype))
    with raises(OverflowError, FULL_CAPACITY):
        g.append(0, fill_value(dtype))
    assert len(g.to_numpy(0)) == capacity


@pytest.mark.parametrize("dtype", [INT64, FLOAT32])
def test_capacity_is_per_vertex_and_overflow_changes_nothing(carrier, dtype):
    g = carrier.GW(2, dtype, 2)
    for i in range(6):
        g.append(0, i)
    with raises(OverflowError, FULL_CAPACITY):
        g.append(0, 99)
    for i in range(6):
        g.append(1, 10 + i)
    assert_contents(g, [list(range(6)), list(range(10, 16))], np.dtype(np.int64 if dtype == INT64 else np.float32))


@pytest.mark.parametrize("args", [(100000, INT64, 100000), (2, FLOAT32, 700_000_000)], ids=["many-vertices", "huge-max-size"])
def test_capacity_is_a_limit_not_a_reservation(carrier, args):
    # 100000 vertices of 300000 int64 each would be 240 GB if reserved up front
    g = carrier.GW(*args)
    last = args[0] - 1
    g.append(last, 5)
    g.append(0, 1)
    assert g.to_numpy(last).tolist() == [5]
    assert g.to_numpy(0).tolist() == [1]


def test_a_vertex_fills_exactly_to_three_times_max_size(carrier):
    g = carrier.GW(100000, INT64, 100000)
    for i in range(300000):
        g.append(7, i)
    with raises(OverflowError, FULL_CAPACITY):
        g.append(7, -1)
    values = g.to_numpy(7)
    assert len(values) == 300000 and values[0] == 0 and values[-1] == 299999
    assert len(g.to_numpy_all()) == 100000


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((10**12, INT64, 1), {}, id="int64"),
        pytest.param((10**12, FLOAT32, 1), {}, id="float32"),
        pytest.param((10**12, INT64, 1), {"lookup_opt": True}, id="with-sets"),
        # the per-vertex bookkeeping is obtained before the first vertex refuses the dtype
        pytest.param((10**12, 2, 1), {}, id="unknown-dtype"),
    ],
)
def test_impossible_vertex_count_is_memory_error(carrier, args, kwargs):
    with pytest.raises(MemoryError):
        carrier.GW(*args, **kwargs)


def test_objects_come_only_from_a_whole_construction(carrier):
    # No way around the constructor gives an object without storage, and a
    # second initialiser call leaves the storage as it was.
    class Sub(carrier.GW):
        pass

    for make in (lambda: carrier.GW.__new__(Sub), lambda: object.__new__(Sub), lambda: object.__new__(carrier.GW)):
        with pytest.raises(TypeError):
            make()
    with pytest.raises(MemoryError):
        carrier.GW.__new__(Sub, 2**60, INT64, 1)
    s = carrier.GW.__new__(Sub, 2, INT64, 1)
    s.append(0, 3)
    s.__init__(5, FLOAT32, 9)
    assert_contents(s, [[3], []], np.int64)


# Deleting a container of many vertices built with sets, of which a few were
# used, must not read every vertex's set record: that would fault in the whole
# zero-filled record array (about 760 MiB here) only to release it.
DELETE_MOSTLY_UNUSED = '''
import importlib, resource, sys
GW = importlib.import_module(sys.argv[1]).GraphWrapper
g = GW(5 * 10**7, 0, 10, True)
for v in (0, 12345, 5 * 10**7 - 1):
    for x in range(20):
        g.append(v, x)
assert g.contains(12345, 19) and not g.contains(12346, 19)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
del g
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
'''


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="under AddressSanitizer")
def test_deleting_a_mostly_unused_container_costs_what_was_used(carrier, tmp_path):
    # the child imports the very module this process imported
    root = carrier.module.__file__
    for _ in carrier.full.split("."):
        root = os.path.dirname(root)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([root, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run(
        [sys.executable, "-c", DELETE_MOSTLY_UNUSED, carrier.full],
        capture_output=True, text=True, timeout=120, cwd=tmp_path, env=env,
    )
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) < 64 * 1024  # KiB of peak resident memory added by the deletion


# --------------------------------------------------------------------------- append


INT64_VALUES = [
    pytest.param(7, 7, id="int"),
    pytest.param(7.9, 7, id="float-truncated"),
    pytest.param(-7.9, -7, id="negative-float-truncated"),
    pytest.param(True, 1, id="bool"),
    pytest.param(np.int64(-5), -5, id="np-int64"),
    pytest.param(np.uint64(2**63 - 1), 2**63 - 1, id="np-uint64"),
    pytest.param(np.float32(2.5), 2, id="np-float32"),
    pytest.param(2**63 - 1, 2**63 - 1, id="int64-max"),
    pytest.param(-(2**63), -(2**63), id="int64-min"),
    pytest.param(IntLike(42), 42, id="dunder-int"),
]

FLOAT32_VALUES = [
    pytest.param(0.1, np.float32(0.1), id="rounded-to-float32"),
    pytest.param(1e39, np.float32(np.inf), id="overflow-to-inf"),
    pytest.param(-1e39, np.float32(-np.inf), id="overflow-to-minus-inf"),
    pytest.param(1e-50, np.float32(0.0), id="underflow-to-zero"),
    pytest.param(True, np.float32(1.0), id="bool"),
    pytest.param(3, np.float32(3.0), id="int"),
    pytest.param(2**24 + 1, np.float32(2**24), id="int-rounded"),
    pytest.param(NAN, np.float32(np.nan), id="nan"),
    pytest.param(np.float64(1 / 3), np.float32(1 / 3), id="np-float64"),
    pytest.param(FloatLike(2.5), np.float32(2.5), id="dunder-float"),
]

APPEND_ERRORS = [
    pytest.param(INT64, None, TypeError, NOT_AN_INT, id="int64-none"),
    pytest.param(INT64, "5", TypeError, NOT_AN_INT, id="int64-str"),
    pytest.param(INT64, IntLike(1.5), TypeError, "__int__ returned non-int (type float)", id="int64-bad-dunder"),
    pytest.param(INT64, 2**63, OverflowError, None, id="int64-too-large"),
    pytest.param(INT64, -(2**63) - 1, OverflowError, None, id="int64-too-small"),
    pytest.param(FLOAT32, None, TypeError, None, id="float32-none"),
    pytest.param(FLOAT32, "1.5", TypeError, None, id="float32-str"),
    pytest.param(FLOAT32, 10**400, OverflowError, None, id="float32-huge-int"),
]


@pytest.mark.parametrize("value, stored", INT64_VALUES)
def test_append_int64_conversions(carrier, value, stored):
    g = carrier.GW(1, INT64, 1)
    assert g.append(0, value) is None
    out = g.to_numpy(0)
    assert out.dtype == np.int64 and out.tolist() == [stored]


@pytest.mark.parametrize("value, stored", FLOAT32_VALUES)
def test_append_float32_conversions(carrier, value, stored):
    g = carrier.GW(1, FLOAT32, 1)
    assert g.append(0, value) is None
    out = g.to_numpy(0)
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, np.array([stored], dtype=np.float32))


@pytest.mark.parametrize("dtype, value, exc, message", APPEND_ERRORS)
def test_failed_append_changes_nothing(carrier, dtype, value, exc, message):
    g = carrier.GW(1, dtype, 1)
    g.append(0, 4)
    with raises(exc, message):
        g.append(0, value)
    assert g.to_numpy(0).tolist() == [4]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        pytest.param(lambda g: g.append(-1, 5), IndexError, BAD_INDEX, id="append-negative"),
        pytest.param(lambda g: g.append(2, 5), IndexError, BAD_INDEX, id="append-count"),
        pytest.param(lambda g: g.append(2**63, 5), OverflowError, None, id="append-beyond-int64"),
        pytest.param(lambda g: g.append(None, 5), TypeError, NOT_AN_INT, id="append-none-index"),
        pytest.param(lambda g: g.to_numpy(-1), IndexError, BAD_INDEX, id="to-numpy-negative"),
        pytest.param(lambda g: g.to_numpy(2), IndexError, BAD_INDEX, id="to-numpy-count"),
        pytest.param(lambda g: g.contains(-1, 5), IndexError, BAD_INDEX, id="contains-negative"),
        pytest.param(lambda g: g.contains(2, 5), IndexError, BAD_INDEX, id="contains-count"),
        pytest.param(lambda g: g.contains(0, None), TypeError, NOT_AN_INT, id="contains-none-value"),
        pytest.param(lambda g: g.contains(0, 2**63), OverflowError, None, id="contains-beyond-int64"),
    ],
)
def test_vertex_index_errors(carrier, call, exc, message):
    g = build(carrier.GW, INT64, [[1], [2]], lookup_opt=True)
    with raises(exc, message):
        call(g)
    assert_contents(g, [[1], [2]], np.int64)


def test_index_arguments_convert_like_integers(carrier):
    g = carrier.GW(2, INT64, 1)
    g.append(1.7, 5)
    g.append(index=True, value=6)
    g.append(np.int32(0), value=7)
    assert g.to_numpy(index=1.2).tolist() == [5, 6]
    assert g.to_numpy(False).tolist() == [7]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda g: g.append(0), "append() takes exactly 2 positional arguments (1 given)"),
        (lambda g: g.append(0, 1, 2), "append() takes exactly 2 positional arguments (3 given)"),
        (lambda g: g.append(0, idx=1), "append() got an unexpected keyword argument 'idx'"),
        (lambda g: g.append(0, index=0), "append() got multiple values for keyword argument 'index'"),
        (lambda g: g.contains(0), "contains() takes exactly 2 positional arguments (1 given)"),
        (lambda g: g.to_numpy(), "to_numpy() takes exactly 1 positional argument (0 given)"),
        (lambda g: g.to_numpy(0, 1), "to_numpy() takes exactly 1 positional argument (2 given)"),
        (lambda g: g.to_numpy_all(0), "to_numpy_all() takes exactly 0 positional arguments (1 given)"),
    ],
)
def test_method_argument_count_and_keyword_errors(carrier, call, message):
    g = carrier.GW(1, INT64, 1, True)
    with raises(TypeError, message):
        call(g)
    assert g.to_numpy(0).tolist() == []


# --------------------------------------------------------------------------- contains


def test_contains_answers_per_vertex_from_the_appended_values(carrier):
    g = build(carrier.GW, INT64, [[9, 3], []], lookup_opt=True)
    assert g.contains(0, 9) is True
    assert g.contains(index=0, value=3) is True
    assert g.contains(0, 9.5) is True  # the value converts to 9
    assert g.contains(0, 4) is False
    assert g.contains(1, 9) is False


@pytest.mark.parametrize("lookup_opt", [False, True])
def test_values_and_contains_hold_as_vertices_grow_in_turns(carrier, lookup_opt):
    # vertices fill up in interleaved turns, past every growth step and up to
    # their capacity, with the extreme int64 values among them
    n, cap = 5, 3 * 40
    g = carrier.GW(n, INT64, 40, lookup_opt)
    w = carrier.GW(n, FLOAT32, 40)
    stored = [[] for _ in range(n)]
    specials = [-(2**63), 2**63 - 1, 0, -1]
    for step in range(cap):
        for v in range(n):
            if step >= cap - 3 * v:
                continue
            value = specials[step] if step < len(specials) else v * 1000 + step * 7
            g.append(v, value)
            w.append(v, step + 0.5)
            stored[v].append(value)
            if step in (0, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, cap - 3 * v - 1):
                for probe in stored[v]:
                    assert g.contains(v, probe) is True
                assert g.contains(v, v * 1000 + step * 7 + 1) is False
                assert g.contains(v, 12345678) is False
    for v in range(n):
        assert g.to_numpy(v).tolist() == stored[v]
        assert w.to_numpy(v).tolist() == [step + 0.5 for step in range(len(stored[v]))]
        assert g.contains((v + 1) % n, stored[v][-1]) is ((v + 1) % n == v)
    with raises(OverflowError, "Array has reached its maximum size"):
        g.append(0, 1)


@pytest.mark.parametrize("lookup_opt", [False, True])
def test_contains_refuses_float32_containers(carrier, lookup_opt):
    g = build(carrier.GW, FLOAT32, [[1.0]], lookup_opt=lookup_opt)
    with raises(TypeError, "Membership check only supported for int64 arrays"):
        g.contains(0, 1)
    # the vertex is checked before the element type
    with raises(IndexError, BAD_INDEX):
        g.contains(1, 1)


# --------------------------------------------------------------------------- to_numpy / to_numpy_all


@pytest.mark.parametrize("dtype, values, np_dtype", [(INT64, [3, -1, 2], np.int64), (FLOAT32, [0.5, -2.0], np.float32)])
def test_to_numpy_returns_an_independent_copy(carrier, dtype, values, np_dtype):
    g = build(carrier.GW, dtype, [values, []])
    first = g.to_numpy(0)
    assert type(first) is np.ndarray and first.dtype == np_dtype and first.ndim == 1
    assert first.flags.c_contiguous and first.flags.writeable and first.flags.owndata
    assert first.dtype.isnative
    first[:] = 0
    second = g.to_numpy(0)
    assert second.tolist() == values
    assert not np.shares_memory(first, second)
    g.append(0, 1)
    assert second.tolist() == values  # a later append does not show in an earlier result
    empty = g.to_numpy(1)
    assert empty.shape == (0,) and empty.dtype == np_dtype


def test_to_numpy_all_lists_every_vertex_in_order(carrier):
    g = build(carrier.GW, INT64, [[1, 2], [], [3]])
    arrays = g.to_numpy_all()
    assert type(arrays) is list
    assert [a.tolist() for a in arrays] == [[1, 2], [], [3]]
    arrays[0][0] = 100
    assert g.to_numpy(0).tolist() == [1, 2]
    assert carrier.GW(0, INT64, 1).to_numpy_all() == []


def test_to_numpy_reads_the_module_np_at_every_call(carrier, monkeypatch):
    g = build(carrier.GW, FLOAT32, [[1.0]])
    real = carrier.module.np
    for returned, name in ((None, "NoneType"), ([], "list")):
        monkeypatch.setattr(carrier.module, "np", numpy_whose_empty_returns(returned))
        with raises(TypeError, f"Cannot convert {name} to numpy.ndarray"):
            g.to_numpy(0)
        with raises(TypeError, f"Cannot convert {name} to numpy.ndarray"):
            g.to_numpy_all()
    monkeypatch.setattr(carrier.module, "np", real)
    assert g.to_numpy(0).tolist() == [1.0]


# --------------------------------------------------------------------------- pop / pop_max


def test_pop_removes_and_shifts(remover):
    g = build(remover.GW, INT64, [[4, 8, 15, 16, 23], []], lookup_opt=True)
    popped = g.pop(0, 1)
    assert popped == 8 and type(popped) is int
    assert g.pop(list_index=0, element_index=0) == 4
    assert g.pop(0, 2) == 23  # the last one
    assert_contents(g, [[15, 16], []], np.int64)
    # the hash set keeps what pop removed
    assert g.contains(0, 8) is True


def test_pop_float32_returns_the_widened_value(remover):
    g = build(remover.GW, FLOAT32, [[0.1, 2.0]])
    popped = g.pop(0.9, 0.2)  # both positions truncate to 0
    assert popped == 0.10000000149011612 and type(popped) is float
    assert_contents(g, [[2.0]], np.float32)


@pytest.mark.parametrize(
    "args, exc, message",
    [
        pytest.param((0, 2), IndexError, "Element index out of range", id="position-past-end"),
        pytest.param((0, -1), IndexError, "Element index out of range", id="negative-position"),
        pytest.param((2, 0), IndexError, "List index out of range", id="vertex-count"),
        pytest.param((-1, 0), IndexError, "List index out of range", id="vertex-negative"),
        pytest.param((2, 99), IndexError, "List index out of range", id="vertex-checked-first"),
        pytest.param((1, 0), IndexError, "Cannot pop from an empty sublist", id="empty-vertex"),
        pytest.param((1, -1), IndexError, "Cannot pop from an empty sublist", id="emptiness-before-position"),
        pytest.param((0, 2**31), OverflowError, INT_OVERFLOW, id="position-beyond-int32"),
        pytest.param((2**31, 0), OverflowError, INT_OVERFLOW, id="vertex-beyond-int32"),
        pytest.param((-(2**31) - 1, 0), OverflowError, INT_OVERFLOW, id="vertex-below-int32"),
        pytest.param((None, 0), TypeError, NOT_AN_INT, id="vertex-none"),
        pytest.param((0,), TypeError, "pop() takes exactly 2 positional arguments (1 given)", id="one-arg"),
    ],
)
def test_pop_errors_leave_the_container_unchanged(remover, args, exc, message):
    g = build(remover.GW, INT64, [[4, 15], []])
    with raises(exc, message):
        g.pop(*args)
    assert_contents(g, [[4, 15], []], np.int64)


POP_MAX_CASES = [
    pytest.param([[2.0, 5.0], [5.0], [1.0]], (0, 1), [[2.0], [], [1.0]], id="heaviest-edge"),
    pytest.param([[7.0], [7.0, 3.0], [7.0]], (0, 1), [[], [3.0], []], id="all-occurrences-removed"),
    pytest.param([[-1.0], [-1.0]], (0, 1), [[], []], id="minus-one-is-collected"),
    pytest.param([[NAN, 2.0], [2.0]], (0, 1), [[NAN], []], id="nan-never-collected"),
    # edges (0, 5) and (2, 3) share the largest weight: all four go, the first two in scan order are named
    pytest.param(
        [[4.0], [1.0], [4.0, 1.0], [4.0], [], [4.0]], (0, 2), [[], [1.0], [1.0], [], [], []], id="tie-across-edges"
    ),
    pytest.param([[], [3.0, 3.0], [2.0]], (1, 1), [[], [], [2.0]], id="twice-under-one-vertex"),
    pytest.param([[0.5, 9.0, 0.5, 9.0, 0.25]], (0, 0), [[0.5, 0.5, 0.25]], id="shifts-within-a-vertex"),
    pytest.param([[1.0], [1.00000001]], (0, 1), [[], []], id="equal-once-narrowed"),
]


@pytest.mark.parametrize("lists, result, remaining", POP_MAX_CASES)
def test_pop_max(remover, lists, result, remaining):
    g = build(remover.GW, FLOAT32, lists)
    got = g.pop_max()
    assert type(got) is tuple and got == result
    assert all(type(v) is int for v in got)
    assert_contents(g, remaining, np.float32)


@pytest.mark.parametrize(
    "dtype, lists, message",
    [
        pytest.param(FLOAT32, [[-2.0], [-3.0]], ALL_EMPTY, id="only-below-minus-one"),
        pytest.param(FLOAT32, [[], []], ALL_EMPTY, id="empty"),
        pytest.param(FLOAT32, [], ALL_EMPTY, id="no-vertices"),
        pytest.param(FLOAT32, [[NAN], [NAN]], ALL_EMPTY, id="only-nan"),
        pytest.param(INT64, [[5, 5], [5]], ALL_EMPTY, id="int64-never-scanned"),
        pytest.param(FLOAT32, [[1.0, 9.0]], ONCE_ONLY, id="largest-once"),
        pytest.param(FLOAT32, [[9.0], [1.0, 1.0]], ONCE_ONLY, id="largest-once-others-twice"),
        pytest.param(FLOAT32, [[NAN, 3.0], [NAN]], ONCE_ONLY, id="largest-once-beside-nan"),
    ],
)
def test_pop_max_refusals_remove_nothing(remover, dtype, lists, message):
    g = build(remover.GW, dtype, lists)
    with raises(ValueError, message):
        g.pop_max()
    assert_contents(g, lists, np.dtype(np.int64 if dtype == INT64 else np.float32))


def test_pop_max_takes_no_arguments(remover):
    g = build(remover.GW, FLOAT32, [[1.0], [1.0]])
    with raises(TypeError, "pop_max() takes exactly 0 positional arguments (1 given)"):
        g.pop_max(1)
    with pytest.raises(TypeError):
        g.pop_max(x=1)
    assert_contents(g, [[1.0], [1.0]], np.float32)


# --------------------------------------------------------------------------- the type and its methods


DOCS = {
    "append": ("GraphWrapper.append(self, ITYPE_t index, value)", ["Append an element to the array."]),
    "contains": (
        "GraphWrapper.contains(self, int64_t index, int64_t value)",
        ["Check if a value exists in the array.", "Performable only for `int` arrays for O(1) set performance."],
    ),
    "to_numpy": (
        "GraphWrapper.to_numpy(self, ITYPE_t index)",
        ["Convert the specified array to a NumPy array by copying the data from stored arrays."],
    ),
    "to_numpy_all": ("GraphWrapper.to_numpy_all(self)", ["Convert all arrays to a list of NumPy arrays."]),
}


@pytest.mark.parametrize("name", COMMON_METHODS)
def test_method_docstrings(carrier, name):
    signature, description = DOCS[name]
    lines = getattr(carrier.GW, name).__doc__.splitlines()
    assert lines[0] == signature
    assert lines[1].strip() == ""
    assert [line.strip() for line in lines[2:] if line.strip()] == description


def test_removal_docstrings(remover):
    pop_lines = remover.GW.pop.__doc__.splitlines()
    assert pop_lines[0] == "GraphWrapper.pop(self, int list_index, int element_index)"
    assert pop_lines[1].strip() == ""
    stripped = [line.strip() for line in pop_lines]
    for expected in (
        "Remove and return the element at the specified index from a sublist.",
        "Parameters:",
        "list_index (int): Index of the list from which to remove the element.",
        "element_index (int): Index of the element to remove within the sublist.",
        "Returns:",
    ):
        assert expected in stripped
    pop_max_lines = remover.GW.pop_max.__doc__.splitlines()
    assert pop_max_lines[0] == "GraphWrapper.pop_max(self) -> tuple"
    assert pop_max_lines[1].strip() == "" and any(line.strip() for line in pop_max_lines[2:])


def test_type_and_method_names(carrier):
    GW = carrier.GW
    assert GW.__name__ == GW.__qualname__ == "GraphWrapper"
    assert GW.__module__ == carrier.full
    assert GW.__doc__ is None
    methods = COMMON_METHODS + (REMOVAL_METHODS if carrier.short in WITH_REMOVAL else [])
    g = GW(1, INT64, 1)
    for name in methods:
        function = getattr(GW, name)
        assert function.__name__ == name
        assert function.__qualname__ == "GraphWrapper." + name
        assert function.__module__ == carrier.full
        assert getattr(g, name).__self__ is g
    if carrier.short == "nexmesh":
        for name in REMOVAL_METHODS:
            assert not hasattr(GW, name)
            with pytest.raises(AttributeError):
                getattr(g, name)


def test_instances_are_bare_objects(carrier):
    g = carrier.GW(1, INT64, 1)
    other = carrier.GW(1, INT64, 1)
    assert not hasattr(g, "__dict__")
    with pytest.raises(AttributeError):
        g.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(g)
    # identity equality and hashing, default repr, no container protocol
    assert g == g and g != other
    assert hash(g) == object.__hash__(g)
    assert repr(g).startswith(f"<{carrier.full}.GraphWrapper object at 0x")
    for op in (len, iter, lambda x: x[0], lambda x: x < other):
        with pytest.raises(TypeError):
            op(g)


def _plain(GW):
    return GW(1, INT64, 1)


def _subclassed(GW):
    return type("Sub", (GW,), {})(1, INT64, 1)


@pytest.mark.parametrize("make", [_plain, _subclassed], ids=["plain", "subclass"])
@pytest.mark.parametrize(
    "operation",
    [
        pytest.param(pickle.dumps, id="pickle"),
        pytest.param(lambda g: pickle.dumps(g, protocol=0), id="pickle-protocol-0"),
        pytest.param(lambda g: pickle.dumps(g, protocol=pickle.HIGHEST_PROTOCOL), id="pickle-highest"),
        pytest.param(copy.copy, id="copy"),
        pytest.param(copy.deepcopy, id="deepcopy"),
        pytest.param(lambda g: g.__reduce__(), id="reduce"),
        pytest.param(lambda g: g.__setstate__(None), id="setstate-none"),
        pytest.param(lambda g: g.__setstate__({"count": 1}), id="setstate-dict"),
    ],
)
def test_pickling_and_copying_are_refused(carrier, make, operation):
    with raises(TypeError, REFUSAL):
        operation(make(carrier.GW))


def test_python_subclass(carrier):
    seen = []

    class Sub(carrier.GW):
        def __init__(self, count, dtype, max_size, lookup_opt=False):
            seen.append((count, dtype, max_size, lookup_opt))

    s = Sub(2, INT64, 1, lookup_opt=True)
    assert isinstance(s, carrier.GW)
    assert seen == [(2, INT64, 1, True)]  # the initialiser runs after construction, with the same arguments
    s.append(1, 5)
    assert s.to_numpy(1).tolist() == [5] and s.contains(1, 5) is True
    s.note = "subclasses get an attribute dictionary"
    assert weakref.ref(s)() is s
    # construction itself still checks its arguments
    with raises(ValueError, "Unsupported data type"):
        Sub(3, 2, 4)
    assert type("Plain", (carrier.GW,), {})(count=1, dtype=FLOAT32, max_size=1).to_numpy_all()[0].dtype == np.float32


def test_to_numpy_all_uses_a_subclass_to_numpy(carrier):
    calls = []

    class Scaled(carrier.GW):
        def to_numpy(self, index):
            calls.append(index)
            if index == 2:
                raise KeyError("stop")
            return super().to_numpy(index) * 10

    class Tagged(carrier.GW):
        def to_numpy(self, index):
            return ("tag", index)

    s = build(Scaled, INT64, [[1, 2], [3]])
    assert [a.tolist() for a in s.to_numpy_all()] == [[10, 20], [30]]
    assert Tagged(3, FLOAT32, 1).to_numpy_all() == [("tag", 0), ("tag", 1), ("tag", 2)]
    calls.clear()
    with pytest.raises(KeyError):
        Scaled(4, INT64, 1).to_numpy_all()
    assert calls == [0, 1, 2]  # the first error ends the walk


@pytest.mark.parametrize("first, second", list(itertools.permutations(CARRIERS, 2)))
def test_containers_are_not_instances_of_another_modules_type(first, second):
    a, b = Carrier(first), Carrier(second)
    assert a.GW is not b.GW
    assert not isinstance(a.GW(1, INT64, 1), b.GW)
    assert not issubclass(a.GW, b.GW)


# --------------------------------------------------------------------------- traceback entries


COMMON_FAILURES = [
    pytest.param("append", lambda GW: GW(2, INT64, 1).append(-1, 0), id="append"),
    pytest.param("append", lambda GW: GW(2, INT64, 1).append(None, 0), id="append-conversion"),
    pytest.param("contains", lambda GW: GW(2, FLOAT32, 1).contains(0, 0), id="contains"),
    pytest.param("to_numpy", lambda GW: GW(2, INT64, 1).to_numpy(2), id="to_numpy"),
    pytest.param("__cinit__", lambda GW: GW(3, 2, 4), id="constructor"),
    pytest.param("__cinit__", lambda GW: GW(-1, 0, 4), id="constructor-conversion"),
]
REMOVAL_FAILURES = [
    pytest.param("pop", lambda GW: GW(2, INT64, 1).pop(-1, 0), id="pop"),
    pytest.param("pop_max", lambda GW: GW(2, FLOAT32, 1).pop_max(), id="pop_max"),
]


def check_last_entry(target, method, failing):
    with pytest.raises(Exception) as excinfo:
        failing(target.GW)
    assert traceback_entries(excinfo)[-1] == (f"{target.full}.GraphWrapper.{method}", target.source)


@pytest.mark.parametrize("method, failing", COMMON_FAILURES)
def test_traceback_names_the_method(carrier, method, failing):
    check_last_entry(carrier, method, failing)


@pytest.mark.parametrize("method, failing", REMOVAL_FAILURES)
def test_traceback_names_the_removal_method(remover, method, failing):
    check_last_entry(remover, method, failing)


def test_traceback_of_pop_max_through_the_method_table(monkeypatch):
    # clusterize cuts with pop_max through the method table; a weights subgraph
    # that holds nothing makes that pop_max fail under clusterize
    core = Carrier("arborel_core")
    conn = build(core.GW, INT64, [[1], [0]])
    weights = build(core.GW, FLOAT32, [[1.0], [1.0]])
    monkeypatch.setattr(
        core.module, "find_subgraph_with_labels", lambda *args: (build(core.GW, INT64, [[1], [0]]), core.GW(2, FLOAT32, 1))
    )
    with raises(ValueError, ALL_EMPTY) as excinfo:
        core.module.clusterize(conn, weights, np.array([0, 1], dtype=np.int8))
    assert traceback_entries(excinfo)[-2:] == [
        (f"{core.full}.clusterize", core.source),
        (f"{core.full}.GraphWrapper.pop_max", core.source),
    ]


def test_traceback_of_to_numpy_all_shows_the_inner_to_numpy(carrier, monkeypatch):
    g = build(carrier.GW, INT64, [[1]])
    monkeypatch.setattr(carrier.module, "np", numpy_whose_empty_returns(None))
    with pytest.raises(TypeError) as excinfo:
        g.to_numpy_all()
    prefix = f"{carrier.full}.GraphWrapper."
    assert traceback_entries(excinfo)[-2:] == [
        (prefix + "to_numpy_all", carrier.source),
        (prefix + "to_numpy", carrier.source),
    ]
