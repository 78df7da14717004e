// SPDX-License-Identifier: Apache-2.0
#include "auth/authenticate.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "auth/login_digest.h"
#include "transport/transport_hooks.h"
#include "transport/wire.h"
#include "transport/tlog.h"
#include "vq_aap.h"
#include "vq_client_helper.h"
#include "vq_memory.h"

namespace {

// Logs a session in by challenge and response, and sends the small requests that go with a
// connection. AuthenticateConnection picks the credentials out of the typed record and hands them
// to Mod_Core_Authenticate, which asks for a challenge, answers it with a digest and reads the
// session ID from the last reply. On the way it fills the operating mode, challenge and session ID
// in SESSION_CTX. The tell-address request and the probe are single exchanges that yield just a
// result code.
const char* Defined(const void* p) { return p ? "true" : "NULL"; }

// A stack buffer holding a secret, wiped on every exit path.
template <size_t N>
struct Wiped {
  BYTE data[N] = {};
  ~Wiped() { OPENSSL_cleanse(data, N); }
};

}  // namespace

// Two exchanges on one connection: the first fetches the challenge, the second sends the response
// built from it. Context fields set before a later failure keep their new values, so a failed
// login can leave HsmOpMode and qwChallenge changed.
int Mod_Core_Authenticate(SESSION_CTX* ctx, const char* user, const char* password, const BYTE* secret,
                          int secret_len, const VQ_A_TOKEN* token, DWORD dwAuthType, BOOL access_token) {
  VQ_LOG_ENTRY(ctx,
               "session_ptr=%p user_name=\"%s\" password_defined=\"%s\" secret_defined=\"%s\" secret_len=%d "
               "atoken_defined=\"%s\" auth_type=%u",
               static_cast<void*>(ctx), user ? user : "NULL", Defined(password), Defined(secret), secret_len,
               Defined(token), dwAuthType);
  if (ctx == nullptr || (access_token && token == nullptr)) {
    VQ_LOG_EXIT(ctx, D_INVALID_PARAM);
    return D_INVALID_PARAM;
  }

  // Sized for the 16-byte field plus one more byte; it stays all zero for an access token, which
  // has no password.
  Wiped<kLoginFieldLen + 1> pwd16;
  if (!access_token) CopyLoginField(password, pwd16.data);
  BYTE user16[kLoginFieldLen + 1];
  // A token login takes the user name from the token, so the user argument then serves the log
  // alone.
  CopyLoginField(access_token ? token->pcUserName : user, user16);

  vq::wire::Request login(VQ_REQ_LOGIN);
  login.LengthFlags(VQ_LOGIN_MARKER);
  // Up to 64 challenge bytes are read so a longer one is drained, not left
  // on the stream; anything but exactly 16 is refused below.
  BYTE challenge[64] = {};
  // Goes in as the buffer's capacity and is checked below as the length received.
  DWORD challenge_len = sizeof(challenge);
  vq::wire::ReplyHeader reply;
  int rv = vq::wire::Exchange(ctx, login, vq::wire::CallerBuffer{challenge, &challenge_len},
                               {.header = &reply, .any_id = true});
  if (rv != D_SUCCESS) {
    VQ_LOG_EXIT(ctx, rv);
    return rv;
  }
  MSG_HEADER header(reply.id, reply.payload_len);
  // The reply's ID names the server's operating mode, hence any_id above; an ID that is neither
  // kAuthIdNrm nor a supported mode ends the login before any digest is made.
  if (header.dwID != kAuthIdNrm && !IsSupportedOpMode(header.dwID)) {
    rv = D_INVALID_RESPONSE;
    VQ_LOG_ERROR_END(ctx, rv, "Invalid response from server.", "server_header_id=%u", header.dwID);
    return rv;
  }
  if (challenge_len != kLoginChallengeLen) {
    rv = D_INVALID_RESPONSE;
    VQ_LOG_ERROR_END(ctx, rv, "Invalid challenge length.", "challenge_len=%u expected_len=%zu", challenge_len,
                     kLoginChallengeLen);
    return rv;
  }
  ctx->HsmOpMode = AuthId2HsmOpMode(header.dwID);
  TLOG_D(ctx, nullptr, "operation_mode=%s", OpModeName(header.dwID));

  Wiped<sizeof(MOD_CORE_AUTHENTICATE_Response)> out;
  if (access_token) {
    rv = BuildAccessTokenResponse(*token, challenge, static_cast<size_t>(challenge_len), out.data);
  } else {
    size_t otp_len = 0;
    const BYTE* otp = nullptr;
    // Only a one-time password enters the digest; the other accepted types leave otp null with
    // length 0.
    switch (dwAuthType) {
      case STRONG_AUTH_NONE:
      case STRONG_AUTH_MTLS:
      case STRONG_AUTH_HSM_CERT:
        break;
      case STRONG_AUTH_OTP:
        // The sign is tested first, since a negative length cast to size_t would become a huge
        // value.
        if (secret_len < 0 || static_cast<size_t>(secret_len) > kLoginMaxOtpLen) {
          rv = D_INVALID_DATA_LENGTH;
          VQ_LOG_ERROR_END(ctx, rv, "Secret lenght is too big.", "secret_len=%d", secret_len);
          return rv;
        }
        otp = secret;
        otp_len = static_cast<size_t>(secret_len);
        break;
      default:
        rv = D_INVALID_PARAM;
        VQ_LOG_ERROR_END(ctx, rv, "Invalid Auth type.", "auth_type=%u", dwAuthType);
        return rv;
    }
    // The mode ID from the first reply is passed along with the credentials and the challenge.
    rv = BuildPasswordResponse(header.dwID, pwd16.data, challenge, static_cast<size_t>(challenge_len), otp,
                               otp_len, user16, out.data);
  }
  if (rv == D_INVALID_PARAM) {
    VQ_LOG_ERROR_END(ctx, rv, "One-time password missing.", nullptr);
    return rv;
  }
  // Any other builder failure is reported to the caller as D_INTERNAL_ERROR, whatever its own code
  // was.
  if (rv != D_SUCCESS) {
    rv = D_INTERNAL_ERROR;
    VQ_LOG_ERROR_END(ctx, rv, "Failed to generate handshake digest.", nullptr);
    return rv;
  }
  // The challenge seeds the RSA type-2 padding of this session.
  std::memcpy(&ctx->qwChallenge, challenge, sizeof(ctx->qwChallenge));

  // Sent without a message header: the response record is the whole request.
  vq::wire::Request response{vq::wire::NoHeader{}};
  response.Bytes(out.data, sizeof(out.data));
  // Receives any payload of the final reply; the outcome is read from the header alone.
  BYTE result[kLoginChallengeLen];
  DWORD result_len = sizeof(result);
  rv = vq::wire::Exchange(ctx, response, vq::wire::CallerBuffer{result, &result_len}, {.header = &reply});
  if (rv != D_SUCCESS) {
    VQ_LOG_EXIT(ctx, rv);
    return rv;
  }
  header = MSG_HEADER(reply.id, reply.payload_len);
  // In this reply the length field carries the session ID, not a length: 0x1A2B is stored as that
  // number and as the text "00001A2B".
  if (header.dwID == VQ_HDR_ONLY_ID) {
    ctx->dwServerSessionCID = header.dwPayloadLen;
    std::snprintf(ctx->szServerSessionCID, sizeof(ctx->szServerSessionCID), "%08X", header.dwPayloadLen);
    TLOG_D(ctx, nullptr, "cid=%s session_ptr=%p socket_id=%d", ctx->szServerSessionCID, static_cast<void*>(ctx),
           ctx->sdClient);
  } else if (header.dwID == 0) {
    ctx->dwServerSessionCID = 0;
    // Nine bytes, so the terminator is copied with the eight digits.
    std::memcpy(ctx->szServerSessionCID, "00000000", 9);
  } else {
    // The caller closes the connection of every failed login, once.
    rv = D_AUTH_FAILED;
    VQ_LOG_ERROR_END(ctx, rv, "Unexpected login result.", "server_header_id=%u", header.dwID);
    return rv;
  }
  ctx->fAuthenticated = 0;
  VQ_LOG_EXIT(ctx, D_SUCCESS);
  return D_SUCCESS;
}

int AuthenticateConnection(SESSION_CTX* ctx, int auth_type, const void* record) {
  VQ_LOG_ENTRY(ctx, "auth_type=%d", auth_type);
  ctx->fAuthenticated = 0;
  int rv = D_SUCCESS;
  // Only an anonymous connection may come without a record; the cases below read it unchecked.
  if (auth_type != AUTH_TYPE_ANONYMOUS && record == nullptr) {
    rv = D_INVALID_PARAM;
    VQ_LOG_ERROR_END(ctx, rv, "Authentication data cannot be NULL.", nullptr);
    return rv;
  }
  switch (auth_type) {
    case AUTH_TYPE_ANONYMOUS:
      TLOG_D(ctx, "Authentication type: ANONYMOUS", nullptr);
      break;
    case AUTH_TYPE_USER_PWD: {
      TLOG_D(ctx, "Authentication type: User and Password", nullptr);
      const auto* rec = static_cast<const AUTH_PWD*>(record);
      // The name comes from the session, not from the record, for both password types.
      rv = Mod_Core_Authenticate(ctx, ctx->szUserName, rec->szPassword, nullptr, 0, nullptr, 0, FALSE);
      break;
    }
    case AUTH_TYPE_USER_PWD_EX: {
      TLOG_D(ctx, "Authentication type: User, Password, OTP/Certificate", nullptr);
      const auto* rec = static_cast<const AUTH_PWD_EX*>(record);
      rv = Mod_Core_Authenticate(ctx, ctx->szUserName, rec->szPassword, rec->pbStrongAuth, rec->nStrongAuthLen,
                                 nullptr, rec->dwAuthType, FALSE);
      break;
    }
    case AUTH_TYPE_ATOKEN: {
      TLOG_D(ctx, "Authentication type: Access Token", nullptr);
      const auto* rec = static_cast<const AUTH_ATOKEN*>(record);
      // TRUE selects the token path, where the null password is not used.
      rv = Mod_Core_Authenticate(ctx, ctx->szUserName, nullptr, nullptr, 0, &rec->stAToken, 0, TRUE);
      break;
    }
    default:
      // The session opener refuses every other type before connecting.
      rv = D_INVALID_PARAM;
      TLOG_E(ctx, "Invalid authentication type.", "auth_type=%d", auth_type);
      break;
  }
  VQ_LOG_EXIT(ctx, rv);
  return rv;
}

// Support has a gap: 5.12 and later 5.x versions have it, 6.0 up to 6.9 do not, and it returns
// with 6.10. A version that can't be read counts as unsupported.
bool IsTellAddrFWSupported(SESSION_CTX* ctx) {
  int rv = D_SUCCESS;
  QWORD version = ctx->GetFirmwareVersion(rv);
  if (rv != D_SUCCESS) return false;
  if (IsSupportedServerVersion("6.0.0.0", version)) return IsSupportedServerVersion("6.10.0.0", version);
  return IsSupportedServerVersion("5.12.0.0", version);
}

int ModStatTellAddr(HSESSIONCTX session) {
  SESSION_CTX* ctx = AsSession(session);
  VQ_LOG_ENTRY(ctx, "session_ptr=%p", session);
  static_assert(sizeof(StatTellAddr) == sizeof(MSG_HEADER) + 1 + 256, "tell-address record layout");
  in_addr_t addr = inet_addr(ctx->szSrcAddress);  // network order; not an address gives FF FF FF FF
  vq::wire::Request req(VQ_REQ_TELL_ADDR);
  // One type byte, the 4 address bytes and 252 zeros fill the 1 + 256 bytes that the assertion
  // above expects after the header.
  req.U8(VQ_TELL_ADDR_IPV4).Bytes(&addr, 4).Zeros(256 - 4);
  int rv = vq::wire::Exchange(ctx, req, vq::wire::CodeOnly{});
  VQ_LOG_EXIT(ctx, rv);
  return rv;
}

int Mod_Core_Probe(HSESSIONCTX session, DWORD flag) {
  SESSION_CTX* ctx = AsSession(session);
  // The flag is checked before the session, so a bad flag gives D_INVALID_PARAM even with a null
  // session.
  if (flag != VQ_PROBE_PLAIN && flag != VQ_PROBE_INFO_MARKER) {
    VQ_LOG_ERROR_END(ctx, D_INVALID_PARAM, "Invalid flag value.", "flag=%u", flag);
    return D_INVALID_PARAM;
  }
  if (ctx == nullptr) return D_INVALID_CONTEXT;
  TLOG_D(ctx, "Sending probing request.", nullptr);
  vq::wire::Request probe(VQ_REQ_PROBE);
  probe.LengthFlags(flag);
  return vq::wire::Exchange(ctx, probe, vq::wire::CodeOnly{});
}
