// SPDX-License-Identifier: Apache-2.0
// The CA file a setting names: read whole, and anything but a regular file
// refused at once.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "device/mi_transport.h"

namespace velkorcon {
namespace {

// Checks which CA files let a device certificate pass for a host. The fixture makes a throwaway
// PKI in a temporary folder and removes the folder when it goes out of scope. The test loads the
// device certificate once, then walks a table whose rows each prepare a CA file, name a host and
// state the expected answer. Files made by one row stay in the shared folder for the later ones,
// so each row uses its own names.
class Pki {
 public:
  // A CA, a second CA, and a device certificate for 127.0.0.1 signed by the
  // first, made with the openssl command line.
  Pki() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/vq_mica_XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    const std::string d = "'" + dir_ + "'";
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
        " -subj '/CN=test ca' -days 2 2>/dev/null"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key"
        " -out other.pem -subj '/CN=other ca' -days 2 2>/dev/null"
        " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout dev.key -out dev.csr"
        " -subj '/CN=device' 2>/dev/null"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
        " && openssl x509 -req -in dev.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out dev.pem -days 1"
        " -extfile ext 2>/dev/null";
    // The steps are joined with &&, so a zero status means every one of them succeeded.
    made_ = std::system(cmd.c_str()) == 0;
  }
  ~Pki() {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  bool made() const { return made_; }
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  bool made_ = false;
};

// Lets unique_ptr release the certificate with X509_free, also when an assertion leaves the test
// early.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

TEST(MiCaFile, OnlyARegularFileOfTheRightCaVouches) {
  Pki pki;
  ASSERT_TRUE(pki.made()) << "the openssl command line is needed";
  std::unique_ptr<X509, X509Free> peer;
  {
    FILE* f = std::fopen((pki / "dev.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    peer.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  ASSERT_TRUE(peer);
  struct Row {
    const char* name;
    // A function, not a path: the row's file is created only when the loop reaches it, after the
    // PKI exists.
    std::function<std::string(const Pki&)> ca_file;
    std::string host;
    bool trusted;
  };
  const Row rows[] = {
      {"the signing CA", [](const Pki& p) { return p / "ca.pem"; }, "127.0.0.1", true},
      {"both CAs in one file",
       [](const Pki& p) {
         // The other CA comes first, so a reader that stops after one certificate fails this row.
         const std::string both = p / "both.pem";
         // The / binds tighter than +, so each path is joined before the command text is put
         // together.
         const std::string cmd = "cat '" + p / "other.pem" + "' '" + p / "ca.pem" + "' > '" + both + "'";
         EXPECT_EQ(std::system(cmd.c_str()), 0);
         return both;
       },
       "127.0.0.1", true},
      {"another address", [](const Pki& p) { return p / "ca.pem"; }, "127.0.0.2", false},
      {"another CA", [](const Pki& p) { return p / "other.pem"; }, "127.0.0.1", false},
      {"no certificate in the file", [](const Pki& p) { return p / "ext"; }, "127.0.0.1", false},
      {"missing file", [](const Pki& p) { return p / "none.pem"; }, "127.0.0.1", false},
      {"link to the signing CA",
       [](const Pki& p) {
         // A link is accepted when what it leads to is a regular file.
         EXPECT_EQ(::symlink((p / "ca.pem").c_str(), (p / "link.pem").c_str()), 0);
         return p / "link.pem";
       },
       "127.0.0.1", true},
      // Nobody writes into it: a reader that waited here would wait forever.
      {"FIFO",
       [](const Pki& p) {
         EXPECT_EQ(::mkfifo((p / "fifo.pem").c_str(), 0600), 0);
         return p / "fifo.pem";
       },
       "127.0.0.1", false},
      // The zero device is made in the test's own folder.
      {"link to a zero device",
       [](const Pki& p) {
         // On Linux, character device 1,5 is the zero device: reading it never reaches an end.
         // Making the node needs the privilege to create devices.
         EXPECT_EQ(::mknod((p / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
         EXPECT_EQ(::symlink((p / "zero").c_str(), (p / "zero.pem").c_str()), 0);
         return p / "zero.pem";
       },
       "127.0.0.1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The CA path is an argument, so the row's file is in place before the check runs.
    EXPECT_EQ(MiChainsToCaFile(peer.get(), nullptr, row.ca_file(pki), row.host), row.trusted);
  }
}

}  // namespace
}  // namespace velkorcon
