// The messaging network's client library: outgoing TCP links that carry frames
// (2-byte code, 4-byte payload length, little-endian, then the payload), with link
// events delivered from one notification thread. Plain C linkage.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Link events passed to the notification function.
enum {
  KIVO_EVENT_CONNECTED = 100,     // the link came up (after each connection)
  KIVO_EVENT_DISCONNECTED = 101,  // an established link went down
  KIVO_EVENT_RECEIVED = 102,      // frames are waiting; drain them with PickMsg
  KIVO_EVENT_STALLED = 103,       // the peer took nothing for the send time-out; 101 follows
};

// Negative results of the calls below.
enum {
  KIVO_ERROR_HANDLE = -1,    // no such link (never started, or stopped)
  KIVO_ERROR_ARGUMENT = -2,  // null pointer, bad size, or a malformed frame
  KIVO_ERROR_OFFLINE = -3,   // the link is not connected
  KIVO_ERROR_THREAD = -4,    // called from a thread that must not make this call
  KIVO_ERROR_FULL = -5,      // no room in the send queue (at once, or within the time-out)
};

// Flags of SendMsgEx.
enum { KIVO_SEND_RESERVE = 1 };
#define KIVO_RESERVE_FRAME 256
#define KIVO_SEND_RESERVE_SIZE 65536
// Whole frames kept of those thrown away (KeepDiscarded) until taken; the rest are
// only counted.
#define KIVO_KEPT_DISCARDED 1024

#define KIVO_VERSION 0x03000100
#define KIVO_LINK_INFO_SIZE 14

// Called on the library's notification thread with an event and a link handle;
// returns 0.
typedef int32_t (*TKivoNotification)(int32_t AEvent, uintptr_t AHandle);

// The library version, KIVO_VERSION.
int32_t GetDLLVersion(void);

// Registers the notification function (null unregisters). Returns 1. Events raised
// while no function is registered are lost.
int32_t SetNotificationFunction(TKivoNotification ACallback);

// Starts an outgoing link to AHost:APort (host name or IPv4 address). The library
// connects at once and then every 1000 ms while the link is down. ABufferSize is the
// size of the socket read buffer (kept within 4096 .. 1 MiB). Returns the link's
// handle, or 0 for a missing host or a port outside 1..65535.
uintptr_t StartClient(const char* AHost, int32_t APort, int32_t ABufferSize);

// Fills the KIVO_LINK_INFO_SIZE-byte block AInfo, whose first 4 bytes hold its size:
// bytes 4..7 = the peer's IPv4 address, first octet first; bytes 8..9 = the peer's
// port (16-bit, little-endian); bytes 10..13 = 0. Returns 0, or a negative error.
int32_t GetLinkInfo(uintptr_t AHandle, void* AInfo);

// Takes the next waiting frame (header and payload) into ABuffer, whose size is in
// *ALength. Returns the frame size (> 0) and sets *ALength to it; returns 0 with
// *ALength raised to the frame size when the buffer is too small (the frame stays);
// returns 0 with *ALength = 0 when nothing is waiting; negative on error.
int32_t PickMsg(uintptr_t AHandle, void* ABuffer, int32_t* ALength);

// Queues one whole frame for sending; frames go out whole and in call order. Safe
// from many threads. Returns ALength, or <= 0 when the link is down or the frame is
// malformed (shorter than its 6-byte header, or a header length that does not match).
int32_t SendMsg(uintptr_t AHandle, const void* AData, int32_t ALength);

// Like SendMsg, but never waits: KIVO_ERROR_FULL when the send queue has no room now.
// For threads that must not block on a peer (keep-alive, notification handlers).
int32_t TrySendMsg(uintptr_t AHandle, const void* AData, int32_t ALength);

// Like SendMsg with the wait for room given: AWaitMs < 0 waits as SendMsg does, 0 not
// at all, more at most that many milliseconds (also without a send time-out). With
// KIVO_SEND_RESERVE in AFlags, a frame of at most KIVO_RESERVE_FRAME bytes goes into a
// reserve of KIVO_SEND_RESERVE_SIZE bytes past a full queue: small reports from threads
// that must never wait.
int32_t SendMsgEx(uintptr_t AHandle, const void* AData, int32_t ALength, int32_t AWaitMs,
                  int32_t AFlags);

// Takes the record of the frames the link threw away unwritten when it was dropped (the
// peer closed, an error, or the send time-out) or closed (CloseClient) since the last
// call: up to ACapacity kinds, each a code in ACodes and its number of frames in
// ACounts. Returns the number of kinds recorded (those past ACapacity are not filled),
// or a negative error.
int32_t TakeDiscarded(uintptr_t AHandle, uint16_t* ACodes, uint32_t* ACounts,
                      int32_t ACapacity);

// Frames of code ACode that the link throws away unwritten (at a drop or at CloseClient)
// are kept whole for TakeDiscardedFrame, up to KIVO_KEPT_DISCARDED of them. Such frames
// are written by the library's own thread only, never in part from the sender's.
// Returns 0, or a negative error.
int32_t KeepDiscarded(uintptr_t AHandle, uint16_t ACode);

// Takes the oldest kept frame (see KeepDiscarded) the way PickMsg takes a received one:
// its size, 0 with *ALength raised when the buffer is too small, 0 with *ALength = 0
// when none is kept; negative on error.
int32_t TakeDiscardedFrame(uintptr_t AHandle, void* ABuffer, int32_t* ALength);

// Sets the link's send time-out (0, the default: none). SendMsg then waits at most
// that long for room (KIVO_ERROR_FULL after it), and a link whose peer has taken
// nothing for that long while frames wait for it is dropped: event 103, then 101, and
// the usual reconnection. Returns 0, or a negative error.
int32_t SetSendTimeout(uintptr_t AHandle, int32_t AMilliseconds);

// Closes the link for good but keeps the handle: waiting senders are released, sends
// fail with KIVO_ERROR_OFFLINE, no disconnection event follows, and the frames thrown
// away unwritten are recorded as at a drop, to be taken with TakeDiscarded and
// TakeDiscardedFrame before StopClient. Returns 1, or a negative error.
int32_t CloseClient(uintptr_t AHandle);

// Closes the link and forgets the handle; no events follow for it. Returns 1, or a
// negative error.
int32_t StopClient(uintptr_t AHandle);

// Stops every link and the library's threads. The library may be used again
// afterwards. Returns 1, or KIVO_ERROR_THREAD when called from the notification
// function.
int32_t ExitDLL(void);

#ifdef __cplusplus
}
#endif
