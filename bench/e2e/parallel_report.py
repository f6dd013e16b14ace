#!/usr/bin/env python3
"""Writes the shared-lock against own-lock figures of one file of bench/e2e/parallel/
(made by scripts/bench-parallel) into bench/REPORT.md between its two markers, and the
events/s per processors used as a data file for the plot. Each figure is the median of
its rounds; a ratio is the median of the rounds' own ratios, each round having taken
both modes one after the other."""
import statistics
import sys

from figures import read, write_section

NAMES = [("trivial", "trivial"), ("compute_200k", "200 000 additions"),
         ("compute_2m", "2 000 000 additions")]


def rounds(keys, base):
    """The figure's value in each round, in order (a file of one round has no suffix)."""
    if base in keys:
        return [float(keys[base])]
    values, r = [], 1
    while "%s.r%d" % (base, r) in keys:
        values.append(float(keys["%s.r%d" % (base, r)]))
        r += 1
    return values


def median(keys, base):
    values = rounds(keys, base)
    return statistics.median(values) if values else 0.0


def paired(keys, own, shared):
    """Median and range of own ÷ shared, round by round."""
    pairs = [o / s for o, s in zip(rounds(keys, own), rounds(keys, shared)) if s]
    if not pairs:
        return "-"
    if len(pairs) == 1:
        return "%.2f" % pairs[0]
    return "%.2f (%.2f–%.2f)" % (statistics.median(pairs), min(pairs), max(pairs))


def memory(keys, mode):
    points = sorted((int(k.rsplit(".", 1)[1]), float(v)) for k, v in keys.items()
                    if k.startswith("trivial.%s.rss_kb." % mode))
    if len(points) < 2:
        return "-", "-"
    later = [p for p in points if p[0] >= 1000] or points
    return ("%.1f MiB after %d events" % (points[-1][1] / 1024, points[-1][0]),
            "%+.1f MiB" % ((points[-1][1] - later[0][1]) / 1024))


def speed_rows(keys):
    rows = ["| script | lock | events/s | own ÷ shared | p50 / p99 ms at 50 % "
            "| p50 / p99 ms at 10 % | own ÷ shared, p50 at 10 % |",
            "|---|---|---|---|---|---|---|"]
    for key, title in NAMES:
        for mode in ("shared", "own"):
            def ms(what):
                return median(keys, "%s.%s.%s" % (key, mode, what)) / 1000
            own = mode == "own"
            rows.append("| %s | %s | %.1f | %s | %.1f / %.1f | %.1f / %.1f | %s |" % (
                title, mode, median(keys, "%s.%s.eps" % (key, mode)),
                paired(keys, key + ".own.eps", key + ".shared.eps") if own else "",
                ms("p50_us.50"), ms("p99_us.50"), ms("p50_us.10"), ms("p99_us.10"),
                paired(keys, key + ".own.p50_us.10", key + ".shared.p50_us.10") if own else ""))
    return rows


def cpus(keys):
    k = 1
    while rounds(keys, "cpus.%d.shared.eps" % k):
        yield k
        k += 1


def table(keys):
    rows = ["Machine: %s processors, load %s before and %s after; %s (%s), commit %s, "
            "%s round(s), each figure the median of the rounds." % (
                keys.get("cores", "?"), keys.get("load_before", "?"), keys.get("load_after", "?"),
                keys.get("label", "?"), keys.get("python", "?"), keys.get("commit", "?"),
                keys.get("rounds", "1")), ""]
    rows += speed_rows(keys)
    if rounds(keys, "trivial_recursed.shared.eps"):
        rows += ["", "| trivial, after one script recursing 300 deep | events/s shared "
                 "| events/s own | own ÷ shared |", "|---|---|---|---|",
                 "| | %.1f | %.1f | %s |" % (
                     median(keys, "trivial_recursed.shared.eps"),
                     median(keys, "trivial_recursed.own.eps"),
                     paired(keys, "trivial_recursed.own.eps", "trivial_recursed.shared.eps"))]
    rows += ["", "| resident memory, trivial | at the end | growth after 1000 events |",
             "|---|---|---|"]
    for mode in ("shared", "own"):
        end, growth = memory(keys, mode)
        rows.append("| %s lock | %s | %s |" % (mode, end, growth))
    rows += ["", "| processors (taskset) | shared events/s | own events/s | own ÷ shared |",
             "|---|---|---|---|"]
    for k in cpus(keys):
        shared, own = "cpus.%d.shared.eps" % k, "cpus.%d.own.eps" % k
        rows.append("| %d | %.1f | %.1f | %s |" % (
            k, median(keys, shared), median(keys, own), paired(keys, own, shared)))
    return "\n".join(rows)


def main():
    keys = read(sys.argv[1])
    write_section(sys.argv[2], "parallel", "Parallel interpreters (-pyparallel)", table(keys))
    if len(sys.argv) > 3:
        with open(sys.argv[3], "w") as f:
            for k in cpus(keys):
                f.write("%d %s %s\n" % (k, median(keys, "cpus.%d.shared.eps" % k),
                                        median(keys, "cpus.%d.own.eps" % k)))


main()
