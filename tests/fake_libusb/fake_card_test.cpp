// SPDX-License-Identifier: Apache-2.0
// The emulated reader and card, driven as the library drives them: libusb
// calls with hand-built CCID messages and card commands. The test computes
// the cryptography itself, checked first against vectors made with another
// implementation.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_usb_control.h"
#include "smartcard/usb_abi.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Blanks may stand anywhere, since they are dropped before the digits are paired. An odd digit at
// the end is ignored, and a pair that does not start with a hex digit makes std::stoul throw.
Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char ch : text)
    if (ch != ' ') digits += ch;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- the host side of the card's cryptography -------------------------------

Bytes Ede(const Bytes& key, const Bytes& in, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The spare 8 bytes leave room for an extra block; the resize below cuts the buffer to what was
  // really written.
  Bytes out(in.size() + 8);
  int n = 0, fin = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0), 1);
  // With padding on, enciphering would add a block and deciphering would hold back the last one to
  // check it.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &fin), 1);
  out.resize(static_cast<size_t>(n + fin));
  return out;
}

// Ks2 uses the key with its halves exchanged. Both halves of the result depend on the card random
// alone, not on the host's.
Bytes SessionKeys(const Bytes& key, const Bytes& card_random) {
  const Bytes swapped = Cat(Bytes(key.begin() + 8, key.end()), Bytes(key.begin(), key.begin() + 8));
  return Cat(Ede(key, card_random, true), Ede(swapped, card_random, true));
}

// Builds the CBC chain by hand from single ECB blocks instead of calling the library's CBC mode as
// the emulated card does, so the two sides check each other. The parameter is a copy, so padding
// it leaves the caller's data alone.
Bytes Mac3(const Bytes& ks, Bytes data) {
  data.resize((data.size() + 7) / 8 * 8, 0);
  Bytes x(8, 0);
  for (size_t i = 0; i < data.size(); i += 8) {
    for (size_t j = 0; j < 8; ++j) x[j] ^= data[i + j];
    x = Ede(ks, x, true);
  }
  return Bytes(x.begin() + 5, x.end());
}

// ASCII '0' to '9' are 0x30 to 0x39, so the low four bits are the digit. The character ':' is 0x3A
// and gives 0xA, which the PIN change test uses to build a digit that is not decimal.
uint8_t Nibble(char c) { return static_cast<uint8_t>(c & 0x0F); }

// 16 bytes before encipherment: 12 block bytes, P1, P2, 16-bit big-endian sum.
Bytes UpdateBlock(Bytes twelve, uint8_t p1, uint8_t p2) {
  twelve.push_back(p1);
  twelve.push_back(p2);
  // The sum covers the 12 bytes and P1, P2. For 00 00 00 F7 01..08 with 86 03 it is 247 + 36 + 134
  // + 3 = 420, stored as 01 A4. Fourteen bytes add up to at most 3570, so 16 bits are enough.
  unsigned sum = 0;
  for (uint8_t b : twelve) sum += b;
  twelve.push_back(static_cast<uint8_t>(sum >> 8));
  twelve.push_back(static_cast<uint8_t>(sum));
  return twelve;
}

// Packs eight digits into four bytes, two per byte, and puts them in the block twice. The fourth
// byte is the inverted XOR of 0x47 and the packed PIN: for "58206914" the XOR of 47 58 20 69 14 is
// 42, so the byte is BD. P1 and P2 are those of the PIN update command, 83 00.
Bytes PinBlock(const char* pin) {
  Bytes p(4);
  for (int i = 0; i < 4; ++i) p[static_cast<size_t>(i)] = static_cast<uint8_t>(Nibble(pin[2 * i]) << 4 | Nibble(pin[2 * i + 1]));
  const uint8_t x = static_cast<uint8_t>(0x47 ^ p[0] ^ p[1] ^ p[2] ^ p[3]);
  return UpdateBlock(Cat(Cat(Bytes{0x47, 0, 0, static_cast<uint8_t>(~x)}, p), p), 0x83, 0x00);
}

const Bytes kOemKey = Hex("0123456789ABCDEF FEDCBA9876543210");
const Bytes kAtr = Hex("3B A7 00 40 18 80 65 A2 08 01 02 52");
constexpr FakeUsbDevice kIsoReader{0x08E6, 0x3437, true, true};
constexpr FakeUsbDevice kPlainReader{0x058F, 0x9540, true, true};

// Fixed vectors pin down the host-side helpers first. Without them, an error made alike in the
// test and in the emulated card would go unseen in the tests below.
TEST(FakeCardCrypto, HostSideMatchesReferenceVectors) {
  const Bytes ks = SessionKeys(kOemKey, Hex("1122334455667788"));
  EXPECT_EQ(ks, Hex("3eb3b72576bbbe83 ecaa54f11cedc517"));
  const Bytes c = Ede(ks, Hex("0102030405060708"), true);
  EXPECT_EQ(Bytes(c.begin() + 4, c.end()), Hex("ac2dcb97"));  // the card cryptogram
  EXPECT_EQ(Mac3(ks, Hex("8416020008 3F03404040")), Hex("70bdc3"));      // padded
  // With a zero start value and a single block, CBC equals ECB, so this MAC is the last three
  // bytes of the cryptogram above: ac2dcb97 ends in 2dcb97.
  EXPECT_EQ(Mac3(ks, Hex("0102030405060708")), Hex("2dcb97"));          // one whole block, nothing added
  EXPECT_EQ(Ede(ks, Bytes{'1', '1', '2', '2', '3', '3', '4', '4'}, false), Hex("99bfa3ae99de3bf1"));
}

class FakeCardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    control_ = LoadFakeUsbControl();
    ASSERT_NE(control_, nullptr) << "libusb stand-in missing: " << kFakeUsbFile;
    // Opening a library that is already loaded gives the same copy, so the libusb calls act on the
    // state that the control calls set.
    void* lib = dlopen(kFakeUsbFile, RTLD_NOW);
    get_list_ = reinterpret_cast<libusb_get_device_list_fn>(dlsym(lib, "libusb_get_device_list"));
    free_list_ = reinterpret_cast<libusb_free_device_list_fn>(dlsym(lib, "libusb_free_device_list"));
    open_ = reinterpret_cast<libusb_open_fn>(dlsym(lib, "libusb_open"));
    reset_device_ = reinterpret_cast<libusb_reset_device_fn>(dlsym(lib, "libusb_reset_device"));
    close_ = reinterpret_cast<libusb_close_fn>(dlsym(lib, "libusb_close"));
    bulk_ = reinterpret_cast<libusb_bulk_transfer_fn>(dlsym(lib, "libusb_bulk_transfer"));
    ASSERT_TRUE(get_list_ && free_list_ && open_ && reset_device_ && close_ && bulk_);
  }
  void SetUp() override {
    // A fatal failure in SetUpTestSuite only leaves that function, so the pointer is checked again
    // before it is used.
    ASSERT_NE(control_, nullptr);
    control_->reset();
    // The order fixes the device indexes used below: 0 is the reader that needs the escape, 1 the
    // plain one.
    const FakeUsbDevice devices[] = {kIsoReader, kPlainReader};
    control_->set_devices(devices, 2);
  }
  void TearDown() override { Close(); }

  // Starts from the default card, puts in the key that Negotiate uses, then applies the caller's
  // change, which can thus override anything. The returned id is not yet in a reader; card_insert
  // does that.
  static int NewCard(const std::function<void(FakeCardConfig&)>& change = {}) {
    FakeCardConfig c;
    control_->card_defaults(&c);
    std::memcpy(c.transport_key, kOemKey.data(), 16);
    if (change) change(c);
    return control_->card_new(&c);
  }

  void Open(int index) {
    libusb_device** list = nullptr;
    ASSERT_GT(get_list_(nullptr, &list), index);
    ASSERT_EQ(open_(list[index], &handle_), 0);
    free_list_(list, 1);
    // The reader counts messages from 0 in a new session, so the host's counter must restart along
    // with it.
    seq_ = 0;
  }
  void Close() {
    if (handle_ == nullptr) return;
    reset_device_(handle_);
    close_(handle_);
    handle_ = nullptr;
  }

  // One CCID exchange; seq -1 takes the next number.
  Bytes Ccid(uint8_t type, const Bytes& data, uint8_t param = 0, int seq = -1) {
    // The 10-byte CCID header holds the type, the data length in little-endian order, the slot,
    // the sequence number and a parameter. Only the low two length bytes are filled in, and the
    // slot stays 0. Seven data bytes give 07 00.
    Bytes msg(10, 0);
    msg[0] = type;
    msg[1] = static_cast<uint8_t>(data.size());
    msg[2] = static_cast<uint8_t>(data.size() >> 8);
    // An explicit number leaves seq_ as it is, so a test can send a wrong one and then go on with
    // the count the reader still expects.
    msg[6] = static_cast<uint8_t>(seq < 0 ? seq_++ : seq);
    msg[7] = param;
    msg = Cat(msg, data);
    int done = 0;
    EXPECT_EQ(bulk_(handle_, 0x02, msg.data(), static_cast<int>(msg.size()), &done, 1000), 0);
    Bytes answer(548);
    EXPECT_EQ(bulk_(handle_, 0x81, answer.data(), static_cast<int>(answer.size()), &done, 1000), 0);
    answer.resize(static_cast<size_t>(done));
    EXPECT_GE(answer.size(), 10u);
    // EXPECT_GE does not stop the function, so the header bytes are read only if they are there.
    if (answer.size() >= 10) {
      EXPECT_EQ(answer[6], msg[6]);  // Seq echoed
      EXPECT_EQ(answer[1] | answer[2] << 8, static_cast<int>(answer.size()) - 10);
    }
    return answer;
  }

  // Opens the plain reader and powers the card in it.
  void PowerOn() {
    Open(1);
    // CCID message 0x62 powers the card on. The answer is a data block, 0x80, whose byte 7 is the
    // status: 0 means that the command worked and the card is active.
    const Bytes a = Ccid(0x62, {}, 1);
    ASSERT_EQ(a[0], 0x80);
    ASSERT_EQ(a[7], 0x00);
  }

  // A card command; returns the card's answer (data, SW1, SW2).
  Bytes Apdu(const Bytes& apdu) {
    const Bytes a = Ccid(0x6F, apdu);
    EXPECT_EQ(a[0], 0x80);
    EXPECT_EQ(a[7], 0x00) << "transfer block refused";
    // Ten header bytes and two status bytes are the least a card answer can have. A shorter one
    // becomes 00 00, so that Sw gives 0 instead of reading outside the vector.
    if (a.size() < 12) return {0, 0};
    return Bytes(a.begin() + 10, a.end());
  }
  // Needs at least two bytes, which Apdu guarantees even for a refused message.
  static int Sw(const Bytes& r) { return r[r.size() - 2] << 8 | r[r.size() - 1]; }
  static Bytes Data(const Bytes& r) { return Bytes(r.begin(), r.end() - 2); }

  // Key selection with the card's key file; keeps the session keys.
  void Negotiate() {
    // The card answers the host's random with 610C, meaning that 12 bytes wait to be fetched: a
    // 4-byte cryptogram and the 8-byte card random. A failed ASSERT here leaves only this helper,
    // and the calling test runs on with whatever ks_ holds.
    const Bytes host_random = Hex("0102030405060708");
    ASSERT_EQ(Sw(Apdu(Cat(Hex("80 28 00 01 08"), host_random))), 0x610C);
    const Bytes r = Apdu(Hex("80 C0 00 00 0C"));
    ASSERT_EQ(Sw(r), 0x9000);
    ks_ = SessionKeys(kOemKey, Bytes(r.begin() + 4, r.begin() + 12));
    // The card proves that it has the same session keys by sending the last four bytes of the
    // enciphered host random.
    const Bytes c = Ede(ks_, host_random, true);
    ASSERT_EQ(Bytes(r.begin(), r.begin() + 4), Bytes(c.begin() + 4, c.end())) << "card cryptogram";
    ASSERT_EQ(Sw(Apdu(Hex("80 A6 01 21 00"))), 0x9000);
  }
  // The PIN is run through the decipher direction, so enciphering with the same session keys
  // restores it. Negotiate must have filled ks_ since the card was last powered on.
  int VerifySm(const char* pin) {
    return Sw(Apdu(Cat(Hex("04 20 00 00 08"), Ede(ks_, Bytes(pin, pin + 8), false))));
  }
  // A protected command: header, Lc (data + 3), data, then the MAC.
  Bytes WithMac(const Bytes& header, const Bytes& data) {
    // Lc counts the MAC although the MAC is not part of what it covers. Five data bytes give Lc
    // 08, a MAC over 4 + 1 + 5 = 10 bytes and a command of 13 bytes.
    const Bytes covered = Cat(Cat(header, {static_cast<uint8_t>(data.size() + 3)}), data);
    return Cat(covered, Mac3(ks_, covered));
  }
  Bytes File(int card, uint16_t fid) {
    Bytes body(256);
    const int n = control_->card_file(card, fid, body.data(), static_cast<int>(body.size()));
    // A missing file reports -1 and comes back as an empty vector, so a test that must tell the
    // two apart calls card_file itself.
    body.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return body;
  }

  inline static const FakeUsbControl* control_ = nullptr;
  inline static libusb_get_device_list_fn get_list_;
  inline static libusb_free_device_list_fn free_list_;
  inline static libusb_open_fn open_;
  inline static libusb_reset_device_fn reset_device_;
  inline static libusb_close_fn close_;
  inline static libusb_bulk_transfer_fn bulk_;
  libusb_device_handle* handle_ = nullptr;
  uint8_t seq_ = 0;
  Bytes ks_;
};

TEST_F(FakeCardTest, ReaderPowerOnIsoEscapeAndSequence) {
  const int card = NewCard();
  control_->card_insert(0, card);
  Open(0);
  // This reader model powers nothing before the ISO-mode escape.
  Bytes a = Ccid(0x62, {}, 1);
  EXPECT_EQ(a[0], 0x80);
  // In the CCID status byte, bits 6 and 7 tell how the command went and bits 0 and 1 the state of
  // the card. 0x41 is a failed command with a card present but not powered.
  EXPECT_EQ(a[7], 0x41);
  a = Ccid(0x6B, Hex("1F 01"));
  EXPECT_EQ(a[0], 0x83);
  EXPECT_EQ(a[7] & 0x40, 0);
  a = Ccid(0x62, {}, 1);
  EXPECT_EQ(a[7], 0x00);
  EXPECT_EQ(Bytes(a.begin() + 10, a.end()), kAtr);
  EXPECT_EQ(control_->stats()->escapes, 1);

  // A message out of sequence is refused and does not advance the count.
  a = Ccid(0x6F, Hex("00 A4 00 0C 02 3F 00"), 0, seq_ + 1);
  EXPECT_EQ(a[7] & 0x40, 0x40);
  // This takes the number that the refused message should have had, and its success shows that the
  // reader's count did not move.
  EXPECT_EQ(Sw(Apdu(Hex("00 A4 00 0C 02 3F 00"))), 0x9000);

  // Powered off, the card takes no command; pulled out, the slot is empty.
  a = Ccid(0x63, {});
  EXPECT_EQ(a[0], 0x81);
  // The command worked and the card is present but inactive.
  EXPECT_EQ(a[7], 0x01);
  EXPECT_EQ(Ccid(0x6F, Hex("00 A4 00 0C 02 3F 00"))[7], 0x41);
  control_->card_insert(0, -1);
  // 0x42 is a failed command with no card in the slot.
  EXPECT_EQ(Ccid(0x62, {}, 1)[7], 0x42);
  EXPECT_EQ(Ccid(0x6F, Hex("00 A4 00 0C 02 3F 00"))[7], 0x42);

  // A new USB session starts the count at 0 and needs the escape again.
  Close();
  control_->card_insert(0, card);
  Open(0);
  EXPECT_EQ(Ccid(0x62, {}, 1)[7], 0x41);
  // Statistics run on across Close. Only the one accepted SELECT reached the card; the messages
  // sent out of sequence, without power or to the empty slot do not count.
  EXPECT_EQ(control_->stats()->apdus, 1);
}

TEST_F(FakeCardTest, SelectAndGetResponse) {
  const int card = NewCard([](FakeCardConfig& c) { c.pin_locked = true; });
  control_->card_insert(1, card);
  PowerOn();
  // The rows run in order on one card, and each starts from the selection left by the rows before
  // it. 3F06 is not found while 0100 is selected, and is found once 3F00 has been selected again.
  // A status of -1 marks the row whose whole answer is compared.
  struct Case {
    const char* apdu;
    int sw;
  };
  const Case cases[] = {
      {"00 A4 01 0C 02 01 00", 0x9000},     // serial directory
      {"00 B0 81 00 0C", -1},               // serial: checked below
      {"00 A4 02 0C 02 3F 06", 0x6A82},     // not under 0100
      {"00 A4 00 0C 02 3F 00", 0x9000},
      {"00 A4 02 0C 02 3F 06", 0x9000},
      {"00 A4 02 0C 02 3F 07", 0x6A82},     // no second share file yet
      {"00 A4 00 0C 02 3F 06", 0x6A82},     // an EF as master file
      {"00 A4 01 0C 02 3F 06", 0x6A82},     // an EF as directory
      {"00 A4 02 0C 02 01 00", 0x6A82},     // a directory as EF
      {"00 B0 81 00 0C", 0x6982},           // the key file is never read
      {"80 C0 00 00 12", 0x6985},           // nothing waiting
      {"80 A4 00 0C 02 3F 00", 0x6E00},
      {"00 CA 00 00 00", 0x6D00},
      {"80 C0 02 A4 0D", 0x9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apdu);
    const Bytes r = Apdu(Hex(c.apdu));
    if (c.sw >= 0) {
      EXPECT_EQ(Sw(r), c.sw);
    } else {
      EXPECT_EQ(r, Cat(Hex("11223344 55667788 01020304"), Hex("9000")));
    }
  }
  // The selection answer of the (locked) PIN file.
  EXPECT_EQ(Sw(Apdu(Hex("00 A4 02 00 02 3F 03"))), 0x6112);
  const Bytes r = Apdu(Hex("80 C0 00 00 12"));
  ASSERT_EQ(r.size(), 20u);
  EXPECT_EQ(Sw(r), 0x9000);
  EXPECT_EQ(r[4] << 8 | r[5], 0x3F03);
  // These are the three two-byte access conditions. Their first bytes are C0 because the card was
  // made with pin_locked set.
  EXPECT_EQ(Bytes(r.begin() + 10, r.begin() + 16), Hex("C000 C000 C000"));
  EXPECT_EQ(Sw(Apdu(Hex("80 C0 00 00 12"))), 0x6985);  // taken once

  // Seventeen commands at 20 characters a line make 340, which fits with room to spare.
  char log[512];
  ASSERT_GT(control_->card_log(card, log, sizeof(log)), 0);
  EXPECT_NE(std::string(log).find("00 A4 02 0C -> 6A82\n"), std::string::npos);
}

TEST_F(FakeCardTest, KeySelectionAndProtectedCommands) {
  const int card = NewCard();
  control_->card_insert(1, card);
  PowerOn();
  // Secured classes need session keys first.
  EXPECT_EQ(Sw(Apdu(Hex("84 16 02 00 08 3F 03 40 40 40 00 00 00"))), 0x6982);
  // The MACs below use ks_, so they can be built only after this call.
  Negotiate();

  // Freeze and create with a right MAC, then with a wrong one.
  Bytes cmd = WithMac(Hex("84 16 02 00"), Hex("3F 03 40 41 42"));
  EXPECT_EQ(Sw(Apdu(cmd)), 0x6103);
  uint8_t ac[6];
  control_->card_access(card, 0x3F03, ac);
  // The three data bytes after the file id become the first byte of each access condition, and the
  // second bytes are 00.
  EXPECT_EQ(Bytes(ac, ac + 6), Hex("4000 4100 4200"));
  // The last byte of the command belongs to the MAC, so the covered part is still right and only
  // the MAC check can refuse it.
  cmd[cmd.size() - 1] ^= 1;
  EXPECT_EQ(Sw(Apdu(cmd)), 0x6988);

  // The descriptor carries the file id 3F07 and the size 0030, which is the 48-byte body of zeros
  // read back below.
  const Bytes create = WithMac(Hex("84 E0 02 00"), Hex("3F07 29 00 0030 4100 4100 4100"));
  Bytes bad = create;
  // Four header bytes, Lc and the first id byte come before index 6, so this turns file id 3F07
  // into 3F06.
  bad[6] ^= 1;  // a changed descriptor no longer matches its MAC
  EXPECT_EQ(Sw(Apdu(bad)), 0x6988);
  EXPECT_EQ(control_->card_file(card, 0x3F07, nullptr, 0), -1);
  EXPECT_EQ(Sw(Apdu(create)), 0x6103);
  EXPECT_EQ(File(card, 0x3F07), Bytes(48, 0));
  // The MAC of these same bytes was accepted a moment ago, so the new status comes from the file
  // being there already.
  EXPECT_EQ(Sw(Apdu(create)), 0x6A89);

  // A wrong cryptogram from the card: the host's check fails.
  control_->card_fault(card, "cryptogram");
  // The key selection is written out here because Negotiate would stop at its own cryptogram
  // check, the very one meant to fail.
  ASSERT_EQ(Sw(Apdu(Hex("80 28 00 01 08 0102030405060708"))), 0x610C);
  const Bytes r = Apdu(Hex("80 C0 00 00 0C"));
  const Bytes c = Ede(SessionKeys(kOemKey, Bytes(r.begin() + 4, r.begin() + 12)), Hex("0102030405060708"), true);
  EXPECT_NE(Bytes(r.begin(), r.begin() + 4), Bytes(c.begin() + 4, c.end()));
}

TEST_F(FakeCardTest, PinTriesAndBlocking) {
  const int card = NewCard([](FakeCardConfig& c) { c.pin_max_tries = 3; });
  control_->card_insert(1, card);
  PowerOn();
  Negotiate();
  EXPECT_EQ(Sw(Apdu(Hex("00 20 00 00 08 3131323233333434"))), 0x6982);  // clear PIN on an SM card
  // The low digit of 63Cx is the number of tries left: 3 - 1 = 2. The clear PIN refused just above
  // did not use one up.
  EXPECT_EQ(VerifySm("00000000"), 0x63C2);
  EXPECT_EQ(Sw(Apdu(Hex("00 A4 02 0C 02 3F 03"))), 0x9000);
  Bytes info = Apdu(Hex("80 C0 02 05 04"));
  // Bit 6 (0x40) marks a PIN under secure messaging and the low four bits hold the limit: 0x40 + 3
  // = 0x43.
  EXPECT_EQ(info[0], 0x43);  // under SM, 3 tries
  EXPECT_EQ(info[1], 0x01);  // one failure
  EXPECT_EQ(VerifySm("11223344"), 0x9000);
  // A correct PIN sets the failure count back to 0, so the next three wrong ones run through all
  // the tries again.
  EXPECT_EQ(Apdu(Hex("80 C0 02 05 04"))[1], 0x00);

  EXPECT_EQ(VerifySm("00000000"), 0x63C2);
  EXPECT_EQ(VerifySm("00000000"), 0x63C1);
  EXPECT_EQ(VerifySm("00000000"), 0x63C0);
  // Once no try is left, even the right PIN is refused, with a status of its own.
  EXPECT_EQ(VerifySm("11223344"), 0x6983);
  char pin[9];
  EXPECT_EQ(control_->card_pin(card, pin), 3);
  EXPECT_STREQ(pin, "11223344");

  // The count lives on the card, wherever it goes next.
  Close();
  control_->card_insert(0, card);
  Open(0);
  // Reader 0 is the model that needs the escape before it powers a card, so PowerOn, which opens
  // reader 1, cannot be used here.
  ASSERT_EQ(Ccid(0x6B, Hex("1F 01"))[7] & 0x40, 0);
  ASSERT_EQ(Ccid(0x62, {}, 1)[7], 0);
  Negotiate();
  EXPECT_EQ(VerifySm("11223344"), 0x6983);

  // A card whose PIN goes in clear refuses it under SM.
  const int clear = NewCard([](FakeCardConfig& c) { c.pin_sm = false; });
  Close();
  control_->card_insert(1, clear);
  PowerOn();
  Negotiate();
  EXPECT_EQ(VerifySm("11223344"), 0x6982);
  EXPECT_EQ(Sw(Apdu(Hex("00 20 00 00 08 3131323233333434"))), 0x9000);
}

TEST_F(FakeCardTest, KeyBlockWriteReadBackWithResponseMac) {
  const int card = NewCard();
  control_->card_insert(1, card);
  PowerOn();
  Negotiate();
  // The fourth byte is a checksum over the last eight: 01 to 08 XOR to 08, and inverted that is
  // F7.
  const Bytes block = Hex("00 00 00 F7 0102030405060708");
  // P2 counts in units of four bytes, so du 3 addresses byte 12. The lambda reads ks_ at the time
  // of the call, and the 16-byte block goes through the decipher direction like the PIN.
  auto write = [&](const Bytes& plain, uint8_t du) {
    return Sw(Apdu(Cat(Bytes{0x04, 0xD6, 0x86, du, 0x10}, Ede(ks_, plain, false))));
  };
  EXPECT_EQ(write(UpdateBlock(block, 0x86, 3), 3), 0x6982);  // PIN not presented
  ASSERT_EQ(VerifySm("11223344"), 0x9000);

  struct Case {
    const char* what;
    Bytes plain;
    uint8_t du;
    int sw;
  };
  Bytes bad_sum = UpdateBlock(block, 0x86, 3);
  bad_sum[15] ^= 1;
  // Each refused row breaks one rule. The block built for P2 6 has a correct sum and fails only
  // against the 3 in the header; du 4 is byte 16, not a multiple of 12; du 12 is byte 48, the end
  // of the body.
  const Case cases[] = {
      {"written", UpdateBlock(block, 0x86, 3), 3, 0x9000},
      {"bad sum", bad_sum, 3, 0x6A80},
      {"P2 in the block differs", UpdateBlock(block, 0x86, 6), 3, 0x6A80},
      {"not a block boundary", UpdateBlock(block, 0x86, 4), 4, 0x6B00},
      {"past the body", UpdateBlock(block, 0x86, 12), 12, 0x6B00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(write(c.plain, c.du), c.sw);
  }
  const Bytes body = File(card, 0x3F06);
  ASSERT_EQ(body.size(), 48u);
  EXPECT_EQ(Bytes(body.begin() + 12, body.begin() + 24), block);
  // The first block is still zero, so neither the good write nor the refused ones touched it.
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 12), Bytes(12, 0));

  // Read back: 12 bytes, then the MAC over CLA INS P1 P2 Le and the data.
  const Bytes read_cmd = Hex("04 B0 86 03 0F");
  Bytes r = Apdu(read_cmd);
  ASSERT_EQ(r.size(), 17u);
  EXPECT_EQ(Sw(r), 0x9000);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 12), block);
  EXPECT_EQ(Bytes(r.begin() + 12, r.begin() + 15), Mac3(ks_, Cat(read_cmd, block)));

  control_->card_fault(card, "read_mac,block_cks");
  r = Apdu(read_cmd);
  // The faulty checksum byte is the stored one inverted: F7 becomes 08.
  EXPECT_EQ(r[3], block[3] ^ 0xFF);
  // The expected MAC is taken over the data as received, changed checksum included, so a mismatch
  // can only come from the MAC fault.
  EXPECT_NE(Bytes(r.begin() + 12, r.begin() + 15), Mac3(ks_, Cat(read_cmd, Bytes(r.begin(), r.begin() + 12))));
  control_->card_fault(card, "");

  // Power-off forgets the PIN and the session keys.
  EXPECT_EQ(Ccid(0x63, {})[7], 0x01);
  ASSERT_EQ(Ccid(0x62, {}, 1)[7], 0x00);
  EXPECT_EQ(Sw(Apdu(read_cmd)), 0x6982);
  Negotiate();
  // The new session keys do not bring back the PIN, so the read stays refused until it is
  // presented again.
  EXPECT_EQ(Sw(Apdu(read_cmd)), 0x6982);
}

TEST_F(FakeCardTest, PinChange) {
  const int card = NewCard();
  const int locked = NewCard([](FakeCardConfig& c) { c.pin_locked = true; });
  control_->card_insert(1, card);
  PowerOn();
  Negotiate();
  // The lambda refers to the fixture's ks_, so it also works with the second card after the second
  // Negotiate.
  auto change = [&](const Bytes& plain) { return Sw(Apdu(Cat(Hex("04 D6 83 00 10"), Ede(ks_, plain, false)))); };
  EXPECT_EQ(change(PinBlock("58206914")), 0x6982);  // current PIN not presented
  ASSERT_EQ(VerifySm("11223344"), 0x9000);
  Bytes broken = PinBlock("58206914");
  // Changing the checksum byte after the block was built also makes the 16-bit sum wrong.
  broken[3] ^= 1;
  EXPECT_EQ(change(broken), 0x6A80);
  // The checksum and the sum are computed over the odd digit and agree with it, so only the digit
  // itself, 0xA in the last byte, can cause the refusal.
  EXPECT_EQ(change(PinBlock("5820691:")), 0x6A80);  // not a decimal digit
  EXPECT_EQ(change(PinBlock("58206914")), 0x9000);
  char pin[9];
  control_->card_pin(card, pin);
  EXPECT_STREQ(pin, "58206914");
  EXPECT_EQ(VerifySm("11223344"), 0x63C2);
  EXPECT_EQ(VerifySm("58206914"), 0x9000);

  Close();
  control_->card_insert(1, locked);
  PowerOn();
  Negotiate();
  ASSERT_EQ(VerifySm("11223344"), 0x9000);
  // The PIN was accepted just before, so the refusal comes from the locked access conditions.
  EXPECT_EQ(change(PinBlock("58206914")), 0x6982);
}

}  // namespace
