// SPDX-License-Identifier: Apache-2.0
// Names and values made up, through the writers of the credential store
// and the known-HSMs file and then their readers: each reads back as
// written, or is refused with the file left as it was; the entries already
// there read back as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stores/credential_store.h"
#include "generated_values.h"
#include "files/known_hsms.h"

namespace vq::platform {
namespace {

// Feeds made-up names and values to the credential store and the known-HSMs file and reads them
// back through the public calls. In each round the file's text is taken before the write; a
// refusal must leave that text unchanged, and an accepted value must read back exactly. An entry
// written before the loop is read again in every round, so harm done to a neighbour shows in the
// round that caused it. The fixture keeps both files under a temporary root, and FileText returns
// an empty string for a file that cannot be opened.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class StoredNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vq_names_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  }
  void TearDown() override {
    if (had_) ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    // Removes the whole tree, and a failed removal does not fail the test. The single quotes
    // suffice because the path is the fixed template with its X's replaced by mkdtemp.
    [[maybe_unused]] int rc = std::system(("rm -rf '" + root_ + "'").c_str());
  }
  // A made-up text, now and then with a line break or a NUL-free control
  // character in it.
  static std::string Made(vq_test::Generated& gen, size_t pieces) {
    std::string text = gen.Text(vq_test::ValuePieces(), pieces, 8);
    // The control character sits between two made-up texts, so it lands inside the value when both
    // are non-empty.
    return gen.OneIn(20) ? text + "\x01" + gen.Text(vq_test::ValuePieces(), pieces) : text;
  }
  std::string root_, old_;
  bool had_ = false;
};

TEST_F(StoredNamesTest, CredentialsReadBackAsWrittenOrAreRefused) {
  vq_test::Generated gen(vq_test::PropertySeed(11605));
  PROPERTY_SEED_TRACE(gen);
  ASSERT_EQ(CredStoreWrite("kept", "kept-user", "kept-secret", 11), CredStatus::kOk);
  const std::string file = CredentialStorePath();
  int written = 0;
  for (int round = 0; round < 200; ++round) {
    const std::string target = Made(gen, 4);
    const std::string user = Made(gen, 4);
    const std::string secret = Made(gen, 4);
    SCOPED_TRACE(testing::Message() << "round " << round << ": [" << target << "] [" << user << "]");
    // Taken before the write, as the reference for a refusal.
    const std::string before = FileText(file);
    const CredStatus status = CredStoreWrite(target, user, secret.data(), secret.size());
    if (status != CredStatus::kOk) {
      EXPECT_EQ(FileText(file), before) << CredStatusText(status);
    } else {
      ++written;
      StoredCredential back;
      ASSERT_EQ(CredStoreRead(target, &back), CredStatus::kOk);
      EXPECT_EQ(back.user, user);
      EXPECT_EQ(std::string(back.secret.begin(), back.secret.end()), secret);
    }
    StoredCredential kept;
    // A store that is damaged anywhere is refused for every target, so this read also shows that
    // the file as a whole is still in its form after the round.
    ASSERT_EQ(CredStoreRead("kept", &kept), CredStatus::kOk);
    EXPECT_EQ(kept.user, "kept-user");
  }
  // Guards against passing for nothing: if the writer refused nearly everything, the read-back
  // checks would hardly run. More than half of the 200 rounds must be accepted.
  EXPECT_GT(written, 100);
}

TEST_F(StoredNamesTest, KnownHsmsReadBackAsRecordedOrAreRefused) {
  vq_test::Generated gen(vq_test::PropertySeed(11606));
  PROPERTY_SEED_TRACE(gen);
  const std::string path = root_ + "/known_hsms";
  // The same fingerprint serves every peer, so a peer that comes up twice is a match and not a
  // conflict.
  const std::string fp = "AA:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F";
  ASSERT_EQ(KnownHsmCheckOrRecord(path, "kept.example:4433", fp).status, KnownHsmStatus::kRecorded);
  int recorded = 0;
  for (int round = 0; round < 200; ++round) {
    // The endings include both ends of the valid port range, 1 and 65535, as well as 0 and text
    // that is no number.
    const std::string peer = Made(gen, 3) + ":" + gen.Pick(std::vector<std::string>{"4433", "1", "65535", "0", "x"});
    SCOPED_TRACE(testing::Message() << "round " << round << ": [" << peer << "]");
    const std::string before = FileText(path);
    const KnownHsmResult result = KnownHsmCheckOrRecord(path, peer, fp);
    if (result.status == KnownHsmStatus::kUnusable) {
      EXPECT_EQ(FileText(path), before) << result.error;
    } else {
      ASSERT_TRUE(result.status == KnownHsmStatus::kRecorded || result.status == KnownHsmStatus::kMatch)
          << static_cast<int>(result.status);
      // A repeated peer gives kMatch and is not counted, so the total below reflects new entries
      // only.
      if (result.status == KnownHsmStatus::kRecorded) ++recorded;
      const KnownHsmEntry entry = KnownHsmFind(path, peer);
      EXPECT_EQ(entry.error, "");
      EXPECT_TRUE(entry.found);
      EXPECT_EQ(entry.fingerprint, fp);
    }
    const KnownHsmEntry kept = KnownHsmFind(path, "kept.example:4433");
    // An error here means the file no longer parses for an entry this round did not touch, so its
    // whole text is printed.
    ASSERT_EQ(kept.error, "") << FileText(path);
    EXPECT_TRUE(kept.found);
  }
  // At least 31 of the 200 rounds must add an entry, so the test cannot pass on refusals and
  // repeats alone.
  EXPECT_GT(recorded, 30);
}

}  // namespace
}  // namespace vq::platform
