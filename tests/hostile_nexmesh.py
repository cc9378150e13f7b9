"""Hostile-callback cases for the nexmesh area (run by test_hostile_callbacks.py).

Each case is a function that takes no argument, runs one call with the
interference and asserts a sound outcome; CASES lists them with readable ids.

The interference: code run from inside the call (a subclass's `to_numpy` or
`astype`, a rebound `distance`, `np` or `KDTree`, a subclass's row indexing,
a `__buffer__`) gets hold of an array the call reads, through a dictionary or
a weak reference, so that its own temporary is the only reference beside
those the call or a view holds, and resizes it (or closes the mmap under a
memory map). NumPy lets a resize through while an array has at most two
references; a view's base, a memoryview's exporter and an array packed into
another's memory hold only one. So the call must either no longer need the
memory (it copied it, or never exposed it), or hold the owner itself, in
which case NumPy (or mmap) refuses.
"""

import os
import sys
import tempfile
import warnings
import weakref

import numpy as np
import pytest
from scipy.spatial.distance import cdist

from conftest import RESIZE_REFUSED, AlgorithmInput, NumpyProxy, Rebound, load



def resize_weak(store, key, shape):
    """Resize what a stored weak reference still reaches, holding it only as a
    temporary; nothing happens when the array is gone already."""
    box = [store.pop(key)()]
    if box[0] is not None:
        box.pop().resize(shape)


def path_pair(nm, n, cls=None):
    """A path 0 - 1 - ... - n-1 with unit lengths, in containers of `cls`."""
    cls = cls or nm.GraphWrapper
    conn, wts = cls(n, 0, 1), nm.GraphWrapper(n, 1, 1)
    for u in range(n):
        for v in (u - 1, u + 1):
            if 0 <= v < n:
                conn.append(u, v)
                wts.append(u, 1.0)
    return conn, wts


def kept(result):
    """Per vertex {neighbour: length}: what the call keeps, whatever its order."""
    ca, wa = result
    return [dict(zip(c.tolist(), w.tolist())) for c, w in zip(ca.to_numpy_all(), wa.to_numpy_all())]


def points(n, seed=0):
    return np.random.default_rng(seed).random((n, 2)).astype(np.float32)


# --- informative_edges: the distance matrix ------------------------------------


def packed_matrix_owner_reached_by_weak_reference():
    # cdist's float64 result has a weak reference elsewhere, so it is not the
    # call's alone: packing the float32 matrix into its memory would let the
    # to_numpy below resize that memory from under the scan. Three labelled
    # rows with labeled_count 1 take the scalar scan.
    nm = load("nexmesh")
    store = {}
    real = nm.distance

    class Distance:
        @staticmethod
        def cdist(a, b, *args, **kwargs):
            r = real.cdist(a, b, *args, **kwargs)
            store["w"] = weakref.ref(r)
            return r

    class Conn(nm.GraphWrapper):
        def to_numpy(self, i):
            if "w" in store:
                resize_weak(store, "w", (1 << 16, 4))
            return super().to_numpy(i)

    inp = AlgorithmInput(points(6), [0, 3, 5])
    inp.labeled_count = 1
    expected = kept(nm.informative_edges(inp, 2, *path_pair(nm, 6)))
    with Rebound(nm, distance=Distance()):
        got = kept(nm.informative_edges(inp, 2, *path_pair(nm, 6, Conn)))
    assert got == expected


class Stashing(np.ndarray):
    """cdist's result as a subclass whose astype keeps what it returns."""

    stash = None
    make = None

    def astype(self, dtype):
        return type(self).make(np.asarray(self), dtype)


def distance_returning(cls):
    return type("Distance", (), {"cdist": staticmethod(lambda a, b: cdist(a, b).view(cls))})()


def ring_pair(nm, n, cls):
    conn, wts = cls(n, 0, 1), nm.GraphWrapper(n, 1, 1)
    for u in range(n):
        for v in ((u - 1) % n, (u + 1) % n):
            conn.append(u, v)
            wts.append(u, 1.0)
    return conn, wts


def matrix_kept_by_astype():
    # the float32 matrix lives on in a list; a subclass's to_numpy pops it and
    # resizes it while the scan still reads it: the call holds it, so NumPy
    # refuses
    nm = load("nexmesh")
    stash = []

    class A(Stashing):
        make = staticmethod(lambda a, dtype: stash.append(np.array(a, np.float32, order="F")) or stash[-1])

    class Conn(nm.GraphWrapper):
        def to_numpy(self, i):
            if stash:
                stash.pop().resize(4_000_000)
            return super().to_numpy(i)

    inp = AlgorithmInput(points(300, seed=1), [0, 100, 200])
    with Rebound(nm, distance=distance_returning(A)):
        with pytest.raises(ValueError, match=RESIZE_REFUSED):
            nm.informative_edges(inp, 1, *ring_pair(nm, 300, Conn))


def matrix_is_a_view_of_a_weakly_held_array():
    # astype hands back a view; the array under it is reachable only as the
    # view's base and through a weak reference
    nm = load("nexmesh")
    store = {}

    def make(a, dtype):
        root = np.array(a, np.float32)
        store["w"] = weakref.ref(root)
        return root[:, :]

    class A(Stashing):
        pass

    A.make = staticmethod(make)

    class Conn(nm.GraphWrapper):
        def to_numpy(self, i):
            if "w" in store:
                resize_weak(store, "w", (4_000_000,))
            return super().to_numpy(i)

    inp = AlgorithmInput(points(300, seed=2), [0, 100, 200])
    with Rebound(nm, distance=distance_returning(A)):
        with pytest.raises(ValueError, match=RESIZE_REFUSED):
            nm.informative_edges(inp, 1, *ring_pair(nm, 300, Conn))


def matrix_reshaped_in_place_during_the_scan():
    # the call holds the matrix, so it cannot be resized, but its shape can
    # still be set in place: the scan reads the shape again and refuses a
    # matrix that is no longer two-dimensional, as the buffer request would
    nm = load("nexmesh")
    stash = []

    class A(Stashing):
        make = staticmethod(lambda a, dtype: stash.append(np.array(a, np.float32)) or stash[-1])

    class Conn(nm.GraphWrapper):
        def to_numpy(self, i):
            if stash:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)
                    stash.pop().shape = (-1,)
            return super().to_numpy(i)

    inp = AlgorithmInput(points(30, seed=7), [0, 10, 20])
    with Rebound(nm, distance=distance_returning(A)):
        with pytest.raises(ValueError) as err:
            nm.informative_edges(inp, 2, *path_pair(nm, 30, Conn))
    assert str(err.value) == "Buffer has wrong number of dimensions (expected 2, got 1)"


def memory_map_closed_during_the_scan():
    # the file route's matrix is an np.memmap; code that gets hold of it can
    # close the mmap under it, which the call's hold on the mmap refuses
    nm = load("nexmesh")
    maps = []

    def memmap(*args, **kwargs):
        maps.append(np.memmap(*args, **kwargs))
        return maps[-1]

    class Conn(nm.GraphWrapper):
        def to_numpy(self, i):
            if maps:
                maps.pop()._mmap.close()
            return super().to_numpy(i)

    inp = AlgorithmInput(points(40, seed=3), [0, 10, 20])
    cwd = os.getcwd()
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        try:
            with Rebound(nm, _FILE_ROUTE_THRESHOLD=5, np=NumpyProxy(memmap=memmap)):
                with pytest.raises(BufferError):
                    nm.informative_edges(inp, 2, *path_pair(nm, 40, Conn))
        finally:
            os.chdir(cwd)
        assert os.listdir(folder) == []


# --- informative_edges: label columns and neighbours --------------------------


def label_columns_over_a_weakly_held_array():
    # a rebound np.arange hands back a view of an array reachable otherwise
    # only through a weak reference; the scan reads the label columns after
    # each to_numpy, one of which tries to resize that array: NumPy refuses
    nm = load("nexmesh")
    store = {}

    def arange(*args, **kwargs):
        root = np.arange(*args, **kwargs)
        store["w"] = weakref.ref(root)
        return root[:]

    class Conn(nm.GraphWrapper):
        def to_numpy(self, i):
            if "w" in store:
                resize_weak(store, "w", (1 << 20,))
            return super().to_numpy(i)

    inp = AlgorithmInput(points(30, seed=4), [1, 7, 12, 20])
    with Rebound(nm, np=NumpyProxy(arange=arange)), pytest.raises(ValueError, match=RESIZE_REFUSED):
        nm.informative_edges(inp, 2, *path_pair(nm, 30, Conn))


def neighbours_resized_by_the_weights_to_numpy():
    # connections.to_numpy hands back a view of an array held otherwise only
    # weakly; the weights' to_numpy, which runs after it, tries to resize that
    # array, which is held: NumPy refuses
    nm = load("nexmesh")
    store = {}

    class Conn(nm.GraphWrapper):
        def to_numpy(self, i):
            root = super().to_numpy(i)
            store["w"] = weakref.ref(root)
            return root[:]

    class Weights(nm.GraphWrapper):
        def to_numpy(self, i):
            if "w" in store:
                resize_weak(store, "w", (1 << 20,))
            return super().to_numpy(i)

    n = 30
    inp = AlgorithmInput(points(n, seed=5), [2, 9, 25])
    plain_conn, plain_wts = path_pair(nm, n)
    conn, _ = path_pair(nm, n, Conn)
    wts = Weights(n, 1, 1)
    for u, lengths in enumerate(plain_wts.to_numpy_all()):
        for x in lengths.tolist():
            wts.append(u, x)
    with pytest.raises(ValueError, match=RESIZE_REFUSED):
        nm.informative_edges(inp, 2, conn, wts)


# --- mutual_knn -----------------------------------------------------------------


class Rows(np.ndarray):
    """The query's index array as a subclass: the call looks rows up by NumPy
    indexing, which runs `on_row` first."""

    on_row = None

    def __getitem__(self, key):
        if isinstance(key, int) and type(self).on_row is not None:
            type(self).on_row()
        return super().__getitem__(key)


def knn_tree(dist, idx):
    class Tree:
        def __init__(self, data):
            pass

        def query(self, x, k, workers):
            return dist, idx

    return Tree


def knn_query(n, k):
    from scipy.spatial import KDTree

    X = np.random.default_rng(6).random((n, 2))
    dist, idx = KDTree(X).query(X, k=k + 1)
    return X, dist, idx


def mutual_knn_distances_over_a_weakly_held_array():
    # astype of the distances hands back a view of an array held otherwise
    # only weakly; a row lookup resizes it while the edges' lengths are read
    nm = load("nexmesh")
    store = {}

    class Dist(np.ndarray):
        def astype(self, dtype):
            root = np.array(self, np.float32)
            store["w"] = weakref.ref(root)
            return root[:, :]

    class Idx(Rows):
        on_row = staticmethod(lambda: "w" in store and resize_weak(store, "w", (1 << 20,)))

    X, dist, idx = knn_query(40, 4)
    with Rebound(nm, KDTree=knn_tree(dist.view(Dist), idx.view(Idx))):
        with pytest.raises(ValueError, match=RESIZE_REFUSED):
            nm.mutual_knn(X, 4)


def mutual_knn_indices_over_a_weakly_held_array():
    # the slice that drops the first column hands back a view of an array held
    # otherwise only weakly; the first row lookup resizes it while the loop
    # still reads the neighbours from it
    nm = load("nexmesh")
    store = {}

    class Idx(Rows):
        def __getitem__(self, key):
            if isinstance(key, tuple):
                root = np.array(np.asarray(self)[key])
                store["w"] = weakref.ref(root)
                return root.view(Idx)
            return super().__getitem__(key)

    Idx.on_row = staticmethod(lambda: "w" in store and resize_weak(store, "w", (1 << 20,)))
    X, dist, idx = knn_query(40, 4)
    with Rebound(nm, KDTree=knn_tree(dist, idx.view(Idx))):
        with pytest.raises(ValueError, match=RESIZE_REFUSED):
            nm.mutual_knn(X, 4)


def mutual_knn_query_memoryview_released():
    # SciPy's query hands back arrays over a memoryview of a Cython buffer;
    # releasing that memoryview lets the Cython buffer, and the array it
    # exports, go, unless the call holds them
    nm = load("nexmesh")
    from scipy.spatial import KDTree

    store = {}

    class Idx(Rows):
        on_row = staticmethod(lambda: "m" in store and store.pop("m").release())

    class Tree:
        def __init__(self, data):
            self.tree = KDTree(np.asarray(data))

        def query(self, x, k, workers):
            dist, idx = self.tree.query(np.asarray(x), k=k, workers=workers)
            base = idx
            while isinstance(base, np.ndarray):
                base = base.base
            if isinstance(base, memoryview):
                store["m"] = base
            return dist, idx.view(Idx)

    X = np.random.default_rng(8).random((40, 2))
    expected = nm.mutual_knn(X, 4)
    with Rebound(nm, KDTree=Tree):
        got = nm.mutual_knn(X, 4)
    # (the index array handed back lies over the released buffer: not read)
    for a, b in zip(got[:2], expected[:2]):
        assert [r.tolist() for r in a.to_numpy_all()] == [r.tolist() for r in b.to_numpy_all()]


# --- _find_idx_set ----------------------------------------------------------------


def find_idx_set_earlier_argument_resized_by_buffer(wrap):
    # `connections` is taken last; its `__buffer__` (Python 3.12 on) resizes
    # the array under `distances`, which the call has taken already
    nm = load("nexmesh")
    store = {}
    root = np.array([[1.0, 4.0], [3.0, 0.0]], np.float32)
    store["w"] = weakref.ref(root)
    distances = wrap(root)
    del root

    class Conn(np.ndarray):
        def __buffer__(self, flags):
            if "w" in store:
                resize_weak(store, "w", (1 << 20,))
            return memoryview(self.view(np.ndarray))

    args = (distances, np.array([0, 1], np.int64), np.array([0, 1], np.int64).view(Conn),
            np.array([2.0, 1.0], np.float32))
    if sys.version_info < (3, 12):
        assert nm._find_idx_set(*args) == {0, 1}
        return
    with pytest.raises(ValueError, match=RESIZE_REFUSED):
        nm._find_idx_set(*args)



def mutual_knn_indices_reshaped_by_a_row_lookup():
    # a row lookup in the middle of the table turns the neighbour table
    # (n rows of k) in place into k rows of n, over the same memory: the row
    # being read is gone, and the next read of it must not reach past the end
    nm = load("nexmesh")
    n, k, at = 40, 2, 30
    table, looked = {}, []

    class Idx(np.ndarray):
        def __getitem__(self, key):
            if isinstance(key, tuple):  # the slice that drops the first column
                table["ind"] = np.ascontiguousarray(np.asarray(self)[key]).view(Idx)
                table["rows"] = np.asarray(table["ind"]).copy()
                return table["ind"]
            looked.append(key)
            if len(looked) == at * k + 1:
                self.shape = (k, n)
            return table["rows"][key]

    X, dist, idx = knn_query(n, k)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # setting the shape in place
        with Rebound(nm, KDTree=knn_tree(dist, idx.view(Idx))):
            with pytest.raises(IndexError, match=r"Out of bounds on buffer access \(axis 0\)"):
                nm.mutual_knn(X, k)
    assert len(looked) == at * k + 1

CASES = [
    pytest.param(packed_matrix_owner_reached_by_weak_reference, id="nexmesh-packed-matrix-weakref"),
    pytest.param(matrix_kept_by_astype, id="nexmesh-matrix-kept-by-astype"),
    pytest.param(matrix_is_a_view_of_a_weakly_held_array, id="nexmesh-matrix-view-of-weak-array"),
    pytest.param(matrix_reshaped_in_place_during_the_scan, id="nexmesh-matrix-reshaped-in-place"),
    pytest.param(memory_map_closed_during_the_scan, id="nexmesh-memmap-closed"),
    pytest.param(label_columns_over_a_weakly_held_array, id="nexmesh-label-columns-view-of-weak-array"),
    pytest.param(neighbours_resized_by_the_weights_to_numpy, id="nexmesh-neighbours-resized-by-weights"),
    pytest.param(mutual_knn_distances_over_a_weakly_held_array, id="nexmesh-knn-distances-view-of-weak-array"),
    pytest.param(mutual_knn_indices_over_a_weakly_held_array, id="nexmesh-knn-indices-view-of-weak-array"),
    pytest.param(mutual_knn_query_memoryview_released, id="nexmesh-knn-query-memoryview-released"),
    pytest.param(mutual_knn_indices_reshaped_by_a_row_lookup, id="nexmesh-knn-indices-reshaped-by-row-lookup"),
    pytest.param(lambda: find_idx_set_earlier_argument_resized_by_buffer(lambda a: a[:, :]),
                 id="nexmesh-find-idx-set-view-resized-by-buffer"),
    pytest.param(lambda: find_idx_set_earlier_argument_resized_by_buffer(memoryview),
                 id="nexmesh-find-idx-set-memoryview-resized-by-buffer"),
]
