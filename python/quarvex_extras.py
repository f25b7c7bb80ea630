"""Helpers around the quarvex extension, in plain Python: a mesh file's own surface through
trimesh's loaders, and ray batches on a Dask cluster.

    pip install .[io]     # trimesh, for readMeshFile and treeFromMeshFile
    pip install .[dask]   # dask and distributed, for countIntersectionsDask
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np

import quarvex

__all__ = ["readMeshFile", "treeFromMeshFile", "countIntersectionsDask"]


def readMeshFile(path: str | os.PathLike | bytes) -> tuple[np.ndarray, np.ndarray]:
    """The surface stored in a mesh file, as (vertices, triangles) arrays of shapes (n, 3) and (m, 3).

    Read by trimesh's loaders: STL in ASCII or binary, PLY, OFF, OBJ and the other formats trimesh
    reads, polygons cut into triangles, the vertices and faces otherwise as stored (nothing merged
    or removed). Unlike KDTree(path, ""), which takes the convex hull of a file's points through
    TetGen, this keeps the file's own faces.

    Raises RuntimeError naming the file when it cannot be read or holds no triangles.

    `path` is a str, bytes or os.PathLike. Returns float64 vertices and int64 triangles, ready for
    KDTree(vertices, triangles). Raises ImportError when trimesh is not installed (pip install
    quarvex[io]).
    """
    try:
        import trimesh
    except ImportError as error:
        raise ImportError("readMeshFile needs trimesh: pip install quarvex[io]") from error
    name = os.fsdecode(path)
    try:
        mesh = trimesh.load(name, force="mesh", process=False)
        vertices = np.asarray(mesh.vertices, dtype=np.float64)
        faces = np.asarray(mesh.faces, dtype=np.int64)
    except Exception as error:  # loaders raise many kinds; the caller gets one, naming the file
        raise RuntimeError(f"quarvex: could not read {name}: {error}") from error
    if faces.ndim != 2 or faces.shape[1] != 3 or len(faces) == 0:
        raise RuntimeError(f"quarvex: {name} holds no triangles or polygons")
    return vertices, faces


def treeFromMeshFile(path: str | os.PathLike | bytes,
                     algorithm: quarvex.PlaneSelectionAlgorithm = quarvex.PlaneSelectionAlgorithm.LOG) -> quarvex.KDTree:
    """A KDTree over the surface stored in a mesh file (readMeshFile).

    That is ``KDTree(*readMeshFile(path), algorithm)``.
    `path` is a str, bytes or os.PathLike, `algorithm` a PlaneSelectionAlgorithm. Raises as
    readMeshFile does.
    """
    return quarvex.KDTree(*readMeshFile(path), algorithm)


def _count_block(origins: np.ndarray, rays: np.ndarray, tree: quarvex.KDTree) -> np.ndarray:
    return tree.countIntersectionsBatch(origins, rays)


def countIntersectionsDask(tree: quarvex.KDTree, origins: Any, rays: Any, client: Any = None) -> Any:
    """countIntersectionsBatch for rays held as Dask arrays, answered chunk by chunk on the workers
    of a Dask cluster: a lazy int64 Dask array of one count per ray.

    `rays` is an (n, 3) dask.array (or anything dask.array.asarray takes), chunked along the rays
    only; `origins` is one origin of shape (3,), or an (n, 3) array that is rechunked like `rays`.
    The tree goes to every worker once a call (scattered with broadcast=True), never once per chunk:
    it travels as its mesh and strategy, and each worker builds what its rays need. `client` is a
    distributed.Client; by default the current one. Raises ValueError when `rays` is not of shape
    (n, 3), ImportError when dask or distributed is not installed (pip install quarvex[dask]); the
    errors of countIntersectionsBatch come when the result is computed.
    """
    try:
        import dask.array as da
        from distributed import get_client
    except ImportError as error:
        raise ImportError("countIntersectionsDask needs dask and distributed: pip install quarvex[dask]") from error
    client = client or get_client()
    rays = da.asarray(rays)
    if rays.ndim != 2 or rays.shape[1] != 3:
        raise ValueError(f"rays must have shape (n, 3), not {rays.shape}")
    rays = rays.rechunk({1: 3})
    origins_array = np.asarray(origins) if not isinstance(origins, da.Array) else None
    if origins_array is not None and origins_array.shape == (3,):
        origins = da.broadcast_to(da.from_array(origins_array.astype(np.float64)), rays.shape, chunks=rays.chunks)
    else:
        origins = da.asarray(origins).rechunk(rays.chunks)
    # A key of its own for each call: scatter names data by a hash of its contents, so a second
    # call with the same tree would reuse the first one's key, lost once that call's result is freed.
    scattered = client.scatter(tree, broadcast=True, hash=False)
    return da.map_blocks(_count_block, origins, rays, scattered, dtype=np.int64, drop_axis=1,
                         chunks=(rays.chunks[0],))
