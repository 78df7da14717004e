// SPDX-License-Identifier: Apache-2.0
// The application's OpenSSL errors are its own: the library's TLS calls
// start from an empty queue and leave the application's errors as they
// were, in their order, with nothing of the library's behind them.
#include "ssl_error_queue.h"
#include "transport/tls_io.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "socket_peer_test.h"
#include "test_cert_builder.h"
#include "transport/connection.h"
#include "transport/framing.h"
#include "transport/sigpipe_guard.h"

namespace ssl_error_queue {

struct Queued {
  unsigned long code;
  std::string data;
  bool operator==(const Queued& o) const { return code == o.code && data == o.data; }
};

// Takes the queue out, oldest first.
std::vector<Queued> TakeQueue() {
  std::vector<Queued> out;
  const char* data = nullptr;
  int flags = 0;
  unsigned long code;
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0)
    out.push_back({code, (flags & ERR_TXT_STRING) != 0 && data != nullptr ? data : ""});
  return out;
}

// The application's own errors: one of its library with a text, and a
// system error.
std::vector<Queued> QueueApplicationErrors() {
  ERR_clear_error();
  ERR_raise_data(ERR_LIB_USER, 42, "the application's own %s", "reason");
  ERR_raise(ERR_LIB_SYS, ENOENT);
  std::vector<Queued> expected = TakeQueue();
  ERR_raise_data(ERR_LIB_USER, 42, "the application's own %s", "reason");
  ERR_raise(ERR_LIB_SYS, ENOENT);
  return expected;
}

TEST(SslErrorsSetAside, TheLibrarysCallsSeeAnEmptyQueueAndTheApplicationsErrorsComeBackAlone) {
  const std::vector<Queued> expected = QueueApplicationErrors();
  ASSERT_EQ(expected.size(), 2u);
  {
    const vq::platform::SslErrorsSetAside aside;
    EXPECT_EQ(ERR_peek_error(), 0u) << "the library's call would be classified by the application's error";
    ERR_raise(ERR_LIB_SSL, SSL_R_UNEXPECTED_EOF_WHILE_READING);  // what a failed call of ours leaves
  }
  EXPECT_EQ(TakeQueue(), expected);
  {
    const vq::platform::SslErrorsSetAside aside;  // nothing queued: nothing to put back
    ERR_raise(ERR_LIB_SSL, SSL_R_UNEXPECTED_EOF_WHILE_READING);
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// An application that marks its queue before a call and pops to the mark
// after it (as OpenSSL's own callers do around a signature) keeps the
// errors below its mark: a mark lost on the way makes its pop wipe them.
TEST(SslErrorsSetAside, AnApplicationsMarkStillHoldsAfterTheLibrarysCalls) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a call of the library's that failed" : "calls that succeeded");
    const std::vector<Queued> expected = QueueApplicationErrors();
    ASSERT_EQ(ERR_set_mark(), 1);
    {
      vq::platform::SslErrorsSetAside aside{vq::platform::SslErrorsSetAside::AtFirstCall{}};
      aside.BeforeCall();
      if (fails) {
        ERR_raise(ERR_LIB_SSL, SSL_R_UNEXPECTED_EOF_WHILE_READING);
        aside.Failed();
      }
    }
    EXPECT_EQ(ERR_pop_to_mark(), 1) << "the application's mark is gone";
    EXPECT_EQ(TakeQueue(), expected);
  }
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A TLS session over the socket pair, the test playing the HSM.
class TlsSessionTest : public vq_test::SocketPeerTest {
 protected:
  void SetUp() override {
    vq_test::SocketPeerTest::SetUp();
    EVP_PKEY* key = vq_test::TestEcKey();
    const std::vector<uint8_t> der = vq_test::MakeCert(vq_test::CertSpec{}, key);
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(cert, nullptr);
    server_ctx_.reset(SSL_CTX_new(TLS_server_method()));
    ASSERT_EQ(SSL_CTX_use_certificate(server_ctx_.get(), cert), 1);
    X509_free(cert);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(server_ctx_.get(), key), 1);
    client_ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(client_ctx_.get(), SSL_VERIFY_NONE, nullptr);
    server_.reset(SSL_new(server_ctx_.get()));
    SSL* client = SSL_new(client_ctx_.get());
    SSL_set_fd(server_.get(), fds_[1]);
    ASSERT_EQ(SslSetFdNoSigpipe(client, fds_[0]), 1);
    std::thread accept([&] { SSL_accept(server_.get()); });
    // The session's TLS socket never waits in OpenSSL: the handshake goes step by step.
    ASSERT_EQ(RunTlsStep(client, fds_[0], 20000, [&] { return SSL_connect(client); }).kind, IO_OK);
    accept.join();
    ctx_->ssl = client;  // the session owns it from here
    ctx_->fSessionEncrypted = 1;
  }
  void TearDown() override {
    if (ctx_ != nullptr && ctx_->ssl != nullptr) {
      SSL_free(ctx_->ssl);
      ctx_->ssl = nullptr;
    }
    server_.reset();
    vq_test::SocketPeerTest::TearDown();
  }

  std::unique_ptr<SSL_CTX, SslCtxFree> server_ctx_, client_ctx_;
  std::unique_ptr<SSL, SslFree> server_;
};

// The session's exchanges and its close for good, each with the
// application's errors queued: each works as without them, and leaves them.
TEST_F(TlsSessionTest, ExchangesAndTheCloseLeaveTheApplicationsErrors) {
  const MSG_HEADER request(0x21, 0);
  std::vector<Queued> expected = QueueApplicationErrors();
  ASSERT_EQ(SendData(ctx_.get(), &request, sizeof(request)), static_cast<int>(sizeof(request)));
  EXPECT_EQ(TakeQueue(), expected) << "after a send";
  // The same under the application's mark, popped after the call.
  expected = QueueApplicationErrors();
  ERR_set_mark();
  ASSERT_EQ(SendData(ctx_.get(), &request, sizeof(request)), static_cast<int>(sizeof(request)));
  EXPECT_EQ(ERR_pop_to_mark(), 1) << "the application's mark is gone after a send";
  EXPECT_EQ(TakeQueue(), expected) << "after a send under a mark";
  char got[sizeof(request)];
  ASSERT_EQ(SSL_read(server_.get(), got, sizeof(got)), static_cast<int>(sizeof(got)));
  ASSERT_EQ(SSL_read(server_.get(), got, sizeof(got)), static_cast<int>(sizeof(got)));
  ASSERT_EQ(SSL_write(server_.get(), &request, sizeof(request)), static_cast<int>(sizeof(request)));

  expected = QueueApplicationErrors();
  MSG_HEADER header{};
  std::vector<BYTE> payload;
  EXPECT_EQ(RecvDataInAlloc(ctx_.get(), header, payload, 0), D_SUCCESS)
      << "the application's errors made the read fail";
  EXPECT_EQ(TakeQueue(), expected) << "after a receive";

  expected = QueueApplicationErrors();
  ctx_->nRemovePhysically = 1;
  EXPECT_EQ(FinalizeConnection(ctx_.get(), FALSE), D_SUCCESS);
  EXPECT_EQ(TakeQueue(), expected) << "after the close for good";
  fds_[0] = -1;  // closed with the session
}

}  // namespace ssl_error_queue
