// SPDX-License-Identifier: Apache-2.0
#include "files/load_balance_file.h"

#include <netdb.h>
#include <sys/socket.h>

#include "environment/environment_d.h"
#include "vq_number.h"

namespace vq::platform {
namespace {

// The C locale's white space, as the library has always read the file.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

struct Token {
  size_t begin = 0;
  size_t end = 0;
  int line = 1;
};

// The next token from *at; false at the end. *line counts the line breaks
// passed.
bool NextToken(std::string_view text, size_t* at, int* line, Token* token) {
  while (*at < text.size() && Blank(text[*at])) {
    if (text[*at] == '\n') ++*line;
    ++*at;
  }
  if (*at >= text.size()) return false;
  token->begin = *at;
  token->line = *line;
  while (*at < text.size() && !Blank(text[*at])) ++*at;
  token->end = *at;
  return true;
}

}  // namespace

std::vector<LoadBalanceFileEntry> ParseLoadBalanceFile(std::string_view text) {
  std::vector<LoadBalanceFileEntry> entries;
  // A UTF-8 byte-order mark, as editors save the file, is no part of the
  // first address: read as it was, the list would be refused for a name
  // nobody sees.
  size_t at = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  int line = 1;
  Token address;
  while (NextToken(text, &at, &line, &address)) {
    LoadBalanceFileEntry entry;
    entry.address.assign(text.substr(address.begin, address.end - address.begin));
    entry.line = entry.port_line = address.line;
    entry.begin = address.begin;
    entry.end = address.end;
    Token port;
    if (NextToken(text, &at, &line, &port)) {
      entry.port.assign(text.substr(port.begin, port.end - port.begin));
      entry.port_line = port.line;
      entry.end = port.end;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

// Digits alone, after an optional "-": a number, whatever its size.
bool AllDigits(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

LoadBalanceFault CheckLoadBalanceServer(const LoadBalanceFileEntry& entry, int* port,
                                        const LoadBalanceResolver& resolves) {
  if (entry.port.empty()) return LoadBalanceFault::kNoPort;
  // The whole token, as the one number parser reads it; range apart, so a
  // port past 65535 is named as such and never taken (a connect to it
  // could only fail).
  int64_t value = 0;
  if (!vq::ParseNumber(entry.port, INT64_MIN, INT64_MAX, &value))
    return AllDigits(entry.port) ? LoadBalanceFault::kPortOutOfRange : LoadBalanceFault::kPortNotNumber;
  if (value < kLoadBalancePortMin || value > kLoadBalancePortMax) {
    if (port != nullptr && value >= INT32_MIN && value <= INT32_MAX) *port = static_cast<int>(value);
    return LoadBalanceFault::kPortOutOfRange;
  }
  if (port != nullptr) *port = static_cast<int>(value);
  if (entry.address.size() > kLoadBalanceAddressMax) return LoadBalanceFault::kAddressTooLong;
  // A NUL byte is no host name's: the resolver and the library's record
  // would both end the name there and take another host than the file's.
  if (entry.address.find('\0') != std::string::npos) return LoadBalanceFault::kAddressHoldsNul;
  if (!IsUtf8(entry.address)) return LoadBalanceFault::kAddressNotText;
  if (resolves && !resolves(entry.address)) return LoadBalanceFault::kAddressNotResolved;
  return LoadBalanceFault::kNone;
}

const char* LoadBalanceFaultReason(LoadBalanceFault fault) {
  switch (fault) {
    case LoadBalanceFault::kNone: return "";
    case LoadBalanceFault::kNoPort:
    case LoadBalanceFault::kPortNotNumber: return "no port, or a port that is not a number";
    case LoadBalanceFault::kPortOutOfRange: return "port not above 0, or above 65535";
    case LoadBalanceFault::kAddressTooLong: return "address longer than 127 characters";
    case LoadBalanceFault::kAddressNotText: return "address that is not UTF-8 text";
    case LoadBalanceFault::kAddressHoldsNul: return "address that holds a NUL byte";
    case LoadBalanceFault::kAddressNotResolved: return "address that does not resolve";
  }
  return "";
}

bool ResolvesToIpv4(const std::string& address) {
  if (address.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = ::getaddrinfo(address.c_str(), nullptr, &hints, &result);
  bool ok = false;
  for (addrinfo* ai = rc == 0 ? result : nullptr; ai != nullptr && !ok; ai = ai->ai_next)
    ok = ai->ai_family == AF_INET && ai->ai_addr != nullptr;
  if (result != nullptr) ::freeaddrinfo(result);
  return ok;
}

std::string RewriteLoadBalanceFile(std::string_view text, const std::vector<LoadBalanceRowEdit>& rows, int new_port) {
  const std::vector<LoadBalanceFileEntry> entries = ParseLoadBalanceFile(text);
  bool same = entries.size() == rows.size();
  for (size_t i = 0; same && i < entries.size(); ++i)
    same = rows[i].server == static_cast<int>(i) && entries[i].address == rows[i].address;
  if (same) return std::string(text);
  const std::string line_end = text.find("\r\n") != std::string_view::npos ? "\r\n"
                               : text.find('\n') != std::string_view::npos ? "\n"
                                                                            : "\r\n";
  // What comes before the first server (blank lines) stays first.
  std::string out(text.substr(0, entries.empty() ? text.size() : entries.front().begin));
  for (size_t n = 0; n < rows.size(); ++n) {
    const LoadBalanceRowEdit& row = rows[n];
    std::string piece;
    std::string after;
    const bool known = row.server >= 0 && static_cast<size_t>(row.server) < entries.size();
    // A server written without its port is written whole again: kept as it
    // was, the next server's address would read as its port.
    if (known && !entries[row.server].port.empty()) {
      const LoadBalanceFileEntry& was = entries[row.server];
      const size_t next = static_cast<size_t>(row.server) + 1 < entries.size() ? entries[row.server + 1].begin
                                                                              : text.size();
      const size_t address_end = was.begin + was.address.size();
      piece = row.address;
      piece.append(text.substr(address_end, was.end - address_end));
      after.assign(text.substr(was.end, next - was.end));
    } else {
      piece = row.address + " " + std::to_string(new_port);
      after = line_end;
    }
    // A server that ended the text with no line break gets one when another
    // now follows it.
    if (after.empty() && n + 1 < rows.size()) after = line_end;
    out += piece + after;
  }
  return out;
}

std::vector<std::string> LoadBalanceListFiles(std::string_view setting, size_t max_files) {
  std::vector<std::string> files;
  size_t pos = 0;
  while (files.size() < max_files && pos <= setting.size()) {
    size_t end = setting.find(';', pos);
    if (end == std::string_view::npos) end = setting.size();
    if (end > pos) files.emplace_back(setting.substr(pos, end - pos));
    pos = end + 1;
  }
  return files;
}

}  // namespace vq::platform
