"""A stand-in for VentarModule in a script's unit tests.

The script server makes the module VentarModule for every run; it exists only inside
the server. This package plays the server's part for one run at a time, in plain
Python (3.8 and newer): it answers the state reads from states you give, runs the
script's entry function with an event's values, and records every module call with the
request text the server would send the kernel. Writes in an XDEV run are recorded as
ignored, and a call that the server would refuse raises SystemError with the server's
own text. The script's own `time` is the double's clock (a sleep returns at once), and
a run that goes past the run limit (real seconds) gets KeyboardInterrupt.

    from ventar_double import Double, Xdev

    double = Double()
    double.state('get_state', '2001', 3)
    run = double.run_file('door-armed.py', Xdev(CustNum=1001, Prev_Cust_State=1,
                                                  Curr_Cust_State=3))
    assert run.requests == [
        'GetStateByCustNum (1589) <CustNum>2001</CustNum><ThreadPointer>1</ThreadPointer>',
        ...]

See the authors' guide (SCRIPTS.md), section "Unit tests with the double".
"""

import ast
import builtins
import ctypes
import re
import sys
import threading
import time as _time
import types
import warnings as _warnings

__all__ = ["Double", "Run", "Call", "Xdev", "Xdev2", "ContactId", "WITHHOLD", "NO_ANSWER", "ScriptWarning",
           "NoEntryFunction", "RunLimitExceeded"]

# The read result when the kernel does not answer in time.
NO_ANSWER = -1


class _Withhold(object):
    def __repr__(self):
        return "WITHHOLD"


# An answer the kernel never gives: the read returns NO_ANSWER after the time-out.
WITHHOLD = _Withhold()

# (name, least arguments with the handle, [(argument, 'i' or 't', optional)]) in the
# server's order; the request each sends follows in _REQUESTS.
_SIGNATURES = [
    ("add_to_log", 5, [("tec_code", "i", 0), ("evclass", "i", 0), ("add_info", "t", 0), ("xonum", "t", 0)]),
    ("add_to_log_by_num", 6, [("zone_num", "i", 0), ("tec_code", "i", 0), ("evclass", "i", 0),
                              ("add_info", "t", 0), ("xonum", "t", 0)]),
    ("add_to_log_by_childs", 5, [("tec_code", "i", 0), ("evclass", "i", 0), ("add_info", "t", 0),
                                 ("xonum", "t", 0), ("section", "i", 1)]),
    ("update_cust_state", 3, [("newstate", "i", 0), ("newextstate", "i", 0)]),
    ("update_cust_state_by_num", 4, [("zone_num", "i", 0), ("newstate", "i", 0), ("newextstate", "i", 0)]),
    ("update_cust_state_by_childs", 3, [("newstate", "i", 0), ("newextstate", "i", 0), ("section", "i", 1)]),
    ("update_hw_state", 4, [("hw_newstate", "i", 0), ("hw_newextstate", "i", 0), ("hw_newhwstate", "i", 0)]),
    ("update_hw_state_by_num", 5, [("zone_num", "i", 0), ("hw_newstate", "i", 0), ("hw_newextstate", "i", 0),
                                   ("hw_newhwstate", "i", 0)]),
    ("update_hw_state_by_childs", 4, [("hw_newstate", "i", 0), ("hw_newextstate", "i", 0),
                                      ("hw_newhwstate", "i", 0), ("section", "i", 1)]),
    ("update_alarm", 4, [("glass_id", "i", 0), ("tec_code", "i", 0), ("add_info", "t", 0)]),
    ("update_alarm_by_num", 5, [("zone_num", "i", 0), ("glass_id", "i", 0), ("tec_code", "i", 0),
                                ("add_info", "t", 0)]),
    ("update_alarm_by_childs", 4, [("glass_id", "i", 0), ("tec_code", "i", 0), ("add_info", "t", 0),
                                   ("section", "i", 1)]),
    ("remove_alarm", 2, [("pot_id", "i", 0)]),
    ("remove_alarm_by_num", 3, [("zone_num", "i", 0), ("pot_id", "i", 0)]),
    ("remove_alarm_by_childs", 2, [("pot_id", "i", 0), ("section", "i", 1)]),
    ("get_state", 2, [("cust_number", "t", 0)]),
    ("get_ext_state", 2, [("cust_number", "t", 0)]),
    ("get_hw_state", 2, [("cust_number", "t", 0)]),
    ("get_hw_ext_state", 2, [("cust_number", "t", 0)]),
    ("get_hw_value", 2, [("cust_number", "t", 0)]),
    ("show_cameras", 2, [("cust_number", "t", 0)]),
    ("show_camera_by_ip", 3, [("ip", "t", 0), ("num", "i", 0)]),
    ("show_camera_by_name", 2, [("name", "t", 0)]),
    ("send_command", 3, [("cust_number", "t", 0), ("pcCode", "i", 0), ("intParam1", "i", 1)]),
    ("send_skd_command", 3, [("id_obj", "t", 0), ("cmd", "i", 0)]),
    ("set_exec_state", 5, [("id_obj", "t", 0), ("num", "i", 0), ("on_time", "i", 0), ("off_time", "i", 0)]),
]

_READS = {
    "get_state": ("GetStateByCustNum", 1589),
    "get_ext_state": ("GetExtStateByCustNum", 1590),
    "get_hw_state": ("GetHwStateByCustNum", 1613),
    "get_hw_ext_state": ("GetHwExtStateByCustNum", 1614),
    "get_hw_value": ("GetHwValueByCustNum", 1615),
}

# Element names of the Contact ID writes; "@x" is a value of the event, "#n" argument n
# (1 is the first after the handle), "class" the event class word of argument n.
_WRITES = {
    "add_to_log": ("AddToLog", 1584, [("Obj_ID", "@OBJ_ID"), ("USER_ID", "@USER_ID"), ("CODE", "#1"),
                                      ("MSG_ID", "@MSG_ID"), ("Ev_Class", "class2"), ("CustId", "@CustId"),
                                      ("XONum", "#4"), ("AddInfo", "#3")]),
    "add_to_log_by_num": ("AddToLogByNum", 1593, [("Obj_ID", "@OBJ_ID"), ("ZoneNum", "#1"),
                                                  ("USER_ID", "@USER_ID"), ("CODE", "#2"), ("MSG_ID", "@MSG_ID"),
                                                  ("Ev_Class", "class3"), ("XONum", "#5"), ("AddInfo", "#4")]),
    "add_to_log_by_childs": ("AddToLogByChilds", 1594, [("Obj_ID", "@OBJ_ID"), ("USER_ID", "@USER_ID"),
                                                        ("CODE", "#1"), ("MSG_ID", "@MSG_ID"),
                                                        ("Ev_Class", "class2"), ("CustId", "@CustId"),
                                                        ("XONum", "#4"), ("AddInfo", "#3"), ("Section", "#5")]),
    "update_cust_state": ("UpdateCustState", 1585, [("CustId", "@CustId"), ("NewState", "#1"),
                                                    ("NewStateExt", "#2")]),
    "update_cust_state_by_num": ("UpdateCustStateByNum", 1600, [("Obj_ID", "@OBJ_ID"), ("ZoneNum", "#1"),
                                                               ("NewState", "#2"), ("NewStateExt", "#3")]),
    "update_cust_state_by_childs": ("UpdateCustStateByChilds", 1595, [("CustId", "@CustId"), ("NewState", "#1"),
                                                                      ("NewStateExt", "#2"), ("Section", "#3")]),
    "update_hw_state": ("UpdateHWState", 1586, [("DevId", "@OBJ_ID"), ("Hw_NewState", "#1"),
                                                ("Hw_NewStateExt", "#2"), ("Hw_NewHWState", "#3")]),
    "update_hw_state_by_num": ("UpdateHWStateByNum", 1601, [("Obj_ID", "@OBJ_ID"), ("ZoneNum", "#1"),
                                                           ("Hw_NewState", "#2"), ("Hw_NewStateExt", "#3"),
                                                           ("Hw_NewHWState", "#4")]),
    "update_hw_state_by_childs": ("UpdateHWStateByChilds", 1596, [("DevId", "@OBJ_ID"), ("Hw_NewState", "#1"),
                                                                  ("Hw_NewStateExt", "#2"),
                                                                  ("Hw_NewHWState", "#3"), ("Section", "#4")]),
    "update_alarm": ("UpdateAlarm", 1587, [("ObjId", "@OBJ_ID"), ("CustId", "@CustId"), ("GlassId", "#1"),
                                           ("StatusCode", "#2"), ("AddInfo", "#3")]),
    "update_alarm_by_num": ("UpdateAlarmByNum", 1602, [("ObjId", "@OBJ_ID"), ("ZoneNum", "#1"),
                                                      ("GlassId", "#2"), ("StatusCode", "#3"), ("AddInfo", "#4")]),
    "update_alarm_by_childs": ("UpdateAlarmByChilds", 1592, [("ObjId", "@OBJ_ID"), ("CustId", "@CustId"),
                                                             ("GlassId", "#1"), ("StatusCode", "#2"),
                                                             ("AddInfo", "#3"), ("Section", "#4")]),
    "remove_alarm": ("RemoveAlarm", 1588, [("CustId", "@CustId"), ("PotId", "#1")]),
    "remove_alarm_by_num": ("RemoveAlarmByNum", 1603, [("ObjId", "@OBJ_ID"), ("ZoneNum", "#1"),
                                                      ("PotId", "#2")]),
    "remove_alarm_by_childs": ("RemoveAlarmByChilds", 1591, [("CustId", "@CustId"), ("PotId", "#1"),
                                                             ("Section", "#2")]),
}

# The commands: (request name, code, [(element, argument n)]).
_COMMANDS = {
    "show_cameras": ("ShowAssignedCameras", 12544, [("CUSTNUM", 1)]),
    "show_camera_by_ip": ("ShowCamera", 1569, [("IP", 1), ("Num", 2)]),
    "show_camera_by_name": ("ShowCamera", 1569, [("Name", 1)]),
    "send_command": ("SendCommand", 1604, [("command", 2), ("custnum", 1), ("intParam1", 3)]),
    "send_skd_command": ("SendSkdCommand", 1568, [("CustNum", 1), ("Cmd", 2)]),
    "set_exec_state": ("SetExecState", 1606, [("ID_OBG", 1), ("EXT_NUM", 2), ("EXT_ON_TIME", 3),
                                              ("EXT_OFF_TIME", 4)]),
}

_EVENT_CLASS = {2: 4096, 3: 8192, 4: 16384}

_XDEV_NAMES = ["CustNum", "ZoneNum", "Prev_Cust_State", "Prev_Cust_StateEx", "Curr_Cust_State",
               "Curr_Cust_StateEx", "Prev_Hw_State", "Prev_Hw_StateEx", "Prev_Hw_StateHw", "Curr_Hw_State",
               "Curr_Hw_StateEx", "Curr_Hw_StateHw"]
_CONTACT_ID_INTS = ["OBJ_ID", "CustId", "USER_ID", "MSG_ID", "Cust_Status", "Cust_StatusEx", "CANDISARM", "Chn"]
_CONTACT_ID_TEXTS = ["Msg", "CustNumEx"]


def read_int(text):
    """The server's reading of an integer argument: (value, None) or (None, why)."""
    i = 0
    while i < len(text) and text[i] == " ":
        i += 1
    negative = False
    if i < len(text) and text[i] in "+-":
        negative = text[i] == "-"
        i += 1
    base = 10
    if text[i:i + 1] == "$":
        base, i = 16, i + 1
    elif text[i:i + 2] in ("0x", "0X"):
        base, i = 16, i + 2
    elif text[i:i + 1] in ("x", "X"):
        base, i = 16, i + 1
    digits = text[i:]
    allowed = "0123456789abcdefABCDEF" if base == 16 else "0123456789"
    if not digits or any(c not in allowed for c in digits):
        return None, "is not an integer"
    value = int(digits, base)
    value = -value if negative else value
    if not -2147483648 <= value <= 2147483647:
        return None, "is outside the 32-bit range"
    return value, None


def _wire_text(text):
    """A text as the kernel receives it: Windows-1251 (else '?'), markup escaped."""
    text = text.encode("cp1251", "replace").decode("cp1251")
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _element(name, value):
    return "<%s>%s</%s>" % (name, _wire_text(str(value)), name)


class _Event(object):
    kind = ""
    numbered = False

    def __init__(self, **values):
        names = self._names()
        for name in values:
            if name not in names:
                raise TypeError("%s is not a value of the %s event (%s)" % (name, self.kind, " ".join(names)))
        self.values = values
        self.script_id = values.pop("script_id", 1) if self.numbered else -1

    def _names(self):
        raise NotImplementedError

    def int(self, name):
        return int(self.values.get(name, 0))


class Xdev(_Event):
    """An XDEV event (an object's or a device's state changed); values by try-script's names."""
    kind = "xdev"

    def _names(self):
        return _XDEV_NAMES + (["script_id"] if self.numbered else [])

    def arguments(self, entry, handle):
        v = [self.int(n) for n in _XDEV_NAMES]
        if entry == "SCRIPT":
            return [handle]
        if entry == "SCRIPT_V2":
            return [handle] + v[0:6] + [v[8], v[11]]
        return [handle] + v


class Xdev2(Xdev):
    """An XDEV event that the kernel numbered: the run's end is reported (ScriptDone)."""
    kind = "xdev2"
    numbered = True


class ContactId(_Event):
    """A Contact ID event; Msg is cut into its texts as the server cuts it."""
    kind = "contactid"

    def _names(self):
        return _CONTACT_ID_TEXTS + _CONTACT_ID_INTS

    def texts(self):
        chars = list(str(self.values.get("Msg", "")).strip())

        def cut(*positions):
            return "".join(chars[p] for p in positions if p < len(chars))
        return [cut(0, 1, 3, 4), cut(6, 7), cut(9), cut(10, 12, 13), cut(15, 16), cut(18, 19, 21)]

    def arguments(self, entry, handle):
        args = [handle] + self.texts() + [self.int("Cust_Status"), self.int("Cust_StatusEx"),
                                          str(self.values.get("CustNumEx", ""))]
        if entry in ("SCRIPT_V2", "SCRIPT_V3"):
            args.append(self.int("CANDISARM"))
        if entry == "SCRIPT_V3":
            args.append(self.int("Chn"))
        return args


class Call(object):
    """One module call: the function, its arguments as given, what it returned, the
    request it sent ("" for none), and whether an XDEV run ignored it."""

    def __init__(self, function, args):
        self.function = function
        self.args = args
        self.result = None
        self.request = ""
        self.ignored = False

    def __repr__(self):
        return "Call(%s%r -> %r%s)" % (self.function, tuple(self.args), self.result,
                                       ", ignored" if self.ignored else "")


class Run(object):
    """What one run did: its calls in order, the requests the kernel received (as the
    kernel simulator prints them), the end status, the error that ended it, the
    warnings of calls the server accepts silently, and the seconds it took on the
    double's clock."""

    def __init__(self):
        self.calls = []
        self.requests = []
        self.entry = None
        self.status = 1
        self.error = None
        self.warnings = []
        self.elapsed = 0.0

    @property
    def ignored(self):
        return [c for c in self.calls if c.ignored]


class ScriptWarning(UserWarning):
    """A call the server accepts without an error, although it is most likely a mistake."""


class NoEntryFunction(Exception):
    """The script has no entry function: the server runs its text only, silently."""


class RunLimitExceeded(Exception):
    """The run went past the double's run limit; the script got KeyboardInterrupt.
    Raised after the run in its place, so that the test fails and the others go on."""


_ENTRIES = ("SCRIPT", "SCRIPT_V2", "SCRIPT_V3")


def no_entry_texts(source):
    """What to tell of a script that has no entry function: a line, and a line for each
    function whose name looks like a misspelt entry function."""
    out = ["no entry function (%s) was found: only the script's text ran" % ", ".join(_ENTRIES)]
    for name in re.findall(r"^\s*def\s+(\w+)", source, re.M):
        if name not in _ENTRIES and name.upper().replace("-", "_") in _ENTRIES + ("SCRIPT_3", "SCRIPT_2"):
            out.append("'%s' is not an entry function; the names are %s" % (name, ", ".join(_ENTRIES)))
    return out


def as_sent(source):
    """A script's text as the kernel sends it: Windows-1251, other characters '?'."""
    return source.encode("cp1251", "replace").decode("cp1251")


class _Clock(object):
    """The time a script sees: it moves only when the script sleeps or a read waits."""

    def __init__(self):
        self._lock = threading.Lock()
        self._monotonic = _time.monotonic()
        self._wall = _time.time()
        self._elapsed = 0.0

    def advance(self, seconds):
        with self._lock:
            self._elapsed += seconds

    def elapsed(self):
        with self._lock:
            return self._elapsed

    def module(self):
        """A copy of the time module whose clocks and sleep are this clock's."""
        fake = types.ModuleType("time", _time.__doc__)
        fake.__dict__.update((k, v) for k, v in vars(_time).items() if not k.startswith("__"))

        def sleep(seconds):
            if seconds < 0:
                raise ValueError("sleep length must be non-negative")
            self.advance(float(seconds))

        def monotonic():
            return self._monotonic + self.elapsed()

        def wall():
            return self._wall + self.elapsed()

        fake.sleep = sleep
        fake.monotonic = fake.perf_counter = monotonic
        fake.time = wall
        fake.monotonic_ns = fake.perf_counter_ns = lambda: int(monotonic() * 1e9)
        fake.time_ns = lambda: int(wall() * 1e9)
        return fake


class _Limit(object):
    """The run limit, in real time: KeyboardInterrupt raised in the run's thread
    wherever it is, as the server's run limit does."""

    def __init__(self, seconds, thread):
        self._lock = threading.Lock()
        self._thread = thread
        self._active = True
        self.fired = False
        self._timer = threading.Timer(seconds, self._fire) if seconds else None
        if self._timer:
            self._timer.daemon = True
            self._timer.start()

    def _fire(self):
        with self._lock:
            if self._active:
                self.fired = True
                _async_raise(self._thread, KeyboardInterrupt)

    def stop(self):
        """After this no interruption is pending or to come."""
        if self._timer:
            self._timer.cancel()
        with self._lock:
            self._active = False
            if self.fired:
                _async_raise(self._thread, None)


def _async_raise(thread, exception):
    # None clears an exception not yet raised.
    ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread.ident),
                                               ctypes.py_object(exception) if exception else None)


class Double(object):
    """Stands in for the server and the kernel for runs of one script. RUN_LIMIT is the
    real seconds after which a run gets KeyboardInterrupt (None: never);
    REQUEST_TIMEOUT the seconds, on the script's clock, a read waits for an answer the
    kernel withholds."""

    def __init__(self, run_limit=30, request_timeout=120):
        self._states = {}
        self._request = 0
        self._run_number = 0
        self._run = None
        self._event = None
        self._thread = None
        self._limit = None
        self.run_limit = run_limit
        self.request_timeout = request_timeout
        self.clock = _Clock()
        self.time = self.clock.module()
        self.module = _make_module(self)
        self._builtins = dict(vars(builtins), __import__=self._import)

    def _import(self, name, globals=None, locals=None, fromlist=(), level=0):
        # The script's own "import time" gets the double's clock; nothing else does.
        if name == "time" and level == 0:
            return self.time
        return builtins.__import__(name, globals, locals, fromlist, level)

    # --- what the kernel answers ---

    def state(self, read, cust_number, *answers):
        """The kernel's answers to READ ('get_state'...) of CUST_NUMBER, one per read in
        turn, the last repeated; WITHHOLD gives no answer (the read returns -1)."""
        if read not in _READS:
            raise ValueError("unknown read %r (%s)" % (read, ", ".join(sorted(_READS))))
        if not answers:
            raise ValueError("no answer given")
        self._states[(read, str(cust_number))] = [list(answers), 0]

    def _answer(self, read, cust_number):
        entry = self._states.get((read, cust_number))
        if not entry:
            return WITHHOLD
        answers, next_index = entry
        entry[1] += 1
        return answers[min(next_index, len(answers) - 1)]

    # --- runs ---

    def run_file(self, path, event, check=True):
        """Runs the script file PATH for EVENT; see run."""
        with open(str(path), encoding="utf-8") as f:
            return self.run(f.read(), event, check=check, filename=str(path))

    def run(self, source, event, check=True, filename="<string>"):
        """Runs the script text SOURCE as the server does: the text as the kernel sends
        it, as the main module, then its first entry function (SCRIPT, SCRIPT_V2,
        SCRIPT_V3) with EVENT's values. With CHECK an exception of the script is raised
        again after the run, and a script without an entry function raises
        NoEntryFunction."""
        namespace = {"__name__": "__main__", "__builtins__": self._builtins}
        with self._running(event) as run:
            try:
                exec(compile(as_sent(source), filename, "exec"), namespace)
            except BaseException as e:  # the server goes on to the entry function
                run.status = 0
                run.error = e
            for name in _ENTRIES:
                entry = namespace.get(name)
                if type(entry) in (types.FunctionType, types.BuiltinFunctionType):
                    run.entry = name
                    try:
                        entry(*event.arguments(name, self._run_number))
                    except BaseException as e:
                        run.error = run.error or e
                    break
            if run.entry is None and run.status == 1:
                run.warnings.extend(no_entry_texts(source))
        self._raise(run, check)
        if check and run.entry is None and run.status == 1:
            raise NoEntryFunction("\n".join(run.warnings))
        return run

    def call(self, entry, event, check=True):
        """Calls the entry function ENTRY (of a script imported as a module) with
        EVENT's values, as the server calls it; the script must have imported
        VentarModule while the double was installed (install())."""
        saved = _swap_time(entry.__globals__, self.time)
        try:
            with self._running(event) as run:
                run.entry = entry.__name__
                try:
                    entry(*event.arguments(entry.__name__, self._run_number))
                except BaseException as e:
                    run.error = e
        finally:
            entry.__globals__.update(saved)
        self._raise(run, check)
        return run

    def _raise(self, run, check):
        if not check or run.error is None:
            return
        if isinstance(run.error, KeyboardInterrupt) and self._limit.fired:
            raise RunLimitExceeded("the run went past the run limit of %g s (Double(run_limit=...)); the "
                                   "script got KeyboardInterrupt" % self.run_limit) from run.error
        raise run.error

    def install(self):
        """Makes `import VentarModule` find this double's module (for scripts imported
        as modules); returns the module."""
        sys.modules["VentarModule"] = self.module
        return self.module

    class _Scope(object):
        def __init__(self, double, event):
            self.double, self.event = double, event

        def __enter__(self):
            d = self.double
            d._run_number += 1
            d._run = Run()
            d._event = self.event
            d._thread = threading.current_thread()
            self.start = d.clock.elapsed()
            self.saved = sys.modules.get("VentarModule")
            sys.modules["VentarModule"] = d.module
            d._limit = _Limit(d.run_limit, d._thread)
            return d._run

        def __exit__(self, kind, value, trace):
            d = self.double
            stopped = False
            while not stopped:  # the interruption may arrive while it is stopped
                try:
                    d._limit.stop()
                    stopped = True
                except KeyboardInterrupt as e:
                    value = value or e
            if self.saved is None:
                sys.modules.pop("VentarModule", None)
            else:
                sys.modules["VentarModule"] = self.saved
            if isinstance(value, KeyboardInterrupt) and d._limit.fired:
                d._run.error = d._run.error or value
            d._run.elapsed = d.clock.elapsed() - self.start
            if self.event.numbered:
                d._run.requests.append("ScriptDone id=%d status=%d" % (self.event.script_id, d._run.status))
            d._thread = None
            return isinstance(value, KeyboardInterrupt) and d._limit.fired

    def _running(self, event):
        return Double._Scope(self, event)

    # --- one module call, in the server's order of checks ---

    def _module_call(self, function, args):
        # Once the run limit struck, the run's own calls get the interruption.
        if self._limit is not None and self._limit.fired and threading.current_thread() is self._thread:
            raise KeyboardInterrupt
        name, least, params = _signature(function)
        texts = [_text(function, params, n, a) for n, a in enumerate(args)]
        if len(texts) < least:
            raise _failure(function, "%s is missing: the call needs at least %d arguments (the handle "
                           "included), it has %d" % (_label(params, len(texts)), least, len(texts)))
        warnings = _accepted_mistakes(function, params, args)

        def integer(n):
            value, why = read_int(texts[n])
            if why:
                raise _failure(function, "%s %s: %r" % (_label(params, n), why, args[n]))
            return value

        if function in _WRITES:
            ints = {n: integer(n) for n, (_, kind, optional) in enumerate(params, 1)
                    if kind == "i" and (not optional or n < len(texts))}
            self._check_thread(function)
            call = self._record(function, args, warnings)
            if isinstance(self._event, ContactId):
                self._send(call, *self._write(function, params, texts, ints))
            else:
                call.ignored = True
            return None
        self._check_thread(function)
        if function in _READS:
            call = self._record(function, args, warnings)
            self._request += 1
            request, code = _READS[function]
            self._send(call, request, code, _element("CustNum", texts[1]) +
                       _element("ThreadPointer", self._request))
            answer = self._answer(function, texts[1])
            if answer is WITHHOLD:
                self.clock.advance(self.request_timeout)
            call.result = NO_ANSWER if answer is WITHHOLD else int(answer)
            return call.result
        request, code, elements = _COMMANDS[function]
        values = []
        for element, n in elements:
            if function == "send_command" and n == 3:
                value = read_int(texts[3])[0] if len(texts) > 3 else None
                values.append(_element(element, -1 if value is None else value))
            elif params[n - 1][1] == "i":
                values.append(_element(element, integer(n)))
            else:
                values.append(_element(element, texts[n]))
        self._send(self._record(function, args, warnings), request, code, "".join(values))
        return None

    def _check_thread(self, function):
        if self._thread is None or threading.current_thread() is not self._thread:
            raise _failure(function, _OUTSIDE)

    def _record(self, function, args, warnings):
        call = Call(function, list(args))
        self._run.calls.append(call)
        for text in warnings:
            self._run.warnings.append(text)
            _warnings.warn(ScriptWarning(text), stacklevel=4)
        return call

    def _write(self, function, params, texts, ints):
        request, code, elements = _WRITES[function]
        values = []
        for element, source in elements:
            if source.startswith("@"):
                value = self._event.int(source[1:])
            elif source.startswith("class"):
                value = _EVENT_CLASS.get(ints[int(source[5:])], 0)
            else:
                n = int(source[1:])
                value = ints.get(n, 0) if params[n - 1][1] == "i" else texts[n]
            values.append(_element(element, value))
        return request, code, "".join(values)

    def _send(self, call, request, code, text):
        call.request = "%s (%d) %s" % (request, code, text)
        self._run.requests.append(call.request)


_OUTSIDE = ("called outside the run's own thread (from a thread the script started, or after the "
            "run ended); module functions work only on the thread that runs the script")

_REAL_TIME = ("sleep", "monotonic", "monotonic_ns", "perf_counter", "perf_counter_ns", "time", "time_ns")


def _swap_time(namespace, fake):
    """Puts FAKE's time (and its functions) where NAMESPACE holds the real ones;
    returns what it replaced."""
    real = {id(_time): fake}
    real.update((id(getattr(_time, n)), getattr(fake, n)) for n in _REAL_TIME)
    saved = {k: v for k, v in namespace.items() if id(v) in real}
    namespace.update((k, real[id(v)]) for k, v in saved.items())
    return saved


def _signature(function):
    for row in _SIGNATURES:
        if row[0] == function:
            return row
    raise AttributeError(function)


def _label(params, n):
    if n == 0:
        return "argument 1 (handle)"
    return "argument %d (%s)" % (n + 1, params[n - 1][0]) if n <= len(params) else "argument %d" % (n + 1)


def _failure(function, why):
    return SystemError("VentarModule.%s: %s" % (function, why))


def _text(function, params, n, value):
    """str() of an argument as the server takes it: a text that UTF-8 can hold."""
    try:
        text = str(value)
        text.encode("utf-8")
    except Exception:
        raise _failure(function, "%s cannot be made a text (its str() failed)" % _label(params, n)) from None
    return text


def _accepted_mistakes(function, params, args):
    """The warnings of a call the server makes although it is most likely a mistake;
    an argument _UNKNOWN (in a script's text) is taken as no mistake."""
    out = []
    if len(args) > len(params) + 1:
        out.append("VentarModule.%s: %d arguments given, it takes at most %d (the handle included): the "
                   "server ignores the rest without an error" % (function, len(args), len(params) + 1))
    if function == "send_command" and len(args) > 3 and args[3] is not _UNKNOWN:
        why = read_int(str(args[3]))[1]
        if why:
            out.append("VentarModule.send_command: %s %s: %r; the server sends -1 without an error"
                       % (_label(params, 3), why, args[3]))
    return out


_UNKNOWN = object()


def text_warnings(source):
    """(line, warning) of the calls in the script's text SOURCE that the server accepts
    although they are most likely mistakes, as far as the text shows their arguments."""
    try:
        tree = ast.parse(source)
    except (SyntaxError, ValueError):
        return []
    modules, functions = set(), {}
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            modules.update(a.asname or a.name for a in node.names if a.name == "VentarModule")
        elif isinstance(node, ast.ImportFrom) and node.module == "VentarModule":
            functions.update((a.asname or a.name, a.name) for a in node.names)
    out = []
    for node in ast.walk(tree):
        if not isinstance(node, ast.Call) or node.keywords or any(isinstance(a, ast.Starred) for a in node.args):
            continue
        f = node.func
        if isinstance(f, ast.Attribute) and isinstance(f.value, ast.Name) and f.value.id in modules:
            function = f.attr
        elif isinstance(f, ast.Name) and f.id in functions:
            function = functions[f.id]
        else:
            continue
        row = [r for r in _SIGNATURES if r[0] == function]
        if row:
            args = [_literal(a) for a in node.args]
            out.extend((node.lineno, text) for text in _accepted_mistakes(function, row[0][2], args))
    return sorted(out)


def _literal(node):
    try:
        return ast.literal_eval(node)
    except (ValueError, TypeError, SyntaxError):
        return _UNKNOWN


def _make_module(double):
    module = types.ModuleType("VentarModule")

    def make(function):
        def call(*args):
            return double._module_call(function, args)
        call.__name__ = call.__qualname__ = function
        return call
    for function, _, _ in _SIGNATURES:
        setattr(module, function, make(function))
    return module
