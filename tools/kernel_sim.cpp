// kernel-sim: plays the kernel on a TCP port (127.0.0.1 unless told) for tests, demos
// and the soak. It answers registration and identity queries and state queries (from a
// table), prints every frame it receives decoded, and sends script events and frames
// given as commands on standard input or in a command file; a load mode counts
// script-done replies; timed commands play a schedule of misbehaviours.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include "link/ansi_text.h"
#include "link/kivo_msg.h"
#include "tools/kernel_events.h"
#include "tools/kernel_peer.h"
#include "tools/traffic_record.h"

using namespace ostrel;

namespace {

// Serialises output from the command thread, the serving thread's callbacks and the signal thread.
std::mutex gOut;

// endl flushes each line, so a reader on a pipe sees it at once.
void Print(const std::string& ALine) {
  std::lock_guard lock(gOut);
  std::cout << ALine << std::endl;
}

const char* const kUsage =
    "usage: kernel-sim [--port N] [--listen ADDR] [--concurrent] [--kind K] [--commands FILE]\n"
    "                  [--states FILE] [--piece N] [--port-file FILE] [--quiet-nop] [--quiet]\n"
    "                  [--seed S] [--receive-buffer KB]\n"
    "  --port N        port to listen on; 0 or absent: any free port\n"
    "  --listen ADDR   IPv4 address to listen on (default 127.0.0.1)\n"
    "  --concurrent    serve several connections at once: frames go to the newest, older\n"
    "                  ones are read until the server closes them\n"
    "  --quiet         print no frames and no sent events, and keep no frames (long runs);\n"
    "                  accepted connections and registrations are still printed\n"
    "  --seed S        seed of the garbage and bigframe contents (default 1)\n"
    "  --receive-buffer KB\n"
    "                  receive buffer of each connection (default: the system's, which\n"
    "                  grows to megabytes)\n"
    "  --kind K        application kind sent in REGISTER_REPLY (default 11; -1: none)\n"
    "  --commands F    read commands from F before standard input\n"
    "  --states F      state table: lines \"QUERY CUSTNUM ANSWER...\" as for the state command\n"
    "  --piece N       script pieces of at most N bytes (default 1000)\n"
    "  --port-file F   write the port chosen to F once listening\n"
    "  --quiet-nop     do not print NOP_QUERY frames\n"
    "commands (frames go to the current connection):\n"
    "  xdev FILE [NAME=VALUE...]        script pieces (1536) and a SCRIPT notice\n"
    "  xdev2 ID FILE [NAME=VALUE...]    script id and pieces (1577) and a SCRIPT_EX notice\n"
    "                                   (--concurrent: only to a connection whose\n"
    "                                   registration was answered)\n"
    "  contactid FILE [NAME=VALUE...]   script pieces (1536) and a CONTACT_ID notice;\n"
    "                                   quote a value with blanks: \"Msg=12 34 18 11 31 01 01 5C\"\n"
    "  notice XML                       a code-36 notice with XML compressed\n"
    "  block CODE SIZE TEXT             a frame with TEXT compressed and SIZE announced\n"
    "  state QUERY CUSTNUM ANSWER[,ANSWER...]\n"
    "                                   answer QUERY (CUSTSTATE... or 1589...) for CUSTNUM,\n"
    "                                   the answers in turn, the last repeated; an ANSWER is\n"
    "                                   VALUE, withhold (or -: see the query, never answer),\n"
    "                                   and either may end in @MS: the answer after MS ms\n"
    "  load N RATE FILE [NAME=VALUE...] N numbered XDEV2 events at RATE per second, then\n"
    "                                   wait for their script-done replies and count them\n"
    "  waitframe CODE COUNT [MS]        wait until COUNT frames of CODE have come in all\n"
    "  waitreg [COUNT] [MS]             wait until COUNT registrations have been answered\n"
    "  send CODE [HEX...]   frame with the payload given as hex bytes\n"
    "  text CODE TEXT       frame whose payload is TEXT (Windows-1251)\n"
    "  register KIND        REGISTER_REPLY with KIND\n"
    "  nopreply [TEXT]      NOP_REPLY (registration refused) with TEXT\n"
    "  whois                WHOIS_QUERY\n"
    "  drop                 close the current connection\n"
    "  hangup               close the sending side of the current connection and read it\n"
    "                       until the server closes it (nothing it sent is lost)\n"
    "  reading on|off       read the server's frames, or stop reading them (a stalled kernel)\n"
    "  garbage N            N frames the server cannot use: random notices (36), notices\n"
    "                       announcing a huge size, frames of an unknown code\n"
    "  bigframe MB          one frame of MB MiB the server reads and drops\n"
    "  report FILE          write the traffic record: frames by code, numbered events and\n"
    "                       their connections, script-done reports, registrations\n"
    "  play FILE            run the commands of FILE, a schedule: its times (at) count\n"
    "                       from now. A soak's misbehaviours come as such a file (written\n"
    "                       by scripts/soak from its seed), not as weights given here\n"
    "  at SECONDS           wait until SECONDS after the start of the program or of the\n"
    "                       schedule played (a schedule is a file of commands, each timed\n"
    "                       by an \"at\" line before it; scripts/soak writes them from a\n"
    "                       seed)\n"
    "  connected [MS]       wait for the server to connect (default 10000 ms)\n"
    "  wait MS              pause\n"
    "  echo TEXT            print TEXT\n"
    "  quit                 end\n";

// The whole file as bytes; a failure to open throws, and RunCommand prints it as an error.
std::string ReadFile(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + APath);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// NAME=VALUE words; a word in double quotes may contain blanks.
TNoticeFields ReadFields(std::istringstream& AIn) {
  // std::quoted strips the quotes, so "Msg=12 34" is one word. The word splits at its first '=',
  // so A=b=c gives name A and value b=c. An empty value is allowed.
  TNoticeFields fields;
  std::string word;
  while (AIn >> std::quoted(word)) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) throw std::runtime_error("not NAME=VALUE: " + word);
    fields.emplace_back(word.substr(0, eq), word.substr(eq + 1));
  }
  return fields;
}

// The query code of a name (CUSTSTATE...) or a number.
uint16_t QueryCode(const std::string& AName) {
  // Only requests with a non-empty answer name count; a query matches either that name or its
  // decimal code, and the first match wins.
  for (const TKernelRequest& request : kKernelRequests)
    if (!request.fAnswer.empty() &&
        (request.fAnswer == AName || std::to_string(request.fCode) == AName))
      return request.fCode;
  throw std::runtime_error("unknown query: " + AName);
}

// The answers are read as one word, so a comma list must hold no blanks.
void SetStateLine(TKernelSim& ASim, std::istringstream& AIn) {
  std::string query, custNum, answers;
  if (!(AIn >> query >> custNum >> answers))
    throw std::runtime_error("state QUERY CUSTNUM ANSWER[,ANSWER...]");
  ASim.SetStates(QueryCode(query), custNum, ParseStateAnswers(answers));
}

// Shared by every command. fRandom is seeded from --seed, so garbage and bigframe contents repeat
// for a seed. fStart is the base of "at" and is reset by play. Load ids start at 100000.
struct TSimContext {
  TKernelPeer& fPeer;
  TKernelSim& fSim;
  TTrafficRecord& fRecord;
  bool fQuiet = false;
  bool fConcurrent = false;
  std::mt19937 fRandom;
  std::chrono::steady_clock::time_point fStart = std::chrono::steady_clock::now();
  std::atomic<int32_t> fNextLoadId{100000};
};

// Frames the server reads and throws away: undecodable notices, notices whose block
// announces 1 GiB, unknown codes.
bool SendGarbage(TSimContext& ACtx, int ACount) {
  // Stops at the first failed send. Kinds cycle by i % 3, so garbage 4 sends a raw notice, a
  // notice announcing 1 GiB (1 << 30), code 4242, then a raw notice again. Each body is 1 to 4000
  // random bytes.
  bool sent = true;
  for (int i = 0; i < ACount && sent; ++i) {
    std::string junk(std::uniform_int_distribution<size_t>(1, 4000)(ACtx.fRandom), '\0');
    // Only the low byte of each 32-bit random value is kept.
    for (char& c : junk) c = static_cast<char>(ACtx.fRandom());
    switch (i % 3) {
      case 0: sent = ACtx.fPeer.SendFrame(kKivoXmlNotice, junk); break;
      case 1: sent = ACtx.fPeer.SendFrame(kKivoXmlNotice, CompressBlock(junk, 1 << 30)); break;
      default: sent = ACtx.fPeer.SendFrame(4242, junk); break;
    }
  }
  return sent;
}

// A large frame: a notice whose announced size is refused at once, or an unknown code.
bool SendBigFrame(TSimContext& ACtx, int AMegabytes) {
  // One random bit picks the code.
  const uint16_t code = ACtx.fRandom() % 2 ? kKivoXmlNotice : 4243;
  // MB << 20 bytes of 'x'; the bigframe command clamps MB to 1..60.
  return ACtx.fPeer.SendFrame(code, std::string(static_cast<size_t>(AMegabytes) << 20, 'x'));
}

// With several connections, sent only where the server is registered, as a kernel
// does: an unregistered server drops events. Recorded with the connection it went over.
bool SendNumberedEvent(TSimContext& ACtx, int32_t AId, const std::string& AScript,
                       const TNoticeFields& AFields) {
  // The target is read before and after the send. If a new connection replaced it meanwhile, the
  // event is recorded with connection 0, since it is unknown which one carried it.
  const int32_t before = ACtx.fPeer.CurrentConnection();
  // In concurrent mode the event is recorded as unsent when there is no target, or when the target
  // is not the connection whose registration was answered.
  if (ACtx.fConcurrent && (before == 0 || ACtx.fSim.RegisteredConnection() != before)) {
    ACtx.fRecord.OnUnsent(AId);
    return false;
  }
  const bool sent = ACtx.fSim.SendXdev2(AId, AScript, AFields);
  const int32_t after = ACtx.fPeer.CurrentConnection();
  if (sent) ACtx.fRecord.OnEvent(AId, before == after ? after : 0);
  return sent;
}

// Copies every frame on each call. Under --quiet no frames are kept, so the count stays 0.
size_t CountFrames(const TKernelPeer& APeer, uint16_t ACode) {
  size_t n = 0;
  for (const TPeerFrame& f : APeer.Frames()) n += f.fCode == ACode ? 1 : 0;
  return n;
}

void RunLoad(TSimContext& ACtx, std::istringstream& AIn) {
  int count = 0;
  double rate = 0;
  std::string file;
  // N and RATE must be positive and FILE present; fields may follow.
  if (!(AIn >> count >> rate >> file) || count <= 0 || rate <= 0)
    throw std::runtime_error("load N RATE FILE");
  const TNoticeFields fields = ReadFields(AIn);
  const std::string script = ReadFile(file);
  // Replies already counted before this load, so the wait targets earlier replies plus those sent
  // now.
  const size_t doneBefore = ACtx.fSim.Done().size();
  // fetch_add reserves the block firstId .. firstId + count - 1 for this load alone.
  const int32_t firstId = ACtx.fNextLoadId.fetch_add(count);
  const auto start = std::chrono::steady_clock::now();
  const auto period = std::chrono::duration<double>(1.0 / rate);
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    // Each send is timed from start, so delays do not pile up; at rate 4 the period is 0.25 s and
    // event 10 goes out 2.5 s after start.
    std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::nanoseconds>(period * i));
    sent += ACtx.fSim.SendXdev2(firstId + i, script, fields) ? 1 : 0;
  }
  const auto sentAt = std::chrono::steady_clock::now();
  // The planned sending time; with N = 100 at rate 10 that is 10 s, and the wait below allows 60 +
  // 10 = 70 s.
  const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(period * count);
  // The wait's result is not checked; the count below reports whatever replies came.
  ACtx.fSim.WaitDone(doneBefore + static_cast<size_t>(sent), std::chrono::seconds(60) + patience);
  const auto end = std::chrono::steady_clock::now();
  int done = 0, ok = 0;
  // Only ids of this load are counted, and replies with status 1 separately.
  for (const auto& [id, status] : ACtx.fSim.Done()) {
    if (id < firstId || id >= firstId + count) continue;
    ++done;
    ok += status == 1 ? 1 : 0;
  }
  auto ms = [](auto d) { return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  Print("load: sent " + std::to_string(sent) + "/" + std::to_string(count) + " in " + ms(sentAt - start) +
        " ms, script-done " + std::to_string(done) + " (status 1: " + std::to_string(ok) + ") after " +
        ms(end - start) + " ms");
}

// Only control bytes below 0x20 other than tab, CR and LF fail; bytes of 0x80 and above pass as
// Windows-1251 text.
bool IsPrintable(const std::string& AText) {
  for (unsigned char c : AText)
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

// At most ALimit bytes as "XX " each, then "..." if more remain. buf holds two digits, a blank and
// the terminator.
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

// A description from DescribeRequest wins. Otherwise a registration query or identity reply is
// shown as its 16-bit kind plus text, other text as converted text, and anything else as its first
// 64 bytes in hex.
std::string Describe(const TPeerFrame& AFrame) {
  const std::string& p = AFrame.fPayload;
  const std::string request = DescribeRequest(AFrame.fCode, p);
  if (!request.empty()) return "recd " + request;
  std::string line = "recd " + KindName(AFrame.fCode) + " len=" + std::to_string(p.size());
  if (p.empty()) return line;
  if ((AFrame.fCode == kKivoRegisterQuery || AFrame.fCode == kKivoWhoisReply) && p.size() >= 2) {
    const unsigned kind = DecodeFixed16(p.data());
    return line + ": kind=" + std::to_string(kind) + " \"" + AnsiToUtf8(p.substr(2)) + "\"";
  }
  if (IsPrintable(p)) return line + ": \"" + AnsiToUtf8(p) + "\"";
  return line + ": " + Hex(p, 64);
}

// Each token is read in base 16. A non-hex token makes stoul throw, which RunCommand prints;
// values above 0xFF keep only their low byte.
std::string ParseHex(std::istringstream& AIn) {
  std::string bytes, token;
  while (AIn >> token) bytes += static_cast<char>(std::stoul(token, nullptr, 16));
  return bytes;
}

// The rest of the line with one leading blank dropped; any further blanks stay.
std::string Rest(std::istringstream& AIn) {
  std::string rest;
  std::getline(AIn, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  return rest;
}

// Runs one command line; false for quit.
bool RunCommand(TSimContext& ACtx, const std::string& ALine) {
  TKernelPeer& APeer = ACtx.fPeer;
  std::istringstream in(ALine);
  std::string cmd;
  // A blank line or a first word starting with '#' is a comment.
  if (!(in >> cmd) || cmd[0] == '#') return true;
  // Stays true for commands that send nothing, so they print no "not sent".
  bool sent = true;
  if (cmd == "quit") return false;
  try {
    if (cmd == "xdev") {
      std::string file;
      in >> file;
      sent = ACtx.fSim.SendXdev(ReadFile(file), ReadFields(in));
    } else if (cmd == "xdev2") {
      // Without an id, -1 is sent.
      int32_t id = -1;
      std::string file;
      in >> id >> file;
      sent = SendNumberedEvent(ACtx, id, ReadFile(file), ReadFields(in));
    } else if (cmd == "contactid") {
      std::string file;
      in >> file;
      sent = ACtx.fSim.SendContactId(ReadFile(file), ReadFields(in));
    } else if (cmd == "notice") {
      sent = ACtx.fSim.SendNotice(Rest(in));
    } else if (cmd == "block") {
      unsigned code = 0;
      int32_t size = 0;
      in >> code >> size;
      // The text is converted to Windows-1251, then compressed with SIZE announced as its size.
      sent = APeer.SendFrame(static_cast<uint16_t>(code), CompressBlock(Utf8ToAnsi(Rest(in)), size));
    } else if (cmd == "state") {
      SetStateLine(ACtx.fSim, in);
    } else if (cmd == "load") {
      RunLoad(ACtx, in);
    } else if (cmd == "waitframe") {
      // A missing trailing word leaves its default: one frame within 30 s.
      unsigned code = 0;
      size_t count = 1;
      int ms = 30000;
      in >> code >> count >> ms;
      // Polls the stored frames every 20 ms; a time-out only prints and the commands go on.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (CountFrames(APeer, static_cast<uint16_t>(code)) < count &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (CountFrames(APeer, static_cast<uint16_t>(code)) < count)
        Print("waitframe: time-out waiting for " + std::to_string(count) + " x " +
              KindName(static_cast<uint16_t>(code)));
    } else if (cmd == "waitreg") {
      size_t count = 1;
      int ms = 30000;
      in >> count >> ms;
      if (!ACtx.fSim.WaitRegistered(count, std::chrono::milliseconds(ms)))
        Print("waitreg: time-out waiting for registration " + std::to_string(count));
    } else if (cmd == "echo") {
      Print(Rest(in));
    } else if (cmd == "send") {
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
      // Without a kind, 11 is sent.
      sent = APeer.SendFrame(kKivoRegisterReply, WordBytes(static_cast<uint16_t>(kind)));
    } else if (cmd == "nopreply") {
      sent = APeer.SendFrame(kKivoNopReply, Utf8ToAnsi(Rest(in)));
    } else if (cmd == "whois") {
      sent = APeer.SendFrame(kKivoWhoisQuery, "");
    } else if (cmd == "connected") {
      int ms = 10000;
      in >> ms;
      // Returns early, so neither "sent" nor "not sent" follows.
      Print(APeer.WaitConnected(std::chrono::milliseconds(ms)) ? "connected" : "not connected");
      return true;
    } else if (cmd == "drop") {
      APeer.DropConnection();
    } else if (cmd == "hangup") {
      APeer.HangUp();
    } else if (cmd == "reading") {
      std::string how;
      in >> how;
      // Any word but "off", or none, turns reading on.
      APeer.SetReading(how != "off");
    } else if (cmd == "garbage") {
      int count = 1;
      in >> count;
      sent = SendGarbage(ACtx, count);
    } else if (cmd == "bigframe") {
      int megabytes = 4;
      in >> megabytes;
      sent = SendBigFrame(ACtx, std::clamp(megabytes, 1, 60));
    } else if (cmd == "report") {
      const std::string path = Rest(in);
      Print(ACtx.fRecord.Write(path) ? "report " + path : "error: cannot write " + path);
    } else if (cmd == "play") {
      // fStart is reset, so the schedule's "at" lines count from now and later ones still count
      // from that reset. A quit in the schedule ends the whole program, and an error inside it is
      // printed by the nested call, which goes on to the next line.
      const std::string path = Rest(in);
      std::ifstream schedule(path);
      if (!schedule) throw std::runtime_error("cannot open " + path);
      ACtx.fStart = std::chrono::steady_clock::now();
      std::string line;
      while (std::getline(schedule, line))
        if (!RunCommand(ACtx, line)) return false;
      Print("played " + path);
    } else if (cmd == "at") {
      double seconds = 0;
      in >> seconds;
      // A time already past returns at once.
      std::this_thread::sleep_until(
          ACtx.fStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds)));
    } else if (cmd == "wait") {
      int ms = 0;
      in >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else {
      Print("unknown command: " + cmd);
      return true;
    }
  } catch (const std::exception& E) {
    Print("error: " + std::string(E.what()));
    return true;
  }
  // "not sent" unless quiet; "sent" echoes only the four event commands.
  if (!sent) {
    if (!ACtx.fQuiet) Print("not sent: no connection");
  } else if (!ACtx.fQuiet &&
             (cmd == "xdev" || cmd == "xdev2" || cmd == "contactid" || cmd == "notice")) {
    Print("sent " + ALine);
  }
  return true;
}

}  // namespace

// SIGINT and SIGTERM end the simulator from any state, also after its input ended.
void HandleSignalsOnAThread() {
  // The mask is set before any other thread exists, so every later thread inherits it and only the
  // sigwait below receives SIGINT and SIGTERM. main therefore calls this before Start.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    {
      // Taking gOut lets a line being printed finish before the flush.
      std::lock_guard lock(gOut);
      std::cout.flush();
    }
    // _exit ends with code 0 without destructors or peer.Stop.
    _exit(0);
  }).detach();
}

int main(int argc, char** argv) {
  TKernelPeer::TOptions options;
  std::string commandFile, statesFile, portFile;
  size_t pieceSize = 1000;
  bool quietNop = false;
  bool quiet = false;
  uint32_t seed = 1;
  // An option missing its value, or any unknown word, prints the usage to standard error and exits
  // with 2.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--port" && hasValue) {
      options.fPort = static_cast<uint16_t>(std::stoi(argv[++i]));
    } else if (arg == "--kind" && hasValue) {
      options.fRegisterKind = std::stoi(argv[++i]);
    } else if (arg == "--commands" && hasValue) {
      commandFile = argv[++i];
    } else if (arg == "--states" && hasValue) {
      statesFile = argv[++i];
    } else if (arg == "--port-file" && hasValue) {
      portFile = argv[++i];
    } else if (arg == "--piece" && hasValue) {
      pieceSize = static_cast<size_t>(std::stoul(argv[++i]));
    } else if (arg == "--quiet-nop") {
      quietNop = true;
    } else if (arg == "--listen" && hasValue) {
      options.fAddress = argv[++i];
    } else if (arg == "--concurrent") {
      options.fConcurrent = true;
    } else if (arg == "--quiet") {
      // Quiet also stops the peer keeping frames, so waitframe cannot count them.
      quiet = true;
      options.fKeepFrames = false;
    } else if (arg == "--receive-buffer" && hasValue) {
      // Given in KB; 64 becomes 65536 bytes.
      options.fReceiveBuffer = std::stoi(argv[++i]) * 1024;
    } else if (arg == "--seed" && hasValue) {
      seed = static_cast<uint32_t>(std::stoul(argv[++i]));
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;  // asked for: standard output, so that it pages and greps
      return 0;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  HandleSignalsOnAThread();
  // The simulator answers registrations itself, so that waitreg knows the reply is out.
  const int32_t registerKind = options.fRegisterKind;
  options.fRegisterKind = -1;
  TKernelPeer peer(options);
  TKernelSim sim(peer, pieceSize);
  sim.AnswerRegistration(registerKind);
  TTrafficRecord record;
  // fStart defaults to now, so "at" outside a schedule counts from program start.
  TSimContext ctx{peer, sim, record, quiet, options.fConcurrent, std::mt19937(seed)};
  if (!statesFile.empty()) {
    std::ifstream states(statesFile);
    if (!states) {
      std::cerr << "kernel-sim: cannot open " << statesFile << std::endl;
      return 1;
    }
    std::string line;
    // Blank and '#' lines are skipped; any bad line ends the program with 1.
    while (std::getline(states, line)) {
      std::istringstream in(line);
      if (line.empty() || line[0] == '#') continue;
      try {
        SetStateLine(sim, in);
      } catch (const std::exception& E) {
        std::cerr << "kernel-sim: " << statesFile << ": " << E.what() << std::endl;
        return 1;
      }
    }
  }
  // Both callbacks are set before Start, so the first connection and frame are seen. They run on
  // the serving thread, and Print's lock keeps their lines whole.
  peer.SetOnAccept([&record](int32_t AConnection, const std::string& AFrom) {
    record.OnAccept(AConnection, AFrom);
    Print("accepted " + WallClock() + " " + std::to_string(AConnection) + " " + AFrom);
  });
  // The record sees each frame first, then it is printed, then the simulator's replies; under
  // quiet none of these lines print, and lines starting with "request " never do.
  peer.SetOnFrame([&sim, &record, quietNop, quiet](const TPeerFrame& AFrame) {
    const std::string registered = record.OnFrame(AFrame);
    if (!registered.empty()) Print(registered);
    if (!quiet && !(quietNop && AFrame.fCode == kKivoNopQuery)) Print(Describe(AFrame));
    for (const std::string& line : sim.OnFrame(AFrame))
      if (!quiet && line.rfind("request ", 0) != 0) Print("     " + line);
  });
  try {
    peer.Start();
  } catch (const std::exception& E) {
    std::cerr << "kernel-sim: " << E.what() << std::endl;
    return 1;
  }
  Print("listening " + options.fAddress + ":" + std::to_string(peer.Port()));
  if (!portFile.empty()) {
    // Written whole under a temporary name, so a reader never sees half a number.
    const std::string tmp = portFile + ".tmp";
    std::ofstream(tmp) << peer.Port() << "\n";
    // rename replaces the name in one step on the same file system.
    std::rename(tmp.c_str(), portFile.c_str());
  }
  std::ifstream file;
  if (!commandFile.empty()) {
    file.open(commandFile);
    if (!file) {
      std::cerr << "kernel-sim: cannot open " << commandFile << std::endl;
      return 1;
    }
  }
  // The command file is read first, then standard input after it.
  std::istream& in = commandFile.empty() ? std::cin : file;
  std::string line;
  bool quit = false;
  while (!quit && std::getline(in, line)) quit = !RunCommand(ctx, line);
  if (!quit && !commandFile.empty()) {
    while (!quit && std::getline(std::cin, line)) quit = !RunCommand(ctx, line);
  }
  // Input ended without quit: keep serving until a signal ends the process.
  while (!quit) pause();
  peer.Stop();
  return 0;
}
