#!/usr/bin/env python3
"""Writes the metrics endpoint's cost from one file of bench/e2e/metrics/ (made by
scripts/bench-metrics) into bench/REPORT.md between its two markers: per figure the
median with the endpoint off and on (scraped every second), the median of the rounds'
own on ÷ off ratios and their range, and whether the goal is met."""
import statistics
import sys

from figures import read, write_section



def rounds(keys, base):
    values, r = [], 1
    while "%s.r%d" % (base, r) in keys:
        values.append(float(keys["%s.r%d" % (base, r)]))
        r += 1
    return values


def table(keys):
    lines = [
        "Measured %s on %s processors (load %s before, %s after), %s rounds, Python %s, commit %s."
        % (keys.get("date", "?"), keys.get("cores", "?"), keys.get("load_before", "?"),
           keys.get("load_after", "?"), keys.get("rounds", "?"),
           keys.get("python", "?").split()[-1], keys.get("commit", "?")),
        "",
        "| figure | off | on, scraped every second | on ÷ off (median, range) | goal |",
        "|---|---|---|---|---|",
    ]
    for name, base, goal in (("events/s", "eps", lambda r: r >= 0.98),
                             ("p50 latency (µs)", "p50_us", lambda r: r <= 1.02)):
        off, on = rounds(keys, base + ".off"), rounds(keys, base + ".on")
        pairs = [n / f for n, f in zip(on, off) if f]
        if not pairs:
            continue
        ratio = statistics.median(pairs)
        lines.append("| %s | %.0f | %.0f | %.3f (%.3f–%.3f) | %s |" % (
            name, statistics.median(off), statistics.median(on), ratio, min(pairs), max(pairs),
            "met" if goal(ratio) else "not met"))
    return "\n".join(lines)


def main():
    keys = read(sys.argv[1])
    write_section(sys.argv[2], "metrics", "Metrics endpoint (-metrics)", table(keys))
    print(table(keys))


if __name__ == "__main__":
    main()
