// SPDX-License-Identifier: Apache-2.0
#include "http/http_transfer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace {

// Checks the result-code map, the upload reader and the gzip helper without a network or an easy
// handle. The map is compared with a table of code pairs, the reader is called as libcurl would
// call it, and GzipData's output goes back through zlib's inflate in Gunzip, so that compression
// is judged by the text recovered and not by exact bytes.
struct CurlCodeCase {
  CURLcode curl;
  int expected;
};

// Besides the codes with a case of their own, four rows (CURLE_FAILED_INIT, CURLE_PARTIAL_FILE,
// CURLE_FILESIZE_EXCEEDED and CURLE_SSL_SHUTDOWN_FAILED) go through the default branch. Giving one
// of them its own result means changing its row here.
TEST(CurlRC2VelkorRC, MapsEveryListedCodeAndTheRestToGeneralError) {
  const CurlCodeCase cases[] = {
      {CURLE_OK, 0},
      {CURLE_UNSUPPORTED_PROTOCOL, D_CRL_UNSUPPORTED_PROTOCOL},
      {CURLE_FAILED_INIT, D_CRL_GENERAL_ERROR},
      {CURLE_URL_MALFORMAT, D_CRL_URL_MALFORMAT},
      {CURLE_COULDNT_RESOLVE_HOST, D_CRL_COULDNT_RESOLVE_HOST},
      {CURLE_COULDNT_CONNECT, D_CRL_COULDNT_CONNECT},
      {CURLE_WEIRD_SERVER_REPLY, D_CRL_WEIRD_SERVER_REPLY},
      {CURLE_REMOTE_ACCESS_DENIED, D_CRL_REMOTE_ACCESS_DENIED},
      {CURLE_HTTP2, D_CRL_HTTP2},
      {CURLE_WRITE_ERROR, D_CRL_WRITE_ERROR},
      {CURLE_READ_ERROR, D_CRL_READ_ERROR},
      {CURLE_OUT_OF_MEMORY, D_MEMORY_ALLOC},
      {CURLE_OPERATION_TIMEDOUT, D_CRL_OPERATION_TIMEDOUT},
      {CURLE_HTTP_POST_ERROR, D_CRL_HTTP_POST_ERROR},
      {CURLE_SSL_CONNECT_ERROR, D_CRL_SSL_CONNECT_ERROR},
      {CURLE_ABORTED_BY_CALLBACK, D_CRL_ABORTED_BY_CALLBACK},
      {CURLE_TOO_MANY_REDIRECTS, D_CRL_TOO_MANY_REDIRECTS},
      {CURLE_GOT_NOTHING, D_CRL_GOT_NOTHING},
      {CURLE_SEND_ERROR, D_CRL_SEND_ERROR},
      {CURLE_RECV_ERROR, D_CRL_RECV_ERROR},
      {CURLE_SSL_CERTPROBLEM, D_CRL_SSL_CERTPROBLEM},
      {CURLE_SSL_CIPHER, D_CRL_SSL_CIPHER},
      {CURLE_PEER_FAILED_VERIFICATION, D_CRL_PEER_FAILED_VERIFICATION},
      {CURLE_BAD_CONTENT_ENCODING, D_CRL_BAD_CONTENT_ENCODING},
      {CURLE_LOGIN_DENIED, D_CRL_LOGIN_DENIED},
      {CURLE_SSL_CACERT_BADFILE, D_CRL_SSL_CACERT_BADFILE},
      {CURLE_SSL_ISSUER_ERROR, D_CRL_SSL_ISSUER_ERROR},
      {CURLE_AUTH_ERROR, D_CRL_AUTH_ERROR},
      {CURLE_PARTIAL_FILE, D_CRL_GENERAL_ERROR},
      {CURLE_FILESIZE_EXCEEDED, D_CRL_GENERAL_ERROR},
      {CURLE_SSL_SHUTDOWN_FAILED, D_CRL_GENERAL_ERROR},
  };
  for (const auto& c : cases) EXPECT_EQ(CurlRC2VelkorRC(c.curl), c.expected) << "curl code " << c.curl;
  // Numeric values named in the table are libcurl's.
  EXPECT_EQ(CURLE_SSL_CACERT_BADFILE, 77);
  EXPECT_EQ(CURLE_AUTH_ERROR, 94);
}

TEST(CurlReadFunction, HandsOutTheBodyInBufferSizedPiecesThenZero) {
  BYTE bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  MemoryData body{bytes, sizeof(bytes), 0};
  char buf[4];
  std::string got;
  // Ten bytes through a 4-byte buffer give 4, 4 and 2. The second 0 shows that the end is stable:
  // a further call neither restarts nor moves the cursor.
  const size_t expected[] = {4, 4, 2, 0, 0};
  for (size_t want : expected) {
    size_t n = CurlReadFunction(buf, 1, sizeof(buf), &body);
    EXPECT_EQ(n, want);
    got.append(buf, n);
  }
  EXPECT_EQ(got, std::string(reinterpret_cast<char*>(bytes), sizeof(bytes)));
  EXPECT_EQ(body.data_count, 10u);
  // Item size and count multiply.
  MemoryData again{bytes, sizeof(bytes), 0};
  EXPECT_EQ(CurlReadFunction(buf, 2, 2, &again), 4u);
}

// Uses EXPECT and not ASSERT, since fatal googletest assertions work only in functions returning
// void; after a failure it still runs on to inflateEnd.
std::string Gunzip(const std::vector<BYTE>& data, DWORD len) {
  z_stream zs{};
  // The same 31 as in GzipData: the stream must carry a gzip wrapper, and a bare zlib one is
  // refused.
  EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
  // 64 KiB in one piece, as the single Z_FINISH call needs room for the whole text. The longest
  // input below has 5014 characters; a case above 65536 would need a larger buffer.
  std::string out(1 << 16, '\0');
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = len;
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rv = inflate(&zs, Z_FINISH);
  EXPECT_EQ(rv, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "the member ends exactly at out_len";
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(GzipData, GivesOneCompleteGzipMemberForEmptyAndLargerInputs) {
  const std::string inputs[] = {"", "a", std::string(5000, 'x') + "{\"data\":\"...\"}"};
  for (const std::string& in : inputs) {
    std::vector<BYTE> out;
    DWORD out_len = 0;
    ASSERT_EQ(GzipData(reinterpret_cast<const BYTE*>(in.data()), static_cast<DWORD>(in.size()), out, out_len),
              D_SUCCESS);
    // A gzip member has at least a 10-byte header and an 8-byte trailer, hence 18. Being fatal,
    // this check also guards the reads of out[0] and out[1].
    ASSERT_GE(out_len, 18u) << "header, deflate data and trailer";
    // The vector keeps its deflateBound size, so out_len alone marks where the member ends.
    EXPECT_LE(out_len, out.size());
    EXPECT_EQ(out[0], 0x1f);
    EXPECT_EQ(out[1], 0x8b);
    EXPECT_EQ(Gunzip(out, out_len), in);
  }
}

TEST(GzipData, NullInputWithoutLengthIsTheEmptyBody) {
  std::vector<BYTE> out;
  DWORD out_len = 0;
  // No bytes at all still produce a full member, which unpacks to an empty string, just as the ""
  // case above does.
  ASSERT_EQ(GzipData(nullptr, 0, out, out_len), D_SUCCESS);
  EXPECT_EQ(Gunzip(out, out_len), "");
}

}  // namespace
