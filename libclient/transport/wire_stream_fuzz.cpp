// SPDX-License-Identifier: Apache-2.0
// wire_stream_fuzz.cpp - libFuzzer target for the stream forms of the request
// path: whatever an HSM sends after a request, read as a list, as a header
// with its payload, as a raw stream, or as the replies of a notification
// stream.
//
// The input's first byte picks the form; the rest is what the peer sends
// before it stops. Checks: no crash or undefined behaviour, and afterwards
// the session is either in step or broken, never both: a broken one refuses
// a further request at once with the code that broke it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/session_context.h"
#include "transport/wire.h"

namespace {

void Run(uint8_t form, HSESSIONCTX session) {
  switch (form % 5) {
    case 0: {
      vq::wire::Request req(40);
      vq::wire::ListingHooks hooks;
      hooks.recv_flags = (form & 4) ? VQ_RECV_ID0_NO_PAYLOAD : 0;
      int n = 0;
      hooks.on_item = [&](const vq::wire::ReplyHeader&, std::vector<BYTE>&) { return ++n == 3 && (form & 8) ? 1 : 0; };
      if (form & 4) hooks.is_end = [](const vq::wire::ReplyHeader& h) { return h.id == 0; };
      (void)vq::wire::RunListing(session, req, hooks);
      break;
    }
    case 1: {
      std::vector<BYTE> item;
      for (int i = 0; i < 64 && vq::wire::NextItem(session, &item) == D_SUCCESS; ++i) {
      }
      break;
    }
    case 2: {
      vq::wire::ReplyHeader h;
      for (int i = 0; i < 64 && vq::wire::ReadHeader(session, &h) == D_SUCCESS; ++i) {
        std::vector<BYTE> text(h.payload_len <= 4096 ? h.payload_len : 0);
        if (vq::wire::ReadPayload(session, text.empty() ? nullptr : text.data(), h.payload_len) != D_SUCCESS) break;
      }
      break;
    }
    case 4: {
      // Blocks of a few bytes until the announced length is sent or the
      // stream fails; a stream that ended early has lost its session.
      vq::wire::NotifyStream stream;
      vq::wire::Request req(40001);
      const uint64_t announced = form % 7;
      if (stream.Open(session, req, announced) != D_SUCCESS) break;
      BYTE out[8];
      const vq::wire::NotifyStream::Place place = [&out, form](uint64_t at, size_t n, BYTE** dest) {
        if ((form & 8) != 0 || at + n > sizeof(out)) return D_MORE_DATA;
        *dest = out + at;
        return D_SUCCESS;
      };
      while (stream.sent() < announced) {
        const int rv = (form & 16) != 0 && stream.sent() + 1 == announced ? stream.BlockNoReply("x", 1)
                                                                          : stream.Block("x", 1, place, nullptr);
        if (rv != D_SUCCESS && rv != D_MORE_DATA) break;
      }
      vq::SecureVector closing;
      (void)stream.Finish(&closing);
      if (stream.status() != 0 && AsSession(session)->nStreamFault == 0) __builtin_trap();
      break;
    }
    default: {
      uint64_t received = 0;
      (void)vq::wire::ReadRawTo(
          session, form * 37u, 1 + form % 16, [](const BYTE*, size_t) { return 0; }, &received);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 16384) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int buf = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (size > 1 && write(fds[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) __builtin_trap();
  shutdown(fds[1], SHUT_WR);  // the peer stops: a read past its bytes fails, never waits
  auto ctx = std::make_unique<SESSION_CTX>();
  ctx->sdClient = fds[0];
  ctx->dwServer = kServerNotLoadBalanced;
  Run(data[0], ctx.get());
  if (ctx->nStreamFault != 0) {
    vq::wire::Request probe(1);
    if (vq::wire::Exchange(ctx.get(), probe, vq::wire::CodeOnly{}) != ctx->nStreamFault) __builtin_trap();
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
