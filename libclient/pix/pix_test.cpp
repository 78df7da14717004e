// SPDX-License-Identifier: Apache-2.0
// The PIX client without a network or an HSM: records, argument checks,
// the handle registry, the pool's bookkeeping, the header list and the
// log redaction.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pix/pix_pool.h"
#include "pix/pix_request.h"
#include "pix/pix_transfer.h"
#include "velkor.h"
#include "vq_memory.h"

namespace {

// Exercises the client's entry points and helpers in one process, mostly by return code and by
// what a failed call leaves in its outputs. The handle tests open a handle, vary one argument at a
// time and close it again, while the pool tests drive acquire and release directly and read the
// counters back. The pool and its limits are shared by the whole process, so tests that change
// them put them back. The transfer tests need a curl handle at most for building lists and perform
// no request.
TEST(PixRecords, SizesAndOffsets) {
  // These numbers assume 8-byte pointers. The offsets are checked beside the sizes because two
  // swapped fields can leave the total unchanged and still break a caller built against the old
  // layout.
  EXPECT_EQ(sizeof(PIX_HANDLE_STATS), 88u);
  EXPECT_EQ(offsetof(PIX_HANDLE_STATS, ssl_hook_count), 8u);
  EXPECT_EQ(offsetof(PIX_HANDLE_STATS, nLastError), 80u);
  EXPECT_EQ(sizeof(PIX_HTTP_REQUEST_DETAILS), 144u);
  EXPECT_EQ(sizeof(PIX_POOL_STATS), 64u);
  EXPECT_EQ(offsetof(PIX_POOL_STATS, hsm_sign_count), 56u);
  EXPECT_EQ(sizeof(PIX_REQUEST), 56u);
  EXPECT_EQ(offsetof(PIX_REQUEST, szURL), 8u);
  EXPECT_EQ(offsetof(PIX_REQUEST, pbBody), 32u);
  EXPECT_EQ(offsetof(PIX_REQUEST, dwParam), 48u);
  EXPECT_EQ(sizeof(PIX_RESPONSE), 48u);
  EXPECT_EQ(offsetof(PIX_RESPONSE, pbBody), 24u);
  EXPECT_EQ(offsetof(PIX_RESPONSE, nHttpCode), 40u);
}

TEST(PixHandleHelpers, CopyObjIdAndEndpoint) {
  char id[kPixObjIdLen];
  // 49 characters plus the terminating zero fill 50 bytes. One more character is refused, not cut
  // short.
  EXPECT_TRUE(CopyObjId(id, sizeof(id), std::string(49, 'k').c_str()));
  EXPECT_FALSE(CopyObjId(id, sizeof(id), std::string(50, 'k').c_str()));
  // A null id counts as an empty one and overwrites what the first call left in the buffer.
  EXPECT_TRUE(CopyObjId(id, sizeof(id), nullptr));
  EXPECT_STREQ(id, "");

  // The host comes out in lower case and the path is dropped. A port in the URL is kept, otherwise
  // the scheme decides: 443 for https, 80 for http.
  struct Case {
    const char* url;
    const char* endpoint;  // null: refused
  } cases[] = {
      {"https://PIX.Example.com/v2/cob", "pix.example.com:443"},
      {"https://127.0.0.1:8443/x", "127.0.0.1:8443"},
      {"http://host/", "host:80"},
      {"no scheme or host", nullptr},
      {"https://", nullptr},
  };
  for (const auto& c : cases) {
    char out[kPixEndpointLen];
    const bool ok = PixExtractEndpoint(c.url, out, sizeof(out));
    EXPECT_EQ(ok, c.endpoint != nullptr) << c.url;
    // The text is compared only when the call succeeded and was meant to, since out has no defined
    // content after a refusal.
    if (ok && c.endpoint) {
      EXPECT_STREQ(out, c.endpoint);
    }
  }
  char small[8];
  EXPECT_FALSE(PixExtractEndpoint("https://abcdef/", small, sizeof(small)));  // "abcdef:443" does not fit
  EXPECT_FALSE(PixExtractEndpoint(nullptr, small, sizeof(small)));
}

// Builds a password record that passes the open checks. The braces zero the whole record first, so
// the bytes behind each copied string are defined when it is passed on as raw memory.
AUTH_PWD Record() {
  AUTH_PWD rec{};
  std::strcpy(rec.szAddr, "127.0.0.1");
  rec.nPort = 4433;
  std::strcpy(rec.szUserId, "user");
  std::strcpy(rec.szPassword, "pass");
  return rec;
}

// Covers two kinds of refusal. An unknown flag leaves the caller's handle variable alone, while a
// bad type, length or key id sets it to null.
TEST(PixOpenHandle, ArgumentChecks) {
  AUTH_PWD rec = Record();
  BYTE* data = reinterpret_cast<BYTE*>(&rec);
  // A value that is neither null nor a real handle, so the test can tell "not written" from "set
  // to null".
  HPIXSESSIONCTX h = reinterpret_cast<HPIXSESSIONCTX>(0x1);
  EXPECT_EQ(DPIXOpenHandle(&h, "k", "c", "ch", AUTH_TYPE_USER_PWD, data, sizeof(rec), 0, 2), D_INVALID_PARAM);
  EXPECT_EQ(h, reinterpret_cast<HPIXSESSIONCTX>(0x1));  // untouched
  EXPECT_EQ(DPIXOpenHandle(nullptr, "k", "c", "ch", AUTH_TYPE_USER_PWD, data, sizeof(rec), 0, 0), D_INVALID_PARAM);

  // One byte longer than the largest length in the table, 2181, so a call that reads as much as it
  // was told stays inside the buffer.
  std::vector<BYTE> big(2182);
  struct Case {
    DWORD type;
    DWORD len;
    const char* key_id;
    int rv;
  } cases[] = {
      {AUTH_TYPE_USER_PWD, sizeof(rec), "k", D_SUCCESS},
      {AUTH_TYPE_USER_PWD_EX, 164, "k", D_INVALID_PARAM},  // 180 needed
      {AUTH_TYPE_HTTP, 2181, "k", D_INVALID_PARAM},
      {99, sizeof(rec), "k", D_INVALID_PARAM},
      {AUTH_TYPE_USER_PWD, 0, "k", D_INVALID_PARAM},
      {AUTH_TYPE_USER_PWD, sizeof(rec), nullptr, D_INVALID_PARAM},
  };
  std::memcpy(big.data(), &rec, sizeof(rec));
  for (const auto& c : cases) {
    // Each row runs for a shared and for a dedicated handle, because both must apply the same
    // checks.
    for (DWORD flags : {DWORD{0}, DWORD{PIX_HANDLE_DEDICATED}}) {
      // Set again in each round. Otherwise the null left by an earlier round would let the null
      // check below pass by itself.
      h = reinterpret_cast<HPIXSESSIONCTX>(0x1);
      EXPECT_EQ(DPIXOpenHandle(&h, c.key_id, "c", "ch", c.type, big.data(), c.len, 0, flags), c.rv) << c.type;
      if (c.rv == D_SUCCESS) {
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(DPIXCloseHandle(&h, 0), D_SUCCESS);
      } else {
        EXPECT_EQ(h, nullptr);
      }
    }
  }
  h = nullptr;
  // The key id has the same limit as CopyObjId: 49 characters open a handle, 50 are refused. The
  // temporary string lives until the end of the full expression, so its pointer holds for the
  // call.
  EXPECT_EQ(DPIXOpenHandle(&h, std::string(49, 'k').c_str(), "c", "ch", AUTH_TYPE_USER_PWD, data, sizeof(rec), 0, 0),
            D_SUCCESS);
  EXPECT_EQ(DPIXCloseHandle(&h, 0), D_SUCCESS);
  EXPECT_EQ(DPIXOpenHandle(&h, std::string(50, 'k').c_str(), "c", "ch", AUTH_TYPE_USER_PWD, data, sizeof(rec), 0, 0),
            D_INVALID_PARAM);
}

TEST(PixOpenHandle, RegistryAndParameters) {
  HPIXSESSIONCTX none = nullptr;
  // Closing nothing is a success, both for a null pointer and for a pointer to a null handle, so
  // cleanup code needs no check of its own.
  EXPECT_EQ(DPIXCloseHandle(nullptr, 0), D_SUCCESS);
  EXPECT_EQ(DPIXCloseHandle(&none, 0), D_SUCCESS);
  // Memory that looks like a handle (its magic word included) is not one.
  uint32_t foreign[64] = {kPixHandleMagic};
  HPIXSESSIONCTX fake = foreign;
  EXPECT_EQ(DPIXCloseHandle(&fake, 0), D_INVALID_CONTEXT);
  // Parameter and length pointer are both valid, which leaves the handle as the one reason to
  // refuse.
  DWORD len = 8;
  EXPECT_EQ(DPIXGetHandleParam(fake, PIX_HP_HTTP_RET, nullptr, &len, 0), D_INVALID_CONTEXT);
  // A request that is right in itself, so the handle alone is at fault here. The checks further
  // down reuse it and spoil one field at a time.
  PIX_REQUEST req{1, PIX_METHOD_GET, "https://h/", nullptr, 0, nullptr, 0, 0, 0};
  EXPECT_EQ(DPIXRequest(fake, &req, nullptr, 0), D_INVALID_CONTEXT);

  AUTH_PWD rec = Record();
  HPIXSESSIONCTX h = nullptr;
  ASSERT_EQ(DPIXOpenHandle(&h, "k", "c", "ch", AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec), sizeof(rec), 0, 0),
            D_SUCCESS);
  // The two ways to learn a size: a null buffer gives success, a short one D_MORE_DATA, and both
  // store the needed length. Four bytes are too few even for the smallest answer, which takes 8.
  for (auto [param, needed] : {std::pair{PIX_HP_HTTP_RET, 8u}, {PIX_HP_HTTP_REQ_DETAILS, 144u}, {PIX_HP_STATS, 88u}}) {
    len = 0;
    EXPECT_EQ(DPIXGetHandleParam(h, param, nullptr, &len, 0), D_SUCCESS);
    EXPECT_EQ(len, needed);
    BYTE small[4] = {};
    len = sizeof(small);
    EXPECT_EQ(DPIXGetHandleParam(h, param, small, &len, 0), D_MORE_DATA);
    EXPECT_EQ(len, needed);
  }
  PIX_HANDLE_STATS stats{};
  // The caller states the record version in the buffer it wants filled. The length is right here,
  // so the version alone causes the refusal.
  stats.dwVersion = 2;
  len = sizeof(stats);
  EXPECT_EQ(DPIXGetHandleParam(h, PIX_HP_STATS, reinterpret_cast<BYTE*>(&stats), &len, 0), D_INVALID_PARAM);
  EXPECT_EQ(DPIXGetHandleParam(h, 3, nullptr, &len, 0), D_INVALID_TYPE);
  EXPECT_EQ(DPIXGetHandleParam(h, PIX_HP_STATS, nullptr, nullptr, 0), D_INVALID_PARAM);

  // Request record checks, the response version first.
  PIX_RESPONSE resp{};
  resp.dwVersion = 2;
  EXPECT_EQ(DPIXRequest(h, nullptr, &resp, 0), D_INVALID_PARAM);
  resp.dwVersion = 1;
  // Both calls with a null request return the same code. The length going from 7 to 0 is what
  // shows that a response with an accepted version is cleared before the request is refused.
  resp.dwBodyLen = 7;
  EXPECT_EQ(DPIXRequest(h, nullptr, &resp, 0), D_INVALID_PARAM);
  EXPECT_EQ(resp.dwBodyLen, 0u);
  for (DWORD method : {0u, 5u}) {
    req.dwMethod = method;
    EXPECT_EQ(DPIXRequest(h, &req, &resp, 0), D_INVALID_PARAM);
  }
  req.dwMethod = PIX_METHOD_GET;
  req.dwVersion = 2;
  EXPECT_EQ(DPIXRequest(h, &req, &resp, 0), D_INVALID_PARAM);
  // A URL without a host fails before any pool work.
  req.dwVersion = 1;
  req.szURL = "nothing";
  EXPECT_EQ(DPIXRequest(h, &req, &resp, 0), D_CRL_URL_MALFORMAT);
  EXPECT_EQ(DPIXCloseHandle(&h, 0), D_SUCCESS);

  // Freeing accepts null and a response that holds nothing. The version stays at 1, so the same
  // record can go into another request.
  EXPECT_EQ(DPIXFreeResponse(nullptr), D_SUCCESS);
  EXPECT_EQ(DPIXFreeResponse(&resp), D_SUCCESS);
  EXPECT_EQ(resp.dwVersion, 1u);
}

TEST(PixCacheParams, GetAndSet) {
  DWORD len = 0;
  EXPECT_EQ(DPIXGetCacheParam(PIX_CP_STATS, nullptr, &len, 0), D_SUCCESS);
  EXPECT_EQ(len, 64u);
  PIX_POOL_STATS stats{};
  stats.dwVersion = 2;
  len = sizeof(stats);
  EXPECT_EQ(DPIXGetCacheParam(PIX_CP_STATS, reinterpret_cast<BYTE*>(&stats), &len, 0), D_INVALID_PARAM);
  // Clearing is an action and cannot be read, just as the statistics cannot be set further down.
  // Both mistakes give D_INVALID_TYPE, not D_INVALID_PARAM.
  EXPECT_EQ(DPIXGetCacheParam(PIX_CP_CLEAR, nullptr, &len, 0), D_INVALID_TYPE);
  EXPECT_EQ(DPIXGetCacheParam(PIX_CP_STATS, nullptr, nullptr, 0), D_INVALID_PARAM);
  BYTE two[2] = {};
  len = sizeof(two);
  EXPECT_EQ(DPIXGetCacheParam(PIX_CP_MAX_HANDLES, two, &len, 0), D_MORE_DATA);
  EXPECT_EQ(len, 4u);

  int32_t value = -1;
  // The value is a 32-bit integer, so a length of 3 is refused although the pointer is good. The
  // next call has the right length and no data.
  EXPECT_EQ(DPIXSetCacheParam(PIX_CP_MAX_HANDLES, reinterpret_cast<BYTE*>(&value), 3, 0), D_INVALID_PARAM);
  EXPECT_EQ(DPIXSetCacheParam(PIX_CP_MAX_HANDLES, nullptr, 4, 0), D_INVALID_PARAM);
  EXPECT_EQ(DPIXSetCacheParam(PIX_CP_STATS, reinterpret_cast<BYTE*>(&value), 4, 0), D_INVALID_TYPE);
  // A negative limit is accepted and reads back unchanged as -1, not turned into 0.
  EXPECT_EQ(DPIXSetCacheParam(PIX_CP_MAX_HANDLES, reinterpret_cast<BYTE*>(&value), 4, 0), D_SUCCESS);
  int32_t read = 0;
  len = sizeof(read);
  EXPECT_EQ(DPIXGetCacheParam(PIX_CP_MAX_HANDLES, reinterpret_cast<BYTE*>(&read), &len, 0), D_SUCCESS);
  EXPECT_EQ(read, -1);
  // The limit belongs to the pool and outlives this test, so 0 is put back before other tests
  // acquire handles.
  value = 0;
  EXPECT_EQ(DPIXSetCacheParam(PIX_CP_MAX_HANDLES, reinterpret_cast<BYTE*>(&value), 4, 0), D_SUCCESS);
  EXPECT_EQ(DPIXSetCacheParam(PIX_CP_CLEAR, nullptr, 0, 0), D_SUCCESS);
}

// The pool's bookkeeping with borrowing handles (no connection is made).
class PixPoolTest : public ::testing::Test {
 protected:
  // Starts from an empty pool whatever ran before. Tests still compare the running counters with a
  // baseline or a lower bound and do not expect them to start at zero.
  void SetUp() override {
    PixPoolDestroyAll();
    PixPoolSetMaxHandles(0);
    PixPoolSetIdleTTL(300);
  }
  // Also runs after a failed ASSERT, so handles a test did not release do not stay in the pool for
  // the next one.
  void TearDown() override {
    PixPoolDestroyAll();
    PixPoolSetMaxHandles(0);
    PixPoolSetIdleTTL(300);
  }
  // Acquires for a made-up credential: who is the first identity byte and the rest are zero, so
  // different numbers are different credentials. The null reference asks for a borrowing handle.
  // It stays in use until PixPoolRelease gets it back.
  static PixHandle* Take(BYTE who, const char* endpoint = "h:443", int* out_rv = nullptr) {
    BYTE id[kPixIdentityLen] = {who};
    int rv = -1;
    PixHandle* h = PixPoolAcquire(id, "k", "c", "ch", endpoint, nullptr, &rv);
    if (out_rv != nullptr) *out_rv = rv;
    return h;
  }
};

TEST_F(PixPoolTest, WarmestFreeHandleFirstAndOnePerCredential) {
  PixHandle* a = Take(1);
  PixHandle* b = Take(1);  // a is busy: a second handle
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  PixHandle* other = Take(2);
  EXPECT_NE(other, a);
  PixPoolRelease(b);
  PixPoolRelease(a);  // same second: the earlier entry wins
  EXPECT_EQ(Take(1), a);
  PixPoolRelease(a);
  // Release times count in whole seconds. 1100 ms is sure to cross into another second, so the
  // next release of a is later than b's and the choice no longer rests on the order of the
  // entries.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  PixPoolRelease(Take(1));  // a again (released last), now a second later than b
  EXPECT_EQ(Take(1), a);
  // a, b and other are live. b alone is free, so two are in use. The high-water mark may stem from
  // an earlier test, hence only a lower bound for it.
  EXPECT_EQ(PixPoolStats().handles_live, 3u);
  EXPECT_EQ(PixPoolStats().handles_in_use, 2u);
  EXPECT_GE(PixPoolStats().handles_high_water, 3u);
}

TEST_F(PixPoolTest, LimitClearAndReap) {
  PixPoolSetMaxHandles(1);
  PixHandle* busy = Take(1);
  ASSERT_NE(busy, nullptr);
  int rv = 0;
  // The single place is held by a busy handle, so a second credential gets null and a code that
  // names the full cache.
  EXPECT_EQ(Take(2, "h:443", &rv), nullptr);
  EXPECT_EQ(rv, D_PIX_HTTP_CACHE_FULL);
  // A clear lets the busy handle finish; it goes at its release.
  PixPoolClear();
  EXPECT_EQ(PixPoolStats().handles_live, 1u);
  PixPoolRelease(busy);
  EXPECT_EQ(PixPoolStats().handles_live, 0u);

  PixPoolSetMaxHandles(0);
  PixPoolSetIdleTTL(1);
  PixPoolRelease(Take(3));
  // The counter keeps running, so the test looks at its growth from here.
  const uint64_t reaped = PixPoolStats().handles_reaped;
  // 2100 ms span at least two whole seconds, which puts the idle handle past a TTL of 1 wherever
  // in a second the release fell.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // Acquiring is what reaps: the handle of credential 3 goes and one for 4 is made, so one more is
  // reaped and one is live.
  PixHandle* fresh = Take(4);
  EXPECT_EQ(PixPoolStats().handles_reaped, reaped + 1);
  EXPECT_EQ(PixPoolStats().handles_live, 1u);
  PixPoolRelease(fresh);
  PixPoolSetIdleTTL(0);  // never reaped
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // With a TTL of 0 the idle handle of credential 4 outlasts the wait, and the one for 5 makes
  // two.
  PixPoolRelease(Take(5));
  EXPECT_EQ(PixPoolStats().handles_live, 2u);
}

TEST_F(PixPoolTest, BorrowingAndReferenceEntriesApart) {
  AUTH_PWD rec = Record();
  PixHandle ref;
  ASSERT_EQ(ref.InitCachedReference("k", "c", "ch", AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec), sizeof(rec),
                                    0),
            D_SUCCESS);
  int rv = -1;
  // Identity, ids and endpoint are the same in both acquires and only the reference differs. The
  // first handle is already free at the second call, so getting another one shows that the kind of
  // entry is part of the match.
  PixHandle* owning = PixPoolAcquire(ref.identity(), "k", "c", "ch", "h:443", &ref, &rv);
  ASSERT_NE(owning, nullptr);
  EXPECT_FALSE(owning->IsBorrowing());
  PixPoolRelease(owning);
  PixHandle* borrowing = PixPoolAcquire(ref.identity(), "k", "c", "ch", "h:443", nullptr, &rv);
  ASSERT_NE(borrowing, nullptr);
  EXPECT_NE(borrowing, owning);
  EXPECT_TRUE(borrowing->IsBorrowing());
  // owning is still read after its release. That works because the pool keeps a released entry
  // until it is reaped, cleared or destroyed.
  EXPECT_NE(borrowing->share(), owning->share());
  PixPoolRelease(borrowing);
  EXPECT_EQ(PixPoolStats().handles_live, 2u);
  PixPoolDestroyAll();
  EXPECT_EQ(PixPoolStats().handles_live, 0u);
}

TEST(PixKeepAlive, IntervalAndDue) {
  // The results fit a third of the threshold, cut to whole seconds and never below 1: 9.9 gives
  // 3.3 and so 3, while 2 gives 0.67 and is raised to 1.
  struct Case {
    double threshold;
    int interval;
  } cases[] = {{10, 3}, {2, 1}, {0, 1}, {-5, 1}, {9.9, 3}, {300, 100}};
  for (const auto& c : cases) EXPECT_EQ(PixKeepAliveIntervalSecs(c.threshold), c.interval) << c.threshold;
  // Due as soon as the full interval has passed: 103 - 100 is 3 and counts, 102 - 100 is 2 and
  // does not.
  EXPECT_TRUE(PixKeepAliveDue(100, 103, 3));
  EXPECT_FALSE(PixKeepAliveDue(100, 102, 3));
}

TEST(PixTransfer, HeaderRulesAndRedaction) {
  struct Case {
    DWORD param;
    PIXHttpRequestType type;
    bool gzip;
    bool accept_gzip;
  } cases[] = {
      {0, HTTP_POST, false, true},
      {PIX_PARAM_GZIP, HTTP_POST, true, true},
      {PIX_PARAM_GZIP, HTTP_GET, false, true},
      {PIX_PARAM_BASIC_HEADERS, HTTP_PUT, false, false},
      {PIX_PARAM_BASIC_HEADERS | PIX_PARAM_GZIP, HTTP_PUT, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsGzip(c.param, c.type), c.gzip);
    EXPECT_EQ(IsAcceptGzip(c.param), c.accept_gzip);
  }

  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  // Copies each line out before the list is freed, because the strings belong to the list. The
  // curl handle still names the freed list afterwards, but no transfer runs on it to read it.
  auto lines = [&](DWORD param, PIXHttpRequestType type) {
    const char* mine[] = {"X-A: 1"};
    curl_slist* list = SetupHeaderList(curl, mine, 1, type, param);
    std::vector<std::string> out;
    for (curl_slist* n = list; n != nullptr; n = n->next) out.emplace_back(n->data);
    curl_slist_free_all(list);
    return out;
  };
  EXPECT_EQ(lines(PIX_PARAM_BASIC_HEADERS, HTTP_GET), (std::vector<std::string>{"Accept:", "X-A: 1"}));
  // The order is part of the check: lines that suppress defaults, then the caller's own, then the
  // encoding line.
  EXPECT_EQ(lines(PIX_PARAM_BASIC_HEADERS | PIX_PARAM_GZIP, HTTP_POST),
            (std::vector<std::string>{"Accept:", "Content-Type:", "Expect:", "X-A: 1", "Content-Encoding: gzip"}));
  EXPECT_EQ(lines(0, HTTP_DELETE), (std::vector<std::string>{"X-A: 1"}));
  curl_easy_cleanup(curl);

  const char* headers[] = {"A: 1", nullptr};
  // The null entry lies beyond a count of 1 and is not looked at. A count of 2 reaches it and is
  // refused.
  EXPECT_EQ(PixCheckHeaderLines(headers, 1), D_SUCCESS);
  EXPECT_EQ(PixCheckHeaderLines(headers, 2), D_INVALID_PARAM);
  EXPECT_EQ(PixCheckHeaderLines(nullptr, 1), D_INVALID_PARAM);

  // The name keeps its spelling and the whole value goes, the scheme word included. The second row
  // has no blank after the colon, yet its output has one, since the replacement brings its own.
  struct Redact {
    const char* line;
    const char* logged;
  } redactions[] = {
      {"Authorization: Bearer abc.def", "Authorization: <redacted>"},
      {"proxy-authorization:Basic eA==", "proxy-authorization: <redacted>"},
      {"Cookie: s=1", "Cookie: <redacted>"},
      {"X-Access-Token: t0k", "X-Access-Token: <redacted>"},
      {"Content-Type: application/json", "Content-Type: application/json"},
      {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
  };
  for (const auto& r : redactions) EXPECT_EQ(RedactHeaderLine(r.line, std::strlen(r.line)), r.logged);
}

TEST(PixTransfer, ResponseSinkGrowsWithTheLibraryHeap) {
  PixSink sink;
  std::string chunk(1000, 'x');
  // With the terminator the five writes need 1001, 2001, 3001, 4001 and 5001 bytes. The capacity
  // goes 1024, 2048, 4096, stays there for the fourth and ends at 8192, so both growing and not
  // growing are covered.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(PixWriteDataFromResponse(chunk.data(), 1, chunk.size(), &sink), 1000u);
  EXPECT_EQ(sink.len, 5000u);
  // The zero after the data is not part of len.
  EXPECT_EQ(sink.data[5000], 0);
  EXPECT_GE(HeapBlockSize(sink.data), 5001u);
  // The block comes from the library's own heap, so it must go back through its Free.
  Free(sink.data);
}

}  // namespace
