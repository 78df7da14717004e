// SPDX-License-Identifier: Apache-2.0
// Key components and custodian ceremonies.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console_io.h"
#include "held_step.h"
#include "screens/keys/key_attributes.h"
#include "screens/payment_screen.h"
#include "screens/screens.h"
#include "vq_alg_helper.h"
#include "helpers/vq_client_helper_kcv.h"
#include "vq_client_helper_keys.h"
#include "helpers/vq_client_helper_params.h"
#include "vq_secure.h"

namespace {

// Moves symmetric keys in and out of the HSM as three components, each with a check value so that
// a custodian's typing can be verified. Export fetches all parts in one call and shows them screen
// by screen; direct import collects the parts in one session and sends them as one record. In the
// distributed ceremony each custodian stores a part in an own partition and grants the assembling
// partition read access, after which the assembler merges the parts by reference. Records that
// hold components live in Wiped objects, and GetKeyPart is the common entry point for typed
// components.
constexpr size_t kPartitionLen = 17;
constexpr size_t kPartNameLen = 33;
// Also sizes kPartRefLen: 16 characters of partition, a slash and 32 of part name make 49, plus
// the terminator.
constexpr size_t kPartRefLen = 50;
constexpr DWORD kClearKeyBlob = 4;
constexpr DWORD kX924PartAttributes = 0x1a000000;  // usage profile EFT_X9_24_PART, not exportable
// The object-permission bits of an access word; the custodian's grant clears them before it sets
// the read bit.
constexpr DWORD kGrantClearedBits = 0x40F;
constexpr DWORD kGrantReadBit = 0x2;
// Check value length used by GetKeyPart when the caller wants no copy: 3 bytes, typed as 6
// hexadecimal characters.
constexpr size_t kScratchKcvLen = 3;

const char* const kExportWarning[] = {"Warning",
                                      "\n",
                                      "This export procedure will generate three components of the key and the",
                                      "key check values (not actually three parts of the clear text key).",
                                      "It is strongly recommended to designate three different custodians",
                                      "to hold the key components and allow each custodian know only",
                                      "the proper component.",
                                      ""};
const char* const kImportWarning[] = {"Warning",
                                      "\n",
                                      "This import procedure will receive three components of the key and",
                                      "the key check values. It is strongly recommended that each custodian",
                                      "enter the respective component and key check value separately and",
                                      "isolated of the others.",
                                      "The screen will reset after each component in order to not show",
                                      "the entered material to the next custodian.",
                                      ""};
const char* const kCustodianWarning[] = {"Warning",
                                         "\n",
                                         "By selecting a Key Assembly Partition, you are granting it read access",
                                         "to the cryptographic objects in your partition.",
                                         ""};
const char* const kAssemblyWarning[] = {"Warning",
                                        "\n",
                                        "For key assembly, it is necessary that all custodians have indicated",
                                        "this partition as the Key Assembly Partition during parts import.",
                                        ""};

void Err(const char* text) { fprintf(stderr, "\n%s\n", text); }
void Out(const char* text) { printf("\n%s\n", text); }

// Wipes a record of key material when the screen ends, however it ends.
template <class T>
class Wiped {
 public:
  // Zeroes the raw bytes, so T has to be plain data without constructors or pointers it owns.
  // Callers also rely on the zeros: a part nobody enters stays zero.
  Wiped() { memset(&value_, 0, sizeof(value_)); }
  ~Wiped() { vq::SecureZero(&value_, sizeof(value_)); }
  // Copying is barred so that the key material is not duplicated by accident.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  T& operator*() { return value_; }
  T* operator->() { return &value_; }
  T* Get() { return &value_; }

 private:
  T value_;
};

// DES (1), 3DES with 112 or 168 bits (2, 3) and AES with 128, 192 or 256 bits (7, 8, 9). The
// largest component is therefore 32 bytes, which the buffer in ImportKeyPartAsCustodian counts on.
bool IsComponentAlg(int alg) {
  return alg == 1 || alg == 2 || alg == 3 || alg == 7 || alg == 8 || alg == 9;
}

// Makes a second copy of the data on the heap; a caller that passes key material has to wipe the
// vector itself.
std::vector<uint8_t> Bytes(const BYTE* data, size_t len) { return std::vector<uint8_t>(data, data + len); }

void PrintHex(const BYTE* data, size_t len) {
  for (size_t i = 0; i < len; ++i) printf("%02X", data[i]);
}

void PrintKeyLines(const char* name, DWORD flags) {
  printf("%-25s%s\n", "Key Name (HSM): ", name);
  PrintExportableLine(flags);
}

void NewScreen(SMenuOption* option) { PrintNewScreenWithSubTitle(option); }

// Check value preset for a third component left at zero. It is what lets a two-part import send
// the same three-part record.
void SetZeroedDESKeyKCV(BYTE* kcv) {
  kcv[0] = 0x8C;
  kcv[1] = 0xA6;
  kcv[2] = 0x4D;
}

// Returns 0 once a format is chosen and otherwise the menu's exit code, in which case cmac is left
// as the caller set it.
int GetKCVTypeOption(bool& cmac) {
  static const OptionList<int> kList = {{"KCV", 0}, {"CMAC", 1}};
  int value = 0;
  int code = 0;
  if (!ChooseOrExit("Check value format", kList, &value, &code)) return code;
  cmac = value == 1;
  return 0;
}

// ---- screens of one component ------------------------------------------------
int ShowKeyPart(SMenuOption* option, int part, int alg, const BYTE* component, const BYTE* kcv, size_t kcv_len,
                const char* name, DWORD flags) {
  // The part fields are passed as bare pointers, so the number of bytes to print comes from the
  // algorithm. An algorithm without a size ends the export before anything is shown.
  const DWORD size = GetKeySize(static_cast<DWORD>(alg));
  if (size == 0) return 1;
  NewScreen(option);
  PrintKeyLines(name, flags);
  printf("%s %d:\n\n", "Key material Part", part);
  PrintHex(component, size);
  printf("\n\n%s:\n\n", "Key Check Value");
  PrintHex(kcv, kcv_len);
  printf("\n");
  return 0;
}

// Besides confirming the part, this new screen replaces the one with the component on it before
// the next custodian steps up.
void ShowPartSplashScreen(SMenuOption* option, int part, const char* name, DWORD flags) {
  NewScreen(option);
  PrintKeyLines(name, flags);
  printf("\n%s %d %s\n\n", "Part", part, "exported successfully.");
}

void ShowMasterCheckValue(SMenuOption* option, const BYTE* kcv, size_t len, const char* name, DWORD flags) {
  NewScreen(option);
  PrintKeyLines(name, flags);
  printf("\n%s:\n\n", "Final Key Check Value");
  PrintHex(kcv, len);
  printf("\n");
}

// Reads one component and its check value and compares them locally, with three tries. Part 0
// means an unnumbered part, as in the custodian's own import. On success the component is left in
// the caller's buffer, which must hold the key size of alg; the caller is the one to wipe it.
int GetKeyPart(SMenuOption* option, int part, int alg, BYTE* component, BYTE* kcv_out, size_t kcv_len,
               const char* name, DWORD flags, bool cmac, bool no_new_screen) {
  if (!IsComponentAlg(alg)) return 1;
  const size_t size = GetKeySize(static_cast<DWORD>(alg));
  if (!no_new_screen) NewScreen(option);
  PrintKeyLines(name, flags);
  BYTE scratch[kScratchKcvLen] = {};
  // A caller that passes no buffer, as the AES import does, still gets the check; the value typed
  // then goes to scratch and is dropped.
  BYTE* kcv = (kcv_out != nullptr && kcv_len > 0) ? kcv_out : scratch;
  const size_t want = (kcv_out != nullptr && kcv_len > 0) ? kcv_len : kScratchKcvLen;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    char prompt[128];
    if (part > 0) {
      // Two characters are asked per byte, so a 16-byte component needs 32 and a 32-byte one 64.
      snprintf(prompt, sizeof(prompt), "%s %d (%d %s):\n\n", "Key material Part", part, static_cast<int>(size * 2),
               "hexadecimal characters");
    } else {
      snprintf(prompt, sizeof(prompt), "%s (%d %s):\n\n", "Key material Part", static_cast<int>(size * 2),
               "hexadecimal characters");
    }
    if (AskHexSecretExactOrCancel(prompt, component, size) != 0) return 1;
    snprintf(prompt, sizeof(prompt), "\n%s (%d %s):\n\n", "Key Check Value", static_cast<int>(want * 2),
             "hexadecimal characters");
    if (AskHexExactOrCancel(prompt, kcv, want) != 0) {
      // The component was already accepted at this point, so cancelling at the check value must
      // not leave it in the caller's buffer.
      memset(component, 0, size);
      return 1;
    }
    int rv = 0;
    std::vector<uint8_t> key = Bytes(component, size);
    // Done without the HSM, so a typing error shows up while the custodian who holds the paper is
    // still at the console.
    const bool match = CheckKcvOffline(alg, cmac ? 2 : 1, key, kcv, rv);
    // The comparison needed a vector copy of the component; it is wiped whether or not the values
    // matched.
    vq::SecureZero(key.data(), key.size());
    if (match) {
      if (part > 0) {
        printf("\n\n%s %d %s.\n", "Key material Part", part, "entered ok");
      } else {
        printf("\n\n%s %s.\n", "Key material Part", "entered ok");
      }
      vq::SecureZero(scratch, sizeof(scratch));
      return 0;
    }
    // After the third mismatch the component is cleared and the import ends. Earlier mismatches
    // ask for both values again, since either may have been mistyped.
    if (attempt == 3) {
      memset(component, 0, size);
      Err("Key and Check Value doesn't match.");
      return 1;
    }
    Err("Key and Check Value doesn't match. Please try again...");
  }
  // Not reached: the third pass returns on a match as well as on a mismatch.
  return 1;
}

// The value is only collected here. It travels in the import record as the check value of the
// whole key, whereas GetKeyPart has checked each part on its own.
int GetMasterCheckValue(SMenuOption* option, BYTE* kcv, size_t len, const char* name, DWORD flags) {
  NewScreen(option);
  PrintKeyLines(name, flags);
  char prompt[128];
  snprintf(prompt, sizeof(prompt), "\n%s (%d %s):\n\n", "Final Key Check Value", static_cast<int>(len * 2),
           "hexadecimal characters");
  if (AskHexExactOrCancel(prompt, kcv, len) != 0) return 1;
  return 0;
}

// ---- export -------------------------------------------------------------------
int GetKeyPartsInfo(HSESSIONCTX session, char* name, int& alg, DWORD& flags) {
  // The caller's buffer must have kKeyIdBufLen bytes, because a bare pointer carries no size.
  if (AskName("Key name (HSM): ", name, kKeyIdBufLen) != 0) return 1;
  ScopedKey key;
  int rv = DGetUserKey(session, name, 0, key.Out());
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return rv;
  }
  alg = static_cast<int>(GetKeyAlgId(key.Get(), rv));
  // Read only if the algorithm was obtained, so that the single error line below reports the first
  // failure and its code.
  if (rv == 0) flags = GetKeyFlags(key.Get(), rv);
  if (rv != 0) PrintLibErrorLine("Error recovering key param.", rv);
  return rv;
}

// Each part gets two pauses: one while the component is visible, one on the neutral screen after
// it. The first lets a custodian finish copying; the second lets custodians change places with no
// material on display. The final check value belongs to the whole key and comes last.
int PrintKeyParts(SMenuOption* option, int alg, const char* name, DWORD flags, size_t kcv_len,
                  const BYTE* const components[3], const BYTE* const kcvs[3], const BYTE* master_kcv) {
  for (int i = 0; i < 3; ++i) {
    int rv = ShowKeyPart(option, i + 1, alg, components[i], kcvs[i], kcv_len, name, flags);
    if (rv != 0) return rv;
    EnterToContinue();
    ShowPartSplashScreen(option, i + 1, name, flags);
    EnterToContinue();
  }
  ShowMasterCheckValue(option, master_kcv, kcv_len, name, flags);
  return 0;
}

// Returns true when the export has to stop. The exportable line is printed in both cases; bit 0x1
// of the flags is what permits the export.
bool RefuseNotExportable(DWORD flags) {
  PrintExportableLine(flags);
  if (flags & 0x1) return false;
  Err("Key is not exportable!");
  return true;
}

int Export3DesParts(HSESSIONCTX session, SMenuOption* option, const char* name, int alg, DWORD flags) {
  const bool jcb = YesNoPostfixed("Use JCB format", 0) == 1;
  // Without this test, an ended input would pass as the default answer, not JCB, and the export
  // would go on.
  if (CancelledAtEndOfInput()) return 1;
  if (RefuseNotExportable(flags)) return 1;
  Wiped<EFT_FULL_CKS_KEY_PARTS> record;  // the larger of the two layouts
  int out_alg = alg, out_size = 0;
  int rv = DEFTExportZPK(session, name, &out_alg, &out_size, record.Get(), jcb ? 1 : 0);
  if (rv != 0) {
    PrintLibErrorLine("Error exporting key.", rv);
    return rv;
  }
  // Holds the console before the first component appears, so that the first custodian can be in
  // place.
  EnterToContinue();
  if (jcb) {
    const EFT_FULL_CKS_KEY_PARTS& p = *record;
    const BYTE* const parts[3] = {p.pbKeyPart1, p.pbKeyPart2, p.pbKeyPart3};
    const BYTE* const kcvs[3] = {p.pbKeyPart1Checksum, p.pbKeyPart2Checksum, p.pbKeyPart3Checksum};
    // The pointers lead into record, which is wiped when this function returns, so all the
    // printing has to happen inside this call.
    return PrintKeyParts(option, alg, name, flags, EFT_FULL_KCV_LEN, parts, kcvs, p.pbMKCheckSum);
  }
  // Without the JCB flag the same buffer is filled in the other layout, with EFT_KCV_LEN check
  // values; mixing the two up would print bytes of the wrong fields.
  const EFT_VISA_KEY_PARTS* p = reinterpret_cast<const EFT_VISA_KEY_PARTS*>(record.Get());
  const BYTE* const parts[3] = {p->pbKeyPart1, p->pbKeyPart2, p->pbKeyPart3};
  const BYTE* const kcvs[3] = {p->pbKeyPart1Checksum, p->pbKeyPart2Checksum, p->pbKeyPart3Checksum};
  return PrintKeyParts(option, alg, name, flags, EFT_KCV_LEN, parts, kcvs, p->pbMKCheckSum);
}

// Unlike the 3DES export, the check values of the single parts are calculated here from the
// components; the record supplies the parts and the check value of the whole key.
int ExportAesParts(HSESSIONCTX session, SMenuOption* option, const char* name, int alg, DWORD flags) {
  if (RefuseNotExportable(flags)) return 1;
  bool cmac = false;
  int rv = GetKCVTypeOption(cmac);
  if (rv != 0) return rv;
  // The same type goes to the HSM and to the local calculation, so that the part values and the
  // final value are of one format.
  const DWORD type = cmac ? EFT_KCV_TYPE_CMAC : EFT_KCV_TYPE_ECB;
  Wiped<EFT_AES_KEY_PARTS> record;
  rv = DEFTExportAESKeyParts(session, static_cast<BYTE>(type), name, record.Get(), 0);
  if (rv != 0) {
    PrintLibErrorLine("Error exporting key.", rv);
    return rv;
  }
  EnterToContinue();
  const size_t size = GetKeySize(static_cast<DWORD>(alg));
  const BYTE* const parts[3] = {record->pbKeyPart1, record->pbKeyPart2, record->pbKeyPart3};
  BYTE kcvs[3][EFT_KCV_LEN] = {};
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> key = Bytes(parts[i], size);
    std::vector<uint8_t> kcv = GenKcvOffline(alg, type, key, rv);
    // Wiped before the result is tested, so that the error return leaves no copy of the component
    // behind.
    vq::SecureZero(key.data(), key.size());
    // The length test protects the memcpy below. A short value with rv 0 is turned into 1, so that
    // it cannot pass for success.
    if (rv != 0 || kcv.size() < EFT_KCV_LEN) {
      PrintLibErrorLine("Error exporting key.", rv);
      return rv != 0 ? rv : 1;
    }
    memcpy(kcvs[i], kcv.data(), EFT_KCV_LEN);
  }
  const BYTE* const kcv_rows[3] = {kcvs[0], kcvs[1], kcvs[2]};
  return PrintKeyParts(option, alg, name, flags, EFT_KCV_LEN, parts, kcv_rows, record->pbMKCheckSum);
}

// Picks the export by the algorithm the HSM reports for the key, not by asking the operator.
// Anything but DES, 3DES or AES is refused.
int ShowVISAKeyParts(HSESSIONCTX session, SMenuOption* option) {
  NewScreen(option);
  PrintFrameMsg('*', kExportWarning);
  printf("\n\n");
  char name[kKeyIdBufLen] = {};
  int alg = 0;
  DWORD flags = 0;
  int rv = GetKeyPartsInfo(session, name, alg, flags);
  if (rv != 0) return rv;
  if (alg == 1 || alg == 2 || alg == 3) return Export3DesParts(session, option, name, alg, flags);
  if (IsAESKey(alg)) return ExportAesParts(session, option, name, alg, flags);
  Err("Error invalid key.");
  return 1;
}

// ---- import in one session ---------------------------------------------------------
int ImportVisaParts(HSESSIONCTX session, SMenuOption* option, bool tdes, bool two_parts) {
  Wiped<EFT_VISA_KEY_PARTS> parts;
  // Set before any entry: with two parts, component 3 keeps its zeros and this value; with three,
  // GetKeyPart overwrites both.
  SetZeroedDESKeyKCV(parts->pbKeyPart3Checksum);
  NewScreen(option);
  PrintFrameMsg('*', kImportWarning);
  printf("\n\n");
  char name[kKeyIdBufLen] = {};
  if (AskName("Key Name (HSM): ", name, sizeof(name)) != 0) return 1;
  // Single DES unless the size menu below changes it: its choice 1 gives algorithm 2 (112 bits),
  // choice 2 gives algorithm 3 (168 bits).
  int alg = 1;
  if (tdes) {
    FlushConsoleInput();
    printf("%s: \n", "Size (bits)");
    printf(" 1 - 112\n 2 - 168\n");
    printf("%s: ", "Option");
    int choice = 0;
    if (ChooseOption(1, 2, &choice) != 0) return 5;
    alg = choice == 1 ? 2 : 3;
  }
  PrintExportableLine(0);
  BYTE* const fields[3] = {parts->pbKeyPart1, parts->pbKeyPart2, parts->pbKeyPart3};
  BYTE* const kcvs[3] = {parts->pbKeyPart1Checksum, parts->pbKeyPart2Checksum, parts->pbKeyPart3Checksum};
  // With two parts the loop fills indexes 0 and 1 and leaves the third pair as preset.
  const int count = two_parts ? 2 : 3;
  for (int i = 0; i < count; ++i) {
    // The pause comes before the screen is reset for the next custodian, so the "entered ok" line
    // can be read first.
    EnterToContinue();
    // The connection is probed after each pause, as a change of custodians can take a long time,
    // and before the next one starts typing.
    ProbeHSMConnection(session);
    int rv = GetKeyPart(option, i + 1, alg, fields[i], kcvs[i], EFT_KCV_LEN, name, 0, false, false);
    if (rv != 0) return rv;
  }
  EnterToContinue();
  ProbeHSMConnection(session);
  int rv = GetMasterCheckValue(option, parts->pbMKCheckSum, EFT_KCV_LEN, name, 0);
  if (rv != 0) return rv;
  // The key name is put into the text beforehand because it must be ready if the console ends
  // while the call is still unanswered.
  HeldStep step(std::string("Key '") + name +
                "' may have been imported: the console was ended before the HSM answered. Check the object list.");
  rv = step.Run([&] { return DEFTImportKey(session, name, alg, parts.Get(), 0); });
  if (rv != 0) {
    PrintLibErrorLine("Error importing key.", rv);
    PrintMayHaveLine(rv, "Key", name,
        "may have been imported: the connection ended before the HSM answered. Check the object list.");
    return rv;
  }
  Out("Key imported successfully.");
  // Its result is not used: the key is already imported, and a failure to show its attributes does
  // not undo that.
  PrintKeyStatusFromKeyid(session, name);
  return 0;
}

int GetAESKeyParts(HSESSIONCTX session, SMenuOption* option) {
  Wiped<EFT_AES_KEY_PARTS_DATA> data;
  NewScreen(option);
  PrintFrameMsg('*', kImportWarning);
  printf("\n\n");
  char name[kKeyIdBufLen] = {};
  if (AskName("Key Name (HSM): ", name, sizeof(name)) != 0) return 1;
  // Maps the sizes to the algorithm ids 7, 8 and 9, which also fix how many characters each
  // custodian is asked for.
  static const OptionList<int> kSizes = {{"128", 7}, {"192", 8}, {"256", 9}};
  int alg = 0;
  int code = 0;
  if (!ChooseOrExit("Size (bits)", kSizes, &alg, &code)) return code;
  DWORD attributes = 0;
  // Attributes are settled before the first component is typed, so that leaving this menu costs no
  // custodian any work.
  if (!GetKeyAttributeFlags(&attributes, alg)) return 1;
  data->dwAttributes = attributes;
  bool cmac = false;
  int rv = GetKCVTypeOption(cmac);
  if (rv != 0) return rv;
  BYTE* const fields[3] = {data->stParts.pbKeyPart1, data->stParts.pbKeyPart2, data->stParts.pbKeyPart3};
  for (int i = 0; i < 3; ++i) {
    EnterToContinue();
    ProbeHSMConnection(session);
    // No check value is kept for the parts: each is compared on entry, and the import data is
    // given just the one for the whole key.
    rv = GetKeyPart(option, i + 1, alg, fields[i], nullptr, 0, name, attributes, cmac, false);
    if (rv != 0) return rv;
  }
  EnterToContinue();
  ProbeHSMConnection(session);
  rv = GetMasterCheckValue(option, data->stParts.pbMKCheckSum, EFT_KCV_LEN, name, attributes);
  if (rv != 0) return rv;
  HeldStep step(std::string("Key '") + name +
                "' may have been imported: the console was ended before the HSM answered. Check the object list.");
  // The flag tells the HSM which format the final check value has. It must follow the same choice
  // used for the parts, or a correct value would be judged by the wrong method.
  rv = step.Run([&] { return DEFTImportKey(session, name, alg, data.Get(), cmac ? EFT_AES_IMPORT_CMAC_KCV : 0); });
  if (rv != 0) {
    PrintLibErrorLine("Error importing key.", rv);
    PrintMayHaveLine(rv, "Key", name,
        "may have been imported: the connection ended before the HSM answered. Check the object list.");
    return rv;
  }
  Out("Key imported successfully.");
  PrintKeyStatusFromKeyid(session, name);
  return 0;
}

// ---- distributed ceremony ----------------------------------------------------------
int AskField(const char* prompt, char* out, size_t size) { return AskName(prompt, out, size); }

// Opens each part by its "partition/part" reference and compares the algorithms with that of the
// first. This also shows, before the merge, whether every part can be opened from this partition.
// On a difference all parts are listed with their algorithm, so that the odd one can be found.
bool CheckPartsAlgMatch(HSESSIONCTX session, char refs[3][kPartRefLen], int count) {
  DWORD algs[3] = {};
  for (int i = 0; i < count; ++i) {
    // Declared inside the loop, so each key handle is released before the next part is opened.
    ScopedKey key;
    int rv = DGetUserKey(session, refs[i], 0, key.Out());
    if (rv != 0) {
      PrintLibErrorLine("Error accessing key.", rv);
      return false;
    }
    DWORD len = sizeof(algs[i]);
    rv = DGetKeyParam(key.Get(), DKP_ALGID, reinterpret_cast<BYTE*>(&algs[i]), &len, 0);
    if (rv != 0) {
      PrintLibErrorLine("Error recovering key param.", rv);
      return false;
    }
  }
  bool same = true;
  for (int i = 1; i < count; ++i) same = same && algs[i] == algs[0];
  if (same) return true;
  PrintLibErrorLine("Error: key parts have different algorithms:");
  for (int i = 0; i < count; ++i) {
    fprintf(stderr, "  Part %d (%s): %s\n", i + 1, refs[i], alg_helper::ObjAlgId2String(static_cast<int>(algs[i])).c_str());
  }
  fprintf(stderr, "\n");
  return false;
}

}  // namespace

int ImportKeyByParts(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  static const OptionList<int> kList = {{"DES", 0}, {"3DES", 1}, {"AES", 2}};
  int choice = 0;
  int code = 0;
  if (!ChooseOrExit("Option", kList, &choice, &code)) return code;
  if (choice == 2) return GetAESKeyParts(session, option);
  // Asked for DES and 3DES alone; the AES path has left above and takes three parts every time.
  const bool two_parts = YesNo("Use 2 parts (y/[n]):", 0) == 1;
  return ImportVisaParts(session, option, choice == 1, two_parts);
}

// Stores one component in the custodian's own partition and lets the assembling partition read it.
// These are two separate HSM calls, so most of the code deals with the state between them: if the
// grant fails, the part is removed again, and if even that is uncertain, the message says what may
// remain.
int ImportKeyPartAsCustodian(HSESSIONCTX session, SMenuOption* option) {
  NewScreen(option);
  PrintFrameMsg('*', kCustodianWarning);
  printf("\n");
  char partition[kPartitionLen] = {};
  if (AskField("Key Assembly Partition: ", partition, sizeof(partition)) != 0) return 1;
  char part_name[kPartNameLen] = {};
  if (AskField("Part Name (HSM): ", part_name, sizeof(part_name)) != 0) return 1;
  int alg = 0;
  if (!GetEFTKeyAlg(&alg)) return 5;
  PrintExportableLine(0);
  // 32 bytes hold the longest component, that of a 256-bit AES key.
  Wiped<BYTE[32]> component;
  BYTE kcv[EFT_KCV_LEN] = {};
  // Part 0 leaves the number out of the prompts, and the last argument keeps the current screen
  // with the custodian warning on it.
  int rv = GetKeyPart(option, 0, alg, *component, kcv, sizeof(kcv), part_name, 0, false, true);
  if (rv != 0) return rv;
  ProbeHSMConnection(session);
  // Without the partition's current word the grant would replace its
  // permissions with the read bit alone: it is read before the part is
  // written, so that a refusal leaves nothing behind.
  USER_INFO info;
  memset(&info, 0, sizeof(info));
  // The name has at most 16 characters, as AskName refuses longer ones; the memset above supplies
  // the terminator.
  memcpy(info.szUserId, partition, strlen(partition));
  DWORD mask = 0;
  rv = DGetUserAcl(session, partition, &mask);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving user acl.", rv);
    return rv;
  }
  // From the import to the grant's last answer an ending signal waits: the
  // part is left granted or taken back, and said, first.
  // A second signal ends the console at once, whatever the HSM does: it
  // says first what may exist at that step.
  SaidIfEndedBySignal words;
  const std::string what = std::string("\nKey part '") + part_name + "' ";
  // Set before the signals are held, so that there is no moment in which the import runs without a
  // text to say. It is replaced at each later step, as what may exist on the HSM changes.
  words.Set(what + "may have been imported: the console was ended before the HSM answered. Check the object list.\n");
  EndingSignalsHeld held;
  {
    // The inner block releases the handle of the new part before the grant and, above all, before
    // a possible removal of the same object.
    ScopedKey part;
    rv = DImportKey(session, part_name, nullptr, kClearKeyBlob, alg, kX924PartAttributes, *component,
                    GetKeySize(static_cast<DWORD>(alg)), part.Out());
    if (rv != 0) {
      PrintLibErrorLine("Error importing key.", rv);
      PrintMayHaveLine(rv, "Key part", part_name,
          "may have been imported: the connection ended before the HSM answered. Check the object list.");
      return rv;
    }
  }
  // With mask 0x1409, clearing 0x40F leaves 0x1000 and the read bit makes it 0x1002. Permissions
  // outside the group are kept; create, delete and update within it are not.
  info.dwAuthMask = (mask & ~kGrantClearedBits) | kGrantReadBit;
  words.Set(what + "now exists in your partition; the console was ended before the HSM answered whether partition " +
            partition + " was granted read access.\n");
  // A signal that came during the import takes effect here: the grant is skipped, and rv 1 leads
  // into the removal below.
  if (held.Arrived() != 0) {
    rv = 1;
    PrintLibErrorLine("The console was interrupted before the read access was granted.");
  } else {
    rv = DSetUserParam(session, UP_AUTH_MASK, reinterpret_cast<BYTE*>(&info), sizeof(info), 0);
    if (rv != 0) PrintLibErrorLine("Error adding permission.", rv);
  }
  if (rv != 0) {
    // A part the assembler cannot read serves no one: it is taken back.
    words.Set(what + "may still exist in your partition, and partition " + partition +
              " was not granted read access: the console was ended before the HSM answered its removal. Check the "
              "object list.\n");
    // A negative code means that the connection is gone, so a removal is not even tried and the
    // code is carried over. A positive one means that the HSM can still be asked.
    const int undo = rv < 0 ? rv : DRemoveObj(session, part_name);
    if (undo == 0) {
      fprintf(stderr, "\n%s '%s' %s\n", "Key part", part_name, "was removed again: nothing was imported.");
    } else if (rv < 0) {
      // With the answer lost, the grant may or may not have taken effect, so the message claims
      // neither.
      fprintf(stderr, "\n%s '%s' %s %s %s\n", "Key part", part_name,
              "now exists in your partition; the connection ended before the HSM answered whether partition",
              partition, "was granted read access.");
    } else {
      fprintf(stderr, "\n%s '%s' %s, %s %s %s %s (%d)\n", "Key part", part_name,
              undo < 0 ? "may still exist in your partition" : "now exists in your partition", "and partition",
              partition, "was not granted read access. Removing the part failed:", GetErrorString(undo), undo);
    }
    // A removal whose answer was lost ends the session like any lost answer.
    return undo < 0 ? undo : rv;
  }
  Out("Key part imported successfully as X9.24 custodian component.");
  printf("\n%s%s%s\n", "Partition ", partition, " has been granted read access to the objects in your partition.");
  return 0;
}

// Builds the key from parts that stay in the custodians' partitions: only references, the new
// key's name and the expected check value are sent. Each custodian must have imported a part and
// granted this partition read access beforehand.
int AssembleKeyFromParts(HSESSIONCTX session, SMenuOption* option) {
  NewScreen(option);
  PrintFrameMsg('*', kAssemblyWarning);
  printf("\n");
  char name[kKeyIdBufLen] = {};
  if (AskName("Key Name (HSM): ", name, sizeof(name)) != 0) return 1;
  FlushConsoleInput();
  printf("%s", "Number of parts (2/[3]):");
  fflush(stdout);
  int count = 3;
  // ENTER takes the default; a refused answer ends the assembly, never
  // replaced by the default.
  const int counted = ReadOption(2, 3, &count);
  if (counted == 2) return 1;
  if (counted == 1) {
    // An empty line and an ended input both give 1; only the former may stand for the default of
    // three parts.
    if (ConsoleInputEnded()) {
      Err(kOperationCancelled);
      return 1;
    }
    count = 3;
  }
  char refs[3][kPartRefLen] = {};
  for (int i = 0; i < count; ++i) {
    char prompt[32];
    snprintf(prompt, sizeof(prompt), "%s%d: ", "Custodian ", i + 1);
    char custodian[kPartitionLen] = {};
    if (AskField(prompt, custodian, sizeof(custodian)) != 0) return 1;
    snprintf(prompt, sizeof(prompt), "Part %d%s", i + 1, " Id: ");
    char part[kPartNameLen] = {};
    if (AskField(prompt, part, sizeof(part)) != 0) return 1;
    // With the present sizes the longest reference, 16 + 1 + 32 = 49 characters, just fits. The
    // test keeps a cut reference from naming another object should a field grow.
    if (snprintf(refs[i], kPartRefLen, "%s/%s", custodian, part) >= static_cast<int>(kPartRefLen)) {
      RefuseTooLong(kPartRefLen - 1);
      return 1;
    }
  }
  ProbeHSMConnection(session);
  // Comes before the check value is asked, so a wrong reference is found without further typing.
  if (!CheckPartsAlgMatch(session, refs, count)) return 1;
  BYTE kcv[EFT_KCV_LEN] = {};
  char prompt[96];
  // The 6 is written out, while the read below takes sizeof(kcv) bytes; a change of EFT_KCV_LEN
  // has to be repeated here.
  snprintf(prompt, sizeof(prompt), "\n%s (%d %s):\n\n", "Expected KCV", 6, "hexadecimal characters");
  if (AskHexExactOrCancel(prompt, kcv, sizeof(kcv)) != 0) return 1;
  ProbeHSMConnection(session);
  HeldStep step(std::string("Key '") + name +
                "' may have been assembled: the console was ended before the HSM answered. Check the object list.");
  int rv = step.Run([&] {
    // For two parts the third reference is null rather than the empty string left in refs[2].
    return DEFTMergeX9_24KeyParts(session, name, 0, refs[0], refs[1], count == 3 ? refs[2] : nullptr, kcv, EFT_KCV_LEN,
        0);
  });
  if (rv != 0) {
    PrintLibErrorLine("Error importing key.", rv);
    PrintMayHaveLine(rv, "Key", name,
        "may have been assembled: the connection ended before the HSM answered. Check the object list.");
    return rv;
  }
  Out("Key assembled successfully from X9.24 parts.");
  PrintKeyStatusFromKeyid(session, name);
  return 0;
}

int ExportKeyParts(HSESSIONCTX session, SMenuOption* option) {
  // The line appears only when all parts and the final check value have been shown; a return on
  // the way leaves it out.
  if (ShowVISAKeyParts(session, option) == 0) printf("\n%s\n", "Key exported successfully.");
  return 0;
}
