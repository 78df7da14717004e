// SPDX-License-Identifier: Apache-2.0
// Anonymous sessions end to end against the simulated HSM: opening handshake,
// clear and TLS connections, pinned HSM certificates, session parameters.
// (The special reply headers and transport failure classes are transport's:
// transport/framing_e2e_test.cpp.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "anonymous_sim_test.h"
#include "hsm_sim_fixture.h"
#include "session/session_ctx.h"
#include "transport/wire.h"
#include "transport/tls.h"
#include "velkor.h"
#include "vq_memory.h"


namespace {

using vq_test::HsmSim;

// Opens sessions to a simulated HSM and checks both ends: the return codes and parameters the
// client sees, and what the simulator recorded about the connection. Tests that read the record
// after a successful opening first make a round trip, so the simulator has finished its side of
// the handshake. The simulator is shared through a static member, so tests change its settings
// through control calls and clear its records where a count or the latest record matters.
class SessionE2E : public vq_test::AnonymousSimTest<SessionE2E> {
 public:
  static constexpr const char* kAddr = "127.0.0.31";

 protected:
  // Opens a session with a pinned certificate. The plain record is copied over the front of the
  // extended one, which relies on both starting with the same layout.
  static int OpenPinned(HSESSIONCTX* h, const std::string& cert, DWORD flags) {
    AUTH_PWD_EX rec{};
    AUTH_PWD base = Anonymous(*sim_);
    std::memcpy(&rec, &base, sizeof(base));
    rec.dwAuthType = STRONG_AUTH_HSM_CERT;
    // The record only points into the string, so cert has to stay alive until DOpenSession
    // returns. An empty string gives length 0, which is the case without a pin.
    rec.pbStrongAuth = reinterpret_cast<BYTE*>(const_cast<char*>(cert.data()));
    rec.nStrongAuthLen = static_cast<int32_t>(cert.size());
    // Bypassing the cache makes each case open its own connection; a reused session would not run
    // the certificate check under test.
    flags |= CACHE_BYPASS;
    // The certificate check runs before the login, so a refused certificate
    // shows its own code; an accepted one gets as far as the login.
    return DOpenSession(h, AUTH_TYPE_USER_PWD_EX, reinterpret_cast<BYTE*>(&rec), sizeof(rec), flags);
  }
  // The probe {1, 0}: the simulator's plain round trip.
  static int RoundTrip(HSESSIONCTX h) {
    vq::wire::Request req(1);
    return vq::wire::Exchange(h, req, vq::wire::CodeOnly{});
  }
};

// Closes the session when a test leaves its scope, also after a failed ASSERT. Removal from the
// cache keeps a later opening from being handed this session; a handle that is still null closes
// without error.
struct Session {
  HSESSIONCTX h = nullptr;
  ~Session() { DCloseSession(&h, CLOSE_REMOVE_FROM_CACHE); }
};

TEST_F(SessionE2E, HeloBytesCarryTheSessionType) {
  struct Case {
    DWORD flags;
    const char* helo_hex;
    bool tls;
  } cases[] = {
      {CLEAR_CONN, "4f4c454800000100", false},
      {ENCRYPTED_CONN, "4f4c454801000100", true},
      {0, "4f4c454801000100", true},  // no flags: TLS
      {ENCRYPTED_CONN | CLEAR_CONN, "4f4c454800000100", false},
  };
  for (const auto& c : cases) {
    Session s;
    ASSERT_EQ(Open(&s.h, c.flags), D_SUCCESS) << c.flags;
    // One round trip first: the simulator records TLS once its side of the
    // handshake is done, which can trail the client's.
    ASSERT_EQ(RoundTrip(s.h), D_SUCCESS);
    auto rec = LastRecord();
    EXPECT_EQ(rec["helo_hex"], c.helo_hex) << c.flags;
    EXPECT_EQ(rec["tls"].get<bool>(), c.tls) << c.flags;
  }
}

TEST_F(SessionE2E, ClearSessionReportsTypeOneAndNoCipher) {
  Session s;
  ASSERT_EQ(Open(&s.h, CLEAR_CONN), D_SUCCESS);
  DWORD type = 0, len = sizeof(type);
  ASSERT_EQ(DGetSessionParam(s.h, SP_SESSION_TYPE, reinterpret_cast<BYTE*>(&type), &len, 0), D_SUCCESS);
  EXPECT_EQ(type, 1u);
  // Starts at 99 so that the 0 checked below must have been written by the call.
  len = 99;
  ASSERT_EQ(DGetSessionParam(s.h, SP_SESSION_CIPHER, nullptr, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(RoundTrip(s.h), D_SUCCESS);
}

TEST_F(SessionE2E, TlsSessionReportsVersionAndCipher) {
  struct Case {
    const char* tls_max;
    DWORD type;
  } cases[] = {{"\"1.2\"", SESSION_TYPE_TLS12}, {"\"1.3\"", SESSION_TYPE_TLS13}};
  for (const auto& c : cases) {
    // The table values carry their own quotes, so the first row sends {"cmd": "set", "tls_max":
    // "1.2"}. The limit has to be set before the opening, since the version is agreed in the
    // handshake.
    ASSERT_TRUE(HsmSim::IsOk(sim_->Control(std::string(R"({"cmd": "set", "tls_max": )") + c.tls_max + "}")));
    Session s;
    ASSERT_EQ(Open(&s.h, ENCRYPTED_CONN), D_SUCCESS);
    DWORD type = 0, len = sizeof(type);
    ASSERT_EQ(DGetSessionParam(s.h, SP_SESSION_TYPE, reinterpret_cast<BYTE*>(&type), &len, 0), D_SUCCESS);
    EXPECT_EQ(type, c.type);
    // A null buffer asks for the length, which includes the terminator: a name of 22 characters
    // reports 23.
    DWORD name_len = 0;
    ASSERT_EQ(DGetSessionParam(s.h, SP_SESSION_CIPHER, nullptr, &name_len, 0), D_SUCCESS);
    // More than 1 means there is at least one character besides the terminator, and keeps the
    // short length below from being 0.
    ASSERT_GT(name_len, 1u);
    std::string name(name_len, '\0');
    DWORD short_len = name_len - 1;
    EXPECT_EQ(DGetSessionParam(s.h, SP_SESSION_CIPHER, reinterpret_cast<BYTE*>(name.data()), &short_len, 0),
              D_MORE_DATA);
    EXPECT_EQ(short_len, name_len) << "1005 tells the length needed";
    ASSERT_EQ(DGetSessionParam(s.h, SP_SESSION_CIPHER, reinterpret_cast<BYTE*>(name.data()), &name_len, 0),
              D_SUCCESS);
    // Drops the terminator, which would otherwise make the comparison with the simulator's cipher
    // name fail.
    name.resize(name_len - 1);
    EXPECT_EQ(RoundTrip(s.h), D_SUCCESS);
    EXPECT_EQ(LastRecord()["cipher"], name);
    // Secrets the HSM sends are wiped from the TLS layer's buffer once read.
    EXPECT_NE(SSL_get_options(AsSession(s.h)->ssl) & SSL_OP_CLEANSE_PLAINTEXT, 0u);
  }
}

TEST_F(SessionE2E, CloseMessageSentOnClose) {
  HSESSIONCTX h = nullptr;
  for (DWORD flags : {DWORD(CLEAR_CONN), DWORD(ENCRYPTED_CONN)}) {
    // Clearing in each round ties the single close message awaited below to this round's session.
    ASSERT_TRUE(sim_->Clear());
    ASSERT_EQ(Open(&h, flags), D_SUCCESS);
    EXPECT_EQ(DCloseSession(&h, 0), D_SUCCESS);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(sim_->Wait("close_seen", 1));
  }
  // The handle is null after the loop, so this is a repeated close; it succeeds, as does a null
  // pointer to the handle.
  EXPECT_EQ(DCloseSession(&h, 0), D_SUCCESS);
  EXPECT_EQ(DCloseSession(nullptr, 0), D_SUCCESS);
}

TEST_F(SessionE2E, PinnedHsmCertificate) {
  const auto& pki = sim_->pki();
  // Marks a row rather than naming a return code: such a row passes when the result is neither of
  // the two certificate refusals and the simulator saw TLS.
  constexpr int kPastTls = 0;  // TLS completed; the anonymous user's login is refused later
  struct Case {
    std::string cert;
    DWORD flags;
    // A readable certificate that does not match fails in the handshake, while unreadable bytes,
    // or a pin on a clear connection, are refused as a bad parameter.
    int expected;
  } cases[] = {
      {vq_test::ReadFileBytes(pki.server_cert), ENCRYPTED_CONN, kPastTls},
      {vq_test::ReadFileBytes(pki.server_cert_der), ENCRYPTED_CONN, kPastTls},
      {vq_test::ReadFileBytes(pki.other_cert), ENCRYPTED_CONN, D_SSL_CONNECT_FAILED},
      // No certificate bytes: the trust setting (trust on first use) checks the HSM.
      {"", ENCRYPTED_CONN, kPastTls},
      {"not a certificate", ENCRYPTED_CONN, D_INVALID_PARAM},
      {vq_test::ReadFileBytes(pki.server_cert), CLEAR_CONN, D_INVALID_PARAM},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    ASSERT_TRUE(sim_->Clear());
    HSESSIONCTX h = nullptr;
    int rv = OpenPinned(&h, cases[i].cert, cases[i].flags);
    if (cases[i].expected == kPastTls) {
      EXPECT_NE(rv, D_SSL_CONNECT_FAILED) << "case " << i;
      EXPECT_NE(rv, D_INVALID_PARAM) << "case " << i;
      EXPECT_TRUE(LastRecord()["tls"].get<bool>()) << "case " << i;
      // Should the login succeed after all, closing resets the handle, so the null check below
      // holds on every path.
      if (rv == D_SUCCESS) DCloseSession(&h, CLOSE_REMOVE_FROM_CACHE);
    } else {
      EXPECT_EQ(rv, cases[i].expected) << "case " << i;
    }
    EXPECT_EQ(h, nullptr);
  }
}

// Fetches the HSM's certificate without a session, in both formats, and expects the exact bytes of
// the simulator's files. The caller owns each returned buffer and releases it with Free.
TEST_F(SessionE2E, HsmCertificateFetched) {
  BYTE* der = nullptr;
  DWORD der_len = 0;
  ASSERT_EQ(GetHSMTLSCertificate(sim_->addr().c_str(), sim_->port(), kCertFormatDer, &der, &der_len), D_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(der), der_len), vq_test::ReadFileBytes(sim_->pki().server_cert_der));
  Free(der);
  BYTE* pem = nullptr;
  DWORD pem_len = 0;
  ASSERT_EQ(GetHSMTLSCertificate(sim_->addr().c_str(), sim_->port(), kCertFormatPem, &pem, &pem_len), D_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pem), pem_len), vq_test::ReadFileBytes(sim_->pki().server_cert));
  Free(pem);
  // Each fetch uses a connection of its own and ends it with a close message, hence two.
  EXPECT_TRUE(sim_->Wait("close_seen", 2));
}

TEST_F(SessionE2E, SessionParameters) {
  Session s;
  ASSERT_EQ(Open(&s.h, CLEAR_CONN), D_SUCCESS);
  for (DWORD param : {DWORD(SP_SEND_TIMEOUT), DWORD(SP_RECV_TIMEOUT)}) {
    DWORD value = 0, len = sizeof(value);
    ASSERT_EQ(DGetSessionParam(s.h, param, reinterpret_cast<BYTE*>(&value), &len, 0), D_SUCCESS);
    EXPECT_EQ(value, 0u) << param;  // none configured
    value = 5000;
    ASSERT_EQ(DSetSessionParam(s.h, param, reinterpret_cast<BYTE*>(&value), sizeof(value), 0), D_SUCCESS);
    // Reset first, so that 5000 can only come from the read.
    value = 0;
    ASSERT_EQ(DGetSessionParam(s.h, param, reinterpret_cast<BYTE*>(&value), &len, 0), D_SUCCESS);
    EXPECT_EQ(value, 5000u) << param;
    // An 8-byte value is refused although its number would fit: the length has to be that of a
    // DWORD.
    QWORD wide = 1;
    EXPECT_EQ(DSetSessionParam(s.h, param, reinterpret_cast<BYTE*>(&wide), sizeof(wide), 0), D_INVALID_DATA_LENGTH);
  }
  DWORD secs = 30, len = sizeof(secs);
  ASSERT_EQ(DSetSessionParam(s.h, SP_SESSION_CACHE_TIMEOUT, reinterpret_cast<BYTE*>(&secs), sizeof(secs), 0),
            D_SUCCESS);
  secs = 0;
  ASSERT_EQ(DGetSessionParam(s.h, SP_SESSION_CACHE_TIMEOUT, reinterpret_cast<BYTE*>(&secs), &len, 0), D_SUCCESS);
  EXPECT_EQ(secs, 30u);

  // With a null buffer and length 0, known parameters succeed and report their size. The unknown
  // number 8 is refused and leaves the length at 0.
  struct Case {
    DWORD param;
    BYTE* data;
    DWORD len;
    int expected;
    DWORD len_after;
  } cases[] = {
      {SP_SESSION_CID, nullptr, 0, D_SUCCESS, 4},
      {SP_HSM_OP_MODE, nullptr, 0, D_SUCCESS, 4},
      {SP_SESSION_PIX_HTTP_RET, nullptr, 0, D_SUCCESS, 4},
      {SP_SESSION_PIX_HTTP_REQ_DETAILS, nullptr, 0, D_SUCCESS, 144},
      {8, nullptr, 0, D_INVALID_TYPE, 0},
  };
  for (const auto& c : cases) {
    DWORD l = c.len;
    EXPECT_EQ(DGetSessionParam(s.h, c.param, c.data, &l, 0), c.expected) << c.param;
    EXPECT_EQ(l, c.len_after) << c.param;
  }
  // A short buffer: 1005 with the length needed.
  BYTE small[143];
  // Each room is too small for its value, at the closest one byte short: 143 offered where 144 are
  // needed.
  const struct {
    DWORD param;
    DWORD room;
    DWORD needed;
  } shorts[] = {{SP_SESSION_CID, 3, 4}, {SP_RECV_TIMEOUT, 2, 4}, {SP_SESSION_PIX_HTTP_RET, 3, 4},
                {SP_SESSION_PIX_HTTP_REQ_DETAILS, 143, 144}};
  for (const auto& c : shorts) {
    len = c.room;
    EXPECT_EQ(DGetSessionParam(s.h, c.param, small, &len, 0), D_MORE_DATA) << c.param;
    EXPECT_EQ(len, c.needed) << c.param;
  }
  // The size query above succeeded for this parameter, but reading the value fails on a session
  // that has made no such request.
  int32_t pix = 0;
  len = sizeof(pix);
  EXPECT_EQ(DGetSessionParam(s.h, SP_SESSION_PIX_HTTP_RET, reinterpret_cast<BYTE*>(&pix), &len, 0),
            D_INVALID_CONTEXT);
  // Starts at 7 so that the 0 below proves the call wrote it. The id can be read but not set.
  DWORD cid = 7;
  len = sizeof(cid);
  ASSERT_EQ(DGetSessionParam(s.h, SP_SESSION_CID, reinterpret_cast<BYTE*>(&cid), &len, 0), D_SUCCESS);
  EXPECT_EQ(cid, 0u);
  EXPECT_EQ(DSetSessionParam(s.h, SP_SESSION_CID, reinterpret_cast<BYTE*>(&cid), sizeof(cid), 0), D_INVALID_TYPE);
  EXPECT_EQ(DSetSessionParam(nullptr, SP_RECV_TIMEOUT, reinterpret_cast<BYTE*>(&cid), 4, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DSetSessionParam(s.h, SP_RECV_TIMEOUT, nullptr, 4, 0), D_INVALID_PARAM);
  // The handle is checked before the buffer: a null handle gives the context error even though the
  // data pointer is null too.
  EXPECT_EQ(DGetSessionParam(nullptr, SP_RECV_TIMEOUT, nullptr, &len, 0), D_INVALID_CONTEXT);
  EXPECT_EQ(DGetSessionParam(s.h, SP_RECV_TIMEOUT, nullptr, nullptr, 0), D_INVALID_PARAM);
}

TEST_F(SessionE2E, OpenRefusals) {
  HSESSIONCTX h = nullptr;
  AUTH_PWD rec = Anonymous(*sim_);
  EXPECT_EQ(DOpenSession(nullptr, 1, reinterpret_cast<BYTE*>(&rec), sizeof(rec), 0), D_INVALID_PARAM);
  EXPECT_EQ(DOpenSession(&h, 1, nullptr, sizeof(rec), 0), D_INVALID_PARAM);
  EXPECT_EQ(DOpenSession(&h, 1, reinterpret_cast<BYTE*>(&rec), 131, 0), D_INVALID_PARAM);
  EXPECT_EQ(DOpenSession(&h, 1, reinterpret_cast<BYTE*>(&rec), 150, 0), D_INVALID_PARAM);
  // A native record is too short for the HTTP service engine.
  EXPECT_EQ(DOpenSession(&h, AUTH_TYPE_HTTP, reinterpret_cast<BYTE*>(&rec), sizeof(rec), 0), D_INVALID_PARAM);
  // The .invalid domain is reserved and never resolves, so the opening gets past the record checks
  // and stops at the name lookup.
  std::strcpy(rec.szAddr, "no-such-host.invalid");
  EXPECT_EQ(DOpenSession(&h, 1, reinterpret_cast<BYTE*>(&rec), sizeof(rec), CLEAR_CONN), D_GETHOSTNAME_FAILED);
  EXPECT_EQ(h, nullptr);
}

TEST_F(SessionE2E, ConnectAndHandshakeFailures) {
  HSESSIONCTX h = nullptr;
  // With the listener off the connection is refused. It is turned on again before the next cases,
  // which need a connection that is accepted and then broken.
  ASSERT_TRUE(sim_->Listen(false));
  EXPECT_EQ(Open(&h, CLEAR_CONN), D_CONNECTION_REFUSED_ERROR);
  ASSERT_TRUE(sim_->Listen(true));

  struct Case {
    const char* action;
    int expected;
  } cases[] = {
      {R"({"kind": "partial_answer", "bytes": 2})", D_RECV_FAILED},
      {R"({"kind": "reset"})", D_RESET_BY_PEER_ERROR},
  };
  for (const auto& c : cases) {
    // Set anew before each opening. An answer cut off after 2 bytes counts as a failed receive,
    // while a reset keeps its own code.
    ASSERT_TRUE(sim_->ConnectFault(c.action));
    EXPECT_EQ(Open(&h, CLEAR_CONN), c.expected) << c.action;
    EXPECT_EQ(h, nullptr);
  }
  // The simulator refuses TLS without a certificate chain only when asked
  // for one; a TLS-less server makes the handshake fail.
  HsmSim clear_only({.addr = "127.0.0.32", .tls = false});
  ASSERT_TRUE(clear_only.Start()) << clear_only.error();
  AUTH_PWD rec{};
  // The record was zeroed and the copy stops one byte short, so the address always ends with a
  // terminator.
  std::strncpy(rec.szAddr, clear_only.addr().c_str(), sizeof(rec.szAddr) - 1);
  rec.nPort = clear_only.port();
  EXPECT_EQ(DOpenSession(&h, 1, reinterpret_cast<BYTE*>(&rec), sizeof(rec), ENCRYPTED_CONN), D_SSL_CONNECT_FAILED);
  BYTE* cert = nullptr;
  DWORD cert_len = 0;
  EXPECT_EQ(GetHSMTLSCertificate(clear_only.addr().c_str(), clear_only.port(), kCertFormatDer, &cert, &cert_len),
            D_SSL_CONNECT_FAILED);
  // A failed fetch leaves the pointer null, so there is nothing to free.
  EXPECT_EQ(cert, nullptr);
}

}  // namespace
