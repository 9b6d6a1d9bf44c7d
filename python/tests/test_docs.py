"""What README.md and docs/python.md show of the package is what it does: the
README's example is python/examples/motion.py as it stands, and prints on
vtest.avi exactly the lines shown after it; every Python block of
docs/python.md followed by an output block prints that output, and every
other one compiles."""
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "python", "examples", "motion.py")
BLOCK = re.compile(r"```(\w*)\n(.*?)```", re.S)


def blocks(path):
    """(language, text) of every fenced block, in order."""
    with open(path) as f:
        return BLOCK.findall(f.read())


def run_python(source, args, clips):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (os.environ.get("KEST_PYTHON_PACKAGE"),
                                                    env.get("PYTHONPATH")) if p)
    env["KEST_CLIPS_DIR"] = clips
    run = subprocess.run([sys.executable, "-c", source] + args, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, timeout=300, env=env, cwd=ROOT)
    assert run.returncode == 0, run.stderr
    return run.stdout


def test_the_readme_shows_the_example_as_it_is():
    with open(EXAMPLE) as f:
        example = f.read()
    assert len(example.splitlines()) <= 15
    assert ("python", example) in blocks(os.path.join(ROOT, "README.md"))


def test_the_readme_example_prints_what_the_readme_shows(clips):
    found = blocks(os.path.join(ROOT, "README.md"))
    with open(EXAMPLE) as f:
        example = f.read()
    at = found.index(("python", example))
    command, output = found[at + 1], found[at + 2]
    assert command[0] == "sh" and "vtest.avi" in command[1]
    assert output[0] == ""
    shown = run_python(example, [os.path.join(clips, "vtest.avi")], clips)
    assert shown == output[1]


def test_the_guide_runs_as_it_reads(clips):
    found = blocks(os.path.join(ROOT, "docs", "python.md"))
    checked = 0
    for i, (language, text) in enumerate(found):
        if language != "python":
            continue
        if i + 1 < len(found) and found[i + 1][0] == "":
            assert run_python(text, [], clips) == found[i + 1][1], text
            checked += 1
        else:
            compile(text, "docs/python.md block %d" % i, "exec")
    assert checked >= 1
