// SPDX-License-Identifier: Apache-2.0
// Backup checks that need no HSM: the backup file's life (mode, temporary
// name, commit, removal), the argument checks made before anything is
// sent, and the whole-HSM backup stream against a peer played by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "backup/backup_file.h"
#include "backup/backup_hsm.h"
#include "result_code.h"
#include "socket_peer_test.h"
#include "velkor.h"
#include "vq_aap.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a directory of its own, so whatever Entries() counts there was put there by that
// test.
class BackupFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vq_backup_file_XXXXXX";
    // mkdtemp replaces the X's inside tmpl, so the template must be a writable array and dir_ may
    // take its value only after the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Counts entries under any name, so a temporary file is found without the test knowing what the
  // writer calls it.
  size_t Entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  fs::path dir_;
};

TEST_F(BackupFileTest, AppearsWholeWithOwnerOnlyMode) {
  const std::string path = (dir_ / "hsm.bkp").string();
  {
    BackupFileWriter w;
    ASSERT_THAT(w.Open(path.c_str()), vq_test::IsCode(D_SUCCESS));
    ASSERT_THAT(w.Write("abc", 3), vq_test::IsCode(D_SUCCESS));
    EXPECT_FALSE(fs::exists(path)) << "visible before it is whole";
    ASSERT_EQ(Entries(), 1u);
    // The target does not exist yet and the directory holds one entry, so that entry must be the
    // writer's temporary file.
    const fs::path temp = fs::directory_iterator(dir_)->path();
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    // The mask drops the file type bits. The mode is checked before the commit because the
    // temporary file already holds backup bytes by then.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_THAT(w.Write("def", 3), vq_test::IsCode(D_SUCCESS));
    ASSERT_THAT(w.Commit(), vq_test::IsCode(D_SUCCESS));
  }
  ASSERT_TRUE(fs::exists(path));
  // Still one entry after the commit: the temporary name must be gone, not left beside the
  // finished file.
  EXPECT_EQ(Entries(), 1u);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcdef");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The writer leaves its scope without Commit, so its destructor has to remove the temporary file
// with the 7 bytes already written.
TEST_F(BackupFileTest, NotCommittedLeavesNothing) {
  const std::string path = (dir_ / "hsm.bkp").string();
  {
    BackupFileWriter w;
    ASSERT_EQ(w.Open(path.c_str()), D_SUCCESS);
    ASSERT_EQ(w.Write("partial", 7), D_SUCCESS);
  }
  EXPECT_EQ(Entries(), 0u);
}

TEST_F(BackupFileTest, OpenFailures) {
  BackupFileWriter missing_dir;
  EXPECT_THAT(missing_dir.Open((dir_ / "no" / "such" / "dir.bkp").c_str()), vq_test::IsCode(D_OPEN_FILE_FAILED));
  // A writer whose Open failed must answer a later Write with an error code, as it has no file to
  // write to.
  EXPECT_THAT(missing_dir.Write("x", 1), vq_test::IsCode(D_FILE_ACCESS_ERROR));
  BackupFileWriter empty_name;
  EXPECT_THAT(empty_name.Open(""), vq_test::IsCode(D_OPEN_FILE_FAILED));
}

// The second writer gets as far as a successful Write but is dropped before Commit; the earlier
// file must keep its name and its content.
TEST_F(BackupFileTest, ExistingTargetIsReplacedOnlyOnSuccess) {
  const std::string path = (dir_ / "hsm.bkp").string();
  std::ofstream(path) << "old backup";
  {
    BackupFileWriter w;
    ASSERT_EQ(w.Open(path.c_str()), D_SUCCESS);
    ASSERT_EQ(w.Write("new", 3), D_SUCCESS);
  }
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old backup");
}

// A non-null stand-in: none of these calls reaches the session.
HSESSIONCTX FakeSession() {
  // A static object gives an address that is not null and stays valid for the whole run of the
  // test program.
  static int dummy;
  return reinterpret_cast<HSESSIONCTX>(&dummy);
}

// Each row has one fault. The two op rows carry PINs of 8 and 32 characters, so getting
// D_INVALID_TYPE there also shows that both ends of the PIN range are accepted.
TEST(BackupObjectArgs, RefusedBeforeSending) {
  BYTE data[16] = {};
  DWORD len = sizeof(data);
  char id[] = "obj";
  const struct {
    const char* name;
    DWORD op;
    const char* pin;
    int rv;
  } cases[] = {
      {"PIN of 7", 1, "1234567", D_INVALID_PIN_LEN},
      {"PIN of 33", 1, "123456789012345678901234567890123", D_INVALID_PIN_LEN},
      {"op 3", 3, "12345678", D_INVALID_TYPE},
      {"op 0", 0, "12345678901234567890123456789012", D_INVALID_TYPE},
  };
  for (const auto& c : cases)
    EXPECT_THAT(DBackupObject(FakeSession(), c.op, id, const_cast<char*>(c.pin), data, &len, 0),
                vq_test::IsCode(c.rv))
        << c.name;
  char pin[] = "12345678";
  // These three calls are otherwise valid and null one argument each, so the code can come from
  // that argument alone.
  EXPECT_THAT(DBackupObject(nullptr, 1, id, pin, data, &len, 0), vq_test::IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DBackupObject(FakeSession(), 1, nullptr, pin, data, &len, 0), vq_test::IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DBackupObject(FakeSession(), 1, id, pin, data, nullptr, 0), vq_test::IsCode(D_INVALID_PARAM));
}

// The direction rows use a PIN of legal length and the PIN rows a legal direction. 0x7FFFFFFF sets
// every bit but the top one; 0x80000005 sets the top bit and leaves 5 below it, which must still
// be refused as a direction.
TEST(BackupDataArgs, RefusedBeforeSending) {
  char file[] = "/tmp/never-written.bkp";
  char pin[] = "12345678";
  char short_pin[] = "1234567";
  const struct {
    const char* name;
    char* pin;
    int direction;
    int rv;
  } cases[] = {
      {"direction 3", pin, 3, D_INVALID_TYPE},
      {"direction 0x7FFFFFFF", pin, 0x7FFFFFFF, D_INVALID_TYPE},
      {"credential flag with direction 5", pin, static_cast<int>(0x80000005u), D_INVALID_TYPE},
      {"short PIN", short_pin, 0, D_INVALID_PIN_LEN},
      {"null PIN", nullptr, 1, D_INVALID_PIN_LEN},
  };
  for (const auto& c : cases)
    EXPECT_THAT(DBackupData(FakeSession(), file, c.pin, c.direction), vq_test::IsCode(c.rv)) << c.name;
  // A null session gives D_INVALID_CONTEXT here, while DBackupObject answers the same mistake with
  // D_INVALID_PARAM.
  EXPECT_THAT(DBackupData(nullptr, file, pin, 0), vq_test::IsCode(D_INVALID_CONTEXT));
  // The refusals must come before the backup file is created, or a rejected call would leave one
  // behind.
  EXPECT_FALSE(fs::exists(file));
}

// The extended backup's length reply is followed by the backup bytes
// unframed; a peer that sends both in one write (as a device across a
// network often does) puts them in the same read as the reply.
class BackupStream : public vq_test::SocketPeerTest {
 protected:
  // The base fixture is set up first and torn down last, so the peer and session outlive the
  // directory used with them.
  void SetUp() override {
    SocketPeerTest::SetUp();
    char tmpl[] = "/tmp/vq_backup_stream_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    SocketPeerTest::TearDown();
  }
  // Writes v in n bytes, lowest byte first: Le(300, 4) gives 2C 01 00 00. For n above 8 the loop
  // stops at the size of v, since a shift by 64 or more is undefined, and the remaining bytes stay
  // zero.
  static std::string Le(uint64_t v, size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n && i < sizeof(v); ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
  }
  static std::string Header(uint32_t id, uint32_t len) { return Le(id, 4) + Le(len, 4); }
  // Each byte is 31 more than the one before, modulo 256, starting at the seed, so a lost or
  // repeated byte shifts the pattern and shows up in the comparison.
  static std::string Backup(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + static_cast<size_t>(seed));
    return s;
  }
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // One request 65: the record the peer reads, then what it answers, all
  // in one write from a thread (the answer may exceed the socket buffer).
  int RunBackup(const std::string& answer, const fs::path& file, std::string* request) {
    // The peer needs its own thread because GetHsmBackupEx waits for the answer on this one, and a
    // large answer can only be written while the client is reading.
    std::thread peer([&] {
      *request = PeerRead(8 + VQ_BACKUP_PIN_FIELD);
      PeerWrite(answer);
    });
    const int rv = GetHsmBackupEx(ctx_.get(), file.c_str(), "backup-pin-01");
    // The join must come before the return: the thread uses the caller's strings by reference, and
    // the request may be read only once the thread has finished.
    peer.join();
    return rv;
  }
  fs::path dir_;
};

TEST_F(BackupStream, ReplyAndBackupInOneSendTwentyTimesInARow) {
  // Sizes around the 4096-byte block and beyond the receive buffer, from
  // the smallest backup the restore takes (its 8-byte header).
  const size_t sizes[] = {8, 9, 4095, 4096, 4097, 70000};
  // Twenty runs over six sizes use 8 and 9 four times and the others three times. All runs share
  // one session, so bytes left unread by one run would spoil the reply of the next.
  for (int run = 0; run < 20; ++run) {
    const std::string backup = Backup(sizes[run % std::size(sizes)], run);
    const fs::path file = dir_ / ("run" + std::to_string(run) + ".bkp");
    std::string request;
    // The header's length stays 8 whatever the backup's size, as it covers the 64-bit length field
    // and not the raw bytes behind it.
    ASSERT_THAT(RunBackup(Header(0, 8) + Le(backup.size(), 8) + backup, file, &request),
                vq_test::IsCode(D_SUCCESS))
        << "run " << run;
    // The PIN has 13 characters; the rest of its fixed field must be sent as zeros.
    EXPECT_EQ(request, Header(VQ_REQ_GET_BACKUP_EX, VQ_BACKUP_PIN_FIELD) + "backup-pin-01" +
                           std::string(VQ_BACKUP_PIN_FIELD - 13, '\0'));
    EXPECT_EQ(Slurp(file), backup) << "run " << run;
    EXPECT_EQ(ctx_->nStreamFault, 0) << "run " << run;
  }
}

TEST_F(BackupStream, FaultyLengthRepliesLoseTheSession) {
  // The tail really is 300 bytes long, so in the first two cases the width of the length field is
  // the one thing wrong with the answer.
  const std::string tail = Backup(300, 9);
  const struct {
    const char* name;
    std::string answer;
    int rv;
  } cases[] = {
      // The stream that follows has no length anyone can trust: the session
      // may not be read again.
      {"length reply of 4 bytes", Header(0, 4) + Le(300, 4) + tail, D_INVALID_RESPONSE},
      {"length reply of 12 bytes", Header(0, 12) + Le(300, 12) + tail, D_INVALID_RESPONSE},
      // Nothing follows an error reply: bytes behind it are stray.
      {"error reply with bytes behind it", Header(VQ_HDR_ERROR_ID, VQ_HDR_ERROR_BIT | D_ERR_INVALID_BACKUP_PIN_OR_LEN) + tail,
       D_ERR_INVALID_BACKUP_PIN_OR_LEN},
  };
  for (const auto& c : cases) {
    // Each case leaves the stream fault set on its session, so the next one has to open a new
    // connection.
    Open(SOCK_STREAM);
    std::string request;
    EXPECT_THAT(RunBackup(c.answer, dir_ / "faulty.bkp", &request), vq_test::IsCode(c.rv)) << c.name;
    EXPECT_NE(ctx_->nStreamFault, 0) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "faulty.bkp")) << c.name;
  }
}

// Null and zero arguments throughout: the deprecated answer must not depend on what is passed.
TEST(Deprecated, BarCodeAndHip) {
  EXPECT_THAT(DGenBarCode(nullptr, 0, 0, nullptr, 0, nullptr, nullptr), vq_test::IsCode(D_DEPRECATED));
  EXPECT_THAT(DGenerateHIP(nullptr, nullptr, nullptr), vq_test::IsCode(D_DEPRECATED));
}

}  // namespace

#include "writer_rows.h"

namespace {

TEST(WriterRows, BackupFileWriter) {
  vq::test::CheckWriterRow({WRITER_ROW("libclient/backup/backup_file.cpp"),
                            [](const std::string& folder) { return folder + "/hsm.bkp"; },
                            [](const std::string& target, const std::string& content) {
                              BackupFileWriter file;
                              if (file.Open(target.c_str()) != D_SUCCESS) return false;
                              // In pieces, as the stream from the HSM comes.
                              for (size_t at = 0; at < content.size(); at += 1000) {
                                // The last piece takes what is left: 2500 bytes go out as 1000,
                                // 1000 and 500. Empty content skips the loop and commits a file
                                // without any Write.
                                const size_t n = std::min<size_t>(1000, content.size() - at);
                                if (file.Write(content.data() + at, n) != D_SUCCESS) return false;
                              }
                              return file.Commit() == D_SUCCESS;
                            },
                            nullptr, 0600});
}

TEST(ReaderRows, BackupFileReader) {
  vq::test::CheckReaderRow({READER_ROW("libclient/backup/backup_file.cpp"),
                            [](const std::string& folder) { return folder + "/hsm.bkp"; },
                            [] { return std::string(3000, 'b'); },
                            [](const std::string& path) {
                              BackupFileReader file;
                              if (file.Open(path.c_str()) != D_SUCCESS) return false;
                              // The buffer is larger than the 3000 bytes expected, so a file that
                              // yields too much is noticed as well as one that yields too little.
                              std::string got(4000, '\0');
                              got.resize(std::fread(got.data(), 1, got.size(), file.file()));
                              // A short fread may mean end of file or a read error; ferror tells
                              // them apart.
                              return std::ferror(file.file()) == 0 && got == std::string(3000, 'b');
                            }});
}

}  // namespace
