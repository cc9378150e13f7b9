// NumPy's C API. The table pointer lives in module.cpp, which imports it at
// start-up; every other file of a module sees it through NO_IMPORT_ARRAY.
#pragma once

#include "pyglue/glue.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL QUORVANE_ARRAY_API
#ifndef QV_DEFINE_ARRAY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
