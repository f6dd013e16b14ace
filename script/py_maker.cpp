// Making and ending sub-interpreters under the shared lock or with a lock of their own.
#include "script/py_maker.h"

#include <regex>

#include "foundation/format.h"
#include "logging/log.h"
#include "platform/processor.h"
#include "script/py_arena_cache.h"

namespace ostrel {

std::string APyInterpreterMaker::ErrorText(const std::string&, const std::string& AText) const {
  return AText;
}

namespace {

class TSharedLockMaker : public APyInterpreterMaker {
 public:
  TSharedLockMaker(const TPyApi& AApi, bool AAnyProcessor, PyInterpreterState* AMain)
      : fApi(AApi), fAnyProcessor(AAnyProcessor), fMain(AMain) {}

  bool Make(TPyParked& A) override {
    A.fGil = fApi.PyGILState_Ensure();
    A.fSaved = fApi.PyThreadState_Get();
    fApi.PyThreadState_Swap(nullptr);
    {
      // Made on the processor where the last interpreter was ended: much of the memory
      // the new one takes was just freed there and is still in that processor's caches.
      // Made elsewhere it costs about a fifth more under load. Only for the making:
      // threads started later must not inherit the pin.
      const TProcessorPin pin(fAnyProcessor ? -1 : fLastProcessor.load());
      A.fState = fApi.Py_NewInterpreter();
    }
    if (!A.fState) {
      fApi.PyThreadState_Swap(A.fSaved);
      fApi.PyGILState_Release(A.fGil);
      A = TPyParked{};
      return false;
    }
    fApi.PyThreadState_Swap(A.fState);
    return true;
  }

  void Park(TPyParked&) override {
    fLastProcessor = CurrentProcessor();
    fApi.PyEval_SaveThread();
  }

  void End(TPyParked& A) override {
    // Ended without moving, so that the next interpreter is made where this one's
    // memory was freed.
    const int here = CurrentProcessor();
    {
      const TProcessorPin pin(fAnyProcessor ? -1 : here);
      fApi.Py_EndInterpreter(A.fState);
    }
    fLastProcessor = here;
    Restore(A);
  }

  // Up to 3.12 the shared lock stays held throughout; from 3.13 a swap gives it up and
  // takes it back.
  void Leave(TPyParked& A) override {
    fApi.PyThreadState_Clear(A.fState);
    fApi.PyThreadState_Swap(nullptr);
    fApi.PyThreadState_Delete(A.fState);
    Restore(A);
  }

  void Abandon(TPyParked& A) override {
    fApi.PyThreadState_Swap(nullptr);
    Restore(A);
  }

  // The keeper holds a state of the main interpreter as a run's thread does (made
  // first, so that it, not the other, is the thread's own for PyGILState), and one of
  // AInterp; neither needs the lock to be made.
  bool MakeKeeper(PyInterpreterState* AInterp, TPyParked& A) override {
    A = TPyParked{};
    if (!fMain) return false;
    A.fSaved = fApi.PyThreadState_New(fMain);
    if (!A.fSaved) return false;
    A.fState = fApi.PyThreadState_New(AInterp);
    if (A.fState) return true;
    fApi.PyThreadState_Delete(A.fSaved);
    A = TPyParked{};
    return false;
  }

  void Visit(TPyParked& A) override {
    fApi.PyEval_RestoreThread(A.fSaved);
    fApi.PyThreadState_Swap(nullptr);
    fApi.PyThreadState_Swap(A.fState);
  }

  void Unvisit(TPyParked& A) override {
    fApi.PyThreadState_Swap(nullptr);
    fApi.PyThreadState_Swap(A.fSaved);
    fApi.PyEval_SaveThread();
  }

  // As End, and the keeper's state of the main interpreter goes too.
  void EndVisited(TPyParked& A) override {
    fApi.Py_EndInterpreter(A.fState);
    fApi.PyThreadState_Swap(A.fSaved);
    fApi.PyThreadState_Clear(A.fSaved);
    fApi.PyThreadState_DeleteCurrent();
    A = TPyParked{};
  }

  bool SharesLock() const override { return true; }

 private:
  void Restore(TPyParked& A) {
    fApi.PyThreadState_Swap(A.fSaved);
    fApi.PyGILState_Release(A.fGil);
    A = TPyParked{};
  }

  const TPyApi& fApi;
  const bool fAnyProcessor;
  PyInterpreterState* const fMain;
  // Where the last interpreter was ended or parked (-1: none yet, or unknown).
  std::atomic<int> fLastProcessor{-1};
};

// No pin here: interpreters are made on one thread while runs compute on the others,
// and a pin would crowd them onto one processor.
class TOwnLockMaker : public APyInterpreterMaker {
 public:
  explicit TOwnLockMaker(const TPyApi& AApi)
      : fApi(AApi), fArenas(SystemArenas(AApi), kPyArenaSize, kKeptArenas) {
    // Each interpreter has an object allocator of its own: without the cache its arenas
    // are unmapped when it ends and mapped afresh, page by page, for the next.
    TPyArenaAllocator cached = fArenas.Allocator();
    fApi.PyObject_SetArenaAllocator(&cached);
  }

  ~TOwnLockMaker() override {
    TPyArenaAllocator system = fArenas.System();
    fApi.PyObject_SetArenaAllocator(&system);
  }

  bool Make(TPyParked& A) override {
    // Run and preparing threads hold no thread state of another interpreter, so no
    // lock but the new interpreter's own is ever taken.
    TPyInterpreterConfig config;
    // As Python's own isolated interpreters: os.fork() is refused, since the child
    // would inherit locks (the arena cache's among them) held by other interpreters'
    // threads at that moment; exec, which subprocess needs, stays allowed.
    config.allow_fork = 0;
    PyThreadState* state = nullptr;
    const TPyStatus status = fApi.Py_NewInterpreterFromConfig(&state, &config);
    A = TPyParked{};
    if (status._type != 0 && status.err_msg)
      TLog::Err(Format("py: субинтерпретатор со своей блокировкой не создан: %s%s%s",
                       {std::string(status.func ? status.func : ""), status.func ? ": " : "",
                        std::string(status.err_msg)}));
    if (status._type != 0 || !state) return false;
    A.fState = state;
    return true;
  }

  void Park(TPyParked&) override { fApi.PyEval_SaveThread(); }

  // Returns with no thread state current and no lock held.
  void End(TPyParked& A) override {
    fApi.Py_EndInterpreter(A.fState);
    A = TPyParked{};
  }

  void Leave(TPyParked& A) override {
    fApi.PyThreadState_Clear(A.fState);
    fApi.PyEval_SaveThread();
    fApi.PyThreadState_Delete(A.fState);
    A = TPyParked{};
  }

  void Abandon(TPyParked& A) override {
    fApi.PyEval_SaveThread();
    A = TPyParked{};
  }

  bool MakeKeeper(PyInterpreterState* AInterp, TPyParked& A) override {
    A = TPyParked{};
    A.fState = fApi.PyThreadState_New(AInterp);
    return A.fState != nullptr;
  }

  // Takes the interpreter's own lock.
  void Visit(TPyParked& A) override { fApi.PyEval_RestoreThread(A.fState); }

  void Unvisit(TPyParked&) override { fApi.PyEval_SaveThread(); }

  void EndVisited(TPyParked& A) override { End(A); }

  bool SharesLock() const override { return false; }

  // Python's own text names the module; the operator learns what to do about it.
  std::string ErrorText(const std::string& ATypeName, const std::string& AText) const override {
    static const std::regex refused(R"(module (\S+) does not support loading in subinterpreters)");
    std::smatch m;
    if (ATypeName != "ImportError" || !std::regex_search(AText, m, refused)) return AText;
    return Format("модуль %s не поддерживает параллельные интерпретаторы: сценарии с ним "
                  "сервер выполняет без ключа -pyparallel",
                  {m[1].str()});
  }

 private:
  // About what the interpreters alive at once under load give back (1 MiB each, a few
  // per interpreter); more would only hold memory that a burst of runs once needed.
  static constexpr size_t kKeptArenas = 16;

  static TPyArenaAllocator SystemArenas(const TPyApi& AApi) {
    TPyArenaAllocator system;
    AApi.PyObject_GetArenaAllocator(&system);
    return system;
  }

  const TPyApi& fApi;
  TPyArenaCache fArenas;
};

}  // namespace

std::unique_ptr<APyInterpreterMaker> NewSharedLockMaker(const TPyApi& AApi, bool AAnyProcessor,
                                                        PyInterpreterState* AMain) {
  return std::make_unique<TSharedLockMaker>(AApi, AAnyProcessor, AMain);
}

std::unique_ptr<APyInterpreterMaker> NewOwnLockMaker(const TPyApi& AApi) {
  return std::make_unique<TOwnLockMaker>(AApi);
}

}  // namespace ostrel
