// SPDX-License-Identifier: Apache-2.0
// pix_bench - PIX requests per second over one warm pooled connection to a
// loopback mutual-TLS server, next to the first request, which pays for the
// TLS handshake whose client signature the HSM makes. The warm path should
// make no HSM request at all: the figures say how many the simulator saw.
// Then requests that each need a new connection on the same pooled handle
// (the server closes every one), next to a plain libcurl client that makes
// the same requests with its key in a file; bench/pix_instructions.sh counts
// both. Not a test: it prints its figures.
//
//   pix_bench [warm requests, default 500] [new-connection requests, default 20]
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "hex_text.h"
#include "hsm_sim_fixture.h"
#include "pix_server_fixture.h"
#include "sim_login.h"
#include "velkor.h"

extern "C" int DInitialize(DWORD dwReserved);
extern "C" int DFinalize();

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

size_t RequestsSeen(vq_test::HsmSim& sim) {
  json r = json::parse(sim.Records(), nullptr, false);
  size_t n = 0;
  if (r.is_object() && r.contains("records"))
    for (const auto& conn : r["records"])
      if (conn.contains("requests")) n += conn["requests"].size();
  return n;
}

int Get(HSESSIONCTX s, const std::string& url) {
  return DPIXGet(s, "bench_key", "bench_cert", "bench_chain", url.c_str(), 0, nullptr, 10000, nullptr, nullptr,
                 nullptr, nullptr, 0);
}

// (noinline: bench/pix_instructions.sh counts these two by name.)
__attribute__((noinline)) int NewConnections(HSESSIONCTX s, const std::string& url, int count) {
  int failed = 0;
  for (int i = 0; i < count; ++i) failed += Get(s, url) != D_SUCCESS;
  return failed;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The same requests through libcurl alone, the client key in a file.
__attribute__((noinline)) int PlainNewConnections(CURL* curl, int count) {
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    long code = 0;
    failed += curl_easy_perform(curl) != CURLE_OK ||
              curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code != 200;
  }
  return failed;
}

int RunPlain(const std::string& url, const std::string& cert, const std::string& key, const std::string& ca,
             int count) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return count;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_SSLCERT, cert.c_str());
  curl_easy_setopt(curl, CURLOPT_SSLKEY, key.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, "ECDHE-RSA-AES128-GCM-SHA256");
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  PlainNewConnections(curl, 1);  // warm-up
  const int failed = PlainNewConnections(curl, count);
  curl_easy_cleanup(curl);
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  const int warm = argc > 1 ? std::atoi(argv[1]) : 500;
  const int fresh = argc > 2 ? std::atoi(argv[2]) : 20;
  if (warm <= 0 || fresh <= 0) {
    std::fprintf(stderr, "usage: %s [warm requests] [new-connection requests]\n", argv[0]);
    return 2;
  }
  char tmpl[] = "/tmp/vq_pix_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string ip = vq_bench::BenchAddr("127.0.0.97");
  if (DInitialize(0) != D_SUCCESS) return 1;
  vq_test::HsmSim sim({.addr = ip, .log_path = "/dev/null"});
  if (!vq_bench::StartSim(sim)) return 1;
  vq_test::PixServer server;
  try {
    sim.Control(R"({"cmd": "auth", "op": "add_user", "name": "bench", "password": "Bench-Pa55word"})");
    json gen = json::parse(sim.Control(
        R"({"cmd": "keys", "op": "generate", "owner": "bench", "name": "bench_key", "alg": 6})"));
    vq_test::PixWriteBytes(dir + "/key.spki", vq_test::Unhex(gen["public_key_der"].get<std::string>()));
    vq_test::PixRun("openssl pkey -pubin -inform DER -in " + dir + "/key.spki -out " + dir + "/key.pub");
    vq_test::PixTestCa ca(dir, "bench_ca");
    ca.IssueServer(ip, dir + "/server.crt", dir + "/server.key");
    std::vector<unsigned char> cert = ca.IssueClientDer(dir + "/key.pub", "bench-client");
    std::vector<unsigned char> chain = ca.ChainDer();
    HSESSIONCTX s = nullptr;
    if (vq_test::OpenPasswordSession(sim, "bench", "Bench-Pa55word", ENCRYPTED_CONN, &s) != D_SUCCESS ||
        DWriteFileBuffer(s, const_cast<char*>("bench_cert"), cert.data(), static_cast<DWORD>(cert.size()), 0) != 0 ||
        DWriteFileBuffer(s, const_cast<char*>("bench_chain"), chain.data(), static_cast<DWORD>(chain.size()), 0) !=
            0 ||
        !server.Start(ip, dir + "/server.crt", dir + "/server.key", ca.cert())) {
      std::fprintf(stderr, "cannot set up the session, the objects or the server\n");
      return 1;
    }
    const std::string url = "https://" + ip + ":" + std::to_string(server.port()) + "/bench";
    const size_t before_first = RequestsSeen(sim);
    auto t0 = Clock::now();
    int rv = Get(s, url);
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const size_t after_first = RequestsSeen(sim);
    t0 = Clock::now();
    int failed = rv != D_SUCCESS ? 1 : 0;
    for (int i = 0; i < warm; ++i)
      if (Get(s, url) != D_SUCCESS) ++failed;
    const double warm_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const size_t after_warm = RequestsSeen(sim);
    std::printf("first request (HSM-signed handshake): %.2f ms, %zu HSM requests\n", first_ms,
                after_first - before_first);
    std::printf("warm pooled connection: %d requests in %.3f s = %.0f requests/s, %zu HSM requests, %d failed\n",
                warm, warm_s, warm / warm_s, after_warm - after_first, failed);
    const std::string close_url = "https://" + ip + ":" + std::to_string(server.port()) + "/close";
    NewConnections(s, close_url, 1);  // warm-up
    const size_t before_fresh = RequestsSeen(sim);
    t0 = Clock::now();
    failed = NewConnections(s, close_url, fresh);
    const double fresh_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const size_t after_fresh = RequestsSeen(sim);
    std::printf("new connection on the pooled handle: %.2f ms per request, %.1f HSM requests each, %d failed\n",
                fresh_ms / fresh, static_cast<double>(after_fresh - before_fresh) / fresh, failed);
    DCloseSession(&s, CLOSE_REMOVE_FROM_CACHE);
    // The plain client: a software key of its own, certified by the same CA.
    vq_test::PixRun("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir + "/plain.key");
    vq_test::PixRun("openssl pkey -in " + dir + "/plain.key -pubout -out " + dir + "/plain.pub");
    vq_test::PixWriteBytes(dir + "/plain.der", ca.IssueClientDer(dir + "/plain.pub", "plain-client"));
    vq_test::PixRun("openssl x509 -inform DER -in " + dir + "/plain.der -out " + dir + "/plain.crt");
    t0 = Clock::now();
    failed = RunPlain(close_url, dir + "/plain.crt", dir + "/plain.key", ca.cert(), fresh);
    std::printf("plain libcurl, new connection each: %.2f ms per request, %d failed\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / (fresh + 1), failed);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "set-up failed: %s\n", e.what());
    return 1;
  }
  server.Stop();
  DFinalize();
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
