// What the running process knows of itself from the operating system: its executable,
// its temporary folder, its id and its user. The process root reads these at start.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

// $TMPDIR when set and not empty, else "/tmp"; without trailing "/".
std::string SystemTempDir();
// Full path of the running executable ("" when it cannot be read).
std::string ExecutablePath();
uint32_t CurrentProcessId();
// Account name of the effective user; the environment variable "USER" when empty.
std::string CurrentUserName();

}  // namespace ostrel
