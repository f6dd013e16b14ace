// Exit codes of a start that cannot succeed, so that a supervisor tells them from a
// crash and does not start the server again for ever (sysexits.h values).
#pragma once

namespace ostrel {

constexpr int kExitNoPython = 69;          // EX_UNAVAILABLE: no Python can be loaded
constexpr int kExitInstanceRunning = 73;   // EX_CANTCREAT: the instance lock is taken
constexpr int kExitConfigLoad = 78;        // EX_CONFIG: the configuration cannot be loaded

}  // namespace ostrel
