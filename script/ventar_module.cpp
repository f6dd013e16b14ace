// VentarModule: the 26 functions scripts call to reach the kernel.
#include "script/ventar_module.h"

#include <cctype>
#include <climits>
#include <functional>

#include "foundation/exceptions.h"
#include "script/py_dm.h"
#include "script/py_thread.h"
#include "script/run_watch.h"

namespace ostrel {

namespace {

using TTexts = std::vector<std::string>;
// Runs one call; returns false to fail it. AResult stays null for "return None".
using TCallBody = std::function<bool(const TTexts& A, PyObject*& AResult)>;

bool ArgsToTexts(TPyDM& ADm, PyObject* AArgs, TTexts& ATexts) {
  const auto& api = ADm.Api();
  const Py_ssize_t count = AArgs ? api.PyTuple_Size(AArgs) : 0;
  if (count < 0) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    std::string text;
    if (!ADm.ToText(api.PyTuple_GetItem(AArgs, i), text)) return false;
    ATexts.push_back(std::move(text));
  }
  return true;
}

// A run interrupted for its time gets the interruption from every module call,
// also from a read the interruption cancelled, instead of its result.
PyObject* RaiseIfInterrupted(TPyDM& ADm, PyObject* AResult) {
  const TPyApi& api = ADm.Api();
  if (!RunInterrupted() || !api.PyErr_SetNone || !api.PyExc_KeyboardInterrupt) return AResult;
  if (AResult) ADm.DecRef(AResult);
  api.PyErr_SetNone(*api.PyExc_KeyboardInterrupt);
  return nullptr;
}

// A failing call returns null without a Python error: the interpreter turns that
// into SystemError for the script. Nothing escapes into the interpreter's C code.
PyObject* Invoke(PyObject* AArgs, size_t AMin, const TCallBody& ABody) {
  TPyDM* dm = TPyDM::Instance();
  if (!dm) return nullptr;
  if (RunInterrupted()) return RaiseIfInterrupted(*dm, nullptr);
  try {
    TTexts texts;
    if (!ArgsToTexts(*dm, AArgs, texts) || texts.size() < AMin) return nullptr;
    PyObject* result = nullptr;
    if (!ABody(texts, result)) return RaiseIfInterrupted(*dm, nullptr);
    return RaiseIfInterrupted(*dm, result ? result : dm->NewNone());
  } catch (...) {
    dm->Api().PyErr_Clear();
    return nullptr;
  }
}

int32_t Int(const std::string& AText) {
  int32_t value = 0;
  if (!ModuleStrToInt(AText, value)) throw EConvertError("'" + AText + "' не является целым числом");
  return value;
}

bool Ints(const TTexts& A, std::initializer_list<size_t> AIndexes, std::vector<int32_t>& AValues) {
  for (size_t i : AIndexes) {
    int32_t v = 0;
    if (!ModuleStrToInt(A[i], v)) return false;
    AValues.push_back(v);
  }
  return true;
}

// The optional trailing section of the _by_childs functions: 0 when absent.
bool Section(const TTexts& A, size_t AIndex, int32_t& AValue) {
  AValue = 0;
  return A.size() <= AIndex || ModuleStrToInt(A[AIndex], AValue);
}

bool Run(const std::function<void(APyThread&)>& AProc) { return APyThread::Use(AProc); }

// The fifteen writes: integers at AIntIdx converted first, then the operation.
using TWriteOp = std::function<void(APyThread&, const std::vector<int32_t>&, const TTexts&)>;
PyObject* Write(PyObject* AArgs, size_t AMin, std::initializer_list<size_t> AIntIdx,
                int ASectionIdx, const TWriteOp& AOp) {
  return Invoke(AArgs, AMin, [&](const TTexts& A, PyObject*&) {
    std::vector<int32_t> v;
    if (!Ints(A, AIntIdx, v)) return false;
    if (ASectionIdx >= 0) {
      int32_t section = 0;
      if (!Section(A, static_cast<size_t>(ASectionIdx), section)) return false;
      v.push_back(section);
    }
    return Run([&](APyThread& t) { AOp(t, v, A); });
  });
}

using TReadOp = int32_t (APyThread::*)(const std::string&);
PyObject* Read(PyObject* AArgs, TReadOp AOp) {
  return Invoke(AArgs, 2, [&](const TTexts& A, PyObject*& AResult) {
    int32_t value = 0;
    if (!Run([&](APyThread& t) { value = (t.*AOp)(A[1]); })) return false;
    AResult = TPyDM::Instance()->NewInteger(value);
    return AResult != nullptr;
  });
}

PyObject* Command(PyObject* AArgs, size_t AMin, const std::function<void(APyThread&, const TTexts&)>& AOp) {
  return Invoke(AArgs, AMin, [&](const TTexts& A, PyObject*&) {
    return Run([&](APyThread& t) { AOp(t, A); });
  });
}

}  // namespace

bool ModuleStrToInt(const std::string& AText, int32_t& AValue) {
  size_t i = 0;
  while (i < AText.size() && AText[i] == ' ') ++i;
  bool negative = false;
  if (i < AText.size() && (AText[i] == '+' || AText[i] == '-')) negative = AText[i++] == '-';
  int base = 10;
  if (i < AText.size() && AText[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < AText.size() && AText[i] == '0' && (AText[i + 1] == 'x' || AText[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (i < AText.size() && (AText[i] == 'x' || AText[i] == 'X')) {
    base = 16;
    ++i;
  }
  if (i >= AText.size()) return false;
  int64_t value = 0;
  for (; i < AText.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(AText[i]);
    int digit;
    if (std::isdigit(c))
      digit = c - '0';
    else if (base == 16 && std::isxdigit(c))
      digit = std::tolower(c) - 'a' + 10;
    else
      return false;
    value = value * base + digit;
    // The sign comes after: one past INT32_MAX is still -2147483648.
    if (value > int64_t(INT32_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return false;
  AValue = static_cast<int32_t>(value);
  return true;
}

struct TVentarModule {
  static PyObject* Py_VentarModule_AddToLog(PyObject*, PyObject* Args) {
    return Write(Args, 5, {1, 2}, -1, [](APyThread& t, const auto& v, const TTexts& a) {
      t.AddToLog(v[0], v[1], a[3], a[4]);
    });
  }
  static PyObject* Py_VentarModule_AddToLogByNum(PyObject*, PyObject* Args) {
    return Write(Args, 6, {1, 2, 3}, -1, [](APyThread& t, const auto& v, const TTexts& a) {
      t.AddToLogByNum(v[0], v[1], v[2], a[4], a[5]);
    });
  }
  static PyObject* Py_VentarModule_AddToLogByChilds(PyObject*, PyObject* Args) {
    return Write(Args, 5, {1, 2}, 5, [](APyThread& t, const auto& v, const TTexts& a) {
      t.AddToLogByChilds(v[0], v[1], a[3], a[4], v[2]);
    });
  }
  static PyObject* Py_VentarModule_UpdateCustState(PyObject*, PyObject* Args) {
    return Write(Args, 3, {1, 2}, -1, [](APyThread& t, const auto& v, const TTexts&) {
      t.UpdateCustState(v[0], v[1]);
    });
  }
  static PyObject* Py_VentarModule_UpdateCustStateByNum(PyObject*, PyObject* Args) {
    return Write(Args, 4, {1, 2, 3}, -1, [](APyThread& t, const auto& v, const TTexts&) {
      t.UpdateCustStateByNum(v[0], v[1], v[2]);
    });
  }
  static PyObject* Py_VentarModule_UpdateCustStateByChilds(PyObject*, PyObject* Args) {
    return Write(Args, 3, {1, 2}, 3, [](APyThread& t, const auto& v, const TTexts&) {
      t.UpdateCustStateByChilds(v[0], v[1], v[2]);
    });
  }
  static PyObject* Py_VentarModule_UpdateHWState(PyObject*, PyObject* Args) {
    return Write(Args, 4, {1, 2, 3}, -1, [](APyThread& t, const auto& v, const TTexts&) {
      t.UpdateHWState(v[0], v[1], v[2]);
    });
  }
  static PyObject* Py_VentarModule_UpdateHWStateByNum(PyObject*, PyObject* Args) {
    return Write(Args, 5, {1, 2, 3, 4}, -1, [](APyThread& t, const auto& v, const TTexts&) {
      t.UpdateHWStateByNum(v[0], v[1], v[2], v[3]);
    });
  }
  static PyObject* Py_VentarModule_UpdateHWStateByChilds(PyObject*, PyObject* Args) {
    return Write(Args, 4, {1, 2, 3}, 4, [](APyThread& t, const auto& v, const TTexts&) {
      t.UpdateHWStateByChilds(v[0], v[1], v[2], v[3]);
    });
  }
  static PyObject* Py_VentarModule_UpdateAlarm(PyObject*, PyObject* Args) {
    return Write(Args, 4, {1, 2}, -1, [](APyThread& t, const auto& v, const TTexts& a) {
      t.UpdateAlarm(v[0], v[1], a[3]);
    });
  }
  static PyObject* Py_VentarModule_UpdateAlarmByNum(PyObject*, PyObject* Args) {
    return Write(Args, 5, {1, 2, 3}, -1, [](APyThread& t, const auto& v, const TTexts& a) {
      t.UpdateAlarmByNum(v[0], v[1], v[2], a[4]);
    });
  }
  static PyObject* Py_VentarModule_UpdateAlarmByChilds(PyObject*, PyObject* Args) {
    return Write(Args, 4, {1, 2}, 4, [](APyThread& t, const auto& v, const TTexts& a) {
      t.UpdateAlarmByChilds(v[0], v[1], a[3], v[2]);
    });
  }
  static PyObject* Py_VentarModule_RemoveAlarm(PyObject*, PyObject* Args) {
    return Write(Args, 2, {1}, -1, [](APyThread& t, const auto& v, const TTexts&) {
      t.RemoveAlarm(v[0]);
    });
  }
  static PyObject* Py_VentarModule_RemoveAlarmByNum(PyObject*, PyObject* Args) {
    return Write(Args, 3, {1, 2}, -1, [](APyThread& t, const auto& v, const TTexts&) {
      t.RemoveAlarmByNum(v[0], v[1]);
    });
  }
  static PyObject* Py_VentarModule_RemoveAlarmByChilds(PyObject*, PyObject* Args) {
    return Write(Args, 2, {1}, 2, [](APyThread& t, const auto& v, const TTexts&) {
      t.RemoveAlarmByChilds(v[0], v[1]);
    });
  }
  static PyObject* Py_VentarModule_GetState(PyObject*, PyObject* Args) {
    return Read(Args, &APyThread::GetStateByCustNum);
  }
  static PyObject* Py_VentarModule_GetExtState(PyObject*, PyObject* Args) {
    return Read(Args, &APyThread::GetExtStateByCustNum);
  }
  static PyObject* Py_VentarModule_GetHwState(PyObject*, PyObject* Args) {
    return Read(Args, &APyThread::GetHwStateByCustNum);
  }
  static PyObject* Py_VentarModule_GetHwExtState(PyObject*, PyObject* Args) {
    return Read(Args, &APyThread::GetHwExtStateByCustNum);
  }
  static PyObject* Py_VentarModule_GetHwValue(PyObject*, PyObject* Args) {
    return Read(Args, &APyThread::GetHwValueByCustNum);
  }
  static PyObject* Py_VentarModule_ShowCameras(PyObject*, PyObject* Args) {
    return Command(Args, 2, [](APyThread& t, const TTexts& a) { t.ShowAssignedCameras(a[1]); });
  }
  static PyObject* Py_VentarModule_ShowCameraByIp(PyObject*, PyObject* Args) {
    return Command(Args, 3, [](APyThread& t, const TTexts& a) { t.ShowCameraByIp(a[1], Int(a[2])); });
  }
  static PyObject* Py_VentarModule_ShowCameraByName(PyObject*, PyObject* Args) {
    return Command(Args, 2, [](APyThread& t, const TTexts& a) { t.ShowCameraByName(a[1]); });
  }
  static PyObject* Py_VentarModule_SendCommand(PyObject*, PyObject* Args) {
    return Invoke(Args, 3, [](const TTexts& a, PyObject*&) {
      int32_t param = -1;
      if (a.size() > 3 && !ModuleStrToInt(a[3], param)) param = -1;
      return Run([&](APyThread& t) { t.SendCommand(a[1], Int(a[2]), param); });
    });
  }
  static PyObject* Py_VentarModule_SendSkdCommand(PyObject*, PyObject* Args) {
    return Command(Args, 3, [](APyThread& t, const TTexts& a) { t.SendSkdCommand(a[1], Int(a[2])); });
  }
  static PyObject* Py_VentarModule_SetExecState(PyObject*, PyObject* Args) {
    return Command(Args, 5, [](APyThread& t, const TTexts& a) {
      t.SetExecState(a[1], Int(a[2]), Int(a[3]), Int(a[4]));
    });
  }
};

std::vector<TVentarModuleMethod> VentarModuleMethodTable() {
  using M = TVentarModule;
  using R = TVentarModuleMethod;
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
