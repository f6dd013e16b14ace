"""The authors' guide (docs/SCRIPTS.md) read as the tests need it: its example scripts,
its "sh try" blocks with the event and answers they name, its pytest examples, and the
commands it tells authors to run."""

import os
import re
import shlex

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(ROOT, "docs", "SCRIPTS.md")


def blocks(path=GUIDE):
    """(info string, text, line of the opening fence) of every fenced block."""
    out, info, text, start = [], None, [], 0
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if line.startswith("```"):
                if info is None:
                    info, text, start = line[3:].strip(), [], n
                else:
                    out.append((info, "".join(text), start))
                    info = None
            elif info is not None:
                text.append(line)
    return out


def examples():
    """Example scripts by file name."""
    return {info[len("python example "):]: text for info, text, _ in blocks()
            if info.startswith("python example ")}


def pytest_examples():
    """pytest examples by file name."""
    return {info[len("python pytest "):]: text for info, text, _ in blocks()
            if info.startswith("python pytest ")}


def mistakes():
    """Scripts with deliberate mistakes by file name."""
    return {info[len("python mistakes "):]: text for info, text, _ in blocks()
            if info.startswith("python mistakes ")}


def commands(info):
    """The "$ " commands of the block INFO ("sh mypy"...), each with the lines shown
    after it: [(command, [line...])]."""
    out = []
    for block_info, text, _ in blocks():
        if block_info != info:
            continue
        for line in text.splitlines():
            if line.startswith("$ "):
                out.append((line[2:], []))
            elif out and line:
                out[-1][1].append(line)
    return out


def tries():
    """Each "sh try" block: (line, file, event kind, fields, states, expected lines)."""
    out = []
    all_blocks = blocks()
    for i, (info, text, line) in enumerate(all_blocks):
        if info != "sh try":
            continue
        words = shlex.split(text)
        file, args = words[1], words[2:]
        event, fields, states = "xdev2", {}, []
        k = 0
        while k < len(args):
            a = args[k]
            if a == "--event":
                event = args[k + 1]
                k += 2
            elif a == "--state":
                states.append((args[k + 1], args[k + 2], args[k + 3]))
                k += 4
            elif a.startswith("--"):
                k += 1 if a == "--quick" else 2
            else:
                name, value = a.split("=", 1)
                fields[name] = value
                k += 1
        expected = []
        if i + 1 < len(all_blocks) and all_blocks[i + 1][0] == "text kernel":
            expected = [l for l in all_blocks[i + 1][1].split("\n") if l]
        out.append((line, file, event, fields, states, expected))
    return out
