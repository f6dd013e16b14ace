"""The authors' test double (authoring/ventar_double): what it answers, records and
raises, and the guide's pytest example run as an author runs it. That the double sends
what the server sends is checked against the real server by e2e_script_guide_test."""

import os
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import guide  # noqa: E402

sys.path.insert(0, os.path.join(guide.ROOT, "authoring"))
import ventar_double as vd  # noqa: E402


def bad_calls():
    with open(os.path.join(HERE, "bad_calls.txt"), encoding="utf-8") as f:
        return [tuple(line.rstrip("\n").split("\t")) for line in f
                if line.strip() and not line.startswith("#")]


@pytest.mark.parametrize("call,text", bad_calls())
def test_a_failing_call_raises_what_the_server_raises(call, text):
    script = "import VentarModule as vm\ndef SCRIPT(h):\n    vm.%s\n" % call
    with pytest.raises(SystemError) as raised:
        vd.Double().run(script, vd.Xdev2())
    assert str(raised.value) == text


OUTSIDE = ("called outside the run's own thread (from a thread the script started, or after the run "
           "ended); module functions work only on the thread that runs the script")


def test_a_call_from_a_thread_of_the_script_or_after_the_run_fails():
    script = (
        "import threading\nimport VentarModule as vm\nerrors = []\n"
        "def read(h):\n"
        "    try:\n        vm.get_state(h, '1')\n"
        "    except SystemError as e:\n        errors.append(str(e))\n"
        "def SCRIPT(h):\n"
        "    t = threading.Thread(target=read, args=(h,))\n    t.start()\n    t.join()\n"
        "    vm.show_camera_by_name(h, errors[0])\n")
    double = vd.Double()
    run = double.run(script, vd.Xdev())
    assert run.requests == ["ShowCamera (1569) <Name>VentarModule.get_state: %s</Name>" % OUTSIDE]
    # A function the script kept, called after its run ended.
    with pytest.raises(SystemError) as raised:
        double.module.show_cameras(1, "1001")
    assert str(raised.value) == "VentarModule.show_cameras: " + OUTSIDE
    assert len(run.calls) == 1


@pytest.mark.parametrize("call", ["update_alarm(h, 1, 'x', 'text')", "send_command(h, '3001', 12.5)",
                                  "set_exec_state(h, '3001', 1, 10, 2**40)"])
def test_a_failing_call_is_not_recorded(call):
    script = "import VentarModule as vm\ndef SCRIPT(h, *event):\n    vm.%s\n" % call
    run = vd.Double().run(script, vd.ContactId(), check=False)
    assert isinstance(run.error, SystemError)
    assert run.calls == [] and run.requests == []


def test_a_misspelt_entry_function_fails_the_test():
    script = "import VentarModule as vm\ndef SCRIPT_v3(h, *v):\n    vm.show_cameras(h, '1')\n"
    with pytest.raises(vd.NoEntryFunction) as raised:
        vd.Double().run(script, vd.Xdev2())
    assert "'SCRIPT_v3' is not an entry function" in str(raised.value)
    run = vd.Double().run(script, vd.Xdev2(), check=False)
    assert run.entry is None and run.requests == ["ScriptDone id=1 status=1"]
    assert run.warnings[0].startswith("no entry function (SCRIPT, SCRIPT_V2, SCRIPT_V3) was found")


def test_the_script_text_reaches_python_as_the_kernel_sends_it(capsys):
    script = "import VentarModule as vm\nprint('Дверь ✓')\ndef SCRIPT(h):\n    vm.show_camera_by_name(h, '✓')\n"
    run = vd.Double().run(script, vd.Xdev())
    assert capsys.readouterr().out == "Дверь ?\n"
    assert run.requests == ["ShowCamera (1569) <Name>?</Name>"]


@pytest.mark.parametrize("call,sent,warning", [
    ("get_state(h, '2001', 5)", "GetStateByCustNum (1589) <CustNum>2001</CustNum><ThreadPointer>1</ThreadPointer>",
     "VentarModule.get_state: 3 arguments given, it takes at most 2 (the handle included): the server "
     "ignores the rest without an error"),
    ("send_command(h, '3001', 12, 2**32)",
     "SendCommand (1604) <command>12</command><custnum>3001</custnum><intParam1>-1</intParam1>",
     "VentarModule.send_command: argument 4 (intParam1) is outside the 32-bit range: 4294967296; the "
     "server sends -1 without an error"),
    ("send_command(h, '3001', 12, 'on')",
     "SendCommand (1604) <command>12</command><custnum>3001</custnum><intParam1>-1</intParam1>",
     "VentarModule.send_command: argument 4 (intParam1) is not an integer: 'on'; the server sends -1 "
     "without an error"),
])
def test_a_call_the_server_accepts_silently_is_sent_and_warned_of(call, sent, warning):
    script = "import VentarModule as vm\ndef SCRIPT(h):\n    vm.%s\n" % call
    double = vd.Double()
    double.state("get_state", "2001", 1)
    with pytest.warns(vd.ScriptWarning) as warned:
        run = double.run(script, vd.Xdev())
    assert run.requests == [sent]
    assert run.warnings == [warning] == [str(w.message) for w in warned]
    assert warned[0].lineno == 3


WAIT = """import time
import VentarModule as vm
def SCRIPT(h):
    deadline = time.monotonic() + 20
    while vm.get_state(h, '2001') != 1:
        if time.monotonic() >= deadline:
            vm.show_cameras(h, '2001')
            return
        time.sleep(1)
"""


@pytest.mark.parametrize("answers,reads,elapsed", [((3, 3, 1), 3, 2), ((3,), 21, 20), ((vd.WITHHOLD,), 1, 120)])
def test_the_scripts_time_is_the_doubles_clock(answers, reads, elapsed):
    double = vd.Double(request_timeout=120)
    double.state("get_state", "2001", *answers)
    started = time.monotonic()
    run = double.run(WAIT, vd.Xdev())
    assert [c.function for c in run.calls].count("get_state") == reads
    assert run.elapsed == elapsed
    assert time.monotonic() - started < 10   # the test's own time is real
    assert time.sleep is REAL_SLEEP


REAL_SLEEP = time.sleep


def test_a_script_imported_as_a_module_sees_the_clock_during_the_call(tmp_path, monkeypatch):
    (tmp_path / "waits.py").write_text("import time\nfrom time import sleep\n"
                                       "def SCRIPT(h):\n    sleep(5)\n    time.sleep(2)\n", encoding="utf-8")
    monkeypatch.syspath_prepend(str(tmp_path))
    double = vd.Double()
    double.install()
    import waits
    run = double.call(waits.SCRIPT, vd.Xdev())
    assert run.elapsed == 7
    assert waits.time is time and waits.sleep is REAL_SLEEP


@pytest.mark.parametrize("where", ["while True:\n        pass", "import time\n    while True:\n        time.sleep(1)"])
def test_the_run_limit_interrupts_the_script_and_every_call_after_it(where):
    script = ("import VentarModule as vm\nseen = []\n"
              "def SCRIPT(h):\n"
              "    try:\n        " + where.replace("\n", "\n    ") + "\n"
              "    except KeyboardInterrupt:\n"
              "        vm.show_cameras(h, '1')\n")
    run = vd.Double(run_limit=0.5).run(script, vd.Xdev2(), check=False)
    assert isinstance(run.error, KeyboardInterrupt)
    assert run.requests == ["ScriptDone id=1 status=1"]
    # With the check the test fails; a KeyboardInterrupt would end the whole test run.
    with pytest.raises(vd.RunLimitExceeded):
        vd.Double(run_limit=0.5).run(script, vd.Xdev2())
    total = 0
    for n in range(200000):  # no interruption is left over for the test itself
        total += n


def test_answers_come_in_turn_the_last_repeated_and_withheld_reads_return_minus_one():
    double = vd.Double()
    double.state("get_state", "2001", 1, 3)
    double.state("get_hw_value", "7", vd.WITHHOLD)
    script = ("import VentarModule as vm\nseen = []\n"
              "def SCRIPT(h):\n"
              "    for _ in range(3):\n        seen.append(vm.get_state(h, 2001))\n"
              "    seen.append(vm.get_hw_value(h, '7'))\n"
              "    seen.append(vm.get_ext_state(h, '2001'))\n"
              "    vm.send_command(h, '1', 5, ','.join(map(str, seen)))\n")
    with pytest.warns(vd.ScriptWarning):
        run = double.run(script, vd.Xdev())
    assert [c.result for c in run.calls[:5]] == [1, 3, 3, -1, -1]
    assert run.requests[3] == ("GetHwValueByCustNum (1615) <CustNum>7</CustNum>"
                               "<ThreadPointer>4</ThreadPointer>")
    # intParam1 that is not an integer goes as -1, as the server sends it.
    assert run.requests[-1].endswith("<intParam1>-1</intParam1>")


def test_writes_are_ignored_in_an_xdev_run_and_sent_in_a_contact_id_run():
    script = ("import VentarModule as vm\n"
              "def SCRIPT_V2(h, *values):\n"
              "    vm.update_cust_state(h, 3, 0)\n"
              "    vm.remove_alarm_by_childs(h, 9)\n")
    xdev = vd.Double().run(script, vd.Xdev2(CustNum=5))
    assert [c.function for c in xdev.ignored] == ["update_cust_state", "remove_alarm_by_childs"]
    assert xdev.requests == ["ScriptDone id=1 status=1"]
    contact = vd.Double().run(script, vd.ContactId(CustId=1001, OBJ_ID=7))
    assert contact.ignored == []
    assert contact.requests == [
        "UpdateCustState (1585) <CustId>1001</CustId><NewState>3</NewState><NewStateExt>0</NewStateExt>",
        "RemoveAlarmByChilds (1591) <CustId>1001</CustId><PotId>9</PotId><Section>0</Section>"]


def test_the_first_entry_function_in_the_servers_order_is_called_with_the_events_values():
    script = ("import VentarModule as vm\n"
              "class SCRIPT(object):\n    pass\n"
              "def SCRIPT_V3(h, *v):\n    vm.show_camera_by_name(h, repr(v))\n"
              "def SCRIPT_V2(h, *v):\n    vm.show_camera_by_name(h, 'V2')\n")
    run = vd.Double().run(script, vd.ContactId(Msg="12 34 18 11 31 01 01 5C", CANDISARM=1, Chn=2))
    assert run.entry == "SCRIPT_V2"
    script = script.replace("def SCRIPT_V2", "def OTHER")
    run = vd.Double().run(script, vd.ContactId(Msg="12 34 18 11 31 01 01 5C", CANDISARM=1, Chn=2))
    assert run.requests == ["ShowCamera (1569) <Name>('1234', '18', '1', '131', '01', '015', "
                            "0, 0, '', 1, 2)</Name>"]


def test_an_error_at_the_top_level_gives_status_0_and_the_entry_is_still_called():
    script = ("import VentarModule as vm\n"
              "def SCRIPT(h):\n    vm.show_cameras(h, '1')\n"
              "raise ValueError('late')\n")
    run = vd.Double().run(script, vd.Xdev2(script_id=7), check=False)
    assert isinstance(run.error, ValueError)
    assert run.requests == ["ShowAssignedCameras (12544) <CUSTNUM>1</CUSTNUM>", "ScriptDone id=7 status=0"]
    with pytest.raises(ValueError):
        vd.Double().run(script, vd.Xdev2())


def test_an_unknown_event_value_is_refused():
    with pytest.raises(TypeError):
        vd.Xdev(CustNumber=1)


def test_the_guides_pytest_examples_pass_as_the_guide_runs_them(tmp_path):
    # In the scripts' folder, and from another folder with the scripts' folder named.
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    examples = guide.pytest_examples()
    assert len(examples) >= 2, "the guide shows no pytest example"
    for name, text in list(guide.examples().items()) + list(examples.items()):
        (scripts / name).write_text(text, encoding="utf-8")
    commands = guide.commands("sh pytest")
    assert [c for c, _ in commands if "~/scripts" in c], "no run from another folder"
    env = dict(os.environ, KIT=guide.ROOT, HOME=str(tmp_path),
               PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    for command, _ in commands:
        cwd = tmp_path if "~/scripts" in command else scripts
        result = subprocess.run(["sh", "-c", command], cwd=str(cwd), env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        assert result.returncode == 0, command + "\n" + result.stdout
        assert " passed" in result.stdout and "warning" not in result.stdout, result.stdout


def test_a_contact_id_code_above_99_straddles_two_pairs():
    event = vd.ContactId(Msg="12 34 18 16 02 01 00 1C")
    assert event.texts() == ["1234", "18", "1", "602", "01", "001"]


def test_the_double_takes_the_functions_and_arguments_of_the_stub():
    # The stub is held to the server's table by authoring_stub_test.
    import ast
    with open(os.path.join(guide.ROOT, "authoring", "VentarModule.pyi"), encoding="utf-8") as f:
        tree = ast.parse(f.read())
    stub = []
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            params = node.args.posonlyargs + node.args.args
            optional = len(node.args.defaults)
            args = [(p.arg, "i" if p.annotation.id == "int" else "t", int(i >= len(params) - optional))
                    for i, p in enumerate(params)]
            stub.append((node.name, len(params) - optional, args[1:]))
    assert stub == vd._SIGNATURES
