// SPDX-License-Identifier: Apache-2.0
// mi_client.h - the record every device-management page shares: the
// connection to a device's management interface and what the console last
// read of the device. The connection and the commands are declared below the
// record by the management-interface code; the record itself is plain data.
#ifndef VELKORCON_MI_CLIENT_H
#define VELKORCON_MI_CLIENT_H

#include <cstdint>
#include <string>

struct addrinfo;
struct ssl_st;

namespace velkorcon {

struct MIClient {
  MIClient();
  // Copies every field. The connection part is copied by value: a copy shares
  // the socket and TLS session of its source and must never close them.
  void CopyFrom(const MIClient& source);

  // Connection part.
  char host[128];               // address text of the current connection
  int32_t sock;                 // -1 without a connection
  struct addrinfo* resolved;    // owned from a successful connect until Close
  struct ssl_st* ssl;           // owned; null without a session

  // State part.
  std::string address;          // where the record reconnects to
  std::string model;            // "(RQE)" form
  std::string profile;          // second token of the hardware profile
  std::string serial;
  std::string firmware;         // may hold blanks
  std::string alias;
  int32_t mode;                 // -1 unknown, 0 NRM, 1 RM1, 2 RM2
  int32_t warning;              // -1 unknown
  bool service_running;
  bool service_state_known;
  bool portable;                // model "(RQE)"
  bool authenticated;           // an authentication succeeded and nothing failed since
  bool directory_integrated;
};

}  // namespace velkorcon

#endif
