// SPDX-License-Identifier: Apache-2.0
// The server master key's journey: the HSM splits it into shadows, each
// shadow goes onto its own card, the cards are read back and the HSM
// recombines any M of them into the same key.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_usb_control.h"
#include "sim_session_test.h"
#include "smartcard/vor_ccid_usb.h"
#include "velkor.h"

namespace {

using vq_test::IsCode;

constexpr uint8_t kOemKey[16] = {0x7A, 0x1C, 0x93, 0xE4, 0xB2, 0x5F, 0x08, 0x6D,
                                 0x3E, 0x9A, 0x41, 0xC7, 0xD0, 0x8B, 0x65, 0x2F};
constexpr FakeUsbDevice kReader{0x058F, 0x9540, true, true};

class ScSvmkE2E : public vq_test::SimSessionTest {
 protected:
  static void SetUpTestSuite() { StartSim(); }
  static void TearDownTestSuite() { StopSim(); }

  void SetUp() override {
    SetLibUsbFileForTesting(kFakeUsbFile);
    SimSessionTest::SetUp();
    usb_ = LoadFakeUsbControl();
    ASSERT_NE(usb_, nullptr) << "libusb stand-in missing: " << kFakeUsbFile;
    usb_->reset();
    usb_->set_devices(&kReader, 1);
  }

  int NewCard(const char* pin) {
    FakeCardConfig c;
    usb_->card_defaults(&c);
    std::memcpy(c.transport_key, kOemKey, sizeof(kOemKey));
    std::snprintf(c.pin, sizeof(c.pin), "%s", pin);
    return usb_->card_new(&c);
  }

  const FakeUsbControl* usb_ = nullptr;
};

TEST_F(ScSvmkE2E, ShadowsStoredOnCardsRecoverTheKey) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    const size_t key_len = version == 1 ? 24 : 56;
    std::vector<BYTE> key(key_len);
    for (size_t i = 0; i < key_len; ++i) key[i] = static_cast<BYTE>(0x5A ^ (i * 13 + version));
    constexpr BYTE kM = 3, kN = 5;
    VQ_SC_M_OF_N_SHADOW shadows[kN] = {};
    ASSERT_THAT(DGenerateSVMK(session_, version, key.data(), kM, kN, shadows, 0), IsCode(D_SUCCESS));

    // One card per custodian, each with its own PIN.
    std::vector<int> cards;
    std::vector<std::string> pins;
    for (BYTE i = 0; i < kN; ++i) {
      pins.push_back("1000000" + std::to_string(i));
      cards.push_back(NewCard(pins.back().c_str()));
      usb_->card_insert(0, cards.back());
      ASSERT_THAT(DSCWriteShadow(&shadows[i], pins.back().c_str(), FALSE, 0), IsCode(D_SUCCESS));
      ASSERT_THAT(DSCSetLabel(pins.back().c_str(), ("custodian " + std::to_string(i)).c_str(), 0), IsCode(D_SUCCESS));
    }

    // Later: three custodians bring their cards, in another order.
    VQ_SC_M_OF_N_SHADOW read[kM] = {};
    const size_t chosen[kM] = {4, 1, 2};
    for (size_t k = 0; k < kM; ++k) {
      usb_->card_insert(0, cards[chosen[k]]);
      ASSERT_THAT(DSCReadShadow(pins[chosen[k]].c_str(), &read[k], 0), IsCode(D_SUCCESS));
      EXPECT_EQ(static_cast<int>(read[k].nVersion), version);
      EXPECT_EQ(0, std::memcmp(read[k].pbShadow, shadows[chosen[k]].pbShadow, 3 + key_len));
    }
    std::vector<BYTE> recovered(key_len);
    ASSERT_THAT(DRecoverSVMK(session_, read, kM, recovered.data(), 0), IsCode(D_SUCCESS));
    EXPECT_EQ(recovered, key);
  }
}

}  // namespace
