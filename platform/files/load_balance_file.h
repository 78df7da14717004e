// SPDX-License-Identifier: Apache-2.0
// load_balance_file.h - the one reader and writer of a load-balance list
// file's text, shared by the library (which reads it into its tables) and
// the graphical console (which edits it). A file is white-space separated
// tokens taken in pairs: an address, then its port; blanks, tabs and line
// breaks all separate, so one server may span lines. A UTF-8 byte-order
// mark at the start is skipped (a rewrite keeps it).
#ifndef VQ_PLATFORM_LOAD_BALANCE_FILE_H
#define VQ_PLATFORM_LOAD_BALANCE_FILE_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::platform {

// One server as the file writes it.
struct LoadBalanceFileEntry {
  std::string address;
  std::string port;    // the token after the address; "" when the text ends first
  int line = 1;        // the address's line (1 on the first)
  int port_line = 1;   // the port's line
  size_t begin = 0;    // the address's first byte in the text
  size_t end = 0;      // past the port's last byte (the address's when no port)
};

std::vector<LoadBalanceFileEntry> ParseLoadBalanceFile(std::string_view text);

// Why a server of a list file is refused: the library then uses no list at
// all, so the console's page asks the same of every server it would write.
enum class LoadBalanceFault {
  kNone,
  kNoPort,            // the text ends after the address
  kPortNotNumber,     // the token after the address is no whole decimal number
  kPortOutOfRange,    // a number outside 1 to 65535: no TCP port
  kAddressTooLong,    // past 127 bytes: a cut name could name another host
  kAddressNotText,    // not UTF-8: no resolver or screen takes it as written
  kAddressHoldsNul,   // a NUL byte: the resolver would end the name there
  kAddressNotResolved,
};
inline constexpr size_t kLoadBalanceAddressMax = 127;
inline constexpr int kLoadBalancePortMin = 1;
inline constexpr int kLoadBalancePortMax = 65535;
// Whether a host name resolves (to an IPv4 address, as the library connects).
using LoadBalanceResolver = std::function<bool(const std::string& address)>;
// The one check of a server, in the order the library logs them: port,
// address, resolution (asked only when `resolves` is given and every other
// check passed). The port goes to *port when there is one that is a number.
LoadBalanceFault CheckLoadBalanceServer(const LoadBalanceFileEntry& entry, int* port,
                                        const LoadBalanceResolver& resolves = {});
// The reason as the library's log line words it (English, never translated).
const char* LoadBalanceFaultReason(LoadBalanceFault fault);
// The system resolver as the library calls it: a host name or a dotted
// IPv4 address that gives an IPv4 address.
bool ResolvesToIpv4(const std::string& address);

// What the library reads of a list setting (HSM_LOAD_BALANCE_LIST): at most
// 2048 characters naming list files apart by ";", of which it takes the
// first 16 (empty fields skipped), each of at most 16 servers.
inline constexpr size_t kLoadBalanceSettingMax = 2048;
inline constexpr size_t kLoadBalanceMaxFiles = 16;
inline constexpr size_t kLoadBalanceMaxServers = 16;
// The files a setting names, in order, as the library takes them.
std::vector<std::string> LoadBalanceListFiles(std::string_view setting, size_t max_files = kLoadBalanceMaxFiles);

// One server a rewrite writes: a server of the text (its index among
// ParseLoadBalanceFile's entries) keeps its port and its form with the
// address given; a new one (server < 0) is written "address port".
struct LoadBalanceRowEdit {
  std::string address;
  int server = -1;
};

// The text with its servers replaced by `rows`, in that order. Each row
// says which server of the text it is, so two servers of one address (two
// ports) stay apart: a server no row names is removed with what follows it
// up to the next server; a kept one keeps the bytes from its address to its
// port and what follows. A new server is written with `new_port` and the
// text's own line ending. The text comes back unchanged when the rows are
// its own servers in order.
std::string RewriteLoadBalanceFile(std::string_view text, const std::vector<LoadBalanceRowEdit>& rows, int new_port);

}  // namespace vq::platform

#endif  // VQ_PLATFORM_LOAD_BALANCE_FILE_H
