#include <kdtree/ChildProcess.h>
#include <kdtree/Orientation.h>
#include <kdtree/TetgenAdapter.h>

#include <cmath>
#include <csignal>
#include <string_view>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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

std::string printablePath(std::string path) {
    for (std::size_t at = path.find('\0'); at != std::string::npos; at = path.find('\0', at + 2))
        path.replace(at, 1, "\\0");
    return path;
}

// Runs TetGen's part of reading one file in a child process. TetGen's library keeps its
// assertions, trusts its input and frees memory twice on its own error path: malformed
// files and degenerate point sets abort or crash whatever process runs it. In a child that
// is a failed read, not a dead Python session, and no half-filled TetGen array ever
// reaches this process.
std::vector<char> isolated(const std::string& file, const std::function<void(std::vector<char>&)>& work) {
    try {
        return runInChildProcess(work);
    } catch (const ChildCrash& crash) {
        const std::string cause = crash.signalNumber == SIGXCPU
                                      ? " TetGen ran out of its " + std::to_string(childCpuSeconds / 60) +
                                            " minutes of processor time on "
                                      : " TetGen crashed (signal " + std::to_string(crash.signalNumber) + ") on ";
        throw std::runtime_error(M1 + cause + file + "; a malformed file or a nearly degenerate point set can do this.");
    } catch (const std::runtime_error& error) {
        // The child's own failures (an absurd count in the file that no memory can hold) name the file too.
        if (std::string_view(error.what()).starts_with(M1)) throw;
        throw std::runtime_error(M1 + " Reading " + file + " failed: " + error.what());
    }
}

// TetGen reports its errors by throwing an int: name it, keeping M1 as the prefix.
template <typename Step>
void translatingErrors(const std::string& file, Step&& step) {
    try {
        step();
    } catch (int code) {
        throw std::runtime_error(M1 + " TetGen stopped with error code " + std::to_string(code) + " on " + file + ".");
    }
}

// Every error becomes `message`, except that under the plain M1 an error that already
// starts with M1 keeps the cause it names (a .mesh file's crash or refused point set).
// The .face file's M1 + M2 stays exactly the documented text.
template <typename Step>
void replacingErrors(const std::string& message, Step&& step) {
    try {
        step();
    } catch (const std::exception& error) {
        if (std::string_view(error.what()).starts_with(M1) && message == M1) throw;
        throw std::runtime_error(message);
    } catch (...) {
        throw std::runtime_error(message);
    }
}

// What TetGen's loaders cannot take: a directory (opened like a file, then read as empty or
// crashed on), anything else that is not a regular file once links are followed (a FIFO
// blocks the reader for good, a device such as /dev/zero never ends), and a name longer than
// the fixed buffer they copy it into with its extension.
void checkLoadable(const std::string& baseName, const std::string& extension) {
    const std::string path = baseName + "." + extension;
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (std::filesystem::is_directory(status)) throw std::runtime_error(M1 + " " + path + " is a directory.");
    if (!std::filesystem::is_regular_file(status)) {
        const std::string kind = std::filesystem::is_fifo(status)             ? "a FIFO"
                                 : std::filesystem::is_character_file(status) ? "a character device"
                                 : std::filesystem::is_block_file(status)     ? "a block device"
                                 : std::filesystem::is_socket(status)         ? "a socket"
                                                                              : "not a file that can be read";
        throw std::runtime_error(M1 + " " + path + " is " + kind + ", not a regular file.");
    }
    if (baseName.size() + 1 + extension.size() + 1 > tetgenFileNameBuffer)
        throw std::runtime_error("TetgenAdapter::getPolyhedralSource(): File path " + baseName + "." + extension +
                                 " is longer than TetGen's limit of " + std::to_string(tetgenFileNameBuffer - 1) +
                                 " bytes");
}

// TetGen reports a .node or .face file that ends before the count its first line declares as
// a failed read (for a .face file, as a wrong file order); and a count absurdly larger than the
// file makes it allocate for that count first. Say what is wrong instead, before any reading.
void checkComplete(const std::string& path, const std::string& what) {
    std::ifstream file(path);
    std::string line;
    std::optional<long long> declared;
    long long held = 0;
    while (std::getline(file, line)) {
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        if (declared) {
            ++held;
            continue;
        }
        std::istringstream header(line);
        long long count = 0;
        if (!(header >> count)) return;  // not a count: TetGen's own error says more
        declared = count;
    }
    if (declared && *declared > held)
        throw std::runtime_error(M1 + " " + path + " is truncated: its first line declares " +
                                 std::to_string(*declared) + " " + what + ", and " + std::to_string(held) + " follow.");
}

// Runs in the child: TetGen's loaders take a writable name.
void loadFile(const std::string& baseName, const std::string& extension, const std::function<bool(char*)>& loader) {
    std::vector<char> name(baseName.begin(), baseName.end());
    name.push_back('\0');
    if (!loader(name.data())) throw std::runtime_error(M1 + " TetGen could not read " + baseName + "." + extension + ".");
}

void appendPoints(std::vector<char>& out, const tetgenio& source) {
    const std::int32_t header[2] = {source.numberofpoints, source.firstnumber};
    appendBytes(out, header, 2);
    appendBytes(out, source.pointlist, 3 * static_cast<std::size_t>(source.numberofpoints));
}

void appendTriangles(std::vector<char>& out, const tetgenio& source) {
    appendBytes(out, &source.numberoftrifaces, 1);
    appendBytes(out, source.trifacelist, 3 * static_cast<std::size_t>(source.numberoftrifaces));
}

// Three values per point or face. Arrays are made with new[], as tetgenio's clean-up frees
// them with delete[].
template <typename T>
T* readTriples(ByteReader& reader, std::int32_t count) {
    if (count < 0) throw std::runtime_error(M1 + " TetGen reported a negative count.");
    auto values = std::make_unique<T[]>(3 * static_cast<std::size_t>(count));
    reader.read(values.get(), 3 * static_cast<std::size_t>(count));
    return values.release();
}

void installPoints(tetgenio& target, ByteReader& reader) {
    const auto count = reader.read<std::int32_t>();
    const auto first = reader.read<std::int32_t>();
    REAL* points = readTriples<REAL>(reader, count);
    delete[] target.pointlist;
    target.pointlist = points;
    target.numberofpoints = count;
    target.firstnumber = first;
}

void installTriangles(tetgenio& target, ByteReader& reader) {
    const auto count = reader.read<std::int32_t>();
    int* corners = readTriples<int>(reader, count);
    delete[] target.trifacelist;
    target.trifacelist = corners;
    target.numberoftrifaces = count;
}

}  // namespace

TetgenAdapter::TetgenAdapter(std::vector<std::string> paths) : filePaths(std::move(paths)) {
    handlers["node"] = [this](const std::string& base) {
        checkNoNodes(base);
        checkLoadable(base, "node");
        checkComplete(base + ".node", "points");
        translatingErrors(base + ".node", [&] {
            const std::vector<char> answer = isolated(base + ".node", [&](std::vector<char>& out) {
                loadFile(base, "node", [this](char* name) { return load_node(name); });
                appendPoints(out, *this);
            });
            ByteReader reader(answer);
            installPoints(*this, reader);
            copyPointList(*this);
        });
    };
    handlers["face"] = [this](const std::string& base) {
        checkNoFaces(base);
        checkLoadable(base, "face");
        checkComplete(base + ".face", "faces");
        replacingErrors(M1 + M2, [&] {
            // The child starts from this adapter's points: TetGen checks the faces against them.
            const std::vector<char> answer = isolated(base + ".face", [&](std::vector<char>& out) {
                loadFile(base, "face", [this](char* name) { return load_face(name); });
                appendTriangles(out, *this);
            });
            ByteReader reader(answer);
            installTriangles(*this, reader);
            copyFaceList(*this, firstnumber);
        });
    };
    const auto hullHandler = [this](const std::string& extension, std::function<bool(tetgenio&, char*)> loader) {
        return [this, extension, loader](const std::string& base) {
            checkNoNodes(base);
            checkNoFaces(base);
            checkLoadable(base, extension);
            const auto read = [&] {
                const std::vector<char> answer = isolated(base + "." + extension, [&](std::vector<char>& out) {
                    loadFile(base, extension, [&](char* name) { return loader(*this, name); });
                    checkTetrahedralizable();
                    tetrahedralizeInto(out);
                });
                installHull(answer);
            };
            if (extension == "mesh")
                replacingErrors(M1, read);
            else
                translatingErrors(base + "." + extension, read);
        };
    };
    handlers["off"] = hullHandler("off", [](tetgenio& io, char* name) { return io.load_off(name); });
    handlers["ply"] = hullHandler("ply", [](tetgenio& io, char* name) { return io.load_ply(name); });
    handlers["stl"] = hullHandler("stl", [](tetgenio& io, char* name) { return io.load_stl(name); });
    // A surface mesh: TetGen's tetrahedral-mesh flag 0.
    handlers["mesh"] = hullHandler("mesh", [](tetgenio& io, char* name) { return io.load_medit(name, 0); });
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

// Point sets TetGen cannot tetrahedralize are named here rather than left to crash it.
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

// Runs in the child: the loaded points (for this adapter's state), then TetGen's output.
void TetgenAdapter::tetrahedralizeInto(std::vector<char>& out) {
    tetgenbehavior behaviour;
    behaviour.zeroindex = 1;
    // A separate output container: TetGen leaks the input's arrays when both are one.
    tetgenio hull;
    tetrahedralize(&behaviour, this, &hull, nullptr, nullptr);
    appendPoints(out, *this);
    appendBytes(out, &numberoffacets, 1);
    appendPoints(out, hull);
    appendTriangles(out, hull);
}

void TetgenAdapter::installHull(const std::vector<char>& answer) {
    ByteReader reader(answer);
    installPoints(*this, reader);
    // Only the count of the file's facets is kept, for the check against a second file of
    // faces; the facets themselves stay with the child (facetlist stays empty).
    numberoffacets = reader.read<std::int32_t>();
    tetgenio hull;
    installPoints(hull, reader);
    installTriangles(hull, reader);
    copyPointList(hull);
    copyFaceList(hull, 0);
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
