#pragma once

#include <kdtree/Plane.h>

#include <tetgen.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace kdtree {

// (vertices, faces) of a mesh, as the tree's list constructor takes them.
using PolyhedralSource = std::tuple<std::vector<Point>, std::vector<std::vector<std::size_t>>>;

// Reads mesh files through TetGen: a .node/.face pair, or one .off, .ply, .stl or .mesh
// file, whose points are tetrahedralized and whose convex hull faces are returned. Every
// call into TetGen runs in a child process (see TetgenAdapter.cpp).
class TetgenAdapter : public tetgenio {
public:
    explicit TetgenAdapter(std::vector<std::string> filePaths);

    PolyhedralSource getPolyhedralSource();

private:
    using Handler = std::function<void(const std::string& baseName)>;
    void checkNoNodes(const std::string& baseName) const;
    void checkNoFaces(const std::string& baseName) const;
    void checkTetrahedralizable() const;
    void tetrahedralizeInto(std::vector<char>& out);
    void installHull(const std::vector<char>& answer);
    void copyPointList(const tetgenio& source);
    void copyFaceList(const tetgenio& source, int firstIndex);

    std::vector<std::string> filePaths;
    std::vector<Point> vertices;
    std::vector<std::vector<std::size_t>> faces;
    std::map<std::string, Handler> handlers;
};

}  // namespace kdtree
