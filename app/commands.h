// The operator's commands of the script server (quit, info, version, build, config,
// hosts, reinit, log, uptime, preserve, module) in the console's command table, and
// the console through which the application shell prints and starts the reader.
#pragma once

namespace ostrel {

// "preserve" and "module"; registered by Startup in every run mode.
void RegisterModuleCommands();
// The other commands; registered after Startup in console mode.
void RegisterAppCommands();

// Module "Ostrel.IO.Console": initialises the console (switches, the deferred "?")
// and makes it the application shell's console; finalisation stops the reader.
void InitializeAppConsole();
void FinalizeAppConsole();

}  // namespace ostrel
