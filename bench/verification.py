"""Physical verification of lumora against plain KLayout on the same inputs.

1. drc_check of a component with 100 000 rectangles against the plain run of the same runset on the same
   GDSII file by the KLayout batch launcher of the tests (no run directory, no dump): the overhead of
   export, run directory, dump and conversion.
2. load_drc_results of a Calibre ASCII results database with 1 000 000 markers against KLayout's
   ReportDatabase.load of the same markers saved as .lyrdb, with peak memory.
3. The SPICE schematic of a component with 10 000 instances (lvs_check with a stand-in `klayout` that
   only copies the schematic, less the same call on one instance) against KLayout's SPICE writer of the
   same netlist.

Every measurement runs in a fresh process; results must agree before a time counts.
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from _klayout_batch import write_launcher  # noqa: E402

RUNSET = """
layout = pya.Layout()
layout.read(gdsfile)
top = layout.top_cell()
region = pya.Region(top.begin_shapes_rec(layout.layer(1, 0)))
limit = int(round(0.3 / layout.dbu))
database = pya.ReportDatabase("DRC")
database.top_cell_name = top.name
cell = database.create_cell(top.name)
to_um = pya.CplxTrans(layout.dbu)
for name, pairs in (("width", region.width_check(limit)), ("space", region.space_check(limit)),
                    ("notch", region.notch_check(limit))):
    category = database.create_category(name)
    database.create_items(cell.rdb_id(), category.rdb_id(), to_um, pairs)
database.save(resultsfile)
"""

FAKE_KLAYOUT = """#!/bin/sh
if [ "$2" = "-v" ]; then echo "KLayout 0.30.12"; exit 0; fi
for argument in "$@"; do
    case "$argument" in schematicfile=*) cp "${argument#schematicfile=}" "$(dirname "$0")/schematic.cir" ;; esac
done
exit 1
"""


def memory_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        pass


# ---- inputs ----

def drc_component(count):
    """`count` rectangles on a square grid; every 50th is 0.2 µm wide (a width error), every 70th
    stands 0.2 µm from its neighbour (a space error)."""
    import lumora

    side = int(count ** 0.5 + 0.999)
    component = lumora.Component("chip")
    rectangles = []
    for k in range(count):
        x, y = (k % side) * 1.2, (k // side) * 1.2
        width = 0.2 if k % 50 == 0 else 0.6
        shift = 0.4 if k % 70 == 1 else 0.0
        rectangles.append(lumora.Rectangle((x - shift, y), (x - shift + width, y + 0.6)))
    component.add((1, 0), *rectangles)
    return component


def calibre_database(path, count):
    """A Calibre ASCII database with `count` markers: polygons and edge pairs in two checks, half each."""
    half = count // 2
    with open(path, "w") as out:
        out.write("TOP 1000\n")
        out.write(f"width\n{half} {half} 1 Jan 1 00:00:00 2026\nMinimum width\n")
        for k in range(half):
            x, y = (k % 1000) * 2000, (k // 1000) * 2000
            out.write(f"p {k + 1} 4\n{x} {y}\n{x} {y + 1000}\n{x + 1500} {y + 1000}\n{x + 1500} {y}\n")
        out.write(f"space\n{count - half} {count - half} 0 Jan 1 00:00:00 2026\n")
        for k in range(count - half):
            x, y = (k % 1000) * 2000, (k // 1000) * 2000
            out.write(f"e {k + 1} 2\n{x} {y} {x + 1000} {y}\n{x} {y + 200} {x + 1000} {y + 200}\n")


def report_database(path, count):
    """The same markers in a KLayout report database (.lyrdb)."""
    import pya

    database = pya.ReportDatabase("DRC")
    database.top_cell_name = "TOP"
    cell = database.create_cell("TOP")
    half = count // 2
    polygons = pya.Region()
    pairs = pya.EdgePairs()
    for k in range(half):
        x, y = (k % 1000) * 2000, (k // 1000) * 2000
        polygons.insert(pya.Box(x, y, x + 1500, y + 1000))
    for k in range(count - half):
        x, y = (k % 1000) * 2000, (k // 1000) * 2000
        pairs.insert(pya.EdgePair(pya.Edge(x, y, x + 1000, y), pya.Edge(x, y + 200, x + 1000, y + 200)))
    to_um = pya.CplxTrans(0.001)
    database.create_items(cell.rdb_id(), database.create_category("width").rdb_id(), to_um, polygons)
    database.create_items(cell.rdb_id(), database.create_category("space").rdb_id(), to_um, pairs)
    database.save(str(path))


def chain(count):
    """`count` instances of a two-port cell, each connected to the next."""
    import lumora

    spec = lumora.PortSpec("wg", 0.5, (-0.2, 0.3))
    cell = lumora.Component("cell")
    cell.add((1, 0), lumora.Rectangle((0, -0.25), (1, 0.25)))
    cell.add_port(lumora.Port((0, 0), 0, spec), "a")
    cell.add_port(lumora.Port((1, 0), 180, spec), "b")
    top = lumora.Component("top")
    for k in range(count):
        top.add_reference(lumora.Reference(cell, (k, 0)))
    top.add_port(lumora.Port((0, 0), 0, spec), "in")
    top.add_port(lumora.Port((count, 0), 180, spec), "out")
    return top


# ---- cases (each in its own process) ----

def case_drc(args):
    import lumora

    work = pathlib.Path(args.work)
    component = drc_component(args.size)
    runset = work / "rules.drc"
    launcher = work / "klayout"
    if args.library == "klayout":
        gds = work / "chip.gds"
        component.write_gds(gds)
        results = work / "plain.lyrdb"
        command = [str(launcher), "-b", "-r", str(runset), "-rd", f"gdsfile={gds}", "-rd", f"resultsfile={results}"]
        best = float("inf")
        for _ in range(args.repeat):
            start = time.perf_counter()
            subprocess.run(command, check=True, capture_output=True)
            best = min(best, time.perf_counter() - start)
        import pya

        database = pya.ReportDatabase("")
        database.load(str(results))
        return {"time": best, "total": database.num_items()}
    lumora.config.klayout_executable = str(launcher)
    # Each process run of drc_check timed by its phase name; the rest is lumora's own work.
    import lumora.verification as verification

    run_process = verification._run_process
    phases = {}

    def timed(command, name, *rest):
        start = time.perf_counter()
        try:
            return run_process(command, name, *rest)
        finally:
            phases[name] = time.perf_counter() - start

    verification._run_process = timed
    best = None
    for _ in range(args.repeat):
        phases.clear()
        start = time.perf_counter()
        results = lumora.drc_check(component, runset, show_progress=False)
        elapsed = time.perf_counter() - start
        if best is None or elapsed < best["time"]:
            best = {"time": elapsed, "phases": dict(phases)}
    return dict(best, total=results.total, markers=len(results.markers))


def case_load(args):
    work = pathlib.Path(args.work)
    before = memory_kb("VmRSS:")
    reset_peak()
    start = time.perf_counter()
    if args.library == "klayout":
        import pya

        database = pya.ReportDatabase("")
        database.load(str(work / "markers.lyrdb"))
        elapsed = time.perf_counter() - start
        total = database.num_items()
        first = next(iter(database.each_item())).each_value().__next__().to_s()
        sample = {"total": total, "first": first}
    else:
        import lumora

        results = lumora.load_drc_results(work / "markers.db", engine="calibre", show_progress=False)
        elapsed = time.perf_counter() - start
        marker = results.markers[0]
        sample = {"total": results.total, "markers": len(results.markers), "first": marker["hull"]}
    peak = memory_kb("VmHWM:") - before
    kept = memory_kb("VmRSS:") - before
    return dict(sample, time=elapsed, peak_mb=peak / 1024, kept_mb=kept / 1024)


def case_spice(args):
    work = pathlib.Path(args.work)
    if args.library == "klayout":
        import pya

        netlist = pya.Netlist()
        cell = pya.Circuit()
        cell.name = "cell"
        netlist.add(cell)
        for name in ("a", "b"):
            cell.connect_pin(cell.create_pin(name), cell.create_net(name))
        top = pya.Circuit()
        top.name = "top"
        netlist.add(top)
        nets = [top.create_net("in")] + [top.create_net(f"N{k}") for k in range(1, args.size)] + [top.create_net("out")]
        top.connect_pin(top.create_pin("in"), nets[0])
        top.connect_pin(top.create_pin("out"), nets[-1])
        for k in range(args.size):
            instance = top.create_subcircuit(cell, str(k))
            instance.connect_pin(0, nets[k])
            instance.connect_pin(1, nets[k + 1])
        best = float("inf")
        for _ in range(args.repeat):
            start = time.perf_counter()
            netlist.write(str(work / "klayout.cir"), pya.NetlistSpiceWriter())
            best = min(best, time.perf_counter() - start)
        return {"time": best}
    import lumora

    lumora.config.klayout_executable = str(work / "fake" / "klayout")
    runset = work / "copy.lvs"
    times = {}
    for size in (1, args.size):
        component = chain(size)
        best = float("inf")
        for _ in range(args.repeat):
            start = time.perf_counter()
            try:
                lumora.lvs_check(component, runset, show_progress=False)
            except RuntimeError:
                pass
            best = min(best, time.perf_counter() - start)
        times[size] = best
    text = (work / "fake" / "schematic.cir").read_text()
    import pya

    netlist = pya.Netlist()
    netlist.read(str(work / "fake" / "schematic.cir"), pya.NetlistSpiceReader())
    top = netlist.circuit_by_name("TOP")
    return {"time": times[args.size] - times[1], "call": times[args.size],
            "lines": sum(line.startswith("X") for line in text.splitlines()),
            "subcircuits": sum(1 for _ in top.each_subcircuit())}


def spawn(case, library, size, work, repeat):
    command = [sys.executable, __file__, "--case", case, "--library", library, "--size", str(size), "--work",
               str(work), "--repeat", str(repeat)]
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(output.strip().splitlines()[-1])


def spread_note(plain_runs, lumora_runs, load_before, load_after):
    """The spread of the alternating DRC runs, the overhead by pairs of runs, and the phases of lumora's
    best run."""
    def statistics(runs):
        times = sorted(run["time"] for run in runs)
        return f"{times[0]:.2f} / {times[len(times) // 2]:.2f} / {times[-1]:.2f} s"

    overheads = sorted((lumora["time"] - plain["time"]) / plain["time"]
                       for plain, lumora in zip(plain_runs, lumora_runs))
    best = min(lumora_runs, key=lambda run: run["time"])
    phases = best["phases"]
    own = best["time"] - sum(phases.values())
    parts = ", ".join(f"{name} {seconds:.3f} s" for name, seconds in phases.items())
    return (f"drc_check, {len(plain_runs)} alternating runs each (best / median / worst): plain "
            f"{statistics(plain_runs)}, lumora {statistics(lumora_runs)}; overhead of each lumora run against "
            f"the plain run before it: {' '.join(f'{value:.0%}' for value in overheads)}. Lumora's best run: "
            f"{parts}, lumora's own work {own:.3f} s. Load average {load_before[0]:.1f} before, "
            f"{load_after[0]:.1f} after.")


def best_of(best, result):
    return result if best is None or result["time"] < best["time"] else best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case")
    parser.add_argument("--library")
    parser.add_argument("--size", type=int)
    parser.add_argument("--work")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rectangles", type=int, default=100000)
    parser.add_argument("--markers", type=int, default=1000000)
    parser.add_argument("--instances", type=int, default=10000)
    args = parser.parse_args()
    if args.case:
        result = {"drc": case_drc, "load": case_load, "spice": case_spice}[args.case](args)
        print(json.dumps(result))
        return

    work = pathlib.Path(tempfile.mkdtemp(prefix="lumora_verification_bench_"))
    try:
        write_launcher(work)
        (work / "rules.drc").write_text(RUNSET)
        (work / "copy.lvs").write_text("")
        (work / "fake").mkdir()
        fake = work / "fake" / "klayout"
        fake.write_text(FAKE_KLAYOUT)
        fake.chmod(0o755)
        calibre_database(work / "markers.db", args.markers)
        report_database(work / "markers.lyrdb", args.markers)
        sizes = {name: (work / name).stat().st_size / 2**20 for name in ("markers.db", "markers.lyrdb")}
        print(f"best of {args.repeat}; times in seconds; memory in MB above the start of the call")
        print("| workload | lumora | klayout | ratio | target |")
        print("|---|---:|---:|---:|---|")

        # The two runs alternate, so that a change of the machine's load falls on both.
        load_before = os.getloadavg()
        plain_runs, lumora_runs = [], []
        for _ in range(args.repeat):
            plain_runs.append(spawn("drc", "klayout", args.rectangles, work, 1))
            lumora_runs.append(spawn("drc", "lumora", args.rectangles, work, 1))
        plain = lumora_drc = None
        for run in plain_runs:
            plain = best_of(plain, run)
        for run in lumora_runs:
            if run["total"] != plain["total"] or run["markers"] != plain["total"]:
                raise SystemExit(f"DRC markers differ: {run} against {plain}")
            lumora_drc = best_of(lumora_drc, run)
        overhead = (lumora_drc["time"] - plain["time"]) / plain["time"]
        print(f"| drc_check, {args.rectangles} rectangles ({plain['total']} markers) against the plain run "
              f"| {lumora_drc['time']:.2f} | {plain['time']:.2f} | overhead {overhead:.0%} | overhead < 25% |",
              flush=True)
        drc_spread = spread_note(plain_runs, lumora_runs, load_before, os.getloadavg())

        loaded = spawn("load", "lumora", args.markers, work, 1)
        peer = spawn("load", "klayout", args.markers, work, 1)
        if loaded["total"] != peer["total"] or loaded["markers"] != args.markers:
            raise SystemExit(f"loaded markers differ: {loaded} against {peer}")
        print(f"| load_drc_results, {args.markers} markers (Calibre {sizes['markers.db']:.0f} MB, lyrdb "
              f"{sizes['markers.lyrdb']:.0f} MB) | {loaded['time']:.2f} | {peer['time']:.2f} | "
              f"{loaded['time'] / peer['time']:.2f} | at least 2x faster |", flush=True)
        print(f"| peak memory of that load (results kept: lumora {loaded['kept_mb']:.0f}) | "
              f"{loaded['peak_mb']:.0f} | {peer['peak_mb']:.0f} | peak / kept "
              f"{loaded['peak_mb'] / loaded['kept_mb']:.2f} | peak within 2x of the dump |", flush=True)

        spice = spawn("spice", "lumora", args.instances, work, args.repeat)
        writer = spawn("spice", "klayout", args.instances, work, args.repeat)
        if spice["lines"] != args.instances or spice["subcircuits"] != args.instances:
            raise SystemExit(f"schematic differs: {spice}")
        print(f"| SPICE schematic, {args.instances} instances (lvs_check {spice['call']:.2f} s less one instance) "
              f"| {spice['time']:.2f} | {writer['time']:.2f} | {spice['time'] / writer['time']:.2f} | < 0.5 s |",
              flush=True)
        print()
        print(drc_spread)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
