"""Both families of quorvane's native core on a small generated point set.

Three blobs of 2-D points, two labelled points per blob; every other point
starts unlabelled (-1). Each family spreads the labels over a graph of the
points and prints the labels it ends with.
"""

import numpy as np

from quorvane.algorithms.src.arborel.binaries import arborel_core, arborel_mst
from quorvane.algorithms.src.nexaro.binaries import nexaro_bfs, nexaro_lp, nexmesh


class AlgorithmInput:
    """The few things the native modules read of the host package's input object."""

    def __init__(self, data, labeled_indices):
        self.data = np.ascontiguousarray(data, dtype=np.float32)
        self.labeled_indices = np.ascontiguousarray(labeled_indices, dtype=np.int64)
        self.n = len(self.data)
        self.labeled_count = len(self.labeled_indices)

    def get_labeled(self):
        return self.data[self.labeled_indices]


def make_points(seed=7, per_blob=8):
    rng = np.random.default_rng(seed)
    centres = np.array([[0.0, 0.0], [6.0, 0.0], [3.0, 5.0]])
    points = np.concatenate([c + rng.normal(scale=0.6, size=(per_blob, 2)) for c in centres])
    labels = np.full(len(points), -1)
    labelled = np.array([0, 1, per_blob, per_blob + 1, 2 * per_blob, 2 * per_blob + 1])
    labels[labelled] = np.repeat([0, 1, 2], 2)
    return points, labels, labelled


def spanning_tree_family(points, labels):
    connections, weights = arborel_mst.prim_mst(points)
    print("minimum spanning tree (vertex: neighbours / lengths)")
    for v, (nb, w) in enumerate(zip(connections.to_numpy_all(), weights.to_numpy_all())):
        print(f"  {v:2d}: {nb.tolist()} / {[round(float(x), 2) for x in w]}")
    _, _, new_labels = arborel_core.clusterize(connections, weights, labels.astype(np.int8))
    print("spanning-tree labels:  ", new_labels.tolist())


def mutual_neighbour_family(points, labels, labelled, k=4):
    X = AlgorithmInput(points, labelled)
    connections, weights, _, _ = nexmesh.mutual_knn(np.ascontiguousarray(points), k)
    np.random.seed(0)  # informative_edges shuffles with NumPy's global generator
    connections, weights = nexmesh.informative_edges(X, k, connections, weights)
    components, flags = nexaro_bfs.find_connected_components(X, connections)
    print("components (vertices, holds a label):", [(nodes, flag) for nodes, flag in components])
    result = nexaro_lp.weighted_label_propagation(connections, weights, labels.astype(np.int32))
    print("mutual-neighbour labels:", result.tolist())


def main():
    points, labels, labelled = make_points()
    print("initial labels:        ", labels.tolist())
    spanning_tree_family(points, labels)
    mutual_neighbour_family(points, labels, labelled)


if __name__ == "__main__":
    main()
