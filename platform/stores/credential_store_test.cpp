// SPDX-License-Identifier: Apache-2.0
#include "stores/credential_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vq::platform {
namespace {

namespace fs = std::filesystem;

// Drives the credential store through its public calls inside a throwaway configuration folder and
// checks both the statuses and what ends up on disk. SetUp makes a fresh temporary root and points
// XDG_CONFIG_HOME into it, which moves the store there; TearDown puts the variable back and
// deletes the tree. Tests that tamper with the store first call CredStoreWrite, so that folder and
// file exist with the private modes, and then change a mode, swap the file for something else or
// overwrite its text. Hex and Crc rebuild the stored form independently, so hand-made stores can
// be wrong in one chosen respect while the rest of them is right.
class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vq_credstore_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // mkdtemp replaces the X's in place, so the template has to be a writable array and is copied
    // only after the call.
    root_ = tmpl;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // An unset variable and an empty one are different states; the flag lets TearDown unset the
    // variable again instead of setting it to "".
    had_old_ = old != nullptr;
    // Copied now, because the pointer from getenv may no longer hold the old value once setenv has
    // run.
    if (old) old_ = old;
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  }
  void TearDown() override {
    if (had_old_) ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    // The error_code overloads do not throw on a failed step, so a test that left no folder behind
    // still gets through its cleanup. Owner access is restored first, since remove_all has to list
    // and empty the folder.
    std::error_code ec;
    fs::permissions(root_ + "/config/velkor", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  std::string Folder() const { return root_ + "/config/velkor"; }
  std::string File() const { return Folder() + "/credentials"; }
  // Uses lstat, so a link in the last place of the path reports its own mode and not its target's.
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison
  // with 0700 fails on those too. When lstat fails, the expectation records it and the zeroed
  // struct yields 0.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Gives an empty string when the file cannot be opened. Binary mode and raw iterators keep each
  // byte, which the cut and damage tests depend on.
  std::string Content() const {
    std::ifstream in(File(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Truncating an existing file keeps its mode, so after a CredStoreWrite the new content is
  // judged by its format alone. Without that earlier write the file would be created with the
  // umask's mode, and the store could be refused for its permissions instead.
  void Put(const std::string& content) const {
    std::ofstream out(File(), std::ios::binary | std::ios::trunc);
    out << content;
  }
  static std::string Hex(const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that a byte of 0x80 or more cannot become a negative index. Each byte gives two
    // lower-case digits, high half first: 't' is 0x74 and becomes "74".
    for (unsigned char c : text) {
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
    return out;
  }
  std::string root_;
  std::string old_;
  bool had_old_ = false;
};

TEST_F(CredentialStoreTest, PathFollowsXdgConfigHome) {
  EXPECT_EQ(CredentialStorePath(), File());
}

TEST_F(CredentialStoreTest, RoundTripReplaceDelete) {
  StoredCredential cred;
  EXPECT_EQ(CredStoreRead("10.0.0.1", &cred), CredStatus::kNotFound);  // no store yet

  ASSERT_EQ(CredStoreWrite("10.0.0.1", "alice", "s3cret", 6), CredStatus::kOk);
  // Entries are kept one to a line, so a secret with a line break in it shows that the encoding
  // keeps the break from splitting the entry. The length 23 is 10 + 1 + 12 characters.
  ASSERT_EQ(CredStoreWrite("hsm.example", "bob", "other pass\nwith newline", 23), CredStatus::kOk);
  EXPECT_EQ(Mode(Folder()), 0700u);
  EXPECT_EQ(Mode(File()), 0600u);

  ASSERT_EQ(CredStoreRead("10.0.0.1", &cred), CredStatus::kOk);
  EXPECT_EQ(cred.user, "alice");
  EXPECT_EQ(std::string(cred.secret.begin(), cred.secret.end()), "s3cret");

  ASSERT_EQ(CredStoreWrite("10.0.0.1", "carol", "new", 3), CredStatus::kOk);
  ASSERT_EQ(CredStoreRead("10.0.0.1", &cred), CredStatus::kOk);
  EXPECT_EQ(cred.user, "carol");
  EXPECT_EQ(std::string(cred.secret.begin(), cred.secret.end()), "new");

  // Replacing one entry must leave the other as it was.
  ASSERT_EQ(CredStoreRead("hsm.example", &cred), CredStatus::kOk);
  EXPECT_EQ(std::string(cred.secret.begin(), cred.secret.end()), "other pass\nwith newline");

  EXPECT_EQ(CredStoreDelete("10.0.0.1"), CredStatus::kOk);
  // The second removal tells an entry that is gone from one just removed; the file still exists at
  // this point, as the other entry is in it.
  EXPECT_EQ(CredStoreDelete("10.0.0.1"), CredStatus::kNotFound);
  EXPECT_EQ(CredStoreRead("10.0.0.1", &cred), CredStatus::kNotFound);
  EXPECT_EQ(CredStoreRead("hsm.example", &cred), CredStatus::kOk);
}

// A store its owner made read-only keeps its mode through every rewrite (a
// write, a removal); the removal of the last entry by an operation that
// made the store takes the file away, and leaves a store with entries be.
TEST_F(CredentialStoreTest, AReadOnlyStoreStaysReadOnlyAndAnEmptyOneCanGo) {
  ASSERT_EQ(CredStoreWrite("10.0.0.1", "alice", "s3cret", 6), CredStatus::kOk);
  // 0400 gives nothing to group or others, so the store still counts as private. The write that
  // follows has to succeed although the file grants its owner no write permission.
  ASSERT_EQ(::chmod(File().c_str(), 0400), 0);
  ASSERT_EQ(CredStoreWrite("10.0.0.2", "bob", "other", 5), CredStatus::kOk);
  EXPECT_EQ(Mode(File()), 0400u) << "a write";
  ASSERT_EQ(CredStoreDelete("10.0.0.2"), CredStatus::kOk);
  EXPECT_EQ(Mode(File()), 0400u) << "a removal";
  StoredCredential cred;
  ASSERT_EQ(CredStoreRead("10.0.0.1", &cred), CredStatus::kOk);

  EXPECT_EQ(CredStoreRemoveIfEmpty(), CredStatus::kOk);
  EXPECT_EQ(::access(File().c_str(), F_OK), 0) << "a store with an entry stays";
  ASSERT_EQ(CredStoreDelete("10.0.0.1"), CredStatus::kOk);
  ASSERT_EQ(::access(File().c_str(), F_OK), 0) << "a removal alone keeps the file";
  EXPECT_EQ(CredStoreRemoveIfEmpty(), CredStatus::kOk);
  EXPECT_NE(::access(File().c_str(), F_OK), 0) << "an empty store goes";
  EXPECT_EQ(CredStoreRemoveIfEmpty(), CredStatus::kOk) << "no store: nothing to do";
}

TEST_F(CredentialStoreTest, SecretIsHexEncodedOnOneLine) {
  ASSERT_EQ(CredStoreWrite("t", "u", "PlainSecretValue", 16), CredStatus::kOk);
  std::ifstream in(File());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Checks only that the plain text is absent. The encoding itself is pinned by the damage test,
  // which must find Hex("secret-c") in the file.
  EXPECT_EQ(content.find("PlainSecretValue"), std::string::npos);
}

TEST_F(CredentialStoreTest, WiderFolderPermissionsRefused) {
  ASSERT_EQ(CredStoreWrite("t", "u", "p", 1), CredStatus::kOk);
  // Owner access stays complete; only the group's read and enter bits are added, so nothing but
  // the width of the mode can cause the refusals below. The message has to name the mode that is
  // required.
  ASSERT_EQ(::chmod(Folder().c_str(), 0750), 0);
  StoredCredential cred;
  std::string error;
  EXPECT_EQ(CredStoreRead("t", &cred, &error), CredStatus::kUnsafeStore);
  EXPECT_NE(error.find("0700"), std::string::npos) << error;
  EXPECT_EQ(CredStoreWrite("t", "u", "p", 1, &error), CredStatus::kUnsafeStore);
  EXPECT_EQ(CredStoreDelete("t", &error), CredStatus::kUnsafeStore);
}

TEST_F(CredentialStoreTest, WiderFilePermissionsRefused) {
  ASSERT_EQ(CredStoreWrite("t", "u", "p", 1), CredStatus::kOk);
  // Each mode keeps the owner's read and write bits and adds some for group or others: read for
  // one of them (0640, 0604), or write as well (0660, 0666). A write must refuse too, rather than
  // replace the file and so narrow its mode silently.
  for (mode_t mode : {0640, 0604, 0660, 0666}) {
    ASSERT_EQ(::chmod(File().c_str(), mode), 0);
    StoredCredential cred;
    std::string error;
    EXPECT_EQ(CredStoreRead("t", &cred, &error), CredStatus::kUnsafeStore) << std::oct << mode;
    EXPECT_NE(error.find("0600"), std::string::npos) << error;
    EXPECT_EQ(CredStoreWrite("t", "u", "q", 1), CredStatus::kUnsafeStore);
  }
}

TEST_F(CredentialStoreTest, LinkedStoreRefused) {
  ASSERT_EQ(CredStoreWrite("t", "u", "p", 1), CredStatus::kOk);
  std::string elsewhere = root_ + "/elsewhere";
  // A rename keeps owner and mode, so the link leads to a genuine, private store and being a link
  // is the one thing left to refuse.
  fs::rename(File(), elsewhere);
  fs::create_symlink(elsewhere, File());
  StoredCredential cred;
  EXPECT_EQ(CredStoreRead("t", &cred), CredStatus::kUnsafeStore);
}

// The store's folder as a link of the user's own to a private folder
// elsewhere (a dotfile manager's): the store is used through it, and what
// is written lands in the folder it names, the link left as it is. A link
// to a folder others may enter is still refused for its mode.
TEST_F(CredentialStoreTest, AFolderLinkOfTheUsersOwnIsFollowed) {
  const std::string kept = root_ + "/dotfiles/velkor";
  fs::create_directories(kept);
  // create_directories takes its mode from the umask, which commonly leaves 0755; the folder has
  // to be 0700 before the store will use it.
  fs::permissions(root_ + "/dotfiles/velkor", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(root_ + "/config");
  fs::create_directory_symlink(kept, Folder());
  ASSERT_EQ(CredStoreWrite("t", "u", "p", 1), CredStatus::kOk);
  StoredCredential cred;
  ASSERT_EQ(CredStoreRead("t", &cred), CredStatus::kOk);
  EXPECT_EQ(cred.user, "u");
  EXPECT_TRUE(fs::is_symlink(Folder()));
  EXPECT_TRUE(fs::is_regular_file(kept + "/credentials"));
  EXPECT_EQ(Mode(kept + "/credentials"), 0600u);
  // Makes the folder 0710. The check must therefore look at the folder behind the link, since the
  // link itself has not changed.
  fs::permissions(kept, fs::perms::owner_all | fs::perms::group_exec, fs::perm_options::replace);
  std::string error;
  EXPECT_EQ(CredStoreRead("t", &cred, &error), CredStatus::kUnsafeStore);
  EXPECT_NE(error.find("0700"), std::string::npos) << error;
}

TEST_F(CredentialStoreTest, CorruptStoreReported) {
  ASSERT_EQ(CredStoreWrite("t", "u", "p", 1), CredStatus::kOk);
  {
    // Truncation leaves the mode at 0600, so the refusal comes from the first line not being a
    // known header.
    std::ofstream out(File(), std::ios::trunc);
    out << "something else\n";
  }
  StoredCredential cred;
  EXPECT_EQ(CredStoreRead("t", &cred), CredStatus::kCorruptStore);
}

TEST_F(CredentialStoreTest, LimitsAndArguments) {
  StoredCredential cred;
  EXPECT_EQ(CredStoreWrite("", "u", "p", 1), CredStatus::kInvalidArgument);
  EXPECT_EQ(CredStoreRead("", &cred), CredStatus::kInvalidArgument);
  // One character over the limit of 513.
  EXPECT_EQ(CredStoreWrite("t", std::string(kCredMaxUserLen + 1, 'u'), "p", 1), CredStatus::kInvalidArgument);

  std::string at_limit(kCredMaxSecretUnits, 'x');
  EXPECT_EQ(CredStoreWrite("t", "u", at_limit.data(), at_limit.size()), CredStatus::kOk);
  std::string over(kCredMaxSecretUnits + 1, 'x');
  EXPECT_EQ(CredStoreWrite("t", "u", over.data(), over.size()), CredStatus::kInvalidArgument);
  // Counted in UTF-16 units: 1280 characters outside the basic plane fill the limit.
  std::string astral;
  // Each sequence is four bytes of UTF-8 but two UTF-16 units, so 1280 of them make 2560 units in
  // 5120 bytes. A limit counted in bytes would refuse this secret; one counted in characters would
  // still accept the extra "a" below, which makes 2561 units.
  for (size_t i = 0; i < kCredMaxSecretUnits / 2; ++i) astral += "\xF0\x9F\x94\x91";
  EXPECT_EQ(CredStoreWrite("t", "u", astral.data(), astral.size()), CredStatus::kOk);
  astral += "a";
  EXPECT_EQ(CredStoreWrite("t", "u", astral.data(), astral.size()), CredStatus::kInvalidArgument);
  // 0xC3 opens a two-byte sequence and its second byte is missing, so this is not valid UTF-8.
  EXPECT_EQ(CredStoreWrite("t", "u", "\xC3", 1), CredStatus::kInvalidArgument);

  // A null pointer is accepted together with length 0. An empty secret is still an entry, and
  // reads back as kOk and not as kNotFound.
  EXPECT_EQ(CredStoreWrite("empty", "u", nullptr, 0), CredStatus::kOk);
  ASSERT_EQ(CredStoreRead("empty", &cred), CredStatus::kOk);
  EXPECT_TRUE(cred.secret.empty());
}

TEST_F(CredentialStoreTest, AFifoInThePlaceOfTheStoreNeverBlocks) {
  ASSERT_EQ(CredStoreWrite("t", "u", "p", 1), CredStatus::kOk);
  ASSERT_EQ(::unlink(File().c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a store that
  // opened it that way would hang this test rather than fail it. Mode 0600 leaves the file type as
  // the only ground for refusal.
  ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
  StoredCredential cred;
  std::string error;
  EXPECT_EQ(CredStoreRead("t", &cred, &error), CredStatus::kUnsafeStore);
  EXPECT_NE(error.find("not a plain file"), std::string::npos) << error;
  EXPECT_EQ(CredStoreWrite("t", "u", "p", 1), CredStatus::kUnsafeStore);
  EXPECT_EQ(CredStoreDelete("t"), CredStatus::kUnsafeStore);
}

// The store is written with a checksum per entry and an end line: cut at
// any byte, or with one character changed, it is refused whole.
TEST_F(CredentialStoreTest, ACutOrDamagedStoreIsRefusedWhole) {
  ASSERT_EQ(CredStoreWrite("first", "alice", "secret-a", 8), CredStatus::kOk);
  ASSERT_EQ(CredStoreWrite("second", "bob", "secret-c", 8), CredStatus::kOk);
  const std::string whole = Content();
  const size_t first_break = whole.find('\n');
  // The count includes the entry's line break. The header's break is at index 20, so the entry
  // starts at 21; if its own break were at 80, the count would be 60, covering 21 to 80. Removing
  // this text then leaves no blank line behind.
  const std::string first_entry = whole.substr(first_break + 1, whole.find('\n', first_break + 1) - first_break);
  ASSERT_EQ(whole.rfind("velkor-credentials 2\n", 0), 0u) << whole;
  StoredCredential cred;
  // The last cut drops only the final line break, so an end line without its break must be refused
  // as well. Both targets are read, because an intact first entry must not be served from a store
  // that is cut after it.
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    Put(whole.substr(0, cut));
    std::string error;
    EXPECT_EQ(CredStoreRead("first", &cred, &error), CredStatus::kCorruptStore) << "cut at " << cut;
    EXPECT_EQ(CredStoreRead("second", &cred), CredStatus::kCorruptStore) << "cut at " << cut;
  }
  // The first two damages leave valid hexadecimal, so the entry's checksum has to catch them.
  // Removing a whole entry leaves every remaining checksum right, and only the end line's count of
  // 2 against one entry shows the loss.
  struct Damage {
    const char* name;
    std::string from, to;
  } damages[] = {
      {"secret changed, still hex", Hex("secret-c"), Hex("secret-d")},
      {"secret shortened, still hex", Hex("secret-c"), Hex("secret")},
      {"whole entry removed", first_entry, ""},
      {"line after the end", "end 2\n", "end 2\nextra\n"},
  };
  for (const Damage& d : damages) {
    std::string damaged = whole;
    const size_t at = damaged.find(d.from);
    ASSERT_NE(at, std::string::npos) << d.name;
    damaged.replace(at, d.from.size(), d.to);
    Put(damaged);
    std::string error;
    EXPECT_EQ(CredStoreRead("second", &cred, &error), CredStatus::kCorruptStore) << d.name;
    EXPECT_NE(error.find("damaged"), std::string::npos) << error;
    // A write has to refuse as well: rewriting the store from what could still be parsed would
    // make the loss permanent.
    EXPECT_EQ(CredStoreWrite("third", "u", "p", 1), CredStatus::kCorruptStore) << d.name;
  }
  // The untouched text reads again, which shows that the refusals came from the damage and not
  // from the way Put writes the file.
  Put(whole);
  ASSERT_EQ(CredStoreRead("second", &cred), CredStatus::kOk);
  EXPECT_EQ(std::string(cred.secret.begin(), cred.secret.end()), "secret-c");
}

// The first form (no checksums, as written by hand or by older builds) is
// still read; a write turns it into the current form with every entry.
TEST_F(CredentialStoreTest, TheFirstFormIsReadAndRewrittenInTheCurrentOne) {
  ASSERT_EQ(CredStoreWrite("x", "u", "p", 1), CredStatus::kOk);  // folder and file with their modes
  const std::string v1 = "velkor-credentials 1\n" + Hex("velkor_p11hsm") + " " + Hex("operator") + " " +
                         Hex("pass-1") + "\n" + Hex("10.0.0.5") + " " + Hex("alice") + " " + Hex("s3cret") + "\n";
  Put(v1);
  StoredCredential cred;
  ASSERT_EQ(CredStoreRead("velkor_p11hsm", &cred), CredStatus::kOk);
  EXPECT_EQ(cred.user, "operator");
  EXPECT_EQ(std::string(cred.secret.begin(), cred.secret.end()), "pass-1");
  // Cut inside its last line: refused.
  Put(v1.substr(0, v1.size() - 3));
  // The cut took the line break and the two digits of the final "t", leaving even-length
  // hexadecimal for "s3cre". With no checksum in this form, the missing line break is what gives
  // the cut away, even for a look-up of the other, complete entry.
  EXPECT_EQ(CredStoreRead("velkor_p11hsm", &cred), CredStatus::kCorruptStore);
  Put(v1);
  // Changes one entry only; the other has to survive the move to the new form.
  ASSERT_EQ(CredStoreWrite("10.0.0.5", "alice", "n3w", 3), CredStatus::kOk);
  EXPECT_EQ(Content().rfind("velkor-credentials 2\n", 0), 0u);
  ASSERT_EQ(CredStoreRead("velkor_p11hsm", &cred), CredStatus::kOk);
  EXPECT_EQ(std::string(cred.secret.begin(), cred.secret.end()), "pass-1");
  ASSERT_EQ(CredStoreRead("10.0.0.5", &cred), CredStatus::kOk);
  EXPECT_EQ(std::string(cred.secret.begin(), cred.secret.end()), "n3w");
}

// A hand-merged store with two entries for one target: reading and writing
// both refuse it, so a written password can never be shadowed.
TEST_F(CredentialStoreTest, TwoEntriesForOneTargetAreRefused) {
  ASSERT_EQ(CredStoreWrite("x", "u", "p", 1), CredStatus::kOk);
  // The first form has no checksums or end line, so the repeated target is the only thing wrong
  // with this text.
  Put("velkor-credentials 1\n" + Hex("t") + " " + Hex("u") + " " + Hex("one") + "\n" + Hex("t") + " " + Hex("u") +
      " " + Hex("two") + "\n");
  StoredCredential cred;
  std::string error;
  EXPECT_EQ(CredStoreRead("t", &cred, &error), CredStatus::kCorruptStore);
  EXPECT_NE(error.find("two entries for one target"), std::string::npos) << error;
  EXPECT_EQ(CredStoreWrite("t", "u", "three", 5), CredStatus::kCorruptStore);
  // Removal refuses too, rather than choosing which of the two entries to drop.
  EXPECT_EQ(CredStoreDelete("t"), CredStatus::kCorruptStore);
}

// The CRC-32 of the current form, bit by bit as the common polynomial
// defines it (check value of "123456789": cbf43926).
std::string Crc(const std::string& text) {
  // Starts from all ones and is inverted at the end. Bits are taken lowest first, which is why the
  // register shifts right and the polynomial is in its reflected form.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : text) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  // Eight digits, zero-padded, and the terminating NUL.
  char buf[9];
  std::snprintf(buf, sizeof(buf), "%08x", ~crc);
  return buf;
}

// Checks the helper by itself, so that a failure in the next test points at the store and not at
// the checksums made here.
TEST(CredentialStoreCrc, ReferenceValue) { EXPECT_EQ(Crc("123456789"), "cbf43926"); }

// A look-up decodes only the entry it wants, but the store is still held
// whole to its form: an entry of another target that is not in it refuses
// the store for every target, as a write would.
TEST_F(CredentialStoreTest, ALookUpStillRefusesAStoreDamagedElsewhere) {
  ASSERT_EQ(CredStoreWrite("x", "u", "p", 1), CredStatus::kOk);
  // The checksum covers the three fields and the spaces between them, but not the space before the
  // checksum or the line break.
  const auto entry = [&](const std::string& fields) { return fields + " " + Crc(fields) + "\n"; };
  const std::string good = entry(Hex("wanted") + " " + Hex("alice") + " " + Hex("s3cret"));
  // Every checksum is right and the end count of 2 matches, so each refusal must come from the
  // fields: digits that are not hexadecimal, three digits that make no whole bytes, a repeated
  // target or an empty one. The sound case shows that the hand-made form is itself accepted.
  const struct {
    const char* name;
    std::string other;  // the other target's entry, its checksum right
    CredStatus status;
  } cases[] = {
      {"sound", entry(Hex("other") + " " + Hex("bob") + " " + Hex("pw")), CredStatus::kOk},
      {"secret not hexadecimal", entry(Hex("other") + " " + Hex("bob") + " zz"), CredStatus::kCorruptStore},
      {"user of odd length", entry(Hex("other") + " abc " + Hex("pw")), CredStatus::kCorruptStore},
      {"same target again", entry(Hex("wanted") + " " + Hex("bob") + " " + Hex("pw")), CredStatus::kCorruptStore},
      {"empty target", entry(" " + Hex("bob") + " " + Hex("pw")), CredStatus::kCorruptStore},
  };
  for (const auto& c : cases) {
    Put("velkor-credentials 2\n" + c.other + good + "end 2\n");
    StoredCredential cred;
    EXPECT_EQ(CredStoreRead("wanted", &cred), c.status) << c.name;
    if (c.status == CredStatus::kOk) {
      EXPECT_EQ(cred.user, "alice");
      EXPECT_EQ(std::string(cred.secret.begin(), cred.secret.end()), "s3cret");
    }
  }
}

// Programs saving credentials at once (the console, the provider, the
// module's tools): each change is made on the store as the one before left
// it, so every entry is there at the end.
TEST_F(CredentialStoreTest, ProcessesWritingAtOnceLoseNoEntry) {
  ASSERT_EQ(CredStoreWrite("before", "u", "p", 1), CredStatus::kOk);
  constexpr int kProcs = 4, kEach = 25;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kEach; ++i) {
        // Process and index make each target unique, and the secret repeats the target, so an
        // entry stored under the wrong name would show in the parent's check.
        const std::string t = "p" + std::to_string(p) + "t" + std::to_string(i);
        // Failures are counted and handed back as the exit status, since an assertion failing in
        // the child would not reach the parent's results. At most 25 are possible, which fits the
        // eight bits of an exit status.
        if (CredStoreWrite(t, "u", t.c_str(), t.size()) != CredStatus::kOk) ++bad;
      }
      ::_exit(bad);
    }
  }
  for (int p = 0; p < kProcs; ++p) {
    int status = 0;
    // Collects the children in whatever order they end; all must be done before the store is read.
    // A child killed by a signal fails the check below too.
    ASSERT_GT(::wait(&status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  StoredCredential cred;
  EXPECT_EQ(CredStoreRead("before", &cred), CredStatus::kOk);
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kEach; ++i) {
      const std::string t = "p" + std::to_string(p) + "t" + std::to_string(i);
      ASSERT_EQ(CredStoreRead(t, &cred), CredStatus::kOk) << t;
      EXPECT_EQ(std::string(cred.secret.begin(), cred.secret.end()), t);
    }
  // The end line counts the entries: 4 * 25 from the children and the one written before, so "end
  // 101".
  EXPECT_NE(Content().find("end " + std::to_string(kProcs * kEach + 1) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace vq::platform
