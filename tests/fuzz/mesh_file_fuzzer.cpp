// Fuzzes the mesh-file path: the bytes become a .node/.face pair or an .off, .ply, .stl or
// .mesh file, read the way the tree's file constructor reads them. Every input must end in
// a mesh or a std::exception; TetGen's own console output is discarded.
#include <kdtree/Log.h>
#include <kdtree/KDTree.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::filesystem::path workFolder;

void writeFile(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kdtree::getLogger()->set_level(spdlog::level::off);
    workFolder = std::filesystem::temp_directory_path() / ("quarvex-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(workFolder);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const extensions[] = {"node", "off", "ply", "stl", "mesh"};
    const std::string extension = extensions[data[0] % 5];
    ++data;
    --size;
    std::vector<std::string> paths;
    if (extension == "node") {
        // A NUL byte separates the node file from the face file.
        std::size_t split = 0;
        while (split < size && data[split] != 0) ++split;
        writeFile(workFolder / "mesh.node", data, split);
        const std::size_t rest = split < size ? split + 1 : size;
        writeFile(workFolder / "mesh.face", data + rest, size - rest);
        paths = {(workFolder / "mesh.node").string(), (workFolder / "mesh.face").string()};
    } else {
        writeFile(workFolder / ("mesh." + extension), data, size);
        paths = {(workFolder / ("mesh." + extension)).string()};
    }
    try {
        kdtree::TetgenAdapter adapter(paths);
        kdtree::KDTree tree(adapter.getPolyhedralSource(), kdtree::PlaneSelectionAlgorithm::LOG);
        tree.countIntersections({-1.0, 0.25, 0.25}, {1.0, 0.001, 0.002});
    } catch (const std::exception&) {
    }
    return 0;
}
