// SPDX-License-Identifier: Apache-2.0
// The smart-card exports end to end over the emulated reader and cards:
// card information, shares of both versions written and read back, the
// overwrite protection, labels, PIN change and lock, erase, legacy and
// unpersonalised cards, unknown cards, and the card's integrity checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core_test_util.h"
#include "fake_usb_control.h"
#include "smartcard/vor_ccid_usb.h"
#include "velkor.h"

namespace {

constexpr const char* kPin = "11223344";
// The PIN a card has after DSCErase while HSM_SC_DEFAULT_PIN is not set.
constexpr const char* kDefaultPin = "58206914";
// The library's default OEM transport key, which the cards in use carry.
constexpr uint8_t kOemKey[16] = {0x7A, 0x1C, 0x93, 0xE4, 0xB2, 0x5F, 0x08, 0x6D,
                                 0x3E, 0x9A, 0x41, 0xC7, 0xD0, 0x8B, 0x65, 0x2F};
// The same bytes fake_card_defaults puts into a new card. NewCard replaces them with kOemKey, so
// tests that want this key must copy it back in.
constexpr uint8_t kTestKey[16] = {'D', 'E', 'M', 'O', ' ', 'P', 'A', 'D', 'D', 'E', 'M', 'O', ' ', 'P', 'A', 'D'};
// A reader the library supports; the flags give it a smart-card interface and an interrupt
// endpoint.
constexpr FakeUsbDevice kTwin{0x08E6, 0x3437, true, true};

class ScCard : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLibUsbFileForTesting(kFakeUsbFile);
    usb_ = LoadFakeUsbControl();
    // Fatal on purpose: the lines below go through usb_.
    ASSERT_NE(usb_, nullptr) << "libusb stand-in missing: " << kFakeUsbFile;
    usb_->reset();
    usb_->set_devices(&kTwin, 1);
    card_ = NewCard([](FakeCardConfig&) {});
    usb_->card_insert(0, card_);
  }

  template <class F>
  int NewCard(F adjust) {
    // The order matters: defaults first, then the key and PIN these tests share, and adjust last
    // so that a test's own changes win.
    FakeCardConfig c;
    usb_->card_defaults(&c);
    std::memcpy(c.transport_key, kOemKey, sizeof(kOemKey));
    std::snprintf(c.pin, sizeof(c.pin), "%s", kPin);
    adjust(c);
    return usb_->card_new(&c);
  }

  // Reads a file straight from the card object, past the library and the PIN. A failed read gives
  // an empty vector, which the tests take to mean that the file does not exist.
  std::vector<uint8_t> File(uint16_t fid, int card = -1) {
    std::vector<uint8_t> body(512);
    const int n = usb_->card_file(card < 0 ? card_ : card, fid, body.data(), static_cast<int>(body.size()));
    body.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return body;
  }

  std::string Log() {
    std::string text(1 << 16, '\0');
    const int n = usb_->card_log(card_, text.data(), static_cast<int>(text.size()));
    // Cuts the text to the reported length, or leaves it at the buffer's 65536 bytes when the
    // count is not smaller.
    text.resize(static_cast<size_t>(n) < text.size() ? static_cast<size_t>(n) : text.size());
    return text;
  }

  std::string CardPin(int card = -1) {
    // Zeroed first, so an unknown card id gives an empty string.
    char pin[9] = {};
    usb_->card_pin(card < 0 ? card_ : card, pin);
    return pin;
  }

  // Builds a recognisable share: position, M and N, then 24 bytes of material for version 1 or 56
  // for version 2. The bytes climb by 7 from the seed and wrap at 256: seed 40 gives 40, 47, 54.
  // Different seeds therefore give material that differs in every byte.
  static VQ_SC_M_OF_N_SHADOW Shadow(int version, uint8_t pos, uint8_t m, uint8_t n, uint8_t seed) {
    VQ_SC_M_OF_N_SHADOW s{};
    s.nVersion = version;
    s.pbShadow[0] = pos;
    s.pbShadow[1] = m;
    s.pbShadow[2] = n;
    const size_t len = version == 1 ? 24 : 56;
    for (size_t i = 0; i < len; ++i) s.pbShadow[3 + i] = static_cast<uint8_t>(seed + 7 * i);
    return s;
  }

  // Every session ends with the card off and the reader closed and reset.
  void ExpectReaderClosed() {
    // Compares opens with closes, claims with releases and inits with exits instead of fixed
    // totals, so it can be called at several points of one test.
    const FakeUsbStats& st = *usb_->stats();
    EXPECT_EQ(st.open_calls, st.close_calls);
    EXPECT_EQ(st.claim_calls, st.release_calls);
    EXPECT_EQ(st.init_calls, st.exit_calls);
  }

  const FakeUsbControl* usb_ = nullptr;
  // The card that File, Log and CardPin look at by default. Tests that swap the card must update
  // it.
  int card_ = -1;
};

TEST_F(ScCard, LibraryIsLoaded) { EXPECT_EQ(DSCIsLibLoaded(), TRUE); }

TEST_F(ScCard, CardInformation) {
  VQ_SC_INFO info;
  // With this fill, a field the call fails to write does not pass for a zero.
  std::memset(&info, 0xCC, sizeof(info));
  ASSERT_EQ(DSCGetInfo(&info, 0), D_SUCCESS);
  // Expected values come from the defaults. That works because NewCard changes only the key and
  // PIN, neither of which is compared here.
  FakeCardConfig c;
  usb_->card_defaults(&c);
  ASSERT_EQ(static_cast<int>(info.nATRSize), c.atr_len);
  EXPECT_EQ(0, std::memcmp(info.pbATR, c.atr, static_cast<size_t>(c.atr_len)));
  // The byte after the answer to reset must have been cleared, since it began as 0xCC.
  EXPECT_EQ(info.pbATR[c.atr_len], 0);
  // The 12 serial bytes come back in three groups of four: 11 22 33 44, then 55 66 77 88, then 01
  // 02 03 04.
  EXPECT_EQ(0, std::memcmp(info.pbCSN1, c.serial, 4));
  EXPECT_EQ(0, std::memcmp(info.pbCSN2, c.serial + 4, 4));
  EXPECT_EQ(0, std::memcmp(info.pbIRN, c.serial + 8, 4));
  EXPECT_STREQ(info.szCardFamily, c.card_info[0] == 0xA2 ? "Gemplus Generic Product" : "Generic Product");
  EXPECT_STREQ(info.szCardProductName, "GPK 8000");
  char os[16];
  // The version byte is printed in decimal: 0x10 becomes "OSv16".
  std::snprintf(os, sizeof(os), "OSv%02d", c.card_info[2]);
  EXPECT_STREQ(info.szCardOSVersion, os);
  EXPECT_EQ(static_cast<int>(info.bCardProgramVersion), c.card_info[3]);
  EXPECT_EQ(static_cast<int>(info.bCardChipVersion), c.card_info[4]);
  EXPECT_EQ(static_cast<int>(info.bLockByte1), c.card_info[11]);
  EXPECT_EQ(static_cast<int>(info.bLockByte2), c.card_info[12]);
  EXPECT_EQ(static_cast<int>(info.bHasLegacyCard), FALSE);
  EXPECT_EQ(static_cast<int>(info.bIsOEMKeyAvailable), TRUE);
  EXPECT_EQ(static_cast<int>(info.bIsFormatted), TRUE);
  EXPECT_EQ(static_cast<int>(info.bIsPINLocked), FALSE);
  EXPECT_EQ(static_cast<int>(info.bHasPINInfo), TRUE);
  EXPECT_EQ(static_cast<int>(info.bIsPINSMCOn), c.pin_sm ? TRUE : FALSE);
  EXPECT_EQ(static_cast<int>(info.bPINMMPN), c.pin_max_tries);
  EXPECT_EQ(static_cast<int>(info.bPINSCR), 0);
  ExpectReaderClosed();

  // The failed presentations the card counts show up.
  VQ_SC_M_OF_N_SHADOW s{};
  // Eight digits, so the attempt gets past the length check and reaches the card, which counts it.
  // The count must still be there in the next session.
  EXPECT_EQ(DSCReadShadow("99999999", &s, 0), D_SC_INVALID_PIN);
  ASSERT_EQ(DSCGetInfo(&info, 0), D_SUCCESS);
  EXPECT_EQ(static_cast<int>(info.bPINSCR), 1);
}

TEST_F(ScCard, SharesOfBothVersionsRoundTrip) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    const VQ_SC_M_OF_N_SHADOW written = Shadow(version, 2, 3, 5, static_cast<uint8_t>(version * 40));
    // Overwriting is allowed because the second round finds the first round's share on the card.
    ASSERT_EQ(DSCWriteShadow(&written, kPin, TRUE, 0), D_SUCCESS);
    VQ_SC_M_OF_N_SHADOW read;
    // The marker shows any write beyond the share, which ends after 27 bytes for version 1 and 59
    // for version 2.
    std::memset(&read, 0xAB, sizeof(read));
    ASSERT_EQ(DSCReadShadow(kPin, &read, 0), D_SUCCESS);
    EXPECT_EQ(static_cast<int>(read.nVersion), version);
    const size_t len = 3 + (version == 1 ? 24 : 56);
    EXPECT_EQ(0, std::memcmp(read.pbShadow, written.pbShadow, len));
    // The rest of the caller's record is left as it was.
    for (size_t i = len; i < sizeof(read.pbShadow); ++i) EXPECT_EQ(read.pbShadow[i], 0xAB) << i;
    // The material never lies on the card in the clear.
    const std::vector<uint8_t> f6 = File(0x3F06);
    // Looks for the first eight bytes of the material; finding them would mean the share was
    // stored unencrypted.
    EXPECT_EQ(std::search(f6.begin(), f6.end(), written.pbShadow + 3, written.pbShadow + 11), f6.end());
  }
  ExpectReaderClosed();
}

TEST_F(ScCard, VersionOneTouchesOnlyTheFirstFileAndVersionTwoCreatesTheSecond) {
  ASSERT_TRUE(File(0x3F07).empty()) << "a new card has no second share file";
  const VQ_SC_M_OF_N_SHADOW v1 = Shadow(1, 1, 2, 2, 1);
  ASSERT_EQ(DSCWriteShadow(&v1, kPin, FALSE, 0), D_SUCCESS);
  EXPECT_TRUE(File(0x3F07).empty());
  std::string log = Log();
  // In an update command (D6), 86 is 0x80 | 6 and addresses file 3F06 by its short id; 87
  // addresses 3F07 in the same way.
  EXPECT_NE(log.find("04 D6 86"), std::string::npos);
  EXPECT_EQ(log.find("04 D6 87"), std::string::npos);
  // E0 creates a file, which a version 1 share must not need.
  EXPECT_EQ(log.find("84 E0"), std::string::npos);

  const VQ_SC_M_OF_N_SHADOW v2 = Shadow(2, 1, 2, 2, 9);
  // Needs the overwrite flag, since the version 1 share is already there.
  ASSERT_EQ(DSCWriteShadow(&v2, kPin, TRUE, 0), D_SUCCESS);
  EXPECT_EQ(File(0x3F07).size(), 48u);
  // Fetched again, because the earlier copy lacks the commands of the second write.
  log = Log();
  EXPECT_NE(log.find("84 E0 02 00"), std::string::npos);
  EXPECT_NE(log.find("04 D6 87"), std::string::npos);
}

TEST_F(ScCard, OverwriteProtection) {
  const VQ_SC_M_OF_N_SHADOW first = Shadow(1, 1, 2, 3, 5);
  const VQ_SC_M_OF_N_SHADOW second = Shadow(1, 2, 2, 3, 77);
  ASSERT_EQ(DSCWriteShadow(&first, kPin, FALSE, 0), D_SUCCESS);  // a new card holds no share
  // Kept to show that the refused write left the file exactly as it was, not merely that it
  // returned an error.
  const std::vector<uint8_t> before = File(0x3F06);
  EXPECT_EQ(DSCWriteShadow(&second, kPin, FALSE, 0), D_SC_WOULD_OVERWRITE_SVMK);
  EXPECT_EQ(File(0x3F06), before);
  ASSERT_EQ(DSCErase(kPin, 0), D_SUCCESS);
  // The erase has put the PIN back to the default, so the calls from here on use kDefaultPin. The
  // write passes without the overwrite flag because the share is gone.
  ASSERT_EQ(DSCWriteShadow(&second, kDefaultPin, FALSE, 0), D_SUCCESS);
  EXPECT_EQ(DSCWriteShadow(&first, kDefaultPin, FALSE, 0), D_SC_WOULD_OVERWRITE_SVMK);
  ASSERT_EQ(DSCWriteShadow(&first, kDefaultPin, TRUE, 0), D_SUCCESS);
  VQ_SC_M_OF_N_SHADOW read{};
  ASSERT_EQ(DSCReadShadow(kDefaultPin, &read, 0), D_SUCCESS);
  // 27 bytes are position, M and N plus the 24 bytes of a version 1 share.
  EXPECT_EQ(0, std::memcmp(read.pbShadow, first.pbShadow, 27));
}

TEST_F(ScCard, EraseClearsShareAndLabelAndResetsThePin) {
  const VQ_SC_M_OF_N_SHADOW v2 = Shadow(2, 3, 3, 4, 11);
  ASSERT_EQ(DSCWriteShadow(&v2, kPin, FALSE, 0), D_SUCCESS);
  ASSERT_EQ(DSCSetLabel(kPin, "share 3 of 4", 0), D_SUCCESS);
  ASSERT_EQ(DSCErase(kPin, 0), D_SUCCESS);
  EXPECT_EQ(CardPin(), kDefaultPin);
  // The label file keeps its 32 bytes and is filled with zeros.
  EXPECT_EQ(File(0x3F05), std::vector<uint8_t>(32, 0));
  // An erased card holds no share and never reads as one.
  VQ_SC_M_OF_N_SHADOW read{};
  // The PIN is the right one here, so the error speaks of the missing share. With the old PIN
  // below, the same call fails on the PIN instead.
  EXPECT_EQ(DSCReadShadow(kDefaultPin, &read, 0), D_SC_UNEXPECTED_SVMK_STATUS);
  EXPECT_EQ(static_cast<int>(read.nVersion), 0);
  EXPECT_EQ(DSCReadShadow(kPin, &read, 0), D_SC_INVALID_PIN);
  ExpectReaderClosed();
}

TEST_F(ScCard, EraseTakesThePinFromItsSetting) {
  // Set after the library is loaded, so this also shows that the setting is read when the card
  // operation runs.
  ASSERT_EQ(setenv("HSM_SC_DEFAULT_PIN", "13572468", 1), 0);
  EXPECT_EQ(DSCErase(kPin, 0), D_SUCCESS);
  EXPECT_EQ(CardPin(), "13572468");
  // A setting of the wrong form stops every card operation before the reader is opened.
  ASSERT_EQ(setenv("HSM_SC_DEFAULT_PIN", "1357246", 1), 0);
  const int opened = usb_->stats()->open_calls;
  VQ_SC_INFO info{};
  // This call takes no PIN at all and is still refused, and the unchanged open count shows that
  // the reader was not touched.
  EXPECT_EQ(DSCGetInfo(&info, 0), D_INVALID_PARAM);
  EXPECT_EQ(usb_->stats()->open_calls, opened);
  // Left in place, the bad value would make the card calls of later tests in this process fail.
  unsetenv("HSM_SC_DEFAULT_PIN");
}

TEST_F(ScCard, Labels) {
  const std::string label32(32, 'Q');
  ASSERT_EQ(DSCSetLabel(kPin, label32.c_str(), 0), D_SUCCESS);
  char label[33];
  // No zero byte in the buffer, so the terminator has to come from the call.
  std::memset(label, 'x', sizeof(label));
  ASSERT_EQ(DSCGetLabel(kPin, label, 0), D_SUCCESS);
  EXPECT_EQ(std::string(label), label32);  // terminated in the 33rd byte
  // Writing a short label over a full one must leave none of the old Q characters behind.
  ASSERT_EQ(DSCSetLabel(kPin, "short", 0), D_SUCCESS);
  ASSERT_EQ(DSCGetLabel(kPin, label, 0), D_SUCCESS);
  EXPECT_STREQ(label, "short");
  EXPECT_EQ(DSCGetLabel("87654321", label, 0), D_SC_INVALID_PIN);
  EXPECT_EQ(DSCSetLabel("87654321", "x", 0), D_SC_INVALID_PIN);
}

TEST_F(ScCard, PinChange) {
  ASSERT_EQ(DSCChangePIN(kPin, "24681357", 0), D_SUCCESS);
  EXPECT_EQ(CardPin(), "24681357");
  EXPECT_NE(Log().find("84 16 02 00"), std::string::npos) << "the PIN file is frozen after a change";
  VQ_SC_M_OF_N_SHADOW s = Shadow(1, 1, 2, 2, 3);
  EXPECT_EQ(DSCWriteShadow(&s, kPin, TRUE, 0), D_SC_INVALID_PIN);
  EXPECT_EQ(DSCWriteShadow(&s, "24681357", TRUE, 0), D_SUCCESS);
  // The old PIN cannot authorise another change, and the refused attempt must leave the new PIN in
  // place.
  EXPECT_EQ(DSCChangePIN(kPin, "11111111", 0), D_SC_INVALID_PIN);
  EXPECT_EQ(CardPin(), "24681357");
}

TEST_F(ScCard, LockedPin) {
  // Takes the place of the card SetUp inserted.
  card_ = NewCard([](FakeCardConfig& c) { c.pin_locked = true; });
  usb_->card_insert(0, card_);
  VQ_SC_INFO info{};
  ASSERT_EQ(DSCGetInfo(&info, 0), D_SUCCESS);
  EXPECT_EQ(static_cast<int>(info.bIsPINLocked), TRUE);
  // The PIN given is the right one, so only the lock can be the reason for the refusal.
  EXPECT_EQ(DSCChangePIN(kPin, "24681357", 0), D_SC_PIN_LOCKED);
  // Erasing a card whose PIN is locked leaves the PIN alone.
  EXPECT_EQ(DSCErase(kPin, 0), D_SUCCESS);
  EXPECT_EQ(CardPin(), kPin);
}

TEST_F(ScCard, LegacyCard) {
  // A legacy card keeps its share in the clear in its own file, under the test key.
  card_ = NewCard([](FakeCardConfig& c) {
    c.kind = FAKE_CARD_LEGACY;
    std::memcpy(c.transport_key, kTestKey, sizeof(kTestKey));
  });
  usb_->card_insert(0, card_);
  // Four leading bytes, a marker followed by position 1, M 2 and N 3, then 24 bytes of material:
  // 28 in all. The comparison below therefore starts at body.data() + 4.
  std::vector<uint8_t> body = {0xBB, 1, 2, 3};
  for (uint8_t i = 0; i < 24; ++i) body.push_back(static_cast<uint8_t>(0x30 + i));
  ASSERT_EQ(usb_->card_set_file(card_, 0x3F04, body.data(), static_cast<int>(body.size())), 0);

  VQ_SC_INFO info{};
  ASSERT_EQ(DSCGetInfo(&info, 0), D_SUCCESS);
  EXPECT_EQ(static_cast<int>(info.bHasLegacyCard), TRUE);
  EXPECT_EQ(static_cast<int>(info.bIsOEMKeyAvailable), FALSE);
  VQ_SC_M_OF_N_SHADOW read{};
  ASSERT_EQ(DSCReadShadow(kPin, &read, 0), D_SUCCESS);
  EXPECT_EQ(static_cast<int>(read.nVersion), 1);
  EXPECT_EQ(read.pbShadow[0], 1);  // position
  EXPECT_EQ(read.pbShadow[1], 2);  // M
  EXPECT_EQ(read.pbShadow[2], 3);  // N
  EXPECT_EQ(0, std::memcmp(read.pbShadow + 3, body.data() + 4, 24));
  char label[33];
  EXPECT_EQ(DSCGetLabel(kPin, label, 0), D_SUCCESS);

  const VQ_SC_M_OF_N_SHADOW s = Shadow(1, 1, 2, 2, 3);
  EXPECT_EQ(DSCWriteShadow(&s, kPin, TRUE, 0), D_SC_LEGACY_CARD_NOT_SUPPORTED);
  EXPECT_EQ(DSCErase(kPin, 0), D_SC_LEGACY_CARD_NOT_SUPPORTED);
  EXPECT_EQ(DSCSetLabel(kPin, "x", 0), D_SC_LEGACY_CARD_NOT_SUPPORTED);
  // None of the three refused calls may have changed the share.
  EXPECT_EQ(File(0x3F04), body);
}

TEST_F(ScCard, UnpersonalisedCardIsTreatedAsLegacy) {
  // Only the key differs from the usual card; the kind stays current. That is why bHasLegacyCard
  // is FALSE although the write below gets the legacy error.
  card_ = NewCard([](FakeCardConfig& c) { std::memcpy(c.transport_key, kTestKey, sizeof(kTestKey)); });
  usb_->card_insert(0, card_);
  VQ_SC_INFO info{};
  ASSERT_EQ(DSCGetInfo(&info, 0), D_SUCCESS);
  EXPECT_EQ(static_cast<int>(info.bHasLegacyCard), FALSE);
  EXPECT_EQ(static_cast<int>(info.bIsOEMKeyAvailable), FALSE);
  const VQ_SC_M_OF_N_SHADOW s = Shadow(2, 1, 2, 2, 3);
  EXPECT_EQ(DSCWriteShadow(&s, kPin, TRUE, 0), D_SC_LEGACY_CARD_NOT_SUPPORTED);
}

TEST_F(ScCard, CardsAndReadersThatCannotBeUsed) {
  struct Case {
    const char* what;
    int expected;
  };
  VQ_SC_INFO info{};
  FakeCardConfig c;
  usb_->card_defaults(&c);
  {
    SCOPED_TRACE("answer to reset with one byte changed");
    // Flips one bit, turning 0x08 into 0x18. The card would otherwise work, so the refusal rests
    // on the answer to reset alone.
    card_ = NewCard([](FakeCardConfig& k) { k.atr[8] ^= 0x10; });
    usb_->card_insert(0, card_);
    EXPECT_EQ(DSCGetInfo(&info, 0), D_SC_READER_NOT_READY);
    ExpectReaderClosed();
  }
  {
    SCOPED_TRACE("not formatted");
    card_ = NewCard([](FakeCardConfig& k) { k.kind = FAKE_CARD_BLANK; });
    usb_->card_insert(0, card_);
    // Asking for information still succeeds on a blank card and reports its state; only the calls
    // that need its files fail.
    ASSERT_EQ(DSCGetInfo(&info, 0), D_SUCCESS);
    EXPECT_EQ(static_cast<int>(info.bIsFormatted), FALSE);
    VQ_SC_M_OF_N_SHADOW s{};
    EXPECT_EQ(DSCReadShadow(kPin, &s, 0), D_SC_NOT_FORMATTED);
    EXPECT_EQ(DSCChangePIN(kPin, kDefaultPin, 0), D_SC_NOT_FORMATTED);
  }
  {
    SCOPED_TRACE("no card in the reader");
    // An id of -1 empties the slot.
    usb_->card_insert(0, -1);
    EXPECT_EQ(DSCGetInfo(&info, 0), D_SC_READER_NOT_READY);
    ExpectReaderClosed();
  }
  {
    SCOPED_TRACE("no supported reader");
    // Has the same interface flags as kTwin, so only the vendor and product ids can make the
    // library pass it over.
    const FakeUsbDevice other{0x1234, 0x5678, true, true};
    usb_->set_devices(&other, 1);
    EXPECT_EQ(DSCGetInfo(&info, 0), D_SC_READER_NOT_READY);
    ExpectReaderClosed();
  }
}

TEST_F(ScCard, TamperedAnswersAreRefused) {
  const VQ_SC_M_OF_N_SHADOW v2 = Shadow(2, 1, 2, 3, 21);
  // A good share has to be on the card first, so that the failures below come from the faults and
  // not from a missing share.
  ASSERT_EQ(DSCWriteShadow(&v2, kPin, FALSE, 0), D_SUCCESS);
  struct Case {
    const char* fault;
    int read_rv;
  };
  const Case cases[] = {{"read_mac", D_SC_READ_FAILED}, {"block_cks", D_SC_READ_FAILED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    usb_->card_fault(card_, c.fault);
    VQ_SC_M_OF_N_SHADOW read{};
    EXPECT_EQ(DSCReadShadow(kPin, &read, 0), c.read_rv);
    // A failed read must not hand out a version, which would make the record look filled.
    EXPECT_EQ(static_cast<int>(read.nVersion), 0);
    // Cleared so that the next case starts with a card that answers correctly.
    usb_->card_fault(card_, "");
  }
  // A card that cannot prove the transport key gets no PIN.
  usb_->card_fault(card_, "cryptogram");
  VQ_SC_M_OF_N_SHADOW read{};
  // The PIN is correct, yet the failed key check is reported as D_SC_INVALID_PIN, the same code a
  // wrong PIN gives.
  EXPECT_EQ(DSCReadShadow(kPin, &read, 0), D_SC_INVALID_PIN);
  usb_->card_fault(card_, "update_sfi7");
  // Version 2, because version 1 does not write the second share file and would never meet this
  // fault.
  const VQ_SC_M_OF_N_SHADOW other = Shadow(2, 2, 2, 3, 99);
  EXPECT_EQ(DSCWriteShadow(&other, kPin, TRUE, 0), D_SC_WRITE_FAILED);
  usb_->card_fault(card_, "");
}

TEST_F(ScCard, OemKeyComesFromItsSetting) {
  // A card personalised with another OEM key works once the setting names that key.
  const char* key_hex = "00112233445566778899AABBCCDDEEFF";
  // The same key as key_hex, in bytes for the card.
  const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  card_ = NewCard([&](FakeCardConfig& c) { std::memcpy(c.transport_key, key, sizeof(key)); });
  usb_->card_insert(0, card_);
  const VQ_SC_M_OF_N_SHADOW s = Shadow(1, 1, 2, 2, 3);
  // Without the setting the library still uses its built-in key, and the mismatch shows up as an
  // invalid PIN.
  EXPECT_EQ(DSCWriteShadow(&s, kPin, TRUE, 0), D_SC_INVALID_PIN);
  ASSERT_EQ(setenv("HSM_SC_OEM_TRANSPORT_KEY", key_hex, 1), 0);
  EXPECT_EQ(DSCWriteShadow(&s, kPin, TRUE, 0), D_SUCCESS);
  // Eight hex digits instead of 32: a malformed key is a parameter error and not a failed PIN.
  ASSERT_EQ(setenv("HSM_SC_OEM_TRANSPORT_KEY", "00112233", 1), 0);
  EXPECT_EQ(DSCWriteShadow(&s, kPin, TRUE, 0), D_INVALID_PARAM);
  unsetenv("HSM_SC_OEM_TRANSPORT_KEY");
}

TEST_F(ScCard, NoPinOrKeyReachesTheLog) {
  vq_test::ScopedLibraryEnv env;
  vq_test::TempDir dir;
  // The log settings are made before DInitialize so that they are in force when the library
  // starts.
  env.Set("HSM_LOG_DIR", dir.path().c_str());
  env.Set("HSM_LOG_LEVEL", "4");
  ASSERT_EQ(DInitialize(0), D_SUCCESS);
  const VQ_SC_M_OF_N_SHADOW s = Shadow(2, 1, 2, 2, 3);
  EXPECT_EQ(DSCWriteShadow(&s, kPin, TRUE, 0), D_SUCCESS);
  VQ_SC_M_OF_N_SHADOW read{};
  EXPECT_EQ(DSCReadShadow(kPin, &read, 0), D_SUCCESS);
  EXPECT_EQ(DSCChangePIN(kPin, "24681357", 0), D_SUCCESS);
  // Uses the PIN just set, so the run takes kPin, the changed PIN and the default PIN through the
  // library.
  EXPECT_EQ(DSCErase("24681357", 0), D_SUCCESS);
  // One digit short. A PIN refused for its length must stay out of the log as well, so it is among
  // the strings searched for below.
  EXPECT_EQ(DSCReadShadow("1234567", &read, 0), D_INVALID_DATA_LENGTH);
  vq_test::StopLibrary();
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) log += vq_test::ReadFile(entry.path());
  // These two checks come first because an empty log would pass the search for secrets without
  // proving anything.
  EXPECT_NE(log.find("DSCChangePIN"), std::string::npos) << "the calls are logged";
  EXPECT_NE(log.find("Invalid pin."), std::string::npos);
  // The last two entries are the first four bytes of kOemKey, 7A 1C 93 E4, in upper and lower case
  // hex.
  for (const char* secret : {kPin, "24681357", kDefaultPin, "1234567", "7A1C93E4", "7a1c93e4"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ScCard, ThreadsTakeTurns) {
  std::vector<std::thread> threads;
  // Starts at -1 so that a thread that never stored its result can be noticed.
  std::vector<int> results(4, -1);
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element and the vector is not resized, so the results need no lock.
    threads.emplace_back([&, i] {
      VQ_SC_INFO info{};
      results[i] = DSCGetInfo(&info, 0);
    });
  }
  // All threads must have finished before the results and the call counts are read.
  for (std::thread& t : threads) t.join();
  // The four calls compete for one reader, so each must wait for its turn instead of failing
  // because the reader is in use.
  for (int rv : results) EXPECT_EQ(rv, D_SUCCESS);
  ExpectReaderClosed();
}

}  // namespace
