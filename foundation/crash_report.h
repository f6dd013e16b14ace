// The last word of a process that a fatal signal ends: a short report of the signal,
// the thread's run and the active runs, in a fatal file of the working folder (named
// as the fatal stop names its files) and a line on standard error.
#pragma once

#include <cstdint>

namespace ostrel {

// Installs the handlers of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT; call once the
// working folder is settled. Later calls only refresh the report's file name.
void InstallCrashReport();

// The calling thread starts or ends run ARun (script number AScript, -1 for none).
void CrashNoteRunBegins(int32_t ARun, int32_t AScript);
void CrashNoteRunEnds(int32_t ARun);

}  // namespace ostrel
