// SPDX-License-Identifier: Apache-2.0
#include "discovery/slp_agent.h"

#include "vq_number.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <set>

#include "fork_locks.h"
#include "waits/bounded_wait.h"

namespace vq_slp {

// What a handle stands for: just the language tag its requests carry. It holds no socket, as each
// search opens and closes its own.
struct SlpAgent {
  std::string lang;
};

namespace {

// Guards g_target, which is read and replaced as a whole so that an address is never paired with
// another target's port.
vq::platform::ListedMutex g_target_mutex("discovery agent address", vq::platform::fork_order::kLibSlpTarget);
SlpAgentTarget g_target;

// Network byte order, high byte first: 427 is written as 0x01, 0xAB.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// SLP strings carry a 16-bit length and no terminator: "en" becomes 0, 2, 'e', 'n'.
void PutString(std::vector<uint8_t>& out, const std::string& s) {
  Put16(out, static_cast<uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Reads big-endian fields from a buffer it does not own, which must outlive it. A read that does
// not fit returns false and moves nothing. Since pos_ never passes n_, the test n_ - pos_ cannot
// wrap, whereas adding a length from the wire to pos_ might.
class Cursor {
 public:
  Cursor(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool U8(uint8_t* v) {
    if (n_ - pos_ < 1) return false;
    *v = p_[pos_++];
    return true;
  }
  bool U16(uint16_t* v) {
    if (n_ - pos_ < 2) return false;
    *v = static_cast<uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U24(uint32_t* v) {
    if (n_ - pos_ < 3) return false;
    *v = (static_cast<uint32_t>(p_[pos_]) << 16) | (static_cast<uint32_t>(p_[pos_ + 1]) << 8) | p_[pos_ + 2];
    pos_ += 3;
    return true;
  }
  bool Bytes(size_t len, std::string* out) {
    if (n_ - pos_ < len) return false;
    // A null out steps over the bytes without copying them.
    if (out != nullptr) out->assign(reinterpret_cast<const char*>(p_ + pos_), len);
    pos_ += len;
    return true;
  }
  size_t Pos() const { return pos_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Copies the text with its terminator to the cursor and moves the cursor past it. The caller must
// have sized the block; the result points into that block and is not to be freed by itself.
char* Dup(const std::string& s, char*& cursor) {
  char* start = cursor;
  std::memcpy(cursor, s.c_str(), s.size() + 1);
  cursor += s.size() + 1;
  return start;
}

}  // namespace

// Writes the message with a zero length and patches it at the end, when the size is known. For
// "en", no responders, "hsm.vqnet:ip", "DEFAULT" and no predicate the total is 45 bytes, so bytes
// 2 to 4 become 0, 0, 45.
std::vector<uint8_t> BuildSrvRqst(uint16_t xid, bool multicast, const std::string& lang, const std::string& prlist,
                                  const std::string& srvtype, const std::string& scopes,
                                  const std::string& predicate) {
  std::vector<uint8_t> out = {kSlpVersion, kSlpSrvRqst, 0, 0, 0};
  Put16(out, multicast ? kSlpFlagMulticast : 0);
  out.insert(out.end(), {0, 0, 0});  // no extension
  Put16(out, xid);
  PutString(out, lang);
  PutString(out, prlist);
  PutString(out, srvtype);
  PutString(out, scopes);
  PutString(out, predicate);
  PutString(out, "");  // no SLP SPI
  const size_t len = out.size();
  out[2] = static_cast<uint8_t>(len >> 16);
  out[3] = static_cast<uint8_t>(len >> 8);
  out[4] = static_cast<uint8_t>(len);
  return out;
}

// False means the datagram is no readable service reply, and out may then be partly filled. True
// with a non-zero error is a reply that reports a failure. Entries cut off at the end are dropped
// while the whole ones before them are kept.
bool ParseSrvRply(const uint8_t* data, size_t len, SrvRply* out) {
  if (data == nullptr || out == nullptr) return false;
  Cursor c(data, len);
  uint8_t version = 0, function = 0;
  uint32_t declared = 0, ext = 0;
  uint16_t flags = 0, lang_len = 0;
  if (!c.U8(&version) || !c.U8(&function) || !c.U24(&declared) || !c.U16(&flags) || !c.U24(&ext) ||
      !c.U16(&out->xid) || !c.U16(&lang_len) || !c.Bytes(lang_len, nullptr))
    return false;
  if (version != kSlpVersion || function != kSlpSrvRply) return false;
  // The length field names the whole message: a reply that says otherwise is
  // not one we can read. Only a sender that set the overflow flag may send
  // less than it announces (the reply did not fit a datagram): the entries
  // that arrived whole are taken.
  const bool overflow = (flags & kSlpFlagOverflow) != 0;
  // For a 100-byte datagram, a declared 90 is refused, 100 is taken, and 120 is taken only with
  // the overflow flag.
  if (declared < c.Pos() || declared < len || (declared > len && !overflow)) return false;
  Cursor body(data, len);
  // 14 is the fixed part up to and including the language length: 1 + 1 + 3 + 2 + 3 + 2 + 2. The
  // error code follows the language tag.
  body.Bytes(14 + lang_len, nullptr);
  uint16_t count = 0;
  if (!body.U16(&out->error)) return false;
  out->urls.clear();
  // A reply may end right after a non-zero error code; one that reports success must still have a
  // count.
  if (!body.U16(&count)) return out->error != 0;
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t reserved = 0, auths = 0;
    uint16_t lifetime = 0, url_len = 0;
    std::string url;
    if (!body.U8(&reserved) || !body.U16(&lifetime) || !body.U16(&url_len) || !body.Bytes(url_len, &url) ||
        !body.U8(&auths))
      break;
    bool whole = true;
    for (uint8_t a = 0; a < auths && whole; ++a) {
      // The block length counts its own four bytes of header, so a length of 10 leaves 6 to step
      // over. Below 4 the subtraction would go wrong, hence the check before it.
      uint16_t bsd = 0, block_len = 0;
      whole = body.U16(&bsd) && body.U16(&block_len) && block_len >= 4 && body.Bytes(block_len - 4u, nullptr);
    }
    if (!whole) break;
    out->urls.emplace_back(lifetime, std::move(url));
  }
  return true;
}

// Applies from the next search on; one already running works with the copy it took at its start.
void SetSlpAgentTarget(const SlpAgentTarget& target) {
  std::lock_guard lock(g_target_mutex);
  g_target = target;
}

SlpAgentTarget GetSlpAgentTarget() {
  std::lock_guard lock(g_target_mutex);
  return g_target;
}

// On success the caller owns the handle and ends it with SLPClose. On a failure *out is null,
// unless out itself was null. A null or empty language becomes "en".
SLPError SLPOpen(const char* lang, SLPBoolean is_async, SLPHandle* out) {
  if (out == nullptr) return SLP_PARAMETER_BAD;
  *out = nullptr;
  if (is_async == SLP_TRUE) return SLP_PARAMETER_BAD;  // only the synchronous form is offered
  SlpAgent* agent = new (std::nothrow) SlpAgent();
  if (agent == nullptr) return SLP_MEMORY_ALLOC_FAILED;
  agent->lang = lang != nullptr && *lang != '\0' ? lang : "en";
  *out = agent;
  return SLP_OK;
}

void SLPClose(SLPHandle h) { delete h; }

// Blocks for the whole wait, gathers distinct URLs, and only then calls back, on the caller's
// thread and in order of arrival. A callback that returns SLP_FALSE gets no more URLs but still
// receives the closing SLP_LAST_CALL with a null URL.
SLPError SLPFindSrvs(SLPHandle h, const char* srvtype, const char* scopelist, const char* filter,
                     SLPSrvURLCallback callback, void* cookie) {
  if (h == nullptr || srvtype == nullptr || *srvtype == '\0' || callback == nullptr) return SLP_PARAMETER_BAD;
  const SlpAgentTarget target = GetSlpAgentTarget();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target.port);
  if (inet_pton(AF_INET, target.address.c_str(), &to.sin_addr) != 1) return SLP_PARAMETER_BAD;
  const bool multicast = IN_MULTICAST(ntohl(to.sin_addr.s_addr));

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SLP_NETWORK_INIT_FAILED;
  // Closes the socket on every way out from here on, early returns included.
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_fd{fd};
  if (multicast) {
    // The system's default of 1 would keep the request on the local network; 8 lets it pass a few
    // routers.
    unsigned char ttl = 8;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
  }

  std::random_device rd;
  // Shared by all sends of this search, so a late reply to the first request still counts, while
  // replies with another number are ignored.
  const uint16_t xid = static_cast<uint16_t>(rd());
  const std::string scopes = scopelist != nullptr && *scopelist != '\0' ? scopelist : "DEFAULT";
  const std::string predicate = filter != nullptr ? filter : "";
  std::set<std::string> responders;
  // Responders may repeat a URL in later replies; this set lets each through once.
  std::set<std::string> seen_urls;
  std::vector<std::pair<uint16_t, std::string>> found;

  // Every turn reads the clock anew and waits only for what is left until
  // the next send or the end: a loop that wakes late (a stopped and
  // continued process, a loaded machine) sends what is due and goes on, and
  // its wait is never handed a negative time-out, which poll takes as no
  // limit at all.
  using vq::platform::Deadline;
  const auto start = vq::platform::WaitNow();
  const Deadline end = Deadline::At(start + std::chrono::milliseconds(target.wait_ms > 0 ? target.wait_ms : 0));
  constexpr int kSends = 3;
  int sends = 0;
  auto next_send = start;
  bool sent_any = false;
  while (true) {
    const auto now = vq::platform::WaitNow();
    if (sends < kSends && now >= next_send) {
      std::string prlist;
      for (const std::string& r : responders) prlist += (prlist.empty() ? "" : ",") + r;
      std::vector<uint8_t> request = BuildSrvRqst(xid, multicast, h->lang, prlist, srvtype, scopes, predicate);
      // A datagram socket's send does not wait for the peer.
      if (::sendto(fd, request.data(), request.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
          static_cast<ssize_t>(request.size()))
        sent_any = true;
      ++sends;
      // Counted from the start, not from now, so a late wake-up does not push later sends back.
      // With a 300 ms wait the sends fall due at 0, 100 and 200 ms.
      next_send = start + (end.When() - start) * sends / kSends;
    }
    if (end.Expired()) break;
    const Deadline until = sends < kSends ? end.Sooner(Deadline::At(next_send)) : end;
    pollfd pfd{fd, POLLIN, 0};
    int n = vq::platform::PollUntil(&pfd, 1, until);
    // A time-out is the normal way back to the top, where the next send or the end is due.
    if (n <= 0) continue;
    uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    ssize_t got = ::recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got <= 0) continue;
    SrvRply reply;
    if (!ParseSrvRply(buf, static_cast<size_t>(got), &reply) || reply.xid != xid) continue;
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof(addr));
    // Noted before the error check, so a responder that answered with an error is listed too and
    // not asked again.
    responders.insert(addr);
    if (reply.error != 0) continue;
    for (auto& entry : reply.urls)
      if (seen_urls.insert(entry.second).second) found.push_back(std::move(entry));
  }
  // Fails only if no request could be sent. Silence from the network is a success without URLs.
  if (!sent_any) return SLP_NETWORK_ERROR;
  for (const auto& [lifetime, url] : found)
    if (callback(h, url.c_str(), lifetime, SLP_OK, cookie) == SLP_FALSE) break;
  callback(h, nullptr, 0, SLP_LAST_CALL, cookie);
  return SLP_OK;
}

SLPError SLPParseSrvURL(const char* srvurl, SLPSrvURL** out) {
  if (srvurl == nullptr || out == nullptr) return SLP_PARAMETER_BAD;
  *out = nullptr;
  const std::string url(srvurl);
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return SLP_PARSE_ERROR;
  const std::string type = url.substr(0, sep);
  size_t pos = sep + 3;
  std::string host;
  // An IPv6 host stands in brackets because its own colons would look like the start of a port.
  // The brackets are not kept: "[::1]" gives "::1".
  if (pos < url.size() && url[pos] == '[') {
    const size_t close = url.find(']', pos);
    if (close == std::string::npos) return SLP_PARSE_ERROR;
    host = url.substr(pos + 1, close - pos - 1);
    pos = close + 1;
  } else {
    const size_t stop = url.find_first_of(":/", pos);
    host = url.substr(pos, stop == std::string::npos ? std::string::npos : stop - pos);
    pos = stop == std::string::npos ? url.size() : stop;
  }
  if (host.empty()) return SLP_PARSE_ERROR;
  int port = 0;
  if (pos < url.size() && url[pos] == ':') {
    ++pos;
    const size_t stop = url.find('/', pos);
    const std::string digits = url.substr(pos, stop == std::string::npos ? std::string::npos : stop - pos);
    if (!vq::ParseNumberAs<int>(digits, 0, 65535, &port)) return SLP_PARSE_ERROR;
    pos = stop == std::string::npos ? url.size() : stop;
  }
  // Catches text straight after a closing bracket, as in "[::1]x"; the other paths stop at a slash
  // or at the end.
  if (pos < url.size() && url[pos] != '/') return SLP_PARSE_ERROR;
  const std::string part = url.substr(pos);
  // One block: the record, then its texts.
  const size_t size = sizeof(SLPSrvURL) + type.size() + host.size() + part.size() + 4;
  void* block = std::malloc(size);
  if (block == nullptr) return SLP_MEMORY_ALLOC_FAILED;
  auto* parsed = static_cast<SLPSrvURL*>(block);
  char* cursor = static_cast<char*>(block) + sizeof(SLPSrvURL);
  parsed->s_pcSrvType = Dup(type, cursor);
  parsed->s_pcHost = Dup(host, cursor);
  parsed->s_iPort = port;
  parsed->s_pcNetFamily = Dup("", cursor);
  parsed->s_pcSrvPart = Dup(part, cursor);
  *out = parsed;
  return SLP_OK;
}

// Must match the malloc in SLPParseSrvURL; the texts lie in the same block and go with it.
void SLPFree(void* memory) { std::free(memory); }

}  // namespace vq_slp
