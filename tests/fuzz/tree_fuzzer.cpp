// Fuzzes the list constructor and the queries of every strategy: raw doubles (NaN,
// infinities, huge and denormal values), faces of 0 to 5 arbitrary indices, any ray.
// Every input must end in an answer or a std::exception.
#include <kdtree/KDTree.h>
#include <kdtree/Log.h>

#include <cstdint>
#include <cstring>
#include <exception>

namespace {

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    // A read that does not fit consumes nothing and leaves out untouched, so callers set a default
    // first: byte() then gives 0 and a raw coordinate 0.0.
    bool take(void* out, std::size_t bytes) {
        if (size < bytes) return false;
        std::memcpy(out, data, bytes);
        data += bytes;
        size -= bytes;
        return true;
    }
    std::uint8_t byte() {
        std::uint8_t value = 0;
        take(&value, 1);
        return value;
    }
    // Mostly small grid values, sometimes raw bits: both reach the interesting paths.
    double coordinate() {
        const std::uint8_t kind = byte();
        // Gives half steps from -2.0 to 5.5: kind 37 has remainder 5, so (5 - 4) * 0.5 = 0.5.
        // Used-up input reads as kind 0 and gives -2.0.
        if (kind < 200) return static_cast<double>(static_cast<int>(kind % 16) - 4) * 0.5;
        double raw = 0;
        take(&raw, sizeof raw);
        return raw;
    }
    kdtree::Point point() { return {coordinate(), coordinate(), coordinate()}; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kdtree::getLogger()->set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader input{data, size};
    const auto algorithm = static_cast<kdtree::PlaneSelectionAlgorithm::Algorithm>(input.byte() % 4);
    const std::size_t vertexCount = input.byte() % 24;
    const std::size_t faceCount = input.byte() % 24;
    std::vector<kdtree::Point> vertices;
    for (std::size_t i = 0; i < vertexCount; ++i) vertices.push_back(input.point());
    kdtree::KDTree::Faces faces;
    for (std::size_t i = 0; i < faceCount; ++i) {
        std::vector<std::size_t> face(input.byte() % 6);
        for (std::size_t& index : face) {
            const std::uint8_t raw = input.byte();
            // Adding 2 lets the index run past the last vertex and keeps the divisor above zero
            // when there are no vertices: with 3 vertices, raw 8 gives 8 % 5 = 3, one past the
            // end. From 250 up the index lies near the top of size_t.
            index = raw < 250 ? raw % (vertexCount + 2) : static_cast<std::size_t>(-1) - raw;
        }
        faces.push_back(face);
    }
    try {
        kdtree::KDTree tree(vertices, faces, algorithm);
        for (int query = 0; query < 4 && input.size > 0; ++query) {
            const kdtree::Point origin = input.point();
            const kdtree::Point ray = input.point();
            // A query that throws is caught here, so the remaining queries still run on the same
            // tree.
            try {
                kdtree::IntersectionSet hits;
                tree.getIntersections(origin, ray, hits);
                // A trap is no exception, so the handlers cannot swallow a disagreement between
                // the two queries.
                if (hits.size() != tree.countIntersections(origin, ray)) __builtin_trap();
            } catch (const std::exception&) {
            }
        }
        if (input.byte() % 2 == 0) tree.prebuildTree();
    } catch (const std::exception&) {
    }
    return 0;
}
