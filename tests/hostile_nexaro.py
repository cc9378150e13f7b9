"""Hostile-callback cases for the nexaro area (run by test_hostile_callbacks.py).

Each case is a function that takes no argument, runs one call with the
interference and asserts a sound outcome; CASES lists them with readable ids.

The interference is always the same move: code run from inside the call
(`to_numpy`, `__int__`, `__float__`, a rebound `np`, an attribute of `X`)
gets hold of an array the call is reading or writing, through a dictionary
or a weak reference, so that its own reference is the only one beside the
call's, and resizes it. NumPy lets a resize through while an array has at
most two references, and a view's base or a memoryview's exporter holds only
one; so the call must either no longer need the memory (it copied it), or
hold the owner itself, in which case NumPy refuses the resize.
"""

import os
import tempfile
import weakref

import numpy as np
import pytest

from conftest import BIG, CLOSE_REFUSED, RESIZE_REFUSED, NumpyProxy, Rebound, load, needs_buffer_dunder
from hostile_glue import ExportsView



def resize_from(store, key):
    # the store's reference becomes a temporary, the only one this side holds
    store.pop(key).resize(BIG)


def resize_weak(store, key):
    # a weak reference turned strong in a list that is then emptied: the
    # weak reference is gone when resize checks for it
    box = [store.pop(key)()]
    box.pop().resize(BIG)


class Graph:
    """`to_numpy` over lists, with a hook run before each array is made."""

    def __init__(self, rows, dtype, hook=None):
        self.rows, self.dtype, self.hook = rows, dtype, hook

    def to_numpy(self, i):
        if self.hook is not None:
            self.hook(i)
        return np.array(self.rows[i], dtype=self.dtype)


def chain_pair(n, hook=None):
    """A path 0 - 1 - ... - n-1 with unit lengths; `hook` runs in the weights' to_numpy."""
    nbs = [[v for v in (u - 1, u + 1) if 0 <= v < n] for u in range(n)]
    return Graph(nbs, np.int64), Graph([[1.0] * len(r) for r in nbs], np.float32, hook)


def once(fn):
    """A hook that runs `fn` at its first call only."""
    done = []

    def hook(*args):
        if not done:
            done.append(True)
            fn()

    return hook


def view_of_stored_base(store, key, make):
    """A maker of arrays that are views of a base kept only in `store`."""

    def maker(n, dtype):
        base = make(n + 1, dtype)
        store[key] = base
        return base[:n]

    return maker


# --- weighted_label_propagation ---------------------------------------------


def lp_neighbours_resized_by_weights():
    # the weights' to_numpy, which is called before the neighbours are read,
    # tries to resize the neighbours' array: it is held, and NumPy refuses
    wlp = load("nexaro_lp").weighted_label_propagation
    store = {}

    class Conn:
        def to_numpy(self, i):
            a = np.zeros(8, np.int64)
            store["a"] = a
            return a

    class Weights:
        def to_numpy(self, i):
            resize_from(store, "a")
            return np.ones(8, np.float32)

    with pytest.raises(ValueError, match=RESIZE_REFUSED):
        wlp(Conn(), Weights(), np.array([0, -1], np.int32), 1)


def lp_neighbours_held_by_weak_reference():
    wlp = load("nexaro_lp").weighted_label_propagation
    store = {}
    nbs = [[1, 2], [0], [0]]

    class Conn:
        def to_numpy(self, i):
            a = np.array(nbs[i], np.int64)
            store["w"] = weakref.ref(a)
            return a

    class Weights:
        def to_numpy(self, i):
            resize_weak(store, "w")
            return np.ones(len(nbs[i]), np.float32)

    labels = np.array([-1, 4, 5], np.int32)
    with pytest.raises(ValueError, match=RESIZE_REFUSED):
        wlp(Conn(), Weights(), labels)


def lp_labels_base_resized_by_to_numpy():
    # the labels are a view whose base only the callback still reaches
    wlp = load("nexaro_lp").weighted_label_propagation
    store = {"base": np.array([3, -1, -1, 0], np.int32)}
    labels = store["base"][:3]
    conn, wts = chain_pair(3, once(lambda: resize_from(store, "base")))
    with pytest.raises(ValueError, match=RESIZE_REFUSED):
        wlp(conn, wts, labels)


def lp_labels_memoryview_owner_resized():
    # the labels come as a memoryview; its array is held by nothing else
    wlp = load("nexaro_lp").weighted_label_propagation
    store = {"a": np.array([3, -1, -1], np.int32)}
    view = memoryview(store["a"])
    conn, wts = chain_pair(3, once(lambda: resize_from(store, "a")))
    with pytest.raises(ValueError, match=RESIZE_REFUSED):
        wlp(conn, wts, view)


def lp_labels_base_resized_by_max_iterations():
    wlp = load("nexaro_lp").weighted_label_propagation
    store = {"base": np.array([3, -1, -1, 0], np.int32)}
    labels = store["base"][:3]

    class Count:
        def __int__(self):
            resize_from(store, "base")
            return 5

    with pytest.raises(ValueError, match=RESIZE_REFUSED):
        wlp(*chain_pair(3), labels, Count())


def lp_labels_base_resized_by_tolerance():
    wlp = load("nexaro_lp").weighted_label_propagation
    store = {"base": np.array([3, -1, -1, 0], np.int32)}
    labels = store["base"][:3]

    class Tolerance:
        def __float__(self):
            resize_weak(store, "w")
            return 1e-3

    store["w"] = weakref.ref(store.pop("base"))
    with pytest.raises(ValueError, match=RESIZE_REFUSED):
        wlp(*chain_pair(3), labels, 10, Tolerance())


def lp_scores_base_resized_by_to_numpy():
    # a rebound np.zeros hands out a view and keeps its base
    lp = load("nexaro_lp")
    store = {}
    conn, wts = chain_pair(3, once(lambda: resize_from(store, "scores")))
    with Rebound(lp, np=NumpyProxy(zeros=view_of_stored_base(store, "scores", np.zeros))):
        with pytest.raises(ValueError, match=RESIZE_REFUSED):
            lp.weighted_label_propagation(conn, wts, np.array([3, -1, -1], np.int32))


def lp_result_keeps_the_labels_owner():
    # after the call the result lies over the labels' memory; the base that
    # memory belongs to cannot be resized from under it
    wlp = load("nexaro_lp").weighted_label_propagation
    store = {"base": np.array([3, -1, -1, 0], np.int32)}
    out = wlp(*chain_pair(3), store["base"][:3])
    with pytest.raises(ValueError, match=RESIZE_REFUSED):
        resize_from(store, "base")
    assert out.tolist() == [3, 3, 3]


def lp_result_outlives_a_release_of_its_base():
    # the labels are a temporary: only the result keeps their memory, and
    # whatever its base is, releasing that base must not let the memory go
    wlp = load("nexaro_lp").weighted_label_propagation
    out = wlp(None, None, np.array([5, 6, 7] * 1000, np.int32))
    release = getattr(out.base, "release", None)
    if release is not None:
        release()
    assert out[:3].tolist() == [5, 6, 7]


def lp_labels_memmap_closed_by_to_numpy():
    # the labels are an np.memmap: NumPy holds no export of the mmap under
    # it, so only the call's own hold keeps `_mmap.close()` from unmapping
    # the memory the sweeps go on writing
    wlp = load("nexaro_lp").weighted_label_propagation
    with tempfile.TemporaryDirectory() as folder:
        labels = np.memmap(os.path.join(folder, "labels"), np.int32, "w+", shape=(3,))
        labels[:] = [3, -1, -1]
        conn, wts = chain_pair(3, once(lambda: labels._mmap.close()))
        with pytest.raises(BufferError, match=CLOSE_REFUSED):
            wlp(conn, wts, labels)
        assert labels.tolist() == [3, -1, -1]  # refused at the first visit, before its vote
        del labels


# --- find_connected_components ----------------------------------------------


class Input:
    """`X` with `labeled_count` and `labeled_indices` given as they are."""

    def __init__(self, n, labeled_indices, labeled_count):
        self.n = n
        self.labeled_indices = labeled_indices
        self.labeled_count = labeled_count


def two_groups(hook=None):
    """A path 0-1-2-3 and a lone vertex 4."""
    return Graph([[1], [0, 2], [1, 3], [2], []], np.int64, hook)


def bfs_labeled_indices_base_resized_by_labeled_count():
    find = load("nexaro_bfs").find_connected_components
    store = {"base": np.array([2, 0, 0], np.int64)}

    class Count:
        def __int__(self):
            resize_from(store, "base")
            return 1

    X = Input(5, store["base"][:2], Count())
    with pytest.raises(ValueError, match=RESIZE_REFUSED):
        find(X, two_groups())


def bfs_labeled_indices_from_a_property():
    # the attribute hands out a fresh view each time; its base is reachable
    # only weakly, and the read of labeled_count resizes it
    find = load("nexaro_bfs").find_connected_components
    store = {}

    class X:
        n = 5

        @property
        def labeled_indices(self):
            base = np.array([2, 0, 0], np.int64)
            store["w"] = weakref.ref(base)
            return base[:2]

        @property
        def labeled_count(self):
            resize_weak(store, "w")
            return 1

    with pytest.raises(ValueError, match=RESIZE_REFUSED):
        find(X(), two_groups())


def bfs_labeled_indices_memmap_closed_by_labeled_count():
    # `labeled_count.__int__` closes the mmap under the labelled indices,
    # which are read after it
    find = load("nexaro_bfs").find_connected_components
    with tempfile.TemporaryDirectory() as folder:
        indices = np.memmap(os.path.join(folder, "indices"), np.int64, "w+", shape=(2,))
        indices[:] = [2, 0]

        class Count:
            def __int__(self):
                indices._mmap.close()
                return 1

        with pytest.raises(BufferError, match=CLOSE_REFUSED):
            find(Input(5, indices, Count()), two_groups())
        del indices


def bfs_visited_memmap_closed_by_to_numpy():
    # a rebound np.zeros hands out a memory map for `visited`, which the
    # graph's to_numpy closes in the middle of the search
    nb = load("nexaro_bfs")
    with tempfile.TemporaryDirectory() as folder:
        maps = []

        def zeros(n, dtype):
            if maps:
                return np.zeros(n, dtype)
            maps.append(np.memmap(os.path.join(folder, "visited"), dtype, "w+", shape=(n,)))
            return maps[-1]

        graph = two_groups(once(lambda: maps[0]._mmap.close()))
        with Rebound(nb, np=NumpyProxy(zeros=zeros)):
            with pytest.raises(BufferError, match=CLOSE_REFUSED):
                nb.find_connected_components(Input(5, np.array([2], np.int64), 1), graph)
        maps.clear()


def bfs_zeros_base_resized(which):
    """np.zeros call number `which` (visited, labeled, vertix_component_label)
    gives a view of a base that the graph's to_numpy then resizes."""

    def case():
        nb = load("nexaro_bfs")
        store, made = {}, []

        def zeros(n, dtype):
            made.append(n)
            if len(made) - 1 != which:
                return np.zeros(n, dtype)
            return view_of_stored_base(store, "base", np.zeros)(n, dtype)

        graph = two_groups(once(lambda: resize_from(store, "base")))
        with Rebound(nb, np=NumpyProxy(zeros=zeros)):
            with pytest.raises(ValueError, match=RESIZE_REFUSED):
                nb.find_connected_components(Input(5, np.array([2], np.int64), 1), graph)

    return case


def bfs_queue_base_resized():
    # the queue of the first search is resized while that search fills it
    nb = load("nexaro_bfs")
    store = {}
    graph = two_groups(once(lambda: resize_from(store, "base")))
    with Rebound(nb, np=NumpyProxy(empty=view_of_stored_base(store, "base", np.empty))):
        with pytest.raises(ValueError, match=RESIZE_REFUSED):
            nb.find_connected_components(Input(5, np.array([2], np.int64), 1), graph)



# --- working arrays from an exporter written in Python --------------------


class Growing:
    """A hook that resizes the array an ExportsView exports, to a new size at
    each call, so that its memory moves every time."""

    def __init__(self, holder):
        self.holder, self.calls = holder, 0

    def __call__(self, *args):
        if self.holder:
            self.calls += 1
            self.holder[0].array().resize((1 << (12 + self.calls),))


def exporting(holder, make, which=0):
    """`make` (np.zeros or np.empty) whose call number `which` hands out an
    ExportsView over the array it makes; the others hand out plain arrays."""
    made = []

    def maker(*args, **kwargs):
        made.append(True)
        if len(made) - 1 != which:
            return make(*args, **kwargs)
        holder.append(ExportsView(make(*args, **kwargs)))
        return holder[-1]

    return maker


def bfs_export_resized_by_to_numpy(name, which):
    """np.<name> call number `which` hands out an ExportsView, whose array the
    graph's to_numpy resizes at every vertex."""

    def case():
        nb = load("nexaro_bfs")
        holder = []
        grow = Growing(holder)
        graph = two_groups(grow)
        with Rebound(nb, np=NumpyProxy(**{name: exporting(holder, getattr(np, name), which)})):
            components, flags = nb.find_connected_components(Input(5, np.array([2], np.int64), 1), graph)
        assert grow.calls == 5
        assert components == [([0, 1, 2, 3], 1), ([4], 0)]
        assert flags.tolist() == [1, 1, 1, 1, 0]

    return case


class ExportsElsewhere(np.ndarray):
    """An array whose export is another array's memory, reached through an
    ExportsView (set as `exporter`)."""

    def __buffer__(self, flags):
        return self.exporter.__buffer__(flags)


def lp_scores_subclass_export_resized_by_to_numpy():
    # the scores' export runs Python code and hands out memory that every
    # to_numpy moves: the scores are exported anew before each is read
    lp = load("nexaro_lp")
    holder = []

    def zeros(n, dtype=None):
        scores = np.zeros(0).view(ExportsElsewhere)
        scores.exporter = ExportsView(np.zeros(n, dtype))
        holder.append(scores.exporter)
        return scores

    grow = Growing(holder)
    conn, wts = chain_pair(4, grow)
    with Rebound(lp, np=NumpyProxy(zeros=zeros)):
        out = lp.weighted_label_propagation(conn, wts, np.array([3, -1, -1, -1], np.int32))
    assert grow.calls > 1
    assert out.tolist() == [3, 3, 3, 3]

CASES = [
    pytest.param(lp_neighbours_resized_by_weights, id="lp-neighbours-resized-by-weights"),
    pytest.param(lp_neighbours_held_by_weak_reference, id="lp-neighbours-weakref-resized-by-weights"),
    pytest.param(lp_labels_base_resized_by_to_numpy, id="lp-labels-base-resized-by-to_numpy"),
    pytest.param(lp_labels_memoryview_owner_resized, id="lp-labels-memoryview-owner-resized"),
    pytest.param(lp_labels_base_resized_by_max_iterations, id="lp-labels-base-resized-by-max_iterations"),
    pytest.param(lp_labels_base_resized_by_tolerance, id="lp-labels-base-resized-by-tolerance"),
    pytest.param(lp_scores_base_resized_by_to_numpy, id="lp-scores-base-resized-by-to_numpy"),
    pytest.param(lp_result_keeps_the_labels_owner, id="lp-result-keeps-labels-owner"),
    pytest.param(lp_result_outlives_a_release_of_its_base, id="lp-result-base-released"),
    pytest.param(lp_labels_memmap_closed_by_to_numpy, id="lp-labels-memmap-closed-by-to_numpy"),
    pytest.param(bfs_labeled_indices_memmap_closed_by_labeled_count, id="bfs-labeled_indices-memmap-closed-by-labeled_count"),
    pytest.param(bfs_visited_memmap_closed_by_to_numpy, id="bfs-visited-memmap-closed-by-to_numpy"),
    pytest.param(bfs_labeled_indices_base_resized_by_labeled_count, id="bfs-labeled_indices-base-resized-by-labeled_count"),
    pytest.param(bfs_labeled_indices_from_a_property, id="bfs-labeled_indices-weak-base-resized-by-property"),
    pytest.param(bfs_zeros_base_resized(0), id="bfs-visited-base-resized"),
    pytest.param(bfs_zeros_base_resized(1), id="bfs-labeled-base-resized"),
    pytest.param(bfs_zeros_base_resized(2), id="bfs-vertix_component_label-base-resized"),
    pytest.param(bfs_queue_base_resized, id="bfs-queue-base-resized"),
    pytest.param(lp_scores_subclass_export_resized_by_to_numpy, id="lp-scores-subclass-export-resized-by-to_numpy",
                 marks=needs_buffer_dunder),
    pytest.param(bfs_export_resized_by_to_numpy("zeros", 0), id="bfs-visited-export-over-array-resized-by-to_numpy",
                 marks=needs_buffer_dunder),
    pytest.param(bfs_export_resized_by_to_numpy("zeros", 1), id="bfs-labeled-export-over-array-resized-by-to_numpy",
                 marks=needs_buffer_dunder),
    pytest.param(bfs_export_resized_by_to_numpy("empty", 0), id="bfs-queue-export-over-array-resized-by-to_numpy",
                 marks=needs_buffer_dunder),
]
