// The command-line help printed by the key "help": every key and switch the program
// takes, one line each, in Russian like the rest of the operator texts.
#pragma once

#include <string>

namespace ostrel {

std::string CommandLineHelp();

}  // namespace ostrel
