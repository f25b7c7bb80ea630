/*
 * Binds the two functions that set and read the level of the logger KDTREE_LOGGER to Python; both
 * are plain calls into kdtree made with the interpreter lock held, and nanobind/stl/string.h is
 * included to convert the level names.
 */
#include "Bindings.h"

#include <kdtree/Log.h>

#include <nanobind/stl/string.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace quarvex {

void bindLogging(nb::module_& module) {
    module.def("setLogLevel", &kdtree::setLogLevel, "level"_a,
               "Set the level of the logger KDTREE_LOGGER: trace, debug, info, warning, error, critical or off.\n"
               "It starts at info, or at the level the environment variable SPDLOG_LEVEL gives. Lines below\n"
               "the level cost a level check. Returns None; raises ValueError for another name.");
    module.def("getLogLevel", &kdtree::getLogLevel,
               "The level of the logger KDTREE_LOGGER, by its spdlog name. A str: trace, debug, info,\n"
               "warning, error, critical or off.");
}

}  // namespace quarvex
