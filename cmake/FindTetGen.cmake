# Finds TetGen (Debian's libtet1.5-dev ships no CMake package).
#   TetGen_FOUND, TetGen_INCLUDE_DIR, TetGen_LIBRARY and the target TetGen::TetGen.
# Debian's libtet.so is built with TETLIBRARY, so the target defines it too: without it
# tetgen.h's inline error path calls exit() instead of throwing like the library does.
find_path(TetGen_INCLUDE_DIR NAMES tetgen.h)
find_library(TetGen_LIBRARY NAMES tet tetgen)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(TetGen REQUIRED_VARS TetGen_LIBRARY TetGen_INCLUDE_DIR)

if(TetGen_FOUND AND NOT TARGET TetGen::TetGen)
  add_library(TetGen::TetGen UNKNOWN IMPORTED)
  set_target_properties(TetGen::TetGen PROPERTIES
    IMPORTED_LOCATION "${TetGen_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${TetGen_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "TETLIBRARY")
endif()
mark_as_advanced(TetGen_INCLUDE_DIR TetGen_LIBRARY)
