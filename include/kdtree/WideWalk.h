#pragma once

#include <kdtree/CompactBox.h>
#include <kdtree/GeometryObject.h>
#include <kdtree/HitKeepers.h>
#include <kdtree/LeafIndex.h>
#include <kdtree/Prefetch.h>
#include <kdtree/Ray.h>
#include <kdtree/WideHierarchy.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// Eight-lane values pass between the walk's inline helpers, which GCC warns would change the ABI
// of a call compiled without AVX; every such call is inlined, and none crosses a file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kdtree {

// One ray's walk through a WideHierarchy, written once over the lane types of the instruction set
// it is compiled for (WideWalks.cpp compiles it for the x86-64 baseline and for AVX2, and picks one
// when the module loads): a node's eight boxes in one pass of eight lanes, a block's four triangles
// in one of four. What the walk keeps of the hits, and how far it looks, is its Keeper's, as for
// every walk (HitKeepers.h).

namespace wide {

using Lanes8 = float __attribute__((vector_size(32)));
using Lanes4 = float __attribute__((vector_size(16)));

// Bit i set where lane i of a comparison's result is true (all ones). On x86-64 a sign-bit mask
// instruction of its baseline (SSE) takes four lanes at once, in either build of the walk: each
// node's boxes and each pair of blocks ask for one, and folding lanes with shuffles instead
// was a twentieth of a coherent ray's walk. Elsewhere, each lane's bit, then the halves folded
// together, a shuffle a step.
using Mask8 = decltype(Lanes8{} < Lanes8{});
using Mask4 = decltype(Lanes4{} < Lanes4{});

[[gnu::always_inline]] inline unsigned bitsOf(Mask4 mask) {
#if defined(__x86_64__)
    return static_cast<unsigned>(__builtin_ia32_movmskps(reinterpret_cast<Lanes4>(mask)));
#else
    Mask4 bits = mask & Mask4{1, 2, 4, 8};
    bits |= __builtin_shufflevector(bits, bits, 2, 3, 0, 1);
    bits |= __builtin_shufflevector(bits, bits, 1, 0, 3, 2);
    return static_cast<unsigned>(bits[0]);
#endif
}

[[gnu::always_inline]] inline unsigned bitsOf(Mask8 mask) {
    const Mask4 low = __builtin_shufflevector(mask, mask, 0, 1, 2, 3);
    const Mask4 high = __builtin_shufflevector(mask, mask, 4, 5, 6, 7);
    return bitsOf(low) | bitsOf(high) << 4;
}

template <typename Lanes>
[[gnu::always_inline]] inline Lanes loadLanes(const float* from) {
    Lanes lanes;
    __builtin_memcpy(&lanes, from, sizeof(Lanes));
    return lanes;
}

// |x| and x with the sign of `by` applied, lane by lane, by their sign bits (exact; a NaN stays NaN).
template <typename Lanes>
[[gnu::always_inline]] inline Lanes absolute(Lanes x) {
    using Bits = decltype(x < x);
    return reinterpret_cast<Lanes>(reinterpret_cast<Bits>(x) & 0x7fffffff);
}

template <typename Lanes>
[[gnu::always_inline]] inline Lanes flipped(Lanes x, Lanes by) {
    using Bits = decltype(x < x);
    return reinterpret_cast<Lanes>(reinterpret_cast<Bits>(x) ^ (reinterpret_cast<Bits>(by) & ~0x7fffffff));
}

template <typename Lanes>
[[gnu::always_inline]] inline Lanes larger(Lanes a, Lanes b) {
    return a < b ? b : a;
}

// The ray as the pre-test takes it: its origin in the hierarchy's frame and its direction (largest
// component in [1, 2), Ray), rounded to single precision, and the magnitudes the bound needs.
struct PreTestRay {
    PreTestRay(const Ray& ray, const BoxFrame& frame) {
        const Point local = frame.local(ray.origin);
        for (const Direction axis : allDirections) {
            origin[axis] = static_cast<float>(local[axis]);
            direction[axis] = static_cast<float>(ray.direction[axis]);
            originSize = std::max(originSize, std::abs(origin[axis]));
            directionSize = std::max(directionSize, std::abs(direction[axis]));
        }
        // Without a frame (a mesh past 2^1000 in extent) nothing is thrown out.
        active = frame.isFitted();
    }

    std::array<float, 3> origin{};
    std::array<float, 3> direction{};
    float originSize = 0;
    float directionSize = 0;
    bool active = true;
};

// Bit i is set unless the ray surely misses triangle i of the block in the object test
// (rayHitsTriangle): a set bit means "test it exactly". Conservative for every input: a triangle
// the object test hits keeps its bit, and so does one whose values single precision cannot hold.
//
// The object test forms, from e1, e2, s = origin - p0 and the ray d (all double):
//   P = d x e2, D = e1 . P, A = s . P, Q = s x e1, B = d . Q, T = e2 . Q
// and hits where u = A/D >= 0, w = B/D >= 0, u + w <= 1, t = T/D > 0 (beyond tests that only
// reject). Here the same sums are formed in single precision, in the frame's units (a power of two
// times the object test's lengths, which changes no sign or ratio), from e1, e2 and d rounded to
// single (by 2^-24 of each) and from s = origin - p0 taken of the rounded origin and corner. Each
// sum has six products of three factors, and each factor is at most the max norm of its vector:
// E1, E2, S (the computed s), Dm. Against the object test's own value X_d, the value X_f differs by
//   eX <= 6 a b (2^-19 c) + 6 a b 1.01 Delta + 2^-140 (1 + L^2)   (a, b, c: the norms of its factors)
// - 2^-19 of the products: the rounding of the inputs (2^-24 each) and of the five operations of a
//   sum (2^-24 each) is below 8 * 2^-24 = 2^-21 of them, the double's own rounding far below, and
//   the bound's own rounding a few 2^-24 of itself; 2^-19 covers them all with room.
// - Delta: how far the computed s may lie from s_d. The origin and the corner each round by 2^-24
//   of their size (after the frame's subtraction, which rounds by 2^-53), and their difference by
//   2^-24 of itself; 2^-22 (|origin| + |p0| + |s|) (max norms) covers them all. Each of a sum's
//   three terms with a factor of s then moves by at most 2 a b Delta (two products), 1.01 covering
//   the other factors' own rounding in that product.
// - 2^-140 (1 + L^2), L the largest factor (at least 2): underflow, which rounds absolutely, not
//   relatively: a factor or a partial product below single's normal range is off by up to 2^-150,
//   which the other factors (each at most L) multiply. It is taken as 2^-125 + 2^-139 L^2, more
//   than that even after its own rounding, and a normal number: a subnormal one, as 2^-140 times a
//   small value is, costs x86 processors a microcode assist in every operation that meets it, and
//   that was a fifth of a walk's time.
// Past single's range, an input or product is infinite and its bound too, and every comparison
// below is false: the triangle passes. So does one with a NaN.
//
// A triangle is thrown out only where the signs settle the object test's answer:
// - D's sign is known where |D_f| > eD; otherwise the ray is near the plane's direction, or the
//   triangle's values are out of single precision, and the object test decides.
// - With sg the sign of D: sg A_f < -2 eA makes A_d opposite to D_d and at least eA in size, so
//   that u = A_d / D_d is negative and does not underflow to -0 (D is below 2^130 and eA at least
//   2^-140): the object test finds u < 0. Likewise w < 0 from B, and t < 0 (or -0, still no hit:
//   the test asks t |d| > 1e-14 of a size that is not 0 here) from sg T_f < -eT.
// - u <= 1 in the object test means A_d / D_d <= 1 + 2^-53 (rounding to nearest), and
//   u + w <= 1 means (A_d + B_d) / D_d <= 1 + 2^-51 (the quotients and their sum each round by
//   2^-53). The pre-test rejects sg A_f > |D_f| (1 + 2^-20) + 2 (eA + eD), and the same with
//   A_f + B_f and eA + eB + eD: the margin of 2^-20 |D| and of twice the errors exceeds the
//   object test's 2^-51 and the rounding of these few single-precision sums (2^-24 each).
// Signs are taken as seen from D's side by flipping sign bits, which is exact.
// No operation is fused: the walks are built without contraction, so every instruction set gives
// the same bits.
//
// Written over the rows' lanes: a block's four, or two blocks' eight side by side (row(r) gives
// row r of them).
template <typename Lanes, typename Rows>
[[gnu::always_inline]] inline unsigned survivors(const PreTestRay& ray, const Rows& row) {
    constexpr unsigned all = (1u << (sizeof(Lanes) / sizeof(float))) - 1;
    if (!ray.active) return all;
    const Lanes dx = Lanes{} + ray.direction[0], dy = Lanes{} + ray.direction[1], dz = Lanes{} + ray.direction[2];
    const Lanes p0x = row(0), p0y = row(1), p0z = row(2);
    const Lanes e1x = row(3), e1y = row(4), e1z = row(5);
    const Lanes e2x = row(6), e2y = row(7), e2z = row(8);
    const Lanes sx = ray.origin[0] - p0x, sy = ray.origin[1] - p0y, sz = ray.origin[2] - p0z;
    // The object test's values, in its order of operations.
    const Lanes px = dy * e2z - dz * e2y, py = dz * e2x - dx * e2z, pz = dx * e2y - dy * e2x;
    const Lanes det = e1x * px + e1y * py + e1z * pz;
    const Lanes a = px * sx + py * sy + pz * sz;
    const Lanes qx = sy * e1z - sz * e1y, qy = sz * e1x - sx * e1z, qz = sx * e1y - sy * e1x;
    const Lanes b = qx * dx + qy * dy + qz * dz;
    const Lanes t = qx * e2x + qy * e2y + qz * e2z;
    // The norms of the factors, and the bounds.
    const Lanes e1 = larger(larger(absolute(e1x), absolute(e1y)), absolute(e1z));
    const Lanes e2 = larger(larger(absolute(e2x), absolute(e2y)), absolute(e2z));
    const Lanes s = larger(larger(absolute(sx), absolute(sy)), absolute(sz));
    const Lanes corner = larger(larger(absolute(p0x), absolute(p0y)), absolute(p0z));
    const Lanes d = Lanes{} + ray.directionSize;
    const Lanes delta = 0x1p-22f * ((ray.originSize + corner) + s);
    const Lanes largest = larger(larger(larger(e1, e2), s + delta), Lanes{} + 2.0f);
    const Lanes floor = 0x1p-125f * (1.0f + largest * largest * 0x1p-14f);
    const Lanes withS = 0x1p-19f * s + 1.01f * delta;
    const Lanes eDet = 6.0f * (e1 * d * e2 * 0x1p-19f) + floor;
    const Lanes eA = 6.0f * (d * e2 * withS) + floor;
    const Lanes eB = 6.0f * (d * e1 * withS) + floor;
    const Lanes eT = 6.0f * (e2 * e1 * withS) + floor;
    // Signs as seen from D's side.
    const Lanes absDet = absolute(det);
    const Lanes sa = flipped(a, det), sb = flipped(b, det), st = flipped(t, det);
    const Lanes reach = absDet * (1.0f + 0x1p-20f);
    auto reject = (sa < -2.0f * eA) | (sb < -2.0f * eB) | (st < -eT) | (sa > reach + 2.0f * (eA + eDet)) |
                  (sa + sb > reach + 2.0f * ((eA + eB) + eDet));
    reject &= absDet > eDet;
    return ~bitsOf(reject) & all;
}

// The pre-test of a block's four triangles (bit i: lane i), and of two blocks' eight (bits 0 to 3
// the first's, 4 to 7 the second's) in one pass of eight lanes.
template <typename Lanes>
[[gnu::always_inline]] inline unsigned blockSurvivors(const PreTestRay& ray, const WideHierarchy::Block& block) {
    return survivors<Lanes>(ray, [&](std::size_t r) __attribute__((always_inline)) {
        return loadLanes<Lanes>(block.rows[r].data());
    });
}

[[gnu::always_inline]] inline unsigned blockPairSurvivors(const PreTestRay& ray, const WideHierarchy::Block& first,
                                                          const WideHierarchy::Block& second) {
    return survivors<Lanes8>(ray, [&](std::size_t r) __attribute__((always_inline)) {
        return __builtin_shufflevector(loadLanes<Lanes4>(first.rows[r].data()), loadLanes<Lanes4>(second.rows[r].data()),
                                       0, 1, 2, 3, 4, 5, 6, 7);
    });
}

// The children of `node` the ray meets within its range, as bits, and where it enters each
// (`entries`, in the frame's parameters, as QuadRay measures them), unless keepEntries is false:
// a walk that never narrows its range has no use for them.
template <typename Lanes, bool keepEntries = true>
[[gnu::always_inline]] inline unsigned meetChildren(const QuadRay& ray, const WideHierarchy::Node& node,
                                                    std::array<float, WideHierarchy::width>& entries) {
    static_assert(sizeof(Lanes) == sizeof(entries));
    const unsigned used = (1u << node.lanes) - 1;
    Lanes entry = Lanes{} + ray.tMin;
    if (ray.everything) {
        if constexpr (keepEntries) __builtin_memcpy(entries.data(), &entry, sizeof(entries));
        return used;
    }
    const auto lowerAt = [&](std::size_t axis) __attribute__((always_inline)) {
        return loadLanes<Lanes>(node.lower[axis].data());
    };
    const auto upperAt = [&](std::size_t axis) __attribute__((always_inline)) {
        return loadLanes<Lanes>(node.upper[axis].data());
    };
    Lanes exit = Lanes{} + ray.tMax;
    const auto met = detail::slabsClip<Lanes>(ray, lowerAt, upperAt, entry, exit);
    if constexpr (keepEntries) __builtin_memcpy(entries.data(), &entry, sizeof(entries));
    return bitsOf(met) & used;
}

// Asks for every line of the node or block a reference names.
[[gnu::always_inline]] inline void prefetchReference(WideHierarchy::Reference reference) {
    if (WideHierarchy::isLeaf(reference))
        prefetchLines(&WideHierarchy::block(reference), sizeof(WideHierarchy::Block));
    else
        prefetchLines(&WideHierarchy::node(reference), sizeof(WideHierarchy::Node));
}

}  // namespace wide

// Walks `ray` through `hierarchy`, handing `keeper` the hit of every triangle whose box it meets
// and whose pre-test it passes (the object test's own, on the mesh's vertices), nearer boxes first
// for a keeper that narrows, and passing boxes the ray enters only beyond keeper.reach(). Returns
// false where the keeper was done before the walk's end.
template <typename Keeper>
[[gnu::always_inline]] inline bool walkWideHierarchy(const WideHierarchy& hierarchy, const Ray& ray, Keeper& keeper) {
    using namespace wide;
    using Reference = WideHierarchy::Reference;
    if (hierarchy.empty()) return true;
    const BoxFrame& frame = hierarchy.frame();
    QuadRay quad(ray, frame, RayRange{0.0, keeper.reach()});
    const PreTestRay preTest(ray, frame);
    // The object test of lane `lane` of `block`, its hit or the triangle itself handed to the keeper.
    const auto test = [&](const WideHierarchy::Block& block, unsigned lane) __attribute__((always_inline)) {
        const Point& p0 = hierarchy.corner(block, lane, 0);
        const Point& p1 = hierarchy.corner(block, lane, 1);
        const Point& p2 = hierarchy.corner(block, lane, 2);
        if constexpr (ExaminesEveryTest<Keeper>) {
            keeper.examine(ray, p0, p1, p2, block.objects[lane]);
        } else if (const auto hit = rayHitsTriangle(ray.origin, ray.direction, p0, p1, p2)) {
            const ObjectHit found{hit->point, hit->t, block.objects[lane]};
            if constexpr (KeepsTestedTriangles<Keeper>)
                keeper.keep(found, *hit, p0, p1, p2);
            else
                keeper.keep(found);
        }
    };
    // A keeper that takes its hits in any order has its survivors tested a while after the
    // pre-test passed them, their vertices (asked for meanwhile, each a load of its own in the
    // mesh's list) on their way while the walk goes on; one that narrows has each tested at once.
    struct Survivor {
        const WideHierarchy::Block* block;
        unsigned lane;
    };
    constexpr std::size_t held = Keeper::nearFirst ? 1 : 16;
    std::array<Survivor, held> survivors;
    std::size_t survivorCount = 0;
    const auto testSurvivors = [&]() __attribute__((always_inline)) {
        for (std::size_t i = 0; i < survivorCount; ++i) test(*survivors[i].block, survivors[i].lane);
        survivorCount = 0;
    };
    // A leaf's survivors of the pre-test (`passed`), tested; false once the keeper is done.
    const auto testPassed = [&](const WideHierarchy::Block& block, unsigned passed) __attribute__((always_inline)) {
        if constexpr (Keeper::nearFirst) {
            // The range is narrowed only where the reach moved: most blocks have no survivor, and
            // most survivors no hit (narrowing after every block was a twentieth of a first hit's walk).
            if (passed == 0) return true;
            const double reach = keeper.reach();
            for (; passed != 0; passed &= passed - 1) test(block, static_cast<unsigned>(std::countr_zero(passed)));
            if (keeper.done()) return false;
            if (Keeper::narrows && keeper.reach() != reach) quad.narrow(frame, keeper.reach());
            return true;
        }
        for (; passed != 0; passed &= passed - 1) {
            const auto lane = static_cast<unsigned>(std::countr_zero(passed));
            for (std::size_t k = 0; k < 3; ++k) __builtin_prefetch(hierarchy.cornerAddress(block, lane, k));
            if (survivorCount == held) testSurvivors();
            survivors[survivorCount++] = Survivor{&block, lane};
        }
        return true;
    };
    const auto present = [](Reference leaf) { return (1u << WideHierarchy::triangleCount(leaf)) - 1; };
    const auto testLeaf = [&](Reference leaf) __attribute__((always_inline)) {
        const WideHierarchy::Block& block = WideHierarchy::block(leaf);
        return testPassed(block, blockSurvivors<Lanes4>(preTest, block) & present(leaf));
    };
    // Two leaves, their blocks pre-tested in one pass of the eight lanes; the first's survivors
    // first, the second's only where secondStillMet() (asked once the first's are tested).
    const auto testLeafPair = [&](Reference firstLeaf, Reference secondLeaf, const auto& secondStillMet)
                                  __attribute__((always_inline)) {
        const WideHierarchy::Block& first = WideHierarchy::block(firstLeaf);
        const WideHierarchy::Block& second = WideHierarchy::block(secondLeaf);
        const unsigned passed = blockPairSurvivors(preTest, first, second);
        if (!testPassed(first, passed & present(firstLeaf))) return false;
        return !secondStillMet() || testPassed(second, (passed >> 4) & present(secondLeaf));
    };
    const auto always = [] { return true; };
    // (Held survivors are left only by keepers that never stop early: every return before the
    // walk's end is of a keeper that narrows, which holds none.)
    if (WideHierarchy::isLeaf(hierarchy.root())) {
        const bool whole = testLeaf(hierarchy.root());
        testSurvivors();
        return whole;
    }
    struct Entry {
        Reference reference;
        float entry;
    };
    std::array<Entry, WideHierarchy::stackSize> stack;
    std::size_t size = 0;
    // A keeper that takes its hits in any order takes inner nodes first in, first out, from a ring:
    // a node's children are then asked for a whole level before they are walked. Taken from the
    // stack, the child pushed last is walked next and waits the whole latency of its lines (most of
    // a lone ray's walk on a mesh too large for the caches). Where the ring has no room for a node's
    // children they go on the stack, which is walked depth first, and emptied, before the ring is
    // taken from again: it only ever fills from empty, from one node, so its bound holds.
    constexpr std::size_t ringSize = 64;
    std::array<Reference, ringSize> ring;
    std::size_t ringBegin = 0, ringEnd = 0;
    if constexpr (Keeper::nearFirst)
        stack[size++] = Entry{hierarchy.root(), -std::numeric_limits<float>::infinity()};
    else
        ring[ringEnd++] = hierarchy.root();
    // A keeper that takes its hits in any order has the leaves it meets tested a few nodes later,
    // as their survivors are: a block tested as soon as its node is met waits the whole latency of
    // its lines, and on a mesh too large for the caches that was most of a lone ray's walk. Meanwhile
    // they are in a ring of their own (at most `waitingLeaves` before a node, and a node adds eight).
    constexpr std::size_t waitingLeaves = 16;
    std::array<Reference, 32> waiting;
    static_assert(waitingLeaves + WideHierarchy::width <= waiting.size());
    std::size_t waitingBegin = 0, waitingEnd = 0;
    const auto testOldestWaiting = [&]() __attribute__((always_inline)) {
        testLeafPair(waiting[waitingBegin % waiting.size()], waiting[(waitingBegin + 1) % waiting.size()], always);
        waitingBegin += 2;
    };
    bool fromRing = false;  // whether the node walked came from the ring
    while (true) {
        Entry next;
        if (size > 0) {
            next = stack[--size];
            fromRing = false;
        } else if (!Keeper::nearFirst && ringEnd != ringBegin) {
            next = Entry{ring[ringBegin++ % ringSize], 0.0f};
            fromRing = true;
        } else {
            break;
        }
        // Entered beyond the reach: nothing in it can change the answer any more. Only a keeper
        // that narrows has a reach short of where the hierarchy's box ends.
        if (Keeper::narrows && next.entry > quad.tMax) continue;
        if (WideHierarchy::isLeaf(next.reference)) {
            if (!testLeaf(next.reference)) return false;
            continue;
        }
        const WideHierarchy::Node& node = WideHierarchy::node(next.reference);
        std::array<float, WideHierarchy::width> entries;
        const unsigned met = meetChildren<Lanes8, Keeper::narrows>(quad, node, entries);
        if constexpr (Keeper::nearFirst) {
            // The met children by entry, nearest first, where the reach narrows (else as their lanes
            // come). The leaves are tested at once in that order, two blocks a pre-test, up to the
            // first entered beyond the reach as their hits narrow it (those after it lie beyond too:
            // on the noisy spheres' random rays, a twentieth of the blocks and survivors); the inner
            // children go on the stack, the farthest first, so that the nearest is taken next.
            std::array<std::uint8_t, WideHierarchy::width> lanes;
            std::size_t count = 0;
            for (unsigned bits = met; bits != 0; bits &= bits - 1) {
                const auto lane = static_cast<std::uint8_t>(std::countr_zero(bits));
                std::size_t at = count++;
                if constexpr (Keeper::narrows)
                    for (; at > 0 && entries[lanes[at - 1]] > entries[lane]; --at) lanes[at] = lanes[at - 1];
                lanes[at] = lane;
            }
            std::array<std::uint8_t, WideHierarchy::width> leafLanes;
            std::size_t leafCount = 0;
            for (std::size_t i = 0; i < count; ++i)
                if ((node.leafLanes >> lanes[i] & 1) != 0) leafLanes[leafCount++] = lanes[i];
            // As for an inner child entered beyond the reach (a NaN entry passes nothing).
            const auto withinReach = [&](std::size_t i) __attribute__((always_inline)) {
                return !(Keeper::narrows && entries[leafLanes[i]] > quad.tMax);
            };
            for (std::size_t i = 0; i < leafCount && withinReach(i); i += 2) {
                const Reference leaf = WideHierarchy::child(node, leafLanes[i]);
                if (i + 1 == leafCount || !withinReach(i + 1)) {
                    if (!testLeaf(leaf)) return false;
                    break;
                }
                if (!testLeafPair(leaf, WideHierarchy::child(node, leafLanes[i + 1]), [&] { return withinReach(i + 1); }))
                    return false;
            }
            for (std::size_t i = count; i-- > 0;) {
                if ((node.leafLanes >> lanes[i] & 1) != 0) continue;
                if constexpr (Keeper::narrows) {
                    if (entries[lanes[i]] > quad.tMax) continue;
                }
                const Reference child = WideHierarchy::child(node, lanes[i]);
                prefetchReference(child);
                stack[size++] = Entry{child, Keeper::narrows ? entries[lanes[i]] : 0.0f};
            }
        } else {
            // In any order: inner children wait in the ring (or on the stack, above), their lines
            // asked for (where they are entered is not kept: nothing narrows).
            const unsigned inner = met & ~node.leafLanes;
            const bool toRing = fromRing && ringEnd - ringBegin + static_cast<std::size_t>(std::popcount(inner)) <= ringSize;
            for (unsigned bits = inner; bits != 0; bits &= bits - 1) {
                const Reference child = WideHierarchy::child(node, static_cast<unsigned>(std::countr_zero(bits)));
                prefetchReference(child);
                if (toRing)
                    ring[ringEnd++ % ringSize] = child;
                else
                    stack[size++] = Entry{child, 0.0f};
            }
            // The leaves wait too, their lines asked for, and are tested two blocks a pass once
            // more than `waitingLeaves` wait, the oldest first.
            for (unsigned bits = met & node.leafLanes; bits != 0; bits &= bits - 1) {
                const Reference leaf = WideHierarchy::child(node, static_cast<unsigned>(std::countr_zero(bits)));
                prefetchReference(leaf);
                waiting[waitingEnd++ % waiting.size()] = leaf;
            }
            while (waitingEnd - waitingBegin > waitingLeaves) testOldestWaiting();
        }
    }
    if constexpr (!Keeper::nearFirst) {
        while (waitingEnd - waitingBegin >= 2) testOldestWaiting();
        if (waitingEnd != waitingBegin) testLeaf(waiting[waitingBegin % waiting.size()]);
    }
    testSurvivors();
    return true;
}

}  // namespace kdtree

#pragma GCC diagnostic pop
