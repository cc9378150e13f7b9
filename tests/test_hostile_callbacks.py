"""Hostile callbacks: Python code run from inside a native call (a by-name
method, `__int__`, a rebound module name, a finalizer) frees, moves or clears
memory the call is reading. Every case must end soundly: the interference is
refused with NumPy's or Python's own error, the call returns what it returns
without the interference, or it raises an orderly error the interference
explains. The sanitizer run is what catches a read of freed memory that
happens to give the right answer, so every case here runs there too.

The cases live beside this file, one list per area, and run as one table.
"""

import pytest

from hostile_arborel import CASES as ARBOREL_CASES
from hostile_container import CASES as CONTAINER_CASES
from hostile_glue import CASES as GLUE_CASES
from hostile_nexaro import CASES as NEXARO_CASES
from hostile_nexmesh import CASES as NEXMESH_CASES

CASES = GLUE_CASES + CONTAINER_CASES + NEXARO_CASES + NEXMESH_CASES + ARBOREL_CASES


@pytest.mark.parametrize("case", CASES)
def test_hostile_callback_ends_soundly(case):
    # Each case builds its own inputs, runs the call with the interference and
    # asserts the outcome it promises.
    case()
