"""Seeded benchmark meshes as numpy arrays: noisy spheres, terrains and triangle soups."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "demo"))
import meshgen  # noqa: E402


def noisy_sphere(subdivisions: int, noise: float = 0.01, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """A closed surface of 20 * 4^subdivisions triangles: a subdivided icosahedron, radial noise."""
    vertices, faces = meshgen.icosphere(0)
    v = np.array(vertices, dtype=float)
    f = np.array(faces, dtype=np.int64)
    for _ in range(subdivisions):
        edges = np.sort(np.concatenate([f[:, [0, 1]], f[:, [1, 2]], f[:, [2, 0]]]), axis=1)
        unique, inverse = np.unique(edges, axis=0, return_inverse=True)
        midpoints = len(v) + inverse.reshape(3, -1).T
        v = np.vstack([v, (v[unique[:, 0]] + v[unique[:, 1]]) / 2])
        a, b, c = f.T
        ab, bc, ca = midpoints.T
        f = np.concatenate([np.stack(t, axis=1) for t in ((a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca))])
    v /= np.linalg.norm(v, axis=1)[:, None]
    v *= 1 + noise * np.random.default_rng(seed).standard_normal((len(v), 1))
    return v, f


def terrain(triangles: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """A height field over the unit square with about `triangles` triangles."""
    side = max(2, int(round((triangles / 2) ** 0.5)) + 1)
    x, y = np.meshgrid(np.linspace(0, 1, side), np.linspace(0, 1, side), indexing="ij")
    rng = np.random.default_rng(seed)
    z = sum(rng.uniform(0.02, 0.1) * np.sin(rng.uniform(1, 12) * x + rng.uniform(0, 6)) *
            np.cos(rng.uniform(1, 12) * y + rng.uniform(0, 6)) for _ in range(6))
    v = np.stack([x.ravel(), y.ravel(), z.ravel()], axis=1)
    index = np.arange(side * side).reshape(side, side)
    a, b, c, d = index[:-1, :-1].ravel(), index[1:, :-1].ravel(), index[1:, 1:].ravel(), index[:-1, 1:].ravel()
    f = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)])
    return v, f


def soup(triangles: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """Random small triangles at a constant density in a cube."""
    rng = np.random.default_rng(seed)
    extent = 100.0 * (triangles / 100_000) ** (1 / 3)
    centres = rng.uniform(0, extent, (triangles, 1, 3))
    v = (centres + rng.uniform(-1, 1, (triangles, 3, 3))).reshape(-1, 3)
    return v, np.arange(3 * triangles).reshape(triangles, 3)


def make(kind: str, size: int, noise: float = 0.01) -> tuple[np.ndarray, np.ndarray]:
    """The benches' meshes by name: "sphere" (size: subdivisions), "terrain" or "soup" (size: triangles)."""
    if kind == "sphere":
        return noisy_sphere(size, noise)
    return terrain(size) if kind == "terrain" else soup(size)


def rays(vertices: np.ndarray, count: int, seed: int = 1) -> tuple[np.ndarray, np.ndarray]:
    """Rays from outside the mesh's box towards random points inside it."""
    rng = np.random.default_rng(seed)
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    centre, size = (low + high) / 2, np.maximum(high - low, 1e-9)
    direction = rng.standard_normal((count, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    origins = centre + direction * np.linalg.norm(size) * 1.5
    targets = low + rng.uniform(0.1, 0.9, (count, 3)) * size
    return origins, targets - origins


def random_rays(v: np.ndarray, count: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """Rays from random points in the mesh's box (somewhat enlarged) in uniformly random directions."""
    rng = np.random.default_rng(seed)
    low, high = v.min(axis=0), v.max(axis=0)
    centre, size = (low + high) / 2, (high - low) * 1.2
    return centre + (rng.random((count, 3)) - 0.5) * size, rng.standard_normal((count, 3))
