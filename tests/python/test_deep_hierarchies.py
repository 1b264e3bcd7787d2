"""Hierarchies far deeper than real layouts, built in Python or read from a file: every walk either finishes or
raises the clean error that names the depth limit, and freeing them does not recurse. Each case runs in a fresh
interpreter, so that a stack overflow fails the test instead of the test run."""

import subprocess
import sys
import textwrap

from _limits import seconds

TOO_DEEP = "RuntimeError: Component hierarchy deeper than 1000 levels."

# A chain top -> c1 -> ... -> c(n-1) built from the top down (each add finds an empty component, so the cycle
# check stays cheap), the leaf holding a rectangle, a label and a port.
CHAIN = """
import os, sys, tempfile
sys.path[:0] = {path!r}
import lumora
technology = lumora.basic_technology()
def chain(n):
    top = component = lumora.Component("c0", technology=technology)
    for i in range(1, n):
        child = lumora.Component(f"c{{i}}", technology=technology)
        component.add_reference(lumora.Reference(child, (1, 0)))
        component = child
    component.add((1, 0), lumora.Rectangle((0, 0), (1, 1)), lumora.Label("x", (0, 0)))
    component.add_port(lumora.Port((0, 0.5), 0, "Strip"), "P0")
    return top
def attempt(name, call):
    try:
        call()
        print(name, "ok", flush=True)
    except Exception as error:
        print(name, f"{{type(error).__name__}}: {{error}}", flush=True)
directory = tempfile.mkdtemp()
"""


def run(body, timeout=120):
    """Runs the chain set-up and the body in a fresh interpreter; returns {name: outcome}."""
    code = textwrap.dedent(CHAIN.format(path=sys.path)) + textwrap.dedent(body)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=seconds(timeout))
    assert result.returncode == 0, result.stderr[-3000:]
    outcomes = {}
    for line in result.stdout.splitlines():
        name, _, outcome = line.partition(" ")
        outcomes[name] = outcome
    return outcomes


WALKS = {
    "bounds": ("top.bounds()", TOO_DEEP),
    "size": ("top.size()", TOO_DEEP),
    "convex_hull": ("top.convex_hull()", TOO_DEEP),
    "get_structures": ("top.get_structures((1, 0))", TOO_DEEP),
    "get_labels": ("top.get_labels((1, 0))", TOO_DEEP),
    "flatten": ("top.flatten()", TOO_DEEP),
    "slice_profile": ("top.slice_profile('x', (0, 0), 10)", TOO_DEEP),
    "set_bounds": ("top.set_bounds(((-1, -1), (1e9, 1e9)))", TOO_DEEP),
    "svg": ("top._repr_svg_()", TOO_DEEP),
    "detect_ports": ("top.detect_ports(['Strip'])", TOO_DEEP),
    "query": ("top.query(None, 'P0')", TOO_DEEP),
    "get_netlist": ("top.get_netlist()", TOO_DEEP),
    "extract_connectivity": ("top.extract_connectivity(conductive_layers=[(1, 0)])", TOO_DEEP),
    "deep_copy": ("top.copy(deep=True)", TOO_DEEP),
    "reference_bounds": ("lumora.Reference(top).bounds()", TOO_DEEP),
    "reference_structures": ("lumora.Reference(top).get_structures((1, 0))", TOO_DEEP),
    "reference_svg": ("lumora.Reference(top)._repr_svg_()", TOO_DEEP),
    "dependencies": ("top.dependencies()", "ok"),
    "cycle": ("top.detect_dependency_cycle()", "ok"),
    "layers": ("top.layers()", "ok"),
    "remap_layers": ("top.remap_layers({(1, 0): (2, 0)})", "ok"),
    "instance_maps": ("top.get_instance_maps()", "ok"),
    "equal_shallow_copy": ("top == top.copy()", "ok"),
    "write_gds": ("top.write_gds(os.path.join(directory, 'a.gds'))", "ok"),
    "write_oas": ("top.write_oas(os.path.join(directory, 'a.oas'))", "ok"),
}


def test_walks_of_deep_chains():
    # 100,000 levels: every walk finishes or refuses; freeing does not recurse (nor at 200,000 levels).
    body = "top = chain(100000)\n"
    body += "".join(f"attempt({name!r}, lambda: {call})\n" for name, (call, _) in WALKS.items())
    body += "del top\nprint('freed', 'ok')\n"
    # A chain as deep as the limit is walked; one level more is refused.
    body += """
for n in (1000, 1001):
    top = chain(n)
    attempt(f"bounds{n}", lambda: [[float(v) for v in corner] for corner in top.bounds()] == [[999, 0], [1000, 1]]
            or sys.exit(1))
    attempt(f"copy{n}", lambda: top.copy(deep=True) == top or sys.exit(1))
    attempt(f"query{n}", lambda: top.query(None, "P0").center.tolist() == [999, 0.5] or sys.exit(1))
top = chain(200000)
del top
print("freed200000", "ok")
"""
    expected = {name: outcome for name, (_, outcome) in WALKS.items()}
    expected.update({"freed": "ok", "bounds1000": "ok", "copy1000": "ok",
                     "query1000": "ok", "bounds1001": TOO_DEEP, "copy1001": TOO_DEEP, "query1001": TOO_DEEP,
                     "freed200000": "ok"})
    assert run(body) == expected


def test_deep_layout_files_load_and_refuse_walks():
    # 20,000 nested cells: the files are written and read back whole; walking the hierarchy is refused.
    outcomes = run("""
    source = chain(20000)
    for suffix in ("gds", "oas"):
        name = os.path.join(directory, "deep." + suffix)
        getattr(source, "write_" + suffix)(name)
        loaded = lumora.load_layout(name)
        print("loaded-" + suffix, len(loaded))
        top = loaded["c0"]
        attempt("bounds-" + suffix, lambda: top.bounds())
        del top, loaded
    del source
    print("freed", "ok")
    """)
    assert outcomes == {"loaded-gds": "20000", "bounds-gds": TOO_DEEP, "loaded-oas": "20000", "bounds-oas": TOO_DEEP,
                        "freed": "ok"}
