#include "Bindings.h"

#include <kdtree/Parallel.h>

// Registration order matters: later signatures name the earlier types.
NB_MODULE(quarvex, module) {
    // An interrupted call has its KeyboardInterrupt pending already; keep it as raised.
    nanobind::register_exception_translator([](const std::exception_ptr& error, void*) {
        try {
            std::rethrow_exception(error);
        } catch (const kdtree::Cancelled&) {
            if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
    });
    quarvex::bindGeometryObject(module);
    quarvex::bindPlanesAndBoxes(module);
    quarvex::bindTree(module);
    quarvex::bindLogging(module);
}
