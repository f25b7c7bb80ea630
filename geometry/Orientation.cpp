#include <kdtree/Orientation.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kdtree {

namespace {

// A nonoverlapping expansion: the exact sum of its components, smallest first.
class Expansion {
public:
    // Adds a * b exactly.
    void addProduct(double a, double b) {
        const double product = a * b;
        add(std::fma(a, b, -product));
        add(product);
    }
    // Adds a * b * c exactly.
    void addProduct(double a, double b, double c) {
        const double high = a * b;
        const double low = std::fma(a, b, -high);
        addProduct(high, c);
        addProduct(low, c);
    }
    bool isZero() const { return sign() == 0; }
    // The sum's sign: its largest component's (components do not overlap).
    int sign() const {
        for (auto component = components.rbegin(); component != components.rend(); ++component)
            if (*component != 0) return *component > 0 ? 1 : -1;
        return 0;
    }

private:
    // Shewchuk's GROW-EXPANSION, built on the error-free TWO-SUM.
    void add(double value) {
        for (double& component : components) {
            const double sum = component + value;
            const double bVirtual = sum - component;
            const double aVirtual = sum - bVirtual;
            const double error = (component - aVirtual) + (value - bVirtual);
            component = error;
            value = sum;
        }
        components.push_back(value);
    }
    std::vector<double> components;
};

constexpr double epsilon = std::numeric_limits<double>::epsilon() / 2;  // 2^-53

}  // namespace

// The three 2-D orientations of the projections, each as a sum of exact products.
bool collinear(const Point& a, const Point& b, const Point& c) {
    for (const auto& [i, j] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{2, 0}}) {
        Expansion determinant;
        determinant.addProduct(a[i], b[j]);
        determinant.addProduct(-a[i], c[j]);
        determinant.addProduct(b[i], c[j]);
        determinant.addProduct(-b[i], a[j]);
        determinant.addProduct(c[i], a[j]);
        determinant.addProduct(-c[i], b[j]);
        if (!determinant.isZero()) return false;
    }
    return true;
}

namespace {

void addDeterminant3(Expansion& sum, double sign, const Point& p, const Point& q, const Point& r) {
    sum.addProduct(sign * p[0], q[1], r[2]);
    sum.addProduct(-sign * p[0], q[2], r[1]);
    sum.addProduct(-sign * p[1], q[0], r[2]);
    sum.addProduct(sign * p[1], q[2], r[0]);
    sum.addProduct(sign * p[2], q[0], r[1]);
    sum.addProduct(-sign * p[2], q[1], r[0]);
}

}  // namespace

namespace {

// det [a 1; b 1; c 1; d 1] by cofactors of the ones column, every product exact.
Expansion orientationDeterminant(const Point& a, const Point& b, const Point& c, const Point& d) {
    Expansion exact;
    addDeterminant3(exact, -1.0, b, c, d);
    addDeterminant3(exact, 1.0, a, c, d);
    addDeterminant3(exact, -1.0, a, b, d);
    addDeterminant3(exact, 1.0, a, b, c);
    return exact;
}

}  // namespace

int orientation(const Point& a, const Point& b, const Point& c, const Point& d) {
    return orientationDeterminant(a, b, c, d).sign();
}

bool coplanar(const Point& a, const Point& b, const Point& c, const Point& d) {
    // Shewchuk's orient3d filter: a determinant clearly away from zero needs no exact sum.
    const double adx = a[0] - d[0], bdx = b[0] - d[0], cdx = c[0] - d[0];
    const double ady = a[1] - d[1], bdy = b[1] - d[1], cdy = c[1] - d[1];
    const double adz = a[2] - d[2], bdz = b[2] - d[2], cdz = c[2] - d[2];
    const double determinant = adx * (bdy * cdz - bdz * cdy) + bdx * (cdy * adz - cdz * ady) +
                               cdx * (ady * bdz - adz * bdy);
    const double permanent = (std::abs(bdy * cdz) + std::abs(bdz * cdy)) * std::abs(adx) +
                             (std::abs(cdy * adz) + std::abs(cdz * ady)) * std::abs(bdx) +
                             (std::abs(ady * bdz) + std::abs(adz * bdy)) * std::abs(cdx);
    const double errorBound = (7.0 + 56.0 * epsilon) * epsilon * permanent;
    if (std::isfinite(determinant) && std::isfinite(errorBound) && std::abs(determinant) > errorBound) return false;

    return orientationDeterminant(a, b, c, d).isZero();
}

int affineDimension(const std::vector<Point>& unscaled) {
    if (unscaled.empty()) return 0;
    // Scaling by a power of two is exact and keeps the triple products of tiny or huge
    // coordinates from underflowing or overflowing.
    double largest = 0;
    for (const Point& point : unscaled)
        for (const double coordinate : point) largest = std::max(largest, std::abs(coordinate));
    const double scale = largest > 0 && std::isfinite(largest) ? std::ldexp(1.0, -std::ilogb(largest)) : 1.0;
    std::vector<Point> points;
    points.reserve(unscaled.size());
    for (const Point& point : unscaled) points.push_back({point[0] * scale, point[1] * scale, point[2] * scale});
    const Point& a = points.front();
    std::size_t i = 1;
    while (i < points.size() && points[i] == a) ++i;
    if (i == points.size()) return 0;
    const Point& b = points[i];
    while (i < points.size() && collinear(a, b, points[i])) ++i;
    if (i == points.size()) return 1;
    const Point& c = points[i];
    while (i < points.size() && coplanar(a, b, c, points[i])) ++i;
    return i == points.size() ? 2 : 3;
}

}  // namespace kdtree
