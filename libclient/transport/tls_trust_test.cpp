// SPDX-License-Identifier: Apache-2.0
// The trust file of the TLS trust setting, read without a network.
#include "transport/tls_trust.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // An empty string stands for any failure here; the callers' search for "BEGIN CERTIFICATE" turns
  // it into a failed test.
  if (::mkdtemp(tmpl) == nullptr) return "";
  const std::string dir = tmpl;
  const std::string cmd = "cd '" + dir +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem "
                          "-out c.pem -subj /CN=trust-row -days 2 >/dev/null 2>&1";
  std::string pem;
  // The file is read only when the whole command chain exits with 0, so a failed openssl run
  // leaves pem empty.
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(dir + "/c.pem", std::ios::binary);
    pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Runs on success and failure alike, and takes the unencrypted key k.pem with it; the
  // certificate is already in memory.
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
                              // The outcome is kept before the policy is freed, so a loaded policy
                              // does not outlast the call.
                              const bool ok = LoadTlsTrustPolicy() == D_SUCCESS;
                              FreeTlsTrustPolicy();
                              return ok;
                            }});
  ::unsetenv("HSM_TLS_TRUST");
}

// A ca: or pin: file another user may write or plant would make their
// server the HSM: refused at start-up, as the known-HSMs file is.
TEST(TlsTrustFile, AFileOthersMayWriteIsRefused) {
  const std::string pem = MadeCertificate();
  ASSERT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos) << "the openssl command line made no certificate";
  char tmpl[] = "/tmp/vq_trust_rule_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const struct {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;
    // uid_t is unsigned on Linux, hence the casts of -1 in the rows and in the comparison below.
    uid_t file_owner;  // -1: the user's
    bool loads;
  } rows[] = {
      {"the user's, private", 0700, 0600, static_cast<uid_t>(-1), true},
      {"the user's, readable by all", 0755, 0644, static_cast<uid_t>(-1), true},
      {"group may write it (made under umask 0002)", 0755, 0664, static_cast<uid_t>(-1), false},
      {"another user's", 0755, 0644, 4242, false},
      {"in a team folder others may write", 0777, 0644, static_cast<uid_t>(-1), false},
      {"in a shared sticky folder", 01777, 0644, static_cast<uid_t>(-1), true},
  };
  // Numbers the folders, 0 for the first row up to 5 for the last, so no row inherits another's
  // modes.
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = dir + "/" + std::to_string(n++);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // mkdir's mode is cut down by the umask and chmod's is not, so 0777 and 01777 arrive exactly
    // as the row states.
    ASSERT_EQ(::chmod(folder.c_str(), row.folder_mode), 0);
    const std::string path = folder + "/hsm.pem";
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes and the load.
    std::ofstream(path, std::ios::binary) << pem;
    ASSERT_EQ(::chmod(path.c_str(), row.file_mode), 0);
    if (row.file_owner != static_cast<uid_t>(-1)) {
      // Giving a file away needs privilege, such as root's; without it the test stops at this row.
      // Group -1 leaves the group unchanged.
      ASSERT_EQ(::chown(path.c_str(), row.file_owner, -1), 0);
    }
    for (const char* form : {"ca:", "pin:"}) {
      ::setenv("HSM_TLS_TRUST", (form + path).c_str(), 1);
      // EXPECT rather than ASSERT, so a mismatch under ca: still lets pin: and the later rows run.
      // The 0664 row, for example, must fail to load under both.
      EXPECT_EQ(LoadTlsTrustPolicy() == D_SUCCESS, row.loads) << form;
      FreeTlsTrustPolicy();
    }
  }
  ::unsetenv("HSM_TLS_TRUST");
  [[maybe_unused]] int rc = std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
