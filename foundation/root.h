// The process root: names and folders of the process, the per-process temporary
// folder, the silent/strict switches, deferred initialisations, the module lifecycle
// with the orderly exit path, the main-thread work queue, and the fatal stop.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace ostrel {

// --- names and folders (paths use "/"; folders returned without trailing "/"
// unless stated) ---
const std::string& ExeName();      // "ss"
const std::string& ExeBaseName();  // "ss"
std::string ExePath();             // full path of the executable
const std::string& StartDir();
std::string TempRoot();            // <system temp>/Ostrel/ss
// Prepares the process temporary folder when needed and returns it with a
// trailing "/". Raises Exception "Failed to access temp folder '<dir>'".
std::string ProcessTempDir();
// Process ids of earlier processes whose temporary folders this start found left
// behind and removed: they ended without the orderly exit path (killed, crashed, or
// ended by a script).
std::vector<uint32_t> EndedWithoutExitPath();
// Why the usual temporary root was refused and which private folder serves instead;
// "" when it is in use.
std::string TempRootWarning();

bool IsSilent();
bool IsStrict();
uint32_t ProcessId();
std::string UserName();

// --- deferred initialisations: run once from Startup, highest priority first ---
using TDeferEventHandler = std::function<void()>;
void DeferInitialization(const std::string& ATitle, TDeferEventHandler AHandler,
                         int32_t APriority);
void FlushDeferInitialization();

// --- the root module's own lifecycle (registered first by the program entry) ---
// Reads the names, folders and the SILENT/STRICT switches (upper case only) and
// registers the deferred "Ostrel" preparation of the process temporary folder. The
// calling thread becomes the main thread of the work queue.
void InitializeRoot();
// Releases the keep-temp file and deletes the process temporary folder.
void FinalizeRoot();

// --- module lifecycle ---
// A module registers at program start (in a fixed order from main); finalisers run
// in reverse order on the orderly exit path.
void RegisterModule(const std::string& AName, std::function<void()> AInit,
                    std::function<void()> AFinal);
void InitializeModules();  // runs every registered AInit in order
void SetExitHook(std::function<void()> AHook);
// The orderly exit path: exit hook, module finalisation in reverse order, flush,
// _exit(ACode). Safe from any thread; a second caller waits for the first.
[[noreturn]] void OrderlyExit(int ACode);

// --- main-thread work queue ---
// Runs AWork on the main thread (serviced by the main loop at most 100 ms apart).
// With AWait the caller blocks until the work has run (or the process is ending).
void RunOnMainThread(std::function<void()> AWork, bool AWait);
// Called by the main loop: waits up to ATimeoutMs for queued work and runs it.
void ServiceMainThreadQueue(int ATimeoutMs);
bool IsMainThread();

// --- fatal stop ---
using TErrorReportProc = std::function<void(const std::string&)>;
void SetErrorReport(TErrorReportProc AProc);  // empty callable removes it
using TFatalHook = std::function<bool(const std::string&)>;
// Reports E (to the error report, the hook, or the fatal file) and ends the process
// through OrderlyExit with 255 or the code an EReturnException carries.
[[noreturn]] void FatalStop(const std::exception& E, const std::string& ALocation,
                            const std::string& ADetail = "", TFatalHook AHook = {});
// The stack trace FatalStop adds to its texts.
std::string StackTrace();  // glibc backtrace, "" when unavailable

}  // namespace ostrel
