#include "Bindings.h"

// Registration order matters: later signatures name the earlier types.
NB_MODULE(quarvex, module) {
    quarvex::bindGeometryObject(module);
    quarvex::bindPlanesAndBoxes(module);
    quarvex::bindTree(module);
}
