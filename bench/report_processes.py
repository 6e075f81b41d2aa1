# SPDX-License-Identifier: MIT
"""Benchmark part "processes" of bench/crowd.sh: servers sharing the port
(SERVER_SHARE_PORT=ON), 1, 2 and 4 processes side by side, from
crowd_processes.tsv. section(data_dir) returns "" when the file is absent.

Run on its own: python3 bench/report_processes.py DIR prints the section.
"""

import csv
import pathlib
import sys

BUILD_NAMES = {
    "shared": "SERVER_SHARE_PORT=ON",
    "stale": "SERVER_SHARE_PORT=ON, SERVER_DROP_STALE_REQUESTS=ON",
}


def read_table(path):
    if not path.is_file():
        return None
    with path.open(encoding="utf-8", newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def _load(r):
    if r["kind"] == "at_once":
        return f"{r['n']} at once"
    return f"{r['rate_set']}/s for {int(r['n']) // int(r['rate_set'])} s ({float(r['rate_achieved']):.0f}/s achieved)"


def section(data_dir: pathlib.Path) -> str:
    rows = read_table(pathlib.Path(data_dir) / "crowd_processes.tsv")
    if not rows:
        return ""
    for r in rows:
        r.setdefault("build", "shared")  # data sets of one build have no column for it
    lines = ["## Servers sharing the port: 1, 2 and 4 processes", ""]
    lines.append(
        "The clients' namespace as for the crowds, 1 s clients, the server host running P processes of one build"
        " that share port 60019 (4 MiB receive queue each), one run a cell, every cell of a load side by side in one"
        " run. Answers: the servers' \"Request Received\" lines, per process in brackets. Busy span: from the release"
        " (or the first arrival) to the last answer, which is the last client's exit less its quiet period."
        " Capacity: answers over that span; clients/s: the clients that ended well over it (what a build that answers"
        " each client once serves). Where the servers kept up (one answer a client, one round) both are the load"
        " itself, not a bound. Ratio: capacity over the same build's with one process."
    )
    lines.append("")
    lines.append("| build | load | P | ok | rounds max | last done s | answers | a client | server drops | CPU s |"
                 " capacity /s | ratio | clients/s |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    single = {}
    for r in rows:
        if r["processes"] == "1":
            single[(r["build"], r["kind"], r["n"], r["rate_set"])] = float(r["capacity_answers_per_s"])
    for r in rows:
        one = single.get((r["build"], r["kind"], r["n"], r["rate_set"]))
        capacity = float(r["capacity_answers_per_s"])
        ratio = f"{capacity / one:.2f}" if one else "-"
        busy = float(r["busy_s"])
        served = f"{int(r['ok']) / busy:.0f}" if busy > 0 else "-"
        lines.append(
            f"| {r['build']} | {_load(r)} | {r['processes']} | {r['ok']}/{r['n']} | {r['rounds_max']} |"
            f" {float(r['last_done_s']):.2f} | {r['answers']} ({r['answers_per_process']}) |"
            f" {float(r['answers_per_client']):.2f} | {r['server_drops']} | {r['server_cpu_s']} |"
            f" {capacity:.0f} | {ratio} | {served} |")
    lines.append("")
    builds = sorted({r["build"] for r in rows})
    lines.append("Builds: " + "; ".join(f"{b}: {BUILD_NAMES.get(b, b)}" for b in builds) + ".")
    lines.append("")
    return "\n".join(lines)


def main(argv):
    if len(argv) != 1:
        print("usage: python3 bench/report_processes.py DIR", file=sys.stderr)
        return 2
    text = section(pathlib.Path(argv[0]))
    if not text:
        print(f"report_processes.py: no crowd_processes.tsv in {argv[0]}", file=sys.stderr)
        return 1
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
