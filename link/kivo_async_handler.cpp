// Asynchronous message handler.
#include "link/kivo_async_handler.h"

#include "logging/log.h"

namespace ostrel {

TAsyncKivoMsgHandler::TAsyncKivoMsgHandler(IKivoMsgHandlerProvider& AMsgHandlerProvider,
                                           IKivoMsgSender& AMsgSender)
    : AQueueProcessor<TKivoMsg>(1, 0, false),
      fMsgHandlerProvider(AMsgHandlerProvider),
      fMsgSender(AMsgSender) {
  Start();
}

TAsyncKivoMsgHandler::~TAsyncKivoMsgHandler() { TerminateAndWait(); }

void TAsyncKivoMsgHandler::Process(TKivoMsg& Item) {
  TKivoMsgHandler handler = fMsgHandlerProvider.GetMsgHandler();
  if (!handler) {
    // Received before the link was lost, never handled: the kernel sends it again or
    // not at all, so the operator must at least see it.
    TLog::Warn("kivo-client[%x] сообщение %s отброшено: связь с Ядром потеряна (всего отброшено: %d)",
               {fMsgSender.GetHandle(), Item.ToString(), ++fDropped});
    return;
  }
  try {
    handler(Item, fMsgSender);
  } catch (const std::exception& E) {
    TLog::Err(E, ClassName());
  }
}

void TAsyncKivoMsgHandler::OnItemFinalize(TKivoMsg& Item) { Item.Free(); }

void TAsyncKivoMsgHandler::HandleException(const std::exception& E, const std::string& Context) {
  TLog::Err(E, ClassName() + "." + Context);
}

}  // namespace ostrel
