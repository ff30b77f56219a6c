"""The bench's report: the table of figures, each target against its figure, and how they
were taken, from what bench.py measured. Standard library only."""

import os


def table(rows):
    """The table of figures, one row a program."""
    r = rows

    def num(value, digits):
        return "–" if value is None else f"{value:.{digits}f}"

    def returns(row):
        rr = row.get("read_return")
        return "–" if rr is None else f"{rr['median']:.2f} (p95 {rr['p95']:.2f})"

    names = [("brovik", "`brovik`"), ("line", "`brovik-line check`"),
             ("c", "C poller (line floor)"), ("empty", "empty Qt 6 window (toolkit floor)"),
             ("text", "Qt 6 window with one line of text (reference)")]
    head = ("| | start to window mapped (ms) | resident memory (MiB) | CPU s/min idle "
            "| CPU s/min polling | period median (ms) | deviation p95 (ms) "
            "| read return after last byte (ms) |")
    lines = [head, "|" + "---|" * 8]
    for key, label in names:
        row = r[key]
        if row.get("missing"):
            lines.append(f"| {label} | not built | | | | | | |")
            continue
        lines.append(
            f"| {label} | {num(row.get('start'), 1)} | {num(row.get('memory'), 1)} "
            f"| {num(row.get('idle'), 3)} | {num(row.get('polling'), 3)} "
            f"| {num(row.get('period'), 3)} | {num(row.get('deviation'), 3)} "
            f"| {returns(row)} |")
    return lines

def targets(rows, period_ms):
    """(what, figure, limit, held) for every target; held is None when not measured."""
    b, line, c, e = (rows[k] for k in ("brovik", "line", "c", "empty"))
    out = []

    def add(what, figure, limit_text, test, unit):
        if figure is None or test is None:
            out.append((what, "–", limit_text, None))
        else:
            out.append((what, f"{figure:.3f} {unit}", limit_text, test(figure)))

    def at_most(what, figure, floor, limit_of, text, unit):
        """A figure at most a limit made from a floor's figure of the same run."""
        if floor is None:
            add(what, figure, text, None, unit)
            return
        limit = limit_of(floor)
        add(what, figure, f"{text} = {limit:.3f} {unit}", lambda v: v <= limit, unit)

    period = period_ms
    at_most("brovik start", b.get("start"), e.get("start"), lambda f: 1.1 * f,
            "≤ 1.1 × empty window", "ms")
    at_most("brovik memory", b.get("memory"), e.get("memory"), lambda f: f + 3,
            "≤ empty window + 3", "MiB")
    at_most("brovik CPU idle", b.get("idle"), e.get("idle"), lambda f: f + 0.02,
            "≤ empty window + 0.02", "s/min")
    add("brovik CPU polling", b.get("polling"), "≤ 0.12 s/min", lambda v: v <= 0.12,
        "s/min")
    add("brovik period median", b.get("period"), f"{period:.0f} ± 0.5 ms",
        lambda v: abs(v - period) <= 0.5, "ms")
    add("brovik deviation p95", b.get("deviation"), "≤ 1 ms", lambda v: v <= 1.0, "ms")
    returns = b.get("read_return") or {}
    for key in ("median", "p95"):
        add(f"brovik read return {key}", returns.get(key), "3 to 4.5 ms",
            lambda v: 3.0 <= v <= 4.5, "ms")
    if line.get("missing"):
        for what in ("memory", "CPU polling", "period median", "deviation p95"):
            out.append((f"brovik-line check {what}", "not built", "", None))
        return out
    at_most("brovik-line check memory", line.get("memory"), c.get("memory"),
            lambda f: f + 2, "≤ C poller + 2", "MiB")
    at_most("brovik-line check CPU polling", line.get("polling"), c.get("polling"),
            lambda f: f + 0.01, "≤ C poller + 0.01", "s/min")
    # The median within 0.2 ms of the floor's either way; the deviation no more than
    # 0.2 ms above the floor's (below it is only the better).
    ref = c.get("period")
    add("brovik-line check period median", line.get("period"),
        "C poller's ± 0.2 ms" if ref is None else f"C poller's {ref:.3f} ± 0.2 ms",
        None if ref is None else (lambda v: abs(v - ref) <= 0.2), "ms")
    at_most("brovik-line check deviation p95", line.get("deviation"), c.get("deviation"),
            lambda f: f + 0.2, "≤ C poller + 0.2", "ms")
    return out

def reference(rows):
    """brovik against the window with one line of text, which has no target."""
    b, t = rows["brovik"], rows["text"]
    parts = []
    if b.get("start") is not None and t.get("start"):
        parts.append(f"start {b['start'] / t['start']:.2f} × its {t['start']:.1f} ms")
    if b.get("memory") is not None and t.get("memory") is not None:
        parts.append(f"memory {b['memory'] - t['memory']:+.1f} MiB")
    if b.get("idle") is not None and t.get("idle") is not None:
        parts.append(f"idle CPU {b['idle'] - t['idle']:+.3f} s/min")
    if not parts:
        return ""
    return ("For reference (no target), brovik against the window with one line of text: "
            + ", ".join(parts) + ".")

def number(value, digits):
    return "–" if value is None else f"{value:.{digits}f}"


def wake_lines(row):
    """What each wake-up of the window costs, idle and polling."""
    lines = []
    for phase in ("idle", "polling"):
        w = row.get(f"{phase}_wakes")
        if w:
            lines.append(f"brovik {phase}: {number(w['wakes'], 2)} wake-ups/s (voluntary "
                         f"context switches of all threads), {number(w['cpu_per_wake'], 1)} "
                         f"µs CPU per wake-up.")
    return lines


def report(bench, started, commit):
    """The report's lines, from what bench measured (bench.Bench after its run)."""
    cores = os.cpu_count()
    commit = commit or "unknown"
    d = bench.durations
    rows = bench.rows
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    b = rows["brovik"]
    lines = [
        f"Bench run of {started:%Y-%m-%d %H:%M}, {cores} cores, commit {commit}"
        f"{' (QUICK smoke run)' if d['quick'] else ''}; load average at the end {load}.",
        "",
        f"Durations: start {d['start_runs']} runs of each window, interleaved, first dropped, "
        f"median; idle {d['idle_s']:.0f} s, the floor windows beside brovik; "
            f"polling {d['polling_s']:.0f} s "
        f"({b.get('polls', '–')} polls of brovik); memory after {d['memory_after_s']:.0f} s "
        f"of polling (of idling for the floor windows); read return over {d['read_returns']} "
        f"reads.",
        f"Line figures: {bench.figures}.",
        "",
        *table(rows),
        "",
        "Against the targets:",
        "",
        "| target | figure | limit | |",
        "|---|---|---|---|",
    ]
    for what, figure, limit, held in targets(rows, bench.period_ms):
        verdict = "not measured" if held is None else ("held" if held else "**missed**")
        lines.append(f"| {what} | {figure} | {limit} | {verdict} |")
    reference_line = reference(rows)
    if reference_line:
        lines += ["", reference_line]
    wakes = wake_lines(b)
    if wakes:
        lines += ["", *wakes]
    lines += [
        "",
        "How: start is exec to the MapNotify of the window as a client selecting the root "
        "window's SubstructureNotify receives it (Xvfb, no window manager). Memory is "
        "VmRSS. CPU is the process's CPU clock (user and system, all threads, to the "
        "microsecond) between two marks for the windows, and the rusage at exit over "
        "the whole run for the command-line pollers. Period and deviation (from "
        f"{bench.period_ms:.0f} ms) come from dez-sim's receive times (--timestamps). "
        "Read return: the port layer's read against the arrival of the reply's last "
        "byte as the layer reports it (bench_read_return, the same layer in both brovik "
        "rows); the C poller measures its own reads the same way.",
    ]
    if "start_runs" in b:
        lines.append("")
        for key, label in (("brovik", "brovik"), ("empty", "empty window"),
                           ("text", "window with one line of text")):
            runs = rows[key].get("start_runs", [])
            lines.append(f"Start runs of {label} (ms): " +
                         ", ".join(f"{t:.1f}" for t in runs) + ".")
    if bench.notes:
        lines += ["", *[f"Note: {n}" for n in bench.notes]]
    return lines
