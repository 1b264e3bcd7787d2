"""Memory and time limits for tests that run a child interpreter, in the normal build and under the sanitizer
build.

The sanitizer build preloads AddressSanitizer into the interpreter. It reserves terabytes of address space,
so an address-space limit (RLIMIT_AS) makes the child fail at start: there the sanitizer's own watchdog of the
resident size bounds memory instead, and time limits grow by TIME_SCALE for the slower build.
"""

import ctypes
import os
import subprocess
import sys


def _sanitized():
    try:
        return hasattr(ctypes.CDLL(None), "__asan_init")
    except OSError:
        return False


# Whether AddressSanitizer runs in this process (and, inherited, in its child interpreters).
SANITIZED = _sanitized()
# How much longer the sanitizer build takes than the normal one, with room to spare.
TIME_SCALE = 6 if SANITIZED else 1


def seconds(limit):
    """A time limit written for the normal build, for the build under test."""
    return limit * TIME_SCALE


def run_limited(code, memory, timeout, arguments=(), **options):
    """Runs `code` in a fresh interpreter (with `arguments` after it) allowed `memory` bytes: its address
    space in the normal build, its resident size under the sanitizer build (which ends the child with an
    error beyond it). `timeout` (seconds) is scaled for the build. Other options go to subprocess.run."""
    environment = options.pop("env", None)
    environment = dict(os.environ if environment is None else environment)
    if SANITIZED:
        megabytes = max(1, memory >> 20)
        options_text = environment.get("ASAN_OPTIONS", "")
        environment["ASAN_OPTIONS"] = f"{options_text}:hard_rss_limit_mb={megabytes}".lstrip(":")
    else:
        code = f"import resource\nresource.setrlimit(resource.RLIMIT_AS, ({memory}, {memory}))\n" + code
    return subprocess.run([sys.executable, "-c", code, *arguments], env=environment, timeout=seconds(timeout),
                          **options)
