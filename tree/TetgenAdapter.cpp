#include <kdtree/Orientation.h>
#include <kdtree/TetgenAdapter.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace kdtree {

namespace {

const std::string M1 =
    "The mesh was not read because of an error in Tetgen! This could indicate several issues, e. g. issues with the "
    "node assignment like they appear if either no nodes were read in at all or if no assignment was possible.";
const std::string M2 =
    " A second possible issue could be a wrong file order, e.g. the .face file was read before the .node file. In this "
    "case just reverse the parameters in the input file list.";

// TetGen copies the base name and its extension into a buffer of this size.
constexpr std::size_t tetgenFileNameBuffer = 1024;

// Beyond this magnitude TetGen's predicates overflow and tetrahedralize crashes.
constexpr double maxTetgenCoordinate = 1e100;

// TetGen reports its errors by throwing an int; keep the process alive and say so.
[[noreturn]] void rethrowTetgenError(const std::string& baseName) {
    try {
        throw;
    } catch (const std::exception&) {
        throw;
    } catch (int code) {
        throw std::runtime_error(M1 + " TetGen stopped with error code " + std::to_string(code) + " on " + baseName +
                                 ".");
    } catch (...) {
        throw std::runtime_error(M1 + " TetGen stopped with an unknown error on " + baseName + ".");
    }
}

template <typename Step>
void replacingErrors(const std::string& message, Step&& step) {
    try {
        step();
    } catch (...) {
        throw std::runtime_error(message);
    }
}

template <typename Step>
void translatingErrors(const std::string& baseName, Step&& step) {
    try {
        step();
    } catch (...) {
        rethrowTetgenError(baseName);
    }
}

// TetGen's loaders take a writable name and append the extension in a fixed buffer.
void loadFile(const std::string& baseName, const std::string& extension, const std::function<bool(char*)>& loader) {
    if (baseName.size() + 1 + extension.size() + 1 > tetgenFileNameBuffer)
        throw std::runtime_error("TetgenAdapter::getPolyhedralSource(): File path " + baseName + "." + extension +
                                 " is longer than TetGen's limit of " + std::to_string(tetgenFileNameBuffer - 1) +
                                 " bytes");
    std::vector<char> name(baseName.begin(), baseName.end());
    name.push_back('\0');
    // A loader that fails without throwing may leave half-filled arrays behind.
    if (!loader(name.data()))
        throw std::runtime_error(M1 + " TetGen could not read " + baseName + "." + extension + ".");
}

}  // namespace

TetgenAdapter::TetgenAdapter(std::vector<std::string> paths) : filePaths(std::move(paths)) {
    handlers["node"] = [this](const std::string& base) {
        checkNoNodes(base);
        translatingErrors(base, [&] {
            loadFile(base, "node", [this](char* name) { return load_node(name); });
            copyPointList(*this);
        });
    };
    handlers["face"] = [this](const std::string& base) {
        checkNoFaces(base);
        replacingErrors(M1 + M2, [&] {
            loadFile(base, "face", [this](char* name) { return load_face(name); });
            copyFaceList(*this, firstnumber);
        });
    };
    for (const auto& [extension, loader] : {std::pair{"off", &tetgenio::load_off}, std::pair{"ply", &tetgenio::load_ply},
                                            std::pair{"stl", &tetgenio::load_stl}}) {
        handlers[extension] = [this, loader, extension = std::string(extension)](const std::string& base) {
            checkNoNodes(base);
            checkNoFaces(base);
            translatingErrors(base, [&] { loadFile(base, extension, [&](char* name) { return (this->*loader)(name); }); });
            checkTetrahedralizable();
            translatingErrors(base, [&] { tetrahedralizeAndCopy(); });
        };
    }
    handlers["mesh"] = [this](const std::string& base) {
        checkNoNodes(base);
        checkNoFaces(base);
        replacingErrors(M1, [&] { loadFile(base, "mesh", [this](char* name) { return load_medit(name, 0); }); });
        checkTetrahedralizable();
        replacingErrors(M1, [&] { tetrahedralizeAndCopy(); });
    };
}

PolyhedralSource TetgenAdapter::getPolyhedralSource() {
    for (const std::string& path : filePaths) {
        const std::size_t dot = path.rfind('.');
        const std::string baseName = dot == std::string::npos ? path : path.substr(0, dot);
        // A NUL would cut the name short for the file system and test another file.
        if (path.find('\0') != std::string::npos || !std::filesystem::exists(path))
            throw std::runtime_error("TetgenAdapter::getPolyhedralSource(): File " + path + " does not exist");
        const std::string extension = dot == std::string::npos ? path : path.substr(dot + 1);
        handlers.at(extension)(baseName);
    }
    return {vertices, faces};
}

void TetgenAdapter::checkNoNodes(const std::string& baseName) const {
    if (numberofpoints != 0)
        throw std::runtime_error("The Polyhedron already has well defined nodes! The information of " + baseName +
                                 ".node is redundant!");
}

void TetgenAdapter::checkNoFaces(const std::string& baseName) const {
    if (numberoftrifaces != 0 || numberoffacets != 0)
        throw std::runtime_error("The Polyhedron already has well defined faces! The information of " + baseName +
                                 ".node is redundant!");
}

// TetGen's library keeps its assertions and trusts its input: these point sets abort or
// crash the process inside tetrahedralize instead of raising an error.
void TetgenAdapter::checkTetrahedralizable() const {
    std::vector<Point> points;
    points.reserve(static_cast<std::size_t>(numberofpoints));
    for (int i = 0; i < numberofpoints; ++i) {
        const Point point{pointlist[3 * i], pointlist[3 * i + 1], pointlist[3 * i + 2]};
        for (const double coordinate : point) {
            if (!std::isfinite(coordinate))
                throw std::runtime_error(M1 + " Point " + std::to_string(i) + " has a non-finite coordinate.");
            if (std::abs(coordinate) > maxTetgenCoordinate)
                throw std::runtime_error(M1 + " Point " + std::to_string(i) +
                                         " has a coordinate beyond 1e100, too large for TetGen.");
        }
        points.push_back(point);
    }
    switch (affineDimension(points)) {
        case 3: return;
        case 2: throw std::runtime_error(M1 + " All points lie in one plane, so they enclose no volume.");
        default: throw std::runtime_error(M1 + " All points lie on one line or at one place, so they enclose no volume.");
    }
}

void TetgenAdapter::tetrahedralizeAndCopy() {
    tetgenbehavior behaviour;
    behaviour.zeroindex = 1;
    // A separate output container: TetGen leaks the input's arrays when both are one.
    tetgenio output;
    tetrahedralize(&behaviour, this, &output, nullptr, nullptr);
    copyPointList(output);
    copyFaceList(output, 0);
}

void TetgenAdapter::copyPointList(const tetgenio& source) {
    vertices.clear();
    vertices.reserve(static_cast<std::size_t>(source.numberofpoints));
    for (int i = 0; i < source.numberofpoints; ++i)
        vertices.push_back({source.pointlist[3 * i], source.pointlist[3 * i + 1], source.pointlist[3 * i + 2]});
}

void TetgenAdapter::copyFaceList(const tetgenio& source, int firstIndex) {
    faces.clear();
    faces.reserve(static_cast<std::size_t>(source.numberoftrifaces));
    // Node files may number from 1; the vertex list always starts at 0.
    for (int i = 0; i < source.numberoftrifaces; ++i) {
        std::vector<std::size_t> face;
        for (int k = 0; k < 3; ++k)
            face.push_back(static_cast<std::size_t>(static_cast<std::int64_t>(source.trifacelist[3 * i + k]) - firstIndex));
        faces.push_back(std::move(face));
    }
}

}  // namespace kdtree
