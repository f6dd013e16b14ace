#!/usr/bin/env python3
"""Writes the table of figures per interpreter version (bench/e2e/pythons/*.txt, made by
scripts/bench-pythons) into bench/REPORT.md, between its two markers."""
import glob
import os
import sys

from figures import num, read

BEGIN = "<!-- pythons:begin -->"
END = "<!-- pythons:end -->"


def memory(keys):
    """(events, first MiB, last MiB, KiB per run after the first 1000 events)."""
    points = sorted((int(k.split(".", 1)[1]), float(v)) for k, v in keys.items()
                    if k.startswith("rss_kb."))
    if len(points) < 2:
        return None
    later = [p for p in points if p[0] >= 1000] or points
    first, last = later[0], points[-1]
    per_run = (last[1] - first[1]) / max(1, last[0] - first[0])
    return points[-1][0], points[0][1] / 1024, last[1] / 1024, per_run


def when(keys):
    """The date, and for figures taken in rounds their count and the machine's load."""
    text = keys.get("date", "?")
    if "rounds" in keys:
        text += ", {} round(s), load {} → {}".format(
            keys["rounds"], keys.get("load_before", "?"), keys.get("load_after", "?"))
    return text


def version_key(keys):
    label = keys.get("label", "")
    number = label.rsplit("-", 1)[-1]
    return tuple(int(p) if p.isdigit() else 0 for p in number.split(".")), label


def main():
    folder, report = sys.argv[1], sys.argv[2]
    rows = [read(p) for p in glob.glob(os.path.join(folder, "*.txt"))]
    rows.sort(key=version_key)
    out = [BEGIN, "",
           "| where, version | bare limit ev/s | ss ev/s prepared / not | "
           "p50 ms at 10 % prepared / not | RSS MiB over events | growth KiB per run after 1000 | cores | date |",
           "|---|---|---|---|---|---|---|---|"]
    for k in rows:
        mem = memory(k)
        mem_text = "{:.0f} → {:.0f} over {}".format(mem[1], mem[2], mem[0]) if mem else "-"
        growth = "{:.1f}".format(mem[3]) if mem else "-"
        out.append("| {} | {:.0f} | {:.0f} / {:.0f} | {:.2f} / {:.2f} | {} | {} | {} | {} |".format(
            k.get("label", "?"), num(k, "bare.eps"), num(k, "ss.eps"), num(k, "ss.eps.noprepare"),
            num(k, "p50_us.10pct") / 1000, num(k, "p50_us.10pct.noprepare") / 1000,
            mem_text, growth, k.get("cores", "?"), when(k)))
    out += ["", END]
    with open(report) as f:
        text = f.read()
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        text = head + "\n".join(out) + rest.split(END, 1)[1]
    else:
        text = text.rstrip("\n") + "\n\n## Python versions\n\n" + "\n".join(out) + "\n"
    with open(report, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
