// SPDX-License-Identifier: Apache-2.0
#include "smartcard/vor_ccid.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "smartcard/sc_crypto.h"
#include "smartcard/vor_ccid_deps.h"
#include "smartcard/vor_ccid_usb.h"

namespace {

// Talks to a smart card through a CCID reader, from opening the reader to reading and writing
// share records. A command is built in m_cmd by start_ccid_cmd, sent by send_ccid_cmd, and its
// answer overwrites the same buffer, so results must be copied out before the next command.
// Protected commands first go through enable_sm, which has SelectKey and Kats negotiate the
// session keys in m_kats. Share material is enciphered under m_keys, cut into checksummed blocks
// and stored in file 6, with the rest of a version-2 record in file 7.
constexpr uint8_t kMsgPowerOn = 0x62;
constexpr uint8_t kMsgPowerOff = 0x63;
constexpr uint8_t kMsgXfrBlock = 0x6F;
constexpr uint8_t kMsgEscape = 0x6B;
constexpr uint8_t kStatusFailed = 0x40;  // command status bit: the reader refused the message
constexpr size_t kPowerOnAnswer = 265;
constexpr int kReaderTimeoutSec = 21;

// len tells how many of the 15 bytes count; shorter entries are padded with zeros that take no
// part in the comparison.
struct KnownAtr {
  uint8_t bytes[15];
  uint8_t len;
  const char* name;
};
const KnownAtr kKnownAtrs[] = {
    {{0x3B, 0xA7, 0x00, 0x40, 0x18, 0x80, 0x65, 0xA2, 0x08, 0x01, 0x02, 0x52}, 12, "GPK 8000"},
    {{0x3B, 0xA7, 0x00, 0x40, 0x18, 0x80, 0x65, 0xA2, 0x09, 0x01, 0x02, 0x52}, 12, "GPK 16000"},
    {{0x3B, 0x7A, 0x94, 0x00, 0x00, 0x80, 0x65, 0xA2, 0x01, 0x01, 0x01, 0x3D, 0x72, 0xD6, 0x43},
     15,
     "GemXpresso Pro R3.x"},
    {{0x3B, 0x2A, 0x00, 0x80, 0x65, 0xA2, 0x01, 0x02, 0x01, 0x31, 0x72, 0xD6, 0x43}, 13, "MPCOS EMV Rx"},
    {{0x3B, 0x2A, 0x96, 0x80, 0x65, 0xA2, 0x01, 0x01, 0x01, 0x3D, 0x72, 0xD6, 0x43}, 13, "MPCOS IDCore130nc"},
};

// The length is compared first, so memcmp stays inside both arrays and an ATR that is only a
// prefix of an entry does not match. Length 0 matches nothing.
const KnownAtr* FindAtr(const uint8_t* atr, size_t len) {
  for (const KnownAtr& k : kKnownAtrs) {
    if (k.len == len && std::memcmp(k.bytes, atr, len) == 0) return &k;
  }
  return nullptr;
}

uint8_t Hi(uint16_t id) { return static_cast<uint8_t>(id >> 8); }
uint8_t Lo(uint16_t id) { return static_cast<uint8_t>(id & 0xFF); }

// Fixes the byte order whatever the host uses: 0x050302BB is stored as BB 02 03 05. CCID length
// fields and the share header both use this order.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Wipes a buffer that held key material when it goes out of scope.
template <size_t N>
struct Wiped {
  uint8_t b[N] = {};
  ~Wiped() { OPENSSL_cleanse(b, N); }
};

}  // namespace

CSmartCardRdr::CSmartCardRdr(uint8_t bVoltage) {
  // m_pHdr is a view of the start of m_cmd, so reading an answer replaces the header of the
  // command just sent.
  m_pHdr = reinterpret_cast<CCID_MSG_HDR*>(m_cmd);
  ResetLastErr();
  if (RAND_bytes(m_ttyRnd, sizeof(m_ttyRnd)) != 1) return;

  if (!Open_PCTwin(kPCTwinPort)) return;
  Set_PCTwin_Timeout(kReaderTimeoutSec);

  // The reader model that needs it is switched into ISO mode first.
  if (NeedSetISO_PCTwin()) {
    if (!start_ccid_cmd(kMsgEscape, 2, false)) {
      CloseReader(false);
      return;
    }
    Apdu()[0] = 0x1F;
    Apdu()[1] = 0x01;
    // Only the transfer counts: the reader's answer to the escape is not examined.
    int got = static_cast<int>(kMsgSize);
    if (!Write_PCTwin(m_cmd, static_cast<int>(kHdrSize + 2)) || !Read_PCTwin(&got, m_cmd)) {
      CloseReader(false);
      return;
    }
  }
  m_ISO_Mode = true;

  // Starts from an unpowered card whatever state it was left in; the result is ignored because
  // PowerOn decides whether the card can be used.
  PowerOff();
  if (!PowerOn(bVoltage) || !AcceptAtr()) {
    CloseReader(true);
    return;
  }

  GetCardSerialNumber();  // a card without a serial file is still usable

  // The card must answer the first selections, else it is not usable.
  if (!Select(kScMasterFile, true)) {
    CloseReader(true);
    return;
  }
  // Legacy means that the current share file is missing and the old one is present; a card with
  // neither is not legacy, just unformatted.
  m_HasLegacyCard = !Select(kScShareFile, false) && Select(kScLegacyShareFile, false);
  if (!Select(kScMasterFile, true)) {
    CloseReader(true);
    return;
  }
  m_has_svmk2 = Select(kScShareFile2, false);

  // A card that accepts the vendor's test key was never given the OEM key.
  m_keys_is_OEM = !SelectKey(kScTestKeyId, nullptr);
  // Drops any session made with the test key. That key is still in m_keys, so the next protected
  // command has to run SelectKey for the key file, which replaces it.
  m_kats_init = false;
  m_Powered = true;
}

CSmartCardRdr::~CSmartCardRdr() {
  // Has to come before the wiping below, because powering the card off still builds a message in
  // m_cmd.
  SetRdrOff();
  m_HasLegacyCard = false;
  m_has_svmk2 = false;
  m_kats_init = false;
  m_keys_is_OEM = false;
  OPENSSL_cleanse(m_keys, sizeof(m_keys));
  OPENSSL_cleanse(m_kats, sizeof(m_kats));
  OPENSSL_cleanse(m_Data, sizeof(m_Data));
  OPENSSL_cleanse(m_SmcSvmk, sizeof(m_SmcSvmk));
  OPENSSL_cleanse(m_cmd, sizeof(m_cmd));
  OPENSSL_cleanse(m_SelectKeyRN, sizeof(m_SelectKeyRN));
}

void CSmartCardRdr::CloseReader(bool power_off) {
  if (power_off) PowerOff();
  Close_PCTwin();
  m_ISO_Mode = false;
  m_Powered = false;
}

void CSmartCardRdr::SetRdrOff() {
  if (IsReady()) CloseReader(true);
  m_Powered = false;
  m_Seq = 0;
  // With the stored length at 0, FindAtr no longer recognizes a card.
  m_ATR[255] = 0;
  m_answer_len = 0;
  std::memset(m_cmd, 0, kHdrSize);
  m_ISO_Mode = false;
}

int CSmartCardRdr::SetTimeout(int sec) { return Set_PCTwin_Timeout(sec); }

bool CSmartCardRdr::start_ccid_cmd(uint8_t type, uint32_t len, bool sm) {
  // Negotiation runs its own commands through m_cmd, so it has to finish before this message is
  // laid out there. For the same reason callers fill in the APDU after this call, not before.
  if (sm && !enable_sm()) return false;
  if (len > kMsgSize - kHdrSize) return false;
  std::memset(m_cmd, 0, sizeof(m_cmd));
  m_pHdr->Type = type;
  PutLe32(reinterpret_cast<uint8_t*>(&m_pHdr->len), len);
  m_pHdr->Slot = 0;
  m_pHdr->Seq = m_Seq++;
  return true;
}

bool CSmartCardRdr::Send_CCID_Frame(size_t len) {
  // Reset first, so a failed exchange cannot leave the length of an earlier answer behind.
  m_answer_len = 0;
  if (!Write_PCTwin(m_cmd, static_cast<int>(len))) return false;
  int got = static_cast<int>(kMsgSize);
  if (!Read_PCTwin(&got, m_cmd)) return false;
  if (got < static_cast<int>(kHdrSize) || (m_pHdr->sp1_or_status & kStatusFailed) != 0) return false;
  // Only the data the reader really sent counts, whatever the header claims.
  const uint32_t claimed = GetLe32(reinterpret_cast<const uint8_t*>(&m_pHdr->len));
  const size_t received = static_cast<size_t>(got) - kHdrSize;
  // If the header claims 20 bytes and only 6 came after it, the answer is refused instead of
  // exposing leftovers of the command in the same buffer.
  if (claimed > received) return false;
  m_answer_len = claimed;
  return true;
}

bool CSmartCardRdr::send_ccid_cmd(ccid_cmd_check_t check, size_t off, bool cks) {
  // Type and length are taken now, because the answer will overwrite the header they come from.
  const uint8_t type = m_pHdr->Type;
  const size_t len = GetLe32(reinterpret_cast<const uint8_t*>(&m_pHdr->len));
  if (cks) {
    // The caller's length already includes room for the MAC. It is computed over the bytes before
    // that room, and its last bytes, from offset 5 of 8, fill the gap.
    if (len < vq::sc::kMacTail) return false;
    Wiped<8> mac;
    if (!CRYCKSCore(m_kats, m_kats + 8, Apdu(), len - vq::sc::kMacTail, mac.b)) return false;
    std::memcpy(Apdu() + len - vq::sc::kMacTail, mac.b + 5, vq::sc::kMacTail);
  }
  if (!Send_CCID_Frame(kHdrSize + len)) return false;
  if (type != kMsgXfrBlock || check == CMD_NO_CHECK) return true;
  const uint8_t* data = Apdu();
  // off is where the status word should stand after the expected data. A card that refuses a read
  // sends just the two status bytes, so a short answer is taken as a status word at the start.
  if (AnswerLen() < off + 2) {
    if (AnswerLen() >= 2) set_sc_err(data[0], data[1]);
    return false;
  }
  const uint8_t sw1 = data[off];
  // In ISO 7816, 0x61 says that response bytes are waiting and 0x90 that the command is complete;
  // the check value names which of them the caller accepts.
  const bool ok = (check == CMD_CHECK_OK && sw1 == 0x61) || (check == CMD_CHECK_EXEC && sw1 == 0x90) ||
                  (check == CMD_CHECK_OK_EXEC && (sw1 == 0x61 || sw1 == 0x90));
  if (!ok) set_sc_err(data[0], data[1]);
  return ok;
}

bool CSmartCardRdr::PowerOff() {
  if (!start_ccid_cmd(kMsgPowerOff, 0, false)) return false;
  if (!Write_PCTwin(m_cmd, static_cast<int>(kHdrSize))) return false;
  int got = static_cast<int>(kHdrSize);
  return Read_PCTwin(&got, m_cmd);
}

bool CSmartCardRdr::PowerOn(uint8_t voltage) {
  if (!start_ccid_cmd(kMsgPowerOn, 0, false)) return false;
  // The same header byte carries the voltage choice on the way out and the reader's status on the
  // way back.
  m_pHdr->sp1_or_status = voltage;
  if (!Write_PCTwin(m_cmd, static_cast<int>(kHdrSize))) return false;
  int got = static_cast<int>(kPowerOnAnswer);
  if (!Read_PCTwin(&got, m_cmd) || got < static_cast<int>(kHdrSize)) return false;
  // Bits 6 and 7 report whether the command failed and bits 0 and 1 whether the card is active, so
  // any of them set means there is no usable card.
  if ((m_pHdr->sp1_or_status & 0xC3) != 0) return false;
  // The answer to reset is the data; its length is kept in the last byte.
  const size_t atr_len = GetLe32(reinterpret_cast<const uint8_t*>(&m_pHdr->len)) & 0xFF;
  if (atr_len > static_cast<size_t>(got) - kHdrSize) return false;
  std::memset(m_ATR, 0, sizeof(m_ATR));
  std::memcpy(m_ATR, Apdu(), atr_len);
  m_ATR[255] = static_cast<uint8_t>(atr_len);
  return true;
}

bool CSmartCardRdr::AcceptAtr() const { return FindAtr(m_ATR, m_ATR[255]) != nullptr; }

const char* CSmartCardRdr::GetCardProductName() const {
  const KnownAtr* k = FindAtr(m_ATR, m_ATR[255]);
  return k != nullptr ? k->name : "Unknown Card";
}

const char* CSmartCardRdr::GetCardFamily() const {
  return m_CardInfo[0] == 0xA2 ? "Gemplus Generic Product" : "Generic Product";
}

bool CSmartCardRdr::Transmit(const uint8_t* apdu, size_t n, bool sm, ccid_cmd_check_t check, size_t off, bool cks) {
  // Only n bytes are copied in below; the extra length reserves the tail that send_ccid_cmd fills
  // with the MAC. The length byte inside the APDU has to count that tail already. The APDU must
  // not point into m_cmd, which is cleared first.
  const size_t len = n + (cks ? vq::sc::kMacTail : 0);
  if (!start_ccid_cmd(kMsgXfrBlock, static_cast<uint32_t>(len), sm)) return false;
  std::memcpy(Apdu(), apdu, n);
  return send_ccid_cmd(check, off, cks);
}

bool CSmartCardRdr::TransmitSecret(const uint8_t head[5], const uint8_t* data, size_t n, bool encipher,
                                   ccid_cmd_check_t check) {
  // The session is negotiated before the secret is copied in, so a failure here leaves none of it
  // in the buffer. After sending, the whole buffer is wiped, and with it the answer: callers get
  // only the verdict.
  if (!start_ccid_cmd(kMsgXfrBlock, static_cast<uint32_t>(5 + n), true)) return false;
  std::memcpy(Apdu(), head, 5);
  std::memcpy(Apdu() + 5, data, n);
  const bool ok = (!encipher || SessionEncipher(Apdu() + 5, n)) && send_ccid_cmd(check, 0, false);
  OPENSSL_cleanse(m_cmd, sizeof(m_cmd));
  return ok;
}

std::string CSmartCardRdr::GetCardOsVersion() const {
  char text[8];
  // A version byte of 5 gives "OSv05"; the largest, 255, gives six characters and still fits with
  // its terminator.
  std::snprintf(text, sizeof(text), "OSv%02d", m_CardInfo[2]);
  return text;
}

bool CSmartCardRdr::GetCardSerialNumber() {
  if (!Select(kScSerialDir, true)) return false;
  const uint8_t cmd[5] = {0x00, 0xB0, 0x81, 0x00, 0x0C};
  // The status word is looked for right after sizeof(m_CSN) bytes, so the read length 0x0C above
  // and the struct have to agree.
  if (!Transmit(cmd, sizeof(cmd), false, CMD_CHECK_OK_EXEC, sizeof(m_CSN))) return false;
  std::memcpy(&m_CSN, Apdu(), sizeof(m_CSN));
  return true;
}

bool CSmartCardRdr::Select(uint16_t Id, bool bDF) {
  // P1 tells the card how to search: 0x02 for a file under the current directory, 0x00 for the
  // master file, 0x01 for a child directory. The 0x0C that follows asks for no response data,
  // which is why only 0x90 is accepted.
  const uint8_t p1 = !bDF ? 0x02 : Id == kScMasterFile ? 0x00 : 0x01;
  const uint8_t cmd[7] = {0x00, 0xA4, p1, 0x0C, 0x02, Hi(Id), Lo(Id)};
  return Transmit(cmd, sizeof(cmd), false, CMD_CHECK_EXEC, 0);
}

bool CSmartCardRdr::GetResponse(uint8_t* resp, uint8_t cLen) {
  const uint8_t cmd[5] = {0x80, 0xC0, 0x00, 0x00, cLen};
  if (!Transmit(cmd, sizeof(cmd), false, CMD_NO_CHECK, 0)) return false;
  // The asked bytes and a status word must have come.
  if (AnswerLen() < static_cast<size_t>(cLen) + 2) return false;
  if (resp != nullptr) std::memcpy(resp, Apdu(), cLen);
  return true;
}

bool CSmartCardRdr::Fallback2GemplusTpOEM() { return LoadScTestTransportKey(m_keys, m_keys + 8); }

bool CSmartCardRdr::LoadedGemplusTpOEM() const {
  Wiped<16> test;
  if (!LoadScTestTransportKey(test.b, test.b + 8)) return false;
  return CRYPTO_memcmp(test.b, m_keys, 16) == 0;
}

bool CSmartCardRdr::ValidateAndSetupTpOEM() {
  // This comparison has to come before the legacy case, which deliberately loads the test key and
  // would then fail it.
  if (LoadedGemplusTpOEM()) return false;  // an OEM key equal to the test key is no OEM key
  if (m_HasLegacyCard) return Fallback2GemplusTpOEM();
  return true;
}

// Loads the static key, sends a fresh random number, fetches the card's reply and has Kats derive
// the session keys from both. m_kats_init turns true at Kats, before the last command, so a false
// return does not by itself mean that no keys were negotiated. Ids other than the two handled ones
// are refused.
bool CSmartCardRdr::SelectKey(uint16_t Id, const char* /*szPath*/) {
  m_kats_init = false;  // new keys are negotiated from scratch
  if (RAND_bytes(m_ttyRnd, sizeof(m_ttyRnd)) != 1) return false;
  if (Id == kScTestKeyId) {
    if (!Fallback2GemplusTpOEM()) return false;
  } else if (Id == kScKeyFile) {
    if (!SL_BE_LoadTpOEM(m_keys, m_keys + 8) || !ValidateAndSetupTpOEM()) return false;
  } else {
    return false;
  }
  const uint8_t sfi = Lo(kScKeyFile) & 0x1F;  // both keys live in the key file

  uint8_t cmd[13] = {0x80, 0x28, 0x00, sfi, 0x08};
  std::memcpy(cmd + 5, m_ttyRnd, sizeof(m_ttyRnd));
  if (!Transmit(cmd, sizeof(cmd), false, CMD_CHECK_OK, 0)) return false;
  if (!GetResponse(m_SelectKeyRN, sizeof(m_SelectKeyRN))) return false;
  if (!Kats()) return false;

  const uint8_t use[5] = {0x80, 0xA6, sfi, 0x21, 0x00};
  return Transmit(use, sizeof(use), false, CMD_NO_CHECK, 0);
}

bool CSmartCardRdr::Kats() {
  Wiped<16> s;
  // The results go to a temporary first, so m_kats is not overwritten when KatsCore fails.
  if (!KatsCore(m_keys, m_keys + 8, m_SelectKeyRN + 4, m_ttyRnd, m_SelectKeyRN, s.b, s.b + 8)) return false;
  std::memcpy(m_kats, s.b, 16);
  m_kats_init = true;
  return true;
}

bool CSmartCardRdr::enable_sm() {
  if (m_kats_init) return true;
  // The return value is dropped on purpose: what counts is whether the session keys exist, which
  // m_kats_init records.
  SelectKey(kScKeyFile, nullptr);
  return m_kats_init;
}

bool CSmartCardRdr::SessionEncipher(uint8_t* data, size_t len) const {
  // The card applies the encrypt direction; the host sends the decrypt
  // direction.
  for (size_t off = 0; off + vq::sc::kDesBlock <= len; off += vq::sc::kDesBlock) {
    uint8_t out[8];
    if (!vq::sc::Des2Block(m_kats, m_kats + 8, data + off, out, true)) return false;
    std::memcpy(data + off, out, sizeof(out));
  }
  // Blocks are converted one by one in place, without chaining. A length of 16 gives two blocks
  // and true; 12 converts the first 8 bytes and returns false.
  return len % vq::sc::kDesBlock == 0;
}

// The MAC covers the 5 command bytes as well as the data, so an answer for one file or data unit
// does not pass for another. The MAC must directly follow the data, and the caller has to have
// checked that it arrived.
bool CSmartCardRdr::AnswerMacMatches(const uint8_t cmd[5], const uint8_t* data, size_t len) const {
  Wiped<272> buf;
  if (5 + len + vq::sc::kMacTail > sizeof(buf.b)) return false;
  std::memcpy(buf.b, cmd, 5);
  std::memcpy(buf.b + 5, data, len);
  Wiped<8> mac;
  if (!CRYCKSCore(m_kats, m_kats + 8, buf.b, 5 + len, mac.b)) return false;
  return CRYPTO_memcmp(mac.b + 5, data + len, vq::sc::kMacTail) == 0;
}

bool CSmartCardRdr::GetPinInfo(uint16_t Id, bool& smc_on, uint8_t& mmpn, uint8_t& scr, uint8_t& ucr, uint8_t& cks) {
  if (!Select(Id, false)) return false;
  const uint8_t cmd[5] = {0x80, 0xC0, 0x02, 0x05, 0x04};
  if (!Transmit(cmd, sizeof(cmd), false, CMD_NO_CHECK, 0) || AnswerLen() < 4 + 2) return false;
  const uint8_t* a = Apdu();
  smc_on = (a[0] & 0x40) != 0;
  mmpn = a[0] & 0x0F;
  uint8_t failed = 0;
  // Clears the lowest set bit on each round and so counts the set bits: 0x0B goes to 0x0A, 0x08
  // and 0, which gives 3.
  for (uint8_t bits = a[1]; bits != 0; bits = static_cast<uint8_t>(bits & (bits - 1))) ++failed;
  scr = failed;
  ucr = a[2];
  cks = a[3];
  return true;
}

bool CSmartCardRdr::LoadCardInfo() {
  const uint8_t cmd[5] = {0x80, 0xC0, 0x02, 0xA4, 0x0D};
  if (!Transmit(cmd, sizeof(cmd), false, CMD_NO_CHECK, 0) || AnswerLen() < sizeof(m_CardInfo) + 2) return false;
  std::memcpy(m_CardInfo, Apdu(), sizeof(m_CardInfo));
  // Puts the selection back on the master file, so callers can go on to select files from there.
  return Select(kScMasterFile, true);
}

// Needs the PIN file and either kind of share file. The check works by selecting, so it changes
// the current file on the card.
bool CSmartCardRdr::is_card_formatted() {
  return Select(kScPinFile, false) && (Select(kScShareFile, false) || Select(kScLegacyShareFile, false));
}

bool CSmartCardRdr::IsPIN_Locked() {
  // Unlike Select, the fourth byte is 0x00, which asks the card to return the file's description
  // for GetResponse to fetch.
  const uint8_t cmd[7] = {0x00, 0xA4, 0x02, 0x00, 0x02, Hi(kScPinFile), Lo(kScPinFile)};
  if (!Transmit(cmd, sizeof(cmd), false, CMD_CHECK_OK_EXEC, 0)) return false;
  Select_EF_Resp_t resp;
  if (!GetResponse(reinterpret_cast<uint8_t*>(&resp), sizeof(resp))) return false;
  // All three groups must reach the limit. A failed exchange above also returns false, so false
  // can mean that the state is unknown.
  return resp.Group1AC[0] >= 0xC0 && resp.Group2AC[0] >= 0xC0 && resp.Group3AC[0] >= 0xC0;
}

bool CSmartCardRdr::Verify(const char* szPin, bool bTK) {
  // Malformed text is turned away before anything is sent, so it cannot use up a try on the card.
  if (!IsScPinText(szPin)) {
    set_sc_err(0x63, 0xC0);
    return false;
  }
  bool smc_on = false;
  uint8_t mmpn = 0, scr = 0, ucr = 0, cks = 0;
  if (!GetPinInfo(kScPinFile, smc_on, mmpn, scr, ucr, cks)) return false;
  // The card's own setting decides the form: with smc_on the class byte is 0x04 and the PIN is
  // enciphered, otherwise it goes as plain text.
  const uint8_t cmd[5] = {static_cast<uint8_t>(smc_on ? 0x04 : 0x00), 0x20, 0x00,
                          static_cast<uint8_t>(bTK ? 0xFF : 0x00), 0x08};
  return TransmitSecret(cmd, reinterpret_cast<const uint8_t*>(szPin), 8, smc_on, CMD_CHECK_EXEC);
}

bool CSmartCardRdr::ChangePin(const char* szPin) {
  Wiped<16> block;
  if (!MakeScPinBlock(szPin, 0x83, 0x00, block.b)) {
    set_sc_err(0x63, 0xC0);
    return false;
  }
  // 0x83 and 0x00 are also passed to MakeScPinBlock above, so the block is built for this
  // destination; change both places together.
  const uint8_t cmd[5] = {0x04, 0xD6, 0x83, 0x00, 0x10};
  return TransmitSecret(cmd, block.b, sizeof(block.b), true, CMD_CHECK_OK_EXEC);
}

bool CSmartCardRdr::UpdateKeySmcPart(uint8_t key_sfi, uint8_t data_unit, const EFKey_t::EFKeyBlock_t& block) {
  if (data_unit % 3 != 0) return false;  // key blocks start every three data units
  const uint8_t p1 = static_cast<uint8_t>(0x80 + key_sfi);
  Wiped<16> plain;
  std::memcpy(plain.b, &block, sizeof(block));
  // The block is followed by its own destination at bytes 12 and 13 and a checksum at 14 and 15.
  // For file 6 and data unit 3 that is 0x86 and 3, the same values as in the command.
  plain.b[12] = p1;
  plain.b[13] = data_unit;
  UpdateBinSmcSum(plain.b, plain.b + 14);
  const uint8_t cmd[5] = {0x04, 0xD6, p1, data_unit, 0x10};
  return TransmitSecret(cmd, plain.b, sizeof(plain.b), true, CMD_CHECK_OK_EXEC);
}

bool CSmartCardRdr::UpdateKeySmc(uint8_t key_sfi, const EFKey_t& key, uint8_t& du) {
  if (!enable_sm()) return false;
  for (const EFKey_t::EFKeyBlock_t& block : key.block) {
    if (!UpdateKeySmcPart(key_sfi, du, block)) return false;
    // The caller's du moves on with each block, so a second key continues where the first ended:
    // units 0 and 3, then 6 and 9.
    du = static_cast<uint8_t>(du + 3);
  }
  return true;
}

// Enciphers with m_keys as it stands, before UpdateKeySmc could negotiate. The card key must
// therefore be loaded already, which a successful Verify sees to; after construction alone the
// test key is still there.
bool CSmartCardRdr::PackCSP(const scrd_csp_t& from) {
  const size_t len = from.len();
  std::memset(m_Data, 0, sizeof(m_Data));
  std::memset(m_SmcSvmk, 0, sizeof(m_SmcSvmk));
  PutLe32(m_Data, from.hdr);
  if (!vq::sc::Des2Cbc(m_keys, m_keys + 8, from.mat, len, m_Data + 4, false)) return false;
  // One block for the header plus one per 8 bytes of material: 24 bytes make 4 blocks, 56 make 8.
  // Block 5, for example, goes to key 2, slot 1.
  const size_t blocks = 1 + len / 8;
  for (size_t i = 0; i < blocks; ++i) {
    EFKey_t::EFKeyBlock_t& b = m_SmcSvmk[i / 2].block[i % 2];
    if (i == 0) {
      std::memcpy(b.mat, m_Data, 4);
    } else {
      std::memcpy(b.mat, m_Data + 4 + 8 * (i - 1), 8);
    }
    // Computed while Cks is still zero from the memset above; ReadKeyBlock clears the field in a
    // copy to repeat the same sum.
    b.Cks = CalcCheckSum(reinterpret_cast<const uint8_t*>(&b));
  }
  return true;
}

bool CSmartCardRdr::UpdateCSP(const scrd_csp_t& from) {
  if (from.len() == 0) return false;
  uint8_t du = 0;
  bool ok = PackCSP(from) && UpdateKeySmc(6, m_SmcSvmk[0], du) && UpdateKeySmc(6, m_SmcSvmk[1], du);
  if (ok && from.is_s2()) {
    // The second file is created on the first version-2 write. Later writes reuse it, and
    // m_has_svmk2 remembers that it exists.
    if (!m_has_svmk2) {
      ok = create_svmk_obj(kScShareFile2);
      if (ok) m_has_svmk2 = true;
    }
    // Data units are counted per file, so file 7 starts again at 0.
    du = 0;
    ok = ok && UpdateKeySmc(7, m_SmcSvmk[2], du) && UpdateKeySmc(7, m_SmcSvmk[3], du);
  }
  OPENSSL_cleanse(m_SmcSvmk, sizeof(m_SmcSvmk));
  OPENSSL_cleanse(m_Data, sizeof(m_Data));
  return ok;
}

CspRead CSmartCardRdr::ReadKeyBlock(uint8_t sfi, uint8_t du, EFKey_t::EFKeyBlock_t& block) {
  constexpr size_t kBlock = sizeof(EFKey_t::EFKeyBlock_t);
  const uint8_t cmd[5] = {0x04, 0xB0, static_cast<uint8_t>(0x80 + sfi), du, kBlock + vq::sc::kMacTail};
  if (!Transmit(cmd, sizeof(cmd), false, CMD_CHECK_OK_EXEC, kBlock + vq::sc::kMacTail)) return CspRead::kFailed;
  // Every block must come from the card (its MAC) unharmed (its checksum).
  if (!AnswerMacMatches(cmd, Apdu(), kBlock)) return CspRead::kFailed;
  std::memcpy(&block, Apdu(), kBlock);
  EFKey_t::EFKeyBlock_t check = block;
  check.Cks = 0;
  // The MAC has already shown that the bytes are what the card holds, so a wrong checksum means
  // that no valid record is stored, not that the read failed.
  return CalcCheckSum(reinterpret_cast<const uint8_t*>(&check)) == block.Cks ? CspRead::kOk : CspRead::kNoRecord;
}

bool CSmartCardRdr::UnpackCSP(scrd_csp_t& to, size_t blocks) {
  to.hdr = GetLe32(m_SmcSvmk[0].block[0].mat);
  const size_t len = to.len();
  // Guards against a header that promises more than was read: four blocks carry 24 bytes, too few
  // for a 56-byte type.
  if (8 * (blocks - 1) < len) return false;
  for (size_t i = 1; i < blocks; ++i) {
    std::memcpy(m_Data + 8 * (i - 1), m_SmcSvmk[i / 2].block[i % 2].mat, 8);
  }
  return vq::sc::Des2Cbc(m_keys, m_keys + 8, m_Data, len, to.mat, true);
}

CspRead CSmartCardRdr::ReadCSPChecked(scrd_csp_t& to) {
  if (!IsSmcNeeded()) return ReadCSP_NoSmc(to);
  if (!enable_sm()) return CspRead::kFailed;
  std::memset(m_SmcSvmk, 0, sizeof(m_SmcSvmk));
  CspRead result = CspRead::kOk;
  auto read_blocks = [&](uint8_t sfi, size_t first, size_t last) {
    for (size_t i = first; result == CspRead::kOk && i < last; ++i) {
      // Units restart for each file: blocks 4 to 7 are read from file 7 at units 0, 3, 6 and 9,
      // matching the order UpdateCSP writes. After the first failure the loop does nothing more.
      result = ReadKeyBlock(sfi, static_cast<uint8_t>(3 * (i - first)), m_SmcSvmk[i / 2].block[i % 2]);
    }
  };
  read_blocks(6, 0, 4);
  size_t blocks = 4;
  scrd_csp_t head{};
  head.hdr = GetLe32(m_SmcSvmk[0].block[0].mat);
  // The first file holds the header, so it must be read before the code can tell whether the
  // second file is needed.
  if (result == CspRead::kOk && !head.is_s1()) {
    blocks = 8;
    read_blocks(7, 4, 8);
  }
  if (result == CspRead::kOk && !UnpackCSP(to, blocks)) result = CspRead::kNoRecord;
  OPENSSL_cleanse(m_SmcSvmk, sizeof(m_SmcSvmk));
  OPENSSL_cleanse(m_Data, sizeof(m_Data));
  return result;
}

CspRead CSmartCardRdr::ReadCSP_NoSmc(scrd_csp_t& to) {
  constexpr size_t kBody = 28;  // header and version-1 material in clear
  const uint8_t cmd[5] = {0x04, 0xB0, 0x84, 0x00, kBody + vq::sc::kMacTail};
  // Although the data comes in clear, a session is needed, because the MAC checked below is
  // computed with its keys.
  if (!Transmit(cmd, sizeof(cmd), true, CMD_CHECK_OK_EXEC, kBody + vq::sc::kMacTail)) return CspRead::kFailed;
  if (!AnswerMacMatches(cmd, Apdu(), kBody)) return CspRead::kFailed;
  to.hdr = GetLe32(Apdu());
  // The legacy file has room for version-1 material only.
  const bool fits = !to.is_s2();
  if (fits) std::memcpy(to.mat, Apdu() + 4, to.len());
  OPENSSL_cleanse(m_cmd, sizeof(m_cmd));
  return fits ? CspRead::kOk : CspRead::kNoRecord;
}

bool CSmartCardRdr::ReadLabel(CARD_LBL_OBJ_t& lbl) {
  // 0x85 addresses the label file by its short identifier, so another file may have been selected
  // in between, as Verify does in GetLabel.
  const uint8_t cmd[5] = {0x04, 0xB0, 0x85, 0x00, sizeof(lbl.blob) + vq::sc::kMacTail};
  if (!Transmit(cmd, sizeof(cmd), true, CMD_CHECK_OK_EXEC, sizeof(lbl.blob) + vq::sc::kMacTail)) return false;
  std::memcpy(lbl.blob, Apdu(), sizeof(lbl.blob));
  return true;
}

bool CSmartCardRdr::UpdateLabel(const CARD_LBL_OBJ_t& lbl) {
  // The length byte counts the MAC tail, but the array does not hold it; send_ccid_cmd appends it.
  uint8_t cmd[5 + sizeof(lbl.blob)] = {0x04, 0xD6, 0x85, 0x00, sizeof(lbl.blob) + vq::sc::kMacTail};
  std::memcpy(cmd + 5, lbl.blob, sizeof(lbl.blob));
  return Transmit(cmd, sizeof(cmd), true, CMD_CHECK_OK, 0, true);
}

void CSmartCardRdr::ResetLabelState(CARD_LBL_OBJ_t& lbl) { std::memset(lbl.blob, 0, sizeof(lbl.blob)); }

bool CSmartCardRdr::freeze_ef(uint16_t Id, uint8_t g1, uint8_t g2, uint8_t g3) {
  // The length 0x08 is five parameter bytes plus three MAC bytes added on sending.
  const uint8_t cmd[10] = {0x84, 0x16, 0x02, 0x00, 0x08, Hi(Id), Lo(Id), g1, g2, g3};
  return Transmit(cmd, sizeof(cmd), true, CMD_CHECK_OK_EXEC, 0, true);
}

bool CSmartCardRdr::FreezeEF(uint16_t Id, const char* pin, uint8_t g1, uint8_t g2, uint8_t g3) {
  if (!freeze_ef(Id, g1, g2, g3)) return false;
  if (Id != kScPinFile || pin == nullptr) return true;
  // Freezing the PIN file ends the secure session: negotiate again and present
  // the PIN.
  freeze_ef(Id, g1, g2, g3);
  SelectKey(kScKeyFile, nullptr);
  if (!IsKatsNegotiated()) return false;
  Select(kScMasterFile, true);
  return Verify(pin, false);
}

bool CSmartCardRdr::create_svmk_obj(uint16_t Id) {
  // The length 0x0F is the twelve parameter bytes here plus the three MAC bytes added on sending.
  const uint8_t cmd[17] = {0x84, 0xE0, 0x02, 0x00, 0x0F, Hi(Id), Lo(Id), 0x29, 0x00,
                           0x00, 0x30, 0x41, 0x00, 0x41, 0x00,   0x41,   0x00};
  return Transmit(cmd, sizeof(cmd), true, CMD_CHECK_OK, 0, true);
}

bool CSmartCardRdr::mark_svmk_init(uint32_t hdr) {
  scrd_csp_t rec{};
  rec.hdr = hdr;
  // Filler that replaces the old material. The header's type decides how much is written: 24 bytes
  // for 0xEE, 56 for 0xD1.
  std::memset(rec.mat, 0x0A, sizeof(rec.mat));
  return UpdateCSP(rec);
}

// Without a second share file there is nothing more to overwrite, which counts as success.
bool CSmartCardRdr::mark_svmk_init2() { return m_has_svmk2 ? mark_svmk_init(0xD1) : true; }
