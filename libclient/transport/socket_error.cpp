// SPDX-License-Identifier: Apache-2.0
#include "transport/socket_error.h"

#include <cerrno>
#include <cstring>

namespace vq_sock {

int MapErrnoToWsa(int err) noexcept {
  switch (err) {
    case EINTR: return kWsaEintr;
    case EBADF: return kWsaEbadf;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EWOULDBLOCK: return kWsaEwouldblock;
    case EINPROGRESS: return kWsaEinprogress;
    case EALREADY: return kWsaEalready;
    case ENETDOWN: return kWsaEnetdown;
    case ENETUNREACH: return kWsaEnetunreach;
    case ECONNABORTED: return kWsaEconnaborted;
    // A write to a connection the peer has torn down is the same event as a
    // reset seen by a read.
    case EPIPE:
    case ECONNRESET: return kWsaEconnreset;
    case EISCONN: return kWsaEisconn;
    case ENOTCONN: return kWsaEnotconn;
    case ETIMEDOUT: return kWsaEtimedout;
    case ECONNREFUSED: return kWsaEconnrefused;
    case EHOSTUNREACH: return kWsaEhostunreach;
    default: return err;
  }
}

int LastSocketError() noexcept { return MapErrnoToWsa(errno); }

const char* SocketErrorText(int wsa_err) noexcept {
  int err = wsa_err;
  switch (wsa_err) {
    case kWsaEintr: err = EINTR; break;
    case kWsaEbadf: err = EBADF; break;
    case kWsaEwouldblock: err = EWOULDBLOCK; break;
    case kWsaEinprogress: err = EINPROGRESS; break;
    case kWsaEalready: err = EALREADY; break;
    case kWsaEnetdown: err = ENETDOWN; break;
    case kWsaEnetunreach: err = ENETUNREACH; break;
    case kWsaEconnaborted: err = ECONNABORTED; break;
    case kWsaEconnreset: err = ECONNRESET; break;
    case kWsaEisconn: err = EISCONN; break;
    case kWsaEnotconn: err = ENOTCONN; break;
    case kWsaEtimedout: err = ETIMEDOUT; break;
    case kWsaEconnrefused: err = ECONNREFUSED; break;
    case kWsaEhostunreach: err = EHOSTUNREACH; break;
    default: break;
  }
  // strerror may share a buffer across threads for unknown values; the
  // known ones come from a static table, which is all the log needs.
  return strerror(err);
}

}  // namespace vq_sock
