// Module nexaro_bfs (being written).
#include "pyglue/module.hpp"

namespace {

using namespace qv;

void statements(PyObject*) { set_global(Name("np"), import_module("numpy").get()); }

const char* const kBuiltins[] = {"range", nullptr};

const ModuleSpec kSpec{
    .short_name = "nexaro_bfs",
    .full_name = "quorvane.algorithms.src.nexaro.binaries.nexaro_bfs",
    .source_path = "algorithms/src/nexaro/source/nexaro_bfs",
    .builtins = kBuiltins,
    .setup_types = nullptr,
    .statements = statements,
};

}  // namespace

QV_MODULE(nexaro_bfs, kSpec)
