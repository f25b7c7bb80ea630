/*
 * Checks the input of ray queries: coordinates, directions, batch sizes and distance limits. A
 * check returns silently on success and throws std::invalid_argument at the first fault, with a
 * text that starts with "KDTree: ". The batch checks add the row at fault through rowError, and
 * checkBatch reuses the single-ray check for each of its rows.
 */
#include <kdtree/RayBatch.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kdtree {

bool isFinite(const Point& point) {
    return std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2]);
}

// Default stream precision rounds to six significant digits, so 1234567 prints as 1.23457e+06.
std::string pointText(const Point& point) {
    std::ostringstream text;
    text << "(" << point[0] << ", " << point[1] << ", " << point[2] << ")";
    return text.str();
}

void validateRay(const Point& origin, const Point& ray) {
    if (!isFinite(origin) || !isFinite(ray))
        throw std::invalid_argument("KDTree: origin " + pointText(origin) + " and ray " + pointText(ray) +
                                    " must have finite coordinates");
    // Negative zeros count as zero here, while a tiny nonzero component is enough to pass.
    if (ray[0] == 0 && ray[1] == 0 && ray[2] == 0)
        throw std::invalid_argument("KDTree: the ray direction must not be the zero vector");
}

namespace {

// An error about one row of a batch, named by its row.
std::invalid_argument rowError(std::size_t row, const std::string& what) {
    return std::invalid_argument("KDTree: row " + std::to_string(row) + ": " + what);
}

}  // namespace

// For 5 rays, 1 or 5 origins pass and 3 throw; a lone origin serves each ray.
void checkBatch(std::span<const Point> origins, std::span<const Point> rays) {
    if (origins.size() != 1 && origins.size() != rays.size())
        throw std::invalid_argument("KDTree: " + std::to_string(origins.size()) + " origins for " +
                                    std::to_string(rays.size()) + " rays; give one origin, or one per ray");
    for (std::size_t i = 0; i < rays.size(); ++i) {
        try {
            validateRay(rowFor(origins, i), rays[i]);
        } catch (const std::invalid_argument& error) {
            // Drops the prefix validateRay wrote, as rowError puts its own in front. Both must
            // keep the same prefix, or the cut removes the wrong characters.
            throw rowError(i, std::string(error.what()).substr(std::string("KDTree: ").size()));
        }
    }
}

void checkPoints(std::span<const Point> points) {
    for (std::size_t i = 0; i < points.size(); ++i)
        if (!isFinite(points[i])) throw rowError(i, "point " + pointText(points[i]) + " must have finite coordinates");
}

void checkNonNegative(double value, const char* name) {
    // Written as a negation so that NaN, which fails every comparison, is refused too.
    if (!(value >= 0)) {
        std::ostringstream text;
        text << "KDTree: " << name << " " << value << " must be a number from 0 to infinity";
        throw std::invalid_argument(text.str());
    }
}

// The row named in an error is the limit's index, counted from 0, so a bad limit shared by all
// rays is reported as row 0.
void checkRayLimits(std::span<const double> limits, std::size_t rayCount) {
    if (limits.size() != 1 && limits.size() != rayCount)
        throw std::invalid_argument("KDTree: " + std::to_string(limits.size()) + " values of tMax for " +
                                    std::to_string(rayCount) + " rays; give one, or one per ray");
    for (std::size_t i = 0; i < limits.size(); ++i) {
        // Infinity is no limit; a NaN or a negative limit is no distance at all.
        if (!(limits[i] >= 0)) {
            std::ostringstream text;
            text << "tMax " << limits[i] << " must be a number from 0 to infinity";
            throw rowError(i, text.str());
        }
    }
}

}  // namespace kdtree
