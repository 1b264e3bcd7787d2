"""Physical verification results and the runner of the outside tools (KLayout, Calibre).

`drc_check`, `lvs_check`, `load_drc_results` and `load_lvs_results` of the extension start every outside
process through `_run_process` and hand their results dump to `DRCResults._from_dump` or
`LVSResults._from_dump`.
"""

import os
import signal
import subprocess
import sys
import time
import warnings

__all__ = ["DRCResults", "LVSResults"]

# With progress shown, a process that runs longer than _PROGRESS_DELAY seconds shows its phase name and
# elapsed time, updated every _PROGRESS_INTERVAL seconds; the line is cleared when the process ends.
_PROGRESS_DELAY = 5.0
_PROGRESS_INTERVAL = 1.0


def _stop(process):
    """Kills the process and every process of its group, then collects it."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        process.kill()
    except ProcessLookupError:
        pass
    process.communicate()


def _run_process(args, name, working_directory, timeout, show_progress):
    """Runs one outside process and waits for it.

    Args:
        args (list of str): The command line, executable first (no shell).
        name (str): The phase shown with the progress.
        working_directory (str or None): Current directory of the process (None: this process's).
        timeout (float or None): Seconds allowed; the process and its process group are killed after them.
        show_progress (bool): Print the phase name and the elapsed time while the process runs.

    Returns:
        Tuple of the exit code and the output (standard output and standard error together, decoded as
        UTF-8 with replacement characters).

    Raises:
        TimeoutError: The process took longer than `timeout`.
    """
    start = time.monotonic()
    # A session of its own makes the process the leader of a process group that can be killed whole.
    process = subprocess.Popen(args, cwd=working_directory, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, shell=False, start_new_session=True)
    shown = ""
    try:
        while True:
            elapsed = time.monotonic() - start
            wait = None if timeout is None else max(timeout - elapsed, 0.0)
            if show_progress:
                step = max(_PROGRESS_DELAY - elapsed, _PROGRESS_INTERVAL)
                wait = step if wait is None else min(wait, step)
            try:
                output, _ = process.communicate(timeout=wait)
                break
            except subprocess.TimeoutExpired:
                elapsed = time.monotonic() - start
                if timeout is not None and elapsed >= timeout:
                    _stop(process)
                    raise TimeoutError(f"{name} did not finish within {timeout:g} s and was stopped.") from None
                if show_progress and elapsed >= _PROGRESS_DELAY:
                    text = f"\r{name}: {elapsed:.0f} s"
                    sys.stdout.write(text.ljust(len(shown)))
                    sys.stdout.flush()
                    shown = text
    except BaseException:
        if process.poll() is None:
            _stop(process)
        raise
    finally:
        if shown:
            sys.stdout.write("\r" + " " * (len(shown) - 1) + "\r")
            sys.stdout.flush()
    return process.returncode, output.decode("utf-8", "replace")


class DRCResults:
    """Results of a DRC run.

    Attributes:
        description (str): Description of the results database.
        generator (str): What wrote the results database.
        top_cell (str): Top cell checked.
        categories (list of dict): Rule categories, each with "name" (dotted path) and "description".
        cells (list of dict): Cells with markers: "name", "variant" and "references" (placements in their
            parents).
        total (int): Number of markers in the database, also those not loaded.
        markers (list of dict): The markers loaded: "kind" ("edge_pair", "edge", "polygon", "text" or
            "value") with the geometry of that kind in micrometres, "category" and "cell".
        log (str): The engine's output.
        exit_code (int): The engine's exit code.
    """

    def __init__(self, description="", generator="", top_cell="", categories=(), cells=(), total=0, markers=(),
                 log="", exit_code=0):
        self.description = description
        self.generator = generator
        self.top_cell = top_cell
        self.categories = list(categories)
        self.cells = list(cells)
        self.total = total
        self.markers = list(markers)
        self.log = log
        self.exit_code = exit_code

    @classmethod
    def _from_dump(cls, dump, log, exit_code):
        results = cls(dump.get("description", ""), dump.get("generator", ""), dump.get("top_cell", ""),
                      dump.get("categories", ()), dump.get("cells", ()), dump.get("total", 0),
                      dump.get("markers", ()), log, exit_code)
        if results.total > len(results.markers):
            warnings.warn(f"Only {len(results.markers)} of {results.total} markers were loaded ('max_results').",
                          RuntimeWarning, stacklevel=3)
        return results

    def __repr__(self):
        return (f"DRCResults(top_cell={self.top_cell!r}, categories={len(self.categories)}, total={self.total}, "
                f"markers={len(self.markers)})")


class LVSResults:
    """Results of an LVS run.

    Attributes:
        unit (float): Database unit of the layout in micrometres.
        layout (dict): The extracted layout netlist ("top_circuit", "circuits", "device_classes",
            "device_abstracts", "layers").
        schematic (dict): The reference netlist, in the same form without layout data; subcircuit instances
            of a schematic written from a component carry their "placement".
        comparisons (list of dict): One per circuit pair: "layout", "schematic", "status" ("match",
            "nomatch", "mismatch", "warning", "skipped"), "description", "messages", and the pairs of
            "nets", "pins", "devices" and "subcircuits".
        messages (list of dict): Messages of the comparison.
        extraction_messages (list of dict): Messages of the extraction.
        log (str): The engine's output.
        exit_code (int): The engine's exit code.
    """

    def __init__(self, unit=0.0, layout=None, schematic=None, comparisons=(), messages=(), extraction_messages=(),
                 log="", exit_code=0):
        self.unit = unit
        self.layout = layout if layout is not None else {}
        self.schematic = schematic if schematic is not None else {}
        self.comparisons = list(comparisons)
        self.messages = list(messages)
        self.extraction_messages = list(extraction_messages)
        self.log = log
        self.exit_code = exit_code

    @classmethod
    def _from_dump(cls, dump, log, exit_code):
        return cls(dump.get("unit", 0.0), dump.get("layout"), dump.get("schematic"), dump.get("comparisons", ()),
                   dump.get("messages", ()), dump.get("extraction_messages", ()), log, exit_code)

    def __repr__(self):
        statuses = ", ".join(f"{c.get('layout')}/{c.get('schematic')}: {c.get('status')}" for c in self.comparisons)
        return f"LVSResults({statuses})"
