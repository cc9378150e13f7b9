"""Hostile-callback cases for the shared glue and arborel_mst area (run by test_hostile_callbacks.py).

Each case is a function that takes no argument, runs one call with the
interference and asserts a sound outcome; CASES lists them with readable ids.
"""

import pytest

CASES = []
