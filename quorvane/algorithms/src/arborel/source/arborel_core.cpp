// Module arborel_core (being written).
#include "pyglue/module.hpp"

namespace {

using namespace qv;

void statements(PyObject*) { set_global(Name("np"), import_module("numpy").get()); }

const char* const kBuiltins[] = {"range", nullptr};

const ModuleSpec kSpec{
    .short_name = "arborel_core",
    .full_name = "quorvane.algorithms.src.arborel.binaries.arborel_core",
    .source_path = "algorithms/src/arborel/source/arborel_core",
    .builtins = kBuiltins,
    .setup_types = nullptr,
    .statements = statements,
};

}  // namespace

QV_MODULE(arborel_core, kSpec)
