"""The authors' test double (authoring/ventar_double): what it answers, records and
raises, and the guide's pytest example run as an author runs it. That the double sends
what the server sends is checked against the real server by e2e_script_guide_test."""

import os
import subprocess
import sys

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


def test_a_call_from_a_thread_of_the_script_fails():
    script = (
        "import threading\nimport VentarModule as vm\nerrors = []\n"
        "def read(h):\n"
        "    try:\n        vm.get_state(h, '1')\n"
        "    except SystemError as e:\n        errors.append(str(e))\n"
        "def SCRIPT(h):\n"
        "    t = threading.Thread(target=read, args=(h,))\n    t.start()\n    t.join()\n"
        "    vm.show_camera_by_name(h, errors[0])\n")
    run = vd.Double().run(script, vd.Xdev())
    assert run.requests == [
        "ShowCamera (1569) <Name>VentarModule.get_state: called outside the run's own thread "
        "(from a thread the script started, or after the run ended); module functions work "
        "only on the thread that runs the script</Name>"]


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


def test_the_guides_pytest_example_passes(tmp_path):
    examples = guide.pytest_examples()
    assert examples, "the guide shows no pytest example"
    for name, text in guide.examples().items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    for name, text in examples.items():
        (tmp_path / name).write_text(text, encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.path.join(guide.ROOT, "authoring"))
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path)],
                            cwd=str(tmp_path), env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, universal_newlines=True)
    assert result.returncode == 0, result.stdout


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
