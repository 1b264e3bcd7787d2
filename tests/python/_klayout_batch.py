"""A batch launcher named `klayout` for tests and benchmarks: the KLayout application is not available
here, so this script answers KLayout's batch command line with KLayout's Python module.

    klayout -b -v                                   prints "KLayout <module version>"
    klayout -b -r SCRIPT -rd NAME=VALUE ...         runs SCRIPT as Python with `pya` imported and each
                                                    variable as a str global; exit code 1 on an uncaught
                                                    exception

The written launcher starts its interpreter without `site` (-S) and puts the directories `site` would add
on its path itself, which saves the processing of every .pth file on each start. Its `pya` loads KLayout's
modules as the script uses them: a name of the core modules (tl, db, rdb) loads those three alone, which
is all most runsets and the results dumps use; any other name, `__all__` or `dir(pya)` loads the whole module.
Every name is the object the whole module gives.

A test run under the sanitizer build preloads the sanitizer runtime into its interpreter (LD_PRELOAD), which
processes it starts inherit: the launcher starts again without it, as do the interpreters that write it.
"""

import os
import sys
import types

# Filled in by write_launcher: the directories `site` adds to sys.path in this interpreter.
SITE_DIRECTORIES = []

# Filled in by write_launcher: for each of KLayout's core modules, its public names that `pya` gives as the
# same objects, separated by spaces (one string compiles faster than a table on every start).
CORE_NAMES = {}

# Each of those names with its module, made on first use.
CORE_MODULES = {}

# The real `pya`, once a name outside the core modules was asked for.
WHOLE_PYA = None


def module_version():
    """The version of KLayout's Python module, read from its installed metadata without importing the
    module; imported when the metadata cannot be found."""
    from importlib.machinery import PathFinder

    spec = PathFinder.find_spec("klayout")
    if spec is not None and spec.submodule_search_locations:
        directory = os.path.dirname(list(spec.submodule_search_locations)[0])
        found = [name for name in os.listdir(directory)
                 if name.startswith("klayout-") and name.endswith(".dist-info")]
        if len(found) == 1:
            try:
                with open(os.path.join(directory, found[0], "METADATA"), encoding="utf-8") as stream:
                    for line in stream:
                        if line.startswith("Version:"):
                            return line[len("Version:"):].strip()
                        if not line.strip():
                            break
            except OSError:
                pass
    import klayout

    return klayout.__version__


def core_module(name):
    """The core module that gives `name` as `pya` does, or None."""
    if not CORE_MODULES:
        CORE_MODULES.update((entry, module) for module, names in CORE_NAMES.items() for entry in names.split())
    return CORE_MODULES.get(name)


class Pya(types.ModuleType):
    """`pya` that imports KLayout's modules on first use of a name."""

    def __getattr__(self, name):
        module = core_module(name)
        if module is not None:
            # The core modules come together: objects of one are of types bound by the others.
            for core in ("klayout.tl", "klayout.db", "klayout.rdb"):
                __import__(core)
            value = getattr(sys.modules[module], name)
        else:
            value = getattr(self._whole(), name)
        setattr(self, name, value)
        return value

    def __dir__(self):
        return dir(self._whole())

    def _whole(self):
        global WHOLE_PYA
        if WHOLE_PYA is None:
            # The real module is imported with this one out of the way; its names then fill this one.
            del sys.modules["pya"]
            try:
                import pya

                WHOLE_PYA = pya
            finally:
                sys.modules["pya"] = self
            self.__dict__.update(WHOLE_PYA.__dict__)
        return WHOLE_PYA


def import_pya():
    """`pya` for a script run: the piecewise module when the core names are known, else the real one."""
    if not CORE_NAMES:
        import pya

        return pya
    from importlib.machinery import PathFinder

    spec = PathFinder.find_spec("pya")
    if spec is None:
        import pya  # raises the ImportError a missing module gives

        return pya
    module = Pya("pya")
    module.__spec__, module.__loader__, module.__package__ = spec, spec.loader, "pya"
    module.__file__, module.__path__ = spec.origin, list(spec.submodule_search_locations or [])
    sys.modules["pya"] = module
    return module


def main(argv):
    arguments = list(argv)
    if "-b" not in arguments:
        print("klayout: this launcher runs batch mode only (-b).", file=sys.stderr)
        return 2
    arguments.remove("-b")
    if arguments == ["-v"]:
        print("KLayout " + module_version())
        return 0
    script = None
    variables = {}
    while arguments:
        option = arguments.pop(0)
        if option == "-r" and arguments:
            script = arguments.pop(0)
        elif option == "-rd" and arguments:
            name, _, value = arguments.pop(0).partition("=")
            variables[name] = value
        else:
            print(f"klayout: unknown option {option!r}.", file=sys.stderr)
            return 2
    if script is None:
        print("klayout: nothing to run (-r SCRIPT).", file=sys.stderr)
        return 2
    # Lazy binding lets the dynamic loader skip resolving every symbol of KLayout's libraries up front.
    sys.setdlopenflags(os.RTLD_LAZY)
    pya = import_pya()

    scope = {"__name__": "__main__", "__file__": script, "pya": pya}
    scope.update(variables)
    try:
        with open(script, "rb") as stream:
            code = compile(stream.read(), script, "exec")
        exec(code, scope)
    except SystemExit as stop:
        if stop.code is None or isinstance(stop.code, int):
            return stop.code or 0
        # As Python does: the message on standard error, exit code 1.
        sys.stdout.flush()
        print(stop.code, file=sys.stderr)
        return 1
    except BaseException:
        import traceback

        traceback.print_exc()
        return 1
    return 0


def without_preload():
    """This process's environment without libraries preloaded for the test interpreter."""
    return {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}


def site_directories():
    """The entries of sys.path that `site` added in this interpreter (what a start with -S leaves out)."""
    import json
    import subprocess

    # Ask the interpreter itself, both ways, with this process's environment.
    command = [sys.executable, "-c", "import json, sys; print(json.dumps(sys.path[1:]))"]
    full = json.loads(subprocess.run(command, check=True, capture_output=True, text=True,
                                     env=without_preload()).stdout)
    bare = json.loads(subprocess.run(command[:1] + ["-S"] + command[1:], check=True, capture_output=True,
                                     text=True, env=without_preload()).stdout)
    return [entry for entry in full if entry not in bare]


def core_names():
    """The names `pya` takes unchanged from KLayout's core modules, as found in this interpreter."""
    import json
    import subprocess

    script = ("import importlib, json, pya\n"
              "names, seen = {}, set()\n"
              "for module in ('klayout.tl', 'klayout.db', 'klayout.rdb'):\n"
              "    core = importlib.import_module(module)\n"
              "    found = [name for name in getattr(core, '__all__', ()) if name not in seen and\n"
              "             getattr(pya, name, None) is getattr(core, name, seen)]\n"
              "    seen.update(found)\n"
              "    names[module] = ' '.join(found)\n"
              "print(json.dumps(names))\n")
    return json.loads(subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                                     text=True, env=without_preload()).stdout)


def write_launcher(directory, name="klayout"):
    """Writes the launcher as an executable named `name` in `directory`, run by this interpreter."""
    import pathlib

    path = pathlib.Path(directory) / name
    source = pathlib.Path(__file__).read_text(encoding="utf-8")
    source = source.replace("\nSITE_DIRECTORIES = []\n", f"\nSITE_DIRECTORIES = {site_directories()!r}\n", 1)
    source = source.replace("\nCORE_NAMES = {}\n", f"\nCORE_NAMES = {core_names()!r}\n", 1)
    path.write_text(f"#!{sys.executable} -S\n" + source, encoding="utf-8")
    path.chmod(0o755)
    return path


if __name__ == "__main__":
    if "LD_PRELOAD" in os.environ:
        os.execve(sys.executable, [sys.executable, "-S", *sys.argv], without_preload())
    for entry in SITE_DIRECTORIES:
        if entry not in sys.path:
            sys.path.append(entry)
    sys.stdout.flush()
    code = main(sys.argv[1:])
    sys.stdout.flush()
    sys.exit(code)
