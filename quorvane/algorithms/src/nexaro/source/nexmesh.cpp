// Module nexmesh (being written).
#include "pyglue/module.hpp"

namespace {

using namespace qv;

void statements(PyObject*) { set_global(Name("np"), import_module("numpy").get()); }

const char* const kBuiltins[] = {"range", nullptr};

const ModuleSpec kSpec{
    .short_name = "nexmesh",
    .full_name = "quorvane.algorithms.src.nexaro.binaries.nexmesh",
    .source_path = "algorithms/src/nexaro/source/nexmesh",
    .builtins = kBuiltins,
    .setup_types = nullptr,
    .statements = statements,
};

}  // namespace

QV_MODULE(nexmesh, kSpec)
