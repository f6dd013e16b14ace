#include "kivo/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include "kivo/kivo.h"
#include "kivo/notifier.h"

namespace ostrel::kivo {

namespace {

// A write buffer that once held a huge frame is not kept for small ones.
constexpr std::size_t kKeptWriteCapacity = 4u << 20;
// A frame missing at least this much is read into place rather than via fReadBuffer.
constexpr std::size_t kDirectReadMin = 8192;

}  // namespace

Connection::Connection(asio::io_context& AIo, Notifier& ANotifier, std::uintptr_t AHandle,
                       std::string AHost, std::uint16_t APort, std::size_t AReadSize)
    : fIo(AIo),
      fNotifier(ANotifier),
      fHandle(AHandle),
      fHost(std::move(AHost)),
      fPort(APort),
      fSocket(AIo),
      fResolver(AIo),
      fTimer(AIo),
      fReadBuffer(AReadSize),
      fStallTimer(AIo) {}

void Connection::Start() {
  asio::post(fIo, [self = shared_from_this()] {
    if (self->fState != TState::Stopped) self->Attempt();
  });
}

void Connection::Stop() {
  {
    std::lock_guard lock(fSendMutex);
    fStopped = true;
    fOnline = false;
    fSocketFd = -1;
  }
  fSendRoom.notify_all();
  asio::post(fIo, [self = shared_from_this()] { self->Halt(); });
}

void Connection::Close() {
  Stop();
  // Queued after Stop's Halt: once it has run, the record is complete.
  std::promise<void> halted;
  asio::post(fIo, [&halted] { halted.set_value(); });
  halted.get_future().wait();
}

void Connection::Halt() {
  {
    std::lock_guard lock(fSendMutex);
    fWriteScheduled = false;
    NoteDiscarded();
    fPending.clear();
    fPendingFrames.clear();
    fReserveUsed = 0;
  }
  fState = TState::Stopped;
  CloseSocket();
  fTimer.cancel();
  fStallTimer.cancel();
}

void Connection::SetSendTimeout(std::chrono::milliseconds ATimeout) {
  fSendTimeoutMs = ATimeout.count();
  // Senders already waiting keep the limit they started with.
  asio::post(fIo, [self = shared_from_this()] {
    if (self->fWriteInFlight) self->ArmStallTimer();
  });
}

std::int32_t Connection::Send(const char* AData, std::size_t ALength, std::int64_t AWaitMs,
                             bool AReserve) {
  std::unique_lock lock(fSendMutex);
  const bool reserve = AReserve && ALength <= KIVO_RESERVE_FRAME;
  const auto room = [this, reserve, ALength] {
    return !fOnline || fPending.size() < kSendHighWater ||
           (reserve && fReserveUsed + ALength <= KIVO_SEND_RESERVE_SIZE);
  };
  if (!room()) {
    const std::int64_t timeout = AWaitMs < 0 ? fSendTimeoutMs.load() : AWaitMs;
    if (AWaitMs == 0) return KIVO_ERROR_FULL;
    if (timeout == 0)
      fSendRoom.wait(lock, room);
    else if (!fSendRoom.wait_for(lock, std::chrono::milliseconds(timeout), room))
      return KIVO_ERROR_FULL;
  }
  if (!fOnline) return KIVO_ERROR_OFFLINE;
  // Past the limit only a reserved frame gets here: it takes from the reserve.
  if (fPending.size() >= kSendHighWater) fReserveUsed += ALength;
  const auto code = static_cast<std::uint16_t>(static_cast<unsigned char>(AData[0]) |
                                               static_cast<unsigned char>(AData[1]) << 8);
  // A kept frame stays whole in the queue, so that a drop can hand it back.
  const bool kept = std::find(fKeptCodes.begin(), fKeptCodes.end(), code) != fKeptCodes.end();
  std::size_t written = fWriteScheduled || kept ? 0 : WriteDirect(AData, ALength);
  if (written == ALength) return static_cast<std::int32_t>(ALength);
  fPending.insert(fPending.end(), AData + written, AData + ALength);
  fPendingFrames.push_back({code, ALength, fPending.size()});
  bool kick = !fWriteScheduled;
  fWriteScheduled = true;
  lock.unlock();
  if (kick) asio::post(fIo, [self = shared_from_this()] { self->WriteNext(); });
  return static_cast<std::int32_t>(ALength);
}

std::int32_t Connection::TakeDiscarded(std::uint16_t* ACodes, std::uint32_t* ACounts,
                                       std::int32_t ACapacity) {
  std::lock_guard lock(fSendMutex);
  std::int32_t kinds = 0;
  for (const auto& [code, count] : fDiscarded) {
    if (kinds < ACapacity) {
      ACodes[kinds] = code;
      ACounts[kinds] = count;
    }
    ++kinds;
  }
  fDiscarded.clear();
  return kinds;
}

void Connection::KeepDiscarded(std::uint16_t ACode) {
  std::lock_guard lock(fSendMutex);
  if (std::find(fKeptCodes.begin(), fKeptCodes.end(), ACode) == fKeptCodes.end())
    fKeptCodes.push_back(ACode);
}

std::int32_t Connection::TakeDiscardedFrame(char* ABuffer, std::int32_t* ALength) {
  std::lock_guard lock(fSendMutex);
  if (fKept.empty()) {
    *ALength = 0;
    return 0;
  }
  const auto size = static_cast<std::int32_t>(fKept.front().size());
  if (size > *ALength) {
    *ALength = size;
    return 0;
  }
  std::memcpy(ABuffer, fKept.front().data(), fKept.front().size());
  fKept.pop_front();
  *ALength = size;
  return size;
}

std::size_t Connection::WriteDirect(const char* AData, std::size_t ALength) {
  // Nothing is queued or being written, so the frame may go to the socket from the
  // caller's thread; what the socket does not take now is left to the I/O thread,
  // which also finds out about a broken connection.
  ssize_t sent = ::send(fSocketFd, AData, ALength, MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

std::int32_t Connection::Pick(char* ABuffer, std::int32_t* ALength) {
  bool resume = false;
  std::int32_t size = 0;
  {
    std::lock_guard lock(fReceiveMutex);
    if (fFrames.empty()) {
      fArmed = true;
      *ALength = 0;
      return 0;
    }
    const TFrame& frame = fFrames.front();
    size = static_cast<std::int32_t>(frame.fSize);
    if (size > *ALength) {
      *ALength = size;
      return 0;
    }
    std::memcpy(ABuffer, frame.fData.get(), frame.fSize);
    fQueuedBytes -= frame.fSize;
    fFrames.pop_front();
    if (fReadPaused && fQueuedBytes < kReceiveHighWater / 2) {
      fReadPaused = false;
      resume = true;
    }
  }
  *ALength = size;
  if (resume) asio::post(fIo, [self = shared_from_this()] { self->ResumeRead(); });
  return size;
}

std::int32_t Connection::Info(unsigned char* ABlock) {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(fSendMutex);
    if (!fOnline) return KIVO_ERROR_OFFLINE;
    address = fPeerAddress;
    port = fPeerPort;
  }
  std::memset(ABlock + 4, 0, KIVO_LINK_INFO_SIZE - 4);
  for (int i = 0; i < 4; ++i) ABlock[4 + i] = static_cast<unsigned char>(address >> (24 - 8 * i));
  ABlock[8] = static_cast<unsigned char>(port);
  ABlock[9] = static_cast<unsigned char>(port >> 8);
  return 0;
}

// Connecting. An attempt lasts at most one retry interval; attempts start at least
// one interval apart, so a peer that accepts and drops at once is not hammered.

void Connection::Attempt() {
  CloseSocket();
  fState = TState::Connecting;
  fLastAttempt = TClock::now();
  ArmTimer(fLastAttempt + kRetryInterval);
  fResolver.async_resolve(
      asio::ip::tcp::v4(), fHost, std::to_string(fPort),
      asio::ip::resolver_base::numeric_service,
      [self = shared_from_this(), generation = fGeneration](
          const asio::error_code& error, const asio::ip::tcp::resolver::results_type& results) {
        if (generation == self->fGeneration) self->OnResolved(error, results);
      });
}

void Connection::OnResolved(const asio::error_code& AError,
                            const asio::ip::tcp::resolver::results_type& AResults) {
  if (AError) return AttemptFailed();
  asio::async_connect(fSocket, AResults,
                      [self = shared_from_this(), generation = fGeneration](
                          const asio::error_code& error, const asio::ip::tcp::endpoint&) {
                        if (generation == self->fGeneration) self->OnConnected(error);
                      });
}

void Connection::OnConnected(const asio::error_code& AError) {
  if (AError) return AttemptFailed();
  asio::error_code error;
  fSocket.set_option(asio::ip::tcp::no_delay(true), error);
  asio::ip::tcp::endpoint peer = fSocket.remote_endpoint(error);
  if (error) return AttemptFailed();  // reset before we could use it
  {
    std::lock_guard lock(fSendMutex);
    if (fStopped) return;
    fOnline = true;
    fSocketFd = fSocket.native_handle();
    fPeerAddress = peer.address().to_v4().to_uint();
    fPeerPort = peer.port();
  }
  fState = TState::Online;
  fNotifier.Post(KIVO_EVENT_CONNECTED, fHandle);
  Read();
}

void Connection::AttemptFailed() {
  // The retry timer armed by Attempt starts the next one.
  CloseSocket();
  fState = TState::Waiting;
}

void Connection::Drop() {
  if (fState != TState::Online) return;
  {
    // Before the close, so that no sender writes to a reused descriptor.
    std::lock_guard lock(fSendMutex);
    fOnline = false;
    fSocketFd = -1;
    fWriteScheduled = false;
    NoteDiscarded();
    fPending.clear();
    fPendingFrames.clear();
    fReserveUsed = 0;
    fPeerAddress = 0;
    fPeerPort = 0;
  }
  fSendRoom.notify_all();
  CloseSocket();
  fReader.Reset();
  fCompleted.clear();
  fState = TState::Waiting;
  fNotifier.Post(KIVO_EVENT_DISCONNECTED, fHandle);
  ArmTimer(std::max(TClock::now(), fLastAttempt + kRetryInterval));
}

void Connection::NoteDiscarded() {
  NoteFrames(fWriteFrames, fWriteBuffer, fWriteOffset);
  NoteFrames(fPendingFrames, fPending, 0);
  fWriteFrames.clear();
  fWriteOffset = fWriteBuffer.size();
}

// The frames of ABuffer that end past AFrom: counted, and kept whole when asked for (a
// kept frame is always whole in its buffer).
void Connection::NoteFrames(const std::vector<TQueuedFrame>& AFrames,
                            const std::vector<char>& ABuffer, std::size_t AFrom) {
  for (const TQueuedFrame& frame : AFrames) {
    if (frame.fEnd <= AFrom) continue;
    ++fDiscarded[frame.fCode];
    const bool kept =
        std::find(fKeptCodes.begin(), fKeptCodes.end(), frame.fCode) != fKeptCodes.end();
    if (kept && fKept.size() < KIVO_KEPT_DISCARDED && frame.fEnd >= frame.fSize)
      fKept.emplace_back(ABuffer.data() + frame.fEnd - frame.fSize, frame.fSize);
  }
}

void Connection::CloseSocket() {
  ++fGeneration;
  asio::error_code ignored;
  fSocket.close(ignored);
  fResolver.cancel();
  fReading = false;
  fWriteInFlight = false;
}

void Connection::ArmTimer(TClock::time_point AWhen) {
  fTimer.expires_at(AWhen);
  fTimer.async_wait([self = shared_from_this(), seq = ++fTimerSeq](const asio::error_code& error) {
    if (!error && seq == self->fTimerSeq) self->OnTimer();
  });
}

void Connection::OnTimer() {
  if (fState == TState::Connecting || fState == TState::Waiting) Attempt();
}

// Receiving.

void Connection::Read() {
  if (fReading || fState != TState::Online) return;
  {
    std::lock_guard lock(fReceiveMutex);
    if (fReadPaused) return;
  }
  fReading = true;
  std::span<char> missing = fReader.Missing();
  auto self = shared_from_this();
  std::uint64_t generation = fGeneration;
  if (missing.size() >= kDirectReadMin) {
    // The rest of a large frame goes straight into place, without a copy.
    fSocket.async_read_some(asio::buffer(missing.data(), missing.size()),
                            [self, generation](const asio::error_code& error, std::size_t count) {
                              if (generation == self->fGeneration) self->OnRead(error, count, true);
                            });
    return;
  }
  fSocket.async_read_some(asio::buffer(fReadBuffer),
                          [self, generation](const asio::error_code& error, std::size_t count) {
                            if (generation == self->fGeneration) self->OnRead(error, count, false);
                          });
}

void Connection::OnRead(const asio::error_code& AError, std::size_t ACount, bool AIntoFrame) {
  fReading = false;
  if (AError) return Drop();
  bool sound = true;
  if (AIntoFrame) {
    fReader.Filled(ACount, fCompleted);
  } else {
    sound = fReader.Feed(std::span<const char>(fReadBuffer.data(), ACount), fCompleted);
  }
  if (!fCompleted.empty()) Queue(fCompleted);
  if (!sound) return Drop();
  Read();
}

void Connection::Queue(std::vector<TFrame>& AFrames) {
  bool notify = false;
  {
    std::lock_guard lock(fReceiveMutex);
    for (TFrame& frame : AFrames) {
      fQueuedBytes += frame.fSize;
      fFrames.push_back(std::move(frame));
    }
    notify = fArmed;
    fArmed = false;
    if (fQueuedBytes >= kReceiveHighWater) fReadPaused = true;
  }
  AFrames.clear();
  if (notify) fNotifier.Post(KIVO_EVENT_RECEIVED, fHandle);
}

void Connection::ResumeRead() { Read(); }

// Sending: SendMsg appends to fPending; the I/O thread writes what has gathered.

void Connection::WriteNext() {
  if (fWriteInFlight || fState != TState::Online) return;
  {
    std::lock_guard lock(fSendMutex);
    if (fPending.empty()) {
      fWriteScheduled = false;
      return;
    }
    fWriteBuffer.swap(fPending);
    fPending.clear();
    fWriteFrames.swap(fPendingFrames);
    fPendingFrames.clear();
    fReserveUsed = 0;
    if (fPending.capacity() > kKeptWriteCapacity) fPending.shrink_to_fit();
  }
  fSendRoom.notify_all();
  fWriteInFlight = true;
  fWriteOffset = 0;
  fLastProgress = TClock::now();
  ArmStallTimer();
  WriteSome();
}

// Written piece by piece, so that the stall timer sees whether the peer takes
// anything at all. The write itself is made in the handler, not by the reactor: the
// offset then always says what the socket took, also when a stop or close is queued
// between the two, so that no frame the peer got is counted as thrown away.
void Connection::WriteSome() {
  fSocket.async_wait(asio::ip::tcp::socket::wait_write,
                     [self = shared_from_this(), generation = fGeneration](const asio::error_code& error) {
                       if (generation == self->fGeneration) self->WriteReady(error);
                     });
}

void Connection::WriteReady(const asio::error_code& AError) {
  if (AError) return OnWritten(AError, 0);
  const ssize_t n = ::send(fSocket.native_handle(), fWriteBuffer.data() + fWriteOffset,
                           fWriteBuffer.size() - fWriteOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return OnWritten({}, static_cast<std::size_t>(n));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return WriteSome();
  OnWritten(asio::error_code(errno, asio::system_category()), 0);
}

void Connection::OnWritten(const asio::error_code& AError, std::size_t ACount) {
  if (AError) {
    fWriteInFlight = false;
    return Drop();
  }
  fWriteOffset += ACount;
  if (ACount > 0) fLastProgress = TClock::now();
  if (fWriteOffset < fWriteBuffer.size()) return WriteSome();
  fWriteInFlight = false;
  WriteNext();
}

// A peer that stops reading would hold the queue (and every sender) for ever; with a
// send time-out such a link is dropped and reconnected instead.
void Connection::ArmStallTimer() {
  const std::chrono::milliseconds timeout{fSendTimeoutMs.load()};
  if (timeout == kNoTimeout) {
    fStallTimer.cancel();
    return;
  }
  fStallTimer.expires_at(fLastProgress + timeout);
  fStallTimer.async_wait(
      [self = shared_from_this(), generation = fGeneration](const asio::error_code& error) {
        if (!error && generation == self->fGeneration) self->OnStallTimer();
      });
}

void Connection::OnStallTimer() {
  if (!fWriteInFlight || fState != TState::Online) return;
  const std::chrono::milliseconds timeout{fSendTimeoutMs.load()};
  if (timeout == kNoTimeout) return;
  if (TClock::now() - fLastProgress < timeout) return ArmStallTimer();
  fNotifier.Post(KIVO_EVENT_STALLED, fHandle);
  Drop();
}

}  // namespace ostrel::kivo
