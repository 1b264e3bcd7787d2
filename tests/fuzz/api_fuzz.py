"""Property-based fuzzing of the Python interface of lumora.extension with hypothesis.

Every constructor, method, attribute setter and getter of the module's types, every module function and
the config object are found by introspection (new types join without changes here) and called with
hostile arguments (hostile_values.py). No call may crash or hang the interpreter; a call may only raise
the module's error classes (or the error of a hostile argument); a method or setter that raises leaves
its object unchanged; a few results are checked against invariants that wrapped coordinates would break.

The cases run in a worker process. Before each case the worker writes it to a journal, so that when the
worker dies (a signal, a sanitizer report) or stops making progress, the supervisor saves the case as a
runnable file and starts a new worker that goes on from the next seed. Failures of the checks are shrunk
by hypothesis and saved the same way.

    api_fuzz.py [--seconds N] [--seed S] [--out DIR] [--surfaces REGEX]   fuzz for N seconds
    api_fuzz.py --smoke                                                   short fixed-seed run (tests)
    api_fuzz.py --replay FILE...                                          run saved cases
    api_fuzz.py --list                                                    the surfaces
"""

import argparse
import ast
import atexit
import collections
import copy
import functools
import hashlib
import inspect
import json
import math
import os
import random
import re
import signal
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from hostile_values import (  # noqa: E402
    HostileError, anything, build, f, ints, lengths, number_lists, points, rings, texts,
)

HANG_SECONDS = 60.0
SMOKE_SECONDS = 6.0
BATCH = 40
# A call may raise these (the module's errors, Python's own conversion errors and the hostile objects'
# error); anything else, SystemError above all, is a finding.
ALLOWED = (TypeError, ValueError, RuntimeError, OverflowError, IndexError, KeyError, AttributeError, MemoryError,
           ZeroDivisionError, NotImplementedError, RecursionError, HostileError)
# Module attributes that are not part of the interface under test. _klayout_version runs the program it is
# given: a hostile text would start whatever program of PATH bears that name. _native_step_call calls the
# function at the address it is given (raw addresses are trusted by design).
SKIP = {"_Iterator", "config", "_klayout_version", "_native_step_call"}
# Setters that release the old value before they examine the new one, as documented: a refused value
# leaves them empty.
CLEARED_ON_REFUSAL = {"parametric_kwargs", "random_variables"}


class Finding(Exception):
    pass


def module():
    import lumora

    return lumora.extension


# ---- surfaces ----

class Surface:
    def __init__(self, name, kind, owner, member, parameters):
        self.name, self.kind, self.owner, self.member, self.parameters = name, kind, owner, member, parameters

    def __repr__(self):
        return self.name


def parameters_of(callable_object, bound):
    """(name, keyword_only, required) of each parameter, from the text signature; None for *args."""
    try:
        signature = inspect.signature(callable_object)
    except (TypeError, ValueError):
        return None
    result = []
    for index, parameter in enumerate(signature.parameters.values()):
        if bound and index == 0:
            continue
        if parameter.kind in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD):
            if parameter.kind == parameter.VAR_POSITIONAL:
                return None
            continue
        result.append((parameter.name, parameter.kind == parameter.KEYWORD_ONLY,
                       parameter.default is parameter.empty))
    return result


MAPPING_METHODS = {
    "__getitem__": [("key", False, True)],
    "__setitem__": [("key", False, True), ("value", False, True)],
    "__delitem__": [("key", False, True)],
    "__contains__": [("key", False, True)],
}


def discover():
    ext = module()
    found = []
    for name in sorted(dir(ext)):
        if name.startswith("__") or name in SKIP:
            continue
        value = getattr(ext, name)
        if isinstance(value, type):
            if name.startswith("_"):
                continue
            found.append(Surface(f"{name}()", "new", name, None, parameters_of(value, False)))
            for member in sorted(dir(value)):
                static = inspect.getattr_static(value, member)
                if member in MAPPING_METHODS and hasattr(value, member) and member in value.__dict__:
                    found.append(Surface(f"{name}[{member}]", "method", name, member, MAPPING_METHODS[member]))
                    continue
                if member.startswith("_") and member not in ("_repr_svg_",):
                    continue
                if type(static).__name__ == "getset_descriptor":
                    found.append(Surface(f"{name}.{member}", "get", name, member, []))
                    found.append(Surface(f"{name}.{member}=", "set", name, member, [("value", False, True)]))
                elif callable(static):
                    is_static = isinstance(static, staticmethod) or type(static).__name__ == "builtin_function_or_method"
                    found.append(Surface(f"{name}.{member}", "static" if is_static else "method", name, member,
                                         parameters_of(getattr(value, member), not is_static)))
        elif callable(value):
            found.append(Surface(name, "function", None, name, parameters_of(value, False)))
    config_type = type(ext.config)
    for member in sorted(dir(config_type)):
        if member.startswith("_"):
            continue
        if type(inspect.getattr_static(config_type, member)).__name__ == "getset_descriptor":
            found.append(Surface(f"config.{member}", "get", "config", member, []))
            found.append(Surface(f"config.{member}=", "set", "config", member, [("value", False, True)]))
    return found


# ---- argument strategies ----

def families():
    from hypothesis import strategies as st

    structure = structures()
    operand = st.one_of(structure, st.lists(structure, max_size=4).map(lambda items: ("list", items)),
                        anything(1))
    bools = st.one_of(st.booleans().map(lambda b: ("b", b)), ints(), anything(0))
    table = [
        (r"^(vertices|points|spine|voltage_path|current_path)$", rings()),
        (r"^holes$", st.one_of(st.lists(rings(), max_size=3).map(lambda items: ("list", items)), anything(1))),
        (r"^(corner\d|center|origin|translation|axis_\w+|size|sector|max_size|endpoint|caps|limits|widths|"
         r"tapered_width|layer\d?|core_layer|\w+_layer)$", points()),
        (r"^(operand\d?)$", operand),
        (r"^(value|teeth_\w+|x|y|distances|frequencies|u|values|value_range)$",
         st.one_of(number_lists(), lengths(), anything(1))),
        (r"^(min_evals|max_evals|multiple|num_\w+|divider|typeface|index|\w+_steps|added_solver_modes|steps)$",
         ints()),
        (r"^(operation|text|text_string|anchor|method|name|description|reference|expression|output|coords|"
         r"extrapolation|classification|polarization|pattern|color|version|layer_name|port_name|key)$", texts()),
        (r"^(round_joins|use_box|trim_\w+|x_reflection|relative|meander|deep|include_offset|constant_\w+|"
         r"scale_\w+|triangular_marker|conductive|device_marker|\w+_fill|use_\w+)$", bools),
        (r"^(grid|tolerance)$", st.one_of(lengths(), st.sampled_from([1e-5, 1e-4, 1e-3, 0.5]).map(f))),
        (r"^s_matrix$", st.just(small_s_matrix())),
        (r".*", st.one_of(lengths(), points(), ints())),
    ]
    return [(re.compile(pattern), strategy) for pattern, strategy in table]


_FAMILIES = None


def small_s_matrix():
    """An S matrix of one element over six frequencies (for the fitting functions)."""
    values = [("c", float(0.5 / (1 + k)).hex(), float(-0.1 * k).hex()) for k in range(6)]
    return ("call", "SMatrix", [("list", [f(1e9 * (k + 1)) for k in range(6)]),
                                ("dict", [(("tuple", [("s", "A"), ("s", "B")]), ("list", values))])], {})


@functools.cache
def argument(name):
    from hypothesis import strategies as st

    global _FAMILIES
    if _FAMILIES is None:
        _FAMILIES = families()
    for pattern, strategy in _FAMILIES:
        if pattern.match(name):
            return st.one_of(strategy, strategy, strategy, anything())
    return anything()


@functools.cache
def structure_kinds():
    """Recipes of planar structures by kind, mostly ordinary, some at the ends of the coordinate range."""
    from hypothesis import strategies as st

    small_int = st.integers(0, 64).map(lambda i: ("i", i))
    return {
        "Rectangle": st.one_of(
            st.tuples(points(), points()).map(lambda p: ("call", "Rectangle", [p[0], p[1]], {})),
            st.tuples(points(), points(), lengths()).map(
                lambda p: ("call", "Rectangle", [], {"center": p[0], "size": p[1], "rotation": p[2]}))),
        "Circle": st.one_of(
            st.tuples(lengths(), points(), points(), lengths(), small_int).map(
                lambda p: ("call", "Circle", [p[0]], {"center": p[1], "sector": p[2], "rotation": p[3],
                                                      "min_evals": p[4]})),
            st.tuples(points(), lengths()).map(
                lambda p: ("call", "Circle", [("tuple", [p[1], ("f", "0x1.0p+0")])], {"center": p[0]}))),
        "Polygon": st.tuples(rings(), st.lists(rings(), max_size=2)).map(
            lambda p: ("call", "Polygon", [p[0]], {"holes": ("list", p[1])})),
        "Path": st.tuples(points(), lengths(), st.lists(rings(), max_size=2)).map(
            lambda p: ("path", ("call", "Path", [p[0], p[1]], {}), p[2])),
    }


@functools.cache
def structures():
    from hypothesis import strategies as st

    return st.one_of(*structure_kinds().values())


def receivers(type_name):
    from hypothesis import strategies as st

    technology = ("call", "basic_technology", [], {})
    table = {
        **structure_kinds(),
        "Label": st.tuples(texts(), points(), lengths(), lengths()).map(
            lambda p: ("call", "Label", [p[0], p[1]], {"rotation": p[2], "scaling": p[3]})),
        "Properties": st.lists(st.tuples(texts(), anything(1)), max_size=3).map(
            lambda items: ("call", "Properties", [], {key[1]: value for key, value in items
                                                      if key[1].isidentifier()})),
        "Expression": st.just(
            ("call", "Expression", [("s", "u"), ("list", [("tuple", [("s", "a"), ("s", "2 * u")])])], {})),
        "Technology": st.just(technology),
        "PortSpec": st.sampled_from(["Strip", "Rib", "CPW"]).map(
            lambda key: ("item", ("get", technology, "ports"), ("s", key))),
        "ExtrusionSpec": st.integers(0, 5).map(
            lambda i: ("item", ("get", technology, "extrusion_specs"), ("i", i))),
        "LayerSpec": st.sampled_from(["METAL", "SLAB", "TRENCH"]).map(
            lambda key: ("item", ("get", technology, "layers"), ("s", key))),
        "MaskSpec": st.sampled_from([0, 1, 2]).map(
            lambda i: ("get", ("item", ("get", technology, "extrusion_specs"), ("i", i)), "mask_spec")),
        "PoleResidueMatrix": st.tuples(lengths(), lengths()).map(
            lambda p: ("call", "PoleResidueMatrix",
                       [("list", [p[0]]), ("dict", [(("tuple", [("s", "P0"), ("s", "P0")]), ("list", [p[1], f(0)]))])],
                       {"delays": f(1e-12)})),
        "Interpolator": st.just(("call", "Interpolator", [("list", [f(0), f(1)]), ("list", [f(1), f(2)])], {})),
        "PathLengthMatching": st.tuples(ints(), lengths()).map(
            lambda p: ("call", "PathLengthMatching", [("list", [("i", 0), p[0]])],
                       {"target": p[1], "bends": ("s", "equal")})),
        "RandomVariable": lengths().map(lambda v: ("call", "RandomVariable", [("s", "v")], {"value": v})),
        "FiberPort": st.tuples(lengths(), lengths(), lengths(), structures()).map(
            lambda p: ("call", "FiberPort", [("tuple", [p[0], p[1], f(0)]), ("tuple", [f(0), p[2], f(1)]),
                                             ("tuple", [f(10), f(8)]), ("tuple", [f(-1), f(5)])],
                       {"cross_section": ("list", [("tuple", [p[3], f(2.25)])])})),
        "GaussianPort": st.tuples(lengths(), lengths(), lengths(), lengths()).map(
            lambda p: ("call", "GaussianPort", [("tuple", [p[0], f(0), f(1)]), ("tuple", [p[1], f(0), f(-1)]),
                                                p[2], p[3]], {})),
    }
    return table.get(type_name, st.just(("call", type_name, [], {})))


def call_arguments(parameters):
    """(args, kwargs) recipes: required parameters mostly given, optional ones sometimes, positions or
    keywords, now and then a wrong count or an unknown keyword."""
    from hypothesis import strategies as st

    if parameters is None:  # *args
        return st.tuples(st.lists(anything(), max_size=8).map(lambda items: items), st.just({}))

    @st.composite
    def draw_arguments(draw):
        args, kwargs = [], {}
        positional = True
        for name, keyword_only, required in parameters:
            if not required and not draw(st.booleans()):
                positional = False
                continue
            if required and draw(st.integers(0, 30)) == 0:
                positional = False
                continue
            value = draw(argument(name))
            if positional and not keyword_only and draw(st.integers(0, 3)) > 0:
                args.append(value)
            else:
                positional = False
                kwargs[name] = value
        extra = draw(st.integers(0, 40))
        if extra == 0:
            args.append(draw(anything(0)))
        elif extra == 1:
            kwargs["unknown_keyword"] = draw(anything(0))
        return args, kwargs

    return draw_arguments()


def case_strategy(surface):
    from hypothesis import strategies as st

    if surface.kind in ("function", "new"):
        target = surface.member if surface.kind == "function" else surface.owner
        base = call_arguments(surface.parameters).map(lambda p: ("call", target, p[0], p[1]))
    elif surface.kind == "static":
        base = call_arguments(surface.parameters).map(
            lambda p: ("static", surface.owner, surface.member, p[0], p[1]))
    else:
        receiver = st.just(("config",)) if surface.owner == "config" else receivers(surface.owner)
        if surface.kind == "method":
            base = st.tuples(receiver, call_arguments(surface.parameters)).map(
                lambda p: ("method", p[0], surface.member, p[1][0], p[1][1]))
        elif surface.kind == "get":
            base = receiver.map(lambda r: ("get", r, surface.member))
        else:
            value = argument(surface.member)
            base = st.one_of(
                st.tuples(receiver, value).map(lambda p: ("set", p[0], surface.member, p[1])),
                st.tuples(receiver, st.integers(0, 20)).filter(lambda p: p[1] == 0).map(
                    lambda p: ("del", p[0], surface.member)),
            )
    # Now and then under another grid and tolerance.
    context = st.fixed_dictionaries({
        "grid": st.sampled_from([1e-5, 1e-3, 0.5, 2.0]).map(f),
        "tolerance": st.sampled_from([1e-5, 1e-4, 1e-2, 1.0]).map(f),
    })
    return st.one_of(base, base, base, base, st.tuples(context, base).map(lambda p: ("config", p[0], p[1])))


# ---- running a case ----

def evaluate(recipe):
    """The value of a recipe, with the forms that call into the module."""
    tag = recipe[0]
    ext = module()
    if tag == "call":
        return getattr(ext, recipe[1])(*[evaluate(a) for a in recipe[2]],
                                       **{k: evaluate(v) for k, v in recipe[3].items()})
    if tag == "static":
        return getattr(getattr(ext, recipe[1]), recipe[2])(*[evaluate(a) for a in recipe[3]],
                                                           **{k: evaluate(v) for k, v in recipe[4].items()})
    if tag == "method":
        receiver = evaluate(recipe[1])
        return getattr(receiver, recipe[2])(*[evaluate(a) for a in recipe[3]],
                                            **{k: evaluate(v) for k, v in recipe[4].items()})
    if tag == "get":
        return getattr(evaluate(recipe[1]), recipe[2])
    if tag == "item":
        return evaluate(recipe[1])[evaluate(recipe[2])]
    if tag == "config":
        return ext.config
    if tag == "path":
        path = evaluate(recipe[1])
        for ring in recipe[2]:
            path.segment(evaluate(ring))
        return path
    if tag in ("list", "tuple"):
        items = [evaluate(item) for item in recipe[1]]
        return items if tag == "list" else tuple(items)
    if tag == "dict":
        return {evaluate(key): evaluate(value) for key, value in recipe[1]}
    return build(recipe)


def state(obj):
    """A comparable copy of an object's state, or None when it has none to compare."""
    if obj is None or isinstance(obj, (int, float, str)):
        return None
    try:
        if obj is module().config:
            return ("repr", repr(sorted((name, repr(value)) for name, value in snapshot_config().items())))
        if type(obj).__eq__ is object.__eq__:
            return ("repr", repr(obj))
        return ("copy", copy.copy(obj))
    except Exception:
        return None


def same_state(before, obj):
    if before is None:
        return True
    kind, value = before
    try:
        if kind == "copy" and value == obj:
            return True
        # Not equal: the same text still counts as the same state (NaN values are never equal).
        now = state(obj)
        if now is not None and now[0] == "repr":
            return value == now[1]
        return repr(value) == repr(obj)
    except Exception:
        return True


STRUCTURES = ("Rectangle", "Circle", "Polygon", "Path")


def bounds_of(obj):
    low, high = obj.bounds()
    return [float(v) for v in low], [float(v) for v in high]


def check_result(case, receiver, result, before_bounds):
    """Invariants that wrapped or saturated coordinates would break."""
    ext = module()
    tag = case[0]
    grid = ext.config.grid
    # Empty structures (a path without sections) have no extent to check.
    if (tag in ("method", "set") and type(receiver).__name__ in STRUCTURES and before_bounds is not None
            and before_bounds[0][0] < before_bounds[1][0] and before_bounds[0][1] < before_bounds[1][1]):
        try:
            low, high = bounds_of(receiver)
        except RuntimeError as error:
            if "out of range" in str(error):
                raise Finding(f"{case[2]} succeeded but left the structure beyond the coordinate range")
            return
        if not all(math.isfinite(v) for v in low + high) or low[0] > high[0] or low[1] > high[1]:
            raise Finding(f"bounds {low}, {high} after {case[2]}")
        if tag == "set" and case[2] in ("x_min", "y_min", "x_max", "y_max"):
            target = float(evaluate(case[3]))
            got = getattr(receiver, case[2])
            if abs(got - target) > 2 * grid + 1e-9 * abs(target):
                raise Finding(f"{case[2]} set to {target!r} reads {got!r}")
    if tag == "call" and case[1] == "envelope" and result is not None and case[2]:
        operand = evaluate(case[2][0])
        operands = operand if isinstance(operand, list) else [operand]
        low, high = bounds_of(result)
        for item in operands:
            try:
                item_low, item_high = bounds_of(item)
            except RuntimeError:
                continue
            if (item_low[0] < low[0] - grid or item_low[1] < low[1] - grid or item_high[0] > high[0] + grid
                    or item_high[1] > high[1] + grid):
                raise Finding(f"envelope {low}, {high} does not contain its operand {item_low}, {item_high}")
    if tag == "call" and case[1] in ("snap_to_grid", "grid_floor", "grid_ceil") and isinstance(result, float):
        value = evaluate(case[2][0]) if case[2] else None
        if isinstance(value, float) and math.isfinite(value) and abs(value) < 9e13 and abs(result - value) > 1e3:
            raise Finding(f"{case[1]}({value!r}) = {result!r}")


def run_case(case):
    """Runs one case; raises Finding when a check fails."""
    ext = module()
    if case[0] == "config":
        saved = {name: getattr(ext.config, name) for name in case[1]}
        try:
            for name, value in case[1].items():
                try:
                    setattr(ext.config, name, evaluate(value))
                except ALLOWED:
                    pass
            run_case(case[2])
        finally:
            for name, value in saved.items():
                setattr(ext.config, name, value)
        return
    receiver = None
    before = before_bounds = None
    if case[0] in ("method", "set", "del", "get"):
        try:
            receiver = evaluate(case[1])
        except ALLOWED:
            return
        before = state(receiver)
        if type(receiver).__name__ in STRUCTURES:
            try:
                before_bounds = bounds_of(receiver)
            except ALLOWED:
                before_bounds = None
    saved_config = snapshot_config() if case[0] in ("set", "del") and case[1] == ("config",) else None
    try:
        if case[0] == "set":
            setattr(receiver, case[2], evaluate(case[3]))
            result = None
        elif case[0] == "del":
            delattr(receiver, case[2])
            result = None
        elif case[0] == "get":
            result = getattr(receiver, case[2])
        elif case[0] == "method":
            result = getattr(receiver, case[2])(*[evaluate(a) for a in case[3]],
                                                **{k: evaluate(v) for k, v in case[4].items()})
        else:
            result = evaluate(case)
    except ALLOWED:
        if case[0] == "set" and case[2] in CLEARED_ON_REFUSAL:
            return
        if case[0] in ("method", "set", "del") and not same_state(before, receiver):
            raise Finding(f"{case[0]} {case[2]} raised and changed its object")
        return
    except Exception as error:
        raise Finding(f"{type(error).__name__}: {error}") from error
    finally:
        if saved_config is not None:
            restore_config(saved_config)
    check_result(case, receiver, result, before_bounds)


CONFIG_NAMES = None


def snapshot_config():
    ext = module()
    global CONFIG_NAMES
    if CONFIG_NAMES is None:
        CONFIG_NAMES = [s.member for s in discover() if s.owner == "config" and s.kind == "set"]
    saved = {}
    for name in CONFIG_NAMES:
        try:
            saved[name] = getattr(ext.config, name)
        except Exception:
            pass
    return saved


def restore_config(saved):
    ext = module()
    for name, value in saved.items():
        try:
            setattr(ext.config, name, value)
        except Exception:
            pass


# ---- worker ----

class Journal:
    """The case about to run, rewritten in place before each case."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)

    def write(self, surface, case):
        data = (surface + "\n" + repr(case)).encode()
        os.pwrite(self.fd, data, 0)
        os.ftruncate(self.fd, len(data))


def save_finding(out, kind, surface, case_text, message):
    os.makedirs(out, exist_ok=True)
    digest = hashlib.sha1(case_text.encode()).hexdigest()[:12]
    safe = re.sub(r"[^A-Za-z0-9_.=-]", "_", surface)
    path = os.path.join(out, f"{kind}-{safe}-{digest}.py")
    comment = "\n".join("# " + line for line in message.splitlines()[-40:])
    with open(path, "w") as file:
        file.write(f"# lumora fuzz finding: {kind} in {surface}\n{comment}\n"
                   f"CASE = {case_text}\n\n"
                   "if __name__ == \"__main__\":\n"
                   "    import sys\n"
                   f"    sys.path.insert(0, {HERE!r})\n"
                   "    import api_fuzz\n"
                   "    api_fuzz.replay(CASE)\n")
    return path


def case_runner(name, journal, counts):
    def run(case):
        journal.write(name, case)
        counts[name] += 1
        run_case(case)

    return run


def worker(seed, seconds, journal_path, stats_path, out, pattern):
    from hypothesis import HealthCheck, Phase, Verbosity, given, settings
    from hypothesis import seed as hypothesis_seed

    warnings.simplefilter("ignore")
    surfaces = [s for s in discover() if re.search(pattern, s.name)]
    # Every surface once per round, in an order of the seed: short runs spread over all the types.
    random.Random(seed).shuffle(surfaces)
    journal = Journal(journal_path)
    counts = collections.Counter()
    findings = 0
    deadline = time.monotonic() + seconds
    options = settings(max_examples=BATCH, deadline=None, database=None, derandomize=False,
                       suppress_health_check=list(HealthCheck), phases=(Phase.generate, Phase.shrink),
                       report_multiple_bugs=False, verbosity=Verbosity.quiet)
    strategies = {}
    batch = 0
    while time.monotonic() < deadline:
        surface = surfaces[batch % len(surfaces)]
        batch += 1
        if surface.name not in strategies:
            strategies[surface.name] = case_strategy(surface)

        test = hypothesis_seed(seed * 1000003 + batch)(
            options(given(strategies[surface.name])(case_runner(surface.name, journal, counts))))
        try:
            test()
        except Finding as finding:
            findings += 1
            with open(journal_path) as file:
                case_text = file.read().split("\n", 1)[1]
            print(f"finding in {surface.name}: {finding}", file=sys.stderr)
            save_finding(out, "check", surface.name, case_text, str(finding))
        except Exception as error:  # a strategy that cannot be drawn from; not a finding of the module
            print(f"skipping {surface.name}: {type(error).__name__}: {error}", file=sys.stderr)
        if batch % 10 == 0 or time.monotonic() >= deadline:
            write_stats(stats_path, counts, findings)
    write_stats(stats_path, counts, findings)


def write_stats(path, counts, findings):
    temporary = path + ".tmp"
    with open(temporary, "w") as file:
        json.dump({"counts": counts, "findings": findings}, file)
    os.replace(temporary, path)


# ---- supervisor ----

def supervise(seconds, seed, out, pattern):
    os.makedirs(out, exist_ok=True)
    journal = os.path.join(out, f".journal-{os.getpid()}")
    stats = os.path.join(out, f".stats-{os.getpid()}.json")
    deadline = time.monotonic() + seconds
    counts = collections.Counter()
    findings = []
    workers = 0
    while True:
        remaining = deadline - time.monotonic()
        if remaining < 1 and workers:
            break
        workers += 1
        for path in (journal, stats):
            if os.path.exists(path):
                os.remove(path)
        log_path = os.path.join(out, f".worker-{os.getpid()}.log")
        with open(log_path, "w") as log:
            process = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--worker", "--seed", str(seed), "--seconds",
                 str(max(remaining, 1)), "--journal", journal, "--stats", stats, "--out", out, "--surfaces",
                 pattern], stdout=log, stderr=subprocess.STDOUT)
            hung = False
            while process.poll() is None:
                time.sleep(0.2)
                try:
                    idle = time.time() - os.path.getmtime(journal)
                except OSError:
                    idle = 0.0
                if idle > HANG_SECONDS or time.monotonic() > deadline + HANG_SECONDS:
                    hung = True
                    process.kill()
                    process.wait()
        if os.path.exists(stats):
            with open(stats) as file:
                data = json.load(file)
            counts.update(data["counts"])
            findings.extend(["check"] * data["findings"])
        if hung or process.returncode != 0:
            kind = "hang" if hung else f"crash"
            surface, case_text = "unknown", "None"
            if os.path.exists(journal):
                with open(journal) as file:
                    text = file.read()
                if "\n" in text:
                    surface, case_text = text.split("\n", 1)
            with open(log_path, errors="replace") as file:
                log_text = file.read()
            message = f"exit status {process.returncode}\n{log_text[-4000:]}"
            path = save_finding(out, kind, surface, case_text, message)
            findings.append(kind)
            print(f"{kind} in {surface}: saved {path}", file=sys.stderr)
        seed += 1
        if time.monotonic() >= deadline:
            break
    for path in (journal, stats, log_path):
        if os.path.exists(path) and (path != log_path or not findings):
            os.remove(path)
    report(counts, findings, workers)
    return 1 if findings else 0


def report(counts, findings, workers):
    groups = collections.defaultdict(lambda: [0, 0])
    for name, count in counts.items():
        group = name.split(".")[0].split("[")[0].replace("()", "")
        if group == name and "(" not in name and group not in ("config",):
            group = "module functions"
        groups[group][0] += count
        groups[group][1] += 1
    total = sum(counts.values())
    print(f"python api fuzz: {total} cases over {len(counts)} surfaces, {workers} worker(s), "
          f"{len(findings)} finding(s)")
    for group in sorted(groups):
        cases, surfaces = groups[group]
        print(f"  {group:24s} {cases:9d} cases  {surfaces:4d} surfaces")


def replay(case):
    warnings.simplefilter("ignore")
    run_case(case)
    print("no finding")


def run_in_scratch_folder():
    """Calls that write files under default names (write_gds(), write_oas()) write into a scratch folder
    removed at exit, never into the caller's working directory."""
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    if paths:
        os.environ["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in paths)
    sys.path[:] = [os.path.abspath(p) if p else p for p in sys.path]
    folder = tempfile.mkdtemp(prefix="lumora-fuzz-")
    atexit.register(shutil.rmtree, folder, True)
    os.chdir(folder)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--out", default=os.environ.get("LUMORA_FUZZ_OUT", "fuzz-findings"))
    parser.add_argument("--surfaces", default=".")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--replay", nargs="+")
    parser.add_argument("--worker", action="store_true")
    parser.add_argument("--journal")
    parser.add_argument("--stats")
    args = parser.parse_args()
    args.out = os.path.abspath(args.out)
    args.journal = args.journal and os.path.abspath(args.journal)
    args.stats = args.stats and os.path.abspath(args.stats)
    args.replay = args.replay and [os.path.abspath(path) for path in args.replay]
    run_in_scratch_folder()
    if args.list:
        for surface in discover():
            print(surface.name)
        return 0
    if args.replay:
        for path in args.replay:
            namespace = {}
            with open(path) as file:
                exec(compile(file.read(), path, "exec"), namespace)
            replay(namespace["CASE"])
        return 0
    if args.worker:
        worker(args.seed, args.seconds, args.journal, args.stats, args.out, args.surfaces)
        return 0
    if args.smoke:
        args.seconds, args.seed = SMOKE_SECONDS, 1 if args.seed is None else args.seed
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), "little")
    print(f"python api fuzz: seed {args.seed}, {args.seconds:g} s, findings in {args.out}")
    return supervise(args.seconds, args.seed, args.out, args.surfaces)


if __name__ == "__main__":
    sys.exit(main())
