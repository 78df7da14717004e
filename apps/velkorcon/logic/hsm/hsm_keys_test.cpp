// SPDX-License-Identifier: Apache-2.0
// The library callbacks and the local steps of the key and file wrappers.
#include "hsm/hsm_keys.h"

#include <gtest/gtest.h>

#include "scripted_interaction.h"
#include "velkorcon_test_env.h"

namespace velkorcon {
namespace {

// Calls the client library's file and listing callbacks directly, handing them a record, a view or
// a list, and checks the answers of the wrappers that need no HSM. The write callbacks take the
// buffer's room in the length and give back the bytes delivered in the same variable, so the tests
// set it again before a further call. Zero means success, and a refusal shows as a non-zero
// result.
TEST(HsmKeyCallbacks, ReadReplacesTheRecordsBytes) {
  HsmCertRecord record;
  record.bytes = {9, 9, 9, 9, 9};
  record.count = 5;
  BYTE data[] = {1, 2, 3};
  EXPECT_EQ(ReadFileIntoRecord(data, 3, &record, TRUE), 0);
  EXPECT_EQ(record.bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(record.count, 3u);
  EXPECT_EQ(ReadFileIntoRecord(nullptr, 0, &record, TRUE), 0);
  EXPECT_EQ(record.count, 0u);
}

TEST(HsmKeyCallbacks, WriteFromRecordFitsTheRoomOrRefuses) {
  HsmCertRecord record;
  record.bytes = {1, 2, 3, 4};
  record.count = 4;
  BYTE buffer[8] = {};
  DWORD length = sizeof(buffer);
  BOOL end = FALSE;
  EXPECT_EQ(WriteFileFromRecord(buffer, &length, &record, &end), 0);
  EXPECT_EQ(length, 4u);
  EXPECT_TRUE(end);
  EXPECT_EQ(buffer[3], 4);

  BYTE small[2] = {};
  length = sizeof(small);
  end = FALSE;
  // Four bytes do not fit in two: the refusal leaves the end flag false, so a short buffer cannot
  // pass for a finished file.
  EXPECT_NE(WriteFileFromRecord(small, &length, &record, &end), 0);
  EXPECT_FALSE(end);

  // A count beyond the bytes held never reads past them.
  record.count = 100;
  length = sizeof(buffer);
  EXPECT_EQ(WriteFileFromRecord(buffer, &length, &record, &end), 0);
  EXPECT_EQ(length, 4u);
}

TEST(HsmKeyCallbacks, WriteFromViewDeliversInPieces) {
  const uint8_t data[] = {1, 2, 3, 4, 5};
  FileDataView view{data, 5, 0};
  BYTE buffer[3] = {};
  DWORD length = 3;
  BOOL end = FALSE;
  EXPECT_EQ(WriteFileFromView(buffer, &length, &view, &end), 0);
  EXPECT_EQ(length, 3u);
  // The view keeps its position between calls: five bytes through a room of three arrive as 3,
  // then 2, then 0.
  length = 3;
  EXPECT_EQ(WriteFileFromView(buffer, &length, &view, &end), 0);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(buffer[1], 5);
  length = 3;
  EXPECT_EQ(WriteFileFromView(buffer, &length, &view, &end), 0);
  EXPECT_EQ(length, 0u);
}

TEST(HsmKeyCallbacks, ObjectNamesSkipTheFinalCall) {
  std::vector<std::string> list = {"kept"};
  char a[] = "a";
  char empty[] = "";
  CollectObjectName(a, &list, FALSE);
  // The call marked final carries no object, so its empty name must not be added; "kept" shows
  // that the callback appends.
  CollectObjectName(empty, &list, TRUE);
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "a"}));
}

TEST(HsmKeyNames, CerSuffix) {
  std::string out;
  // The suffix must match whole and at the end: "key_cert" gains one, and so does "_ce", which is
  // shorter than the suffix itself.
  for (const auto& [in, expected] : {std::pair{"key", "key_cer"}, std::pair{"key_cer", "key_cer"},
                                     std::pair{"key_cert", "key_cert_cer"}, std::pair{"", "_cer"},
                                     std::pair{"_ce", "_ce_cer"}}) {
    AppendCerSuffix(in, &out);
    EXPECT_EQ(out, expected) << in;
  }
}

class FirmwarePackLocal : public vq_test::ConsoleEnvTest {};

TEST_F(FirmwarePackLocal, MissingPackAsksNothingAndOpensNothing) {
  Save("XDG_CACHE_HOME", root_ + "/cache");
  EXPECT_EQ(FirmwarePackPath(), root_ + "/cache/velkor/firmware.upack");
  vq_test::ScriptedInteraction ui;
  ui.answers = {true, true};
  // Both scripted answers are yes, so the empty question list shows that the missing pack ended
  // the call before anything was asked.
  EXPECT_EQ(UploadFirmwarePack("127.0.0.1", "op", "pw"), D_OPEN_FILE_FAILED);
  EXPECT_TRUE(ui.questions.empty());
  // With an empty cache variable the path falls back to ".cache" under HOME.
  Save("XDG_CACHE_HOME", "");
  Save("HOME", root_);
  EXPECT_EQ(FirmwarePackPath(), root_ + "/.cache/velkor/firmware.upack");
}

TEST(HsmKeyWrappers, ImportNeedsPathKeyAndCertificateNames) {
  EXPECT_EQ(ImportPkcs12ToHsm("", "pw", "key", "cert"), D_ERR_UNKNOWN);
  EXPECT_EQ(ImportPkcs12ToHsm("/x.p12", "pw", "", "cert"), D_ERR_UNKNOWN);
  EXPECT_EQ(ImportPkcs12ToHsm("/x.p12", "pw", "key", ""), D_ERR_UNKNOWN);
}

TEST(HsmKeyWrappers, RandomHexRefusesMoreThanFifteenBytes) {
  std::string out = "old";
  // The old text must go on a refusal, or a caller could take it for fresh random digits.
  RandomHex(&out, 16);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace velkorcon
