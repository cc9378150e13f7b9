"""Plain-Python reference of arborel_core's five functions.

A graph is a pair of Python lists of lists: ``conn[v]`` holds v's neighbours
(ints) and ``wts[v]`` the weights at the same positions (floats rounded to
float32). ``labels`` is a list of ints (-1 unlabelled, 0.. a class).
Everything is written literally, with plain recursion; inputs are small.
"""

import numpy as np


def f32(value):
    """Round to the nearest float32, kept as a Python float."""
    return float(np.float32(value))


def int8(value):
    """Low 8 bits of an integer, two's complement."""
    return (int(value) + 128) % 256 - 128


# ------------------------------------------------------------- path search


def find_all_paths_with_labels(conn, labels, start, bomb_node=-1, path=None):
    current_path = [start] if path is None else path + [start]
    if bomb_node != -1 and start == bomb_node:
        return []
    if labels[start] > -1 and start != current_path[0]:
        return [current_path]
    result_paths = []
    for neighbor in conn[start]:
        if neighbor in current_path:
            continue
        if labels[neighbor] == labels[current_path[0]]:
            continue
        result_paths.extend(
            find_all_paths_with_labels(conn, labels, neighbor, bomb_node, current_path)
        )
    return result_paths


def explore_graph_recursive(conn, labels, start):
    all_paths = []

    def recursive_explore(current_start, bomb_node, visited_paths):
        paths = find_all_paths_with_labels(conn, labels, current_start, bomb_node)
        visited_paths.extend(paths)
        for p in paths:
            end_node = p[-1]
            if end_node == bomb_node:
                continue
            recursive_explore(end_node, p[-2], visited_paths)

    recursive_explore(start, -1, all_paths)
    return all_paths


# ---------------------------------------------------------------- flooding


def make_labels(conn, node, label, visited, labels):
    """Changes ``visited`` (a set) and ``labels`` (a list) in place."""
    visited.add(node)
    labels[node] = int8(label)
    for neighbor in conn[node]:
        if neighbor in visited:
            continue
        make_labels(conn, neighbor, label, visited, labels)


# ---------------------------------------------------------------- subgraph


def find_subgraph_with_labels(conn, wts, labels):
    """Returns (sub_conn, sub_wts) as lists of lists."""
    node_list = [i for i in range(len(labels)) if labels[i] != -1]
    unvisited = list(node_list)
    all_paths = []
    nodes_visited = set()
    while unvisited:
        start_node = unvisited.pop(0)
        new_paths = explore_graph_recursive(conn, labels, start_node)
        if len(new_paths) > 0:
            all_paths.extend(new_paths)
            for p in all_paths:
                nodes_visited.update(p)
        else:
            nodes_visited.add(start_node)
        unvisited = [v for v in node_list if v not in nodes_visited]

    n = len(conn)
    sub_conn = [[] for _ in range(n)]
    sub_wts = [[] for _ in range(n)]
    for p in all_paths:
        for j in range(len(p) - 1):
            a, b = p[j], p[j + 1]
            if b not in sub_conn[a]:
                sub_conn[a].append(b)
                sub_wts[a].append(f32(wts[a][conn[a].index(b)]))
            if a not in sub_conn[b]:
                sub_conn[b].append(a)
                sub_wts[b].append(f32(wts[b][conn[b].index(a)]))
    return sub_conn, sub_wts


# -------------------------------------------------------- cut and labelling


def max_scan(wts):
    """pop_max's scan: the (vertex, position) entries of the largest value,
    in scan order (vertices ascending, positions ascending)."""
    running = f32(-1.0)
    max_indices = []
    for i in range(len(wts)):
        for j, v in enumerate(wts[i]):
            if v > running:
                running = v
                max_indices = [(i, j)]
            elif v == running:
                max_indices.append((i, j))
    if not max_indices:
        raise ValueError("All sub-arrays are empty, cannot pop max")
    return max_indices


def clusterize(conn, wts, labels):
    """Changes ``conn`` and ``wts`` in place; returns (conn, wts, new_labels)."""
    n = len(labels)
    while True:
        sub_conn, sub_wts = find_subgraph_with_labels(conn, wts, labels)
        if all(len(a) == 0 for a in sub_conn):
            break
        # The edge named by the first occurrence of the largest subgraph weight.
        vertex, position = max_scan(sub_wts)[0]
        first, snd = vertex, sub_conn[vertex][position]
        for_first_idx = conn[first].index(snd)
        for_snd_idx = conn[snd].index(first)
        conn[first].pop(for_first_idx)
        conn[snd].pop(for_snd_idx)
        wts[first].pop(for_first_idx)
        wts[snd].pop(for_snd_idx)

    labels_dict = {}
    for i in range(n):
        if labels[i] != -1:
            labels_dict.setdefault(labels[i], []).append(i)
    labels_groups = list(labels_dict.values())
    for group in labels_groups:
        for j in range(len(group) - 1):
            a, b = group[j], group[j + 1]
            conn[a].append(b)
            conn[b].append(a)
            wts[a].append(f32(1))
            wts[b].append(f32(1))
    representatives = [group[0] for group in labels_groups]
    new_labels = list(labels)
    for r in representatives:
        make_labels(conn, r, new_labels[r], set(), new_labels)
    return conn, wts, new_labels
