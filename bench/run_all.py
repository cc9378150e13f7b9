"""Run every benchmark of bench/ in turn and print their tables.

    python bench/run_all.py
"""

import pathlib
import platform
import subprocess
import sys
import time

here = pathlib.Path(__file__).parent
print(f"python {platform.python_version()} on {platform.machine()}, {platform.processor() or 'cpu'}")
failed = 0
for script in sorted(here.glob("bench_*.py")):
    print(f"\n== {script.name}")
    start = time.perf_counter()
    result = subprocess.run([sys.executable, str(script)])
    failed |= result.returncode != 0
    print(f"   ({time.perf_counter() - start:.0f} s)")
sys.exit(1 if failed else 0)
