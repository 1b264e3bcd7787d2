"""Storage benchmarks, one section per subject; every section runs its peers on the same inputs in the same
run, checks that the results agree before a time counts, and prints a table with the ratios.

    PYTHONPATH=build/dev/stage python3 bench/storage.py [--media-bench PATH] [section ...]

Sections (all when none is named):
    media   Media of the sister package: technologies of many extrusion specifications compared twice
            (the second comparison uses the byte forms kept by the first) beside a Python loop over the
            same models; media read from CBOR payloads (the form of files of format versions 1 to 3) by
            the `media_bench` binary of the C++ build beside cbor2.loads plus json.dumps. Needs cbor2.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def best_of(function, repeats=5):
    best = float("inf")
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def table(header, rows):
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()


# Media of the sister package.

MEDIA_SPECS = 1000
CBOR_PAYLOADS = 10_000


def media_comparison(lumora, orvix):
    """Two technologies of MEDIA_SPECS extrusion specifications, each with a medium of its own."""
    calls = []
    to_bytes = lumora._orvix_to_bytes

    def counting_to_bytes(model):
        calls.append(model)
        return to_bytes(model)

    # Taken by the extension on first use, which comes after this.
    lumora._orvix_to_bytes = counting_to_bytes

    def technology():
        specs = [lumora.ExtrusionSpec(lumora.MaskSpec((i, 0)), orvix.Medium(permittivity=1 + i / MEDIA_SPECS,
                                                                            name=f"medium {i}"), (0, 0.22))
                 for i in range(MEDIA_SPECS)]
        return lumora.Technology("bench", "1", {}, specs, {}, orvix.Medium())

    first, second = technology(), technology()
    start = time.perf_counter()
    equal = first == second
    first_seconds = time.perf_counter() - start
    first_calls = len(calls)
    assert equal and first_calls == 2 * MEDIA_SPECS + 2, first_calls
    second_seconds, equal = best_of(lambda: first == second)
    second_calls = len(calls) - first_calls
    assert equal and second_calls == 0, second_calls

    models = [[spec.get_medium("optical") for spec in t._extrusion_specs] for t in (first, second)]
    assert all(a is not b for a, b in zip(*models))
    peer_seconds, peer_equal = best_of(lambda: all(a == b for a, b in zip(*models)))
    assert peer_equal
    rows = [
        [f"first `==` of two technologies of {MEDIA_SPECS} extrusions", f"{first_seconds * 1e3:.3f}",
         f"{first_calls}", f"{peer_seconds * 1e3:.3f}", f"{first_seconds / peer_seconds:.2f}"],
        [f"second `==` (byte forms kept)", f"{second_seconds * 1e3:.3f}", f"{second_calls}",
         f"{peer_seconds * 1e3:.3f}", f"{second_seconds / peer_seconds:.2f}"],
    ]
    table(["operation", "lumora (ms)", "`_orvix_to_bytes` calls", "Python loop over the models (ms)", "ratio"],
          rows)
    return second_seconds, peer_seconds


def media_payloads(count):
    """CBOR payloads of model dictionaries of the sister package (several kinds and sizes)."""
    import cbor2

    payloads = []
    for i in range(count):
        if i % 3 == 2:
            model = {"type": "LossyMetalMedium", "conductivity": 40 + i / count, "permittivity": 1.0,
                     "name": f"metal {i}"}
        else:
            model = {"type": "Medium", "permittivity": 1.5 + i / count, "name": f"medium {i}",
                     "frequency_range": [1.5e14, 2.5e14 + i], "heat_spec": None, "nonlinear": i % 2 == 0}
        payloads.append(cbor2.dumps(model))
    return payloads


def media_cbor(lumora, media_bench):
    import cbor2

    payloads = media_payloads(CBOR_PAYLOADS)
    with tempfile.TemporaryDirectory() as directory:
        directory = pathlib.Path(directory)
        with open(directory / "payloads", "wb") as file:
            for payload in payloads:
                file.write(len(payload).to_bytes(4, "little") + payload)
        run = subprocess.run([str(media_bench), str(directory / "payloads"), str(directory / "texts"),
                              str(directory / "models")], capture_output=True, text=True, check=True)
        timings = json.loads(run.stdout.splitlines()[-1])
        texts = (directory / "texts").read_text(encoding="utf-8").splitlines()
        models = (directory / "models").read_text(encoding="utf-8").splitlines()

    def peer_texts():
        return [json.dumps(cbor2.loads(p), separators=(",", ":"), sort_keys=True, ensure_ascii=False)
                for p in payloads]

    def peer_media():
        return [lumora._orvix_from_bytes(b"\0\0" + json.dumps(cbor2.loads(p), separators=(",", ":"),
                                                               sort_keys=True, ensure_ascii=False).encode())
                for p in payloads]

    text_seconds, expected_texts = best_of(peer_texts)
    media_seconds, expected_media = best_of(peer_media)
    assert texts == expected_texts, "decoded texts differ"
    assert models == [repr(m) for m in expected_media], "media differ"
    rows = [
        [f"{CBOR_PAYLOADS} CBOR payloads to JSON text", f"{timings['text'] * 1e3:.2f}",
         f"{text_seconds * 1e3:.2f}", f"{timings['text'] / text_seconds:.2f}"],
        [f"{CBOR_PAYLOADS} CBOR payloads to media (`Medium::from_cbor`)", f"{timings['media'] * 1e3:.2f}",
         f"{media_seconds * 1e3:.2f}", f"{timings['media'] / media_seconds:.2f}"],
    ]
    table(["operation", "lumora (ms)", "cbor2.loads + json.dumps (+ the package's reader) (ms)", "ratio"], rows)
    return timings["text"], text_seconds


def media_section(arguments):
    import orvix

    import lumora

    second, peer = media_comparison(lumora, orvix)
    media_bench = arguments.media_bench or next(
        (p for p in (ROOT / "build" / "py" / "media_bench", ROOT / "build" / "dev" / "media_bench") if p.exists()), None)
    if media_bench is None:
        sys.exit("media: no media_bench binary (build the tests, or name it with --media-bench)")
    text, text_peer = media_cbor(lumora, media_bench)
    print(f"targets: second comparison {peer / second:.1f}x faster than the Python loop (at least 5x); "
          f"CBOR decoding {text_peer / text:.2f}x the speed of cbor2.loads + json.dumps (at least 1x)")


SECTIONS = {"media": media_section}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("sections", nargs="*", help=f"sections to run: {', '.join(SECTIONS)} (default: all)")
    parser.add_argument("--media-bench", type=pathlib.Path, help="the media_bench binary of the C++ build")
    arguments = parser.parse_args()
    unknown = [name for name in arguments.sections if name not in SECTIONS]
    if unknown:
        parser.error(f"unknown section: {', '.join(unknown)}")
    for name in arguments.sections or SECTIONS:
        print(f"## {name}\n")
        SECTIONS[name](arguments)


if __name__ == "__main__":
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    main()
