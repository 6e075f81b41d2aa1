# SPDX-License-Identifier: MIT
"""The section of results.md on the client built with
CLIENT_DECISION=answer-end (programs ours-1s-ae*, loopback label
"answer-end"), side by side with the 1 s and 5 s builds and the peers
measured in the same run, and its targets. A data set without such runs
renders no section.

Usage: python3 bench/report_answer_end.py DIR (prints the section)."""

import pathlib
import sys

from report import interval_of_mean
from report_crowd import median, read_table

MIB_BITS = 1024 * 1024 * 8
LOSS_PROGRAMS = [("ours-5s", "5 s build"), ("ours-1s", "1 s build"), ("ours-1s-ae", "answer-end"),
                 ("uftp", "uftp"), ("atftp", "atftp"), ("tftp-hpa", "tftp-hpa")]
BOTTLENECK_PROGRAMS = [("ours-5s-paced", "paced, 5 s"), ("ours-1s-paced", "paced, 1 s"),
                       ("ours-1s-ae", "answer-end, unpaced"), ("ours-1s-ae-paced", "answer-end, paced"),
                       ("ours-1s-ae-auto", "answer-end, auto"), ("uftp", "uftp")]


def _cell(runs, program, delay, loss, rate="-", queue="-"):
    return [r for r in runs if r["program"] == program and r["delay_ms"] == str(delay) and r["loss_pct"] == str(loss)
            and r["rate_kbit"] == str(rate) and r["queue_frames"] == str(queue)]


def _wall(cell):
    """The median wall time, None when the median run did not finish."""
    if not cell:
        return None
    values = sorted(float(r["wall_s"]) if r["ok"] == "1" else float("inf") for r in cell)
    m = median(values)
    return None if m == float("inf") else m


def _text(value, digits=2):
    return "-" if value is None else f"{value:.{digits}f}"


def _verdict(flags):
    return "n/a" if not flags else ("PASS" if all(flags) else "MISS")


def _mean_rounds(cell):
    rounds = [int(r["rounds"]) for r in cell if r["ok"] == "1" and r["rounds"] not in ("", "-")]
    return sum(rounds) / len(rounds) if rounds else None


def _loopback(loopback, targets):
    group = [r for r in loopback if r["machine"] == "answer-end"]
    idle = [r for r in loopback if r["machine"] == "idle"]
    if not group:
        return []
    walls = sorted(float(r["wall_s"]) for r in group)
    idle_walls = sorted(float(r["wall_s"]) for r in idle)
    ok = sum(1 for r in group if r["ok"] == "1")
    m = median(walls)
    targets.append({"name": "answer-end client: loopback, no loss", "threshold": "wall <= 50 ms (median)",
                    "figure": f"{m * 1000:.1f} ms over {len(group)} runs ({ok} byte-exact; max {walls[-1] * 1000:.1f} ms; "
                              f"1 s build beside: {_text(median(idle_walls), 3)} s)",
                    "verdict": _verdict([m <= 0.050 and ok == len(group)])})
    return ["Loopback, no loss: answer-end client median "
            f"{m * 1000:.1f} ms (max {walls[-1] * 1000:.1f} ms, {ok} of {len(group)} byte-exact); the 1 s build "
            f"beside it {_text(median(idle_walls), 3)} s."]


def _rounds_of(cell):
    return [int(r["rounds"]) for r in cell if r["ok"] == "1" and r["rounds"] not in ("", "-")]


def _loss(runs, distribution, targets):
    inside_flags, outside = [], []
    delays = sorted({int(r["delay_ms"]) for r in runs if r["program"] == "ours-1s-ae" and r["rate_kbit"] == "-"})
    lines = []
    uftp_flags, uftp_figures, ten_flags, ten_figure = [], [], [], "not measured"
    for delay in delays:
        losses = sorted({int(r["loss_pct"]) for r in runs if r["program"] == "ours-1s-ae" and r["delay_ms"] == str(delay)
                         and r["rate_kbit"] == "-"})
        rows = []
        for loss in losses:
            figures = [_wall(_cell(runs, p, delay, loss)) for p, _ in LOSS_PROGRAMS]
            ae_cell = _cell(runs, "ours-1s-ae", delay, loss)
            one_cell = _cell(runs, "ours-1s", delay, loss)
            rounds = _rounds_of(ae_cell)
            pmf = distribution.get(loss)
            interval = "-"
            if pmf and rounds:
                low, high = interval_of_mean(pmf, len(rounds))
                m = sum(rounds) / len(rounds)
                inside_flags.append(low - 1e-9 <= m <= high + 1e-9)
                if not inside_flags[-1]:
                    outside.append(f"{delay} ms {loss} %: {m:.2f} outside [{low:.2f}, {high:.2f}]")
                interval = f"[{low:.2f}, {high:.2f}]"
            rows.append(f"| {loss} | " + " | ".join(_text(v) for v in figures)
                        + f" | {_text(_mean_rounds(ae_cell))} | {interval} | {_text(_mean_rounds(one_cell))} |")
            ae, uftp = figures[2], figures[3]
            if delay == 10 and ae is not None and uftp is not None:
                uftp_flags.append(ae <= uftp)
                uftp_figures.append(f"{loss} %: {ae:.2f} vs {uftp:.2f} s")
            if delay == 10 and loss == 10 and ae is not None:
                ten_flags = [ae <= 0.5]
                ten_figure = f"{ae:.2f} s (uftp {_text(uftp)} s)"
        lines += [f"Loss both ways, {delay} ms one-way delay: median wall time, seconds (- : not measured or the median "
                  "run did not finish), and mean rounds:", "",
                  "| loss % | " + " | ".join(name for _, name in LOSS_PROGRAMS)
                  + " | rounds, answer-end | model's 95 % interval | rounds, 1 s |",
                  "|---" * (len(LOSS_PROGRAMS) + 4) + "|"] + rows + [""]
    if delays:
        targets.append({"name": "answer-end client: testbed, mean rounds in every loss cell",
                        "threshold": "inside the model's 95 % interval for the mean of n runs",
                        "figure": "; ".join(outside) or f"all {len(inside_flags)} cells inside",
                        "verdict": _verdict(inside_flags)})
        targets.append({"name": "answer-end client: testbed, 10 ms one-way delay, every loss cell",
                        "threshold": "wall <= uftp's (median)", "figure": "; ".join(uftp_figures) or "not measured",
                        "verdict": _verdict(uftp_flags)})
        targets.append({"name": "answer-end client: testbed, 10 ms one-way delay, 10 % loss",
                        "threshold": "wall <= 0.5 s (median)", "figure": ten_figure, "verdict": _verdict(ten_flags)})
    return lines


def _bottleneck(runs, pace_percent, targets):
    cells = sorted({(int(r["rate_kbit"]), int(r["queue_frames"]), int(r["delay_ms"])) for r in runs
                    if r["program"].startswith("ours-1s-ae") and r["rate_kbit"] != "-"}, key=lambda c: (-c[0], c[1]))
    if not cells:
        return []
    rows, floor_flags, floor_figures, uftp_flags, uftp_figures = [], [], [], [], []
    for rate, queue, delay in cells:
        figures = [_wall(_cell(runs, p, delay, 0, rate, queue)) for p, _ in BOTTLENECK_PROGRAMS]
        rtts = [float(r["rtt_ms"]) for r in _cell(runs, "ours-1s-ae-paced", delay, 0, rate, queue)
                or _cell(runs, "ours-1s-ae", delay, 0, rate, queue)]
        rtt = median(rtts) / 1000 if rtts else 0.0
        at_link = MIB_BITS / (rate * 1000)
        floor = at_link + rtt
        paced = figures[3]
        bound = 1.1 * (at_link + 2 * rtt)
        if paced is not None:
            floor_flags.append(paced <= bound)
            floor_figures.append(f"{rate / 1000:g}M/{queue}: {paced:.2f} s (bound {bound:.2f} s)")
        uftp = figures[5]
        for ae, name in ((paced, "paced"), (figures[4], "auto")):
            if ae is not None and uftp is not None:
                uftp_flags.append(ae <= uftp)
                uftp_figures.append(f"{rate / 1000:g}M/{queue} {name}: {ae:.2f} vs {uftp:.2f} s")
        rows.append(f"| {rate / 1000:g} Mbit/s, {queue} frames | {floor:.2f} | " + " | ".join(_text(v) for v in figures)
                    + " |")
    targets.append({"name": "answer-end client: bottlenecks, server paced at "
                            f"{pace_percent:g} %", "threshold": "wall <= 1.1 x (1 MiB at the bottleneck + 2 round trips)",
                    "figure": "; ".join(floor_figures) or "not measured", "verdict": _verdict(floor_flags)})
    targets.append({"name": "answer-end client: bottlenecks, paced and auto",
                    "threshold": "wall <= uftp's (median, every cell)",
                    "figure": "; ".join(uftp_figures) or "not measured", "verdict": _verdict(uftp_flags)})
    return ["Bottlenecks (no random loss): median wall time, seconds, beside the floor (1 MiB at the bottleneck plus "
            "one round trip):", "",
            "| bottleneck | floor | " + " | ".join(name for _, name in BOTTLENECK_PROGRAMS) + " |",
            "|---" * (len(BOTTLENECK_PROGRAMS) + 2) + "|"] + rows + [""]


def section(data_dir):
    data_dir = pathlib.Path(data_dir)
    runs = read_table(data_dir / "runs.tsv") or []
    loopback = read_table(data_dir / "loopback.tsv") or []
    meta = {r["key"]: r["value"] for r in (read_table(data_dir / "meta.tsv") or [])}
    if not any(r["program"].startswith("ours-1s-ae") for r in runs) \
            and not any(r["machine"] == "answer-end" for r in loopback):
        return "", []
    targets = []
    lines = ["## The client that decides at an answer's end", "",
             "Built with CLIENT_DECISION=answer-end and a 1 s quiet period as its fallback, measured in the same run "
             "as the programs beside it.", ""]
    lines += _loopback(loopback, targets) + [""]
    distribution = {}
    for r in read_table(data_dir / "model_distribution.tsv") or []:
        distribution.setdefault(int(float(r["loss_pct"])), {})[int(r["rounds"])] = float(r["probability"])
    lines += _loss(runs, distribution, targets)
    lines += _bottleneck(runs, float(meta.get("pace_percent", "90")), targets)
    return "\n".join(lines).rstrip("\n") + "\n", targets


def main(argv):
    if len(argv) != 2:
        print("usage: python3 bench/report_answer_end.py DIR", file=sys.stderr)
        return 2
    text, targets = section(argv[1])
    print(text)
    for t in targets:
        print(f"{t['verdict']}\t{t['name']}: {t['figure']}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
