#pragma once

#include <kdtree/Box.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kdtree {

// Kernels compiled for several instruction sets (Highway's targets: AVX-512, AVX2 with FMA, SSE4,
// and portable code everywhere), the widest the processor has chosen when the module loads.

// Triangles for the single-precision pre-test, a row per coordinate: the edges e1 = p1 - p0,
// e2 = p2 - p0 and the origin's offset s = origin - p0, each computed in double precision (the
// very values the exact test computes) and then rounded to single. The triangles of one step of a
// leaf search fit: its four hierarchy leaves hold at most 16 triangles each.
struct PreTestTriangles {
    static constexpr std::size_t capacity = 64;
    // Room to the next multiple of the widest vector (AVX-512's 16 lanes): the kernels' masked
    // loads of the last vector stay within the rows.
    static constexpr std::size_t padding = 16;

    void add(const Point& origin, const Point& p0, const Point& p1, const Point& p2) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            rows[axis][count] = static_cast<float>(p1[axis] - p0[axis]);
            rows[3 + axis][count] = static_cast<float>(p2[axis] - p0[axis]);
            rows[6 + axis][count] = static_cast<float>(origin[axis] - p0[axis]);
        }
        ++count;
    }
    std::size_t size() const { return count; }
    void clear() { count = 0; }

    alignas(64) std::array<std::array<float, capacity + padding>, 9> rows;
    std::size_t count = 0;
};

// Bit i is set unless the ray (its direction with largest component in [1, 2), as Ray's) surely
// misses triangle i in the exact test, rayHitsTriangle: a set bit means "test it exactly". The
// pre-test is conservative: every triangle the exact test hits keeps its bit, for every input,
// and a triangle whose values single precision cannot hold (coordinates or products out of its
// range, NaN) always keeps it. The bits are the same on every target.
std::uint64_t preTestTriangles(const Point& direction, const PreTestTriangles& triangles);

// The instruction set the kernels run on ("AVX2", "SSE4", "EMU128", ...).
const char* wideKernelTarget();
// Whether that set is AVX2 or wider: the walks of wide hierarchies then run their AVX2 build.
bool wideKernelsRunAvx2();

// For tests: the targets this build compiled and this processor runs, and a way to force one
// (0 returns to the processor's best). Every target gives the same answers; forcing one only
// changes the speed, and holds for the whole process.
std::vector<std::int64_t> wideKernelTargets();
void forceWideKernelTarget(std::int64_t target);
const char* wideKernelTargetName(std::int64_t target);
// The same by name ("" for the processor's best); false, and nothing forced, for a name that is
// not among wideKernelTargets().
bool forceWideKernelTarget(std::string_view name);

}  // namespace kdtree
