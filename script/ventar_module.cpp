// VentarModule: the 26 functions scripts call to reach the kernel.
#include "script/ventar_module.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "logging/log.h"
#include "script/event_threads.h"
#include "script/py_dm.h"
#include "script/py_thread.h"
#include "script/run_watch.h"

namespace ostrel {

namespace {

using TTexts = std::vector<std::string>;

// A call that cannot be made; the text says what is wrong with it.
class ECallFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Finds the entry by a linear scan of the table. A name with no entry is a programming error, and
// Invoke reports this logic_error to the script as "failed in the server: no signature for ..."
// instead of calling anything.
const TModuleSignature& SignatureOf(const char* AName) {
  for (const TModuleSignature& s : VentarModuleSignatures())
    if (std::strcmp(s.fName, AName) == 0) return s;
  throw std::logic_error(std::string("no signature for ") + AName);
}

// The arguments of one call as texts (str() of each), and their checks.
class TCall {
 public:
  // All arguments are turned into texts before any body runs, so a body only reads strings and
  // converts the integers it needs. A null AArgs counts as no arguments. Only the minimum count is
  // checked; arguments past the signature are kept, and no body below reads them.
  TCall(TPyDM& ADm, const TModuleSignature& ASig, PyObject* AArgs)
      : fDm(ADm), fSig(ASig), fArgs(AArgs) {
    const auto& api = ADm.Api();
    const Py_ssize_t count = AArgs ? api.PyTuple_Size(AArgs) : 0;
    // A negative count means the tuple could not be sized. Without this check the loop would be
    // skipped and the call would fail below as a missing argument.
    if (count < 0) throw ECallFailure("its arguments cannot be read");
    for (Py_ssize_t i = 0; i < count; ++i) {
      std::string text;
      if (!ADm.ToText(api.PyTuple_GetItem(AArgs, i), text))
        throw ECallFailure(Label(static_cast<size_t>(i)) +
                           " cannot be made a text (its str() failed)");
      fTexts.push_back(std::move(text));
    }
    // Example: update_cust_state has minimum 3. Called as update_cust_state(h, 5), it has 2 texts,
    // so Label(2) names newextstate and the text reads "argument 3 (newextstate) is missing: the
    // call needs at least 3 arguments (the handle included), it has 2".
    if (fTexts.size() < ASig.fMin)
      throw ECallFailure(Label(fTexts.size()) + " is missing: the call needs at least " +
                         std::to_string(ASig.fMin) + " arguments (the handle included), it has " +
                         std::to_string(fTexts.size()));
  }

  // No bounds check here. Every body below indexes only below its signature's minimum, or guards
  // an optional position with Has or IntOr.
  const std::string& operator[](size_t AIndex) const { return fTexts[AIndex]; }
  bool Has(size_t AIndex) const { return AIndex < fTexts.size(); }

  // Argument AIndex (0 is the handle) as a 32-bit integer, or the call fails.
  int32_t Int(size_t AIndex) const {
    // kOutOfRange breaks out of the switch to the throw below, so each result either returns or
    // throws. Example: add_to_log(h, 12.0, ...) gives the text "12.0", which fails on '.', and the
    // message reads "argument 2 (tec_code) is not an integer: 12.0".
    int32_t value = 0;
    switch (ModuleReadInt(fTexts[AIndex], value)) {
      case TModuleInt::kOk:
        return value;
      case TModuleInt::kNotInteger:
        throw ECallFailure(Label(AIndex) + " is not an integer: " + Received(AIndex));
      case TModuleInt::kOutOfRange:
        break;
    }
    throw ECallFailure(Label(AIndex) + " is outside the 32-bit range: " + Received(AIndex));
  }
  // An optional trailing integer: ADefault when absent.
  int32_t IntOr(size_t AIndex, int32_t ADefault) const {
    // A present but unreadable optional integer still fails the call; only its absence gives
    // ADefault.
    return Has(AIndex) ? Int(AIndex) : ADefault;
  }

 private:
  // "argument 3 (pcCode)": positions count from 1, the handle first, as in the guide.
  std::string Label(size_t AIndex) const {
    // Index 0 is the handle, and indexes 1 up to the signature's argument count take that
    // argument's name. An index past it, which is an extra argument, gets no name and no
    // parentheses. Example: Label(2) for send_command is "argument 3 (pcCode)".
    const char* name = AIndex == 0                   ? "handle"
                       : AIndex <= fSig.fArgs.size() ? fSig.fArgs[AIndex - 1].fName
                                                     : "";
    return "argument " + std::to_string(AIndex + 1) + (*name ? std::string(" (") + name + ")" : "");
  }
  // The value as the script gave it: its repr(), e.g. 12.0, '12.5' or None.
  std::string Received(size_t AIndex) const {
    const auto& api = fDm.Api();
    // PyTuple_GetItem lends its item, so only the new repr object is released below. When repr()
    // or its UTF-8 form fails, the Python error is cleared and the already converted text is shown
    // in quotes instead.
    PyObject* repr = api.PyObject_Repr(api.PyTuple_GetItem(fArgs, static_cast<Py_ssize_t>(AIndex)));
    std::string text;
    Py_ssize_t size = 0;
    const char* data = repr ? api.PyUnicode_AsUTF8AndSize(repr, &size) : nullptr;
    if (data) text.assign(data, static_cast<size_t>(size));
    if (repr) fDm.DecRef(repr);
    if (!data) {
      api.PyErr_Clear();
      return "'" + fTexts[AIndex] + "'";
    }
    return text;
  }

  TPyDM& fDm;
  const TModuleSignature& fSig;
  PyObject* fArgs;
  TTexts fTexts;
};

// Runs one call; returns false when the calling thread has no run. AResult stays
// null for "return None".
using TCallBody = std::function<bool(const TCall& A, PyObject*& AResult)>;

// A run interrupted for its time gets the interruption from every module call,
// also from a read the interruption cancelled, instead of its result.
PyObject* RaiseIfInterrupted(TPyDM& ADm, PyObject* AResult) {
  // If the API lacks the KeyboardInterrupt entries, the result passes through unchanged. Otherwise
  // the result's reference is dropped, and returning null with the error set makes the script
  // raise.
  const TPyApi& api = ADm.Api();
  if (!RunInterrupted() || !api.PyErr_SetNone || !api.PyExc_KeyboardInterrupt) return AResult;
  if (AResult) ADm.DecRef(AResult);
  api.PyErr_SetNone(*api.PyExc_KeyboardInterrupt);
  return nullptr;
}

// Whether the calling thread runs in a sub-interpreter, i.e. in a script's.
bool InSubInterpreter(const TPyApi& api) {
  PyThreadState* self = api.PyThreadState_Get();
  // When the newer entry points exist, the thread's own interpreter is compared with the main one
  // directly.
  if (api.PyThreadState_GetInterpreter && api.PyInterpreterState_Main)
    return api.PyThreadState_GetInterpreter(self) != api.PyInterpreterState_Main();
  // Before 3.9 (one shared lock, held here): the main interpreter is the list's last.
  PyInterpreterState* last = nullptr;
  PyInterpreterState* mine = nullptr;
  // Walks every interpreter to find the one whose thread list holds the calling thread. It keeps
  // going after a match so that last ends as the list's final entry. A thread found in no list
  // counts as not being in a sub-interpreter.
  for (PyInterpreterState* i = api.PyInterpreterState_Head(); i;
       i = api.PyInterpreterState_Next(i)) {
    last = i;
    for (PyThreadState* t = api.PyInterpreterState_ThreadHead(i); t && !mine;
         t = api.PyThreadState_Next(t))
      if (t == self) mine = i;
  }
  return mine && mine != last;
}

// Used when a body found no run. Inside a sub-interpreter the script's interpreter is active but
// the thread has no run, so the text points to a thread the script started or to a run that ended.
std::string NoRunText(const TPyApi& api) {
  return InSubInterpreter(api)
             ? "called outside the run's own thread (from a thread the script started, or "
               "after the run ended); module functions work only on the thread that runs the script"
             : "no registered run for the calling thread";
}

// The failure as the script sees it, SystemError with the text, and the same text as a
// warning in the run's log (in the application log when the thread has no run).
PyObject* Fail(TPyDM& ADm, const std::string& AText) {
  // Logging comes first and its failures are swallowed, so SystemError is set even when no log
  // line could be written. Returning null with the error set is how the module function raises.
  bool logged = false;
  try {
    logged = APyThread::Use([&](APyThread& ARun) { ARun.LogWarning(AText); });
    if (!logged) TLog::Warn("py: " + AText);
  } catch (...) {
  }
  const TPyApi& api = ADm.Api();
  api.PyErr_SetString(*api.PyExc_SystemError, AText.c_str());
  return nullptr;
}

// Nothing escapes into the interpreter's C code: a failure becomes SystemError.
PyObject* Invoke(const char* AName, PyObject* AArgs, const TCallBody& ABody) {
  // Without the instance there is no API to raise through, so null is returned directly. A run
  // that is already interrupted gets KeyboardInterrupt before its arguments are even read.
  TPyDM* dm = TPyDM::Instance();
  if (!dm) return nullptr;
  if (RunInterrupted()) return RaiseIfInterrupted(*dm, nullptr);
  std::string why;
  try {
    const TCall call(*dm, SignatureOf(AName), AArgs);
    PyObject* result = nullptr;
    // A successful body's result, or None when the body left AResult null, still passes through
    // RaiseIfInterrupted. An interruption that arrived during the body therefore replaces the
    // result.
    if (ABody(call, result)) return RaiseIfInterrupted(*dm, result ? result : dm->NewNone());
    // The body returned false, meaning the calling thread has no run.
    why = NoRunText(dm->Api());
  } catch (const ECallFailure& E) {
    why = E.what();
  } catch (const std::exception& E) {
    // Any Python error left pending by the failed work is cleared, so that only the SystemError
    // set by Fail remains.
    dm->Api().PyErr_Clear();
    why = std::string("failed in the server: ") + E.what();
  } catch (...) {
    dm->Api().PyErr_Clear();
    why = "failed in the server";
  }
  // Checked again after a failure, so a call that failed while its run was being interrupted
  // raises KeyboardInterrupt rather than the failure. Example of a full failure text:
  // "VentarModule.get_state: argument 2 (cust_number) is missing: the call needs at least 2
  // arguments (the handle included), it has 1".
  if (RunInterrupted()) return RaiseIfInterrupted(*dm, nullptr);
  return Fail(*dm, std::string("VentarModule.") + AName + ": " + why);
}

// The found run is passed to AProc. The bool says whether the calling thread had one, and each
// body returns it as its own result.
bool Run(const std::function<void(APyThread&)>& AProc) { return APyThread::Use(AProc); }

// An XDEV run keeps the writes' do-nothing; its debug log says so, for the author.
void NoteIgnored(APyThread& ARun, const char* AName) {
  // Only runs that are TXDEV_PyThread log anything, at debug level, with the run's class name and
  // the function's name; other runs return silently.
  if (dynamic_cast<TXDEV_PyThread*>(&ARun))
    ARun.LogInfo("--- %s.Ignored: %s", {ARun.ClassName(), std::string(AName)}, llDebug);
}

using TReadOp = int32_t (APyThread::*)(const std::string&);
// The cust number, argument 1, goes to the read as text. The returned 32-bit value becomes a
// Python integer only after the run was found and the read returned.
PyObject* Read(const char* AName, PyObject* AArgs, TReadOp AOp) {
  return Invoke(AName, AArgs, [&](const TCall& A, PyObject*& AResult) {
    int32_t value = 0;
    if (!Run([&](APyThread& t) { value = (t.*AOp)(A[1]); })) return false;
    AResult = TPyDM::Instance()->NewInteger(value);
    return true;
  });
}

// The commands: integers converted with the run found and the call's locks held.
PyObject* Command(const char* AName, PyObject* AArgs,
                  const std::function<void(APyThread&, const TCall&)>& AOp) {
  // The commands convert integers inside AOp, which runs only once the run is found. A thread
  // without a run is therefore told so even when its integers are bad.
  return Invoke(AName, AArgs,
                [&](const TCall& A, PyObject*&) { return Run([&](APyThread& t) { AOp(t, A); }); });
}

}  // namespace

// Accepts optional leading spaces, an optional sign, an optional hex prefix ($, 0x, 0X, x or X),
// then digits only, with no trailing spaces, dots or separators. Examples: " -$1F" gives -31,
// "x10" gives 16, and "12.0" and "7 " give kNotInteger.
TModuleInt ModuleReadInt(const std::string& AText, int32_t& AValue) {
  size_t i = 0;
  while (i < AText.size() && AText[i] == ' ') ++i;
  bool negative = false;
  // The sign comes before the prefix: "-0x10" is -16, while "0x-10" fails on '-'.
  if (i < AText.size() && (AText[i] == '+' || AText[i] == '-')) negative = AText[i++] == '-';
  int base = 10;
  if (i < AText.size() && AText[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < AText.size() && AText[i] == '0' &&
             (AText[i + 1] == 'x' || AText[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (i < AText.size() && (AText[i] == 'x' || AText[i] == 'X')) {
    base = 16;
    ++i;
  }
  // Nothing is left after the spaces, sign and prefix, so "", "   ", "-" and "0x" are not
  // integers.
  if (i >= AText.size()) return TModuleInt::kNotInteger;
  int64_t value = 0;
  bool tooLarge = false;
  for (; i < AText.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(AText[i]);
    int digit;
    if (std::isdigit(c))
      digit = c - '0';
    else if (base == 16 && std::isxdigit(c))
      digit = std::tolower(c) - 'a' + 10;
    else
      return TModuleInt::kNotInteger;
    // The digits go on being checked; the value stops growing past the range.
    if (!tooLarge) value = value * base + digit;
    // The sign comes after: one past INT32_MAX is still -2147483648.
    if (value > int64_t(INT32_MAX) + 1) tooLarge = true;
  }
  // Growth stops just past the bound, so value stays far inside int64 for text of any length.
  // "$FFFFFFFF" passes 2147483648 at its eighth digit and so gives kOutOfRange rather than -1.
  if (tooLarge) return TModuleInt::kOutOfRange;
  if (negative) value = -value;
  // Example: "2147483648" passes the loop as exactly INT32_MAX + 1 but fails here, while
  // "-2147483648" becomes INT32_MIN and is accepted.
  if (value > INT32_MAX || value < INT32_MIN) return TModuleInt::kOutOfRange;
  // AValue is written only on success; on either failure the caller's value stays as it was.
  AValue = static_cast<int32_t>(value);
  return TModuleInt::kOk;
}

// Both failures count the same here; a caller that must tell them apart uses ModuleReadInt.
bool ModuleStrToInt(const std::string& AText, int32_t& AValue) {
  return ModuleReadInt(AText, AValue) == TModuleInt::kOk;
}

// The fifteen writes convert every integer first, then find the run; the commands
// find the run first and convert inside (so a foreign thread is told so first).
struct TVentarModule {
  static PyObject* Py_VentarModule_AddToLog(PyObject*, PyObject* Args) {
    return Invoke("add_to_log", Args, [](const TCall& a, PyObject*&) {
      // Each write converts its integers before Run, one declarator after another, so the first
      // bad one is the one reported. Text arguments such as add_info and xonum pass as given.
      const int32_t code = a.Int(1), evclass = a.Int(2);
      return Run([&](APyThread& t) {
        t.AddToLog(code, evclass, a[3], a[4]);
        NoteIgnored(t, "add_to_log");
      });
    });
  }
  static PyObject* Py_VentarModule_AddToLogByNum(PyObject*, PyObject* Args) {
    return Invoke("add_to_log_by_num", Args, [](const TCall& a, PyObject*&) {
      const int32_t zone = a.Int(1), code = a.Int(2), evclass = a.Int(3);
      return Run([&](APyThread& t) {
        t.AddToLogByNum(zone, code, evclass, a[4], a[5]);
        NoteIgnored(t, "add_to_log_by_num");
      });
    });
  }
  static PyObject* Py_VentarModule_AddToLogByChilds(PyObject*, PyObject* Args) {
    return Invoke("add_to_log_by_childs", Args, [](const TCall& a, PyObject*&) {
      // section is the optional sixth argument and is 0 when absent.
      const int32_t code = a.Int(1), evclass = a.Int(2), section = a.IntOr(5, 0);
      return Run([&](APyThread& t) {
        t.AddToLogByChilds(code, evclass, a[3], a[4], section);
        NoteIgnored(t, "add_to_log_by_childs");
      });
    });
  }
  static PyObject* Py_VentarModule_UpdateCustState(PyObject*, PyObject* Args) {
    return Invoke("update_cust_state", Args, [](const TCall& a, PyObject*&) {
      const int32_t state = a.Int(1), ext = a.Int(2);
      return Run([&](APyThread& t) {
        t.UpdateCustState(state, ext);
        NoteIgnored(t, "update_cust_state");
      });
    });
  }
  static PyObject* Py_VentarModule_UpdateCustStateByNum(PyObject*, PyObject* Args) {
    return Invoke("update_cust_state_by_num", Args, [](const TCall& a, PyObject*&) {
      const int32_t zone = a.Int(1), state = a.Int(2), ext = a.Int(3);
      return Run([&](APyThread& t) {
        t.UpdateCustStateByNum(zone, state, ext);
        NoteIgnored(t, "update_cust_state_by_num");
      });
    });
  }
  static PyObject* Py_VentarModule_UpdateCustStateByChilds(PyObject*, PyObject* Args) {
    return Invoke("update_cust_state_by_childs", Args, [](const TCall& a, PyObject*&) {
      // Here section is the optional fourth argument, directly after the two states.
      const int32_t state = a.Int(1), ext = a.Int(2), section = a.IntOr(3, 0);
      return Run([&](APyThread& t) {
        t.UpdateCustStateByChilds(state, ext, section);
        NoteIgnored(t, "update_cust_state_by_childs");
      });
    });
  }
  static PyObject* Py_VentarModule_UpdateHWState(PyObject*, PyObject* Args) {
    return Invoke("update_hw_state", Args, [](const TCall& a, PyObject*&) {
      const int32_t state = a.Int(1), ext = a.Int(2), hw = a.Int(3);
      return Run([&](APyThread& t) {
        t.UpdateHWState(state, ext, hw);
        NoteIgnored(t, "update_hw_state");
      });
    });
  }
  static PyObject* Py_VentarModule_UpdateHWStateByNum(PyObject*, PyObject* Args) {
    return Invoke("update_hw_state_by_num", Args, [](const TCall& a, PyObject*&) {
      const int32_t zone = a.Int(1), state = a.Int(2), ext = a.Int(3), hw = a.Int(4);
      return Run([&](APyThread& t) {
        t.UpdateHWStateByNum(zone, state, ext, hw);
        NoteIgnored(t, "update_hw_state_by_num");
      });
    });
  }
  static PyObject* Py_VentarModule_UpdateHWStateByChilds(PyObject*, PyObject* Args) {
    return Invoke("update_hw_state_by_childs", Args, [](const TCall& a, PyObject*&) {
      const int32_t state = a.Int(1), ext = a.Int(2), hw = a.Int(3), section = a.IntOr(4, 0);
      return Run([&](APyThread& t) {
        t.UpdateHWStateByChilds(state, ext, hw, section);
        NoteIgnored(t, "update_hw_state_by_childs");
      });
    });
  }
  static PyObject* Py_VentarModule_UpdateAlarm(PyObject*, PyObject* Args) {
    return Invoke("update_alarm", Args, [](const TCall& a, PyObject*&) {
      const int32_t glass = a.Int(1), code = a.Int(2);
      return Run([&](APyThread& t) {
        t.UpdateAlarm(glass, code, a[3]);
        NoteIgnored(t, "update_alarm");
      });
    });
  }
  static PyObject* Py_VentarModule_UpdateAlarmByNum(PyObject*, PyObject* Args) {
    return Invoke("update_alarm_by_num", Args, [](const TCall& a, PyObject*&) {
      const int32_t zone = a.Int(1), glass = a.Int(2), code = a.Int(3);
      return Run([&](APyThread& t) {
        t.UpdateAlarmByNum(zone, glass, code, a[4]);
        NoteIgnored(t, "update_alarm_by_num");
      });
    });
  }
  static PyObject* Py_VentarModule_UpdateAlarmByChilds(PyObject*, PyObject* Args) {
    return Invoke("update_alarm_by_childs", Args, [](const TCall& a, PyObject*&) {
      const int32_t glass = a.Int(1), code = a.Int(2), section = a.IntOr(4, 0);
      return Run([&](APyThread& t) {
        t.UpdateAlarmByChilds(glass, code, a[3], section);
        NoteIgnored(t, "update_alarm_by_childs");
      });
    });
  }
  static PyObject* Py_VentarModule_RemoveAlarm(PyObject*, PyObject* Args) {
    return Invoke("remove_alarm", Args, [](const TCall& a, PyObject*&) {
      const int32_t pot = a.Int(1);
      return Run([&](APyThread& t) {
        t.RemoveAlarm(pot);
        NoteIgnored(t, "remove_alarm");
      });
    });
  }
  static PyObject* Py_VentarModule_RemoveAlarmByNum(PyObject*, PyObject* Args) {
    return Invoke("remove_alarm_by_num", Args, [](const TCall& a, PyObject*&) {
      const int32_t zone = a.Int(1), pot = a.Int(2);
      return Run([&](APyThread& t) {
        t.RemoveAlarmByNum(zone, pot);
        NoteIgnored(t, "remove_alarm_by_num");
      });
    });
  }
  static PyObject* Py_VentarModule_RemoveAlarmByChilds(PyObject*, PyObject* Args) {
    return Invoke("remove_alarm_by_childs", Args, [](const TCall& a, PyObject*&) {
      const int32_t pot = a.Int(1), section = a.IntOr(2, 0);
      return Run([&](APyThread& t) {
        t.RemoveAlarmByChilds(pot, section);
        NoteIgnored(t, "remove_alarm_by_childs");
      });
    });
  }
  // The five reads differ only in their name and in the run's member they call.
  static PyObject* Py_VentarModule_GetState(PyObject*, PyObject* Args) {
    return Read("get_state", Args, &APyThread::GetStateByCustNum);
  }
  static PyObject* Py_VentarModule_GetExtState(PyObject*, PyObject* Args) {
    return Read("get_ext_state", Args, &APyThread::GetExtStateByCustNum);
  }
  static PyObject* Py_VentarModule_GetHwState(PyObject*, PyObject* Args) {
    return Read("get_hw_state", Args, &APyThread::GetHwStateByCustNum);
  }
  static PyObject* Py_VentarModule_GetHwExtState(PyObject*, PyObject* Args) {
    return Read("get_hw_ext_state", Args, &APyThread::GetHwExtStateByCustNum);
  }
  static PyObject* Py_VentarModule_GetHwValue(PyObject*, PyObject* Args) {
    return Read("get_hw_value", Args, &APyThread::GetHwValueByCustNum);
  }
  // show_cameras and show_camera_by_name take texts only, so their bodies convert nothing.
  static PyObject* Py_VentarModule_ShowCameras(PyObject*, PyObject* Args) {
    return Command("show_cameras", Args,
                   [](APyThread& t, const TCall& a) { t.ShowAssignedCameras(a[1]); });
  }
  static PyObject* Py_VentarModule_ShowCameraByIp(PyObject*, PyObject* Args) {
    return Command("show_camera_by_ip", Args,
                   [](APyThread& t, const TCall& a) { t.ShowCameraByIp(a[1], a.Int(2)); });
  }
  static PyObject* Py_VentarModule_ShowCameraByName(PyObject*, PyObject* Args) {
    return Command("show_camera_by_name", Args,
                   [](APyThread& t, const TCall& a) { t.ShowCameraByName(a[1]); });
  }
  static PyObject* Py_VentarModule_SendCommand(PyObject*, PyObject* Args) {
    // send_command uses Invoke rather than Command so it can handle intParam1 itself. pcCode is
    // still converted inside Run and fails the call when bad.
    return Invoke("send_command", Args, [](const TCall& a, PyObject*&) {
      // intParam1 that is no integer is sent as -1, as the installed scripts expect.
      int32_t param = -1;
      // An absent, unreadable or out-of-range intParam1 is sent as -1: "abc" and "99999999999"
      // both send -1, while "$10" sends 16.
      if (a.Has(3) && !ModuleStrToInt(a[3], param)) param = -1;
      return Run([&](APyThread& t) { t.SendCommand(a[1], a.Int(2), param); });
    });
  }
  static PyObject* Py_VentarModule_SendSkdCommand(PyObject*, PyObject* Args) {
    return Command("send_skd_command", Args,
                   [](APyThread& t, const TCall& a) { t.SendSkdCommand(a[1], a.Int(2)); });
  }
  static PyObject* Py_VentarModule_SetExecState(PyObject*, PyObject* Args) {
    // All three integers are converted inside the command, after the run is found.
    return Command("set_exec_state", Args, [](APyThread& t, const TCall& a) {
      t.SetExecState(a[1], a.Int(2), a.Int(3), a.Int(4));
    });
  }
};

const std::vector<TModuleSignature>& VentarModuleSignatures() {
  // Each entry holds the name, the minimum argument count with the handle included, and the
  // arguments after the handle, each given as a name, the flag i or t, and opt or req. The minimum
  // counts only required arguments: add_to_log_by_childs has five arguments, four of them req, so
  // its minimum is 5.
  constexpr bool i = true, t = false, opt = true, req = false;
  // A function-local static, built once on the first call and shared by every later call.
  static const std::vector<TModuleSignature> signatures = {
      {"add_to_log",
       5,
       {{"tec_code", i, req}, {"evclass", i, req}, {"add_info", t, req}, {"xonum", t, req}}},
      {"add_to_log_by_num",
       6,
       {{"zone_num", i, req},
        {"tec_code", i, req},
        {"evclass", i, req},
        {"add_info", t, req},
        {"xonum", t, req}}},
      {"add_to_log_by_childs",
       5,
       {{"tec_code", i, req},
        {"evclass", i, req},
        {"add_info", t, req},
        {"xonum", t, req},
        {"section", i, opt}}},
      {"update_cust_state", 3, {{"newstate", i, req}, {"newextstate", i, req}}},
      {"update_cust_state_by_num",
       4,
       {{"zone_num", i, req}, {"newstate", i, req}, {"newextstate", i, req}}},
      {"update_cust_state_by_childs",
       3,
       {{"newstate", i, req}, {"newextstate", i, req}, {"section", i, opt}}},
      {"update_hw_state",
       4,
       {{"hw_newstate", i, req}, {"hw_newextstate", i, req}, {"hw_newhwstate", i, req}}},
      {"update_hw_state_by_num",
       5,
       {{"zone_num", i, req},
        {"hw_newstate", i, req},
        {"hw_newextstate", i, req},
        {"hw_newhwstate", i, req}}},
      {"update_hw_state_by_childs",
       4,
       {{"hw_newstate", i, req},
        {"hw_newextstate", i, req},
        {"hw_newhwstate", i, req},
        {"section", i, opt}}},
      {"update_alarm", 4, {{"glass_id", i, req}, {"tec_code", i, req}, {"add_info", t, req}}},
      {"update_alarm_by_num",
       5,
       {{"zone_num", i, req}, {"glass_id", i, req}, {"tec_code", i, req}, {"add_info", t, req}}},
      {"update_alarm_by_childs",
       4,
       {{"glass_id", i, req}, {"tec_code", i, req}, {"add_info", t, req}, {"section", i, opt}}},
      {"remove_alarm", 2, {{"pot_id", i, req}}},
      {"remove_alarm_by_num", 3, {{"zone_num", i, req}, {"pot_id", i, req}}},
      {"remove_alarm_by_childs", 2, {{"pot_id", i, req}, {"section", i, opt}}},
      {"get_state", 2, {{"cust_number", t, req}}},
      {"get_ext_state", 2, {{"cust_number", t, req}}},
      {"get_hw_state", 2, {{"cust_number", t, req}}},
      {"get_hw_ext_state", 2, {{"cust_number", t, req}}},
      {"get_hw_value", 2, {{"cust_number", t, req}}},
      {"show_cameras", 2, {{"cust_number", t, req}}},
      {"show_camera_by_ip", 3, {{"ip", t, req}, {"num", i, req}}},
      {"show_camera_by_name", 2, {{"name", t, req}}},
      {"send_command", 3, {{"cust_number", t, req}, {"pcCode", i, req}, {"intParam1", i, opt}}},
      {"send_skd_command", 3, {{"id_obj", t, req}, {"cmd", i, req}}},
      {"set_exec_state",
       5,
       {{"id_obj", t, req}, {"num", i, req}, {"on_time", i, req}, {"off_time", i, req}}},
  };
  return signatures;
}

std::vector<TVentarModuleMethod> VentarModuleMethodTable() {
  using M = TVentarModule;
  using R = TVentarModuleMethod;
  // Built anew on each call. Each entry pairs the name scripts call with its static entry point in
  // TVentarModule and a help text.
  return {
      R::Create("add_to_log", M::Py_VentarModule_AddToLog,
                "add_to_log(handle, tec_code, evclass, add_info, xonum)"),
      R::Create("add_to_log_by_num", M::Py_VentarModule_AddToLogByNum,
                "add_to_log_by_num(handle, zone_num, tec_code, evclass, add_info, xonum)"),
      R::Create("add_to_log_by_childs", M::Py_VentarModule_AddToLogByChilds,
                "add_to_log_by_childs(handle, tec_code, evclass, add_info, xonum)"),
      R::Create("update_cust_state", M::Py_VentarModule_UpdateCustState,
                "update_cust_state(handle,newstate,newextstate)"),
      R::Create("update_cust_state_by_num", M::Py_VentarModule_UpdateCustStateByNum,
                "update_cust_state_by_num(handle,zone_num,newstate,newextstate)"),
      R::Create("update_cust_state_by_childs", M::Py_VentarModule_UpdateCustStateByChilds,
                "update_cust_state_by_childs(handle,newstate,newextstate)"),
      R::Create("update_hw_state", M::Py_VentarModule_UpdateHWState,
                "update_hw_state(handle,hw_newstate,hw_newextstate, hw_newhwstate)"),
      R::Create("update_hw_state_by_num", M::Py_VentarModule_UpdateHWStateByNum,
                "update_hw_state_by_num(handle,zone_num,hw_newstate,hw_newextstate, hw_newhwstate)"),
      R::Create("update_hw_state_by_childs", M::Py_VentarModule_UpdateHWStateByChilds,
                "update_hw_state_by_childs(handle,hw_newstate,hw_newextstate, hw_newhwstate)"),
      R::Create("update_alarm", M::Py_VentarModule_UpdateAlarm,
                "update_alarm(handle, glass_id, tec_code)"),
      R::Create("update_alarm_by_num", M::Py_VentarModule_UpdateAlarmByNum,
                "update_alarm_by_num(handle, zone_num, glass_id, tec_code)"),
      R::Create("update_alarm_by_childs", M::Py_VentarModule_UpdateAlarmByChilds,
                "update_alarm_by_childs(handle, glass_id, tec_code)"),
      R::Create("remove_alarm", M::Py_VentarModule_RemoveAlarm, "remove_alarm(handle, pot_id)"),
      R::Create("remove_alarm_by_num", M::Py_VentarModule_RemoveAlarmByNum,
                "remove_alarm_by_num(handle, zone_num, pot_id)"),
      R::Create("remove_alarm_by_childs", M::Py_VentarModule_RemoveAlarmByChilds,
                "remove_alarm_by_childs(handle, pot_id)"),
      R::Create("get_state", M::Py_VentarModule_GetState, "get_state(handle, cust_number)"),
      R::Create("get_ext_state", M::Py_VentarModule_GetExtState, "get_ext_state(handle, cust_number)"),
      R::Create("get_hw_state", M::Py_VentarModule_GetHwState, "get_hw_state(handle, cust_number)"),
      R::Create("get_hw_ext_state", M::Py_VentarModule_GetHwExtState,
                "get_hw_ext_state(handle, cust_number)"),
      R::Create("get_hw_value", M::Py_VentarModule_GetHwValue, "get_hw_value(handle, cust_number)"),
      R::Create("show_cameras", M::Py_VentarModule_ShowCameras, "show_cameras(handle, cust_number)"),
      R::Create("show_camera_by_ip", M::Py_VentarModule_ShowCameraByIp,
                "show_camera_by_ip(handle, ip, num)"),
      R::Create("show_camera_by_name", M::Py_VentarModule_ShowCameraByName,
                "show_camera_by_name(handle, name)"),
      R::Create("send_command", M::Py_VentarModule_SendCommand,
                "send_command(handle, cust_number, pcCode)"),
      R::Create("send_skd_command", M::Py_VentarModule_SendSkdCommand,
                "send_skd_command(handle, id_obj, cmd)"),
      R::Create("set_exec_state", M::Py_VentarModule_SetExecState,
                "set_exec_state(handle, id_obj, num, on_time, off_time)"),
  };
}

}  // namespace ostrel
