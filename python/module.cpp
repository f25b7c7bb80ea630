#include "Bindings.h"
#include "Gil.h"

#include <kdtree/GeometryObject.h>
#include <kdtree/Interruptible.h>
#include <kdtree/Parallel.h>

namespace nb = nanobind;

namespace {

// The first module object, as a weak reference kept for the process (never released: it may
// outlive the interpreter).
PyObject* firstModule = nullptr;

// nanobind binds a C++ type once a process, so a second import (after del sys.modules
// ["quarvex"], as test runners and reloaders do) finds every type bound to the first module
// object: it takes that module's contents instead of binding them again.
bool takeFirstModulesContents(nb::module_& module) {
    if (firstModule == nullptr || !nb::type<kdtree::GeometryObject>().is_valid()) return false;
    const nb::object first = nb::borrow(firstModule)();
    if (first.is_none())
        throw nb::import_error("quarvex cannot be imported again in this process: its types are still bound to a "
                               "module object that no longer exists");
    if (first.is(module)) return true;  // importlib.reload runs this on the module it has
    const nb::dict contents = nb::borrow<nb::dict>(first.attr("__dict__"));
    const nb::dict target = nb::borrow<nb::dict>(module.attr("__dict__"));
    for (const auto [name, value] : contents)
        if (!target.contains(name)) target[name] = value;
    return true;
}

}  // namespace

// Registration order matters: later signatures name the earlier types.
NB_MODULE(quarvex, module) {
    module.doc() =
        "k-d trees over meshes of triangles and point objects that answer ray queries exactly: KDTree\n"
        "counts and lists the distinct points a ray shares with a mesh, finds first hits, tells whether\n"
        "anything blocks a ray and whether points lie inside; single rays or NumPy batches on every core.";
    if (takeFirstModulesContents(module)) return;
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
    quarvex::bindWideKernels(module);
    quarvex::cancelCallsAtExit();
    // The scheduler's one-time set-up is part of loading the module: a first call then waits only
    // for its own work.
    kdtree::prepareScheduler();
    firstModule = nb::module_::import_("weakref").attr("ref")(module).release().ptr();
}
