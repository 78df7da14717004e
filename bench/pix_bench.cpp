// SPDX-License-Identifier: Apache-2.0
// pix_bench - PIX requests per second over one warm pooled connection to a
// loopback mutual-TLS server, next to the first request, which pays for the
// TLS handshake whose client signature the HSM makes. The warm path should
// make no HSM request at all: the figures say how many the simulator saw.
// Not a test: it prints its figures.
//
//   pix_bench [warm requests, default 500]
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

}  // namespace

int main(int argc, char** argv) {
  const int warm = argc > 1 ? std::atoi(argv[1]) : 500;
  if (warm <= 0) {
    std::fprintf(stderr, "usage: %s [warm requests]\n", argv[0]);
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
    DCloseSession(&s, CLOSE_REMOVE_FROM_CACHE);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "set-up failed: %s\n", e.what());
    return 1;
  }
  server.Stop();
  DFinalize();
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
