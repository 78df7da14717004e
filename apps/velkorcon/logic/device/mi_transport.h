// SPDX-License-Identifier: Apache-2.0
// mi_transport.h - the byte carrier under the management-interface client:
// the device's TLS connection (mi_tls_transport.cpp) or, in tests, a
// scripted one. The client keeps the protocol rules (framing, status,
// authentication gate); the carrier only connects, writes, reads and closes.
#ifndef VELKORCON_MI_TRANSPORT_H
#define VELKORCON_MI_TRANSPORT_H

#include <openssl/x509.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "device/mi_client.h"

namespace velkorcon {

enum class MiReadError {
  kNone,
  kWantRead,    // nothing yet; the socket may still bring data
  kPeerClosed,  // the device closed the connection
  kProtocol,    // the TLS layer failed
  kTimedOut,    // the read time-out passed without data
  kOther,
};

struct MiRead {
  std::string data;  // empty when error is not kNone
  MiReadError error = MiReadError::kNone;
};

// Whether `peer` (with the chain it sent) chains to a CA of the PEM file
// `ca_file` and names `host` (an IP address or host name, as a TLS client
// compares them). The file is read whole through the one reader: a FIFO or
// device there is refused at once.
bool MiChainsToCaFile(X509* peer, STACK_OF(X509)* chain, const std::string& ca_file, const std::string& host);

class MiTransport {
 public:
  virtual ~MiTransport() = default;
  // The TLS client context exists.
  virtual bool Ready() = 0;
  // Connects the closed record to record->host:port, handshakes and checks
  // the device's certificate; fills the record's connection part. On failure
  // the record stays closed.
  virtual bool Open(MIClient* record, int port, MiTrust trust) = 0;
  // The TLS write's result: the bytes written, or 0 or less on failure.
  virtual int Write(MIClient* record, std::string_view data) = 0;
  // One read of at most max bytes.
  virtual MiRead Read(MIClient* record, size_t max) = 0;
  // True when data can be read within timeout_ms.
  virtual bool WaitReadable(MIClient* record, int timeout_ms) = 0;
  // Frees the TLS session, closes the socket, releases the resolution.
  virtual void Close(MIClient* record) = 0;
  // Without waiting: whether the open connection can no longer carry a
  // command (the device ended it, or a reply nobody waits for is there,
  // which the next command would read as its own).
  virtual bool Spent(MIClient*) { return false; }
};

// The installed carrier (the TLS one unless a test installed another).
MiTransport& CurrentMiTransport();
// Installs `transport` (not owned; nullptr puts the TLS one back) and returns
// the one installed before.
MiTransport* SetMiTransport(MiTransport* transport);

// The settings of the device connections (group "/mi" of the settings file).
// Trusted device certificates: SHA-256 fingerprints, upper-case hex, no
// separators, listed in "trusted_certs" with commas between them.
std::vector<std::string> MiTrustedFingerprints();
bool MiAddTrustedFingerprint(const std::string& fingerprint);
// "ca_file": a PEM file of CAs that device certificates may chain to.
std::string MiCaFile();
// "read_timeout": seconds a read waits for the device (30 when unset or invalid).
int MiReadTimeoutSeconds();

// What to do with a device certificate that did not chain to the CA file:
// true when its fingerprint is trusted, or when the person (asked only on a
// connection they started) trusts it now, which adds it to the list.
bool MiDecideTrust(const std::string& address, const std::string& fingerprint, MiTrust trust);

}  // namespace velkorcon

#endif
