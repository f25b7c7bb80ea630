// The walk of wide hierarchies, compiled twice: for the x86-64 baseline (two-lane SSE2, where the
// eight-lane arithmetic takes two steps) and for AVX2 (a step), the latter chosen at run time
// where the processor has it. Both make the same operations in the same order, no multiply-add
// fused (this file is built without contraction, and AVX2 alone brings no FMA), so they give the
// same bits; the tests hold every query to that on both.
#include <kdtree/WideKernels.h>
#include <kdtree/WideLayout.h>
#include <kdtree/WideWalk.h>

// The walks are instantiated at the end of this file, where GCC warns again of eight-lane values
// between inline helpers (WideWalk.h): every such call is inlined.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kdtree {

namespace {

template <typename Keeper>
bool walkBaseline(const WideHierarchy& hierarchy, const Ray& ray, Keeper& keeper) {
    return walkWideHierarchy(hierarchy, ray, keeper);
}

#if defined(__x86_64__)
template <typename Keeper>
[[gnu::target("avx2")]] bool walkAvx2(const WideHierarchy& hierarchy, const Ray& ray, Keeper& keeper) {
    return walkWideHierarchy(hierarchy, ray, keeper);
}
#endif

}  // namespace

template <typename Keeper>
WideWalk<Keeper> wideWalkInUse() {
#if defined(__x86_64__)
    if (wideKernelsRunAvx2()) return &walkAvx2<Keeper>;
#endif
    return &walkBaseline<Keeper>;
}

template WideWalk<AllPoints> wideWalkInUse<AllPoints>();
template WideWalk<AllRecords> wideWalkInUse<AllRecords>();
template WideWalk<NearestHit> wideWalkInUse<NearestHit>();
template WideWalk<AnyHit> wideWalkInUse<AnyHit>();
template WideWalk<ClearParity> wideWalkInUse<ClearParity>();

}  // namespace kdtree
