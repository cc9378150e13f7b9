"""The README's Python snippets run as a newcomer would run them: in order, as
one script, from a folder outside the source tree, and print what their
comments say."""

import os
import re
import subprocess
import sys
from pathlib import Path

from conftest import load

README = Path(__file__).resolve().parent.parent / "README.md"


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```$", text, flags=re.S | re.M)


def expected_output(code):
    """The comment of each `print(...)  # output` line, in order."""
    return [m.group(1) for m in re.finditer(r"^print\(.*\)  # (.*)$", code, flags=re.M)]


def test_readme_snippets_run_outside_the_source_tree_and_print_what_they_say(tmp_path):
    for name in ("nexmesh", "nexaro_bfs", "nexaro_lp", "arborel_mst", "arborel_core"):
        load(name)  # skips where a module is not built
    code = "\n".join(python_blocks(README.read_text(encoding="utf-8")))
    expected = expected_output(code)
    assert expected, "the README has no snippet that prints"
    script = tmp_path / "readme_snippets.py"
    script.write_text(code, encoding="utf-8")
    env = dict(os.environ)
    if env.get("PYTHONPATH"):  # a staged build named relative to where pytest runs
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    run = subprocess.run(
        [sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == expected
