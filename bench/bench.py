#!/usr/bin/env python3
"""Times tallisk against the pi programs a user would pick instead.

Each program runs at every size, interleaved with the others, several times.
Recorded per run: the compute time (tallisk's time line, read with its phase
times from its --json results file; the harnesses' span
from before the computation to the value ready; CLN's pi prints no such
figure), the whole-process wall time including printing, the output phase
(whole process minus compute time: start-up, conversion to decimal and
writing), timed here to the microsecond, and the peak memory, from
/usr/bin/time.  Every program's digits must agree with
tallisk's at every size, or the run stops: a benchmark of wrong digits means
nothing.

Writes bench/results/benchmark.csv (every run) and bench/results/benchmark.md
(medians and ratios, with the machine); with --update-readme also
docs/benchmark.png (gnuplot) and the table into README.md between its
benchmark markers.

With --threads 1,2,4,... it times instead tallisk's --threads N against FLINT
3's arb_const_pi with flint_set_num_threads(N), interleaved, and writes
bench/results/threads.csv and threads.md (and with --update-readme the table
into docs/threads.md between its threads markers).
"""

import argparse
import csv
import datetime
import os
import platform
import re
import statistics
import json
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def own_gmp(build):
    """Whether tallisk's build has a GMP of its own (scripts/flint.sh's, built
    for this processor): its harness of FLINT 3 on that GMP is then made."""
    return os.path.exists(os.path.join(build, "bench", "flint3_pi_own_gmp"))


def programs(build, gmp_build):
    """name -> (command prefix, how its compute time is printed: a pattern, "json"
    for tallisk's results file, or None)."""
    harness = r"compute time = ([0-9.]+)"
    progs = {"tallisk": ([os.path.join(build, "tallisk")], "json")}
    if gmp_build:
        progs["tallisk, GMP alone"] = ([os.path.join(gmp_build, "tallisk")], "json")
    # FLINT 3's arb_const_pi, built against the FLINT tallisk takes its products
    # from, on Debian's GMP; and on tallisk's GMP where tallisk has its own.
    flint3 = os.path.join(build, "bench", "flint3_pi")
    if os.path.exists(flint3):
        progs["FLINT 3 arb_const_pi"] = ([flint3], harness)
    if own_gmp(build):
        progs["FLINT 3, tallisk's GMP"] = ([os.path.join(build, "bench", "flint3_pi_own_gmp")], harness)
    progs.update({
        "Arb (FLINT 2.9)": ([os.path.join(build, "bench", "arb_pi")], harness),
        "MPFR": ([os.path.join(build, "bench", "mpfr_pi")], harness),
        "CLN": (["pi"], None),
    })
    return progs


def significant_digits(output):
    """The digits of pi in a program's output, from the leading 3 on."""
    last = output.strip().splitlines()[-1]
    if last.startswith("0."):  # GMP's form: 0.314...e1, trailing zeros dropped
        return last[2:last.index("e")]
    return last.split("e")[0].replace(".", "")


def run_once(command, digits, workdir, after=()):
    """The program's output, its wall time and its peak resident memory in
    KB.  The peak is /usr/bin/time's: a child spawned from Python would
    count Python's pages too.  Its wall time has only hundredths of a
    second, a tenth of a small run, so the wall time is timed here around
    it, /usr/bin/time's own start of a millisecond or less included, alike
    for every program."""
    out_path = os.path.join(workdir, "out.txt")
    time_path = os.path.join(workdir, "time.txt")
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", time_path] + command + [str(digits)] + list(after),
                       stdout=out, check=True)
        wall = time.perf_counter() - start
    with open(time_path) as f:
        peak_kb = f.read().split()[-1]
    with open(out_path) as f:
        output = f.read()
    return output, wall, int(peak_kb)


def check_digits(name, digits, output, reference):
    # Compare all but the last two digits: peers may truncate where tallisk
    # rounds, and GMP drops trailing zeros.
    ours = significant_digits(output).ljust(digits + 1, "0")[: digits - 1]
    theirs = reference.ljust(digits + 1, "0")[: digits - 1]
    if ours != theirs:
        where = next(i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b)
        sys.exit(f"bench: {name} disagrees with tallisk at {digits} digits, significant digit {where + 1}")


def machine(build, one_used=True):
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    gmp = subprocess.run(["dpkg-query", "-W", "-f=${Version}", f"libgmp10:{arch}"], capture_output=True,
                         text=True).stdout
    cxx = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    version = subprocess.run([os.path.join(build, "tallisk"), "--version"], capture_output=True, text=True).stdout
    lines = version.splitlines()
    engine = next((line.split(": ", 1)[1] for line in lines if line.startswith("large products")), "GMP")
    gmps = f"GMP {gmp}"
    if own_gmp(build):
        ours = next(line.split(": ", 1)[1].split()[0] for line in lines if line.startswith("GMP: "))
        gmps = f"tallisk's GMP {ours} built for this processor, the peers' and the GMP-alone build's Debian's {gmp}"
    used = " (one used)" if one_used else ""
    return (f"{model}, {os.cpu_count()} logical processors{used}, {platform.system()} {platform.release()}, "
            f"{cxx}, {gmps}, tallisk's large products: {engine}")


def write_plot(medians, sizes, names, path, workdir):
    data = os.path.join(workdir, "plot.dat")
    with open(data, "w") as f:
        for name in names:
            f.write(f'"{name}"\n')
            for size in sizes:
                if (name, size) in medians:
                    f.write(f"{size} {medians[name, size]['wall']}\n")
            f.write("\n\n")
    script = f"""
set terminal pngcairo size 900,600 font ",11"
set output "{path}"
set logscale xy
set xrange [{sizes[0] / 2}:{sizes[-1] * 2}]
set xlabel "decimal digits"
set ylabel "seconds, whole process (median)"
set key top left
set grid
set xtics ({", ".join(f'"{s // 1000000}M" {s}' if s < 10**9 else f'"{s // 10**9}B" {s}' for s in sizes)})
plot for [i=0:{len(names) - 1}] "{data}" index i using 1:2 with linespoints lw 2 pt 7 title columnheader(1)
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def table(medians, sizes, names, description):
    def seconds(value):
        if value is None:
            return "–"
        return f"{value:.3f} s" if value < 1 else f"{value:.2f} s"

    def ratio(value, ours):
        return "" if value is None else f" ({value / ours:.2f}×)"

    lines = [
        f"Measured on {description}; median of the runs at each size. In brackets: the peer's time"
        " divided by tallisk's (above 1: tallisk is faster).",
        "",
        "| digits | program | compute | output phase | whole process | peak memory |",
        "|---|---|---|---|---|---|",
    ]
    for size in sizes:
        ours = medians["tallisk", size]
        for name in names:
            if (name, size) not in medians:
                continue
            m = medians[name, size]
            compute = seconds(m["compute"]) + ("" if name == "tallisk" or m["compute"] is None
                                              else ratio(m["compute"], ours["compute"]))
            output = seconds(m["output"]) + ("" if name == "tallisk" or m["output"] is None
                                            else ratio(m["output"], ours["output"]))
            wall = seconds(m["wall"]) + ("" if name == "tallisk" else ratio(m["wall"], ours["wall"]))
            lines.append(f"| {size:,} | {name} | {compute} | {output} | {wall} | {m['peak_kb'] / 1024:.0f} MB |")
    return "\n".join(lines) + "\n"


def threads_table(rows, sizes, counts, description):
    """The threads table: medians per program, size and thread count, the
    speed-up of the whole process against one thread, and each program's
    best thread count."""
    def med(name, size, n, key):
        values = [r[key] for r in rows if r["program"] == name and r["digits"] == size and r["threads"] == n]
        return statistics.median(values) if values else None

    def peak(name, size, n):
        return max(r["peak_kb"] for r in rows if r["program"] == name and r["digits"] == size
                   and r["threads"] == n) / 1024

    lines = [
        f"Measured on {description}; median of the runs at each size and thread count. Speed-up: the whole"
        " process against one thread of the same program.",
        "",
        "| digits | threads | tallisk compute | whole process | speed-up | peak | FLINT 3 compute | whole process"
        " | speed-up | peak |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for size in sizes:
        for n in counts:
            cells = [f"{size:,}", str(n)]
            for name in ("tallisk", "FLINT 3 arb_const_pi"):
                compute, wall = med(name, size, n, "compute_s"), med(name, size, n, "wall_s")
                one = med(name, size, 1, "wall_s")
                cells += [f"{compute:.2f} s", f"{wall:.2f} s", "" if n == 1 or one is None else f"{one / wall:.2f}×",
                          f"{peak(name, size, n):.0f} MB"]
            lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    for size in sizes:
        best = {name: min(counts, key=lambda n: med(name, size, n, "wall_s"))
                for name in ("tallisk", "FLINT 3 arb_const_pi")}
        ours, theirs = best["tallisk"], best["FLINT 3 arb_const_pi"]
        lines.append(
            f"At {size:,} digits the best of each: tallisk with {ours} threads, "
            f"{med('tallisk', size, ours, 'compute_s'):.2f} s compute, {med('tallisk', size, ours, 'wall_s'):.2f} s"
            f" whole; FLINT 3 with {theirs}, {med('FLINT 3 arb_const_pi', size, theirs, 'compute_s'):.2f} s,"
            f" {med('FLINT 3 arb_const_pi', size, theirs, 'wall_s'):.2f} s.")
    return "\n".join(lines) + "\n"


def run_threads(args, sizes):
    counts = [int(n) for n in args.threads.split(",")]
    if 1 not in counts:
        counts = [1] + counts
    tallisk = os.path.join(args.build, "tallisk")
    flint3 = os.path.join(args.build, "bench", "flint3_pi")
    if not os.path.exists(flint3):
        sys.exit("bench: --threads needs FLINT 3's harness, which this build has not made")
    rows = []
    with tempfile.TemporaryDirectory() as workdir:
        results_path = os.path.join(workdir, "run.json")
        for size in sizes:
            runs = args.runs if size < 100_000_000 else max(1, min(args.runs, 3))
            reference = None
            for run in range(runs):
                for n in counts:
                    for name in ("tallisk", "FLINT 3 arb_const_pi"):
                        if name == "tallisk":
                            output, wall, peak_kb = run_once([tallisk, "--threads", str(n), "--json", results_path],
                                                             size, workdir)
                            with open(results_path) as f:
                                compute = json.load(f)["run"]["time_line"]
                            if reference is None:
                                reference = significant_digits(output)
                            elif run == 0:
                                check_digits(f"tallisk --threads {n}", size, output, reference)
                        else:
                            # The harness takes its thread count after the digits.
                            output, wall, peak_kb = run_once([flint3], size, workdir, after=[str(n)])
                            compute = float(re.search(r"compute time = ([0-9.]+)", output).group(1))
                            if run == 0:
                                check_digits(f"{name} with {n} threads", size, output, reference)
                        rows.append({"program": name, "digits": size, "threads": n, "run": run + 1,
                                     "compute_s": compute, "wall_s": wall, "peak_kb": peak_kb})
                        print(f"{size:>11,} digits  {name:<20} {n:>3} threads, run {run + 1}: compute {compute:.3f} s,"
                              f" whole {wall:.2f} s, {peak_kb / 1024:.0f} MB", flush=True)
    description = f"{machine(args.build, one_used=False)}, {datetime.date.today().isoformat()}"
    text = threads_table(rows, sizes, counts, description)
    write_results("threads", rows, text)
    print(text)
    if args.update_readme:
        update_readme("threads", text, "docs/threads.md")


def write_results(name, rows, text):
    """Every run into bench/results/NAME.csv, the table into NAME.md."""
    results = os.path.join(ROOT, "bench", "results")
    os.makedirs(results, exist_ok=True)
    with open(os.path.join(results, f"{name}.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(dict.fromkeys(key for row in rows for key in row)))
        writer.writeheader()
        writer.writerows(rows)
    with open(os.path.join(results, f"{name}.md"), "w") as f:
        f.write(text)


def update_readme(marker, text, page="README.md"):
    readme = os.path.join(ROOT, page)
    with open(readme) as f:
        content = f.read()
    start, end = f"<!-- {marker}:start -->\n", f"<!-- {marker}:end -->"
    if start in content and end in content:
        head, rest = content.split(start, 1)
        content = head + start + text + rest[rest.index(end):]
        with open(readme, "w") as f:
            f.write(content)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the CMake build directory")
    parser.add_argument("--gmp-build", help="also time the TALLISK_FLINT=OFF build in this directory")
    parser.add_argument("--runs", type=int, default=5, help="runs per program and size (default 5)")
    parser.add_argument("--100m", dest="hundred", action="store_true", help="also run 100,000,000 digits")
    parser.add_argument("--300m", dest="large", action="append_const", const=300_000_000,
                        help="also run 300,000,000 digits, tallisk and FLINT 3 only (about 10 minutes a round)")
    parser.add_argument("--1b", dest="large", action="append_const", const=1_000_000_000,
                        help="also run 1,000,000,000 digits, tallisk and FLINT 3 only (about 40 minutes a round)")
    parser.add_argument("--update-readme", action="store_true",
                        help="also write the table into README.md and the plot to docs/benchmark.png")
    parser.add_argument("--threads", help="time these thread counts (1,2,4,...) against FLINT 3 instead")
    args = parser.parse_args()

    large = sorted(set(args.large or []))
    sizes = [1_000_000, 10_000_000] + ([100_000_000] if args.hundred else []) + large
    if args.threads:
        return run_threads(args, [size for size in sizes if size >= 10_000_000])
    progs = programs(args.build, args.gmp_build)
    names = list(progs)
    # Past 100M only tallisk and its peer, FLINT 3 (on tallisk's GMP where
    # it has one): the others take hours there.
    peer = "FLINT 3, tallisk's GMP" if "FLINT 3, tallisk's GMP" in progs else "FLINT 3 arb_const_pi"
    rows = []
    with tempfile.TemporaryDirectory() as workdir:
        for size in sizes:
            runs = args.runs if size < 100_000_000 else max(1, min(args.runs, 3 if size == 100_000_000 else 2))
            present = [name for name in names if size <= 100_000_000 or name in ("tallisk", peer)]
            reference = None
            for run in range(runs):
                for name in present:  # interleaved, so that a slow spell hits every program alike
                    command, compute_pattern = progs[name]
                    results_path = os.path.join(workdir, "run.json")
                    if compute_pattern == "json":
                        command = command + ["--json", results_path]
                    output, wall, peak_kb = run_once(command, size, workdir)
                    compute = None
                    phases = {}
                    if compute_pattern == "json":
                        # The time line's value and the phases, from the results file.
                        with open(results_path) as f:
                            report = json.load(f)
                        compute = report["run"]["time_line"]
                        phases = {f"phase_{k}_s": v for k, v in report["run"]["phases"].items()}
                    elif compute_pattern:
                        compute = float(re.search(compute_pattern, output).group(1))
                    if name == "tallisk":
                        reference = significant_digits(output)
                    elif run == 0:
                        check_digits(name, size, output, reference)
                    output_s = None if compute is None else wall - compute
                    rows.append({"program": name, "digits": size, "run": run + 1, "compute_s": compute,
                                 "output_s": output_s, "wall_s": wall, "peak_kb": peak_kb, **phases})
                    print(f"{size:>11,} digits  {name:<20} run {run + 1}: compute "
                          f"{'-' if compute is None else f'{compute:.3f}'} s, whole {wall:.2f} s, "
                          f"{peak_kb / 1024:.0f} MB", flush=True)

        medians = {}
        for name in names:
            for size in sizes:
                mine = [r for r in rows if r["program"] == name and r["digits"] == size]
                if not mine:
                    continue
                computes = [r["compute_s"] for r in mine if r["compute_s"] is not None]
                outputs = [r["output_s"] for r in mine if r["output_s"] is not None]
                medians[name, size] = {
                    "compute": statistics.median(computes) if computes else None,
                    "output": statistics.median(outputs) if outputs else None,
                    "wall": statistics.median(r["wall_s"] for r in mine),
                    "peak_kb": max(r["peak_kb"] for r in mine),
                }

        description = f"{machine(args.build)}, {datetime.date.today().isoformat()}"
        text = table(medians, sizes, names, description)
        write_results("benchmark", rows, text)
        if args.update_readme:
            write_plot(medians, sizes, names, os.path.join(ROOT, "docs", "benchmark.png"), workdir)

    print(text)
    if args.update_readme:
        update_readme("benchmark", text)


if __name__ == "__main__":
    main()
