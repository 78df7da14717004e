// SPDX-License-Identifier: Apache-2.0
#include "tools/upack.h"

#include <algorithm>
#include <cstring>

#include "core/lib_log.h"
#include "core/session_context.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_memory.h"

namespace {

// The pack goes out straight from the caller's memory, in pieces the
// socket layer takes in one call.
constexpr DWORD kPackWrite = 1u << 20;

}  // namespace

int UPackPush(HSESSIONCTX session, DWORD pack_size, const BYTE* pack) {
  VQ_LOG_STEP(session, nullptr, "pack_size=%u", pack_size);
  // The header announces the pack; the pack follows it unframed.
  vq::wire::Request header(VQ_REQ_UPACK_PUSH);
  header.LengthFlags(pack_size);
  int rv = vq::wire::SendOnly(session, header);
  if (rv != D_SUCCESS) {
    VQ_LOG_ERROR(session, rv, "Can't send data.", nullptr);
    return rv;
  }
  vq::wire::Upload upload(session, kPackWrite);
  upload.All(pack, pack_size);
  if (upload.status() < 0)
    VQ_LOG_ERROR(session, upload.status(), "Can't send data.", "sent=%u pack_size=%u",
                 static_cast<DWORD>(upload.sent()), pack_size);
  // The HSM may have refused the pack part-way; its reply says why.
  rv = upload.Reply();
  if (rv < 0) VQ_LOG_ERROR(session, rv, "Can't receive data.", nullptr);
  return rv;
}

int UPackInfo(DWORD pack_size, const BYTE* pack, DWORD* version, BYTE** description, BYTE** signature) {
  UPACK_HDR_ header;
  *description = static_cast<BYTE*>(Malloc(sizeof(header.description)));
  *signature = static_cast<BYTE*>(Malloc(sizeof(header.signature)));
  if (*description == nullptr || *signature == nullptr || pack_size < sizeof(UPACK_HDR_)) {
    VQ_LOG_ERROR(nullptr, D_MEMORY_ALLOC, "Invalid update pack.", "pack_size=%u min_pack_size=%zu", pack_size,
                 sizeof(UPACK_HDR_));
    return D_MEMORY_ALLOC;
  }
  *version = 0;
  std::memset(*description, 0, sizeof(header.description));
  std::memset(*signature, 0, sizeof(header.signature));
  if (pack != nullptr) {
    std::memcpy(&header, pack, sizeof(header));
    *version = header.version;
    std::memcpy(*description, header.description, sizeof(header.description));
    std::memcpy(*signature, header.signature, sizeof(header.signature));
  }
  return D_SUCCESS;
}
