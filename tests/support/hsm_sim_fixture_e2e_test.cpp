// SPDX-License-Identifier: Apache-2.0
// The fixture itself: the simulator starts, answers on the wire, obeys its
// control socket and stops cleanly.
#include "hsm_sim_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace vq_test {
namespace {

// Checks the simulator fixture by speaking the wire form over plain TCP sockets, without the
// library. The helpers connect to a started simulator, send a pair of 32-bit words and collect the
// reply for comparison with expected bytes. Start must succeed before a connection is tried, since
// the port is known only then. Connections get a five-second receive timeout, so a silent
// simulator fails a test instead of hanging it.
int ConnectTo(const HsmSim& sim) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(sim.port()));
  inet_pton(AF_INET, sim.addr().c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Shifts put the low byte first on any host: 0x48454C4F leaves as 4f 4c 45 48, the start of the
// helo_hex checked below.
bool SendWords(int fd, uint32_t a, uint32_t b) {
  unsigned char buf[8];
  for (int i = 0; i < 4; ++i) {
    buf[i] = static_cast<unsigned char>(a >> (8 * i));
    buf[4 + i] = static_cast<unsigned char>(b >> (8 * i));
  }
  return send(fd, buf, sizeof buf, MSG_NOSIGNAL) == 8;
}

// Never reads past n bytes, so the next reply stays in the socket. The result is shorter on a
// time-out, an error or a closed connection.
std::string RecvExact(int fd, size_t n) {
  std::string out;
  char buf[64];
  while (out.size() < n) {
    ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string Words(uint32_t a, uint32_t b) {
  std::string out(8, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(a >> (8 * i));
    out[4 + i] = static_cast<char>(b >> (8 * i));
  }
  return out;
}

TEST(HsmSimFixture, TestPkiFilesExist) {
  const HsmSimPki& pki = TestPki();
  for (const auto& path : {pki.ca_cert, pki.server_cert, pki.server_cert_der, pki.server_key, pki.client_cert,
                           pki.client_key, pki.other_cert, pki.other_key}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
  }
  EXPECT_EQ(ReadFileBytes(pki.server_cert).rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
}

TEST(HsmSimFixture, StartsAnswersAndStops) {
  HsmSim sim({.addr = "127.0.0.9"});
  ASSERT_TRUE(sim.Start()) << sim.error();
  EXPECT_EQ(sim.addr(), "127.0.0.9");
  EXPECT_GT(sim.port(), 0);

  int fd = ConnectTo(sim);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendWords(fd, 0x48454C4F, 0x00010000));
  // These four bytes must be taken off the socket first, or they would shift the probe's reply.
  EXPECT_EQ(RecvExact(fd, 4).size(), 4u);
  ASSERT_TRUE(SendWords(fd, 1, 0));  // probe
  EXPECT_EQ(RecvExact(fd, 8), Words(0, 0));

  ASSERT_TRUE(sim.Script(R"({"kind": "error", "code": 5013})"));
  ASSERT_TRUE(SendWords(fd, 7, 0));
  // 5013 is 0x1395, so the second word is 0x80001395 and arrives as 95 13 00 80.
  EXPECT_EQ(RecvExact(fd, 8), Words(0xFFFFFFFF, 0x80000000u | 5013));
  ASSERT_TRUE(SendWords(fd, 0xFFFFFFFE, 0));  // close message
  EXPECT_TRUE(sim.Wait("close_seen", 1));
  close(fd);
  // Waits for every record to end, so the records read next are complete.
  EXPECT_TRUE(sim.Wait("ended", -1));

  std::string records = sim.Records();
  EXPECT_TRUE(HsmSim::IsOk(records)) << records;
  EXPECT_NE(records.find("\"helo_hex\": \"4f4c454800000100\""), std::string::npos) << records;
  EXPECT_NE(records.find("\"close_seen\": true"), std::string::npos) << records;
  // A simulator that had to be killed would give -1 here.
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_FALSE(sim.running());
}

TEST(HsmSimFixture, RefusesConnectionsOnRequest) {
  HsmSim sim({.addr = "127.0.0.9", .tls = false});
  ASSERT_TRUE(sim.Start()) << sim.error();
  ASSERT_TRUE(sim.Listen(false));
  EXPECT_EQ(ConnectTo(sim), -1);
  ASSERT_TRUE(sim.Listen(true));
  int fd = ConnectTo(sim);
  // EXPECT rather than ASSERT, so the test goes on to close the socket.
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST(HsmSimFixture, BadControlCommandIsRefused) {
  HsmSim sim({.addr = "127.0.0.9", .tls = false});
  ASSERT_TRUE(sim.Start()) << sim.error();
  EXPECT_FALSE(sim.Script(R"({"kind": "no such kind"})"));
  EXPECT_FALSE(HsmSim::IsOk(sim.Control("not json")));
}

TEST(HsmSimFixture, StartFailureIsReported) {
  HsmSim sim({.addr = "127.0.0.9", .tls = false, .extra_args = {"--port", "-5"}});
  EXPECT_FALSE(sim.Start());
  EXPECT_FALSE(sim.error().empty());
}

}  // namespace
}  // namespace vq_test
