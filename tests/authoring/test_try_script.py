"""scripts/try-script as an author meets it: the run's lines while the run goes on,
Ctrl+C that keeps what the try had, --keep, the warnings of calls the server accepts
silently, and a Python it cannot find. Uses the ss and kernel-sim of the build
(SS_BINARY_DIR)."""

import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import guide  # noqa: E402

sys.path.insert(0, os.path.join(guide.ROOT, "authoring"))
import ventar_double as vd  # noqa: E402

TRY = os.path.join(guide.ROOT, "scripts", "try-script")
TIMEOUT = 120

pytestmark = pytest.mark.skipif("SS_BINARY_DIR" not in os.environ, reason="needs SS_BINARY_DIR")


class Try(object):
    """try-script running in FOLDER; its output collected as it comes."""

    def __init__(self, folder, args, env=None):
        self.output = ""
        self._lock = threading.Lock()
        env = dict(os.environ, TMPDIR=str(folder / "tmp"), **(env or {}))
        self.process = subprocess.Popen([TRY] + args, cwd=str(folder), stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, env=env)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in iter(self.process.stdout.readline, b""):
            with self._lock:
                self.output += line.decode("utf-8", "replace")

    def wait_for(self, text):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            with self._lock:
                if text in self.output:
                    return True
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        return text in self.output

    def end(self):
        code = self.process.wait(TIMEOUT)
        self._reader.join(TIMEOUT)
        return code


def kept(output):
    m = re.search(r"the temporary folder is kept: (\S+) ", output)
    return m.group(1) if m else None


def nothing_runs_in(folder):
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if folder.encode() in f.read():
                    return False
        except OSError:
            pass
    return True


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "tmp").mkdir()
    return tmp_path


def test_the_run_shows_as_it_goes_and_ctrl_c_keeps_what_the_try_had(folder):
    (folder / "loop.py").write_text("import VentarModule as vm\ndef SCRIPT(h):\n    print('looping', flush=True)\n"
                                    "    vm.show_cameras(h, '1')\n    while True:\n        pass\n",
                                    encoding="utf-8")
    run = Try(folder, ["loop.py"])
    assert run.wait_for("<<< ShowAssignedCameras"), run.output
    run.process.send_signal(signal.SIGINT)
    assert run.end() == 130, run.output
    assert "interrupted (Ctrl+C) before the run ended" in run.output
    assert "  looping\n" in run.output and "  ShowAssignedCameras (12544) <CUSTNUM>1</CUSTNUM>" in run.output
    where = kept(run.output)
    assert where and os.path.isdir(os.path.join(where, "logs")), run.output
    assert nothing_runs_in(where)
    shutil.rmtree(where)


def test_keep_keeps_the_files_the_script_wrote(folder):
    (folder / "journal.py").write_text("import json\ndef SCRIPT(h):\n    with open('journal.json', 'w') as f:\n"
                                       "        json.dump([h], f)\n", encoding="utf-8")
    run = Try(folder, ["journal.py", "--keep"])
    assert run.end() == 0, run.output
    where = kept(run.output)
    with open(os.path.join(where, "work", "journal.json")) as f:
        assert f.read() == "[1]"
    shutil.rmtree(where)
    assert os.listdir(str(folder / "tmp")) == []


def test_calls_the_server_accepts_silently_are_warned_of_and_sent_as_the_server_sends(folder):
    script = ("import VentarModule as vm\nfrom VentarModule import send_command as command\n"
              "def SCRIPT(h):\n    vm.get_state(h, '2001', 5)\n    command(h, '3001', 12, 4294967296)\n"
              "    vm.send_command(h, '3001', 12, h)\n")
    (folder / "accepted.py").write_text(script, encoding="utf-8")
    run = Try(folder, ["accepted.py", "--state", "get_state", "2001", "3"])
    assert run.end() == 0, run.output
    warnings = vd.text_warnings(script)
    assert [line for line, _ in warnings] == [4, 5]
    for line, text in warnings:
        assert "  warning: line %d: %s\n" % (line, text) in run.output
    assert "  SendCommand (1604) <command>12</command><custnum>3001</custnum><intParam1>-1</intParam1>" \
        in run.output


def test_a_python_it_cannot_find_names_the_folders_and_a_version_managers_python(folder):
    lib = folder / "pyenv" / "versions" / "3.7.16" / "lib"
    lib.mkdir(parents=True)
    (lib / "libpython3.7m.so").write_bytes(b"")
    (folder / "ok.py").write_text("def SCRIPT(h):\n    pass\n", encoding="utf-8")
    run = Try(folder, ["ok.py", "--python", "3.7"], env={"PYENV_ROOT": str(folder / "pyenv")})
    assert run.end() == 3, run.output
    assert "the server found no Python 3.7" in run.output
    assert re.search(r"it looked for libpython3\.7\.so in: .*/usr/lib", run.output), run.output
    assert "try again with: --python-home %s" % lib in run.output
    assert os.listdir(str(folder / "tmp")) == []
