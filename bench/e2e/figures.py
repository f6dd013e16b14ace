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
