// SPDX-License-Identifier: Apache-2.0
// Backups through the simulated HSM: one object out and back in, the whole
// HSM into a file (byte for byte the stream the HSM sent) and back, the
// request chosen by the firmware version, and the PIN from a saved
// credential.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "sim_session_test.h"
#include "vq_aap.h"
#include "vq_credential_helper.h"
#include "velkor.h"

namespace fs = std::filesystem;

namespace {

using nlohmann::json;
using vq_test::IsCode;

// Drives the exported backup calls against a simulated HSM and checks both ends: the return code
// and local files on one side, the requests the simulator recorded on the other. JSON commands
// sent through Control set the firmware, padding and faults, and read back the keys and the backup
// log. Each test gets its own session state from the base fixture, while the simulator is shared
// by a suite, so what a test changes there must be put back or reset. A keepalive after a transfer
// shows that no stray bytes are left on the session.
constexpr char kPin[] = "backup-pin-0001";

// The simulator lives for the whole suite, the folder for one test. Tests count the folder's
// entries, so anything left in it by a helper would change their result.
class BackupE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }
  void SetUp() override {
    SimSessionTest::SetUp();
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vq_backup_e2e_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Empties the backup log, so that a test can address its own requests from index 0.
    Control({{"cmd", "backup"}, {"op", "reset"}});
  }
  void TearDown() override {
    Control({{"cmd", "auth"}, {"op", "set"}, {"firmware", "6.10.0.0"}});
    std::error_code ec;
    fs::remove_all(dir_, ec);
    SimSessionTest::TearDown();
  }

  static void Firmware(const char* version) { Control({{"cmd", "auth"}, {"op", "set"}, {"firmware", version}}); }
  static void Generate(const std::string& name) {
    const json r = Control({{"cmd", "keys"}, {"op", "generate"}, {"owner", options_.user}, {"name", name},
                            {"alg", ALG_AES_256}, {"attrs", 1}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
  }
  // Sorted, so that comparisons don't depend on the order in which the simulator lists its keys.
  static std::vector<std::string> Names() {
    std::vector<std::string> names;
    const json answer = Control({{"cmd", "keys"}, {"op", "list"}});
    for (const auto& o : answer["objects"]) names.push_back(o["name"]);
    std::sort(names.begin(), names.end());
    return names;
  }
  static json BackupLog() { return Control({{"cmd", "backup"}, {"op", "log"}})["requests"]; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Counts every entry directly in the folder, so a temporary file left beside the target shows up
  // as one too many.
  size_t Entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  // The backup file holds exactly the stream the HSM sent.
  void ExpectSameAsSent(const std::string& file) {
    // The copy lands in the same folder the tests count, which is why it is removed again before
    // this returns.
    const std::string sent = Path("sent.bin");
    ASSERT_TRUE(Control({{"cmd", "backup"}, {"op", "dump"}, {"path", sent}}).value("ok", false));
    EXPECT_EQ(std::system(("cmp -s '" + file + "' '" + sent + "'").c_str()), 0) << "cmp " << file << " " << sent;
    fs::remove(sent);
  }
  // The exported call takes plain char pointers, but BackupData receives them as const, so casting
  // the constness away changes nothing in the strings.
  int Backup(const std::string& file, const char* pin = kPin, int direction = BACKUP_HSM) {
    return DBackupData(session_, const_cast<char*>(file.c_str()), const_cast<char*>(pin), direction);
  }

  fs::path dir_;
};

TEST_F(BackupE2E, ObjectOutAndBackIn) {
  Generate("bk_key");
  BYTE blob[4096];
  DWORD len = sizeof(blob);
  char pin[] = "object-pin-01";
  ASSERT_THAT(DBackupObject(session_, BACKUP_OBJ_EXPORT, const_cast<char*>("bk_key"), pin, blob, &len, 0),
              IsCode(D_SUCCESS));
  ASSERT_GT(len, 0u);
  const DWORD blob_len = len;

  // One byte too few is the closest case to success: the call must answer D_MORE_DATA and not
  // shorten the blob.
  DWORD small = blob_len - 1;
  EXPECT_THAT(DBackupObject(session_, BACKUP_OBJ_EXPORT, const_cast<char*>("bk_key"), pin, blob, &small, 0),
              IsCode(D_MORE_DATA));
  EXPECT_EQ(small, blob_len - 1) << "the length is left as it was";
  // A null buffer asks for the length only; the answer must match what the real export wrote.
  DWORD query = sizeof(blob);
  EXPECT_THAT(DBackupObject(session_, BACKUP_OBJ_EXPORT, const_cast<char*>("bk_key"), pin, nullptr, &query, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(query, blob_len);

  // On import the length is an input: it gives the size of the blob, not of the whole 4096-byte
  // buffer.
  len = blob_len;
  ASSERT_THAT(DBackupObject(session_, BACKUP_OBJ_IMPORT, const_cast<char*>("bk_copy"), pin, blob, &len, 0),
              IsCode(D_SUCCESS));
  EXPECT_EQ(Names(), (std::vector<std::string>{"bk_copy", "bk_key"}));
  const json objects = Control({{"cmd", "keys"}, {"op", "list"}})["objects"];
  EXPECT_EQ(objects[0]["alg"], objects[1]["alg"]);
  EXPECT_EQ(objects[0]["data_len"], objects[1]["data_len"]);

  // As long as the right PIN and different only in its last digit, so it is the content that gets
  // refused, not the length.
  char wrong[] = "object-pin-02";
  EXPECT_THAT(DBackupObject(session_, BACKUP_OBJ_IMPORT, const_cast<char*>("bk_other"), wrong, blob, &len, 0),
              IsCode(D_ERR_INVALID_BACKUP_PIN_OR_LEN));
  EXPECT_THAT(DBackupObject(session_, BACKUP_OBJ_IMPORT, const_cast<char*>("bk_key"), pin, blob, &len, 0),
              IsCode(D_ERR_OBJ_ALREADY_EXISTS));
  // Taken before the call with the 50-character id; an unchanged count afterwards proves that the
  // id was refused locally, with no request sent.
  const size_t sent = Seen(VQ_REQ_BACKUP_OBJ);
  const std::string long_id(50, 'k');
  EXPECT_THAT(DBackupObject(session_, BACKUP_OBJ_EXPORT, const_cast<char*>(long_id.c_str()), pin, blob, &len, 0),
              IsCode(D_INVALID_KEY_ID))
      << "an id is refused, never cut";
  EXPECT_EQ(Seen(VQ_REQ_BACKUP_OBJ), sent);
}

TEST_F(BackupE2E, WholeHsmExtendedBackupIsTheStreamAsSentThenRestores) {
  Generate("k1");
  Generate("k2");
  // 3 * 4096 + 123 is 12411, not a multiple of 4096, so the padding doesn't end on a 4096-byte
  // boundary.
  Control({{"cmd", "backup"}, {"op", "set_pad"}, {"n", 3 * 4096 + 123}});
  const std::string file = Path("hsm.bkp");
  ASSERT_THAT(Backup(file), IsCode(D_SUCCESS));
  ExpectSameAsSent(file);
  EXPECT_EQ(Entries(), 1u) << "no temporary file left";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(BackupLog()[0]["code"], VQ_REQ_GET_BACKUP_EX);

  // With the keys gone, the names found after the restore can only have come from the file.
  Control({{"cmd", "keys"}, {"op", "clear"}});
  ASSERT_THAT(Backup(file, kPin, RESTORE_HSM), IsCode(D_SUCCESS));
  EXPECT_EQ(Names(), (std::vector<std::string>{"k1", "k2"}));
  const json restore = BackupLog()[1];
  EXPECT_EQ(restore["code"], VQ_REQ_RESTORE_BACKUP_EX);
  // The size announced in the request must be the file's size, because SendBackupBody sends
  // exactly that many bytes.
  EXPECT_EQ(restore["blen"], fs::file_size(file));
  EXPECT_EQ(restore["no_net"], false);

  ASSERT_THAT(Backup(file, kPin, RESTORE_HSM_NO_NET), IsCode(D_SUCCESS));
  EXPECT_EQ(BackupLog()[2]["no_net"], true);
  EXPECT_THAT(DAdmOperation(session_, AO_KEEPALIVE, nullptr, 0, 0), IsCode(D_SUCCESS)) << "session in step";
}

// The simulator sends the length reply and the backup in one send, so the
// first backup bytes arrive in the same read as the reply: every run in a
// row succeeds, in clear and in TLS, and the session stays in step.
TEST_F(BackupE2E, ReplyAndBackupInOneSendTwentyRunsClearAndTls) {
  Generate("k1");
  Control({{"cmd", "backup"}, {"op", "set_pad"}, {"n", 2 * 4096 + 77}});
  // Both connection kinds are covered because bytes that arrive together with the reply have to be
  // handed on in clear and in TLS alike.
  for (const DWORD flags : {DWORD{0}, DWORD{ENCRYPTED_CONN}}) {
    HSESSIONCTX session = nullptr;
    ASSERT_THAT(vq_test::OpenPasswordSession(sim(), options_.user, options_.password, flags, &session),
                IsCode(D_SUCCESS));
    for (int run = 0; run < 20; ++run) {
      const std::string file = Path("run" + std::to_string(run) + ".bkp");
      ASSERT_THAT(DBackupData(session, const_cast<char*>(file.c_str()), const_cast<char*>(kPin), BACKUP_HSM),
                  IsCode(D_SUCCESS))
          << "flags " << flags << " run " << run;
      ExpectSameAsSent(file);
      // Removed so that each run has to create its file anew and can't pass on the result of an
      // earlier one.
      std::filesystem::remove(file);
    }
    EXPECT_THAT(DAdmOperation(session, AO_KEEPALIVE, nullptr, 0, 0), IsCode(D_SUCCESS)) << "flags " << flags;
    DCloseSession(&session, 0);
  }
}

TEST_F(BackupE2E, FirmwareChoosesTheRequests) {
  Generate("k1");
  const struct {
    const char* firmware;
    int backup_code;
    int restore_code;
  } cases[] = {
      {"3.10.0.1", VQ_REQ_GET_BACKUP_EX, VQ_REQ_RESTORE_BACKUP_EX},
      {"3.9.0.2", VQ_REQ_GET_BACKUP, VQ_REQ_RESTORE_BACKUP_EX},
      {"3.8.0.0", VQ_REQ_GET_BACKUP, VQ_REQ_RESTORE_BACKUP},
  };
  for (const auto& c : cases) {
    Firmware(c.firmware);
    Control({{"cmd", "backup"}, {"op", "reset"}});
    Control({{"cmd", "backup"}, {"op", "set_pad"}, {"n", 5000}});
    const std::string file = Path(std::string("fw-") + c.firmware + ".bkp");
    ASSERT_THAT(Backup(file), IsCode(D_SUCCESS)) << c.firmware;
    ExpectSameAsSent(file);
    ASSERT_THAT(Backup(file, kPin, RESTORE_HSM_NO_NET), IsCode(D_SUCCESS)) << c.firmware;
    const json log = BackupLog();
    ASSERT_EQ(log.size(), 2u) << log.dump();
    EXPECT_EQ(log[0]["code"], c.backup_code) << c.firmware;
    EXPECT_EQ(log[1]["code"], c.restore_code) << c.firmware;
    // The extended request carries this in a byte of its own, the older one as a bit in the size
    // word. Checking the flag together with the length shows that the bit doesn't spoil the size.
    EXPECT_EQ(log[1]["no_net"], true) << c.firmware;
    EXPECT_EQ(log[1]["blen"], fs::file_size(file)) << c.firmware;
  }
}

TEST_F(BackupE2E, PinFromSavedCredential) {
  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  // The variable set above moves the credential store into the test's folder, so the user's own
  // store is not touched.
  ASSERT_TRUE(write_windows_credential("hsm-backup-pin", "", kPin));
  Generate("k1");
  const std::string file = Path("cred.bkp");
  // BackupData masks the credential flag off first; the 0 that remains is the plain backup
  // direction.
  ASSERT_THAT(Backup(file, "hsm-backup-pin", static_cast<int>(BACKUP_PIN_FROM_CREDENTIAL)), IsCode(D_SUCCESS));
  // The same PIN given directly opens it: the credential's secret was the PIN.
  ASSERT_THAT(Backup(file, kPin, RESTORE_HSM), IsCode(D_SUCCESS));
  ASSERT_THAT(Backup(file, "hsm-backup-pin", static_cast<int>(BACKUP_PIN_FROM_CREDENTIAL | RESTORE_HSM_NO_NET)),
              IsCode(D_SUCCESS));
  // Index 2 is the third request of this test, after one backup and one restore.
  EXPECT_EQ(BackupLog()[2]["no_net"], true);
  EXPECT_THAT(Backup(file, "no-such-credential", static_cast<int>(BACKUP_PIN_FROM_CREDENTIAL)),
              IsCode(D_INVALID_PARAM));
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(BackupE2E, FailedBackupLeavesNoFile) {
  const std::string file = Path("failed.bkp");
  // The simulator answers with an error in place of the length. By then the temporary file exists
  // already, so the empty folder shows that the writer removed it.
  Script({{"kind", "error"}, {"for_code", VQ_REQ_GET_BACKUP_EX}, {"code", D_ERR_CANNOT_WRITE_BACKUP_BLOB}});
  EXPECT_THAT(Backup(file), IsCode(D_ERR_CANNOT_WRITE_BACKUP_BLOB));
  EXPECT_EQ(Entries(), 0u);

  // The stream breaks off half-way: the part already written goes too.
  Control({{"cmd", "backup"}, {"op", "set_pad"}, {"n", 100000}});
  // The stream stops at 30000 while the padding alone is 100000, so the client has written a part
  // when the data ends.
  Control({{"cmd", "backup"}, {"op", "cut"}, {"n", 30000}});
  EXPECT_LT(Backup(file), 0);
  EXPECT_EQ(Entries(), 0u);
  // The broken stream leaves the session unusable for further requests, so the next check needs a
  // new one.
  ReopenSession();

  const size_t sent = Seen(VQ_REQ_GET_BACKUP_EX);
  EXPECT_THAT(Backup(Path("no/such/dir.bkp")), IsCode(D_OPEN_FILE_FAILED));
  EXPECT_EQ(Seen(VQ_REQ_GET_BACKUP_EX), sent) << "nothing asked of the HSM without a file";
}

// A backup shorter than its 8-byte header is one the restore refuses: the
// HSM's stream of 0, 5 or 7 bytes is read whole (the session stays in
// step), refused with 1006 and never put in place. 8 bytes are written.
TEST_F(BackupE2E, ABackupTheRestoreWouldRefuseIsNotPutInPlace) {
  // Writes a number as hex, lowest byte first: le(8, 4) gives "08000000", as 8 yields the digits 0
  // and 8 and the three bytes after it are zero.
  const auto le = [](uint64_t v, int bytes) {
    std::string hex;
    static const char* d = "0123456789abcdef";
    for (int i = 0; i < bytes; ++i, v >>= 8) {
      hex += d[(v >> 4) & 15];
      hex += d[v & 15];
    }
    return hex;
  };
  const struct {
    const char* firmware;
    int code;
  } requests[] = {{"6.10.0.0", VQ_REQ_GET_BACKUP_EX}, {"3.8.0.0", VQ_REQ_GET_BACKUP}};
  for (const auto& r : requests) {
    Firmware(r.firmware);
    for (const size_t len : {size_t{0}, size_t{5}, size_t{7}, size_t{8}}) {
      SCOPED_TRACE(std::string(r.firmware) + ", a backup of " + std::to_string(len) + " bytes");
      // Two hex digits make one byte, so a length of 5 needs ten digits and arrives as five bytes
      // of 0xbb.
      const std::string stream(2 * len, 'b');
      // For 5 bytes the extended answer is a zero word, a payload length of 8, then 5 as a 64-bit
      // number, and after that the stream, which the payload length doesn't count.
      if (r.code == VQ_REQ_GET_BACKUP_EX) {
        // The length reply, then the stream unframed, as the HSM sends it.
        Script({{"kind", "raw"}, {"for_code", r.code}, {"read_payload", true},
                {"hex", le(0, 4) + le(8, 4) + le(len, 8) + stream}});
      } else {
        // The older request has no separate length: the client takes the payload length in the
        // reply header as the size of the backup.
        Script({{"kind", "reply"}, {"for_code", r.code}, {"id", 0}, {"read_payload", true}, {"payload_hex", stream}});
      }
      const std::string file = Path("short.bkp");
      const bool whole = len >= VQ_BACKUP_HEAD_LEN;
      EXPECT_THAT(Backup(file), IsCode(whole ? D_SUCCESS : D_INVALID_RESPONSE));
      EXPECT_EQ(Entries(), whole ? 1u : 0u) << "neither the file nor its temporary";
      if (whole) {
        EXPECT_EQ(fs::file_size(file), len);
        fs::remove(file);
      }
      EXPECT_THAT(DAdmOperation(session_, AO_KEEPALIVE, nullptr, 0, 0), IsCode(D_SUCCESS)) << "session in step";
    }
  }
}

TEST_F(BackupE2E, RestoreRefusals) {
  EXPECT_THAT(Backup(Path("missing.bkp"), kPin, RESTORE_HSM), IsCode(D_OPEN_FILE_FAILED));
  // Size 0 is tested before the header length, so an empty file gives D_FILE_ACCESS_ERROR and not
  // the D_INVALID_DATA_LENGTH of the files below.
  std::ofstream(Path("empty.bkp")).close();
  EXPECT_THAT(Backup(Path("empty.bkp"), kPin, RESTORE_HSM), IsCode(D_FILE_ACCESS_ERROR));
  // The direction is checked before the path is used, so it doesn't matter that this file was
  // never made.
  EXPECT_THAT(Backup(Path("any.bkp"), kPin, 3), IsCode(D_INVALID_TYPE));
  // Shorter than the backup's 8-byte header, on both restore requests: the
  // HSM would wait for the rest of the header and the client for its answer.
  // Refused before anything is sent; the wait is bounded so that a request
  // sent all the same fails here instead of hanging the test.
  const size_t restores_before = Seen(VQ_REQ_RESTORE_BACKUP_EX) + Seen(VQ_REQ_RESTORE_BACKUP);
  for (const char* firmware : {"6.10.0.0", "3.8.0.0"}) {
    Firmware(firmware);
    for (size_t len = 1; len < 8; ++len) {
      SCOPED_TRACE(std::string(firmware) + " file of " + std::to_string(len) + " bytes");
      const std::string short_file = Path("short.bkp");
      std::ofstream(short_file, std::ios::binary) << std::string(len, 'V');
      // Runs on a thread of its own, because a blocking call on this one could not be timed.
      auto call = std::async(std::launch::async, [&] { return Backup(short_file, kPin, RESTORE_HSM); });
      // On a timeout the connection has to be dropped before call.get() below, which would
      // otherwise wait without end.
      if (call.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
        ADD_FAILURE() << "the restore is still waiting";
        Control({{"cmd", "drop"}});  // frees the waiting client
      }
      EXPECT_THAT(call.get(), IsCode(D_INVALID_DATA_LENGTH));
      EXPECT_EQ(Seen(VQ_REQ_RESTORE_BACKUP_EX) + Seen(VQ_REQ_RESTORE_BACKUP), restores_before)
          << "nothing reached the HSM";
    }
  }
  Firmware("6.10.0.0");

  Generate("k1");
  const std::string file = Path("hsm.bkp");
  ASSERT_THAT(Backup(file), IsCode(D_SUCCESS));
  // At 14 characters this PIN passes the client's check for 8 to 32, so the refusal comes from the
  // HSM after the file was sent.
  EXPECT_THAT(Backup(file, "another-pin-01", RESTORE_HSM), IsCode(D_ERR_INVALID_BACKUP_PIN_OR_LEN));
  EXPECT_EQ(Names(), (std::vector<std::string>{"k1"})) << "nothing replaced";
}

// The PIN's credential behind a store that others may read: the backup is
// refused, and the library's log names the store's mode and the one needed.
class BackupPinStoreRefusedE2E : public vq_test::SimSessionTest {
 protected:
  // The log folder must exist and be named in the environment before StartSim, which takes the log
  // settings as part of its options.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vq_backup_refused_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "log");
    StartSim({.env = {{"HSM_LOG_DIR", (dir_ / "log").string()}, {"HSM_LOG_LEVEL", "4"}, {"HSM_LOG_FLUSH", "1"}}});
  }
  static void TearDownTestSuite() {
    StopSim();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Joins the content of all files below the log folder, so the tests need not know how the log
  // names or splits them.
  static std::string LogText() {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "log")) {
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  inline static fs::path dir_;
};

TEST_F(BackupPinStoreRefusedE2E, ReasonInTheLog) {
  // The part is appended to the store's folder: "/credentials" loosens the file, an empty part the
  // folder itself. The modes needed differ, 0600 and 0700, and so do the reasons expected.
  struct Case {
    const char* part;
    mode_t mode;
    const char* reason;
  } cases[] = {
      {"/credentials", 0644, "must be owned by the user with mode 0600 (has 0644)"},
      {"", 0755, "must be owned by the user with mode 0700 (has 0755)"},
  };
  const fs::path config = dir_ / "config";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  for (const Case& c : cases) {
    // Starts each case with a new store, so that the mode loosened in the case before can't cause
    // this refusal.
    fs::remove_all(config);
    ASSERT_TRUE(write_windows_credential("hsm-backup-pin", "", kPin));
    const std::string target = (config / "velkor").string() + c.part;
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0) << target;
    const std::string file = (dir_ / "refused.bkp").string();
    EXPECT_THAT(DBackupData(session_, const_cast<char*>(file.c_str()), const_cast<char*>("hsm-backup-pin"),
                            static_cast<int>(BACKUP_PIN_FROM_CREDENTIAL)),
                IsCode(D_INVALID_PARAM));
    EXPECT_FALSE(fs::exists(file));
    const std::string log = LogText();
    EXPECT_NE(log.find("Credential store not read."), std::string::npos) << c.reason;
    // On failure only the last 3000 characters are printed; the comparison keeps the start from
    // wrapping below zero when the log is shorter.
    EXPECT_NE(log.find(c.reason), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    // The PIN was written to the store in this test, and a refusal must not carry it into the log.
    EXPECT_EQ(log.find(kPin), std::string::npos);
  }
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
