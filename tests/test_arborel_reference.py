"""arborel_core against the plain-Python reference in arborel_reference.py,
on random small forests with random labels."""

import copy

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import arborel_reference as ref
from conftest import load, pair

SETTINGS = settings(max_examples=200, deadline=None, suppress_health_check=list(HealthCheck))
LABELS = st.sampled_from([-1, -1, 0, 1, 2, 3])
FEW_WEIGHTS = st.sampled_from([1.0, 2.0, 3.0])
ANY_WEIGHT = st.floats(0.0, 100.0, width=32)


@st.composite
def graphs(draw, cycles=False):
    """(adjacency, weights, labels) as Python lists.

    A random forest (or tree) on 1 to 12 vertices; each edge is stored under
    both endpoints, edges in random order; sometimes one edge is appended a
    second time at the end of both lists. With ``cycles``, a few more random
    edges may close cycles.
    """
    n = draw(st.integers(1, 12))
    forest = draw(st.booleans())
    edges = []
    for v in range(1, n):
        parent = draw(st.integers(-1 if forest else 0, v - 1))
        if parent >= 0:
            edges.append((parent, v))
    if cycles and n > 1:
        for _ in range(draw(st.integers(0, 3))):
            a = draw(st.integers(0, n - 1))
            b = draw(st.integers(0, n - 1).filter(lambda x, a=a: x != a))
            edges.append((a, b))
    perm = draw(st.permutations(range(n)))
    edges = [(perm[a], perm[b]) for a, b in edges]
    edges = draw(st.permutations(edges))
    weight = ANY_WEIGHT if draw(st.booleans()) else FEW_WEIGHTS
    weighted = [(a, b, ref.f32(draw(weight))) if draw(st.booleans()) else (b, a, ref.f32(draw(weight)))
                for a, b in edges]
    if weighted and draw(st.booleans()):
        a, b, _ = draw(st.sampled_from(weighted))
        weighted.append((a, b, ref.f32(draw(weight))))
    adjacency = [[] for _ in range(n)]
    weights = [[] for _ in range(n)]
    for a, b, w in weighted:
        adjacency[a].append(b)
        weights[a].append(w)
        adjacency[b].append(a)
        weights[b].append(w)
    labels = draw(st.lists(LABELS, min_size=n, max_size=n))
    return adjacency, weights, labels


def lists(container):
    return [a.tolist() for a in container.to_numpy_all()]


def int8(labels):
    return np.array(labels, dtype=np.int8)


@SETTINGS
@given(graphs(cycles=True), st.data())
def test_find_all_paths_with_labels(g, data):
    core = load("arborel_core")
    adjacency, weights, labels = g
    n = len(labels)
    conn, _ = pair(core, adjacency, weights)
    start = data.draw(st.integers(0, n - 1))
    assert core.find_all_paths_with_labels(conn, int8(labels), start) == \
        ref.find_all_paths_with_labels(adjacency, labels, start)
    bomb = data.draw(st.integers(0, n - 1))
    assert core.find_all_paths_with_labels(conn, int8(labels), start, bomb) == \
        ref.find_all_paths_with_labels(adjacency, labels, start, bomb)


@SETTINGS
@given(graphs(), st.data())
def test_explore_graph_recursive(g, data):
    core = load("arborel_core")
    adjacency, weights, labels = g
    labelled = [v for v, x in enumerate(labels) if x != -1]
    conn, _ = pair(core, adjacency, weights)
    start = data.draw(st.sampled_from(labelled)) if labelled else 0
    assert core.explore_graph_recursive(conn, int8(labels), start) == \
        ref.explore_graph_recursive(adjacency, labels, start)


@SETTINGS
@given(graphs())
def test_find_subgraph_with_labels(g):
    core = load("arborel_core")
    adjacency, weights, labels = g
    conn, wts = pair(core, adjacency, weights)
    sub_conn, sub_wts = core.find_subgraph_with_labels(conn, wts, int8(labels))
    assert (lists(sub_conn), lists(sub_wts)) == \
        ref.find_subgraph_with_labels(adjacency, weights, labels)
    assert (lists(conn), lists(wts)) == (adjacency, weights)


@SETTINGS
@given(graphs(cycles=True), st.data())
def test_make_labels(g, data):
    core = load("arborel_core")
    adjacency, weights, labels = g
    n = len(labels)
    conn, _ = pair(core, adjacency, weights)
    node = data.draw(st.integers(0, n - 1))
    label = data.draw(st.integers(0, 3))
    visited = data.draw(st.sets(st.integers(0, n - 1)))
    got_labels, got_visited = int8(labels), set(visited)
    want_labels, want_visited = list(labels), set(visited)
    assert core.make_labels(conn, node, label, got_visited, got_labels) is None
    ref.make_labels(adjacency, node, label, want_visited, want_labels)
    assert (got_labels.tolist(), got_visited) == (want_labels, want_visited)


@SETTINGS
@given(graphs())
def test_clusterize(g):
    core = load("arborel_core")
    adjacency, weights, labels = g
    conn, wts = pair(core, adjacency, weights)
    given_labels = int8(labels)
    got = core.clusterize(conn, wts, given_labels)
    want = ref.clusterize(copy.deepcopy(adjacency), copy.deepcopy(weights), labels)
    assert got[0] is conn and got[1] is wts
    assert got[2].dtype == np.int8
    assert (lists(conn), lists(wts), got[2].tolist()) == want
    assert given_labels.tolist() == labels
