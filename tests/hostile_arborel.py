"""Hostile-callback cases for the arborel area (run by test_hostile_callbacks.py).

Each case is a function that takes no argument, runs one call with the
interference and asserts a sound outcome; CASES lists them with readable ids.

The interference is always the same move: an array that the module reads
(a neighbour array it was handed, the label array or the array beneath a
view of it) is reached from Python code that runs inside the call (a by-name
`to_numpy`, `pop`, a rebound module function) and resized through NumPy's
own checked `resize`. A weak reference or a dictionary gets hold of it; the
weak reference is dropped before the resize, so that NumPy's check counts
only real references.
"""

import os
import tempfile
import weakref

import numpy as np
import pytest

from conftest import BIG, CLOSE_REFUSED, RESIZE_REFUSED, load, needs_buffer_dunder, pair

# Small trees, each edge stored under both endpoints.
P3 = [[1], [0, 2], [1]]
TREE5 = [[1], [0, 2, 3], [1], [1, 4], [3]]
TREE5_LABELS = (0, -1, 1, -1, 2)


def core():
    return load("arborel_core")


class Graph:
    """Neighbour lists served as new int64 arrays by `to_numpy`.

    `hook(v, array)` runs inside every call and returns what is served.
    """

    def __init__(self, adjacency, hook=None):
        self.adjacency = adjacency
        self.hook = hook

    def to_numpy(self, v):
        array = np.array(self.adjacency[v], dtype=np.int64)
        return self.hook(v, array) if self.hook else array


def resize_weakly_held(store, key, shape=BIG):
    """Resize the array that the weak reference `store[key]` reaches, if any.

    The weak reference goes before the resize, so only real references count.
    Returns "gone", "refused" (NumPy's own ValueError) or "resized".
    """
    target = store.pop(key)()
    if target is None:
        return "gone"
    box = [target]
    del target
    try:
        box.pop().resize(shape)
    except ValueError:
        return "refused"
    return "resized"


class IndexedLabels(np.ndarray):
    """Labels with an indexing of their own, so the search indexes the object."""

    def __getitem__(self, key):
        return super().__getitem__(key)


def labels_over_private_base(values, cls=None):
    """A label array that is a view of a base that only the view holds,
    and a weak reference to that base."""
    base = np.array(values, dtype=np.int8)
    view = base[:] if cls is None else base.view(cls)
    return view, weakref.ref(base)


# ---------------------------------------------------------------- neighbour arrays


def paths_neighbours_reached_through_a_weak_reference():
    # An outer level still walks vertex 0's neighbours while the search of
    # vertex 1 resizes that array.
    adjacency = [[1, 1, 1, 1], [0, 2], [1]]
    labels = np.array([0, -1, 1], np.int8)
    expected = core().find_all_paths_with_labels(Graph(adjacency), labels, 0)
    store = {}

    def hook(v, array):
        if v == 0:
            store["w"] = weakref.ref(array)
        elif v == 1 and "w" in store:
            resize_weakly_held(store, "w")
        return array

    assert core().find_all_paths_with_labels(Graph(adjacency, hook), labels, 0) == expected


def paths_neighbours_kept_by_the_container_and_resized():
    # The container keeps the array it handed out and resizes it later,
    # while the search still reads it: the search holds it, and NumPy refuses.
    labels = np.array(TREE5_LABELS, np.int8)
    store = {}

    def hook(v, array):
        if v == 1:
            store["a"] = array
        elif "a" in store:
            store.pop("a").resize(BIG)
        return array

    with pytest.raises(ValueError, match=RESIZE_REFUSED):
        core().find_all_paths_with_labels(Graph(TREE5, hook), labels, 0)


def flood_neighbour_view_whose_base_is_resized():
    # The neighbours come as a view; the base beneath it is resized while an
    # outer flood level still has neighbours to visit.
    store = {}

    def hook(v, array):
        if v == 1:
            base = np.concatenate([array, array])
            store["w"] = weakref.ref(base)
            return base[: len(array)]
        if "w" in store:
            resize_weakly_held(store, "w")
        return array

    expected = np.full(5, -1, np.int8)
    core().make_labels(Graph(TREE5), 0, 3, set(), expected)
    labels = np.full(5, -1, np.int8)
    visited = set()
    core().make_labels(Graph(TREE5, hook), 0, 3, visited, labels)
    assert labels.tolist() == expected.tolist() and visited == set(range(5))


def paths_neighbour_view_kept_and_its_base_resized():
    store = {}

    def hook(v, array):
        if v == 1:
            base = np.concatenate([array, array])
            store["view"] = base[: len(array)]  # the view keeps the base
            store["w"] = weakref.ref(base)
            return store["view"]
        if "w" in store:
            store["outcome"] = resize_weakly_held(store, "w")
        return array

    # Vertex 1 still has vertex 2 to visit after the search of vertex 3.
    adjacency = [[1], [0, 3, 2], [1], [1, 4], [3]]
    labels = np.array(TREE5_LABELS, np.int8)
    expected = core().find_all_paths_with_labels(Graph(adjacency), labels, 0)
    assert core().find_all_paths_with_labels(Graph(adjacency, hook), labels, 0) == expected
    assert store["outcome"] == "refused"  # the search holds the base while it reads the view


# ---------------------------------------------------------------- the label array


def _resizing_base_on(vertex, store):
    def hook(v, array):
        if v == vertex and "w" in store:
            store["outcome"] = resize_weakly_held(store, "w")
        return array

    return hook


def search_labels_whose_base_is_resized(function, cls=None):
    def case():
        mod = core()
        expected = getattr(mod, function)(Graph(TREE5), np.array(TREE5_LABELS, np.int8), 0)
        labels, w = labels_over_private_base(TREE5_LABELS, cls)
        store = {"w": w}
        del w
        got = getattr(mod, function)(Graph(TREE5, _resizing_base_on(3, store)), labels, 0)
        assert got == expected
        # The base is held for the call, so NumPy's check refuses.
        assert store["outcome"] == "refused"

    return case


def make_labels_writes_labels_whose_base_is_resized():
    labels, w = labels_over_private_base([-1] * 5)
    store = {"w": w}
    del w
    visited = set()
    core().make_labels(Graph(TREE5, _resizing_base_on(1, store)), 0, 4, visited, labels)
    assert labels.tolist() == [4] * 5 and visited == set(range(5))
    assert store["outcome"] == "refused"


def expect_close_refused(mod, function, hook, labels):
    """Call `function` over TREE5 served through `hook`; the mmap of `labels`
    that the hook closes must stay open while the call holds it."""
    with pytest.raises(BufferError, match=CLOSE_REFUSED):
        if function == "make_labels":
            mod.make_labels(Graph(TREE5, hook), 0, 4, set(), labels)
        else:
            getattr(mod, function)(Graph(TREE5, hook), labels, 0)


def labels_memmap_closed_by_to_numpy(function):
    """The labels are an np.memmap whose mmap the graph's to_numpy closes at
    vertex 1; NumPy holds no export of that mmap, the call must."""

    def case():
        mod = core()
        with tempfile.TemporaryDirectory() as folder:
            labels = np.memmap(os.path.join(folder, "labels"), np.int8, "w+", shape=(5,))
            labels[:] = TREE5_LABELS if function != "make_labels" else -1

            def hook(v, array):
                if v == 1:
                    labels._mmap.close()
                return array

            expect_close_refused(mod, function, hook, labels)
            del labels

    return case


class Container:
    """A Python container over a graph pair of arborel_core: every method by
    name goes to the real one, after `hook(name)`."""

    def __init__(self, inner, hook):
        self._inner = inner
        self._hook = hook

    def __getattr__(self, name):
        method = getattr(self._inner, name)

        def call(*args):
            self._hook(name)
            return method(*args)

        return call


CHAIN = ([[1], [0, 2], [1, 3], [2]], [[1.0], [1.0, 2.0], [2.0, 3.0], [3.0]])
CHAIN_LABELS = (0, 1, 0, -1)


def clusterize_labels_whose_base_is_resized_by_a_cut():
    # clusterize reads the labels again after its cut loop, which ran the
    # containers' methods by name.
    mod = core()
    conn, wts = pair(mod, *CHAIN)
    expected = mod.clusterize(conn, wts, np.array(CHAIN_LABELS, np.int8))[2].tolist()
    labels, w = labels_over_private_base(CHAIN_LABELS)
    store = {"w": w}
    del w

    def hook(name):
        if name == "pop" and "w" in store:
            store["outcome"] = resize_weakly_held(store, "w")

    conn, wts = pair(mod, *CHAIN)
    out = mod.clusterize(Container(conn, hook), Container(wts, hook), labels)
    assert out[2].tolist() == expected
    assert store["outcome"] == "refused"


# ---------------------------------------------------------------- path lists


class ClearingEnd:
    """A path's last vertex whose conversion to an int empties the path."""

    def __init__(self, path, value):
        self.path, self.value = path, value

    def __int__(self):
        self.path.clear()
        return self.value


def explore_path_emptied_while_its_end_is_read():
    mod = core()
    original = mod.find_all_paths_with_labels

    def rebound(*args, **kwargs):
        path = [0, 1]
        path.append(ClearingEnd(path, 2))
        return [path] if kwargs.get("bomb_node", -1) == -1 else []

    mod.find_all_paths_with_labels = rebound
    try:
        with pytest.raises(IndexError, match="list index out of range"):
            mod.explore_graph_recursive(Graph(P3), np.array([0, -1, 1], np.int8), 0)
    finally:
        mod.find_all_paths_with_labels = original


# ---------------------------------------------------------------- labels exported by Python code


class CopyExportingLabels(np.ndarray):
    """Labels whose `__buffer__` hands out a new copy of them at each export,
    the first one reachable through `store["w"]` by a weak reference only."""

    store = None

    def __buffer__(self, flags):
        copy = np.array(self.view(np.ndarray))
        self.store.setdefault("w", weakref.ref(copy))
        return memoryview(copy)


def _copy_exporting(values, store):
    labels = np.array(values, np.int8).view(CopyExportingLabels)
    CopyExportingLabels.store = store
    return labels


class HashLike:
    """A member of `visited` equal in hash to vertex `v`: the set compares with
    it when `v` is added, and the comparison runs `action`."""

    def __init__(self, v, action):
        self.v, self.action = v, action

    def __hash__(self):
        return hash(self.v)

    def __eq__(self, other):
        self.action()
        return False


def make_labels_export_resized(where):
    """make_labels writes each level's label through that level's own export
    of the labels; the outermost one's memory is resized by the to_numpy of
    vertex 1, or by the comparison that adding vertex 0 to `visited` makes."""

    def case():
        store = {}
        labels = _copy_exporting([-1] * 5, store)
        outcome = lambda: store.setdefault("outcome", resize_weakly_held(store, "w")) if "w" in store else None
        visited = {HashLike(0, outcome)} if where == "visited" else set()
        graph = Graph(TREE5, _resizing_base_on(1, store) if where == "to_numpy" else None)
        core().make_labels(graph, 0, 4, visited, labels)
        # Every export was a copy: what was written went there, as the nested
        # calls would have written it.
        assert labels.tolist() == [-1] * 5
        assert {v for v in visited if isinstance(v, int)} == set(range(5))
        assert store["outcome"] == "resized"

    return case


class ViewExportingMemmap(np.memmap):
    """An np.memmap whose `__buffer__` exports NumPy's plain view of it."""

    def __buffer__(self, flags):
        return memoryview(self.view(np.ndarray))


def labels_export_memmap_closed_by_to_numpy(function):
    """As labels_memmap_closed_by_to_numpy, for a memmap type that exports
    itself through Python code: the mmap beneath it is pinned all the same."""

    def case():
        mod = core()
        with tempfile.TemporaryDirectory() as folder:
            plain = np.memmap(os.path.join(folder, "labels"), np.int8, "w+", shape=(5,))
            plain[:] = TREE5_LABELS if function != "make_labels" else -1
            mm = plain._mmap
            labels = plain.view(ViewExportingMemmap)
            del plain

            def hook(v, array):
                if v == 1:
                    mm.close()
                return array

            expect_close_refused(mod, function, hook, labels)
            del labels, mm

    return case


CASES = [
    pytest.param(paths_neighbours_reached_through_a_weak_reference, id="arborel-paths-neighbours-weakref-resized"),
    pytest.param(paths_neighbours_kept_by_the_container_and_resized, id="arborel-paths-neighbours-kept-resized"),
    pytest.param(paths_neighbour_view_kept_and_its_base_resized, id="arborel-paths-neighbour-view-base-resized"),
    pytest.param(flood_neighbour_view_whose_base_is_resized, id="arborel-flood-neighbour-view-base-resized"),
    pytest.param(search_labels_whose_base_is_resized("find_all_paths_with_labels"), id="arborel-paths-labels-base"),
    pytest.param(search_labels_whose_base_is_resized("explore_graph_recursive"), id="arborel-explore-labels-base"),
    pytest.param(
        search_labels_whose_base_is_resized("find_all_paths_with_labels", IndexedLabels),
        id="arborel-paths-indexed-labels-base",
    ),
    pytest.param(make_labels_writes_labels_whose_base_is_resized, id="arborel-flood-labels-base"),
    pytest.param(labels_memmap_closed_by_to_numpy("make_labels"), id="arborel-flood-labels-memmap-closed"),
    pytest.param(labels_memmap_closed_by_to_numpy("find_all_paths_with_labels"), id="arborel-paths-labels-memmap-closed"),
    pytest.param(clusterize_labels_whose_base_is_resized_by_a_cut, id="arborel-clusterize-labels-base"),
    pytest.param(explore_path_emptied_while_its_end_is_read, id="arborel-explore-path-emptied"),
    pytest.param(make_labels_export_resized("to_numpy"), marks=needs_buffer_dunder,
                 id="arborel-flood-labels-export-resized-by-to-numpy"),
    pytest.param(make_labels_export_resized("visited"), marks=needs_buffer_dunder,
                 id="arborel-flood-labels-export-resized-by-visited-comparison"),
    pytest.param(labels_export_memmap_closed_by_to_numpy("make_labels"), marks=needs_buffer_dunder,
                 id="arborel-flood-labels-export-memmap-closed"),
    pytest.param(labels_export_memmap_closed_by_to_numpy("find_all_paths_with_labels"), marks=needs_buffer_dunder,
                 id="arborel-paths-labels-export-memmap-closed"),
]
