#!/usr/bin/env python3
"""Turns the result files of scripts/bench into the figures block of bench/REPORT.md
and the data files of the plots.

usage: report.py RESULTS_DIR REPORT_MD
RESULTS_DIR holds "key value" files named <kind>.<n> (loopback, bare, server, serveroff,
serverany, process, read, readoff), paced.<on|off>.<percent>.<n>, latency, sweep, sweep.off,
idle.on, idle.off, memory, hol, callgrind and machine; the figures go between the
markers "<!-- figures:begin -->" and "<!-- figures:end -->" of REPORT_MD. "off" files
come from the server without interpreters prepared ahead (-pyprepare:0), "serverany"
from the server that makes them on any processor (-pyanycpu).
"""
import glob
import os
import statistics
import sys

BEGIN = "<!-- figures:begin -->"
END = "<!-- figures:end -->"


def read_keys(path):
    keys = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                try:
                    keys[parts[0]] = float(parts[1])
                except ValueError:
                    pass
    return keys


def read_rows(path, name):
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts and parts[0] == name:
                rows.append([float(p) for p in parts[1:]])
    return rows


def repeats(results, kind):
    files = sorted(glob.glob(os.path.join(results, kind + ".[0-9]*")),
                   key=lambda p: int(p.rsplit(".", 1)[1]))
    return [read_keys(p) for p in files]


def spread(values, fmt="{:.0f}"):
    """median (min–max) of repeated figures."""
    if not values:
        return "n/a"
    med = statistics.median(values)
    if len(values) == 1:
        return fmt.format(med)
    return (fmt + " ({}–{})").format(med, fmt.format(min(values)), fmt.format(max(values)))


def read_text_key(path, key):
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                parts = line.split(None, 1)
                if len(parts) == 2 and parts[0] == key:
                    return parts[1].strip()
    return "?"


def median_or(values, default=0.0):
    return statistics.median(values) if values else default


def column(runs, key):
    return [r[key] for r in runs if key in r]


def main():
    results, report = sys.argv[1], sys.argv[2]
    machine = read_keys_text(os.path.join(results, "machine"))
    loop = repeats(results, "loopback")
    bare = repeats(results, "bare")
    server = repeats(results, "server")
    server_off = repeats(results, "serveroff")
    server_any = repeats(results, "serverany")
    process = repeats(results, "process")
    read = repeats(results, "read")
    read_off = repeats(results, "readoff")
    paced = {(mode, pct): repeats(results, "paced.{}.{}".format(mode, pct))
             for mode in ("on", "off") for pct in (10, 25, 50)}
    counts = {n: (repeats(results, "count.{}".format(n)), repeats(results, "burst.{}".format(n)))
              for n in (1, 2, 4)}
    idle = {mode: read_keys(os.path.join(results, "idle." + mode))
            for mode in ("on", "off") if os.path.exists(os.path.join(results, "idle." + mode))}
    peak = {mode: read_keys(os.path.join(results, "peak." + mode))
            for mode in ("shared", "own") if os.path.exists(os.path.join(results, "peak." + mode))}
    python_bin = read_text_key(os.path.join(results, "process.1"), "process.python")
    lat = read_keys(os.path.join(results, "latency"))
    hol = read_keys(os.path.join(results, "hol"))
    hol_serial = read_keys(os.path.join(results, "hol.serial"))
    slow = {name: read_keys(os.path.join(results, "slow." + name))
            for name in ("prompt", "late", "serial")}
    cg = read_keys(os.path.join(results, "callgrind"))
    sweep = read_rows(os.path.join(results, "sweep"), "sweep")
    sweep_off = read_rows(os.path.join(results, "sweep.off"), "sweep") \
        if os.path.exists(os.path.join(results, "sweep.off")) else []
    memory = read_rows(os.path.join(results, "memory"), "memory")

    pairs = min(len(bare), len(server), len(process))
    vs_bare = [server[i]["server.eps"] / bare[i]["bare.eps"] for i in range(pairs)]
    pairs_off = min(len(bare), len(server_off))
    off_vs_bare = [server_off[i]["server.eps"] / bare[i]["bare.eps"] for i in range(pairs_off)]
    pairs_any = min(len(bare), len(server_any), len(server))
    any_vs_bare = [server_any[i]["server.eps"] / bare[i]["bare.eps"] for i in range(pairs_any)]
    on_vs_any = [server[i]["server.eps"] / server_any[i]["server.eps"] for i in range(pairs_any)]
    vs_process = [server[i]["server.eps"] / process[i]["process.eps"] for i in range(pairs)]
    bare_vs_process = [bare[i]["bare.eps"] / process[i]["process.eps"] for i in range(pairs)]
    floor50 = column(loop, "loopback.rtt_us.p50")
    floor99 = column(loop, "loopback.rtt_us.p99")
    read50 = column(read, "read.rtt_us.p50")
    read99 = column(read, "read.rtt_us.p99")
    n = min(len(loop), len(read))
    read_ratio50 = [read[i]["read.rtt_us.p50"] / loop[i]["loopback.rtt_us.p50"] for i in range(n)]
    read_ratio99 = [read[i]["read.rtt_us.p99"] / loop[i]["loopback.rtt_us.p99"] for i in range(n)]
    target50 = 3 * statistics.median(floor50) + 100 if floor50 else 0
    target99 = 3 * statistics.median(floor99) + 100 if floor99 else 0
    read_off50 = column(read_off, "read.rtt_us.p50")
    read_off99 = column(read_off, "read.rtt_us.p99")
    bare_event_us = median_or(column(bare, "bare.latency_us.p50"))

    def verdict(ok):
        return "met" if ok else "**missed**"

    out = []
    w = out.append
    w(BEGIN)
    w("")
    w("Generated by `scripts/bench` on {} ({}).".format(machine.get("date", "?"), machine.get("commit", "?")))
    w("")
    w("| Machine | |")
    w("|---|---|")
    for key, label in (("cpu", "CPU"), ("cores", "Cores"), ("kernel", "Kernel"),
                       ("python", "Python (library the server loads)"),
                       ("compiler", "Compiler"), ("load_before", "Load average before"),
                       ("load_after", "Load average after")):
        w("| {} | {} |".format(label, machine.get(key, "?")))
    w("")
    w("Repeated figures are given as median (min–max) over {} back-to-back repeats; the "
      "ratios are medians of the ratios within each repeat.".format(pairs))
    w("")
    w("### Events per second (numbered XDEV2 events, trivial script, send to script-done)")
    w("")
    w("| | events/s | per event p50 / p99 (µs) |")
    w("|---|---|---|")
    w("| ss, end to end ({} in flight), prepared interpreters on (default) | {} | {:.0f} / {:.0f} at {:.0f} events/s offered |".format(
        int(statistics.median(column(server, "server.inflight") or [16])),
        spread(column(server, "server.eps")),
        lat.get("server.latency_us.p50", 0), lat.get("server.latency_us.p99", 0),
        lat.get("server.latency.rate", 0)))
    if server_off:
        w("| ss, end to end, prepared interpreters off (`-pyprepare:0`) | {} | |".format(
            spread(column(server_off, "server.eps"))))
    if server_any:
        w("| ss, end to end, new interpreters on any processor (`-pyanycpu`) | {} | |".format(
            spread(column(server_any, "server.eps"))))
    w("| (a) bare limit: thread + sub-interpreter + script + entry | {} | {} / {} |".format(
        spread(column(bare, "bare.eps")), spread(column(bare, "bare.latency_us.p50")),
        spread(column(bare, "bare.latency_us.p99"))))
    w("| (b) one `{} -S -c` process per event | {} | {} / {} |".format(
        python_bin,
        spread(column(process, "process.eps"), "{:.1f}"),
        spread(column(process, "process.latency_us.p50")),
        spread(column(process, "process.latency_us.p99"))))
    w("")
    w("| Ratio | value | target |")
    w("|---|---|---|")
    w("| ss ÷ bare limit (events/s), prepared on | {} | ≥ 0.95: {} |".format(
        spread(vs_bare, "{:.2f}"), verdict(vs_bare and statistics.median(vs_bare) >= 0.95)))
    if off_vs_bare:
        w("| ss ÷ bare limit (events/s), prepared off | {} | ≥ 0.95: {} |".format(
            spread(off_vs_bare, "{:.2f}"), verdict(statistics.median(off_vs_bare) >= 0.95)))
    if any_vs_bare:
        w("| ss ÷ bare limit (events/s), `-pyanycpu` | {} | |".format(spread(any_vs_bare, "{:.2f}")))
        w("| ss ÷ ss `-pyanycpu` (events/s): the gain of making interpreters where the last ended | {} | |".format(
            spread(on_vs_any, "{:.2f}")))
    w("| ss ÷ process per event (events/s) | {} | |".format(spread(vs_process, "{:.1f}")))
    w("| bare limit ÷ process per event | {} | |".format(spread(bare_vs_process, "{:.1f}")))
    if "server.ir_per_event" in cg:
        ratio = cg["server.ir_per_event"] / cg["bare.ir_per_event"]
        w("| callgrind instructions per event: ss {:.2f} M ÷ bare {:.2f} M | {:.3f} | ≤ 1.15: {} |".format(
            cg["server.ir_per_event"] / 1e6, cg["bare.ir_per_event"] / 1e6, ratio,
            verdict(ratio <= 1.15)))
    w("")
    if any(paced.values()):
        w("### Latency at 10, 25 and 50 % of capacity (event sent to script-done)")
        w("")
        w("Capacity: the median events/s of ss with prepared interpreters off above. Target: "
          "p50 at or below 0.6 × the bare limit's per-event time ({:.0f} µs × 0.6 = {:.0f} µs).".format(
              bare_event_us, 0.6 * bare_event_us))
        w("")
        w("| load | prepared on p50 / p99 (µs) | prepared off p50 / p99 (µs) | on ÷ bare per event (p50) | target ≤ 0.6 |")
        w("|---|---|---|---|---|")
        for pct in (10, 25, 50):
            on, off = paced[("on", pct)], paced[("off", pct)]
            on50 = column(on, "server.latency_us.p50")
            ratio = median_or(on50) / bare_event_us if bare_event_us else 0
            w("| {} % ({:.0f} events/s) | {} / {} | {} / {} | {:.2f} | {} |".format(
                pct, median_or(column(on, "server.latency.rate")),
                spread(on50), spread(column(on, "server.latency_us.p99")),
                spread(column(off, "server.latency_us.p50")),
                spread(column(off, "server.latency_us.p99")),
                ratio, verdict(on50 and ratio <= 0.6)))
        w("")
    if any(c[0] for c in counts.values()):
        w("Other counts (`-pyprepare:N`) at 50 % of capacity, events one at a time and in bursts "
          "of four at once (same event rate):")
        w("")
        w("| count | one at a time p50 / p99 (µs) | bursts of 4 p50 / p99 (µs) |")
        w("|---|---|---|")
        for n in (1, 2, 4):
            single, burst = counts[n]
            w("| {} | {} / {} | {} / {} |".format(
                n, spread(column(single, "server.latency_us.p50")),
                spread(column(single, "server.latency_us.p99")),
                spread(column(burst, "server.latency_us.p50")),
                spread(column(burst, "server.latency_us.p99"))))
        w("")
    w("### State read round trip (get_state timed inside the script, {} reads per repeat)".format(
        int(statistics.median(column(read, "read.count") or [0]))))
    w("")
    w("| | p50 (µs) | p99 (µs) |")
    w("|---|---|---|")
    w("| get_state seen by the script, prepared on | {} | {} |".format(spread(read50, "{:.1f}"), spread(read99, "{:.1f}")))
    if read_off:
        w("| get_state seen by the script, prepared off | {} | {} |".format(
            spread(read_off50, "{:.1f}"), spread(read_off99, "{:.1f}")))
    w("| (c) TCP loopback, 60-byte request and reply | {} | {} |".format(
        spread(floor50, "{:.1f}"), spread(floor99, "{:.1f}")))
    w("| read ÷ loopback floor | {} | {} |".format(spread(read_ratio50, "{:.1f}"),
                                                     spread(read_ratio99, "{:.1f}")))
    w("| target: 3 × floor + 100 µs | {:.0f}: {} | {:.0f}: {} |".format(
        target50, verdict(read50 and statistics.median(read50) <= target50),
        target99, verdict(read99 and statistics.median(read99) <= target99)))
    w("| target for the read's p99: 3 × floor p50 + 100 µs | | {:.0f}: {} |".format(
        target50, verdict(read99 and statistics.median(read99) <= target50)))
    w("")
    w("### Latency against offered rate")
    w("")
    w("![latency against offered rate](e2e/latency.png)")
    w("")
    w("| offered events/s | achieved events/s | p50 (ms) | p99 (ms) | finished / sent | prepared off: p50 / p99 (ms) |")
    w("|---|---|---|---|---|---|")
    off_by_rate = {row[0]: row for row in sweep_off}
    for rate, achieved, p50, p99, done, sent in sweep:
        off = off_by_rate.get(rate)
        w("| {:.0f} | {:.0f} | {:.2f} | {:.2f} | {:.0f} / {:.0f} | {} |".format(
            rate, achieved, p50 / 1000, p99 / 1000, done, sent,
            "{:.2f} / {:.2f}".format(off[2] / 1000, off[3] / 1000) if off else "n/a"))
    w("")
    w("### Resident memory of ss over {:.0f} events".format(memory[-1][0] if memory else 0))
    w("")
    w("![resident memory](e2e/memory.png)")
    w("")
    if memory:
        by_events = {int(e): kb for e, kb in memory}
        last = memory[-1][0]
        half = min(by_events, key=lambda e: abs(e - last / 2))
        first_k = min((e for e in by_events if e >= 1000), default=memory[0][0])
        w("| events | 0 | {} | {} | {:.0f} |".format(first_k, half, last))
        w("|---|---|---|---|---|")
        w("| RSS (MiB) | {:.1f} | {:.1f} | {:.1f} | {:.1f} |".format(
            memory[0][1] / 1024, by_events[first_k] / 1024, by_events[half] / 1024, memory[-1][1] / 1024))
        w("")
        w("Growth over the second half ({} → {:.0f} events): {:+.0f} KiB; over the first {}: {:+.0f} KiB.".format(
            half, last, memory[-1][1] - by_events[half], first_k, by_events[first_k] - memory[0][1]))
    w("")
    if idle:
        w("### An idle server")
        w("")
        w("| | CPU time over {:.0f} quiet s (ms) | resident memory (MiB) |".format(
            idle.get("on", idle.get("off", {})).get("idle.seconds", 0)))
        w("|---|---|---|")
        for mode, label in (("on", "prepared on (default count)"), ("off", "prepared off")):
            if mode in idle:
                w("| {} | {:.0f} | {:.1f} |".format(label, idle[mode].get("idle.cpu_ms", 0),
                                                  idle[mode].get("idle.rss_kb", 0) / 1024))
        if "on" in idle and "off" in idle:
            w("")
            w("Extra memory of the prepared interpreters: {:+.0f} KiB.".format(
                idle["on"].get("idle.rss_kb", 0) - idle["off"].get("idle.rss_kb", 0)))
        w("")
    if peak:
        w("### Memory after a burst of runs")
        w("")
        w("Runs of burst_sleep.py all alive at once; the server gives freed memory back a second "
          "after the last run ended.")
        w("")
        w("| lock | runs | before (MiB) | peak (MiB) | {:.0f} s after the last ended (MiB) |".format(
            next(iter(peak.values())).get("burst.seconds_after", 0)))
        w("|---|---|---|---|---|")
        for mode in ("shared", "own"):
            if mode in peak:
                k = peak[mode]
                w("| {} | {:.0f} | {:.1f} | {:.1f} | {:.1f} |".format(
                    mode, k.get("burst.runs", 0), k.get("burst.rss_kb.before", 0) / 1024,
                    k.get("burst.rss_kb.peak", 0) / 1024, k.get("burst.rss_kb.after", 0) / 1024))
        w("")
    w("### Head-of-line blocking (RequestTimeout 5 s)")
    w("")
    w("| | ms |")
    w("|---|---|")
    w("| trivial event alone | {:.1f} |".format(hol.get("hol.alone_ms", 0)))
    w("| trivial event sent while a script waits for a read that is never answered | {:.0f} |".format(
        hol.get("hol.second_ms", 0)))
    w("| the waiting script's event, send to script-done | {:.0f} |".format(hol.get("hol.first_ms", 0)))
    if hol_serial:
        w("| the same with `-pyserialwait` (reads wait holding the call's locks): trivial event | {:.0f} |".format(
            hol_serial.get("hol.second_ms", 0)))
    w("")
    if all(slow.values()):
        w("### A slow kernel (one event in ten reads a state, 16 in flight)")
        w("")
        w("| kernel answers | events/s | p50 ms | p99 ms |")
        w("|---|---|---|---|")
        for name, label in (("prompt", "at once"), ("late", "50 ms late"),
                            ("serial", "50 ms late, `-pyserialwait`")):
            k = slow[name]
            w("| {} | {:.0f} | {:.1f} | {:.1f} |".format(
                label, k.get("slow.eps", 0), k.get("slow.window_latency_us.p50", 0) / 1000,
                k.get("slow.window_latency_us.p99", 0) / 1000))
        w("")
    w(END)

    with open(report) as f:
        text = f.read()
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        tail = rest.split(END, 1)[1]
        text = head + "\n".join(out) + tail
    else:
        text = text.rstrip("\n") + "\n\n" + "\n".join(out) + "\n"
    with open(report, "w") as f:
        f.write(text)

    with open(os.path.join(results, "sweep.dat"), "w") as f:
        f.write("# offered achieved p50_ms p99_ms\n")
        for rate, achieved, p50, p99, _, _ in sweep:
            f.write("{} {} {} {}\n".format(rate, achieved, p50 / 1000, p99 / 1000))
    with open(os.path.join(results, "sweep.off.dat"), "w") as f:
        f.write("# offered achieved p50_ms p99_ms\n")
        for rate, achieved, p50, p99, _, _ in sweep_off:
            f.write("{} {} {} {}\n".format(rate, achieved, p50 / 1000, p99 / 1000))
    with open(os.path.join(results, "memory.dat"), "w") as f:
        f.write("# events rss_mib\n")
        for events, kb in memory:
            f.write("{:.0f} {}\n".format(events, kb / 1024))


def read_keys_text(path):
    keys = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                if "=" in line:
                    k, v = line.rstrip("\n").split("=", 1)
                    keys[k] = v
    return keys


if __name__ == "__main__":
    main()
