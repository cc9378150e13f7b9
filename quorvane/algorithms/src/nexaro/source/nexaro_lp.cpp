// Module nexaro_lp (being written).
#include "pyglue/module.hpp"

namespace {

using namespace qv;

void statements(PyObject*) { set_global(Name("np"), import_module("numpy").get()); }

const char* const kBuiltins[] = {"range", nullptr};

const ModuleSpec kSpec{
    .short_name = "nexaro_lp",
    .full_name = "quorvane.algorithms.src.nexaro.binaries.nexaro_lp",
    .source_path = "algorithms/src/nexaro/source/nexaro_lp",
    .builtins = kBuiltins,
    .setup_types = nullptr,
    .statements = statements,
};

}  // namespace

QV_MODULE(nexaro_lp, kSpec)
