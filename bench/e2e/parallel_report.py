#!/usr/bin/env python3
"""Writes the shared-lock against own-lock figures of one file of bench/e2e/parallel/
(made by scripts/bench-parallel) into bench/REPORT.md between its two markers, and the
events/s per processors used as a data file for the plot."""
import sys

from figures import num, read

BEGIN = "<!-- parallel:begin -->"
END = "<!-- parallel:end -->"
NAMES = [("trivial", "trivial"), ("compute_200k", "200 000 additions"),
         ("compute_2m", "2 000 000 additions")]


def ratio(a, b):
    return "%.2f" % (a / b) if b else "-"


def memory(keys, mode):
    points = sorted((int(k.rsplit(".", 1)[1]), float(v)) for k, v in keys.items()
                    if k.startswith("trivial.%s.rss_kb." % mode))
    if len(points) < 2:
        return "-", "-"
    later = [p for p in points if p[0] >= 1000] or points
    return ("%.1f MiB after %d events" % (points[-1][1] / 1024, points[-1][0]),
            "%+.1f MiB" % ((points[-1][1] - later[0][1]) / 1024))


def table(keys):
    rows = ["Machine: %s processors, load %s before and %s after; %s, commit %s." % (
        keys.get("cores", "?"), keys.get("load_before", "?"), keys.get("load_after", "?"),
        keys.get("label", "?"), keys.get("commit", "?")), "",
        "| script | lock | events/s | own ÷ shared | p50 / p99 ms at 50 % | p50 ms at 10 % |",
        "|---|---|---|---|---|---|"]
    for key, title in NAMES:
        shared = num(keys, key + ".shared.eps")
        for mode in ("shared", "own"):
            eps = num(keys, "%s.%s.eps" % (key, mode))
            p50 = num(keys, "%s.%s.p50_us.50" % (key, mode)) / 1000
            p99 = num(keys, "%s.%s.p99_us.50" % (key, mode)) / 1000
            p10 = num(keys, "%s.%s.p50_us.10" % (key, mode)) / 1000
            rows.append("| %s | %s | %.1f | %s | %.1f / %.1f | %.1f |" % (
                title, mode, eps, ratio(eps, shared) if mode == "own" else "", p50, p99, p10))
    rows += ["", "| resident memory, trivial | at the end | growth after 1000 events |",
             "|---|---|---|"]
    for mode in ("shared", "own"):
        end, growth = memory(keys, mode)
        rows.append("| %s lock | %s | %s |" % (mode, end, growth))
    rows += ["", "| processors (taskset) | shared events/s | own events/s | own ÷ shared |",
             "|---|---|---|---|"]
    k = 1
    while "cpus.%d.shared.eps" % k in keys:
        s, o = num(keys, "cpus.%d.shared.eps" % k), num(keys, "cpus.%d.own.eps" % k)
        rows.append("| %d | %.1f | %.1f | %s |" % (k, s, o, ratio(o, s)))
        k += 1
    return "\n".join(rows)


def main():
    keys = read(sys.argv[1])
    with open(sys.argv[2]) as f:
        report = f.read()
    block = BEGIN + "\n" + table(keys) + "\n" + END
    if BEGIN in report:
        head, rest = report.split(BEGIN, 1)
        report = head + block + rest.split(END, 1)[1]
    else:
        report = report.rstrip("\n") + "\n\n## Parallel interpreters (-pyparallel)\n\n" + block + "\n"
    with open(sys.argv[2], "w") as f:
        f.write(report)
    if len(sys.argv) > 3:
        with open(sys.argv[3], "w") as f:
            k = 1
            while "cpus.%d.shared.eps" % k in keys:
                f.write("%d %s %s\n" % (k, keys["cpus.%d.shared.eps" % k], keys["cpus.%d.own.eps" % k]))
                k += 1


main()
