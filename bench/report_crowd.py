# SPDX-License-Identifier: MIT
"""Benchmark cell "crowd": the Markdown section and the targets, from the
raw files bench/crowd.sh writes (crowd.tsv, crowd_clients.tsv,
crowd_rate.tsv, crowd_answer.tsv), and the part "processes" where
crowd_processes.tsv is there (report_processes.py). section(data_dir)
returns ("", []) when they are absent.

Run on its own: python3 bench/report_crowd.py DIR prints the section and
the targets.
"""

import csv
import gzip
import math
import pathlib
import sys

import report_processes

BUILDS = [
    ("default", "default server (system's receive queue)"),
    ("queue", "SERVER_RECEIVE_QUEUE_BYTES=4194304"),
]
TARGET_N = 1000
SLACK = 1.2


def read_table(path):
    """Rows of a tab-separated file, or of its compressed copy (path.gz)
    where path is missing; None when neither exists."""
    if path.is_file():
        with path.open(encoding="utf-8", newline="") as f:
            return list(csv.DictReader(f, delimiter="\t"))
    packed = path.with_name(path.name + ".gz")
    if packed.is_file():
        with gzip.open(packed, "rt", encoding="utf-8", newline="") as f:
            return list(csv.DictReader(f, delimiter="\t"))
    return None


def _rank(values, q):
    """Nearest-rank quantile of a sorted list (q in (0, 1])."""
    if not values:
        return None
    return values[max(0, math.ceil(q * len(values)) - 1)]


def _seconds(x):
    return "-" if x is None else f"{x:.2f}"


def _groups(runs, clients):
    """Per (build, n): run lines and client lines."""
    groups = {}
    for r in runs:
        groups.setdefault((r["build"], int(r["n"])), {"runs": [], "clients": []})["runs"].append(r)
    for c in clients:
        key = (c["build"], int(c["n"]))
        if key in groups:
            groups[key]["clients"].append(c)
    return groups


def median(values):
    values = sorted(values)
    if not values:
        return None
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def _single_answer(probes):
    """The single-answer time in seconds: the median, over the probes that
    received all 1024 chunks, of the time from the request to the last
    chunk's arrival; with how many probes that is."""
    values = [float(p["last_ms"]) / 1000 for p in probes if p["datagrams"] == "1024"]
    return median(values), len(values)


def _one_client_overhead(groups):
    """Median over the one-client crowd runs (both servers) of the
    completion time less the quiet period: the single answer plus the
    client's own start, file write and exit."""
    values = []
    for (build, n), g in groups.items():
        if n != 1:
            continue
        quiet = {r["run"]: float(r["quiet_s"]) for r in g["runs"]}
        values.extend(float(c["seconds"]) - quiet[c["run"]] for c in g["clients"]
                      if c["status"] == "0" and c["exact"] == "1")
    return median(values), len(values)


def _summary(g):
    ok_times = sorted(float(c["seconds"]) for c in g["clients"] if c["status"] == "0" and c["exact"] == "1")
    rounds = [int(c["rounds"]) for c in g["clients"]]
    drops = [int(r["server_drops_after"]) - int(r["server_drops_before"]) for r in g["runs"]]
    cpu = sum(float(r["server_cpu_s"]) for r in g["runs"])
    answered = sum(int(r["clients"]) for r in g["runs"])
    return {
        "runs": len(g["runs"]),
        "clients": len(g["clients"]),
        "ok": len(ok_times),
        "exact": sum(int(c["exact"]) for c in g["clients"]),
        "median": _rank(ok_times, 0.5),
        "p95": _rank(ok_times, 0.95),
        "max": ok_times[-1] if ok_times else None,
        "rounds_max": max(rounds, default=0),
        "one_round": sum(1 for x in rounds if x == 1),
        "drops": drops,
        "client_drops": sum(int(r["client_drops"]) for r in g["runs"]),
        "cpu_ms": 1000 * cpu / answered if answered else None,
        "queue": max(int(r["server_queue_bytes"]) for r in g["runs"]),
        "quiet": int(g["runs"][0]["quiet_s"]),
        "mem_min": min(int(r["mem_available_min_mb"]) for r in g["runs"]),
        "mem_taken": max((int(r["mem_available_before_mb"]) - int(r["mem_available_min_mb"])
                          for r in g["runs"] if r.get("mem_available_before_mb")), default=None),
    }


def _crowd_table(groups, t1):
    lines = [
        "| server | N | runs | ok / byte-exact / clients | completion median s | p95 s | max s"
        " | bound 1.2 x (Q + N t1) s | rounds max | clients in one round | server drops per run"
        " | client drops | server CPU per answer ms | server receive queue | memory taken MB |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for build, label in BUILDS:
        for n in sorted(n for (b, n) in groups if b == build):
            s = _summary(groups[(build, n)])
            bound = "-" if t1 is None else f"{SLACK * (s['quiet'] + n * t1):.2f}"
            cpu = "-" if s["cpu_ms"] is None else f"{s['cpu_ms']:.2f}"
            lines.append(
                f"| {label} | {n} | {s['runs']} | {s['ok']} / {s['exact']} / {s['clients']} | {_seconds(s['median'])}"
                f" | {_seconds(s['p95'])} | {_seconds(s['max'])} | {bound} | {s['rounds_max']}"
                f" | {s['one_round']} of {s['clients']} | {', '.join(str(d) for d in s['drops'])}"
                f" | {s['client_drops']} | {cpu} | {s['queue']} | {'-' if s['mem_taken'] is None else s['mem_taken']} |"
            )
    return lines


def _rate_lines(trials):
    lines = [
        "| trial | clients/s set | achieved | clients | server drops | ok | rounds max | server CPU per answer ms |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for t in trials:
        n = int(t["clients"])
        cpu = f"{1000 * float(t['server_cpu_s']) / n:.2f}" if n else "-"
        lines.append(
            f"| {t['trial']} | {t['rate_set']} | {t['rate_achieved']} | {n} | {t['server_drops']} | {t['ok']}"
            f" | {t['rounds_max']} | {cpu} |"
        )
    return lines


def _rate_result(trials):
    """(highest achieved rate without drops, its set rate, lowest set rate
    with drops or None, window)."""
    good = [t for t in trials if int(t["server_drops"]) == 0]
    bad = [t for t in trials if int(t["server_drops"]) > 0]
    best = max(good, key=lambda t: float(t["rate_achieved"]), default=None)
    worst = min((int(t["rate_set"]) for t in bad), default=None)
    window = trials[0]["window_s"] if trials else "?"
    return best, worst, window


def _targets(groups, t1, t1_runs, trials, smoke_note):
    rows = []
    g = groups.get(("queue", TARGET_N))
    name_rounds = f"crowd: {TARGET_N} clients at once with SERVER_RECEIVE_QUEUE_BYTES=4194304, all in one round"
    name_time = (f"crowd: {TARGET_N} clients at once with SERVER_RECEIVE_QUEUE_BYTES=4194304,"
                 f" last done <= {SLACK} x (quiet period + N x single-answer time)")
    if g is None:
        for name, threshold in ((name_rounds, "1 round"), (name_time, "1.2 x (Q + N t1)")):
            rows.append({"name": name, "figure": f"not measured{smoke_note}", "threshold": threshold, "verdict": "n/a"})
    else:
        s = _summary(g)
        rows.append({
            "name": name_rounds,
            "figure": f"rounds max {s['rounds_max']} over {s['runs']} runs ({s['one_round']} of {s['clients']} clients in one round)",
            "threshold": "1 round",
            "verdict": "PASS" if s["rounds_max"] == 1 and s["ok"] == s["clients"] else "MISS",
        })
        if t1 is None or s["max"] is None or s["ok"] != s["clients"]:
            rows.append({"name": name_time, "figure": "not every client finished, or no single-answer time",
                         "threshold": "1.2 x (Q + N t1)", "verdict": "MISS" if t1 is not None else "n/a"})
        else:
            bound = SLACK * (s["quiet"] + TARGET_N * t1)
            rows.append({
                "name": name_time,
                "figure": f"last done {s['max']:.2f} s (worst of {s['runs']} runs)",
                "threshold": f"<= {bound:.2f} s (Q = {s['quiet']} s, t1 = {1000 * t1:.2f} ms, median of {t1_runs} probes)",
                "verdict": "PASS" if s["max"] <= bound else "MISS",
            })
    total = sum(len(x["clients"]) for x in groups.values())
    exact = sum(1 for x in groups.values() for c in x["clients"] if c["status"] == "0" and c["exact"] == "1")
    rows.append({
        "name": "crowd: every client exits 0 with a byte-exact file",
        "figure": f"{exact} of {total}",
        "threshold": "all",
        "verdict": "PASS" if total and exact == total else "MISS",
    })
    best, worst, window = _rate_result(trials)
    if trials:
        figure = "drops at every rate tried" if best is None else (
            f"{float(best['rate_achieved']):.0f} clients/s (set {best['rate_set']}; {window} s of arrivals;"
            + (f" drops from {worst}/s set)" if worst is not None else " no drops at any rate tried)"))
        rows.append({"name": "crowd: highest steady arrival rate without server drops, default server",
                     "figure": figure, "threshold": "measured, no target", "verdict": "n/a"})
    return rows


def section(data_dir: pathlib.Path) -> tuple:
    data_dir = pathlib.Path(data_dir)
    runs = read_table(data_dir / "crowd.tsv")
    clients = read_table(data_dir / "crowd_clients.tsv")
    trials = read_table(data_dir / "crowd_rate.tsv") or []
    probes = read_table(data_dir / "crowd_answer.tsv") or []
    if runs is None or clients is None:
        return "", []
    groups = _groups(runs, clients)
    t1, t1_runs = _single_answer(probes)
    one, one_runs = _one_client_overhead(groups)
    sizes = sorted({n for (_, n) in groups})
    smoke_note = f" (this run: N = {', '.join(map(str, sizes))})" if TARGET_N not in sizes else ""
    quiet = sorted({int(r["quiet_s"]) for r in runs})

    lines = ["## Crowds: N clients started at one instant", ""]
    lines.append(
        "One server, N clients in a second network namespace, a veth pair between them (no loss, no delay);"
        f" clients built with a {'/'.join(map(str, quiet))} s quiet period (Q). Completion: from the instant all"
        " clients are released to each one's exit (ok: exit 0 and a byte-exact file; quantiles by nearest rank over"
        " the ok clients of every run). Rounds: quiet periods a client waited out. Server drops: Udp RcvbufErrors"
        " in the server's namespace, after less before each run. Server receive queue: the size the kernel granted"
        " (ss, twice what was asked). Memory taken: the machine's MemAvailable before a run less its lowest during"
        " the run (the machine may be shared, so this is an upper bound), the most over the runs."
    )
    if t1 is not None:
        spread = sorted(float(p["last_ms"]) for p in probes if p["datagrams"] == "1024")
        lines.append("")
        lines.append(
            f"Single-answer time t1 = {1000 * t1:.2f} ms: the median over {t1_runs} initial requests, sent one at a"
            " time by a probe in the clients' namespace to a fresh default server, of the time from the request"
            f" leaving to the kernel's receive timestamp of the last of the 1024 chunks (range {spread[0]:.2f} to"
            f" {spread[-1]:.2f} ms)."
        )
    if one is not None:
        lines.append(f"A whole one-client transfer less Q (the answer plus the client's start, file write and exit):"
                     f" {1000 * one:.1f} ms, median of {one_runs} runs.")
    lines.append("")
    lines.extend(_crowd_table(groups, t1))
    lines.append("")
    if trials:
        best, worst, window = _rate_result(trials)
        lines.append("### Arrival rate without drops (default server)")
        lines.append("")
        lines.append(
            f"Clients started evenly spread at a set rate for {window} s (clients with a 1 s quiet period), against"
            " a fresh default server each trial; doubling until the server's receive queue drops a request, then"
            " bisecting. A queue of about 256 initial requests absorbs a backlog for a while, so a rate a little"
            " above what the server answers can still pass a trial this short."
        )
        lines.append("")
        lines.extend(_rate_lines(trials))
        lines.append("")
        if best is not None:
            lines.append(f"Highest rate without drops: **{float(best['rate_achieved']):.0f} clients/s**"
                         + (f"; drops from {worst} clients/s set." if worst is not None else "; no trial dropped."))
        else:
            lines.append("Every trial dropped requests.")
        lines.append("")
    processes = report_processes.section(data_dir)
    if processes:
        lines.append(processes)
    return "\n".join(lines), _targets(groups, t1, t1_runs, trials, smoke_note)


def main(argv):
    if len(argv) != 1:
        print("usage: python3 bench/report_crowd.py DIR", file=sys.stderr)
        return 2
    text, rows = section(pathlib.Path(argv[0]))
    if not text:
        print(f"report_crowd.py: no crowd.tsv and crowd_clients.tsv in {argv[0]}", file=sys.stderr)
        return 1
    print(text)
    for row in rows:
        print(f"{row['verdict']:4}  {row['name']}: {row['figure']} (target {row['threshold']})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
