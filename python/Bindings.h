/*
 * Declares the functions that each add one group of Python bindings to the given module.
 */
#pragma once

#include <nanobind/nanobind.h>

namespace quarvex {

void bindGeometryObject(nanobind::module_& module);
void bindPlanesAndBoxes(nanobind::module_& module);
void bindTree(nanobind::module_& module);
void bindLogging(nanobind::module_& module);
void bindWideKernels(nanobind::module_& module);

}  // namespace quarvex
