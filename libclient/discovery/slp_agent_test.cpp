// SPDX-License-Identifier: Apache-2.0
#include "discovery/slp_agent.h"

#include <gtest/gtest.h>

#include <string>

namespace vq_slp {
namespace {

// A service reply as a directory agent or service agent writes it.
std::vector<uint8_t> Reply(uint16_t xid, uint16_t error, const std::vector<std::string>& urls, int auths = 0) {
  // The header takes sixteen bytes: version, function 2 for a reply, three length bytes filled in
  // last, two flag bytes, three extension bytes, the xid high byte first, then a two-byte length
  // and the tag "en".
  std::vector<uint8_t> out = {2, 2, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(xid >> 8),
                              static_cast<uint8_t>(xid), 0, 2, 'e', 'n'};
  out.push_back(static_cast<uint8_t>(error >> 8));
  out.push_back(static_cast<uint8_t>(error));
  // The URL count is two bytes wide, but the high one stays 0, so this helper can describe at most
  // 255 URLs.
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(urls.size()));
  for (const std::string& u : urls) {
    // An entry opens with a reserved byte, the lifetime 0x0E10 (14 * 256 + 16 = 3600 seconds) and
    // the URL length, high byte first.
    out.insert(out.end(), {0, 0x0E, 0x10, static_cast<uint8_t>(u.size() >> 8), static_cast<uint8_t>(u.size())});
    out.insert(out.end(), u.begin(), u.end());
    out.push_back(static_cast<uint8_t>(auths));
    // Each block is six bytes long, and its own length field, 0x0006, counts all six. A parser
    // that did not step over it would look for the next URL entry in the wrong place.
    for (int a = 0; a < auths; ++a) out.insert(out.end(), {0x00, 0x02, 0x00, 0x06, 0xAA, 0xBB});
  }
  // The length counts the whole message, header included, so it can only be written once the last
  // entry is in place.
  out[2] = static_cast<uint8_t>(out.size() >> 16);
  out[3] = static_cast<uint8_t>(out.size() >> 8);
  out[4] = static_cast<uint8_t>(out.size());
  return out;
}

TEST(SlpMessages, ServiceRequestLayout) {
  std::vector<uint8_t> m = BuildSrvRqst(0x1234, true, "en", "10.0.0.1", "hsm.vqnet:ip", "DEFAULT", "");
  // The length adds up as 16 header bytes with the language, 10 for the responder list, 14 for the
  // service type, 9 for the scope, and 2 each for the empty predicate and SPI: 53.
  const std::vector<uint8_t> expected = {
      2, 1, 0, 0, 53,  // version, function, length
      0x20, 0x00,      // multicast flag
      0, 0, 0,         // no extension
      0x12, 0x34,      // xid
      0, 2, 'e', 'n',  // language
      0, 8, '1', '0', '.', '0', '.', '0', '.', '1',
      0, 12, 'h', 's', 'm', '.', 'v', 'q', 'n', 'e', 't', ':', 'i', 'p',
      0, 7, 'D', 'E', 'F', 'A', 'U', 'L', 'T',
      0, 0,  // predicate
      0, 0}; // SPI
  EXPECT_EQ(m, expected);
  // Byte 5 is the high half of the flags, where kSlpFlagMulticast (0x2000) shows up as 0x20.
  EXPECT_EQ(BuildSrvRqst(1, false, "en", "", "x", "DEFAULT", "")[5], 0) << "unicast: no multicast flag";
}

TEST(SlpMessages, ServiceReplyParsing) {
  SrvRply r;
  // This message is 64 bytes: 20 up to the URL count, 20 for the first entry (14 characters plus
  // 6) and 24 for the second (18 plus 6). The cases below cut and relabel it.
  auto two = Reply(7, 0, {"service:a://h1", "service:a://h2:1/p"});
  ASSERT_TRUE(ParseSrvRply(two.data(), two.size(), &r));
  EXPECT_EQ(r.xid, 7);
  ASSERT_EQ(r.urls.size(), 2u);
  EXPECT_EQ(r.urls[0].first, 3600);
  EXPECT_EQ(r.urls[1].second, "service:a://h2:1/p");

  auto signed_urls = Reply(7, 0, {"service:a://h1", "service:a://h2"}, 1);
  ASSERT_TRUE(ParseSrvRply(signed_urls.data(), signed_urls.size(), &r));
  EXPECT_EQ(r.urls.size(), 2u) << "authentication blocks are skipped";

  // A reply its sender cut short with the overflow flag (RFC 2608, 8.1):
  // the entries that arrived whole.
  auto cut = two;
  cut[5] = 0x80;
  // Dropping 3 of 64 bytes removes the second entry's block count and the last two characters of
  // its URL. The first entry ends at byte 40 and is still whole.
  ASSERT_TRUE(ParseSrvRply(cut.data(), cut.size() - 3, &r));
  ASSERT_EQ(r.urls.size(), 1u);
  EXPECT_EQ(r.urls[0].second, "service:a://h1");

  // A length field that does not name the message: refused whole.
  struct WrongLength {
    const char* name;
    size_t declared;  // the length field
    size_t sent;      // bytes of `two` in the datagram
    size_t extra;     // bytes after them
  };
  const size_t whole = two.size();
  // With whole at 64, the first three rows declare 61 bytes for 64 sent, 64 for 68, and 64 for 61.
  // None sets the overflow flag, so the third differs from the accepted cut above only in that
  // flag.
  const WrongLength wrong[] = {
      {"shorter than the datagram", whole - 3, whole, 0},
      {"bytes behind the message", whole, whole, 4},
      {"cut without the overflow flag", whole, whole - 3, 0},
      {"longer than the datagram", whole + 100, whole, 0},
      {"shorter than the header", 10, whole, 0},
      {"zero", 0, whole, 0},
  };
  for (const WrongLength& w : wrong) {
    SCOPED_TRACE(w.name);
    std::vector<uint8_t> d(two.begin(), two.begin() + static_cast<std::ptrdiff_t>(w.sent));
    d.insert(d.end(), w.extra, 0xEE);
    d[2] = static_cast<uint8_t>(w.declared >> 16);
    d[3] = static_cast<uint8_t>(w.declared >> 8);
    d[4] = static_cast<uint8_t>(w.declared);
    EXPECT_FALSE(ParseSrvRply(d.data(), d.size(), &r));
  }

  auto error = Reply(9, 4, {});
  // An error code from the responder is still a well-formed reply: the parser returns true and the
  // code is found in r.error.
  ASSERT_TRUE(ParseSrvRply(error.data(), error.size(), &r));
  EXPECT_EQ(r.error, 4);

  auto bad_version = two;
  bad_version[0] = 1;
  EXPECT_FALSE(ParseSrvRply(bad_version.data(), bad_version.size(), &r));
  auto request = BuildSrvRqst(1, false, "en", "", "x", "DEFAULT", "");
  EXPECT_FALSE(ParseSrvRply(request.data(), request.size(), &r)) << "not a reply";
  // Eighteen bytes are the header plus the error code, so each shorter prefix ends before the
  // error code is complete.
  for (size_t n = 0; n < 18; ++n) EXPECT_FALSE(ParseSrvRply(two.data(), n, &r)) << n;
}

TEST(SLPParseSrvURL, SplitsTypeHostPortAndRest) {
  struct Case {
    const char* url;
    SLPError rv;
    const char* type;
    const char* host;
    int port;
    const char* part;
  };
  // A missing port is reported as 0 and a missing rest as "", while a colon with no digits after
  // it is an error. Brackets around an IPv6 host are removed, and 99999 fails because a port ends
  // at 65535.
  const Case cases[] = {
      {"service:hsm.vqnet:ip://10.0.0.5:4433/RQB/A1B2C3", SLP_OK, "service:hsm.vqnet:ip", "10.0.0.5", 4433,
       "/RQB/A1B2C3"},
      {"service:hsm.vqnet:ip://10.0.0.6", SLP_OK, "service:hsm.vqnet:ip", "10.0.0.6", 0, ""},
      {"service:x://h/only", SLP_OK, "service:x", "h", 0, "/only"},
      {"service:x://[fe80::1]:80/a", SLP_OK, "service:x", "fe80::1", 80, "/a"},
      {"service:x://h:", SLP_PARSE_ERROR, nullptr, nullptr, 0, nullptr},
      {"service:x://h:12a/b", SLP_PARSE_ERROR, nullptr, nullptr, 0, nullptr},
      {"service:x://h:99999", SLP_PARSE_ERROR, nullptr, nullptr, 0, nullptr},
      {"service:x://[fe80::1", SLP_PARSE_ERROR, nullptr, nullptr, 0, nullptr},
      {"service:x://:80/a", SLP_PARSE_ERROR, nullptr, nullptr, 0, nullptr},
      {"no separator", SLP_PARSE_ERROR, nullptr, nullptr, 0, nullptr},
      {"://h", SLP_PARSE_ERROR, nullptr, nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    // Starting from null on each round lets the failure branch prove that no object was handed
    // out, which is also why that branch skips SLPFree.
    SLPSrvURL* u = nullptr;
    EXPECT_EQ(SLPParseSrvURL(c.url, &u), c.rv) << c.url;
    if (c.rv != SLP_OK) {
      EXPECT_EQ(u, nullptr);
      continue;
    }
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->s_pcSrvType, c.type) << c.url;
    EXPECT_STREQ(u->s_pcHost, c.host) << c.url;
    EXPECT_EQ(u->s_iPort, c.port) << c.url;
    EXPECT_STREQ(u->s_pcSrvPart, c.part) << c.url;
    SLPFree(u);
  }
  EXPECT_EQ(SLPParseSrvURL(nullptr, nullptr), SLP_PARAMETER_BAD);
}

}  // namespace
}  // namespace vq_slp
