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

// What the library reads of a list setting (HSM_LOAD_BALANCE_LIST): at most
// 2048 characters naming list files apart by ";", of which it takes the
// first 16 (empty fields skipped), each of at most 16 servers.
inline constexpr size_t kLoadBalanceSettingMax = 2048;
inline constexpr size_t kLoadBalanceMaxFiles = 16;
inline constexpr size_t kLoadBalanceMaxServers = 16;
// The files a setting names, in order, as the library takes them.
std::vector<std::string> LoadBalanceListFiles(std::string_view setting, size_t max_files = kLoadBalanceMaxFiles);

// The text with its servers replaced by `addresses`, in that order. A
// server the text already holds keeps its port and its form (the bytes from
// its address to its port, and what follows up to the next server); a new
// one is written "address port" with `new_port` and the text's own line
// ending. The text comes back unchanged when the addresses are its own.
std::string RewriteLoadBalanceFile(std::string_view text, const std::vector<std::string>& addresses, int new_port);

}  // namespace vq::platform

#endif  // VQ_PLATFORM_LOAD_BALANCE_FILE_H
