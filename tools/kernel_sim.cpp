// kernel-sim: plays the kernel on a TCP port of 127.0.0.1 for tests and demos. It
// answers registration and identity queries, prints every frame it receives, and
// sends frames given as commands on standard input or in a command file.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "link/ansi_text.h"
#include "link/kivo_msg.h"
#include "tools/kernel_peer.h"

using namespace ostrel;

namespace {

std::mutex gOut;

void Print(const std::string& ALine) {
  std::lock_guard lock(gOut);
  std::cout << ALine << std::endl;
}

const char* const kUsage =
    "usage: kernel-sim [--port N] [--kind K] [--commands FILE]\n"
    "  --port N       port to listen on (127.0.0.1); 0 or absent: any free port\n"
    "  --kind K       application kind sent in REGISTER_REPLY (default 11; -1: none)\n"
    "  --commands F   read commands from F instead of standard input\n"
    "commands:\n"
    "  send CODE [HEX...]   frame with the payload given as hex bytes\n"
    "  text CODE TEXT       frame whose payload is TEXT (Windows-1251)\n"
    "  register KIND        REGISTER_REPLY with KIND\n"
    "  nopreply [TEXT]      NOP_REPLY (registration refused) with TEXT\n"
    "  whois                WHOIS_QUERY\n"
    "  drop                 close the current connection\n"
    "  wait MS              pause\n"
    "  quit                 end\n";

bool IsPrintable(const std::string& AText) {
  for (unsigned char c : AText)
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

std::string Hex(const std::string& ABytes, size_t ALimit) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < ABytes.size() && i < ALimit; ++i) {
    std::snprintf(buf, sizeof(buf), "%02X ", static_cast<unsigned char>(ABytes[i]));
    out += buf;
  }
  if (ABytes.size() > ALimit) out += "...";
  return out;
}

std::string Describe(const TPeerFrame& AFrame) {
  const std::string& p = AFrame.fPayload;
  std::string line = "recd " + KindName(AFrame.fCode) + " len=" + std::to_string(p.size());
  if (p.empty()) return line;
  if ((AFrame.fCode == 5 || AFrame.fCode == 11) && p.size() >= 2) {
    const unsigned kind = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8;
    return line + ": kind=" + std::to_string(kind) + " \"" + AnsiToUtf8(p.substr(2)) + "\"";
  }
  if (IsPrintable(p)) return line + ": \"" + AnsiToUtf8(p) + "\"";
  return line + ": " + Hex(p, 64);
}

std::string ParseHex(std::istringstream& AIn) {
  std::string bytes, token;
  while (AIn >> token) bytes += static_cast<char>(std::stoul(token, nullptr, 16));
  return bytes;
}

std::string Rest(std::istringstream& AIn) {
  std::string rest;
  std::getline(AIn, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return rest;
}

// Runs one command line; false for quit.
bool RunCommand(TKernelPeer& APeer, const std::string& ALine) {
  std::istringstream in(ALine);
  std::string cmd;
  if (!(in >> cmd) || cmd[0] == '#') return true;
  bool sent = true;
  if (cmd == "quit") return false;
  if (cmd == "send") {
    unsigned code = 0;
    in >> code;
    sent = APeer.SendFrame(static_cast<uint16_t>(code), ParseHex(in));
  } else if (cmd == "text") {
    unsigned code = 0;
    in >> code;
    sent = APeer.SendFrame(static_cast<uint16_t>(code), Utf8ToAnsi(Rest(in)));
  } else if (cmd == "register") {
    int kind = 11;
    in >> kind;
    sent = APeer.SendFrame(6, WordBytes(static_cast<uint16_t>(kind)));
  } else if (cmd == "nopreply") {
    sent = APeer.SendFrame(2, Utf8ToAnsi(Rest(in)));
  } else if (cmd == "whois") {
    sent = APeer.SendFrame(10, "");
  } else if (cmd == "drop") {
    APeer.DropConnection();
  } else if (cmd == "wait") {
    int ms = 0;
    in >> ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  } else {
    Print("unknown command: " + cmd);
    return true;
  }
  if (!sent) Print("not sent: no connection");
  return true;
}

}  // namespace

// SIGINT and SIGTERM end the simulator from any state, also after its input ended.
void HandleSignalsOnAThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    {
      std::lock_guard lock(gOut);
      std::cout.flush();
    }
    _exit(0);
  }).detach();
}

int main(int argc, char** argv) {
  TKernelPeer::TOptions options;
  std::string commandFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--port" && hasValue) {
      options.fPort = static_cast<uint16_t>(std::stoi(argv[++i]));
    } else if (arg == "--kind" && hasValue) {
      options.fRegisterKind = std::stoi(argv[++i]);
    } else if (arg == "--commands" && hasValue) {
      commandFile = argv[++i];
    } else {
      std::cerr << kUsage;
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  HandleSignalsOnAThread();
  TKernelPeer peer(options);
  peer.SetOnFrame([](const TPeerFrame& AFrame) { Print(Describe(AFrame)); });
  try {
    peer.Start();
  } catch (const std::exception& E) {
    std::cerr << "kernel-sim: " << E.what() << std::endl;
    return 1;
  }
  Print("listening 127.0.0.1:" + std::to_string(peer.Port()));
  std::ifstream file;
  if (!commandFile.empty()) {
    file.open(commandFile);
    if (!file) {
      std::cerr << "kernel-sim: cannot open " << commandFile << std::endl;
      return 1;
    }
  }
  std::istream& in = commandFile.empty() ? std::cin : file;
  std::string line;
  bool quit = false;
  while (!quit && std::getline(in, line)) quit = !RunCommand(peer, line);
  if (!quit && !commandFile.empty()) {
    while (!quit && std::getline(std::cin, line)) quit = !RunCommand(peer, line);
  }
  // Input ended without quit: keep serving until a signal ends the process.
  while (!quit) pause();
  peer.Stop();
  return 0;
}
