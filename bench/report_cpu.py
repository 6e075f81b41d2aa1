# SPDX-License-Identifier: MIT
"""CPU per full answer: the Markdown section and the targets, from cpu.json.

cpu.json is Google Benchmark's JSON output of bench/cpu_bench (written by
bench/cpu.sh). section(data_dir) returns ("", []) when it is absent.

Run on its own: python3 bench/report_cpu.py [--title TITLE] [--ratio] DIR
prints the section and the targets (with --title, the section alone under
that heading; with --ratio, "CPU_RATIO r": the send path's CPU
time over the bare sendmmsg loop's).
"""

import json
import os
import pathlib
import statistics
import sys

# Benchmark name, what it measures, in the order the table shows them.
SENDERS = [
    ("server_full_answer", "send path, segmentation offload (the server's answer)"),
    ("server_full_answer_sendmmsg", "send path, offload stopped: sendmmsg only"),
    ("per_chunk_sendto", "one sendto per chunk"),
    ("bare_sendmmsg", "bare sendmmsg loop, 64 datagrams a call"),
    ("bare_gso", "bare offload loop, 63 datagrams a call"),
]
INTAKE = ("client_record_chunk", "client intake (record_chunk), one datagram")

TARGETS = [
    # name, numerator, denominator, at most
    ("CPU per full answer: send path at most 0.5 x bare sendmmsg", "server_full_answer", "bare_sendmmsg", 0.5),
    ("CPU per full answer: send path at most 1.25 x bare offload loop", "server_full_answer", "bare_gso", 1.25),
]

UNIT_TO_US = {"ns": 0.001, "us": 1.0, "ms": 1000.0, "s": 1000000.0}


# Per-iteration figures that are aggregated like the times.
AGGREGATED = ("real_time", "cpu_time", "bytes_per_second", "items_per_second", "datagrams")


def merge(outputs, dest):
    """Writes dest: the runs of every file in outputs (one process each) as
    repetitions of one benchmark run, and their aggregates."""
    datas = []
    for path in outputs:
        with open(path, encoding="utf-8") as f:
            datas.append(json.load(f))
    context = dict(datas[0].get("context", {}))
    context["processes"] = len(datas)
    # The program's name only: where this machine keeps its build does not
    # belong in a data set that is kept and shared.
    if "executable" in context:
        context["executable"] = os.path.basename(context["executable"])
    runs, order = {}, []
    for index, data in enumerate(datas):
        for entry in data.get("benchmarks", []):
            if entry.get("run_type") == "aggregate":
                continue
            entry = dict(entry, repetitions=len(datas), repetition_index=index)
            name = entry.get("run_name", entry["name"])
            if name not in runs:
                runs[name] = []
                order.append(name)
            runs[name].append(entry)
    benchmarks = []
    for name in order:
        entries = runs[name]
        benchmarks.extend(entries)
        failed = [e for e in entries if e.get("error_occurred")]
        good = [e for e in entries if not e.get("error_occurred")]
        for kind, function in (("mean", statistics.fmean), ("median", statistics.median),
                               ("stddev", lambda v: statistics.stdev(v) if len(v) > 1 else 0.0)):
            aggregate = {k: v for k, v in entries[0].items() if k not in AGGREGATED and k != "repetition_index"}
            aggregate.update(name=f"{name}_{kind}", run_type="aggregate", aggregate_name=kind,
                             aggregate_unit="time", iterations=len(good))
            if failed:
                aggregate.update(error_occurred=True, error_message=failed[0].get("error_message", "failed"))
            else:
                for key in AGGREGATED:
                    values = [e[key] for e in good if key in e]
                    if values:
                        aggregate[key] = function(values)
            benchmarks.append(aggregate)
    with open(dest, "w", encoding="utf-8") as f:
        json.dump({"context": context, "benchmarks": benchmarks}, f, indent=2)
        f.write("\n")


def _load(data_dir):
    path = pathlib.Path(data_dir) / "cpu.json"
    if not path.is_file():
        return None
    with path.open(encoding="utf-8") as f:
        return json.load(f)


def _figures(data):
    """Per benchmark: median (or, without repetitions, the single run's)
    CPU and wall time in microseconds, datagrams per answer, error text."""
    runs = {}
    for entry in data.get("benchmarks", []):
        name = entry.get("run_name") or entry.get("name", "")
        kind = entry.get("aggregate_name", "")
        if entry.get("run_type") == "aggregate" and kind != "median":
            continue
        have = runs.get(name)
        if have is not None and have["aggregate"] and kind != "median":
            continue
        if entry.get("error_occurred"):
            runs[name] = {"aggregate": True, "error": entry.get("error_message", "failed")}
            continue
        scale = UNIT_TO_US.get(entry.get("time_unit", "ns"), 0.001)
        runs[name] = {
            "aggregate": kind == "median",
            "cpu_us": entry["cpu_time"] * scale,
            "real_us": entry["real_time"] * scale,
            "datagrams": entry.get("datagrams"),
            "error": None,
        }
    return runs


def _repetitions(data):
    counts = [e.get("repetitions", 1) for e in data.get("benchmarks", [])]
    return max(counts) if counts else 0


def _number(us):
    return f"{us:.0f} µs" if us >= 10 else f"{us * 1000:.1f} ns"


def _ratio(runs, num, den):
    a, b = runs.get(num), runs.get(den)
    if not a or not b or a.get("error") or b.get("error") or not b["cpu_us"]:
        return None
    return a["cpu_us"] / b["cpu_us"]


def _targets(runs):
    rows = []
    for name, num, den, limit in TARGETS:
        r = _ratio(runs, num, den)
        if r is None:
            figure = "not measured"
            for bench in (num, den):
                err = runs.get(bench, {}).get("error")
                if err:
                    figure = f"{bench} failed: {err}"
            rows.append({"name": name, "figure": figure, "threshold": f"<= {limit}", "verdict": "n/a"})
            continue
        figure = f"{r:.2f} ({runs[num]['cpu_us']:.0f} µs / {runs[den]['cpu_us']:.0f} µs)"
        rows.append({"name": name, "figure": figure, "threshold": f"<= {limit}",
                     "verdict": "PASS" if r <= limit else "MISS"})
    return rows


def _markdown(data, runs, title):
    ctx = data.get("context", {})
    reps = _repetitions(data)
    lines = [f"## {title}", ""]
    when = ctx.get("date", "")
    cpus = ctx.get("num_cpus", "?")
    mhz = ctx.get("mhz_per_cpu", "?")
    processes = ctx.get("processes")
    how = (f"each in a process of its own, one after another (stopping offload lasts for the process, so in each"
           f" the sendmmsg-only run comes last)" if processes else "in one process, not interleaved")
    load = ctx.get("load_avg")
    load_text = f", load average {load[0]:.1f} at the start" if load else ""
    lines.append(
        f"Google Benchmark, medians of {reps} repetitions, {how}; {cpus} CPUs at {mhz} MHz{load_text}; {when}."
        " Every way sends the same 1024 datagrams of 1028 bytes to one sink socket on loopback, which holds"
        " a whole answer and is drained and checked, untimed, after each answer."
    )
    lines.append("")
    lines.append("| way of sending one full answer | CPU time | wall time | datagrams delivered | x bare sendmmsg | x bare offload |")
    lines.append("|---|---|---|---|---|---|")
    for name, label in SENDERS:
        run = runs.get(name)
        if run is None:
            lines.append(f"| {label} | not measured | | | | |")
            continue
        if run.get("error"):
            lines.append(f"| {label} | failed: {run['error']} | | | | |")
            continue
        datagrams = run.get("datagrams")
        delivered = f"{datagrams:.0f}" if isinstance(datagrams, (int, float)) else "-"
        cells = []
        for den in ("bare_sendmmsg", "bare_gso"):
            r = _ratio(runs, name, den)
            cells.append("-" if r is None else f"{r:.2f}")
        lines.append(
            f"| {label} | {_number(run['cpu_us'])} | {_number(run['real_us'])} | {delivered} | {cells[0]} | {cells[1]} |"
        )
    intake = runs.get(INTAKE[0])
    if intake and not intake.get("error"):
        lines.append("")
        lines.append(f"{INTAKE[1]}: {_number(intake['cpu_us'])} CPU.")
    lines.append("")
    return "\n".join(lines)


def section(data_dir: pathlib.Path, title: str = "CPU per full answer") -> tuple:
    data = _load(data_dir)
    if data is None:
        return "", []
    runs = _figures(data)
    return _markdown(data, runs, title), _targets(runs)


def main(argv):
    if argv[:1] == ["--merge"]:
        if len(argv) < 3:
            print("usage: python3 bench/report_cpu.py --merge OUT.json IN.json...", file=sys.stderr)
            return 2
        merge(argv[2:], argv[1])
        return 0
    title = "CPU per full answer"
    ratio_only = False
    title_given = False
    args = list(argv)
    while args and args[0].startswith("--"):
        flag = args.pop(0)
        if flag == "--title" and args:
            title = args.pop(0)
            title_given = True
        elif flag == "--ratio":
            ratio_only = True
        else:
            args = []
            break
    if len(args) != 1:
        print("usage: python3 bench/report_cpu.py [--title TITLE] [--ratio] DIR", file=sys.stderr)
        return 2
    data = _load(args[0])
    if data is None:
        print(f"report_cpu.py: no cpu.json in {args[0]}", file=sys.stderr)
        return 1
    if ratio_only:
        r = _ratio(_figures(data), "server_full_answer", "bare_sendmmsg")
        if r is None:
            print("report_cpu.py: the send path or the bare sendmmsg loop was not measured", file=sys.stderr)
            return 1
        print(f"CPU_RATIO {r:.2f}")
        return 0
    text, rows = section(pathlib.Path(args[0]), title)
    print(text)
    if title_given:
        return 0
    for row in rows:
        print(f"{row['verdict']:4}  {row['name']}: {row['figure']} (target {row['threshold']})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
