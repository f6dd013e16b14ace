"""mypy checks the guide's example scripts against the VentarModule stub; a call with a
wrong type must fail the same check, so that the stub is known to be in use.
    guide_types.py MYPY"""

import os
import subprocess
import sys
import tempfile

import guide

SKIP = {"syntax-error.py"}  # shows a syntax error on purpose
WRONG = "import VentarModule as vm\n\ndef SCRIPT(h: int) -> None:\n    vm.send_command(h, '3001', 12.0, 1)\n"


def mypy(mypy_path, files, version="3.8"):
    env = dict(os.environ, MYPYPATH=os.path.join(guide.ROOT, "authoring"))
    version_args = ["--python-version", version] if version else []
    result = subprocess.run([mypy_path] + version_args + ["--no-incremental",
                            "--cache-dir", os.devnull] + files,
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True)
    # A newer mypy no longer checks for 3.8: then it checks for its own Python.
    if version and result.returncode == 2 and "is not supported" in result.stdout:
        return mypy(mypy_path, files, None)
    return result


def main(mypy_path):
    with tempfile.TemporaryDirectory() as folder:
        files = []
        for name, text in sorted(guide.examples().items()):
            if name in SKIP:
                continue
            path = os.path.join(folder, name.replace("-", "_"))
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            files.append(path)
        good = mypy(mypy_path, files)
        print(good.stdout)
        if good.returncode != 0 or len(files) < 5:
            print("the guide's examples fail the type check with the stub")
            return 1
        wrong = os.path.join(folder, "wrong.py")
        with open(wrong, "w", encoding="utf-8") as f:
            f.write(WRONG)
        bad = mypy(mypy_path, [wrong])
        print(bad.stdout)
        if bad.returncode == 0 or 'Argument 3 to "send_command" has incompatible type "float"' not in bad.stdout:
            print("a float for pcCode passed the type check: the stub is not in use")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
