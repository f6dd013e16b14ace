"""mypy checks the guide's example scripts against the VentarModule stub, and the
guide's own type-check commands, run word for word in a folder of scripts written as
authors write them (no annotations), find every mistake of its "python mistakes" block.
    guide_types.py MYPY"""

import os
import re
import subprocess
import sys
import tempfile

import guide

SKIP = {"syntax-error.py"}  # shows a syntax error on purpose


def mypy(mypy_path, files, version="3.8"):
    env = dict(os.environ, MYPYPATH=os.path.join(guide.ROOT, "authoring"))
    version_args = ["--python-version", version] if version else []
    result = subprocess.run([mypy_path, "--check-untyped-defs"] + version_args +
                            ["--no-incremental", "--cache-dir", os.devnull] + files,
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True)
    # A newer mypy no longer checks for 3.8: then it checks for its own Python.
    if version and result.returncode == 2 and "is not supported" in result.stdout:
        return mypy(mypy_path, files, None)
    return result


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def check_examples(mypy_path, folder):
    files = [write(folder, name.replace("-", "_"), text)
             for name, text in sorted(guide.examples().items()) if name not in SKIP]
    good = mypy(mypy_path, files)
    print(good.stdout)
    if good.returncode != 0 or len(files) < 5:
        print("the guide's examples fail the type check with the stub")
        return False
    return True


def errors(lines):
    """The "file:line" of every error line."""
    return sorted(m.group(1) for m in (re.match(r"^(\S+:\d+): error:", l) for l in lines) if m)


def check_commands(mypy_path, folder):
    """The guide's commands as an author runs them: in the scripts' folder, with KIT
    set, mypy's own settings not in it."""
    for name, text in list(guide.examples().items()) + list(guide.mistakes().items()):
        write(folder, name, text)
    env = dict(os.environ, KIT=guide.ROOT,
               PATH=os.path.dirname(mypy_path) + os.pathsep + os.environ.get("PATH", ""))
    commands = guide.commands("sh mypy")
    if len(commands) < 2 or not guide.mistakes():
        print("the guide shows no type-check commands or no script with mistakes")
        return False
    ok = True
    for command, shown in commands:
        result = subprocess.run(["sh", "-c", command], cwd=folder, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, universal_newlines=True)
        print("$ " + command + "\n" + result.stdout)
        got = result.stdout.splitlines()
        expected_errors = errors(shown)
        if expected_errors:
            ok = ok and result.returncode == 1 and errors(got) == expected_errors
        else:
            ok = ok and result.returncode == 0 and got[:1] == shown[:1]
    if not ok:
        print("the guide's type-check commands do not give what the guide shows")
    return ok


def main(mypy_path):
    with tempfile.TemporaryDirectory() as examples, tempfile.TemporaryDirectory() as scripts:
        ok = check_examples(mypy_path, examples)
        ok = check_commands(mypy_path, scripts) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
