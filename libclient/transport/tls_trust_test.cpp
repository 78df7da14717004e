// SPDX-License-Identifier: Apache-2.0
// The trust file of the TLS trust setting, read without a network.
#include "transport/tls_trust.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "velkor.h"
#include "writer_rows.h"

namespace {

// A certificate made by the openssl command line, as PEM text.
std::string MadeCertificate() {
  char tmpl[] = "/tmp/vq_trust_cert_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "";
  const std::string dir = tmpl;
  const std::string cmd = "cd '" + dir +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem "
                          "-out c.pem -subj /CN=trust-row -days 2 >/dev/null 2>&1";
  std::string pem;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(dir + "/c.pem", std::ios::binary);
    pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  [[maybe_unused]] int rc = std::system(("rm -rf '" + dir + "'").c_str());
  return pem;
}

TEST(ReaderRows, TlsTrustFile) {
  const std::string pem = MadeCertificate();
  ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos) << "the openssl command line made no certificate";
  vq::test::CheckReaderRow({READER_ROW("libclient/transport/tls_trust.cpp"),
                            [](const std::string& folder) { return folder + "/hsm-ca.pem"; },
                            [&] { return pem; },
                            [](const std::string& path) {
                              ::setenv("HSM_TLS_TRUST", ("ca:" + path).c_str(), 1);
                              const bool ok = LoadTlsTrustPolicy() == D_SUCCESS;
                              FreeTlsTrustPolicy();
                              return ok;
                            }});
  ::unsetenv("HSM_TLS_TRUST");
}

}  // namespace
