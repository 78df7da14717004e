// SPDX-License-Identifier: Apache-2.0
// slp_agent.h - a minimal SLPv2 user agent (RFC 2608): one service request
// to the SLP multicast group (239.255.255.253, port 427), the service
// replies collected until the wait ends. It offers the small part of the
// usual SLP user-agent interface that discovery calls:
//
//   SLPHandle h;  SLPOpen("en", SLP_FALSE, &h);
//   SLPFindSrvs(h, "hsm.vqnet:ip", "", "", Callback, cookie);  // one call per URL, then SLP_LAST_CALL
//   SLPSrvURL* u;  SLPParseSrvURL(url, &u);  ...  SLPFree(u);
//   SLPClose(h);
//
// Only datagrams are used: a reply that did not fit one datagram is taken
// as far as it goes.
#ifndef VQ_DISCOVERY_SLP_AGENT_H
#define VQ_DISCOVERY_SLP_AGENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vq_slp {

enum SLPError {
  SLP_LAST_CALL = 1,
  SLP_OK = 0,
  SLP_PARSE_ERROR = -2,
  SLP_MEMORY_ALLOC_FAILED = -21,
  SLP_PARAMETER_BAD = -22,
  SLP_NETWORK_ERROR = -23,
  SLP_NETWORK_INIT_FAILED = -20,
};

enum SLPBoolean { SLP_FALSE = 0, SLP_TRUE = 1 };

struct SLPSrvURL {
  char* s_pcSrvType;
  char* s_pcHost;
  int s_iPort;
  char* s_pcNetFamily;
  char* s_pcSrvPart;  // the rest after host and port, with its leading "/"; "" when none
};

struct SlpAgent;
using SLPHandle = SlpAgent*;
using SLPSrvURLCallback = SLPBoolean (*)(SLPHandle h, const char* srvurl, unsigned short lifetime, SLPError errcode,
                                         void* cookie);

SLPError SLPOpen(const char* lang, SLPBoolean is_async, SLPHandle* out);
void SLPClose(SLPHandle h);
// Empty scope list: the default scope ("DEFAULT"). The callback gets every
// distinct URL with SLP_OK until it answers false, then SLP_LAST_CALL.
SLPError SLPFindSrvs(SLPHandle h, const char* srvtype, const char* scopelist, const char* filter,
                     SLPSrvURLCallback callback, void* cookie);
SLPError SLPParseSrvURL(const char* srvurl, SLPSrvURL** out);
void SLPFree(void* memory);

// Where the requests go and how long replies are awaited.
struct SlpAgentTarget {
  std::string address = "239.255.255.253";
  uint16_t port = 427;
  int wait_ms = 3000;  // the request is sent again, with the responders so far, at each third
};
void SetSlpAgentTarget(const SlpAgentTarget& target);
SlpAgentTarget GetSlpAgentTarget();

// The wire messages (RFC 2608 sections 8 and 8.1 to 8.2).
constexpr uint8_t kSlpVersion = 2;
constexpr uint8_t kSlpSrvRqst = 1;
constexpr uint8_t kSlpSrvRply = 2;
constexpr uint16_t kSlpFlagMulticast = 0x2000;
// Set by a sender whose reply did not fit one datagram (RFC 2608, 8.1).
constexpr uint16_t kSlpFlagOverflow = 0x8000;

std::vector<uint8_t> BuildSrvRqst(uint16_t xid, bool multicast, const std::string& lang, const std::string& prlist,
                                  const std::string& srvtype, const std::string& scopes,
                                  const std::string& predicate);
struct SrvRply {
  uint16_t xid = 0;
  uint16_t error = 0;
  std::vector<std::pair<uint16_t, std::string>> urls;  // lifetime, URL
};
// False for anything that is not a well-formed SLPv2 service reply.
bool ParseSrvRply(const uint8_t* data, size_t len, SrvRply* out);

}  // namespace vq_slp

#endif  // VQ_DISCOVERY_SLP_AGENT_H
