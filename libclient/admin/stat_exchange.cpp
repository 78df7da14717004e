/*
 * Sends one bare header and collects the reply, logging which half failed. *reply_header is
 * written only after a successful receive, whereas *payload is handed straight to RecvDataInAlloc.
 */
#include "admin/stat_exchange.h"

#include "core/lib_log.h"
#include "transport/framing.h"

int ExchangeHeaderOnly(HSESSIONCTX session, DWORD id, DWORD word, MSG_HEADER* reply_header,
                       std::vector<BYTE>* payload) {
  MSG_HEADER request(id, word);
  int rv = SendData(session, &request, sizeof(request));
  // Only a negative result counts as a failed send.
  if (rv < 0) {
    VQ_LOG_ERROR(session, rv, "Can't send data.", "request=%u", id);
    return rv;
  }
  MSG_HEADER header{};
  rv = RecvDataInAlloc(session, header, *payload, 0);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Can't receive data.", "request=%u", id);
    return rv;
  }
  *reply_header = header;
  return D_SUCCESS;
}
