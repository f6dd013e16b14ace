"""Reading the benchmark's figure files ("key value" a line), for the report scripts."""


def read(path):
    keys = {}
    with open(path) as f:
        for line in f:
            parts = line.split(None, 1)
            if len(parts) == 2:
                keys[parts[0]] = parts[1].strip()
    return keys


def num(keys, name):
    try:
        return float(keys.get(name, ""))
    except ValueError:
        return 0.0


def write_section(path, name, heading, text):
    """Puts text into the report at path between the markers of name, or, the first
    time, at its end in a new section with heading."""
    begin, end = "<!-- %s:begin -->" % name, "<!-- %s:end -->" % name
    with open(path) as f:
        report = f.read()
    block = begin + "\n" + text + "\n" + end
    if begin in report:
        head, rest = report.split(begin, 1)
        report = head + block + rest.split(end, 1)[1]
    else:
        report = report.rstrip("\n") + "\n\n## " + heading + "\n\n" + block + "\n"
    with open(path, "w") as f:
        f.write(report)
