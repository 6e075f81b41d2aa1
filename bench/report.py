#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Renders a benchmark data set (what bench/run.sh writes) into results.md,
the plot's data files and the targets, and prints the targets.

    python3 bench/report.py DATA_DIR [--out DIR]
        renders DATA_DIR into DIR (default: DATA_DIR): DIR/results.md and
        DIR/plot/*.dat; prints the targets; exits 1 when a section could
        not be rendered.
    python3 bench/report.py DATA_DIR --readme README
        renders DATA_DIR as above, and puts its targets table between the
        lines "<!-- results: begin -->" and "<!-- results: end -->" of
        README (bench/README.md, for the committed data set).
    python3 bench/report.py --check SAMPLE_DIR
        renders SAMPLE_DIR into a temporary directory and compares the
        result with SAMPLE_DIR/results.md and SAMPLE_DIR/plot/; exits 1 and
        shows the difference when they differ.
    python3 bench/report.py --lateness CAPTURE STAMPED_OUTPUT QUIET_SECONDS
        one run's quiet periods: for each "No messages received" line of the
        client (STAMPED_OUTPUT: each line prefixed with the time it arrived),
        the time since the last chunk datagram that reached the client host
        (CAPTURE, a pcap file), minus the quiet period; prints "period
        lateness_ms" lines, tab-separated.

The rendered header and the printed targets say how many commits changed
the product (protocol/, server/, client/) since the measured commit, from
the repository's history, so a data set older than the programs shows as
such. A raw file may be stored compressed (NAME.tsv.gz in place of NAME.tsv).

Standard library only. The optional modules report_crowd and report_cpu
beside this file each add a section and target rows.
"""

import difflib
import gzip
import importlib
import math
import pathlib
import subprocess
import sys
import tempfile

import pcap

HERE = pathlib.Path(__file__).resolve().parent
MIB = 1024 * 1024
LATENESS_LIMIT_MS = 10.0
OPTIONAL_SECTIONS = ("report_cpu", "report_crowd", "report_pacing", "report_answer_end")
# The product: what a change in makes older figures stale.
PRODUCT_PATHS = ("protocol", "server", "client")
COMMITS_LISTED = 10

PROGRAM_NAMES = {
    "ours-1s": "ours, 1 s build",
    "ours-5s": "ours, 5 s build",
    "ours-1s-paced": "ours paced, 1 s build",
    "ours-5s-paced": "ours paced, 5 s build",
    "ours-1s-shaped": "ours, 1 s build, host shaper",
    "ours-1s-ae": "ours, answer-end client",
    "ours-1s-ae-paced": "ours paced, answer-end client",
    "ours-1s-ae-auto": "ours auto, answer-end client",
    "tftp-hpa": "tftp-hpa",
    "atftp": "atftp, blksize 1024, windowsize 16",
    "uftp": "uftp",
}
BOTTLENECK_ORDER = ["ours-5s", "ours-1s", "ours-5s-paced", "ours-1s-paced", "ours-1s-shaped", "tftp-hpa", "atftp",
                    "uftp"]
WALL_ORDER = ["ours-5s", "ours-1s", "tftp-hpa", "atftp", "uftp"]


# ---------------------------------------------------------------- reading
def read_text(path):
    """The text of path, or of path.gz (a raw file stored compressed) where
    path is missing; None when neither exists."""
    if path.is_file():
        return path.read_text()
    packed = path.with_name(path.name + ".gz")
    if packed.is_file():
        with gzip.open(packed, "rt", encoding="utf-8") as f:
            return f.read()
    return None


def read_tsv(path):
    """Rows of a tab-separated file with a header line, as dicts; [] when the
    file is missing. A compressed copy (path.gz) is read in its place."""
    text = read_text(path)
    if text is None:
        return []
    lines = text.splitlines()
    if not lines:
        return []
    header = lines[0].split("\t")
    rows = []
    for number, line in enumerate(lines[1:], start=2):
        if not line:
            continue
        fields = line.split("\t")
        if len(fields) != len(header):
            raise ValueError(f"{path.name} line {number}: {len(fields)} fields, the header has {len(header)}")
        rows.append(dict(zip(header, fields)))
    return rows


class data_set:
    def __init__(self, directory):
        self.dir = directory
        self.meta = {row["key"]: row["value"] for row in read_tsv(directory / "meta.tsv")}
        self.runs = read_tsv(directory / "runs.tsv")
        self.lateness = read_tsv(directory / "lateness.tsv")
        self.checks = read_tsv(directory / "checks.tsv")
        self.testbeds = read_tsv(directory / "testbeds.tsv")
        self.loopback = read_tsv(directory / "loopback.tsv")
        self.memory = read_tsv(directory / "memory.tsv")
        self.model = {float(row["loss_pct"]): row for row in read_tsv(directory / "model.tsv")}
        self.distribution = {}
        for row in read_tsv(directory / "model_distribution.tsv"):
            pmf = self.distribution.setdefault(float(row["loss_pct"]), {})
            pmf[int(row["rounds"])] = float(row["probability"])
        self.peer_limit = float(self.meta.get("peer_limit_s", "120"))

    def cell(self, program, delay, loss, rate="-", queue="-"):
        return [r for r in self.runs if r["program"] == program and r["delay_ms"] == str(delay)
                and r["loss_pct"] == str(loss) and r["rate_kbit"] == str(rate) and r["queue_frames"] == str(queue)]

    def loss_cells(self):
        """(delay, loss) of every loss cell (no bottleneck), in order."""
        keys = {(int(r["delay_ms"]), int(r["loss_pct"])) for r in self.runs if r["rate_kbit"] == "-"}
        return sorted(keys)

    def bottleneck_cells(self):
        """(rate, queue, delay) of every bottleneck cell, fastest first."""
        keys = {(int(r["rate_kbit"]), int(r["queue_frames"]), int(r["delay_ms"])) for r in self.runs
                if r["rate_kbit"] != "-"}
        return sorted(keys, key=lambda k: (-k[0], k[1], k[2]))


# ---------------------------------------------------------------- statistics
def median(values):
    values = sorted(values)
    n = len(values)
    if n == 0:
        return None
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def nearest_rank(values, level):
    values = sorted(values)
    if not values:
        return None
    return values[max(0, math.ceil(level * len(values)) - 1)]


def mean(values):
    return sum(values) / len(values) if values else None


def walls(rows):
    """Wall times of a cell's runs, a run that did not finish as infinite."""
    return [float(r["wall_s"]) if r["ok"] == "1" else math.inf for r in rows]


def finished(rows):
    return [r for r in rows if r["ok"] == "1"]


def numbers(rows, column):
    return [float(r[column]) for r in rows if r[column] != "-"]


def interval_of_mean(pmf, n, level=0.95):
    """The central interval that holds the mean of n independent draws from
    pmf (round count -> probability) with probability at least level, from
    the exact distribution of their sum (n-fold convolution). Returns
    (low, high) as means."""
    tail = (1 - level) / 2
    base = sorted(pmf.items())
    total = {0: 1.0}
    for _ in range(n):
        step = {}
        for s, ps in total.items():
            for r, pr in base:
                step[s + r] = step.get(s + r, 0.0) + ps * pr
        # What cannot matter to a 2.5 % tail goes.
        total = {s: p for s, p in step.items() if p > 1e-16}
    sums = sorted(total.items())
    below = 0.0
    low = sums[0][0]
    for s, p in sums:
        if below + p > tail:
            low = s
            break
        below += p
    above = 0.0
    high = sums[-1][0]
    for s, p in reversed(sums):
        if above + p > tail:
            high = s
            break
        above += p
    return low / n, high / n


# ---------------------------------------------------------------- formatting
def fmt(value, digits=1, unit=""):
    if value is None:
        return "-"
    if value == math.inf:
        return "dnf"
    text = f"{value:.{digits}f}"
    return text + unit if unit else text


def fmt_wall(value):
    """A wall time: two decimals below a second, else one."""
    if value is not None and value != math.inf and value < 1:
        return fmt(value, 2)
    return fmt(value, 1)


def fmt_int(value):
    return "-" if value is None else f"{value:.0f}"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def plural(n, word):
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def rate_label(rate):
    return f"{rate / 1000:g} Mbit/s"


def verdict_of(flags):
    """PASS when every flag holds, MISS when one fails, n/a without any."""
    if not flags:
        return "n/a"
    return "PASS" if all(flags) else "MISS"


# ---------------------------------------------------------------- history
def product_commits_since(commit, repository=HERE.parent):
    """The commits (one "hash subject" line each, newest first) that changed
    the product since commit, or None where git cannot tell (no git, no
    repository, a commit it does not know)."""
    if not commit or commit in ("?", "unknown"):
        return None
    try:
        result = subprocess.run(["git", "-C", str(repository), "log", "--oneline", "--no-decorate", "--no-merges",
                                 f"{commit}..", "--", *PRODUCT_PATHS],
                                capture_output=True, text=True, timeout=60, check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    if result.returncode != 0:
        return None
    return result.stdout.splitlines()


def history_line(commits):
    """What the product commits since the measured one (a list, or None when
    unknown) say about the figures, on one line."""
    paths = ", ".join(f"{p}/" for p in PRODUCT_PATHS)
    if commits is None:
        return "Product commits since the measured one: unknown (git cannot read this repository's history)."
    if not commits:
        return f"No commit has changed the product ({paths}) since the measured one."
    listed = ", ".join(f"`{c.split(' ', 1)[0]}`" for c in commits[:COMMITS_LISTED])
    more = f" and {len(commits) - COMMITS_LISTED} more" if len(commits) > COMMITS_LISTED else ""
    return (f"**{plural(len(commits), 'commit')} changed the product ({paths}) since the measured one**, so"
            f" these figures may not describe the current programs: {listed}{more}.")


# ---------------------------------------------------------------- sections
def header_section(d, history=None):
    m = d.meta
    dirty = " (with uncommitted changes)" if m.get("dirty") == "yes" else ""
    lines = [
        "# Benchmark results",
        "",
        f"Measured {m.get('date', '?')} at commit `{m.get('commit', '?')}`{dirty}; mode: {m.get('mode', '?')};"
        f" {m.get('cores', '?')} cores, {m.get('cpu', '?')}; Linux {m.get('kernel', '?')};"
        f" up to {m.get('parallel_testbeds', '?')} testbeds side by side.",
        "Rendered by bench/report.py from the raw data beside this file; bench/README.md says how to read it.",
    ]
    if history is not None:
        lines += ["", history]
    failed = [row["value"] for row in read_tsv(d.dir / "meta.tsv") if row["key"] == "failed_step"]
    if failed:
        lines += ["", "**Steps that failed in this run: " + ", ".join(failed) + ".**"]
    return "\n".join(lines)


def rounds_section(d, targets):
    rows = []
    plot = {}
    cells_outside, cells_checked, short_cells = [], 0, []
    family = []
    loss_cells = d.loss_cells()
    random_cells = [c for c in loss_cells if c[1] > 0 and d.cell("ours-1s", c[0], c[1])]
    for delay, loss in loss_cells:
        cell = d.cell("ours-1s", delay, loss)
        if not cell:
            continue
        done = finished(cell)
        rounds = numbers(done, "rounds")
        model = d.model.get(float(loss))
        pmf = d.distribution.get(float(loss))
        low = high = None
        m = mean(rounds)
        if pmf and rounds:
            low, high = interval_of_mean(pmf, len(rounds))
            cells_checked += 1
            if not low - 1e-9 <= m <= high + 1e-9:
                cells_outside.append(f"{delay} ms {loss} %: {m:.2f} outside [{low:.2f}, {high:.2f}]")
            if random_cells and loss > 0:
                # The same test at a level for the whole table (Bonferroni).
                f_low, f_high = interval_of_mean(pmf, len(rounds), 1 - 0.05 / len(random_cells))
                family.append(f_low - 1e-9 <= m <= f_high + 1e-9)
        if loss >= 30 and len(rounds) < 40:
            short_cells.append(f"{delay} ms {loss} %: {len(rounds)} runs")
        first = mean(numbers(done, "first_answer"))
        rows.append([
            f"{delay} ms", fmt(median(numbers(cell, "rtt_ms")), 2), loss, len(cell), len(done),
            fmt(m, 2), f"[{low:.2f}, {high:.2f}]" if low is not None else "-",
            fmt(model and float(model["mean_rounds"]), 2), fmt(model and float(model["sd_rounds"]), 2),
            fmt(median(rounds), 1), fmt(nearest_rank(rounds, 0.95), 0),
            model["median_rounds"] if model else "-", model["p95_rounds"] if model else "-",
            fmt(first, 0), model["first_answer_mean"] if model else "-",
            fmt_int(median(numbers(done, "datagrams"))), model["datagrams_ours"] if model else "-",
            model["datagrams_plain"] if model else "-", fmt_int(median(numbers(done, "bytes"))),
            fmt(median(walls(cell)), 1),
        ])
        plot.setdefault(loss, {})[delay] = (m, low, high)
    text = "\n".join([
        "## Rounds on the testbed (client built with a 1 s quiet period)",
        "",
        "Model: every datagram lost independently with probability p; a lost request costs a round.",
        "The interval is where the mean of that many runs falls with 95 % probability under the model",
        "(from the exact distribution of the sum of n runs' rounds). First answer: chunks that arrived of",
        "the first answer, mean. Datagrams and bytes: what both hosts put on the wire, median per run;",
        "\"model, ours\" adds the last chunk that our server resends with every retransmit request.",
        "",
        table(["one-way delay", "RTT ms", "loss %", "runs", "finished", "rounds mean", "model 95 % interval of the mean",
               "model mean", "model sd", "median", "p95", "model median", "model p95", "first answer",
               "model", "datagrams", "model, ours", "model, plain", "bytes", "wall s (median)"], rows),
    ])
    figure = "; ".join(cells_outside) if cells_outside else f"all {plural(cells_checked, 'cell')} inside"
    if family:
        figure += f" (at the table-wide 95 % level: {sum(family)} of {len(family)} cells with loss inside)"
    if short_cells:
        figure += "; too few runs: " + "; ".join(short_cells)
    flags = [not cells_outside, not short_cells] if cells_checked else []
    targets.append({"name": "testbed, 1 s build: mean rounds in every loss cell",
                    "threshold": "inside the model's 95 % interval for the mean of n runs; n >= 40 at 30 % and 50 %",
                    "figure": figure, "verdict": verdict_of(flags)})
    return text, plot


def wall_section(d, targets):
    loss_cells = d.loss_cells()
    rows = []
    plot = {}
    for delay, loss in loss_cells:
        figures = [median(walls(d.cell(p, delay, loss))) for p in WALL_ORDER]
        rows.append([f"{delay} ms", loss] + [fmt_wall(v) for v in figures])
        plot.setdefault(delay, []).append([loss] + figures)
    limit = int(d.peer_limit)
    text = "\n".join([
        f"## Wall time on the testbed, seconds (median; dnf: not finished within {limit} s)",
        "",
        table(["one-way delay", "loss %"] + [PROGRAM_NAMES[p] for p in WALL_ORDER], rows),
    ])
    # The 5 s build against the two TFTP programs at 1 % loss and above.
    flags, figures = [], []
    for delay, loss in loss_cells:
        if delay != 10 or loss < 1:
            continue
        ours = median(walls(d.cell("ours-5s", 10, loss)))
        if ours is None:
            continue
        for peer in ("tftp-hpa", "atftp"):
            theirs = median(walls(d.cell(peer, 10, loss)))
            if theirs is None:
                continue
            flags.append(ours < theirs)
            figures.append(f"{loss} %: ours {fmt(ours, 1, ' s')} vs {peer} {fmt(theirs, 1, ' s')}")
    targets.append({"name": "testbed, 5 s build, 10 ms one-way delay, 1 % loss and above",
                    "threshold": "faster than tftp-hpa and atftp (median wall time)",
                    "figure": "; ".join(figures) or "not measured", "verdict": verdict_of(flags)})
    ours = median(walls(d.cell("ours-1s", 10, 10)))
    uftp = median(walls(d.cell("uftp", 10, 10)))
    flags = [] if ours is None or uftp is None else [ours <= 3 * uftp]
    targets.append({"name": "testbed, 1 s build, 10 % loss, 10 ms one-way delay",
                    "threshold": "at most 3 x uftp's wall time (median)",
                    "figure": f"ours {fmt(ours, 1, ' s')}, uftp {fmt(uftp, 1, ' s')}", "verdict": verdict_of(flags)})
    return text, plot


def cells_section(d):
    rows = []
    keys = []
    for r in d.runs:
        key = (r["program"], r["delay_ms"], r["loss_pct"], r["rate_kbit"], r["queue_frames"])
        if key not in keys:
            keys.append(key)
    for program, delay, loss, rate, queue in keys:
        cell = d.cell(program, delay, loss, rate, queue)
        done = finished(cell)
        link = "-" if rate == "-" else f"{rate_label(int(rate))}, {queue} frames"
        rows.append([PROGRAM_NAMES.get(program, program), f"{delay} ms", loss, link,
                     fmt(median(numbers(cell, "rtt_ms")), 2), len(cell), len(done), fmt_wall(median(walls(cell))),
                     fmt_int(median(numbers(done, "datagrams"))), fmt_int(median(numbers(done, "bytes")))])
    return "\n".join([
        "## Every cell: runs, finished, wall time, datagrams and bytes on the wire (medians; bytes and datagrams of "
        "finished runs)",
        "",
        table(["program", "one-way delay", "loss %", "bottleneck", "RTT ms", "runs", "finished", "wall s",
               "datagrams", "bytes"], rows),
    ])


def bottleneck_section(d, targets):
    cells = d.bottleneck_cells()
    if not cells:
        return "", []
    pace = float(d.meta.get("pace_percent", "90"))
    rows, plot = [], []
    one_round_flags, one_round_misses = [], []
    uftp_flags, uftp_figures = [], []
    bound_flags, bound_figures = [], []
    bound_rtt = None
    for rate, queue, delay in cells:
        plot_row = [f"{rate / 1000:g}M/{queue}"]
        for program in BOTTLENECK_ORDER:
            cell = d.cell(program, delay, 0, rate, queue)
            plot_row.append(median(walls(cell)))
            if not cell:
                continue
            done = finished(cell)
            rounds = numbers(done, "rounds")
            one = sum(1 for v in rounds if v == 1)
            rows.append([f"{rate_label(rate)}, {queue} frames", PROGRAM_NAMES[program], len(cell), len(done),
                         fmt(median(rounds), 1) if rounds else "-",
                         f"{fmt(min(rounds), 0)}–{fmt(max(rounds), 0)}" if rounds else "-",
                         f"{one} of {len(cell)}" if program.startswith("ours") else "-",
                         fmt(median(walls(cell)), 2), fmt_int(median(numbers(done, "datagrams"))),
                         fmt_int(median(numbers(cell, "bottleneck_drops")))])
            if program.endswith("-paced"):
                ok = one >= 0.95 * len(cell)
                one_round_flags.append(ok)
                if not ok:
                    one_round_misses.append(f"{PROGRAM_NAMES[program]} at {rate / 1000:g}M/{queue}: {one} of {len(cell)}")
        paced1 = median(walls(d.cell("ours-1s-paced", delay, 0, rate, queue)))
        uftp = median(walls(d.cell("uftp", delay, 0, rate, queue)))
        if paced1 is not None and uftp is not None:
            uftp_flags.append(paced1 <= 1.2 * uftp)
            uftp_figures.append(f"{rate / 1000:g}M/{queue}: {fmt(paced1, 2)} vs {fmt(uftp, 2)} s")
        paced5 = median(walls(d.cell("ours-5s-paced", delay, 0, rate, queue)))
        if paced5 is not None:
            bound = 5 + 1.2 * MIB * 8 / (rate * pace / 100 * 1000)
            bound_flags.append(paced5 <= bound)
            bound_figures.append(f"{rate / 1000:g}M/{queue}: {fmt(paced5, 2)} s (bound {bound:.2f} s)")
            bound_rtt = median(numbers(d.cell("ours-5s-paced", delay, 0, rate, queue), "rtt_ms"))
        plot.append(plot_row)
    with_runs = {(r, q) for r, q, _ in cells}
    figure = f"every paced cell at least 95 % ({plural(len(one_round_flags), 'cell')})" if not one_round_misses \
        else "; ".join(one_round_misses)
    targets.append({"name": "bottlenecks: paced builds in one round",
                    "threshold": ">= 95 % of runs, every cell",
                    "figure": figure if one_round_flags else "not measured", "verdict": verdict_of(one_round_flags)})
    targets.append({"name": "bottlenecks: paced 1 s build's wall time",
                    "threshold": "<= 1.2 x uftp's (median, every cell)",
                    "figure": "; ".join(uftp_figures) or "not measured", "verdict": verdict_of(uftp_flags)})
    figure = "; ".join(bound_figures) or "not measured"
    if bound_figures:
        figure += f"; each wall time includes the start-up and one round trip ({fmt(bound_rtt, 1)} ms)"
    targets.append({"name": "bottlenecks: paced 5 s build's wall time",
                    "threshold": "<= quiet period + 1.2 x (1 MiB at the set rate) (median, every cell)",
                    "figure": figure, "verdict": verdict_of(bound_flags)})
    check_rows, check_flags = [], []
    for row in d.checks:
        ok = row["ok"] == "1" and row["rounds"] == "1" and row["bottleneck_drops"] == "0"
        check_flags.append(ok)
        if not ok:
            check_rows.append([row["testbed"], row["check"], row["ok"], row["rounds"], row["server_datagrams"],
                               row["bottleneck_drops"]])
    targets.append({"name": "bottleneck testbeds: a burst that fits arrives whole",
                    "threshold": "every check: one round, nothing dropped",
                    "figure": f"{sum(check_flags)} of {len(check_flags)} checks" if check_flags else "not measured",
                    "verdict": verdict_of(check_flags)})
    lines = [
        f"## Bottlenecks ({plural(len(with_runs), 'cell')}, {cells[0][2]} ms one-way delay, no random loss)",
        "",
        f"A token bucket of the given rate with a queue of the given number of full frames on the way from the "
        f"server, before the delay. Paced builds, the host shaper (a tbf qdisc on the server host) and uftp run at {pace:g} % of "
        f"the bottleneck. Rounds: quiet periods; drops: frames the bottleneck dropped, median per run.",
        "",
        table(["bottleneck", "program", "runs", "finished", "rounds median", "range", "in one round",
               "wall s (median)", "datagrams", "drops"], rows),
        "",
        "Testbed checks (before each bottleneck cell: one unpaced transfer through the delay element alone, then "
        f"through the bottleneck with a queue that holds the whole answer): {sum(check_flags)} of {len(check_flags)} "
        "arrived in one round with nothing dropped.",
    ]
    if check_rows:
        lines += ["", table(["testbed", "check", "ok", "rounds", "server datagrams", "drops"], check_rows)]
    return "\n".join(lines), plot


def quiet_ms(program):
    return 1000.0 if program.startswith("ours-1s") else 5000.0


def lateness_section(d, targets):
    # A chunk of the next answer can reach the client host before the line
    # that ended the period is stamped (no delay: the answer is back within
    # a fraction of a millisecond); an older extraction took such a chunk as
    # the period's last. Those periods (lateness below minus half the
    # period) are left out and counted.
    kept = [r for r in d.lateness if float(r["lateness_ms"]) >= -quiet_ms(r["program"]) / 2]
    left_out = len(d.lateness) - len(kept)
    values = [float(r["lateness_ms"]) for r in kept]
    if not values:
        targets.append({"name": "quiet-period lateness", "threshold": f"p99 <= {LATENESS_LIMIT_MS:g} ms",
                        "figure": "not measured", "verdict": "n/a"})
        return ""
    rows = []
    groups = [("all", values)]
    for quiet in ("1s", "5s"):
        group = [float(r["lateness_ms"]) for r in kept if r["program"].startswith(f"ours-{quiet}")]
        if group:
            groups.append((f"{quiet[0]} s builds", group))
    for label, group in groups:
        rows.append([label, len(group), fmt(min(group), 2), fmt(median(group), 2), fmt(nearest_rank(group, 0.9), 2),
                     fmt(nearest_rank(group, 0.99), 2), fmt(max(group), 2)])
    p99 = nearest_rank(values, 0.99)
    targets.append({"name": "quiet-period lateness", "threshold": f"p99 <= {LATENESS_LIMIT_MS:g} ms",
                    "figure": f"p99 {p99:.2f} ms over {len(values)} quiet periods (max {max(values):.2f} ms)",
                    "verdict": verdict_of([p99 <= LATENESS_LIMIT_MS])})
    return "\n".join([
        "## Quiet-period lateness, ms",
        "",
        "Every quiet period of every testbed run of ours that a chunk started: from the arrival of the last chunk",
        "on the client host (a capture there) to the arrival of the client's \"No messages received\" line on a",
        "pipe, minus the quiet period." + (f" {plural(left_out, 'period')} left out: a chunk of the next answer"
                                            " arrived before the line was stamped." if left_out else ""),
        "",
        table(["runs", "quiet periods", "min", "median", "p90", "p99", "max"], rows),
    ])


def loopback_section(d, targets):
    runs = int(d.meta.get("loopback_runs", "0"))
    rows, flags, figures = [], [], []
    for label, name in (("idle", "idle"), ("busy", "every core busy")):
        group = [r for r in d.loopback if r["machine"] == label]
        if not group:
            continue
        one = sum(1 for r in group if r["ok"] == "1" and r["rounds"] == "1")
        arrivals = numbers(group, "first_answer")
        rows.append([name, len(group), one, f"{fmt_int(min(arrivals))} / {fmt_int(median(arrivals))}"])
        flags.append(one == len(group) == runs)
        figures.append(f"{name} {one} of {len(group)}")
    targets.append({"name": "loopback: every transfer in one round", "threshold": "all, idle and every core busy",
                    "figure": ", ".join(figures) or "not measured", "verdict": verdict_of(flags)})
    text = "\n".join([
        f"## Self-inflicted loss: loopback, {runs} transfers each",
        "",
        table(["machine", "transfers", "in one round", "first answer arrived (min / median)"], rows),
    ])
    client = [float(r["peak_kb"]) for r in d.memory if r["program"] == "client"]
    server = [float(r["peak_kb"]) for r in d.memory if r["program"] == "server"]
    client_peak = max(client) if client else None
    server_peak = max(server) if server else None
    flags = [] if client_peak is None or server_peak is None else [client_peak <= 4096 and server_peak <= 2048]
    targets.append({"name": "peak resident memory (VmHWM)", "threshold": "client <= 4096 kB, server <= 2048 kB",
                    "figure": f"client {fmt_int(client_peak)} kB, server {fmt_int(server_peak)} kB",
                    "verdict": verdict_of(flags)})
    text += "\n\n" + "\n".join([
        "## Peak resident memory (VmHWM, highest over the loopback runs)",
        "",
        table(["program", "peak", "target"], [["client", f"{fmt_int(client_peak)} kB", "4096 kB"],
                                             ["server", f"{fmt_int(server_peak)} kB", "2048 kB"]]),
    ])
    return text


def optional_sections(d, problems):
    """The sections of the optional modules (report_cpu, report_crowd)."""
    texts, rows = [], []
    if str(HERE) not in sys.path:
        sys.path.insert(0, str(HERE))
    for name in OPTIONAL_SECTIONS:
        try:
            module = importlib.import_module(name)
        except ModuleNotFoundError as error:
            if error.name == name:
                continue
            raise
        try:
            text, targets = module.section(d.dir)
        except Exception as error:  # a broken section must not hide the others
            problems.append(f"{name}: {type(error).__name__}: {error}")
            texts.append(f"## {name}\n\nThis section could not be rendered: {type(error).__name__}: {error}")
            continue
        if text:
            texts.append(text.strip("\n"))
        rows += targets
    return texts, rows


# ---------------------------------------------------------------- the plot's data
def plot_value(value, limit):
    if value is None:
        return "NaN"
    if value == math.inf:
        return f"{limit:g}"
    return f"{value:.4g}"


def write_plot_data(out, d, rounds_plot, wall_plot, bottleneck_plot):
    plot = out / "plot"
    plot.mkdir(parents=True, exist_ok=True)
    lines = ["# loss_pct ours_0ms_mean ours_10ms_mean model_mean interval_10ms_low interval_10ms_high"]
    for loss in sorted(rounds_plot):
        by_delay = rounds_plot[loss]
        zero = by_delay.get(0, (None, None, None))
        ten = by_delay.get(10, (None, None, None))
        model = d.model.get(float(loss))
        lines.append(" ".join([str(loss), plot_value(zero[0], 0), plot_value(ten[0], 0),
                               plot_value(model and float(model["mean_rounds"]), 0), plot_value(ten[1], 0),
                               plot_value(ten[2], 0)]))
    (plot / "rounds.dat").write_text("\n".join(lines) + "\n")
    for delay in (0, 10):
        lines = ["# loss_pct " + " ".join(WALL_ORDER) + " (median wall s; not finished: the time limit)"]
        for row in wall_plot.get(delay, []):
            lines.append(" ".join([str(row[0])] + [plot_value(v, d.peer_limit) for v in row[1:]]))
        (plot / f"wall-{delay}.dat").write_text("\n".join(lines) + "\n")
    lines = ["# cell " + " ".join(BOTTLENECK_ORDER) + " (median wall s; not finished: the time limit)"]
    for row in bottleneck_plot:
        lines.append(" ".join([row[0]] + [plot_value(v, d.peer_limit) for v in row[1:]]))
    (plot / "bottleneck.dat").write_text("\n".join(lines) + "\n")
    # How many places each panel has: gnuplot cannot size an empty one.
    sizes = [f"rounds_places = {max(1, len(rounds_plot))}",
             f"wall_places = {max(1, len(wall_plot.get(0, [])), len(wall_plot.get(10, [])))}",
             f"bottleneck_places = {max(1, len(bottleneck_plot))}"]
    (plot / "sizes.gp").write_text("\n".join(sizes) + "\n")


# ---------------------------------------------------------------- rendering
def render(data_dir, out, history=None):
    """Writes out/results.md and out/plot/*.dat; returns (targets, problems).
    history, when given, is the line on the product commits since the
    measured one, put under the header's commit line."""
    d = data_set(data_dir)
    targets, problems = [], []
    rounds_text, rounds_plot = rounds_section(d, targets)
    wall_text, wall_plot = wall_section(d, targets)
    bottleneck_text, bottleneck_plot = bottleneck_section(d, targets)
    lateness_text = lateness_section(d, targets)
    loopback_text = loopback_section(d, targets)
    extra_texts, extra_targets = optional_sections(d, problems)
    targets += extra_targets
    target_rows = [[i + 1, t["name"], t["threshold"], t["figure"], t["verdict"]] for i, t in enumerate(targets)]
    parts = [header_section(d, history), "## Targets\n\n" + table(["", "target", "threshold", "figure", "verdict"], target_rows),
             rounds_text, wall_text, bottleneck_text, lateness_text, loopback_text] + extra_texts + [cells_section(d)]
    out.mkdir(parents=True, exist_ok=True)
    (out / "results.md").write_text("\n\n".join(p for p in parts if p) + "\n")
    write_plot_data(out, d, rounds_plot, wall_plot, bottleneck_plot)
    return targets, problems


README_BEGIN = "<!-- results: begin -->"
README_END = "<!-- results: end -->"


def update_readme(readme, d, targets, history):
    """Replaces the results block of README with the data set's targets."""
    text = readme.read_text()
    if README_BEGIN not in text or README_END not in text:
        return [f"{readme}: no {README_BEGIN} ... {README_END} block"]
    head, rest = text.split(README_BEGIN, 1)
    _, tail = rest.split(README_END, 1)
    m = d.meta
    dirty = " (with uncommitted changes)" if m.get("dirty") == "yes" else ""
    rows = [[i + 1, t["name"], t["threshold"], t["figure"], t["verdict"]] for i, t in enumerate(targets)]
    block = "\n".join([
        "",
        f"Measured {m.get('date', '?')} at commit `{m.get('commit', '?')}`{dirty} ({m.get('mode', '?')} mode,"
        f" {m.get('cores', '?')} cores, {m.get('cpu', '?')}); every table in [results/results.md](results/results.md),"
        " the plot in [results/plot.png](results/plot.png).",
        "",
        history,
        "",
        table(["", "target", "threshold", "figure", "verdict"], rows),
        "",
    ])
    readme.write_text(head + README_BEGIN + "\n" + block + README_END + tail)
    return []


def print_targets(targets):
    print("targets:")
    for t in targets:
        print(f"  {t['verdict']:<5} {t['name']} ({t['threshold']}): {t['figure']}")


def history_faults():
    """The history line on a repository made for the purpose: the commits
    that touch the product count, the others do not."""
    faults = []
    with tempfile.TemporaryDirectory() as scratch:
        repo = pathlib.Path(scratch)

        def git(*args):
            return subprocess.run(["git", "-C", scratch, "-c", "user.name=bench", "-c", "user.email=bench@invalid",
                                   "-c", "commit.gpgsign=false", *args],
                                  capture_output=True, text=True, check=True).stdout.strip()

        def commit(path, subject):
            (repo / path).parent.mkdir(parents=True, exist_ok=True)
            with (repo / path).open("a") as f:
                f.write(subject + "\n")
            git("add", path)
            git("commit", "-q", "-m", subject)
            return git("rev-parse", "HEAD")

        try:
            git("init", "-q")
            measured = commit("server/Server.cpp", "measured")
            commit("bench/results/results.md", "results only")
            commit("client/Client.cpp", "client change")
            commit("README.md", "documentation only")
            commit("protocol/protocol.h", "protocol change")
        except (OSError, subprocess.SubprocessError) as error:
            return [f"history: cannot make a scratch repository: {error}"]
        cases = [
            ("since the measured commit", product_commits_since(measured, repo), ["protocol change", "client change"]),
            ("at the newest commit", product_commits_since(git("rev-parse", "HEAD"), repo), []),
            ("an unknown commit", product_commits_since("0" * 40, repo), None),
            ("no commit recorded", product_commits_since("unknown", repo), None),
        ]
        for name, got, want in cases:
            subjects = None if got is None else [line.split(" ", 1)[1] for line in got]
            if subjects != want:
                faults.append(f"history: {name}: {subjects}, not {want}")
        line = history_line(product_commits_since(measured, repo))
        if not line.startswith("**2 commits changed the product"):
            faults.append(f"history: the line for two commits reads: {line}")
    return faults


def statistics_faults():
    """Known answers of the statistics the targets rest on."""
    faults = []
    cases = [
        ("median of 4", median([4, 1, 3, 2]), 2.5),
        ("median of 3", median([5, 1, 3]), 3),
        ("p99 of 100 by nearest rank", nearest_rank(list(range(1, 101)), 0.99), 99),
        ("p95 of 10 by nearest rank", nearest_rank(list(range(1, 11)), 0.95), 10),
        # Binomial(100, 1/2): P(X <= 39) = 0.018, P(X <= 40) = 0.028.
        ("interval of a fair coin's mean, 100 draws", interval_of_mean({0: 0.5, 1: 0.5}, 100), (0.40, 0.60)),
        ("interval of a certain value", interval_of_mean({1: 1.0}, 40), (1.0, 1.0)),
    ]
    for name, got, want in cases:
        if got != want:
            faults.append(f"statistics: {name}: {got}, not {want}")
    return faults


def table_rows(markdown, heading):
    """The body rows (lists of cells) of the first table after heading."""
    lines = markdown.splitlines()
    start = next((i for i, line in enumerate(lines) if line.startswith(heading)), None)
    if start is None:
        return []
    body = []
    for line in lines[start + 1:]:
        if body and not line.startswith("|"):
            break
        if line.startswith("|"):
            body.append([c.strip() for c in line.strip("|").split("|")])
    return body[2:]


def consistency_faults(sample, out, targets):
    """What a rendering must agree with in its own data."""
    faults = []
    markdown = (out / "results.md").read_text()
    runs = read_tsv(sample / "runs.tsv")
    counted = sum(int(row[5]) for row in table_rows(markdown, "## Every cell"))
    if counted != len(runs):
        faults.append(f"the table of every cell counts {counted} runs, runs.tsv has {len(runs)}")
    listed = table_rows(markdown, "## Targets")
    if len(listed) != len(targets) or any(row[-1] not in ("PASS", "MISS", "n/a") for row in listed):
        faults.append("the targets table does not give every target one verdict")
    return faults


def check(sample):
    """Renders the sample data set and compares it with what is committed."""
    with tempfile.TemporaryDirectory() as scratch:
        out = pathlib.Path(scratch)
        targets, problems = render(sample, out)
        differences = statistics_faults() + history_faults() + consistency_faults(sample, out, targets)
        expected_files = ["results.md", "plot/sizes.gp"] + sorted(f"plot/{p.name}" for p in (sample / "plot").glob("*.dat"))
        for name in expected_files:
            want = (sample / name).read_text().splitlines() if (sample / name).is_file() else []
            got = (out / name).read_text().splitlines() if (out / name).is_file() else []
            if want != got:
                differences += list(difflib.unified_diff(want, got, f"committed {name}", f"rendered {name}",
                                                         lineterm=""))
        if problems or differences:
            for line in problems + differences:
                print(line, file=sys.stderr)
            print("report: the sample data set no longer renders to its committed results", file=sys.stderr)
            return 1
    print(f"report: the sample data set renders to its committed results ({len(targets)} targets)")
    return 0


# ---------------------------------------------------------------- quiet periods
def capture_times(path):
    """Arrival times (seconds since the epoch) of the packets in a pcap file."""
    return [t for t, _ in pcap.frames(path)]


def quiet_lateness(capture, stamped, quiet):
    """(period, lateness_ms) for each quiet period that a chunk started."""
    times = capture_times(capture)
    results, period, previous = [], 0, -math.inf
    for line in stamped.read_text().splitlines():
        stamp, _, text = line.partition(" ")
        if not text.startswith("No messages received for "):
            continue
        period += 1
        at = float(stamp)
        last = None
        # A chunk within the last half period before the line came after the
        # decision (the period would have restarted): it belongs to the next.
        for t in times:
            if previous < t < at - quiet / 2:
                last = t
        if last is not None:
            results.append((period, (at - last - quiet) * 1000))
        previous = at
    return results


def main(argv):
    if len(argv) == 5 and argv[1] == "--lateness":
        for period, lateness in quiet_lateness(pathlib.Path(argv[2]), pathlib.Path(argv[3]), float(argv[4])):
            print(f"{period}\t{lateness:.3f}")
        return 0
    if len(argv) == 3 and argv[1] == "--check":
        return check(pathlib.Path(argv[2]))
    if len(argv) in (2, 4) and not argv[1].startswith("-") and (len(argv) == 2 or argv[2] in ("--out", "--readme")):
        data_dir = pathlib.Path(argv[1])
        out = pathlib.Path(argv[3]) if len(argv) == 4 and argv[2] == "--out" else data_dir
        d = data_set(data_dir)
        commit = d.meta.get("commit", "unknown")
        commits = product_commits_since(commit)
        history = history_line(commits)
        targets, problems = render(data_dir, out, history)
        if len(argv) == 4 and argv[2] == "--readme":
            problems += update_readme(pathlib.Path(argv[3]), d, targets, history)
        print(f"measured at commit {commit}")
        print(history.replace("**", "").replace("`", ""))
        for line in (commits or [])[:COMMITS_LISTED]:
            print(f"  {line}")
        print_targets(targets)
        for problem in problems:
            print(f"report: {problem}", file=sys.stderr)
        return 1 if problems else 0
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
