# SPDX-License-Identifier: MIT
"""Benchmark cells "pacing" and the crowd's pile-up: the Markdown section
and the targets, from the raw files bench/pacing.sh writes (pacing_runs.tsv,
pacing_answers.tsv, pacing_model.tsv, pacing_memory.tsv) and crowd_pileup.tsv from
bench/crowd.sh. section(data_dir) returns ("", []) when none is present.

Run on its own: python3 bench/report_pacing.py DIR prints the section and
the targets.
"""

import math
import pathlib
import sys

from report_crowd import median, read_table

START_KBIT = 1000000      # AUTO_START_RATE_KBIT of the auto builds (the default)
SIXTEEN_SLACK = 1.3
PILEUP_SLACK = 1.1


def _mean(values):
    return sum(values) / len(values) if values else None


def _fmt(value, digits=2):
    return "-" if value is None else f"{value:.{digits}f}"


def _rate(kbit):
    return "-" if kbit is None else (f"{kbit / 1000:.0f}M" if kbit >= 1000 else f"{kbit:.0f}k")


def _table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return lines


def _verdict(flags):
    if not flags:
        return "n/a"
    return "PASS" if all(flags) else "MISS"


def _model(rows):
    """loss -> {rounds: probability}."""
    model = {}
    for r in rows or []:
        model.setdefault(int(r["loss_pct"]), {})[int(r["rounds"])] = float(r["probability"])
    return model


def interval_of_mean(pmf, n, level=0.95):
    """The central interval holding the mean of n independent draws from pmf
    with probability at least level (exact, by n-fold convolution)."""
    tail = (1 - level) / 2
    total = {0: 1.0}
    for _ in range(n):
        step = {}
        for s, ps in total.items():
            for r, pr in pmf.items():
                step[s + r] = step.get(s + r, 0.0) + ps * pr
        total = {s: p for s, p in step.items() if p > 1e-16}
    sums = sorted(total.items())
    low, below = sums[0][0], 0.0
    for s, p in sums:
        if below + p > tail:
            low = s
            break
        below += p
    high, above = sums[-1][0], 0.0
    for s, p in reversed(sums):
        if above + p > tail:
            high = s
            break
        above += p
    return low / n, high / n


def _runs(runs, kind, program, **match):
    out = []
    for r in runs:
        if r["kind"] != kind or r["program"] != program:
            continue
        if all(r[k] == str(v) for k, v in match.items()):
            out.append(r)
    return out


def _answers_of(answers, kind, program, run, transfer, **match):
    return [a for a in answers if a["kind"] == kind and a["program"] == program and a["run"] == str(run)
            and a["transfer"] == str(transfer) and all(a[k] == str(v) for k, v in match.items())]


def _kbit(a):
    return None if a is None or a["kbit"] == "-" else float(a["kbit"])


# ---------------------------------------------------------------- bottlenecks
def _bottleneck(runs, answers, targets):
    cells = sorted({(int(r["rate_kbit"]), int(r["queue_frames"])) for r in runs if r["kind"] == "bottleneck"},
                   key=lambda c: (-c[0], c[1]))
    if not cells:
        return []
    rows, flags, figures = [], [], []
    for rate, queue in cells:
        first = _runs(runs, "bottleneck", "auto", rate_kbit=rate, queue_frames=queue, transfer=1)
        second = _runs(runs, "bottleneck", "auto", rate_kbit=rate, queue_frames=queue, transfer=2)
        unpaced = _runs(runs, "bottleneck", "unpaced", rate_kbit=rate, queue_frames=queue, transfer=1)
        r1 = [int(r["rounds"]) for r in first if r["ok"] == "1"]
        r2 = [int(r["rounds"]) for r in second if r["ok"] == "1"]
        ru = [int(r["rounds"]) for r in unpaced if r["ok"] == "1"]
        within = sum(1 for x in r1 if x <= 2)
        one = sum(1 for x in r2 if x == 1)
        # The rate learned: the second answer of each first transfer; the
        # second transfer's first answer goes at up to 1.1 x it.
        learned, again = [], []
        for r in first:
            a = _answers_of(answers, "bottleneck", "auto", r["run"], 1, rate_kbit=rate, queue_frames=queue)
            if len(a) >= 2 and _kbit(a[1]) is not None:
                learned.append(_kbit(a[1]))
        for r in second:
            a = _answers_of(answers, "bottleneck", "auto", r["run"], 2, rate_kbit=rate, queue_frames=queue)
            if a and _kbit(a[0]) is not None:
                again.append(_kbit(a[0]))
        cell = f"{_rate(rate)}/{queue}"
        rows.append([cell, f"{len(first)}", f"{within} of {len(first)}", _fmt(median(r1), 1),
                     max(r1) if r1 else "-", _fmt(median(learned) / rate if learned else None),
                     f"{one} of {len(second)}", _fmt(median(again) / rate if again else None),
                     _fmt(median(ru), 1), max(ru) if ru else "-"])
        ok = bool(first) and len(r1) == len(first) and within >= 0.95 * len(first) \
            and bool(second) and one == len(second)
        flags.append(ok)
        figures.append(f"{cell}: {within}/{len(first)} in <= 2, second {one}/{len(second)} in 1")
    targets.append({"name": "pacing: auto behind bottlenecks, 1 s build: at most 2 rounds, the host's second"
                            " transfer in 1",
                    "threshold": ">= 95 % of runs in <= 2 rounds, every second transfer in 1 round, every cell",
                    "figure": "; ".join(figures), "verdict": _verdict(flags)})
    lines = ["### Behind a bottleneck: auto and unpaced", "",
             "A fresh auto server for each run: a first transfer, then a second from the same host right after."
             " Rounds: quiet periods the client waited out. Learned: the rate of the first transfer's second answer"
             " over the bottleneck's (what the server achieved at 0.9 x its estimate); again: the second transfer's"
             " first answer over the bottleneck's. Unpaced: the default server on the same kind of bed.", ""]
    lines += _table(["cell", "runs", "auto <= 2 rounds", "auto rounds median", "max", "learned / link",
                     "second in 1 round", "again / link", "unpaced rounds median", "max"], rows)
    return lines


# ---------------------------------------------------------------- loss
def _loss(runs, answers, model, targets):
    losses = sorted({int(r["loss_pct"]) for r in runs if r["kind"] == "loss"})
    if not losses:
        return []
    rows, flags, figures, end_flags, end_figures = [], [], [], [], []
    for loss in losses:
        auto = [int(r["rounds"]) for r in _runs(runs, "loss", "auto", loss_pct=loss) if r["ok"] == "1"]
        unpaced = [int(r["rounds"]) for r in _runs(runs, "loss", "unpaced", loss_pct=loss) if r["ok"] == "1"]
        pmf = model.get(loss)
        interval = interval_of_mean(pmf, len(auto)) if pmf and auto else None
        model_mean = sum(r * p for r, p in pmf.items()) if pmf else None
        end = _answers_of(answers, "end", "auto", 1, 1, loss_pct=loss)
        end_kbit = _kbit(end[0]) if end else None
        inside = interval is not None and interval[0] <= _mean(auto) <= interval[1]
        rows.append([f"{loss} %", len(auto), _fmt(_mean(auto)),
                     f"[{interval[0]:.2f}, {interval[1]:.2f}]" if interval else "-", _fmt(model_mean),
                     _fmt(_mean(unpaced)), _rate(end_kbit)])
        flags.append(inside)
        figures.append(f"{loss} %: {_fmt(_mean(auto))}" + ("" if inside or not interval else
                                                           f" outside [{interval[0]:.2f}, {interval[1]:.2f}]"))
        end_flags.append(end_kbit is not None and end_kbit >= START_KBIT / 2)
        end_figures.append(f"{loss} %: {_rate(end_kbit)}")
    targets.append({"name": "pacing: auto on ideal links with loss: mean rounds",
                    "threshold": "inside the model's 95 % interval for the mean of n runs, every cell",
                    "figure": "; ".join(figures), "verdict": _verdict(flags)})
    targets.append({"name": "pacing: auto on ideal links with loss: the host's rate at the end",
                    "threshold": f">= half the start rate ({_rate(START_KBIT / 2)}bit/s), every cell",
                    "figure": "; ".join(end_figures), "verdict": _verdict(end_flags)})
    lines = ["### Independent loss on an ideal link: auto beside unpaced", "",
             "One auto server for all runs of a cell, so each run starts from what the earlier ones taught it;"
             " the unpaced default server beside. At the end, a transfer without loss: its first answer's rate"
             " on the wire is the rate the server kept for the host.", ""]
    lines += _table(["loss", "runs", "auto mean rounds", "model's 95 % interval", "model mean",
                     "unpaced mean rounds", "rate at the end"], rows)
    return lines


def _mixed(runs, model, targets):
    auto = [int(r["rounds"]) for r in _runs(runs, "mixed", "auto") if r["ok"] == "1"]
    unpaced = [int(r["rounds"]) for r in _runs(runs, "mixed", "unpaced") if r["ok"] == "1"]
    if not auto and not unpaced:
        return []
    pmf = model.get(10)
    bound = sum(r * p for r, p in pmf.items()) + 1 if pmf else None
    ok = bool(auto) and bound is not None and _mean(auto) <= bound
    targets.append({"name": "pacing: auto, 10 % loss on a 20 Mbit/s, 50-frame bottleneck: mean rounds",
                    "threshold": "<= the 10 % model mean + 1",
                    "figure": f"{_fmt(_mean(auto))} over {len(auto)} runs (bound {_fmt(bound)};"
                              f" unpaced {_fmt(_mean(unpaced))})",
                    "verdict": "PASS" if ok else ("n/a" if bound is None else "MISS")})
    return ["### 10 % loss on a 20 Mbit/s, 50-frame bottleneck", "",
            "A fresh server each run."] + [""] + _table(
        ["program", "runs", "mean rounds", "max"],
        [["auto", len(auto), _fmt(_mean(auto)), max(auto) if auto else "-"],
         ["unpaced", len(unpaced), _fmt(_mean(unpaced)), max(unpaced) if unpaced else "-"]])


# ---------------------------------------------------------------- sixteen
def _sixteen(runs, answers, targets):
    programs = sorted({r["program"] for r in runs if r["kind"] == "sixteen"})
    if not programs:
        return []
    rows, flags, figures = [], [], []
    for program in programs:
        alone = [float(r["wall_s"]) for r in _runs(runs, "sixteen", program, transfer="alone") if r["ok"] == "1"]
        lasts, most, rounds_max, bad = [], 0, 0, 0
        clients = 0
        for run in sorted({r["run"] for r in runs if r["kind"] == "sixteen" and r["program"] == program}):
            all_runs = _runs(runs, "sixteen", program, run=run, transfer="all")
            clients = len(all_runs)
            bad += sum(1 for r in all_runs if r["ok"] != "1")
            if all_runs:
                lasts.append(max(float(r["wall_s"]) for r in all_runs))
                rounds_max = max(rounds_max, max(int(r["rounds"]) for r in all_runs))
            per = {}
            for a in _answers_of(answers, "sixteen", program, run, "all"):
                per[a["requester"].split(":")[0]] = per.get(a["requester"].split(":")[0], 0) + 1
            most = max([most] + list(per.values()))
        t_alone, t_last = median(alone), median(lasts)
        ratio = t_last / t_alone if t_alone and t_last else None
        rows.append([program, len(lasts), clients, _fmt(t_alone), _fmt(t_last), _fmt(ratio), most, rounds_max, bad])
        if program != "unpaced":
            flags.append(ratio is not None and ratio <= SIXTEEN_SLACK and most <= 2 and bad == 0)
            figures.append(f"{program}: last {_fmt(t_last)} s = {_fmt(ratio)} x alone, at most {most} answers a client")
    targets.append({"name": "pacing: 16 clients each behind its own 20 Mbit/s link, paced and auto",
                    "threshold": f"last done <= {SIXTEEN_SLACK} x one client alone (medians); <= 2 answers a client",
                    "figure": "; ".join(figures), "verdict": _verdict(flags)})
    lines = ["### Sixteen clients, each behind its own 20 Mbit/s, 50-frame link", "",
             "All started at once against a fresh server; alone: one of them against a fresh server. Last done:"
             " from the first client's start to the last one's exit, median over runs. Answers a client: the most"
             " any client had in any run (bench/answers.py on a capture of the server's link).", ""]
    lines += _table(["server", "runs", "clients", "alone (s)", "last done (s)", "ratio", "answers a client, most",
                     "rounds, most", "failed"], rows)
    return lines


# ---------------------------------------------------------------- pile-up
def _pileup(rows_in, targets):
    if not rows_in:
        return []
    rows, flags, figures = [], [], []
    for r in rows_in:
        answers, current = int(r["answers"]), int(r["current"])
        ratio = answers / current if current else None
        arrival = "at once" if r["rate_set"] == "0" else f"{r['rate_set']}/s"
        rows.append([r["build"], r["n"], arrival, r["ok"], r["rounds_max"], answers, current, _fmt(ratio),
                     r["most_per_client"], r["server_drops"], r["capture_drops"]])
        if r["build"] != "default":
            flags.append(ratio is not None and ratio <= PILEUP_SLACK and r["capture_drops"] == "0")
        figures.append(f"{r['build']} {r['n']} {arrival}: {_fmt(ratio)}")
    targets.append({"name": "pile-up: answers sent against requests still current, paced and auto servers",
                    "threshold": f"<= {PILEUP_SLACK} x (the default server's figure beside)",
                    "figure": "; ".join(figures), "verdict": _verdict(flags)})
    lines = ["### Pile-up: answers against requests still current", "",
             "From bench/crowd.sh: one server, clients in a second namespace, a capture of every datagram on the"
             " clients' side. An answer answers the requester's latest request seen before its first datagram;"
             " current: the first answer to that request. Paced: 100000 kbit/s per answer.", ""]
    lines += _table(["server", "clients", "arrival", "ok", "rounds, most", "answers", "current", "ratio",
                     "answers a client, most", "server drops", "capture drops"], rows)
    return lines


# ---------------------------------------------------------------- memory
MEMORY_LIMIT_KB = 4096


def _memory(rows_in, targets):
    if not rows_in:
        return []
    rows = [[r["program"], r["hosts"], r["served"], f"{r['peak_kb']} kB"] for r in rows_in]
    auto = [r for r in rows_in if r["program"] == "auto"]
    flags = [int(r["peak_kb"]) <= MEMORY_LIMIT_KB and r["served"] == r["hosts"] for r in auto]
    targets.append({"name": "pacing: peak resident memory of an auto server with full tables",
                    "threshold": f"<= {MEMORY_LIMIT_KB} kB, every request served",
                    "figure": "; ".join(f"{r['peak_kb']} kB after {r['served']} of {r['hosts']} hosts" for r in auto),
                    "verdict": _verdict(flags)})
    lines = ["### Memory with full tables", "",
             "Initial requests from more hosts than the server keeps rates for, 1000 a second, each from an address"
             " of its own, on a namespace's loopback; served: the requests the server took (its receive queue may"
             " drop some); peak: VmHWM at the end.", ""]
    return lines + _table(["server", "hosts", "served", "peak"], rows)


def section(data_dir):
    data_dir = pathlib.Path(data_dir)
    runs = read_table(data_dir / "pacing_runs.tsv")
    answers = read_table(data_dir / "pacing_answers.tsv") or []
    model = _model(read_table(data_dir / "pacing_model.tsv"))
    pileup = read_table(data_dir / "crowd_pileup.tsv")
    memory = read_table(data_dir / "pacing_memory.tsv")
    if runs is None and pileup is None and memory is None:
        return "", []
    targets = []
    parts = []
    runs = runs or []
    for block in (_bottleneck(runs, answers, targets), _loss(runs, answers, model, targets),
                  _mixed(runs, model, targets), _sixteen(runs, answers, targets), _memory(memory, targets),
                  _pileup(pileup, targets)):
        if block:
            parts.append("\n".join(block))
    text = "## Paced answers and learned rates\n\n" + "\n\n".join(parts) + "\n"
    return text, targets


def main(argv):
    if len(argv) != 2:
        print("usage: python3 bench/report_pacing.py DIR", file=sys.stderr)
        return 2
    text, targets = section(argv[1])
    print(text)
    print("targets:")
    for t in targets:
        print(f"  {t['verdict']:<5} {t['name']} ({t['threshold']}): {t['figure']}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
