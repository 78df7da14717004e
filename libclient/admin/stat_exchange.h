// stat_exchange.h - the exchange every information request of this family
// makes: one header-only request {id, word}, then the reply header and its
// payload.
#ifndef VQ_ADMIN_STAT_EXCHANGE_H
#define VQ_ADMIN_STAT_EXCHANGE_H

#include <vector>

#include "velkor.h"
#include "vq_aap.h"

int ExchangeHeaderOnly(HSESSIONCTX session, DWORD id, DWORD word, MSG_HEADER* reply_header,
                       std::vector<BYTE>* payload);

#endif  // VQ_ADMIN_STAT_EXCHANGE_H
