"""Spanning-tree cutting and labelling (module arborel_core).

Path search between differently labelled vertices, label flooding, the
between-label subgraph and ``clusterize``, plus the whole spanning-tree road
starting from ``prim_mst`` of arborel_mst.
"""

import gc
import importlib
import inspect
import os
import pathlib
import subprocess
import sys
import types
from collections import deque

import numpy as np
import pytest

from conftest import load, pair, traceback_entries

FULL_NAME = "quorvane.algorithms.src.arborel.binaries.arborel_core"
FUNCTIONS = [
    "find_all_paths_with_labels",
    "explore_graph_recursive",
    "find_subgraph_with_labels",
    "make_labels",
    "clusterize",
]


@pytest.fixture(scope="module")
def core():
    return load("arborel_core")


@pytest.fixture(scope="module")
def mst():
    return load("arborel_mst")


# ---------------------------------------------------------------- helpers


def lab(*values):
    return np.array(values, dtype=np.int8)


def lists(container):
    return [a.tolist() for a in container.to_numpy_all()]


def snapshot(obj):
    """Plain-Python form of a result, so results can be compared by value."""
    if isinstance(obj, tuple):
        return tuple(snapshot(x) for x in obj)
    if hasattr(obj, "to_numpy_all"):
        return lists(obj)
    if isinstance(obj, np.ndarray):
        return obj.tolist()
    return obj


class Recorder:
    """Forwards method calls to a container and logs them in ``log``.

    Lets a test see whether (and how) a function touched the graph; calls
    are forwarded with positional arguments only, as the functions make them.
    """

    def __init__(self, inner, log=None, tag=None):
        self._inner = inner
        self._tag = tag
        self.log = [] if log is None else log

    def __getattr__(self, name):
        method = getattr(self._inner, name)

        def call(*args):
            self.log.append((self._tag, name, args))
            return method(*args)

        return call


class Stub:
    """A graph whose ``to_numpy(v)`` is whatever ``make(v)`` returns."""

    def __init__(self, make):
        self.make = make

    def to_numpy(self, index):
        return self.make(index)


class SharedBuffer:
    """A graph whose ``to_numpy(v)`` hands out a view of one buffer that every
    call rewrites, as a container reusing its scratch space would: a nested
    step's read changes what an outer level still has to read."""

    def __init__(self, adjacency):
        self.adjacency = adjacency
        self.buffer = np.empty(16, dtype=np.int64)

    def to_numpy(self, index):
        nbs = self.adjacency[index]
        self.buffer[: len(nbs)] = nbs
        return self.buffer[: len(nbs)]


def graph_of(core, adjacency):
    """A container of literal lists, or the graph object itself when a table row gives one."""
    return adjacency if hasattr(adjacency, "to_numpy") else pair(core, adjacency)[0]


def components(adjacency):
    comp = [-1] * len(adjacency)
    for s in range(len(adjacency)):
        if comp[s] != -1:
            continue
        comp[s] = s
        queue = deque([s])
        while queue:
            v = queue.popleft()
            for u in adjacency[v]:
                if comp[u] == -1:
                    comp[u] = s
                    queue.append(u)
    return comp


# Small graphs, each edge stored under both endpoints.
P3 = [[1], [0, 2], [1]]
P4 = [[1], [0, 2], [1, 3], [2]]
P5 = [[1], [0, 2], [1, 3], [2, 4], [3]]
STAR = [[1, 2, 3], [0], [0], [0]]
CYCLE4 = [[1, 3], [0, 2], [1, 3], [2, 0]]
DOUBLED = [[1, 1], [0, 0, 2], [1]]
TREE5 = [[1], [0, 2, 3], [1], [1, 4], [3]]
LONELY0 = [[], [2], [1]]
# the path 3-1-0-2, its lists in one reused buffer
REUSED = SharedBuffer([[1, 2], [0, 3], [0], [1]])

# Graph pairs of the worked examples: a fork whose heaviest edge leads to an
# unlabelled leaf, and the path 0-1-2-3 with growing weights.
FORK = ([[1], [0, 2, 3], [1], [1]], [[1.0], [1.0, 2.0, 3.0], [2.0], [3.0]])
FORK_LABELS = (0, -1, 1, -1)
CHAIN = (P4, [[1.0], [1.0, 2.0], [2.0, 3.0], [3.0]])
CHAIN_LABELS = (0, 1, 0, -1)


# ---------------------------------------------------------------- module surface


def test_namespace_holds_the_public_names_in_binding_order(core):
    public = [k for k in vars(core) if not k.startswith("__")]
    assert public == ["GraphWrapper", "np"] + FUNCTIONS
    assert core.np is np


@pytest.mark.parametrize(
    "name, defaults",
    [("find_all_paths_with_labels", (-1, None))] + [(f, None) for f in FUNCTIONS[1:]],
)
def test_function_identity_and_defaults(core, name, defaults):
    fn = getattr(core, name)
    assert fn.__defaults__ == defaults
    assert fn.__module__ == FULL_NAME
    assert fn.__qualname__ == name


DOCS = [
    (
        "find_all_paths_with_labels",
        "find_all_paths_with_labels(connections_sparse, ndarray labels, int start, "
        "int bomb_node=-1, path=None)",
        [
            "Find all paths from the starting node to nodes with labels greater than -1 using DFS algorithm.",
            "Stop searching a path if a node with the same label as the starting node is encountered,",
        ],
    ),
    (
        "explore_graph_recursive",
        "explore_graph_recursive(connections_sparse, ndarray labels, int start)",
        [
            "Explore the graph recursively by finding all paths from a starting node.",
            "After finding paths, recursively call the function for the end nodes of each path,",
        ],
    ),
    (
        "find_subgraph_with_labels",
        "find_subgraph_with_labels(connections_sparse, weights_sparse, ndarray labels)",
        [
            "Creates subgraph of original graph that consists of paths between nodes with different labels.",
            "If node is not labeled, it is not treated as an obstacle for path.",
        ],
    ),
    (
        "make_labels",
        "make_labels(connections_sparse, int node, int label, set visited, ndarray labels)",
        [
            "Recursively assigns the same label to all nodes connected to the starting node.",
            "Modifies the labels array in place.",
        ],
    ),
    (
        "clusterize",
        "clusterize(connections_sparse, weights_sparse, ndarray labels)",
        [
            "Main function for clustering the data with given labels. The algorithm is a modification of",
            "traditional edge cutting in the MST graph. It finds a subgraph of edges that are part of the path",
            "that connects nodes of different labels. It chooses edges from that subgraph and cuts them until",
            "all nodes with different labels are separated. At the end, it connects the nodes with the same labels.",
        ],
    ),
]


@pytest.mark.parametrize("name, signature, description", DOCS, ids=[d[0] for d in DOCS])
def test_docstrings(core, name, signature, description):
    lines = [line.rstrip() for line in inspect.cleandoc(getattr(core, name).__doc__).splitlines()]
    assert lines[0] == signature
    assert lines[1] == ""
    assert lines[2 : 2 + len(description)] == description
    at = lines.index("Parameters")
    assert lines[at + 1] == "-" * len("Parameters")
    assert ("Returns" in lines) == (name != "make_labels")


# ---------------------------------------------------------------- argument rules

COUNT_AND_KEYWORD_ERRORS = [
    (
        lambda m, c, w, l: m.find_all_paths_with_labels(c, l),
        "find_all_paths_with_labels() takes at least 3 positional arguments (2 given)",
    ),
    (
        lambda m, c, w, l: m.find_all_paths_with_labels(c, l, 0, -1, None, 1),
        "find_all_paths_with_labels() takes at most 5 positional arguments (6 given)",
    ),
    (
        lambda m, c, w, l: m.explore_graph_recursive(c, l),
        "explore_graph_recursive() takes exactly 3 positional arguments (2 given)",
    ),
    (
        lambda m, c, w, l: m.explore_graph_recursive(c, l, 0, 0),
        "explore_graph_recursive() takes exactly 3 positional arguments (4 given)",
    ),
    (
        lambda m, c, w, l: m.find_subgraph_with_labels(c, w),
        "find_subgraph_with_labels() takes exactly 3 positional arguments (2 given)",
    ),
    (
        lambda m, c, w, l: m.make_labels(c, 0, 1, set()),
        "make_labels() takes exactly 5 positional arguments (4 given)",
    ),
    (
        lambda m, c, w, l: m.clusterize(c, w, l, 0),
        "clusterize() takes exactly 3 positional arguments (4 given)",
    ),
    (
        lambda m, c, w, l: m.explore_graph_recursive(c, l, 0, foo=1),
        "explore_graph_recursive() got an unexpected keyword argument 'foo'",
    ),
    (
        lambda m, c, w, l: m.find_all_paths_with_labels(c, l, 0, start=0),
        "find_all_paths_with_labels() got multiple values for keyword argument 'start'",
    ),
    (
        lambda m, c, w, l: m.make_labels(c, 0, 1, set(), l, node=0),
        "make_labels() got multiple values for keyword argument 'node'",
    ),
]


@pytest.mark.parametrize("call, message", COUNT_AND_KEYWORD_ERRORS)
def test_argument_count_and_keyword_errors(core, call, message):
    conn, w = pair(core, *CHAIN)
    log = []
    with pytest.raises(TypeError) as exc:
        call(core, Recorder(conn, log), Recorder(w, log), lab(*CHAIN_LABELS))
    assert str(exc.value) == message
    assert log == []


def _run_chain(core, name, by_keyword):
    conn, w = pair(core, *CHAIN)
    labels = lab(*CHAIN_LABELS)
    args = {
        "find_all_paths_with_labels": dict(
            connections_sparse=conn, labels=labels, start=0, bomb_node=-1, path=None
        ),
        "explore_graph_recursive": dict(connections_sparse=conn, labels=labels, start=0),
        "find_subgraph_with_labels": dict(connections_sparse=conn, weights_sparse=w, labels=labels),
        "make_labels": dict(connections_sparse=conn, node=0, label=3, visited=set(), labels=labels),
        "clusterize": dict(connections_sparse=conn, weights_sparse=w, labels=labels),
    }[name]
    fn = getattr(core, name)
    out = fn(**args) if by_keyword else fn(*args.values())
    return snapshot(out), lists(conn), lists(w), labels.tolist()


@pytest.mark.parametrize("name", FUNCTIONS)
def test_every_argument_may_be_given_by_name(core, name):
    assert _run_chain(core, name, by_keyword=True) == _run_chain(core, name, by_keyword=False)


INT_PARAMS = [
    "find_all_paths_with_labels.start",
    "find_all_paths_with_labels.bomb_node",
    "explore_graph_recursive.start",
    "make_labels.node",
    "make_labels.label",
]


def _int_case(core, which):
    """One call with a single integer parameter left open, and a view of its effects."""
    conn, _ = pair(core, P3)
    rec = Recorder(conn)
    labels = lab(0, -1, 1)
    visited = {1}  # makes the flooded vertices depend on `node`
    call = {
        "find_all_paths_with_labels.start": lambda v: core.find_all_paths_with_labels(rec, labels, v),
        "find_all_paths_with_labels.bomb_node": lambda v: core.find_all_paths_with_labels(rec, labels, 0, v),
        "explore_graph_recursive.start": lambda v: core.explore_graph_recursive(rec, labels, v),
        "make_labels.node": lambda v: core.make_labels(rec, v, 4, visited, labels),
        "make_labels.label": lambda v: core.make_labels(rec, 0, v, visited, labels),
    }[which]

    def effects():
        return list(rec.log), sorted(visited), labels.tolist()

    return call, effects


@pytest.mark.parametrize("which", INT_PARAMS)
@pytest.mark.parametrize(
    "value, same_as",
    [(2.7, 2), (-0.5, 0), (True, 1), (np.int64(2), 2), (np.uint8(1), 1)],
    ids=["float-truncated", "negative-float-toward-zero", "bool", "np.int64", "np.uint8"],
)
def test_integer_arguments_convert_like_ints(core, which, value, same_as):
    call, effects = _int_case(core, which)
    got = (call(value), effects())
    call, effects = _int_case(core, which)
    assert got == (call(same_as), effects())


class NonIntIndex:
    def __int__(self):
        return "3"


@pytest.mark.parametrize("which", INT_PARAMS)
@pytest.mark.parametrize(
    "value, exc_type, message",
    [
        ("x", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (NonIntIndex(), TypeError, "__int__ returned non-int (type str)"),
        (2147483648, OverflowError, "value too large to convert to int"),
        (-2147483649, OverflowError, "value too large to convert to int"),
        (2**64, OverflowError, None),
    ],
    ids=["str", "None", "bad-__int__", "2**31", "-2**31-1", "2**64"],
)
def test_integer_arguments_refused_before_any_work(core, which, value, exc_type, message):
    call, effects = _int_case(core, which)
    before = effects()
    with pytest.raises(exc_type) as exc:
        call(value)
    if message is not None:
        assert str(exc.value) == message
    assert effects() == before  # nothing read, nothing written


LABEL_CALLS = {
    "find_all_paths_with_labels": lambda m, c, w, l, v: m.find_all_paths_with_labels(c, l, 0),
    "explore_graph_recursive": lambda m, c, w, l, v: m.explore_graph_recursive(c, l, 0),
    "find_subgraph_with_labels": lambda m, c, w, l, v: m.find_subgraph_with_labels(c, w, l),
    "make_labels": lambda m, c, w, l, v: m.make_labels(c, 0, 1, v, l),
    "clusterize": lambda m, c, w, l, v: m.clusterize(c, w, l),
}


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize(
    "labels, exc_type, message",
    [
        (np.array([0, 1, 0, -1], np.int64), ValueError, "Buffer dtype mismatch, expected 'int8_t' but got 'long'"),
        (np.array([0, 1, 0, 255], np.uint8), ValueError, "Buffer dtype mismatch, expected 'int8_t' but got 'unsigned char'"),
        (np.array([0, 1, 0, -1], np.int32), ValueError, "Buffer dtype mismatch, expected 'int8_t' but got 'int'"),
        (np.array([0, 1, 0, 0], np.bool_), ValueError, "Buffer dtype mismatch, expected 'int8_t' but got 'bool'"),
        (np.array([[0, 1], [0, -1]], np.int8), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        ([0, 1, 0, -1], TypeError, "Argument 'labels' has incorrect type (expected numpy.ndarray, got list)"),
    ],
    ids=["int64", "uint8", "int32", "bool", "2-D", "list"],
)
def test_labels_refused_before_any_change(core, name, labels, exc_type, message):
    conn, w = pair(core, *CHAIN)
    log = []
    visited = set()
    kept = labels.copy() if isinstance(labels, np.ndarray) else list(labels)
    with pytest.raises(exc_type) as exc:
        LABEL_CALLS[name](core, Recorder(conn, log), Recorder(w, log), labels, visited)
    assert str(exc.value) == message
    assert log == [] and visited == set()
    assert lists(conn) == CHAIN[0] and lists(w) == CHAIN[1]
    assert np.array_equal(labels, kept)


CHAIN_RESULTS = {
    "find_all_paths_with_labels": [[0, 1]],
    "explore_graph_recursive": [[0, 1], [1, 2]],
    "find_subgraph_with_labels": ([[1], [0, 2], [1], []], [[1.0], [1.0, 2.0], [2.0], []]),
    "clusterize": (
        [[2], [], [3, 0], [2]],
        [[1.0], [], [3.0, 1.0], [3.0]],
        [0, 1, 0, 0],
    ),
}


@pytest.mark.parametrize("name", list(CHAIN_RESULTS))
def test_labels_of_any_layout_accepted_by_readers(core, layout, name):
    labels = layout(lab(*CHAIN_LABELS))
    conn, w = pair(core, *CHAIN)
    out = LABEL_CALLS[name](core, conn, w, labels, None)
    assert snapshot(out) == CHAIN_RESULTS[name]
    assert labels.tolist() == list(CHAIN_LABELS)


def test_make_labels_writes_through_any_layout_but_refuses_read_only(core, layout):
    labels = layout(lab(-1, -1, -1))
    conn, _ = pair(core, P3)
    visited = set()
    if layout.name == "readonly":
        with pytest.raises(ValueError):
            core.make_labels(conn, 0, 3, visited, labels)
        assert visited == set() and labels.tolist() == [-1, -1, -1]
        return
    assert core.make_labels(conn, 0, 3, visited, labels) is None
    assert labels.tolist() == [3, 3, 3]
    if layout.name == "strided":
        assert not labels.base[1::2].any()  # the gaps between the entries stay untouched


class SetSub(set):
    pass


@pytest.mark.parametrize(
    "visited, exc_type, message",
    [
        (frozenset(), TypeError, "Argument 'visited' has incorrect type (expected set, got frozenset)"),
        (SetSub(), TypeError, "Argument 'visited' has incorrect type (expected set, got SetSub)"),
        (None, AttributeError, "'NoneType' object has no attribute 'add'"),
    ],
    ids=["frozenset", "set-subclass", "None"],
)
def test_make_labels_visited_must_be_a_plain_set(core, visited, exc_type, message):
    conn, _ = pair(core, P3)
    labels = lab(-1, -1, -1)
    with pytest.raises(exc_type) as exc:
        core.make_labels(conn, 0, 3, visited, labels)
    assert str(exc.value) == message
    assert labels.tolist() == [-1, -1, -1]
    if visited is not None:
        assert len(visited) == 0


@pytest.mark.parametrize("name", FUNCTIONS)
def test_labels_none_refused_before_any_work(core, name):
    conn, w = pair(core, *CHAIN)
    log = []
    visited = set()
    with pytest.raises(TypeError) as exc:
        LABEL_CALLS[name](core, Recorder(conn, log), Recorder(w, log), None, visited)
    if name in ("find_subgraph_with_labels", "clusterize"):
        assert str(exc.value) == "object of type 'NoneType' has no len()"
    assert log == [] and visited == set()


OUT_OF_RANGE = [
    (lambda m, c, w: m.find_all_paths_with_labels(c, lab(0, -1), 2), None),
    (lambda m, c, w: m.find_all_paths_with_labels(c, lab(0, -1), -1), None),
    (lambda m, c, w: m.find_all_paths_with_labels(c, lab(0, -1), 0), None),  # neighbour 2 has no entry
    (lambda m, c, w: m.explore_graph_recursive(c, lab(0, -1), 2), None),
    (lambda m, c, w: m.make_labels(c, 2, 1, set(), lab(0, -1)), None),
    (lambda m, c, w: m.make_labels(c, -1, 1, set(), lab(0, -1)), None),
    (lambda m, c, w: m.make_labels(c, 0, 1, set(), lab(0, -1)), None),  # the flood reaches 2
    # labels longer than the graph: the container refuses vertex 3
    (lambda m, c, w: m.find_subgraph_with_labels(c, w, lab(0, -1, -1, 1)), "Invalid array index"),
    (lambda m, c, w: m.clusterize(c, w, lab(0, -1, -1, 1)), "Invalid array index"),
]


@pytest.mark.parametrize(
    "call, message",
    OUT_OF_RANGE,
    ids=[
        "paths-start", "paths-negative-start", "paths-neighbour", "explore-start",
        "flood-node", "flood-negative-node", "flood-neighbour", "subgraph", "clusterize",
    ],
)
def test_vertices_outside_the_label_array_raise_index_error(core, call, message):
    conn, w = pair(core, P3)
    with pytest.raises(IndexError) as exc:
        call(core, conn, w)
    if message is not None:
        assert str(exc.value) == message


# ---------------------------------------------------------------- find_all_paths_with_labels


@pytest.mark.parametrize(
    "adjacency, labels, kwargs, expected",
    [
        (P3, (0, -1, 1), dict(start=0), [[0, 1, 2]]),
        (P3, (0, -1, 1), dict(start=2), [[2, 1, 0]]),
        (P3, (0, -1, 1), dict(start=1), [[1, 0], [1, 2]]),
        (P4, (-1, -1, -1, 0), dict(start=0), []),
        (P3, (0, -1, 0), dict(start=0), []),
        (P3, (0, -1, 1), dict(start=0, bomb_node=0), []),
        (P3, (0, -1, 1), dict(start=0, bomb_node=1), []),
        (P3, (0, -1, 1), dict(start=0, bomb_node=2), []),
        (P3, (0, -1, 1), dict(start=0, bomb_node=7), [[0, 1, 2]]),
        (P3, (0, -1, 1), dict(start=0, bomb_node=-1), [[0, 1, 2]]),
        (LONELY0, (0, 1, -1), dict(start=0), []),
        (STAR, (0, 1, 0, 2), dict(start=0), [[0, 1], [0, 3]]),
        (DOUBLED, (0, -1, 1), dict(start=0), [[0, 1, 2], [0, 1, 2]]),
        (CYCLE4, (0, -1, 1, -1), dict(start=0), [[0, 1, 2], [0, 3, 2]]),
        (TREE5, (0, -1, 1, -1, 2), dict(start=0), [[0, 1, 2], [0, 1, 3, 4]]),
        # the step from 1 rewrites the buffer 0's list lies in to [0, 3], so
        # 0's second neighbour is read as 3, not 2
        (REUSED, (0, -1, 1, 1), dict(start=0), [[0, 1, 3], [0, 3]]),
    ],
    ids=[
        "path-forward", "path-backward", "unlabelled-start", "unlabelled-start-blocked",
        "same-label-stop", "bomb-is-start", "bomb-in-middle", "bomb-at-end", "bomb-not-a-vertex",
        "bomb-none", "labelled-start-alone", "star", "neighbour-stored-twice", "cycle", "tree-dfs-order",
        "list-read-after-nested-steps",
    ],
)
def test_find_all_paths_examples(core, adjacency, labels, kwargs, expected):
    conn = graph_of(core, adjacency)
    array = lab(*labels)
    paths = core.find_all_paths_with_labels(conn, array, **kwargs)
    assert paths == expected
    assert len({id(p) for p in paths}) == len(paths)  # every path is a list of its own
    assert array.tolist() == list(labels)


class ListSub(list):
    pass


@pytest.mark.parametrize("path_type", [list, ListSub])
def test_find_all_paths_continues_a_given_path_without_changing_it(core, path_type):
    conn, _ = pair(core, P3)
    path = path_type([0])
    paths = core.find_all_paths_with_labels(conn, lab(0, -1, 1), 1, path=path)
    assert paths == [[0, 1, 2]]
    assert path == [0] and paths[0] is not path


class TupleAdding(list):
    def __add__(self, other):
        return tuple(list(self) + list(other))


@pytest.mark.parametrize(
    "path, message",
    [((0,), None), (TupleAdding([0]), "Expected list, got tuple")],
    ids=["tuple", "sum-not-a-list"],
)
def test_find_all_paths_refuses_a_path_that_does_not_add_to_a_list(core, path, message):
    conn, _ = pair(core, P3)
    with pytest.raises(TypeError) as exc:
        core.find_all_paths_with_labels(conn, lab(0, -1, 1), 1, -1, path)
    if message is not None:
        assert str(exc.value) == message


def _p3_array(v):
    return np.array(P3[v], dtype=np.int64)


@pytest.mark.parametrize(
    "make, exc_type, message",
    [
        (lambda v: list(P3[v]), TypeError, "Cannot convert list to numpy.ndarray"),
        (lambda v: _p3_array(v).astype(np.int32), ValueError, "Buffer dtype mismatch, expected 'ITYPE_t' but got 'int'"),
        (lambda v: _p3_array(v)[None, :], ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (lambda v: None, TypeError, "object of type 'NoneType' has no len()"),
    ],
    ids=["list", "int32", "2-D", "None"],
)
def test_find_all_paths_takes_neighbours_as_int64_arrays_only(core, make, exc_type, message):
    with pytest.raises(exc_type) as exc:
        core.find_all_paths_with_labels(Stub(make), lab(0, -1, 1), 0)
    assert str(exc.value) == message


def test_find_all_paths_accepts_strided_neighbour_arrays_from_any_object(core):
    def strided(v):
        big = np.zeros(2 * len(P3[v]), dtype=np.int64)
        big[::2] = P3[v]
        return big[::2]

    assert core.find_all_paths_with_labels(Stub(strided), lab(0, -1, 1), 0) == [[0, 1, 2]]
    with pytest.raises(AttributeError):
        core.find_all_paths_with_labels(object(), lab(0, -1, 1), 0)


# ---------------------------------------------------------------- explore_graph_recursive

BRANCHES = [[1, 2], [0, 3], [0, 4], [1, 5], [2], [3]]


@pytest.mark.parametrize(
    "adjacency, labels, start, expected",
    [
        (P3, (0, -1, 1), 0, [[0, 1, 2]]),
        (P3, (0, -1, 1), 1, [[1, 0], [1, 2]]),
        (P5, (0, -1, 1, -1, 0), 0, [[0, 1, 2], [2, 3, 4]]),
        (P4, CHAIN_LABELS, 0, [[0, 1], [1, 2]]),
        # depth first: the exploration beyond [1, 3] comes before the paths from 2
        (BRANCHES, (0, 1, 2, 2, 0, 0), 0, [[0, 1], [0, 2], [1, 3], [3, 5], [2, 4]]),
        (LONELY0, (0, 1, -1), 0, []),
        # the first search reads 3 where 2 is stored (see the path-search row);
        # the searches from 3 then meet only the bomb or the path itself
        (REUSED, (0, -1, 1, 1), 0, [[0, 1, 3], [0, 3]]),
    ],
    ids=[
        "path", "unlabelled-start", "five-path", "chain", "depth-first-order", "lonely-start",
        "list-read-after-nested-steps",
    ],
)
def test_explore_examples(core, adjacency, labels, start, expected):
    conn = graph_of(core, adjacency)
    assert core.explore_graph_recursive(conn, lab(*labels), start) == expected


def test_explore_around_a_labelled_cycle_ends_in_recursion_error(core):
    conn, _ = pair(core, CYCLE4)
    with pytest.raises(RecursionError):
        core.explore_graph_recursive(conn, lab(0, -1, 1, -1), 0)


def _named(obj, name):
    try:
        return not isinstance(obj, type) and getattr(obj, "__name__", None) == name
    except Exception:
        return False


def test_inner_function_identity(core, monkeypatch):
    original = core.find_all_paths_with_labels
    found = []

    def spy(connections_sparse, labels, start, bomb_node=-1, path=None):
        # The inner function is alive while it calls us; look for it among the
        # collector's objects, as native code leaves no frame to inspect.
        if not found:
            found.extend(o for o in gc.get_objects() if _named(o, "recursive_explore"))
        return original(connections_sparse, labels, start, bomb_node, path)

    monkeypatch.setattr(core, "find_all_paths_with_labels", spy)
    conn, _ = pair(core, P3)
    labels = lab(0, -1, 1)
    assert core.explore_graph_recursive(conn, labels, 0) == [[0, 1, 2]]
    if not found:
        pytest.skip("the inner function is not reachable from the collector")
    inner = found[0]
    assert inner.__qualname__ == "explore_graph_recursive.<locals>.recursive_explore"
    assert inner.__doc__ is None
    with pytest.raises(TypeError) as exc:
        inner(current_start=0, bomb_node=-1, visited_paths=ListSub(), labels=labels)
    assert str(exc.value) == "Argument 'visited_paths' has incorrect type (expected list, got ListSub)"


# ---------------------------------------------------------------- rebinding the path search


def test_nested_path_steps_go_through_the_module_attribute(core, monkeypatch):
    original = core.find_all_paths_with_labels
    conn, _ = pair(core, TREE5)
    labels = lab(0, -1, 1, -1, 2)
    calls = []

    def delegating(**kwargs):
        calls.append(dict(kwargs, path=list(kwargs["path"])))
        return original(**kwargs)

    monkeypatch.setattr(core, "find_all_paths_with_labels", delegating)
    assert original(conn, labels, 0) == [[0, 1, 2], [0, 1, 3, 4]]
    assert [(c["start"], c["path"], c["bomb_node"]) for c in calls] == [
        (1, [0], -1),
        (2, [0, 1], -1),
        (3, [0, 1], -1),
        (4, [0, 1, 3], -1),
    ]
    assert all(c["connections_sparse"] is conn for c in calls)
    assert all(np.array_equal(c["labels"], labels) for c in calls)

    # Whatever the rebound callable returns is what the search collects.
    monkeypatch.setattr(core, "find_all_paths_with_labels", lambda **kw: [["s", kw["start"]]])
    conn, _ = pair(core, P3)
    assert original(conn, lab(0, -1, 1), 1) == [["s", 0], ["s", 2]]


def test_rebound_path_search_drives_explore(core, monkeypatch):
    conn, _ = pair(core, P3)
    labels = lab(0, -1, 1)
    found = [0, 7, 5]
    calls = []

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return [found] if args[2] == 0 else []

    monkeypatch.setattr(core, "find_all_paths_with_labels", fake)
    paths = core.explore_graph_recursive(conn, labels, 0)
    assert paths == [[0, 7, 5]] and paths[0] is found
    # connections, labels and the start by position; the vertex before the
    # end of the path comes back as the bomb node.
    assert [(a[2], k) for a, k in calls] == [(0, {"bomb_node": -1}), (5, {"bomb_node": 7})]
    assert all(len(a) == 3 and a[0] is conn for a, _ in calls)


@pytest.mark.parametrize(
    "returned, exc_type, message",
    [
        ([[3]], ValueError, None),
        ([[]], ValueError, None),
        (([0, 1, 2],), TypeError, "Expected list, got tuple"),
    ],
    ids=["one-vertex-path", "empty-path", "tuple-result"],
)
def test_explore_refuses_malformed_results_of_a_rebound_search(core, monkeypatch, returned, exc_type, message):
    monkeypatch.setattr(core, "find_all_paths_with_labels", lambda *a, **k: returned)
    conn, _ = pair(core, P3)
    with pytest.raises(exc_type) as exc:
        core.explore_graph_recursive(conn, lab(0, -1, 1), 0)
    if message is not None:
        assert str(exc.value) == message


# ---------------------------------------------------------------- make_labels


@pytest.mark.parametrize(
    "adjacency, labels, node, label, visited, expected_labels, expected_visited",
    [
        (P3, (-1, -1, -1), 0, 3, set(), [3, 3, 3], {0, 1, 2}),
        (P3, (-1, -1, -1), 0, 5, {1}, [5, -1, -1], {0, 1}),
        (P3, (-1, -1, -1), 0, 4, {0, 1}, [4, -1, -1], {0, 1}),
        (LONELY0, (-1, -1, -1), 0, 2, set(), [2, -1, -1], {0}),
        ([[0, 1, 1], [0, 0]], (-1, -1), 0, 6, set(), [6, 6], {0, 1}),
        (P3, (0, 2, 2), 0, 1, set(), [1, 1, 1], {0, 1, 2}),
        # the label is stored as its low 8 bits
        (P3, (-1, -1, -1), 0, 200, set(), [-56, -56, -56], {0, 1, 2}),
        (P3, (0, 0, 0), 0, 255, set(), [-1, -1, -1], {0, 1, 2}),
        (P3, (-1, -1, -1), 0, 256, set(), [0, 0, 0], {0, 1, 2}),
        (P3, (-1, -1, -1), 0, 300, set(), [44, 44, 44], {0, 1, 2}),
        (P3, (-1, -1, -1), 1, -128, set(), [-128, -128, -128], {0, 1, 2}),
        # the flood from 1 rewrites the buffer 0's list lies in to [0, 3]: 0's
        # second neighbour is read as 3, visited by then, and 2 is never reached
        (REUSED, (-1, -1, -1, -1), 0, 7, set(), [7, 7, -1, 7], {0, 1, 3}),
    ],
    ids=[
        "flood", "visited-stops", "start-already-visited", "no-neighbours", "loop-and-double",
        "overwrites-labels", "200", "255", "256", "300", "-128", "list-read-after-nested-floods",
    ],
)
def test_make_labels_examples(core, adjacency, labels, node, label, visited, expected_labels, expected_visited):
    conn = graph_of(core, adjacency)
    labels = lab(*labels)
    assert core.make_labels(conn, node, label, visited, labels) is None
    assert labels.tolist() == expected_labels
    assert visited == expected_visited


def test_make_labels_takes_neighbours_as_any_integer_sequence(core):
    labels = lab(-1, -1, -1)
    visited = set()
    core.make_labels(Stub(lambda v: [float(u) for u in P3[v]]), 0, 3, visited, labels)
    assert labels.tolist() == [3, 3, 3] and visited == {0, 1, 2}


@pytest.mark.parametrize(
    "adjacency, entered",
    [
        ([[1, 2], [0, 3], [0], [1]], [1, 3, 2]),  # depth first
        ([[1, 2], [0, 2], [0, 1]], [1, 2]),  # 2 is visited by the time 0 reaches it
    ],
    ids=["depth-first", "triangle-once"],
)
def test_nested_flood_steps_go_through_the_module_attribute(core, monkeypatch, adjacency, entered):
    original = core.make_labels
    conn, _ = pair(core, adjacency)
    labels = lab(*[-1] * len(adjacency))
    visited = set()
    calls = []

    def delegating(*args):
        calls.append(args)
        return original(*args)

    monkeypatch.setattr(core, "make_labels", delegating)
    original(conn, 0, 300, visited, labels)
    assert [c[1] for c in calls] == entered
    # The nested steps get the full label, not the 8 bits stored.
    assert all(c[2] == 300 for c in calls)
    assert all(c[0] is conn and c[3] is visited and c[4] is labels for c in calls)
    assert labels.tolist() == [44] * len(adjacency)


def test_rebound_flood_replaces_the_nested_steps(core, monkeypatch):
    conn, _ = pair(core, P3)
    labels = lab(-1, -1, -1)
    visited = set()
    calls = []
    original = core.make_labels
    monkeypatch.setattr(core, "make_labels", lambda *args: calls.append(args[1:3]))
    original(conn, 0, 7, visited, labels)
    assert calls == [(1, 7)]
    assert labels.tolist() == [7, -1, -1] and visited == {0}


def test_each_nested_flood_step_needs_the_labels_still_writable(core):
    # Every step takes the array as a writable buffer anew: one made
    # read-only during the flood stops it at the next step.
    labels = lab(-1, -1, -1)
    visited = set()

    def neighbours(v):
        labels.flags.writeable = False
        return np.array(P3[v], dtype=np.int64)

    with pytest.raises(ValueError):
        core.make_labels(Stub(neighbours), 0, 3, visited, labels)
    assert labels.tolist() == [3, -1, -1] and visited == {0}


# ---------------------------------------------------------------- deep graphs

N_LONG = 10**6


@pytest.fixture(scope="module")
def long_path(core):
    conn = core.GraphWrapper(N_LONG, 0, 1)
    for i in range(N_LONG - 1):
        conn.append(i, i + 1)
        conn.append(i + 1, i)
    return conn


def _long_labels():
    labels = np.full(N_LONG, -1, dtype=np.int8)
    labels[0], labels[-1] = 0, 1
    return labels


def test_path_search_over_a_million_vertex_path_does_not_exhaust_the_stack(core, long_path):
    labels = _long_labels()
    paths = core.find_all_paths_with_labels(long_path, labels, 0)
    assert len(paths) == 1 and paths[0] == list(range(N_LONG))
    assert core.explore_graph_recursive(long_path, labels, 0) == paths


def test_flood_over_a_million_vertex_path_does_not_exhaust_the_stack(core, long_path):
    labels = _long_labels()
    visited = set()
    assert core.make_labels(long_path, 0, 2, visited, labels) is None
    assert (labels == 2).all()
    assert len(visited) == N_LONG


# ---------------------------------------------------------------- memory a search keeps

MARKS_SCRIPT = """
import resource
import numpy as np
from quorvane.algorithms.src.arborel.binaries import arborel_core as core

conn = core.GraphWrapper(3, 0, 3)
for a, b in ((0, 1), (1, 0), (1, 2), (2, 1)):
    conn.append(a, b)
labels = np.broadcast_to(np.int8(-1), (2**30,))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
assert core.find_all_paths_with_labels(conn, labels, 0) == []
assert core.explore_graph_recursive(conn, labels, 1) == []
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="under AddressSanitizer")
def test_a_search_keeps_no_memory_for_labels_it_does_not_reach(core, tmp_path):
    # A three-vertex search over 2**30 labels: the peak resident size of a
    # fresh interpreter may grow by far less than the labels' length.
    root = pathlib.Path(importlib.import_module("quorvane").__file__).parent.parent
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(root), os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", MARKS_SCRIPT], capture_output=True, text=True, cwd=tmp_path, env=env)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) < 64 * 1024  # KiB


def test_a_search_over_more_labels_than_memory_could_mark(core):
    conn, _ = pair(core, P3)
    labels = np.broadcast_to(np.int8(-1), (2**62,))
    assert core.find_all_paths_with_labels(conn, labels, 0) == []
    assert core.explore_graph_recursive(conn, labels, 0) == []
    labels = np.broadcast_to(np.int8(1), (2**62,))
    assert core.find_all_paths_with_labels(conn, labels, 1, -1, [0]) == [[0, 1]]


def test_path_vertices_beyond_the_kept_marks_still_count_as_on_the_path(core):
    # Vertex numbers past what the marks kept between calls cover.
    big = 2**25 + 3
    graph = Stub(lambda v: np.array({0: [big, 2], 2: [0]}[v], dtype=np.int64))
    labels = lab(-1, 0, 1)
    assert core.find_all_paths_with_labels(graph, labels, 0, -1, [1, big]) == [[1, big, 0, 2]]
    with pytest.raises(IndexError):  # off the path, big is looked up in labels
        core.find_all_paths_with_labels(graph, labels, 0, -1, [1])


# ---------------------------------------------------------------- find_subgraph_with_labels

SHARED_EDGE = ([[1], [3, 2, 0], [1], [1]], [[1.0], [3.0, 2.0, 1.0], [2.0], [3.0]])
DOUBLED_PAIR = ([[1, 1], [0, 2, 0], [1]], [[5.0, 1.0], [5.0, 2.0, 1.0], [2.0]])
LONELY_PAIR = (LONELY0, [[], [4.0], [4.0]])
TWO_PARTS = ([[1], [0], [3], [2]], [[1.5], [1.5], [2.5], [2.5]])

SUBGRAPH_CASES = [
    (FORK, FORK_LABELS, [[1], [0, 2], [1], []], [[1.0], [1.0, 2.0], [2.0], []], [0]),
    (CHAIN, CHAIN_LABELS, [[1], [0, 2], [1], []], [[1.0], [1.0, 2.0], [2.0], []], [0]),
    (CHAIN, (-1, -1, -1, -1), [[], [], [], []], [[], [], [], []], []),
    (CHAIN, (0, -1, 0, -1), [[], [], [], []], [[], [], [], []], [0, 2]),
    # edge (0, 1) lies on two paths; vertex 1's entries follow the order first met
    (SHARED_EDGE, (0, -1, 1, 2), [[1], [0, 3, 2], [1], [1]], [[1.0], [1.0, 3.0, 2.0], [2.0], [3.0]], [0]),
    (DOUBLED_PAIR, (0, -1, 1), [[1], [0, 2], [1]], [[5.0], [5.0, 2.0], [2.0]], [0]),
    (LONELY_PAIR, (0, 1, 2), [[], [2], [1]], [[], [4.0], [4.0]], [0, 1]),
    (TWO_PARTS, (0, 1, 0, 1), [[1], [0], [3], [2]], [[1.5], [1.5], [2.5], [2.5]], [0, 2]),
]


@pytest.mark.parametrize(
    "graph, labels, sub_conn, sub_w, starts",
    SUBGRAPH_CASES,
    ids=[
        "fork", "chain", "no-label", "one-class", "shared-edge", "doubled-neighbour",
        "lonely-labelled-vertex", "two-parts",
    ],
)
def test_find_subgraph_examples(core, monkeypatch, graph, labels, sub_conn, sub_w, starts):
    conn, w = pair(core, *graph)
    labels = lab(*labels)
    explore = core.explore_graph_recursive
    seen = []

    def recording(*args, **kwargs):
        assert not kwargs and len(args) == 3
        seen.append(args[2])
        return explore(*args)

    monkeypatch.setattr(core, "explore_graph_recursive", recording)
    out = core.find_subgraph_with_labels(conn, w, labels)
    assert type(out) is tuple and len(out) == 2
    assert all(type(c) is core.GraphWrapper for c in out)
    assert lists(out[0]) == sub_conn and lists(out[1]) == sub_w
    assert out[0].to_numpy(0).dtype == np.int64 and out[1].to_numpy(0).dtype == np.float32
    assert seen == starts
    assert lists(conn) == graph[0] and lists(w) == graph[1]


# ---------------------------------------------------------------- clusterize

CLUSTERIZE_CASES = [
    # the heavier edge (1, 3) lies on no path between labels, so (1, 2) is cut
    (FORK, FORK_LABELS, [[1], [0, 3], [], [1]], [[1.0], [1.0, 3.0], [], [3.0]], [0, 0, 1, 0]),
    # two cuts, then the chain edge 0-2 of label 0 (weight 1.0) at the ends of the lists
    (CHAIN, CHAIN_LABELS, [[2], [], [3, 0], [2]], [[1.0], [], [3.0, 1.0], [3.0]], [0, 1, 0, 0]),
    (CHAIN, (-1, -1, -1, -1), CHAIN[0], CHAIN[1], [-1, -1, -1, -1]),
    # one label split over two parts: chained, flooded over both; the lone vertex stays -1
    (
        ([[1], [0], [3], [2], []], [[2.0], [2.0], [4.0], [4.0], []]),
        (0, -1, -1, 0, -1),
        [[1, 3], [0], [3], [2, 0], []],
        [[2.0, 1.0], [2.0], [4.0], [4.0, 1.0], []],
        [0, 0, 0, 0, -1],
    ),
    # a chain edge doubles an existing edge
    (([[1], [0]], [[2.5], [2.5]]), (0, 0), [[1, 1], [0, 0]], [[2.5, 1.0], [2.5, 1.0]], [0, 0]),
    # three vertices of one label chained in index order
    (
        ([[], [], [], [], []], None),
        (1, -1, 1, -1, 1),
        [[2], [], [0, 4], [], [2]],
        [[1.0], [], [1.0, 1.0], [], [1.0]],
        [1, -1, 1, -1, 1],
    ),
]


@pytest.mark.parametrize(
    "graph, labels, final_conn, final_w, final_labels",
    CLUSTERIZE_CASES,
    ids=["fork", "chain", "no-label", "one-label-two-parts", "chain-doubles-edge", "chain-of-three"],
)
def test_clusterize_examples(core, graph, labels, final_conn, final_w, final_labels):
    conn, w = pair(core, *graph)
    labels = lab(*labels)
    kept = labels.copy()
    out = core.clusterize(conn, w, labels)
    assert type(out) is tuple and len(out) == 3
    assert out[0] is conn and out[1] is w
    assert lists(conn) == final_conn and lists(w) == final_w
    assert out[2].dtype == np.int8 and out[2].tolist() == final_labels
    assert out[2] is not labels and np.array_equal(labels, kept)


def test_clusterize_edits_containers_through_their_methods(core):
    # Any object with the container methods serves; the cuts pop the same
    # positions from both containers, and the chain edge is appended last.
    log = []
    conn, w = pair(core, *CHAIN)
    rc, rw = Recorder(conn, log, "c"), Recorder(w, log, "w")
    out = core.clusterize(rc, rw, lab(*CHAIN_LABELS))
    assert out[0] is rc and out[1] is rw
    edits = [entry for entry in log if entry[1] in ("pop", "append")]
    assert edits == [
        ("c", "pop", (1, 1)), ("c", "pop", (2, 0)), ("w", "pop", (1, 1)), ("w", "pop", (2, 0)),
        ("c", "pop", (0, 0)), ("c", "pop", (1, 0)), ("w", "pop", (0, 0)), ("w", "pop", (1, 0)),
        ("c", "append", (0, 2)), ("c", "append", (2, 0)), ("w", "append", (0, 1)), ("w", "append", (2, 1)),
    ]
    assert out[2].tolist() == [0, 1, 0, 0]


TIE_CASES = [
    # path 0-2-3-1: the first two weights in scan order belong to edges (0, 2)
    # and (1, 3); the edge cut is (0, 2), the first one
    (
        ([[2], [3], [0, 3], [2, 1]], None),
        (0, 1, -1, -1),
        [[], [3], [3], [2, 1]],
        [[], [1.0], [1.0], [1.0, 1.0]],
        [0, 1, 1, 1],
    ),
    # path 2-0-1-3: vertex 0 holds two subgraph edges; its first subgraph
    # entry is 2 (order met along the path), not 1 (order in the tree)
    (
        ([[1, 2], [0, 3], [0], [1]], None),
        (-1, -1, 0, 1),
        [[1], [0, 3], [], [1]],
        [[1.0], [1.0, 1.0], [], [1.0]],
        [1, 1, 0, 1],
    ),
    # vertices 0 and 1 share a label and are adjacent: edge (0, 1) is outside
    # the subgraph and must survive, although the scan names 0 and 1 first
    (
        ([[1, 2], [0, 3], [0], [1]], [[0.5, 1.0], [0.5, 1.0], [1.0], [1.0]]),
        (1, 1, 0, 0),
        [[1, 1], [0, 0], [3], [2]],
        [[0.5, 1.0], [0.5, 1.0], [1.0], [1.0]],
        [1, 1, 0, 0],
    ),
]


@pytest.mark.parametrize(
    "graph, labels, final_conn, final_w, final_labels",
    TIE_CASES,
    ids=["different-edges", "subgraph-position", "edge-outside-subgraph"],
)
def test_clusterize_cuts_the_first_heaviest_subgraph_edge_on_ties(core, graph, labels, final_conn, final_w, final_labels):
    conn, w = pair(core, *graph)
    out = core.clusterize(conn, w, lab(*labels))
    assert lists(conn) == final_conn and lists(w) == final_w
    assert out[2].tolist() == final_labels


def test_clusterize_floods_through_the_module_attribute(core, monkeypatch):
    conn, w = pair(core, *CHAIN)
    labels = lab(*CHAIN_LABELS)
    calls = []

    def recording(*args, **kwargs):
        calls.append((args, kwargs))
        if len(calls) == 1:
            kwargs["labels"][1] = 9  # the next representative's label is read after this

    monkeypatch.setattr(core, "make_labels", recording)
    out = core.clusterize(conn, w, labels)
    assert [a[1:] for a, _ in calls] == [(0, 0), (1, 9)]
    assert all(a[0] is conn and len(a) == 3 for a, _ in calls)
    assert all(sorted(k) == ["labels", "visited"] for _, k in calls)
    assert all(type(k["visited"]) is set and not k["visited"] for _, k in calls)
    assert calls[0][1]["visited"] is not calls[1][1]["visited"]
    assert all(k["labels"] is out[2] for _, k in calls)
    assert out[2].tolist() == [0, 9, 0, -1]  # nothing else floods
    assert labels.tolist() == list(CHAIN_LABELS)


@pytest.mark.parametrize(
    "caller, deleted",
    [
        ("clusterize", "find_subgraph_with_labels"),
        ("clusterize", "make_labels"),
        ("find_subgraph_with_labels", "explore_graph_recursive"),
        ("explore_graph_recursive", "find_all_paths_with_labels"),
        ("find_all_paths_with_labels", "find_all_paths_with_labels"),
        ("make_labels", "make_labels"),
    ],
)
def test_deleted_module_function_fails_the_call_with_name_error(core, monkeypatch, caller, deleted):
    saved = types.SimpleNamespace(**{name: getattr(core, name) for name in FUNCTIONS})
    conn, w = pair(core, *FORK)
    monkeypatch.delattr(core, deleted)
    with pytest.raises(NameError) as exc:
        LABEL_CALLS[caller](saved, conn, w, lab(*FORK_LABELS), set())
    assert str(exc.value) == f"name '{deleted}' is not defined"


def test_rebinding_graphwrapper_does_not_change_the_subgraph_type(core, monkeypatch):
    own_type = core.GraphWrapper
    conn, w = pair(core, *FORK)
    monkeypatch.setattr(core, "GraphWrapper", None)
    sub = core.find_subgraph_with_labels(conn, w, lab(*FORK_LABELS))
    assert all(type(c) is own_type for c in sub)
    assert core.clusterize(conn, w, lab(*FORK_LABELS))[2].tolist() == [0, 0, 1, 0]


# ---------------------------------------------------------------- the spanning-tree road


def _check_cut_forest(tree_conn, tree_w, final_conn, final_w, labels, new_labels):
    """What a correct cut-and-flood leaves, whatever edges tied."""
    labelled = [v for v in range(len(labels)) if labels[v] != -1]
    assert [new_labels[v] for v in labelled] == [labels[v] for v in labelled]

    comp = components(final_conn)
    by_comp = {}
    for v in labelled:
        by_comp.setdefault(comp[v], set()).add(int(labels[v]))
    assert all(len(s) == 1 for s in by_comp.values()), "two labels still connected"
    for v in range(len(labels)):
        expected = next(iter(by_comp[comp[v]])) if comp[v] in by_comp else -1
        assert new_labels[v] == expected

    # Every entry is a tree edge with its own weight or a chain edge of weight 1.
    tree = {(v, u): x for v in range(len(tree_conn)) for u, x in zip(tree_conn[v], tree_w[v])}
    for v in range(len(final_conn)):
        assert len(final_conn[v]) == len(final_w[v])
        for u, x in zip(final_conn[v], final_w[v]):
            assert tree.get((v, u)) == x or (labels[v] == labels[u] != -1 and x == 1.0)

    # A removed tree edge separated two differently labelled vertices in the tree.
    for (v, u) in tree:
        if v < u and u not in final_conn[v]:
            rest = [[b for b in nb if {a, b} != {v, u}] for a, nb in enumerate(tree_conn)]
            side = components(rest)
            left = {int(labels[a]) for a in labelled if side[a] == side[v]}
            right = {int(labels[a]) for a in labelled if side[a] == side[u]}
            assert any(a != b for a in left for b in right)


GRIDS = [
    (3, 3, {(0, 0): 0, (2, 2): 1}),
    (4, 4, {(0, 0): 0, (0, 3): 1, (3, 0): 2, (3, 3): 0}),
    (1, 7, {(0, 0): 0, (0, 3): 1, (0, 6): 0}),
    (5, 4, {(0, 0): 3, (4, 3): 3, (0, 3): 1, (4, 0): 2}),
]


@pytest.mark.parametrize("width, height, corners", GRIDS, ids=["3x3", "4x4", "line", "5x4"])
def test_road_on_grid_points_with_tied_edge_lengths(core, mst, width, height, corners):
    points = np.array([(x, y) for x in range(width) for y in range(height)], dtype=np.float64)
    labels = np.full(len(points), -1, dtype=np.int8)
    for (x, y), label in corners.items():
        labels[x * height + y] = label

    results = []
    for _ in range(2):
        conn, w = mst.prim_mst(points)
        tree_conn, tree_w = lists(conn), lists(w)
        out = core.clusterize(conn, w, labels)
        _check_cut_forest(tree_conn, tree_w, lists(conn), lists(w), labels, out[2].tolist())
        results.append((lists(conn), lists(w), out[2].tolist()))
    assert results[0] == results[1]


def test_road_separates_labelled_blobs(core, mst):
    rng = np.random.default_rng(3)
    centres = [(0.0, 0.0), (20.0, 0.0), (0.0, 20.0)]
    points = np.vstack([rng.normal(c, 0.5, size=(12, 2)) for c in centres])
    labels = np.full(len(points), -1, dtype=np.int8)
    labels[[0, 5, 12, 30]] = [0, 0, 1, 2]

    runs = []
    for _ in range(2):
        conn, w = mst.prim_mst(points)
        tree_conn, tree_w = lists(conn), lists(w)
        out = core.clusterize(conn, w, labels)
        assert out[0] is conn and out[1] is w
        _check_cut_forest(tree_conn, tree_w, lists(conn), lists(w), labels, out[2].tolist())
        runs.append((lists(conn), lists(w), out[2].tolist()))
    assert runs[0][2] == [0] * 12 + [1] * 12 + [2] * 12
    assert runs[0] == runs[1]


# ---------------------------------------------------------------- native and by-name paths agree
#
# Our own containers are read in place while NumPy is bound as at import;
# containers of another module, Python objects and a rebound `np` go through
# `to_numpy` by name. Every function must give the same answers either way.


def _random_forest(seed, n, parts=2, doubled=0):
    """A forest of `parts` random trees, some edges stored twice (chain-like)."""
    rng = np.random.default_rng(seed)
    order = rng.permutation(n)
    adjacency = [[] for _ in range(n)]
    weights = [[] for _ in range(n)]
    cuts = set(rng.choice(np.arange(1, n), size=parts - 1, replace=False).tolist())
    edges = []
    for k in range(1, n):
        if k in cuts:
            continue
        edges.append((int(order[k]), int(order[rng.integers(0, k)]), float(rng.integers(1, 6))))
    edges += [edges[i] for i in rng.choice(len(edges), size=doubled, replace=False)]
    for u, v, x in edges:
        adjacency[u].append(v)
        adjacency[v].append(u)
        weights[u].append(x)
        weights[v].append(x)
    labels = np.full(n, -1, dtype=np.int8)
    marked = rng.choice(n, size=max(2, n // 6), replace=False)
    labels[marked] = rng.integers(0, 3, size=len(marked))
    return adjacency, weights, labels


class NpSpy:
    """Stands in for NumPy as the module's `np`: the same, but not the object bound at import."""

    def __getattr__(self, name):
        return getattr(np, name)


def _containers(core, mst, way, adjacency, weights, monkeypatch):
    if way == "other-module":
        return pair(mst, adjacency, weights)
    conn, w = pair(core, adjacency, weights)
    if way == "python-object":
        return Recorder(conn), Recorder(w)
    if way == "np-rebound":
        monkeypatch.setattr(core, "np", NpSpy())
    return conn, w


WAYS = ["own", "other-module", "python-object", "np-rebound"]


def _all_results(core, conn, w, labels):
    n = len(labels)
    out = {}
    out["paths"] = [core.find_all_paths_with_labels(conn, labels, s) for s in range(n)]
    out["bombed"] = [core.find_all_paths_with_labels(conn, labels, s, (s + 1) % n) for s in range(n)]
    out["explore"] = [core.explore_graph_recursive(conn, labels, s) for s in range(n) if labels[s] != -1]
    out["subgraph"] = snapshot(core.find_subgraph_with_labels(conn, w, labels))
    floods = []
    for s in range(0, n, 3):
        flooded, visited = labels.copy(), {s + 1}
        core.make_labels(conn, s, 7, visited, flooded)
        floods.append((flooded.tolist(), sorted(visited)))
    out["floods"] = floods
    result = core.clusterize(conn, w, labels)
    out["clusterize"] = (lists(_inner(conn)), lists(_inner(w)), result[2].tolist())
    return out


def _inner(c):
    return c._inner if isinstance(c, Recorder) else c


@pytest.mark.parametrize("seed", range(6))
def test_every_way_of_reading_the_graph_gives_the_same_answers(core, mst, monkeypatch, seed):
    adjacency, weights, labels = _random_forest(seed, 24, parts=1 + seed % 3, doubled=seed % 2)
    answers = {}
    for way in WAYS:
        with monkeypatch.context() as m:
            conn, w = _containers(core, mst, way, adjacency, weights, m)
            answers[way] = _all_results(core, conn, w, labels)
    for way in WAYS[1:]:
        assert answers[way] == answers["own"], way


def test_search_through_a_delegating_attribute_matches_the_native_search(core, monkeypatch):
    # Every nested step then re-enters the module from Python.
    adjacency, _, labels = _random_forest(11, 40)
    conn, _ = pair(core, adjacency)
    original = core.find_all_paths_with_labels
    native = [original(conn, labels, s) for s in range(40)]
    monkeypatch.setattr(core, "find_all_paths_with_labels", lambda **kw: original(**kw))
    assert [original(conn, labels, s) for s in range(40)] == native


class IndexingLabels(np.ndarray):
    """A label array whose own indexing must be used where the search indexes the object."""

    reads = 0

    def __getitem__(self, key):
        IndexingLabels.reads += 1
        return super().__getitem__(key)


@pytest.mark.parametrize(
    "start, path",
    [(0, None), (1, [0]), (1, [-3]), (1, [np.int64(0)]), (2, [np.int64(-1), 1]), (1, [7])],
    ids=["plain", "path", "negative-first", "numpy-int", "numpy-negative-first", "first-outside"],
)
def test_exact_form_of_the_search_matches_the_fast_form(core, start, path):
    # A numpy int in the path, or a labels type with its own indexing, makes
    # the search keep and compare each level's path as Python lists do.
    conn, _ = pair(core, TREE5)
    labels = lab(0, -1, 1, -1, 2)
    plain_path = None if path is None else [int(x) for x in path]

    def run(labels, path):
        try:
            return core.find_all_paths_with_labels(conn, labels, start, -1, path)
        except IndexError as exc:
            return ("IndexError", str(exc))

    expected = run(labels, plain_path)
    assert run(labels, path) == expected
    IndexingLabels.reads = 0
    assert run(labels.view(IndexingLabels), plain_path) == expected
    if labels[start] == -1:  # the search compares neighbours with the first label
        assert IndexingLabels.reads > 0


def test_a_callee_that_changes_the_path_it_is_handed_changes_the_search(core, monkeypatch):
    # The level's current_path is the list the callee got: a vertex put into
    # it is on the path from then on, as it would be for nested calls.
    conn, _ = pair(core, TREE5)
    labels = lab(0, -1, 1, -1, 2)
    original = core.find_all_paths_with_labels

    def mutating(**kw):
        if kw["start"] == 2:
            kw["path"].append(3)
        return original(**kw)

    monkeypatch.setattr(core, "find_all_paths_with_labels", mutating)
    assert original(conn, labels, 0) == [[0, 1, 3, 2]]


def test_subgraph_from_paths_of_numpy_ints_matches(core, monkeypatch):
    conn, w = pair(core, *SHARED_EDGE)
    labels = lab(0, -1, 1, 2)
    expected = snapshot(core.find_subgraph_with_labels(conn, w, labels))
    explore = core.explore_graph_recursive
    monkeypatch.setattr(
        core, "explore_graph_recursive",
        lambda *a: [[np.int64(v) for v in p] for p in explore(*a)],
    )
    assert snapshot(core.find_subgraph_with_labels(conn, w, labels)) == expected


def test_subgraph_rereads_earlier_paths_that_a_rebound_search_changed(core, monkeypatch):
    # After every search the vertices of all paths found so far are visited,
    # so a vertex added later to a path the search handed out counts too.
    conn, w = pair(core, [[1], [0, 3], [4], [1], [2]])
    kept = [0, 1]
    starts = []

    def explore(c, l, start):
        starts.append(start)
        if start == 0:
            return [kept]
        if start == 2:
            kept.append(3)
            return [[2, 4]]
        return []

    monkeypatch.setattr(core, "explore_graph_recursive", explore)
    sub = core.find_subgraph_with_labels(conn, w, lab(0, 1, 0, 1, -1))
    assert starts == [0, 2]
    assert lists(sub[0]) == [[1], [0, 3], [4], [1], [2]]


# ---------------------------------------------------------------- nesting, guard and tracebacks


def _alternating_path(core, n):
    conn = core.GraphWrapper(n, 0, 1)
    for i in range(n - 1):
        conn.append(i, i + 1)
        conn.append(i + 1, i)
    return conn, (np.arange(n) % 2).astype(np.int8)


def _guard_room():
    """How many nested entries the interpreter's recursion guard admits from
    the caller's frame: the depth of the deepest pair of nested lists that
    compare equal, each level of the comparison entering the guard once.

    Measured rather than assumed: the guard counts Python frames and C calls
    together up to sys.getrecursionlimit() on 3.11, and C calls alone up to a
    limit of the interpreter's own from 3.12 on (1500 on 3.12, some 10000 on
    3.13).
    """

    def nested(depth):
        x = []
        for _ in range(depth):
            x = [x]
        return x

    def fits(depth):
        try:
            return nested(depth) == nested(depth)
        except RecursionError:
            return False

    lo, hi = 0, 64
    while fits(hi):
        lo, hi = hi, 2 * hi
    while hi - lo > 1:
        mid = (lo + hi) // 2
        lo, hi = (mid, hi) if fits(mid) else (lo, mid)
    return lo


# An exploration also enters the guard a few times beside its nesting.
GUARD_SLACK = 10


def test_explore_nests_once_per_path_end_within_the_guard(core):
    # Along a path of alternating labels every vertex ends one path, so the
    # exploration nests once per vertex: it fits in the guard just below its
    # room and fails just above it.
    room = _guard_room()
    assert room > 4 * GUARD_SLACK
    n = room - GUARD_SLACK
    conn, labels = _alternating_path(core, n)
    assert core.explore_graph_recursive(conn, labels, 0) == [[i, i + 1] for i in range(n - 1)]
    conn, labels = _alternating_path(core, room + GUARD_SLACK)
    with pytest.raises(RecursionError):
        core.explore_graph_recursive(conn, labels, 0)


def test_explore_beyond_the_recursion_guard_fails_cleanly_and_leaves_it_balanced(core):
    # Raising the interpreter's limit must not let the nesting reach the
    # machine stack; afterwards the guard's count is as it was.
    room = _guard_room()
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(100000)
    try:
        conn, labels = _alternating_path(core, 200000)
        for _ in range(2):
            with pytest.raises(RecursionError):
                core.explore_graph_recursive(conn, labels, 0)
    finally:
        sys.setrecursionlimit(old)
    assert _guard_room() == room
    conn, labels = _alternating_path(core, room - GUARD_SLACK)
    assert len(core.explore_graph_recursive(conn, labels, 0)) == room - GUARD_SLACK - 1


def _entry_names(exc):
    return [name for name, _ in traceback_entries(exc)]


def test_a_failure_in_nested_steps_leaves_an_entry_per_step(core):
    def neighbours(v):
        if v == 1:
            raise KeyError(v)
        return np.array(P3[v], dtype=np.int64)

    with pytest.raises(KeyError) as exc:
        core.find_all_paths_with_labels(Stub(neighbours), lab(0, -1, 1), 0)
    assert _entry_names(exc.value).count(FULL_NAME + ".find_all_paths_with_labels") == 2

    conn, _ = pair(core, P5)
    with pytest.raises(IndexError) as exc:  # vertex 4 has no label entry
        core.make_labels(conn, 0, 1, set(), lab(-1, -1, -1, -1))
    assert _entry_names(exc.value).count(FULL_NAME + ".make_labels") == 5

    conn, _ = pair(core, P5)
    with pytest.raises(IndexError) as exc:  # the search from 2 reaches vertex 4
        core.explore_graph_recursive(conn, lab(0, -1, 1, -1), 0)
    names = _entry_names(exc.value)
    assert names.count(FULL_NAME + ".explore_graph_recursive.recursive_explore") == 2
    assert names.count(FULL_NAME + ".explore_graph_recursive") == 1


# ---------------------------------------------------------------- ties through subgraph containers of a subclass


def test_tie_rule_holds_for_subclass_containers_and_a_redefined_pop_max_is_obeyed(core, monkeypatch):
    class Sub(core.GraphWrapper):
        pass

    class Chooser(core.GraphWrapper):
        def pop_max(self):
            return (1, 3)

    graph, labels = ([[2], [3], [0, 3], [2, 1]], None), (0, 1, -1, -1)  # the "different-edges" tie
    original = core.find_subgraph_with_labels

    def rebuilt(cls):
        def subgraph(c, w, l):
            sc, sw = original(c, w, l)
            n = len(l)
            nc, nw = cls(n, 0, n), cls(n, 1, n)
            for v in range(n):
                for u, x in zip(sc.to_numpy(v), sw.to_numpy(v)):
                    nc.append(v, u)
                    nw.append(v, x)
            return nc, nw

        return subgraph

    monkeypatch.setattr(core, "find_subgraph_with_labels", rebuilt(Sub))
    conn, w = pair(core, *graph)
    assert core.clusterize(conn, w, lab(*labels))[2].tolist() == [0, 1, 1, 1]
    assert lists(conn) == [[], [3], [3], [2, 1]]

    monkeypatch.setattr(core, "find_subgraph_with_labels", rebuilt(Chooser))
    conn, w = pair(core, *graph)
    assert core.clusterize(conn, w, lab(*labels))[2].tolist() == [0, 1, 0, 0]
    assert lists(conn) == [[2], [], [0, 3], [2]]  # the redefinition's pair (1, 3) was cut


class BufferCounting(np.ndarray):
    """Labels whose buffer is taken through Python code, so each acquisition shows."""

    taken = 0

    def __buffer__(self, flags):
        BufferCounting.taken += 1
        return super().__buffer__(flags)


@pytest.mark.parametrize("name", ["find_all_paths_with_labels", "make_labels"])
def test_each_nested_step_takes_the_labels_buffer_as_a_call_would(core, monkeypatch, name):
    # Compared with the same search where every nested step is a real call
    # into the module through a delegating attribute.
    adjacency, _, labels = _random_forest(5, 30)
    conn, _ = pair(core, adjacency)

    def run():
        BufferCounting.taken = 0
        out = []
        for s in range(30):
            array = labels.copy().view(BufferCounting)
            if name == "make_labels":
                visited = set()
                core.make_labels(conn, s, 3, visited, array)
                out.append((array.tolist(), sorted(visited)))
            else:
                out.append(core.find_all_paths_with_labels(conn, array, s))
        return out, BufferCounting.taken

    native = run()
    original = getattr(core, name)
    monkeypatch.setattr(core, name, lambda *a, **k: original(*a, **k))
    assert run() == native
