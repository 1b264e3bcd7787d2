"""A batch launcher named `klayout` for tests and benchmarks: the KLayout application is not available
here, so this script answers KLayout's batch command line with KLayout's Python module.

    klayout -b -v                                   prints "KLayout <module version>"
    klayout -b -r SCRIPT -rd NAME=VALUE ...         runs SCRIPT as Python with `pya` imported and each
                                                    variable as a str global; exit code 1 on an uncaught
                                                    exception
"""

import os
import pathlib
import sys


def main(argv):
    arguments = list(argv)
    if "-b" not in arguments:
        print("klayout: this launcher runs batch mode only (-b).", file=sys.stderr)
        return 2
    arguments.remove("-b")
    if arguments == ["-v"]:
        import klayout

        print("KLayout " + klayout.__version__)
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
    import traceback

    import pya

    scope = {"__name__": "__main__", "__file__": script, "pya": pya}
    scope.update(variables)
    try:
        code = compile(pathlib.Path(script).read_bytes(), script, "exec")
        exec(code, scope)
    except SystemExit as stop:
        if stop.code is None or isinstance(stop.code, int):
            return stop.code or 0
        # As Python does: the message on standard error, exit code 1.
        sys.stdout.flush()
        print(stop.code, file=sys.stderr)
        return 1
    except BaseException:
        traceback.print_exc()
        return 1
    return 0


def write_launcher(directory, name="klayout"):
    """Writes the launcher as an executable named `name` in `directory`, run by this interpreter."""
    path = pathlib.Path(directory) / name
    source = pathlib.Path(__file__).read_text(encoding="utf-8")
    path.write_text(f"#!{sys.executable}\n" + source + "\nif __name__ == '__main__':\n"
                    "    sys.stdout.flush()\n    code = main(sys.argv[1:])\n    sys.stdout.flush()\n"
                    "    sys.exit(code)\n", encoding="utf-8")
    path.chmod(0o755)
    return path


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
