// Compiled once per Highway target: foreach_target.h includes this file again for each.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "geometry/WideKernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <kdtree/WideKernels.h>

#include <cstddef>
#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace kdtree::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The single-precision pre-test of the Möller–Trumbore test in geometry/RayHits.cpp, a vector of
// triangles at a time.
//
// The exact test forms, from e1, e2, s and the ray d (all double):
//   P = d x e2, D = e1 . P, A = s . P, Q = s x e1, B = d . Q, T = e2 . Q
// and hits where u = A/D >= 0, w = B/D >= 0, u + w <= 1, t = T/D > 0 (beyond more tests that only
// reject). Each of D, A, B, T is a sum of six products of three factors. Here the same sums are
// formed in single precision from the inputs rounded to single. Against the exact test's own
// double value X_d, the single value X_f then differs by at most
//   eX = 2^-19 MX + 2^-140 (1 + L^2),
// where MX is the same sum of the products' absolute values (computed here as well) and L the
// largest input coordinate: the rounding of the three inputs of a product (2^-24 each) and of the
// five operations of a sum (2^-24 each) is below 8 * 2^-24 = 2^-21 of MX, the double's own
// rounding about 2^-50 of it, and MX's own rounding a few 2^-24 of itself; 2^-19 covers them all
// with room. The second term covers underflow, which rounds absolutely, not relatively: a
// coordinate or a partial product below single's normal range is off by up to 2^-150, which the
// other factors (each at most L) multiply; so are the double's own subnormal products, far below.
// Past single's range, an input or product is infinite and its MX too, and every comparison
// below is false: the triangle passes. So does one with a NaN.
//
// A triangle is rejected only where the signs settle the exact test's answer:
// - D's sign is known where |D_f| > eD; otherwise the ray is near the plane's direction, or the
//   triangle's values are out of single precision, and the exact test decides.
// - With sg the sign of D: sg A_f < -2 eA makes A_d opposite to D_d and at least eA in size, so
//   that u = A_d / D_d is negative and does not underflow to -0 (D is below 2^130 and eA at least
//   2^-140): the exact test finds u < 0. Likewise w < 0 from B, and t < 0 (or -0, still no hit:
//   the test asks t |d| > 1e-14 of a size that is not 0 here) from sg T_f < -eT.
// - u <= 1 in the exact test means A_d / D_d <= 1 + 2^-53 (rounding to nearest), and
//   u + w <= 1 means (A_d + B_d) / D_d <= 1 + 2^-51 (the quotients and their sum each round by
//   2^-53). The pre-test rejects sg A_f > |D_f| (1 + 2^-20) + 2 (eA + eD), and the same with
//   A_f + B_f and eA + eB + eD: the margin of 2^-20 |D| and of twice the errors exceeds the
//   exact test's 2^-51 and the rounding of these few single-precision sums (2^-24 each).
// No operation is fused (the file is compiled without contraction), so every target gives the
// same bits.
std::uint64_t PreTest(const float* direction, const float* rows, std::size_t stride, std::size_t count) {
    const hn::ScalableTag<float> df;
    using V = hn::Vec<decltype(df)>;
    const std::size_t lanes = hn::Lanes(df);
    const V dx = hn::Set(df, direction[0]), dy = hn::Set(df, direction[1]), dz = hn::Set(df, direction[2]);
    const V adx = hn::Abs(dx), ady = hn::Abs(dy), adz = hn::Abs(dz);
    const V relative = hn::Set(df, 0x1p-19f);
    // 2^-140 (1 + L^2) is taken as 2^-125 + 2^-139 L^2 (WideWalk.h says why): more, and normal.
    const V absolute = hn::Set(df, 0x1p-125f);
    const V absoluteOfSquare = hn::Set(df, 0x1p-14f);
    const V one = hn::Set(df, 1.0f);
    const V wider = hn::Set(df, 1.0f + 0x1p-20f);
    const V two = hn::Set(df, 2.0f);
    const V sign = hn::SignBit(df);
    std::uint64_t survivors = 0;
    for (std::size_t first = 0; first < count; first += lanes) {
        // The last vector's lanes past the last triangle load as zeros (a triangle of no size,
        // never rejected; its bit is dropped below). Masked loads, not zeros stored first: those
        // stores would wait behind the rows' own, just written.
        const auto present = hn::FirstN(df, count - first);
        const auto row = [&](std::size_t r) { return hn::MaskedLoad(present, df, rows + r * stride + first); };
        const V e1x = row(0), e1y = row(1), e1z = row(2);
        const V e2x = row(3), e2y = row(4), e2z = row(5);
        const V sx = row(6), sy = row(7), sz = row(8);
        // The exact test's values, in its order of operations.
        const V px = hn::Sub(hn::Mul(dy, e2z), hn::Mul(dz, e2y));
        const V py = hn::Sub(hn::Mul(dz, e2x), hn::Mul(dx, e2z));
        const V pz = hn::Sub(hn::Mul(dx, e2y), hn::Mul(dy, e2x));
        const V det = hn::Add(hn::Add(hn::Mul(e1x, px), hn::Mul(e1y, py)), hn::Mul(e1z, pz));
        const V a = hn::Add(hn::Add(hn::Mul(px, sx), hn::Mul(py, sy)), hn::Mul(pz, sz));
        const V qx = hn::Sub(hn::Mul(sy, e1z), hn::Mul(sz, e1y));
        const V qy = hn::Sub(hn::Mul(sz, e1x), hn::Mul(sx, e1z));
        const V qz = hn::Sub(hn::Mul(sx, e1y), hn::Mul(sy, e1x));
        const V b = hn::Add(hn::Add(hn::Mul(qx, dx), hn::Mul(qy, dy)), hn::Mul(qz, dz));
        const V t = hn::Add(hn::Add(hn::Mul(qx, e2x), hn::Mul(qy, e2y)), hn::Mul(qz, e2z));
        // The sums of the same products' absolute values.
        const V ae1x = hn::Abs(e1x), ae1y = hn::Abs(e1y), ae1z = hn::Abs(e1z);
        const V ae2x = hn::Abs(e2x), ae2y = hn::Abs(e2y), ae2z = hn::Abs(e2z);
        const V asx = hn::Abs(sx), asy = hn::Abs(sy), asz = hn::Abs(sz);
        const V mpx = hn::Add(hn::Mul(ady, ae2z), hn::Mul(adz, ae2y));
        const V mpy = hn::Add(hn::Mul(adz, ae2x), hn::Mul(adx, ae2z));
        const V mpz = hn::Add(hn::Mul(adx, ae2y), hn::Mul(ady, ae2x));
        const V mqx = hn::Add(hn::Mul(asy, ae1z), hn::Mul(asz, ae1y));
        const V mqy = hn::Add(hn::Mul(asz, ae1x), hn::Mul(asx, ae1z));
        const V mqz = hn::Add(hn::Mul(asx, ae1y), hn::Mul(asy, ae1x));
        const V largest = hn::Max(hn::Max(hn::Max(hn::Max(ae1x, ae1y), hn::Max(ae1z, ae2x)),
                                          hn::Max(hn::Max(ae2y, ae2z), hn::Max(asx, asy))),
                                  hn::Max(asz, two));
        const V floor = hn::Mul(absolute, hn::Add(one, hn::Mul(hn::Mul(largest, largest), absoluteOfSquare)));
        const auto bound = [&](V mx, V my, V mz, V wx, V wy, V wz) {
            const V sum = hn::Add(hn::Add(hn::Mul(mx, wx), hn::Mul(my, wy)), hn::Mul(mz, wz));
            return hn::Add(hn::Mul(relative, sum), floor);
        };
        const V eDet = bound(mpx, mpy, mpz, ae1x, ae1y, ae1z);
        const V eA = bound(mpx, mpy, mpz, asx, asy, asz);
        const V eB = bound(mqx, mqy, mqz, adx, ady, adz);
        const V eT = bound(mqx, mqy, mqz, ae2x, ae2y, ae2z);
        // Signs as seen from D's side: x * sign(D), exactly, by flipping sign bits.
        const V flip = hn::And(det, sign);
        const V sa = hn::Xor(a, flip), sb = hn::Xor(b, flip), st = hn::Xor(t, flip);
        const V absDet = hn::Abs(det);
        const V reach = hn::Mul(absDet, wider);
        auto reject = hn::Lt(sa, hn::Neg(hn::Mul(two, eA)));
        reject = hn::Or(reject, hn::Lt(sb, hn::Neg(hn::Mul(two, eB))));
        reject = hn::Or(reject, hn::Lt(st, hn::Neg(eT)));
        reject = hn::Or(reject, hn::Gt(sa, hn::Add(reach, hn::Mul(two, hn::Add(eA, eDet)))));
        reject = hn::Or(reject,
                        hn::Gt(hn::Add(sa, sb), hn::Add(reach, hn::Mul(two, hn::Add(hn::Add(eA, eB), eDet)))));
        reject = hn::And(reject, hn::Gt(absDet, eDet));
        std::uint8_t bits[8] = {};
        hn::StoreMaskBits(df, hn::Not(reject), bits);
        std::uint64_t vectorBits = 0;
        for (std::size_t byte = 0; byte < (lanes + 7) / 8; ++byte)
            vectorBits |= std::uint64_t{bits[byte]} << (8 * byte);
        survivors |= vectorBits << first;
    }
    return count == 64 ? survivors : survivors & ((std::uint64_t{1} << count) - 1);
}

std::int64_t Target() { return HWY_TARGET; }

}  // namespace kdtree::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kdtree {

HWY_EXPORT(PreTest);
HWY_EXPORT(Target);

std::uint64_t preTestTriangles(const Point& direction, const PreTestTriangles& triangles) {
    const std::size_t count = triangles.count;
    if (count == 0) return 0;
    const float ray[3] = {static_cast<float>(direction[0]), static_cast<float>(direction[1]),
                          static_cast<float>(direction[2])};
    return HWY_DYNAMIC_DISPATCH(PreTest)(ray, triangles.rows[0].data(), triangles.rows[0].size(), count);
}

const char* wideKernelTarget() { return hwy::TargetName(HWY_DYNAMIC_DISPATCH(Target)()); }

bool wideKernelsRunAvx2() {
#if HWY_ARCH_X86
    // Highway numbers its targets from the best down.
    return HWY_DYNAMIC_DISPATCH(Target)() <= HWY_AVX2;
#else
    return false;
#endif
}

std::vector<std::int64_t> wideKernelTargets() { return hwy::SupportedAndGeneratedTargets(); }

void forceWideKernelTarget(std::int64_t target) {
    hwy::SetSupportedTargetsForTest(target);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
}

const char* wideKernelTargetName(std::int64_t target) { return hwy::TargetName(target); }

bool forceWideKernelTarget(std::string_view name) {
    if (name.empty()) {
        forceWideKernelTarget(0);
        return true;
    }
    for (const std::int64_t target : wideKernelTargets()) {
        if (name != hwy::TargetName(target)) continue;
        forceWideKernelTarget(target);
        return true;
    }
    return false;
}

}  // namespace kdtree
#endif  // HWY_ONCE
