// SPDX-License-Identifier: Apache-2.0
// vor_ccid.h - one session with a smart card in the USB CCID reader:
// construction opens the reader, powers the card and accepts it only by its
// answer to reset; the methods send card commands in CCID messages, run the
// card's secure messaging and read and write the files that hold a share of
// the server master key, the label and the PIN; destruction powers the card
// off and closes the reader. Not thread-safe: the share manager serialises
// every reader object of the process.
#ifndef VQ_SMARTCARD_VOR_CCID_H
#define VQ_SMARTCARD_VOR_CCID_H

#include <cstddef>
#include <cstdint>
#include <string>

// CCID message header (bulk messages, little-endian length).
#pragma pack(push, 1)
struct CCID_MSG_HDR {
  uint8_t Type;
  uint32_t len;
  uint8_t Slot;
  uint8_t Seq;
  uint8_t sp1_or_status;
  uint8_t sp2_or_error;
  uint8_t sp3_or_sp1;
};
#pragma pack(pop)
static_assert(sizeof(CCID_MSG_HDR) == 10, "CCID_MSG_HDR is 10 bytes");

// A key block as the card keeps it, and two of them (one key entry).
struct EFKey_t {
#pragma pack(push, 1)
  struct EFKeyBlock_t {
    uint8_t Type;
    uint8_t reserved;
    uint8_t Kv;
    uint8_t Cks;
    uint8_t mat[8];
  };
#pragma pack(pop)
  EFKeyBlock_t block[2];
};
static_assert(sizeof(EFKey_t::EFKeyBlock_t) == 12, "key block is 12 bytes");
static_assert(sizeof(EFKey_t) == 24, "EFKey_t is 24 bytes");

// Card serial number (the serial file's 12 bytes).
struct EFCard_t {
  uint8_t CSN1[4];
  uint8_t CSN2[4];
  uint8_t IRN[4];
};
static_assert(sizeof(EFCard_t) == 12, "EFCard_t is 12 bytes");

// Answer to a file selection.
#pragma pack(push, 1)
struct Select_EF_Resp_t {
  uint8_t Tag;
  uint8_t Len;
  uint8_t FilePedigree;
  uint8_t FileNumber;
  uint8_t FileId[2];
  uint8_t FDB;
  uint8_t RecLen;
  uint8_t BodySize[2];
  uint8_t Group1AC[2];
  uint8_t Group2AC[2];
  uint8_t Group3AC[2];
  uint8_t RFU;
  uint8_t Checksum;
};
#pragma pack(pop)
static_assert(sizeof(Select_EF_Resp_t) == 18, "Select_EF_Resp_t is 18 bytes");

// One share as a record: header (type, position, M, N) and material.
struct scrd_csp_t {
  uint32_t hdr;
  uint8_t mat[56];

  uint8_t type() const { return static_cast<uint8_t>(hdr & 0xFF); }
  bool is_s1() const { return type() == 0xBB || type() == 0xFF || type() == 0xEE; }
  bool is_s2() const { return type() == 0xD3 || type() == 0xD2 || type() == 0xD1; }
  size_t len() const { return is_s1() ? 24 : is_s2() ? 56 : 0; }
};

// How a share record read ended: read and checked; read, but what the card
// holds is no share record (a block fails its checksum, or the legacy file
// holds a record that does not fit it); or not read (transfer, status word
// or the card's MAC).
enum class CspRead { kOk, kNoRecord, kFailed };

// The 32-byte label.
struct CARD_LBL_OBJ_t {
  uint8_t blob[32];
};

// How an answer's status word is judged.
enum ccid_cmd_check_t {
  CMD_NO_CHECK = 0,
  CMD_CHECK_OK = 1,       // SW1 0x61
  CMD_CHECK_EXEC = 2,     // SW1 0x90
  CMD_CHECK_OK_EXEC = 3,  // SW1 0x61 or 0x90
};

// Card file identifiers.
inline constexpr uint16_t kScMasterFile = 0x3F00;
inline constexpr uint16_t kScSerialDir = 0x0100;
inline constexpr uint16_t kScKeyFile = 0x3F01;
inline constexpr uint16_t kScPinFile = 0x3F03;
inline constexpr uint16_t kScLegacyShareFile = 0x3F04;
inline constexpr uint16_t kScLabelFile = 0x3F05;
inline constexpr uint16_t kScShareFile = 0x3F06;
inline constexpr uint16_t kScShareFile2 = 0x3F07;
inline constexpr uint16_t kScTestKeyId = 0xFFFF;

class CSmartCardRdr {
 public:
  explicit CSmartCardRdr(uint8_t bVoltage);
  ~CSmartCardRdr();
  CSmartCardRdr(const CSmartCardRdr&) = delete;
  CSmartCardRdr& operator=(const CSmartCardRdr&) = delete;

  bool IsReady() const { return m_ISO_Mode && m_Powered; }
  void SetRdrOff();
  int SetTimeout(int sec);
  void GetLastErr(uint8_t& sw1, uint8_t& sw2) const {
    sw1 = m_sw1;
    sw2 = m_sw2;
  }
  void ResetLastErr() {
    m_sw1 = 0x61;
    m_sw2 = 0x00;
  }
  bool IsKatsNegotiated() const { return m_kats_init; }

  // Card facts.
  int GetAtrLen() const { return m_ATR[255]; }
  const uint8_t* GetAtr() const { return m_ATR; }
  const EFCard_t& GetCSN() const { return m_CSN; }
  const char* GetCardFamily() const;
  const char* GetCardProductName() const;
  std::string GetCardOsVersion() const;
  uint8_t GetCardProgramVersion() const { return m_CardInfo[3]; }
  uint8_t GetCardChipVersion() const { return m_CardInfo[4]; }
  uint8_t GetLOCK1() const { return m_CardInfo[11]; }
  uint8_t GetLOCK2() const { return m_CardInfo[12]; }
  bool HasLegacyCard() const { return m_HasLegacyCard; }
  bool IsOEM_KeyAvailable() const { return m_keys_is_OEM; }
  bool LoadCardInfo();
  bool is_card_formatted();
  bool IsPIN_Locked();
  bool GetPinInfo(uint16_t Id, bool& smc_on, uint8_t& mmpn, uint8_t& scr, uint8_t& ucr, uint8_t& cks);

  // Card operations.
  bool Select(uint16_t Id, bool bDF);
  bool SelectKey(uint16_t Id, const char* szPath);
  bool enable_sm();
  bool Verify(const char* szPin, bool bTK);
  bool GpkVerifyCmd(const char* szPin, bool bTK) { return Verify(szPin, bTK); }
  bool ChangePin(const char* szPin);
  bool FreezeEF(uint16_t Id, const char* pin, uint8_t g1, uint8_t g2, uint8_t g3);
  bool GetResponse(uint8_t* resp, uint8_t cLen);
  bool ReadCSP(scrd_csp_t& to) { return ReadCSPChecked(to) == CspRead::kOk; }
  CspRead ReadCSPChecked(scrd_csp_t& to);
  bool UpdateCSP(const scrd_csp_t& from);
  bool UpdateKeySmc(uint8_t key_sfi, const EFKey_t& key, uint8_t& du);
  bool UpdateKeySmcPart(uint8_t key_sfi, uint8_t data_unit, const EFKey_t::EFKeyBlock_t& block);
  bool ReadLabel(CARD_LBL_OBJ_t& lbl);
  bool UpdateLabel(const CARD_LBL_OBJ_t& lbl);
  bool mark_svmk_init(uint32_t hdr);
  bool mark_svmk_init2();
  static void ResetLabelState(CARD_LBL_OBJ_t& lbl);

 private:
  static constexpr size_t kMsgSize = 548;
  static constexpr size_t kHdrSize = sizeof(CCID_MSG_HDR);

  uint8_t* Apdu() { return m_cmd + kHdrSize; }
  // Bytes of answer data (after the CCID header) of the last exchange.
  size_t AnswerLen() const { return m_answer_len; }
  bool start_ccid_cmd(uint8_t type, uint32_t len, bool sm);
  bool send_ccid_cmd(ccid_cmd_check_t check, size_t off, bool cks);
  // One card command in a transfer block: the n APDU bytes (header and data),
  // then the 3 MAC bytes when cks; the answer is judged at data byte off.
  bool Transmit(const uint8_t* apdu, size_t n, bool sm, ccid_cmd_check_t check, size_t off, bool cks = false);
  // A command carrying n secret data bytes after its 5-byte header, under
  // secure messaging: enciphered when encipher; the message buffer is wiped.
  bool TransmitSecret(const uint8_t head[5], const uint8_t* data, size_t n, bool encipher, ccid_cmd_check_t check);
  bool Send_CCID_Frame(size_t len);
  bool PowerOff();
  bool PowerOn(uint8_t voltage);
  bool AcceptAtr() const;
  void CloseReader(bool power_off);
  bool GetCardSerialNumber();
  bool Kats();
  bool Fallback2GemplusTpOEM();
  bool LoadedGemplusTpOEM() const;
  bool ValidateAndSetupTpOEM();
  bool IsSmcNeeded() const { return m_keys_is_OEM || !m_HasLegacyCard; }
  void set_sc_err(uint8_t sw1, uint8_t sw2) {
    m_sw1 = sw1;
    m_sw2 = sw2;
  }
  bool SessionEncipher(uint8_t* data, size_t len) const;
  bool AnswerMacMatches(const uint8_t cmd[5], const uint8_t* data, size_t len) const;
  bool PackCSP(const scrd_csp_t& from);
  bool UnpackCSP(scrd_csp_t& to, size_t blocks);
  CspRead ReadKeyBlock(uint8_t sfi, uint8_t du, EFKey_t::EFKeyBlock_t& block);
  CspRead ReadCSP_NoSmc(scrd_csp_t& to);
  bool freeze_ef(uint16_t Id, uint8_t g1, uint8_t g2, uint8_t g3);
  bool create_svmk_obj(uint16_t Id);

  bool m_Powered = false;
  uint8_t m_Seq = 0;
  uint8_t m_ATR[256] = {};
  uint8_t m_cmd[kMsgSize] = {};
  CCID_MSG_HDR* m_pHdr = nullptr;
  bool m_ISO_Mode = false;
  size_t m_answer_len = 0;
  uint8_t m_SelectKeyRN[12] = {};
  uint8_t m_ttyRnd[8] = {};
  bool m_keys_is_OEM = false;
  uint8_t m_keys[16] = {};  // transport key in use (two DES keys)
  bool m_kats_init = false;
  uint8_t m_kats[16] = {};  // session keys
  uint8_t m_CardInfo[13] = {};
  uint8_t m_Data[128] = {};
  EFKey_t m_SmcSvmk[4] = {};
  EFCard_t m_CSN = {};
  bool m_HasLegacyCard = false;
  bool m_has_svmk2 = false;
  uint8_t m_sw1 = 0x61;
  uint8_t m_sw2 = 0x00;
};

#endif  // VQ_SMARTCARD_VOR_CCID_H
