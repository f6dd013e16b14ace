/*
 * Answers the IKivoMsgSender interface with fixed values: Send accepts each message and returns
 * true without passing it on, Disconnect does nothing, and the name given at construction comes
 * back unchanged.
 */
#include "tests/support/fake_sender.h"

#include <utility>

namespace ostrel {

TFakeSender::TFakeSender(std::string AName) : fName(std::move(AName)) {}

IKivoAssbuffer& TFakeSender::Assbuffer() { return fBuffer; }
bool TFakeSender::Send(TKivoMsg&) { return true; }
uintptr_t TFakeSender::GetHandle() const { return 1; }
std::string TFakeSender::GetName() const { return fName; }
uint16_t TFakeSender::GetAppId() const { return 11; }
std::string TFakeSender::GetRemoteAddr() const { return "127.0.0.1:40000"; }
std::string TFakeSender::Info() const { return "fake"; }
std::string TFakeSender::ToString() const { return "fake"; }
void TFakeSender::Disconnect() {}

}  // namespace ostrel
