#include <kdtree/Orientation.h>
#include <kdtree/TetgenAdapter.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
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

std::string printablePath(std::string path) {
    for (std::size_t at = path.find('\0'); at != std::string::npos; at = path.find('\0', at + 2))
        path.replace(at, 1, "\\0");
    return path;
}

// TetGen's loaders take a writable name and append the extension in a fixed buffer.
void loadFile(tetgenio& container, const std::string& baseName, const std::string& extension,
              const std::function<bool(char*)>& loader) {
    if (baseName.size() + 1 + extension.size() + 1 > tetgenFileNameBuffer)
        throw std::runtime_error("TetgenAdapter::getPolyhedralSource(): File path " + baseName + "." + extension +
                                 " is longer than TetGen's limit of " + std::to_string(tetgenFileNameBuffer - 1) +
                                 " bytes");
    // TetGen opens a directory like a file, reads it as empty or crashes on it.
    if (std::filesystem::is_directory(baseName + "." + extension))
        throw std::runtime_error(M1 + " " + baseName + "." + extension + " is a directory.");
    std::vector<char> name(baseName.begin(), baseName.end());
    name.push_back('\0');
    if (!loader(name.data())) {
        // A loader that gives up mid-file leaves facets whose polygon lists were never set;
        // tetgenio's clean-up would free those wild pointers. Leak them instead.
        container.numberoffacets = 0;
        throw std::runtime_error(M1 + " TetGen could not read " + baseName + "." + extension + ".");
    }
}

void writeAll(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

std::vector<char> readAll(int fd) {
    std::vector<char> bytes;
    std::array<char, 65536> chunk{};
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return bytes;
        bytes.insert(bytes.end(), chunk.data(), chunk.data() + got);
    }
}

struct ChildHeader {
    std::int32_t errorCode;  // 0, TetGen's error code, or -1 for another exception
    std::int32_t numberOfPoints;
    std::int32_t numberOfTriangles;
};

// Runs tetrahedralize in a forked child. TetGen's library keeps its assertions and its
// error path frees memory twice, so bad input ends the process that runs it; in a child
// that is a failed read instead of a dead Python session. `output` receives the child's
// points and faces (tetgenio copies shallowly, so it is filled in place, never returned).
void tetrahedralizeIsolated(tetgenio& input, tetgenio& output, const std::string& baseName) {
    std::array<int, 2> pipeEnds{};
    if (::pipe(pipeEnds.data()) != 0) throw std::runtime_error(M1 + " No pipe for TetGen: " + std::strerror(errno));
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        throw std::runtime_error(M1 + " No process for TetGen: " + std::strerror(errno));
    }
    if (child == 0) {
        ::close(pipeEnds[0]);
        ChildHeader header{-1, 0, 0};
        try {
            tetgenbehavior behaviour;
            behaviour.zeroindex = 1;
            tetgenio hull;
            tetrahedralize(&behaviour, &input, &hull, nullptr, nullptr);
            header = {0, hull.numberofpoints, hull.numberoftrifaces};
            writeAll(pipeEnds[1], &header, sizeof header);
            writeAll(pipeEnds[1], hull.pointlist, sizeof(REAL) * 3 * std::size_t(hull.numberofpoints));
            writeAll(pipeEnds[1], hull.trifacelist, sizeof(int) * 3 * std::size_t(hull.numberoftrifaces));
            std::fflush(stdout);
            ::_exit(0);  // no destructors, no exit handlers of the parent's libraries
        } catch (int code) {
            header.errorCode = code;
        } catch (...) {
        }
        writeAll(pipeEnds[1], &header, sizeof header);
        std::fflush(stdout);
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    const std::vector<char> bytes = readAll(pipeEnds[0]);
    ::close(pipeEnds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status))
        throw std::runtime_error(M1 + " TetGen crashed (signal " + std::to_string(WTERMSIG(status)) + ") on " +
                                 baseName + "; its points may be nearly identical, collinear or coplanar at " +
                                 "TetGen's relative tolerance of 1e-8.");
    ChildHeader header{-1, 0, 0};
    if (bytes.size() >= sizeof header) std::memcpy(&header, bytes.data(), sizeof header);
    if (header.errorCode != 0)
        throw std::runtime_error(M1 + " TetGen stopped with error code " + std::to_string(header.errorCode) + " on " +
                                 baseName + ".");
    const std::size_t pointBytes = sizeof(REAL) * 3 * std::size_t(std::max(header.numberOfPoints, 0));
    const std::size_t faceBytes = sizeof(int) * 3 * std::size_t(std::max(header.numberOfTriangles, 0));
    if (bytes.size() != sizeof header + pointBytes + faceBytes)
        throw std::runtime_error(M1 + " TetGen's output for " + baseName + " was cut short.");
    output.numberofpoints = header.numberOfPoints;
    output.pointlist = new REAL[3 * std::size_t(header.numberOfPoints)];  // tetgenio frees it with delete[]
    std::memcpy(output.pointlist, bytes.data() + sizeof header, pointBytes);
    output.numberoftrifaces = header.numberOfTriangles;
    output.trifacelist = new int[3 * std::size_t(header.numberOfTriangles)];
    std::memcpy(output.trifacelist, bytes.data() + sizeof header + pointBytes, faceBytes);
}

}  // namespace

TetgenAdapter::TetgenAdapter(std::vector<std::string> paths) : filePaths(std::move(paths)) {
    handlers["node"] = [this](const std::string& base) {
        checkNoNodes(base);
        translatingErrors(base, [&] {
            loadFile(*this, base, "node", [this](char* name) { return load_node(name); });
            copyPointList(*this);
        });
    };
    handlers["face"] = [this](const std::string& base) {
        checkNoFaces(base);
        replacingErrors(M1 + M2, [&] {
            loadFile(*this, base, "face", [this](char* name) { return load_face(name); });
            copyFaceList(*this, firstnumber);
        });
    };
    for (const auto& [extension, loader] : {std::pair{"off", &tetgenio::load_off}, std::pair{"ply", &tetgenio::load_ply},
                                            std::pair{"stl", &tetgenio::load_stl}}) {
        handlers[extension] = [this, loader, extension = std::string(extension)](const std::string& base) {
            checkNoNodes(base);
            checkNoFaces(base);
            translatingErrors(base, [&] { loadFile(*this, base, extension, [&](char* name) { return (this->*loader)(name); }); });
            checkTetrahedralizable();
            tetrahedralizeAndCopy(base);
        };
    }
    handlers["mesh"] = [this](const std::string& base) {
        checkNoNodes(base);
        checkNoFaces(base);
        replacingErrors(M1, [&] { loadFile(*this, base, "mesh", [this](char* name) { return load_medit(name, 0); }); });
        checkTetrahedralizable();
        replacingErrors(M1, [&] { tetrahedralizeAndCopy(base); });
    };
}

PolyhedralSource TetgenAdapter::getPolyhedralSource() {
    for (const std::string& path : filePaths) {
        const std::size_t dot = path.rfind('.');
        const std::string baseName = dot == std::string::npos ? path : path.substr(0, dot);
        // A NUL would cut the name short for the file system (and for the message), and
        // test another file.
        if (path.find('\0') != std::string::npos || !std::filesystem::exists(path))
            throw std::runtime_error("TetgenAdapter::getPolyhedralSource(): File " + printablePath(path) +
                                     " does not exist");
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
    if (numberofpoints == 0) throw std::runtime_error(M1 + " TetGen read no points from the file.");
    std::vector<Point> points;
    points.reserve(static_cast<std::size_t>(numberofpoints));
    for (int i = 0; i < numberofpoints; ++i) {
        const Point point{pointlist[3 * i], pointlist[3 * i + 1], pointlist[3 * i + 2]};
        for (const double coordinate : point) {
            if (!std::isfinite(coordinate))
                throw std::runtime_error(M1 + " Point " + std::to_string(i) + " has a non-finite coordinate.");
        }
        points.push_back(point);
    }
    switch (affineDimension(points)) {
        case 3: return;
        case 2: throw std::runtime_error(M1 + " All points lie in one plane, so they enclose no volume.");
        default: throw std::runtime_error(M1 + " All points lie on one line or at one place, so they enclose no volume.");
    }
}

void TetgenAdapter::tetrahedralizeAndCopy(const std::string& baseName) {
    // A separate output container: TetGen leaks the input's arrays when both are one.
    tetgenio output;
    tetrahedralizeIsolated(*this, output, baseName);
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
