"""A batch launcher named `klayout` for tests and benchmarks: the KLayout application is not available
here, so this script answers KLayout's batch command line with KLayout's Python module.

    klayout -b -v                                   prints "KLayout <module version>"
    klayout -b -r SCRIPT -rd NAME=VALUE ...         runs SCRIPT as Python with `pya` imported and each
                                                    variable as a str global; exit code 1 on an uncaught
                                                    exception

The written launcher starts its interpreter without `site` (-S) and puts the directories `site` would add
on its path itself, which saves the processing of every .pth file on each start.
"""

import os
import sys

# Filled in by write_launcher: the directories `site` adds to sys.path in this interpreter.
SITE_DIRECTORIES = []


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
    import pya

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


def site_directories():
    """The entries of sys.path that `site` added in this interpreter (what a start with -S leaves out)."""
    import json
    import subprocess

    # Ask the interpreter itself, both ways, with this process's environment.
    command = [sys.executable, "-c", "import json, sys; print(json.dumps(sys.path[1:]))"]
    full = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
    bare = json.loads(subprocess.run(command[:1] + ["-S"] + command[1:], check=True, capture_output=True,
                                     text=True).stdout)
    return [entry for entry in full if entry not in bare]


def write_launcher(directory, name="klayout"):
    """Writes the launcher as an executable named `name` in `directory`, run by this interpreter."""
    import pathlib

    path = pathlib.Path(directory) / name
    source = pathlib.Path(__file__).read_text(encoding="utf-8")
    source = source.replace("\nSITE_DIRECTORIES = []\n", f"\nSITE_DIRECTORIES = {site_directories()!r}\n", 1)
    path.write_text(f"#!{sys.executable} -S\n" + source, encoding="utf-8")
    path.chmod(0o755)
    return path


if __name__ == "__main__":
    for entry in SITE_DIRECTORIES:
        if entry not in sys.path:
            sys.path.append(entry)
    sys.stdout.flush()
    code = main(sys.argv[1:])
    sys.stdout.flush()
    sys.exit(code)
