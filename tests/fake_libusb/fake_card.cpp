// SPDX-License-Identifier: Apache-2.0
// The emulated card. Its rules are hard-wired rather than driven by the
// access-condition bytes (those are only stored and shown): the key and PIN
// files are never readable, the share, legacy and label files need secure
// messaging and the presented PIN, the serial file is free to read.
#include "fake_card.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake_card_crypto.h"

namespace fake_usb {
namespace {

// Emulates a smart card that answers APDUs from a flat list of files linked by parent ID. Command
// parses the bytes, Dispatch checks class and session keys, and one handler per instruction
// returns data and a status word. SelectKey must come before any secured command, and a right
// Verify before the protected files can be read or updated. Longer answers are parked in waiting_
// behind a 61 xx status, and the very next command must be GET RESPONSE to fetch them. The control
// functions at the end reach the same state without these checks.
constexpr uint16_t kMasterFile = 0x3F00;
constexpr uint16_t kSerialDir = 0x0100;
constexpr uint16_t kSerialFile = 0x0101;
constexpr uint16_t kKeyFile = 0x3F01;
constexpr uint16_t kPinFile = 0x3F03;

constexpr uint8_t kFdbDf = 0x38;
constexpr uint8_t kFdbTransparent = 0x01;
constexpr uint8_t kFdbKey = 0x11;
constexpr uint8_t kFdbPin = 0x19;
constexpr uint8_t kFdbKeyBlocks = 0x29;

constexpr uint8_t kSelectAnswerLen = 18;
constexpr size_t kMaxCreatedBody = 1024;

constexpr uint8_t kAcOpen[6] = {0x41, 0x00, 0x41, 0x00, 0x41, 0x00};
constexpr uint8_t kAcPin[6] = {0x01, 0x00, 0x01, 0x00, 0x01, 0x00};
// The first byte of each pair is what PinLocked tests against 0xC0.
constexpr uint8_t kAcLocked[6] = {0xC0, 0x00, 0xC0, 0x00, 0xC0, 0x00};

std::vector<uint8_t> Sw(uint8_t sw1, uint8_t sw2) { return {sw1, sw2}; }

std::vector<uint8_t> WithSw(std::vector<uint8_t> data, uint8_t sw1, uint8_t sw2) {
  data.push_back(sw1);
  data.push_back(sw2);
  return data;
}

// Sum of bytes 0-13 of a decrypted update block, as the host stores it
// (16 bits, big-endian) in bytes 14 and 15.
bool SumOk(const uint8_t* block) {
  // Fourteen bytes add up to at most 3570, so the sum fits 16 bits. Fourteen FF bytes give 0x0DF2,
  // stored as 0D F2.
  unsigned sum = 0;
  for (int i = 0; i < 14; ++i) sum += block[i];
  return block[14] == ((sum >> 8) & 0xFF) && block[15] == (sum & 0xFF);
}

}  // namespace

// Copies everything it needs out of the config. The PIN is taken as exactly eight characters, the
// length that Verify and Pin read back.
FakeCard::FakeCard(const FakeCardConfig& c)
    : atr_(c.atr, c.atr + c.atr_len), pin_(c.pin, 8), pin_sm_(c.pin_sm), pin_max_tries_(c.pin_max_tries) {
  std::memcpy(card_info_, c.card_info, sizeof(card_info_));

  // Makes a zero-filled file under the master file. The SFI passed in equals the low five bits of
  // the file ID, the same relation Create uses for new files.
  auto ef = [](uint16_t fid, uint8_t sfi, uint8_t fdb, ReadRule read, size_t size, const uint8_t* ac) {
    File f{fid, kMasterFile, false, sfi, fdb, 0, read, std::vector<uint8_t>(size, 0), {}};
    std::memcpy(f.ac, ac, 6);
    return f;
  };
  AddFile({kMasterFile, 0, true, 0, kFdbDf, 0, ReadRule::kNever, {}, {}});
  if (c.has_serial) {
    AddFile({kSerialDir, kMasterFile, true, 0, kFdbDf, 0, ReadRule::kNever, {}, {}});
    File serial = ef(kSerialFile, 1, kFdbTransparent, ReadRule::kFree, 12, kAcOpen);
    // Shares SFI 1 with the key file, so only the different parent keeps the two apart in
    // FindBySfi.
    serial.parent = kSerialDir;
    serial.body.assign(c.serial, c.serial + 12);
    AddFile(serial);
  }
  File key = ef(kKeyFile, 1, kFdbKey, ReadRule::kNever, 0, kAcOpen);
  key.body.assign(c.transport_key, c.transport_key + 16);
  AddFile(key);
  // A blank card has only its key and, if configured, the serial file. Without a PIN file Verify
  // answers 6A 88, so protected files made by Create cannot be read or updated by commands.
  if (c.kind == FAKE_CARD_BLANK) return;
  // The PIN itself lives in pin_; the file only carries its access conditions.
  AddFile(ef(kPinFile, 3, kFdbPin, ReadRule::kNever, 0, c.pin_locked ? kAcLocked : kAcPin));
  if (c.kind == FAKE_CARD_LEGACY) {
    AddFile(ef(0x3F04, 4, kFdbTransparent, ReadRule::kSecurePin, 28, kAcOpen));
  } else {
    // Holds four 12-byte blocks, the unit UpdateKeyBlock writes.
    AddFile(ef(0x3F06, 6, kFdbKeyBlocks, ReadRule::kSecurePin, 48, kAcOpen));
  }
  if (c.has_label_file) AddFile(ef(0x3F05, 5, kFdbTransparent, ReadRule::kSecurePin, 32, kAcOpen));
  if (c.has_svmk2) AddFile(ef(0x3F07, 7, kFdbKeyBlocks, ReadRule::kSecurePin, 48, kAcOpen));
}

// Growing files_ may move its elements, so a File pointer from one of the Find functions must not
// be used after this call.
void FakeCard::AddFile(File f) { files_.push_back(std::move(f)); }

// Searches the whole card whatever the current directory. This gives one answer because Create
// refuses an ID already used anywhere.
FakeCard::File* FakeCard::Find(uint16_t fid) {
  for (File& f : files_)
    if (f.fid == fid) return &f;
  return nullptr;
}
const FakeCard::File* FakeCard::Find(uint16_t fid) const {
  for (const File& f : files_)
    if (f.fid == fid) return &f;
  return nullptr;
}
FakeCard::File* FakeCard::FindChild(uint16_t parent, uint16_t fid, bool is_df) {
  for (File& f : files_)
    if (f.parent == parent && f.fid == fid && f.is_df == is_df) return &f;
  return nullptr;
}
// SFIs are unique only within a directory, so the parent is part of the lookup. Directories are
// skipped.
FakeCard::File* FakeCard::FindBySfi(uint16_t parent, uint8_t sfi) {
  for (File& f : files_)
    if (f.parent == parent && !f.is_df && f.sfi == sfi) return &f;
  return nullptr;
}

// True only when all three groups are at 0xC0 or above. ChangePin then refuses, while Verify still
// works. A card gets there from the config or through Freeze.
bool FakeCard::PinLocked() const {
  const File* pin = Find(kPinFile);
  return pin != nullptr && pin->ac[0] >= 0xC0 && pin->ac[2] >= 0xC0 && pin->ac[4] >= 0xC0;
}

void FakeCard::PowerReset() {
  current_df_ = kMasterFile;
  current_ef_ = 0;
  pin_presented_ = false;
  // Dispatch refuses the secured classes from here until the next SelectKey. The PIN failure
  // counter is left alone, so a reset gives no new tries.
  have_session_keys_ = false;
  OPENSSL_cleanse(session_keys_, sizeof(session_keys_));
  waiting_.clear();
}

std::vector<uint8_t> FakeCard::Command(const uint8_t* apdu, size_t len) {
  Answer answer;
  if (len < 4) {
    answer = Sw(0x67, 0x00);
  } else {
    Apdu a{apdu[0], apdu[1], apdu[2], apdu[3], 0, len > 4, {}};
    if (len > 4) a.p3 = apdu[4];
    if (len > 5) a.data.assign(apdu + 5, apdu + len);
    // With five bytes P3 is the expected answer length and there is no data. With more, P3 must
    // equal the number of bytes after it, so an extra trailing length byte gives 67 00.
    const bool length_ok = len <= 5 || a.data.size() == a.p3;
    const bool get_response = a.ins == 0xC0 && a.p1 == 0 && a.p2 == 0;
    // A pending answer lives for one command only: anything but GET RESPONSE drops it, even a
    // command that then fails.
    if (!get_response) waiting_.clear();
    answer = length_ok ? Dispatch(a) : Sw(0x67, 0x00);
  }
  char line[40];
  // Every handler returns at least the two status bytes, so n - 2 is a valid index. Only the
  // header and status go into the log, not the command data.
  const size_t n = answer.size();
  std::snprintf(line, sizeof(line), "%02X %02X %02X %02X -> %02X%02X\n", len > 0 ? apdu[0] : 0,
                len > 1 ? apdu[1] : 0, len > 2 ? apdu[2] : 0, len > 3 ? apdu[3] : 0, answer[n - 2], answer[n - 1]);
  log_ += line;
  return answer;
}

FakeCard::Answer FakeCard::Dispatch(const Apdu& a) {
  struct Instruction {
    uint8_t ins;
    uint8_t cla[2];
    Answer (FakeCard::*run)(const Apdu&);
  };
  // The two classes are the plain and the secured form; an instruction with just one form repeats
  // it. A known instruction with a wrong class gives 6E 00, an unknown one 6D 00.
  static const Instruction kInstructions[] = {
      {0xA4, {0x00, 0x00}, &FakeCard::Select},     {0xC0, {0x80, 0x80}, &FakeCard::GetData},
      {0xB0, {0x00, 0x04}, &FakeCard::ReadBinary}, {0x28, {0x80, 0x80}, &FakeCard::SelectKey},
      {0xA6, {0x80, 0x80}, &FakeCard::SetKey},     {0x20, {0x00, 0x04}, &FakeCard::Verify},
      {0xD6, {0x04, 0x04}, &FakeCard::UpdateBinary}, {0x16, {0x84, 0x84}, &FakeCard::Freeze},
      {0xE0, {0x84, 0x84}, &FakeCard::Create},
  };
  for (const Instruction& i : kInstructions) {
    if (i.ins != a.ins) continue;
    if (a.cla != i.cla[0] && a.cla != i.cla[1]) return Sw(0x6E, 0x00);
    // Every secured class needs the session keys of a key selection.
    if ((a.cla == 0x04 || a.cla == 0x84) && !have_session_keys_) return Sw(0x69, 0x82);
    return (this->*i.run)(a);
  }
  return Sw(0x6D, 0x00);
}

std::vector<uint8_t> FakeCard::SelectAnswer(const File& f) const {
  std::vector<uint8_t> r(kSelectAnswerLen, 0);
  r[0] = 0x85;
  // Counts the bytes after the first two, checksum included.
  r[1] = kSelectAnswerLen - 2;
  r[2] = f.is_df ? 0x02 : 0x01;
  r[3] = f.sfi;
  r[4] = static_cast<uint8_t>(f.fid >> 8);
  r[5] = static_cast<uint8_t>(f.fid);
  r[6] = f.fdb;
  r[7] = f.rec_len;
  r[8] = static_cast<uint8_t>(f.body.size() >> 8);
  r[9] = static_cast<uint8_t>(f.body.size());
  std::memcpy(&r[10], f.ac, 6);
  // The last byte is the inverted XOR of the 17 before it, so all 18 XOR to FF.
  uint8_t x = 0;
  for (int i = 0; i < 17; ++i) x ^= r[static_cast<size_t>(i)];
  r[17] = static_cast<uint8_t>(~x);
  return r;
}

FakeCard::Answer FakeCard::Select(const Apdu& a) {
  if (a.data.size() != 2) return Sw(0x67, 0x00);
  if (a.p2 != 0x00 && a.p2 != 0x0C) return Sw(0x6A, 0x86);
  const uint16_t fid = static_cast<uint16_t>(a.data[0] << 8 | a.data[1]);
  File* f = nullptr;
  // P1 picks the search: 00 the master file alone, 01 a directory and 02 a file directly under the
  // current directory. A failed search leaves the current selection as it was.
  switch (a.p1) {
    case 0x00:
      f = fid == kMasterFile ? Find(kMasterFile) : nullptr;
      break;
    case 0x01:
      f = FindChild(current_df_, fid, true);
      break;
    case 0x02:
      f = FindChild(current_df_, fid, false);
      break;
    default:
      return Sw(0x6A, 0x86);
  }
  if (f == nullptr || (fid == 0x3F05 && Fault("select_3f05"))) return Sw(0x6A, 0x82);
  if (f->is_df) {
    current_df_ = f->fid;
    // A file selection belongs to its directory, so the PIN information needs the PIN file
    // selected again after this.
    current_ef_ = 0;
  } else {
    current_ef_ = f->fid;
  }
  // P2 0C asks for no description. Otherwise the 18 bytes wait and the status is 61 12.
  if (a.p2 == 0x0C) return Sw(0x90, 0x00);
  waiting_ = SelectAnswer(*f);
  return Sw(0x61, kSelectAnswerLen);
}

// 80 C0: GET RESPONSE (P1 P2 00 00), card information (02 A4) and the
// PIN information of the selected PIN file (02 05).
FakeCard::Answer FakeCard::GetData(const Apdu& a) {
  if (!a.data.empty() || !a.has_p3) return Sw(0x67, 0x00);
  const uint16_t what = static_cast<uint16_t>(a.p1 << 8 | a.p2);
  if (what == 0x0000) {
    if (waiting_.empty()) return Sw(0x69, 0x85);
    const size_t n = waiting_.size();
    if (a.p3 == 0 || a.p3 > n) {
      waiting_.clear();
      return Sw(0x6C, static_cast<uint8_t>(n));
    }
    // A length below the waiting size gets the leading bytes, and the rest is dropped.
    Answer r(waiting_.begin(), waiting_.begin() + a.p3);
    waiting_.clear();
    return WithSw(std::move(r), 0x90, 0x00);
  }
  if (what == 0x02A4) {
    if (a.p3 != sizeof(card_info_)) return Sw(0x6C, sizeof(card_info_));
    return WithSw(Answer(card_info_, card_info_ + sizeof(card_info_)), 0x90, 0x00);
  }
  if (what == 0x0205) {
    // Looks at the file chosen by Select; reading or updating by SFI does not change it.
    if (current_ef_ != kPinFile) return Sw(0x69, 0x86);
    if (a.p3 != 4) return Sw(0x6C, 0x04);
    Answer r(4);
    r[0] = static_cast<uint8_t>((pin_sm_ ? 0x40 : 0x00) | (pin_max_tries_ & 0x0F));
    // One low bit is set per failure, so two failures give 03. The shift stops at 8, where the
    // byte is full at FF.
    r[1] = static_cast<uint8_t>((1u << (pin_failures_ > 8 ? 8 : pin_failures_)) - 1);
    r[2] = 0x01;
    // Inverted XOR of the first three bytes: 43 03 01 gives BE.
    r[3] = static_cast<uint8_t>(~(r[0] ^ r[1] ^ r[2]));
    return WithSw(std::move(r), 0x90, 0x00);
  }
  return Sw(0x6A, 0x86);
}

FakeCard::Answer FakeCard::ReadBinary(const Apdu& a) {
  if (!a.data.empty() || !a.has_p3) return Sw(0x67, 0x00);
  // The top bit of P1 marks addressing by SFI, held in the low five bits; no other form is
  // accepted.
  if ((a.p1 & 0x80) == 0) return Sw(0x6A, 0x86);
  const File* f = FindBySfi(current_df_, a.p1 & 0x1F);
  if (f == nullptr) return Sw(0x6A, 0x82);
  const bool secure = a.cla == 0x04;
  if (f->read == ReadRule::kNever) return Sw(0x69, 0x82);
  if (f->read == ReadRule::kSecurePin && (!secure || !pin_presented_)) return Sw(0x69, 0x82);
  // In the secured form P3 also counts the three MAC bytes, so 0F reads 12 data bytes. A P3 of 3
  // or less leaves nothing to read and gives 67 00.
  const size_t count = secure ? (a.p3 > 3 ? a.p3 - 3u : 0u) : a.p3;
  if (count == 0) return Sw(0x67, 0x00);
  // P2 counts in units of four bytes, so P2 03 starts at byte 12.
  const size_t offset = 4u * a.p2;
  if (offset + count > f->body.size()) return Sw(0x6B, 0x00);
  Answer data(f->body.begin() + static_cast<long>(offset), f->body.begin() + static_cast<long>(offset + count));
  if (f->fdb == kFdbKeyBlocks && Fault("block_cks")) {
    // Flips the fourth byte of each 12-byte block, in the answer only. Counting from the file's
    // start hits the same bytes for any offset: a read from byte 4 changes data[11].
    for (size_t i = 0; i < count; ++i)
      if ((offset + i) % 12 == 3) data[i] ^= 0xFF;
  }
  if (secure) {
    // The answer's MAC covers the command header with Le, then the data.
    Answer covered = {a.cla, a.ins, a.p1, a.p2, a.p3};
    covered.insert(covered.end(), data.begin(), data.end());
    uint8_t mac[3];
    Mac3(session_keys_, covered.data(), covered.size(), mac);
    if (Fault("read_mac")) mac[0] ^= 0xFF;
    data.insert(data.end(), mac, mac + 3);
  }
  return WithSw(std::move(data), 0x90, 0x00);
}

FakeCard::Answer FakeCard::SelectKey(const Apdu& a) {
  if (a.p1 != 0x00) return Sw(0x6A, 0x86);
  if (a.data.size() != 8) return Sw(0x67, 0x00);
  // Keys are looked up under the master file, whatever directory is current.
  const File* key = FindBySfi(kMasterFile, a.p2 & 0x1F);
  if (key == nullptr || key->fdb != kFdbKey) return Sw(0x6A, 0x82);
  // SetFileBody can give the key file any length, but SessionKeys is handed a 16-byte key.
  if (key->body.size() != 16) return Sw(0x69, 0x84);
  uint8_t card_random[8];
  if (RAND_bytes(card_random, sizeof(card_random)) != 1) std::abort();
  // New keys are made on each selection from the stored key and a fresh random, replacing the
  // earlier ones. The PIN state does not change.
  SessionKeys(key->body.data(), card_random, session_keys_);
  have_session_keys_ = true;
  uint8_t c[8];
  TdesEcb(session_keys_, a.data.data(), c, 8, true);
  if (Fault("cryptogram")) c[4] ^= 0xFF;
  // The 12 waiting bytes are the last four of the transformed host challenge, then the card random
  // that went into the session keys.
  waiting_.assign(c + 4, c + 8);
  waiting_.insert(waiting_.end(), card_random, card_random + 8);
  return Sw(0x61, 0x0C);
}

FakeCard::Answer FakeCard::SetKey(const Apdu& a) {
  if (!a.data.empty()) return Sw(0x67, 0x00);
  // Only checks that P1 names a key file under the master file. No state changes; session keys
  // come from SelectKey alone.
  const File* key = FindBySfi(kMasterFile, a.p1 & 0x1F);
  if (key == nullptr || key->fdb != kFdbKey) return Sw(0x6A, 0x88);
  return Sw(0x90, 0x00);
}

FakeCard::Answer FakeCard::Verify(const Apdu& a) {
  if (a.p1 != 0x00) return Sw(0x6A, 0x86);
  if (a.p2 != 0x00 || Find(kPinFile) == nullptr) return Sw(0x6A, 0x88);
  if (a.data.size() != 8) return Sw(0x67, 0x00);
  // The card's configuration fixes one form: a secured card refuses a plain PIN, and a plain card
  // refuses an enciphered one.
  if ((a.cla == 0x04) != pin_sm_) return Sw(0x69, 0x82);
  // Tested before the comparison, so once the tries are used up even the right PIN is refused.
  if (pin_failures_ >= pin_max_tries_) return Sw(0x69, 0x83);
  uint8_t presented[8];
  if (pin_sm_) {
    TdesEcb(session_keys_, a.data.data(), presented, 8, true);
  } else {
    std::memcpy(presented, a.data.data(), 8);
  }
  const bool right = std::memcmp(presented, pin_.data(), 8) == 0;
  OPENSSL_cleanse(presented, sizeof(presented));
  if (!right) {
    // A wrong PIN also withdraws an earlier right one.
    pin_presented_ = false;
    ++pin_failures_;
    // The low digit is the number of tries left: with three allowed, the first failure answers 63
    // C2.
    return Sw(0x63, static_cast<uint8_t>(0xC0 | (pin_max_tries_ - pin_failures_)));
  }
  pin_failures_ = 0;
  pin_presented_ = true;
  return Sw(0x90, 0x00);
}

FakeCard::Answer FakeCard::UpdateBinary(const Apdu& a) {
  if ((a.p1 & 0x80) == 0) return Sw(0x6A, 0x86);
  File* f = FindBySfi(current_df_, a.p1 & 0x1F);
  if (f == nullptr) return Sw(0x6A, 0x82);
  // The file's type decides the protection expected: enciphered blocks for PIN and key blocks, a
  // trailing MAC for the rest. Key files cannot be updated by command.
  switch (f->fdb) {
    case kFdbPin:
      return ChangePin(a);
    case kFdbKeyBlocks:
      return UpdateKeyBlock(a, *f);
    case kFdbKey:
      return Sw(0x69, 0x82);
    default:
      return UpdateWithMac(a, *f);
  }
}

// Key blocks arrive enciphered: 12 block bytes, P1, P2 and the 16-bit sum.
FakeCard::Answer FakeCard::UpdateKeyBlock(const Apdu& a, File& f) {
  if (!pin_presented_) return Sw(0x69, 0x82);
  if (a.data.size() != 16) return Sw(0x67, 0x00);
  const size_t offset = 4u * a.p2;
  // Offsets are four-byte units and blocks 12 bytes, so P2 must be a multiple of three. P2 06
  // writes the block at byte 24.
  if (a.p2 % 3 != 0 || offset + 12 > f.body.size()) return Sw(0x6B, 0x00);
  uint8_t block[16];
  TdesEcb(session_keys_, a.data.data(), block, 16, true);
  Answer result;
  // P1 and P2 are repeated inside the enciphered block, so one made for another file or offset is
  // refused. Nothing is written until this and the sum agree.
  if (block[12] != a.p1 || block[13] != a.p2 || !SumOk(block)) {
    result = Sw(0x6A, 0x80);
  } else if (f.sfi == 7 && Fault("update_sfi7")) {
    result = Sw(0x65, 0x81);
  } else {
    std::memcpy(&f.body[offset], block, 12);
    result = Sw(0x90, 0x00);
  }
  OPENSSL_cleanse(block, sizeof(block));
  return result;
}

// The PIN block: 47 00 00 NOT(47^p0^..^p3), p0-p3 twice, P1, P2, sum; each
// p holds two PIN digits as nibbles.
FakeCard::Answer FakeCard::ChangePin(const Apdu& a) {
  // A right Verify must come first, so the command carries only the new PIN, not the old one.
  if (PinLocked() || !pin_presented_) return Sw(0x69, 0x82);
  if (a.data.size() != 16) return Sw(0x67, 0x00);
  if (a.p2 != 0x00) return Sw(0x6B, 0x00);
  uint8_t block[16];
  TdesEcb(session_keys_, a.data.data(), block, 16, true);
  // Runs over 47 and the four PIN bytes. For 12 34 56 78 it ends at 4F, so block[3] must be B0.
  uint8_t x = 0x47;
  bool ok = block[0] == 0x47 && block[1] == 0 && block[2] == 0 && std::memcmp(block + 4, block + 8, 4) == 0 &&
            block[12] == a.p1 && block[13] == a.p2 && SumOk(block);
  std::string pin;
  for (int i = 4; i < 8; ++i) {
    x ^= block[i];
    // Each byte holds two digits, high nibble first: 12 becomes "12". A nibble above 9 fails the
    // whole block.
    const uint8_t hi = block[i] >> 4, lo = block[i] & 0x0F;
    ok = ok && hi <= 9 && lo <= 9;
    pin += static_cast<char>('0' + hi);
    pin += static_cast<char>('0' + lo);
  }
  ok = ok && block[3] == static_cast<uint8_t>(~x);
  OPENSSL_cleanse(block, sizeof(block));
  Answer result;
  if (!ok) {
    result = Sw(0x6A, 0x80);
  } else if (Fault("change_pin")) {
    result = Sw(0x65, 0x81);
  } else {
    pin_ = pin;
    // The new PIN starts with all its tries, and pin_presented_ stays set.
    pin_failures_ = 0;
    result = Sw(0x90, 0x00);
  }
  // Clears the local copy on every outcome; pin_ already holds its own.
  OPENSSL_cleanse(pin.data(), pin.size());
  return result;
}

bool FakeCard::MacOk(const Apdu& a) const {
  if (a.data.size() < 3) return false;
  // P3 goes in as received, so the length covered includes the three MAC bytes although they are
  // not covered themselves.
  Answer covered = {a.cla, a.ins, a.p1, a.p2, a.p3};
  covered.insert(covered.end(), a.data.begin(), a.data.end() - 3);
  uint8_t mac[3];
  Mac3(session_keys_, covered.data(), covered.size(), mac);
  return CRYPTO_memcmp(mac, a.data.data() + a.data.size() - 3, 3) == 0;
}

// A successful protected command leaves its three MAC bytes for GET RESPONSE.
FakeCard::Answer FakeCard::UpdateWithMac(const Apdu& a, File& f) {
  // The shortest valid command is one data byte and the MAC.
  if (a.data.size() < 4) return Sw(0x67, 0x00);
  if (!MacOk(a)) return Sw(0x69, 0x88);
  if (!pin_presented_) return Sw(0x69, 0x82);
  // With P2 02 and 11 bytes of data, 8 bytes go to offset 8. The file never grows; a write past
  // its end gives 6B 00.
  const size_t offset = 4u * a.p2, count = a.data.size() - 3;
  if (offset + count > f.body.size()) return Sw(0x6B, 0x00);
  std::memcpy(&f.body[offset], a.data.data(), count);
  // The host gets back the same MAC bytes it sent.
  waiting_.assign(a.data.end() - 3, a.data.end());
  return Sw(0x61, 0x03);
}

FakeCard::Answer FakeCard::Freeze(const Apdu& a) {
  if (a.p1 != 0x02 || a.p2 != 0x00) return Sw(0x6A, 0x86);
  // Two bytes of file ID, three condition bytes and the MAC.
  if (a.data.size() != 8) return Sw(0x67, 0x00);
  if (!MacOk(a)) return Sw(0x69, 0x88);
  File* f = FindChild(current_df_, static_cast<uint16_t>(a.data[0] << 8 | a.data[1]), false);
  if (f == nullptr) return Sw(0x6A, 0x82);
  if (Fault("freeze")) return Sw(0x65, 0x81);
  // Only the first byte of each pair changes. C0 C0 C0 sent for the PIN file makes PinLocked true.
  f->ac[0] = a.data[2];
  f->ac[2] = a.data[3];
  f->ac[4] = a.data[4];
  waiting_.assign(a.data.end() - 3, a.data.end());
  return Sw(0x61, 0x03);
}

// Descriptor: file ID, FDB, record length, body size (big-endian), the
// three groups of access conditions.
FakeCard::Answer FakeCard::Create(const Apdu& a) {
  if (a.p1 != 0x02 || a.p2 != 0x00) return Sw(0x6A, 0x86);
  // The 12-byte descriptor and the MAC.
  if (a.data.size() != 15) return Sw(0x67, 0x00);
  if (!MacOk(a)) return Sw(0x69, 0x88);
  const uint8_t* d = a.data.data();
  const uint16_t fid = static_cast<uint16_t>(d[0] << 8 | d[1]);
  // The SFI is not sent but taken from the file ID, so 3F06 gets 6. Two IDs with the same low five
  // bits therefore clash within a directory.
  const uint8_t sfi = d[1] & 0x1F;
  const size_t size = static_cast<size_t>(d[4] << 8 | d[5]);
  if (Find(fid) != nullptr || FindBySfi(current_df_, sfi) != nullptr) return Sw(0x6A, 0x89);
  if (size == 0 || size > kMaxCreatedBody || d[2] == kFdbDf) return Sw(0x6A, 0x80);
  if (Fault("create")) return Sw(0x65, 0x81);
  // The body starts as zeros, and reading needs secure messaging and the PIN whatever conditions
  // the descriptor carries. The new file does not become the selected one.
  File f{fid, current_df_, false, sfi, d[2], d[3], ReadRule::kSecurePin, std::vector<uint8_t>(size, 0), {}};
  std::memcpy(f.ac, d + 6, 6);
  AddFile(std::move(f));
  waiting_.assign(a.data.end() - 3, a.data.end());
  return Sw(0x61, 0x03);
}

// Returns the full size even when fewer bytes were copied, so a call with a null buffer asks for
// the size. Unknown IDs and directories give -1.
int FakeCard::FileBody(uint16_t fid, uint8_t* out, int room) const {
  const File* f = Find(fid);
  if (f == nullptr || f->is_df) return -1;
  const int n = static_cast<int>(f->body.size());
  if (out != nullptr && room > 0) std::memcpy(out, f->body.data(), static_cast<size_t>(n < room ? n : room));
  return n;
}

int FakeCard::SetFileBody(uint16_t fid, const uint8_t* data, int len) {
  File* f = Find(fid);
  if (f == nullptr || f->is_df || len < 0 || (len > 0 && data == nullptr)) return -1;
  // Replaces the whole body, so the file's length can change here, unlike with the card's update
  // commands.
  f->body.assign(data, data + len);
  return 0;
}

// The buffer must hold nine bytes. The result is the failure count, also when the buffer is null.
int FakeCard::Pin(char* out9) const {
  if (out9 != nullptr) {
    std::memcpy(out9, pin_.data(), 8);
    out9[8] = '\0';
  }
  return pin_failures_;
}

void FakeCard::SetFaults(const char* faults) {
  // Each call replaces the earlier set, so null or an empty text turns all faults off.
  faults_.clear();
  std::string all = faults != nullptr ? faults : "";
  size_t start = 0;
  // Allows start to equal the size, which happens after a trailing comma and yields an empty name.
  // "create,,freeze" gives two names; spaces are not trimmed.
  while (start <= all.size()) {
    const size_t comma = all.find(',', start);
    const std::string name = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!name.empty()) faults_.insert(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

int FakeCard::Log(char* out, int room) const {
  const int n = static_cast<int>(log_.size());
  if (out != nullptr && room > 0) {
    // Keeps one byte for the terminator. The result is the full log length, so a value of room or
    // more means the text was cut.
    const int k = n < room - 1 ? n : room - 1;
    std::memcpy(out, log_.data(), static_cast<size_t>(k));
    out[k] = '\0';
  }
  return n;
}

void FakeCard::Access(uint16_t fid, uint8_t* ac6) const {
  const File* f = Find(fid);
  if (ac6 == nullptr) return;
  if (f == nullptr) {
    // An unknown file reads as six zero bytes, with no separate error.
    std::memset(ac6, 0, 6);
  } else {
    std::memcpy(ac6, f->ac, 6);
  }
}

}  // namespace fake_usb
