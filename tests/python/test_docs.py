"""The user's guide (docs/*.md) and README.md say what is true: their Python examples run, and every dotted
name they mention exists where they say.

Each page's ```python blocks run in order in one namespace, in a fresh temporary directory and a process of
their own (a page may change the configuration or register classes). A block whose first line starts with
NEEDS_KLAYOUT runs only where a KLayout application is found (`klayout` on PATH, or
`config.klayout_executable`); elsewhere it is reported as skipped."""

import importlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import lumora
import lumora.verification

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
NEEDS_KLAYOUT = "# Needs a KLayout application"
FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```[ \t]*$", re.M | re.S)


def blocks(page):
    """The page's ```python blocks as (first line number, source), in page order."""
    text = page.read_text(encoding="utf-8")
    found = []
    for match in FENCE.finditer(text):
        if match.group(1) == "python":
            found.append((text.count("\n", 0, match.start(2)) + 1, match.group(2)))
    return found


def needs_klayout(source):
    return source.startswith(NEEDS_KLAYOUT)


# Padded so that a traceback names the page's own line numbers.
RUNNER = """
import json, sys
page, blocks = json.load(sys.stdin)
namespace = {"__name__": "__main__"}
for line, source in blocks:
    exec(compile("\\n" * (line - 1) + source, page, "exec"), namespace)
"""


def run_blocks(page, selected, directory):
    # The child sees the modules this process sees (the package under test, the sister-package stand-in).
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", RUNNER], input=json.dumps([str(page), selected]), cwd=directory,
                          env=environment, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, f"an example of {page.name} failed:\n{done.stderr}"


def klayout_application():
    return lumora.config.klayout_executable or shutil.which("klayout")


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_examples_run(page, tmp_path):
    run_blocks(page, [b for b in blocks(page) if not needs_klayout(b[1])], tmp_path)


APPLICATION_BLOCKS = [(page, line) for page in PAGES for line, source in blocks(page) if needs_klayout(source)]


@pytest.mark.parametrize("page, line", APPLICATION_BLOCKS, ids=lambda v: v.name if isinstance(v, pathlib.Path) else v)
def test_examples_with_a_klayout_application_run(page, line, tmp_path):
    if not klayout_application():
        pytest.skip("needs a KLayout application: none on PATH and no 'klayout_executable' set")
    run_blocks(page, [b for b in blocks(page) if b[0] == line or (b[0] < line and not needs_klayout(b[1]))], tmp_path)


def test_every_page_has_examples():
    assert all(blocks(page) for page in PAGES[1:]), [p.name for p in PAGES[1:] if not blocks(p)]


# A dotted name in backticks that starts at the package (`lumora.extension._export`) or at one of its types
# (`Component.write_gds`, `_ViewportScene.query`); call parentheses may follow.
PACKAGE_NAME = re.compile(r"`(lumora(?:\.\w+)+)")
TYPE_NAME = re.compile(r"`(_?[A-Z]\w*)\.(\w+)")


def mentioned_names(page):
    text = page.read_text(encoding="utf-8")
    return sorted(set(PACKAGE_NAME.findall(text))), sorted(set(TYPE_NAME.findall(text)))


def resolve(dotted):
    """The object a dotted name gives: the longest importable module, then attributes."""
    parts = dotted.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            value = importlib.import_module(".".join(parts[:cut]))
        except ImportError:
            continue
        for part in parts[cut:]:
            value = getattr(value, part)
        return value
    raise ImportError(dotted)


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_mentioned_names_exist(page):
    package_names, type_names = mentioned_names(page)
    missing = []
    for dotted in package_names:
        try:
            resolve(dotted)
        except (ImportError, AttributeError):
            missing.append(dotted)
    for owner, attribute in type_names:
        holder = getattr(lumora.extension, owner, None) or getattr(lumora.verification, owner, None)
        # Other libraries' types (a gdstk or KLayout class) are not the guide's to check.
        if holder is not None and not hasattr(holder, attribute):
            missing.append(f"{owner}.{attribute}")
    assert not missing, f"{page.name} names what does not exist: {missing}"


def test_the_names_check_catches_a_wrong_place():
    """The mistake the README once made: store functions named on the package instead of the extension."""
    with pytest.raises(AttributeError):
        resolve("lumora._export")
    assert resolve("lumora.extension._export") is lumora.extension._export
