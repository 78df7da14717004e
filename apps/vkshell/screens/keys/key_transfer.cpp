// SPDX-License-Identifier: Apache-2.0
// Key export and import under a KEK, TR-31 key blocks and BYOK.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "held_step.h"
#include "screens/keys/key_attributes.h"
#include "screens/payment_screen.h"
#include "screens/screens.h"
#include "vq_alg_helper.h"
#include "vq_client_helper_keys.h"
#include "helpers/vq_client_helper_params.h"

namespace {

// Moves keys out of and into the HSM in three ways: wrapped under a key encryption key (KEK), as a
// TR-31 block under a KBPK, and as a BYOK export to a cloud vault's public key. The wrapped path
// works on open handles: the KEK's algorithm is checked, padding and mode are set on its handle,
// and only then is the key exported or imported. The TR-31 path passes key names instead. BYOK
// first imports the vault's public key as a temporary object, exports against its id and removes
// it again. The public functions at the end just draw the screen and pick a path.
constexpr DWORD kWrappedKeyBlob = 16;
constexpr DWORD kPublicKeyBlobHsm = 11;
constexpr int kGenericPubKeyAlg = 350;
constexpr DWORD kTemporaryObject = 0x4;
constexpr DWORD kWrappedOutLen = 4096;
// Must stay equal to the CBC row in GetSymKEKModeAlg: GetSymEncOptions compares against it to
// decide whether an IV is needed.
constexpr int kModeCbc = 2;

void Err(const char* text) { fprintf(stderr, "\n%s\n", text); }
void Out(const char* text) { printf("\n%s\n", text); }

// Shared by the export and import checks, so an algorithm added here is accepted as a KEK in both
// directions.
bool IsSupportedSymKEKKeyAlg(int alg) {
  return IsAESKey(alg) || Is3DES(static_cast<DWORD>(alg)) || IsDES(static_cast<DWORD>(alg));
}

// Used when the exported key is not asymmetric. A public key or a certificate is enough here,
// since wrapping needs just the public half.
bool IsExportAllKEKKeyAlg(int alg) {
  return IsRSAPubKey(static_cast<DWORD>(alg)) || IsSupportedSymKEKKeyAlg(alg) ||
         IsCertificate(static_cast<DWORD>(alg));
}

// Unwrapping needs the private half, so import takes an RSA private key where export takes a
// public key or certificate.
bool IsImportKEKKeyAlg(int alg) { return IsRSAPrivKey(static_cast<DWORD>(alg)) || IsSupportedSymKEKKeyAlg(alg); }

bool GetSymPaddingAlg(DWORD& padding) {
  // The number in each row is what reaches the library; the position on the screen carries no
  // meaning, so rows may be reordered but not renumbered.
  static const OptionList<DWORD> kList = {{"Zero padding", 2}, {"PKCS #5", 1}};
  return GetListOption("Padding", kList, &padding, false, nullptr);
}

bool GetAsymPaddingAlg(DWORD& padding) {
  static const OptionList<DWORD> kList = {{"PKCS#1 v1.5", 4}, {"OAEP SHA-1", 3}, {"OEAP SHA-256", 8}};
  return GetListOption("Padding", kList, &padding, false, nullptr);
}

// The same numbers as the two OAEP rows of GetAsymPaddingAlg; PKCS#1 v1.5 is not offered for this
// export.
bool GetByokAwsPaddingAlg(DWORD& padding) {
  static const OptionList<DWORD> kList = {{"OAEP SHA-1", 3}, {"OEAP SHA-256", 8}};
  return GetListOption("Padding", kList, &padding, false, nullptr);
}

bool GetSymKEKModeAlg(DWORD& mode) {
  static const OptionList<DWORD> kList = {{"ECB", 1}, {"CBC", 2}, {"KW", 64}, {"KWP", 4}};
  return GetListOption("Mode", kList, &mode, false, nullptr);
}

// The caller sizes iv beforehand, and that size sets how much is asked: 16 bytes ask for 32
// hexadecimal characters, 8 bytes for 16.
bool GetIV(std::vector<BYTE>& iv) {
  char prompt[64];
  snprintf(prompt, sizeof(prompt), "IV (%d hexadecimal characters): ", static_cast<int>(iv.size() * 2));
  return AskHexExactOrCancel(prompt, iv.data(), iv.size()) == 0;
}

// On success iv is empty unless CBC was chosen, and the caller reads emptiness as "no IV". For CBC
// it takes the block size of the KEK, so an AES KEK asks for 16 bytes and a DES or 3DES one for 8.
bool GetSymEncOptions(int kek_alg, DWORD& padding, DWORD& mode, std::vector<BYTE>& iv) {
  iv.clear();
  if (!GetSymPaddingAlg(padding) || !GetSymKEKModeAlg(mode)) return false;
  if (mode == kModeCbc) {
    iv.assign(GetSymKeyBlockSize(static_cast<DWORD>(kek_alg)), 0);
    if (!GetIV(iv)) return false;
  }
  return true;
}

bool GetAsymEncOptions(int /*kek_alg*/, DWORD& padding) { return GetAsymPaddingAlg(padding); }

// Sets the chosen wrapping options on the KEK; the message names the step
// for each caller.
int SetKekOptions(HKEYCTX kek, int kek_alg, const char* failure) {
  // The choices are stored on the open KEK handle rather than returned, so this has to run before
  // the export or import call that uses the same handle. An abandoned question returns 1 without
  // touching the handle.
  if (IsSymKey(static_cast<DWORD>(kek_alg))) {
    DWORD padding = 0, mode = 0;
    std::vector<BYTE> iv;
    if (!GetSymEncOptions(kek_alg, padding, mode, iv)) return 1;
    // ECB, KW and KWP pass a null pointer with length 0 instead of the data pointer of an empty
    // vector.
    int rv = SetKeyEncParams(kek, padding, mode, iv.empty() ? nullptr : iv.data(), static_cast<DWORD>(iv.size()));
    if (rv != 0) PrintLibErrorLine(failure, rv);
    return rv;
  }
  DWORD padding = 0;
  if (!GetAsymEncOptions(kek_alg, padding)) return 1;
  int rv = SetKeyPadding(kek, padding);
  if (rv != 0) PrintLibErrorLine("Error defining key parameter.", rv);
  return rv;
}

// Opens a key by name and reads its algorithm. alg is meaningful only when 0 is returned; if the
// algorithm query fails, the handle is already in key and stays with the caller's ScopedKey.
int OpenKey(HSESSIONCTX session, char* name, ScopedKey& key, int& alg) {
  int rv = DGetUserKey(session, name, 0, key.Out());
  if (rv != 0) {
    PrintLibErrorLine("Error accessing key.", rv);
    return rv;
  }
  alg = static_cast<int>(GetKeyAlgId(key.Get(), rv));
  if (rv != 0) PrintLibErrorLine("Error accessing key.", rv);
  return rv;
}

// The key to export is opened before the KEK is asked for, because its algorithm decides which
// KEKs are accepted and which hint is shown.
int ExportWrappedKey(HSESSIONCTX session) {
  char name[kKeyIdBufLen] = {};
  if (AskName("Key name (HSM): ", name, sizeof(name)) != 0) return 1;
  ScopedKey key;
  int key_alg = 0;
  int rv = OpenKey(session, name, key, key_alg);
  if (rv != 0) return rv;
  const bool asym = IsAsymKey(static_cast<DWORD>(key_alg));
  printf("%s\n", asym ? "The following key must be: DES or AES."
                      : "The following key must be: DES, AES, or RSA public key/certificate.");
  char kek_name[kKeyIdBufLen] = {};
  if (AskName("Key Encryption Key (HSM): ", kek_name, sizeof(kek_name)) != 0) return 1;
  printf("\n");
  ScopedKey kek;
  int kek_alg = 0;
  rv = OpenKey(session, kek_name, kek, kek_alg);
  if (rv != 0) return rv;
  // An asymmetric key goes out only under AES, 3DES or DES. Other keys may also go out under an
  // RSA public key or a certificate.
  if (!(asym ? IsSupportedSymKEKKeyAlg(kek_alg) : IsExportAllKEKKeyAlg(kek_alg))) {
    Err("Error invalid key.");
    return 1;
  }
  rv = SetKekOptions(kek.Get(), kek_alg, "Error exporting key.");
  if (rv != 0) return rv;
  std::vector<BYTE> out(kWrappedOutLen);
  // Goes in as the capacity of the buffer and comes back as the size of the blob. The vector keeps
  // its 4096 bytes, so the dump below must use len and not out.size().
  DWORD len = kWrappedOutLen;
  rv = DExportKey(key.Get(), kek.Get(), kWrappedKeyBlob, 0, out.data(), &len);
  if (rv != 0) {
    PrintLibErrorLine("Error exporting key.", rv);
    return rv;
  }
  bool to_file = false;
  // The key has already been exported at this point, so a failed or on-screen dump still returns
  // 0; the message appears just when a file was written.
  if (PrintDumpBuffer(out.data(), len, kDumpHexString, &to_file) == 0 && to_file) Out("File exported successfully.");
  return 0;
}

// Both import screens share this routine; is_sym_key selects the algorithm chooser and nothing
// else. The algorithm sent to the HSM is the one the operator picks, not one read from the file.
int ImportWrappedKey(HSESSIONCTX session, bool is_sym_key) {
  int rv = 0;
  // GetFile reports through rv, and the screen turns any failure of it into 1.
  std::vector<uint8_t> blob = GetFile(&rv, "File (local): ");
  if (rv != 0) return 1;
  char name[kKeyIdBufLen] = {};
  if (AskName("Key name (HSM): ", name, sizeof(name)) != 0) return 1;
  int alg = 0;
  if (!(is_sym_key ? GetSymKeyAlg(&alg) : GetAsymKeyAlg(&alg))) return 1;
  DWORD attributes = 0;
  if (!GetKeyAttributeFlags(&attributes, alg)) return 1;
  char kek_name[kKeyIdBufLen] = {};
  if (AskName("Key Encryption Key (HSM): ", kek_name, sizeof(kek_name)) != 0) return 1;
  printf("\n");
  ScopedKey kek;
  int kek_alg = 0;
  rv = OpenKey(session, kek_name, kek, kek_alg);
  if (rv != 0) return rv;
  if (!IsImportKEKKeyAlg(kek_alg)) {
    Err("Error invalid key.");
    return 1;
  }
  // As in the export, padding, mode and IV are put on the KEK handle first. They have to match
  // what the blob was wrapped with, since the import call has no argument for them.
  rv = SetKekOptions(kek.Get(), kek_alg, "Error defining key parameter.");
  if (rv != 0) return rv;
  ScopedKey imported;
  HeldStep step(std::string("Key '") + name +
                "' may have been imported: the console was ended before the HSM answered. Check the object list.");
  rv = step.Run([&] {
    return DImportKey(session, name, kek.Get(), kWrappedKeyBlob, alg, attributes, blob.data(),
        static_cast<DWORD>(blob.size()), imported.Out());
  });
  if (rv != 0) {
    PrintLibErrorLine("Error importing key.", rv);
    PrintMayHaveLine(rv, "Key", name,
        "may have been imported: the connection ended before the HSM answered. Check the object list.");
    return rv;
  }
  Out("File imported successfully.");
  return 0;
}

// ---- TR-31 ------------------------------------------------------------------
WORD Usage(const char* two) {
  // Packs a two-character code with the first character in the low byte: "B0" is 0x42 and 0x30,
  // giving 0x3042. ModesOfUsage unpacks in the same order, so the two must change together.
  return static_cast<WORD>(static_cast<BYTE>(two[0]) | static_cast<BYTE>(two[1]) << 8);
}

bool ChooseUsage(const std::vector<std::pair<const char*, const char*>>& rows, WORD& usage) {
  OptionList<WORD> list;
  // The stored value comes from the second string of the row; the code in brackets is display
  // text, and a new row has to carry the same code in both.
  for (const auto& row : rows) list.emplace_back(row.first, Usage(row.second));
  return GetListOption("Usage", list, &usage, false, nullptr);
}

// Also serves HMAC keys, because GetExportTR31Options sends every key that is not asymmetric here.
bool GetTR31ExpUsageSym(WORD& usage) {
  static const std::vector<std::pair<const char*, const char*>> kRows = {
      {"[B0] BDK Base Derivation Key", "B0"},
      {"[B1] Initial DUKPT Key", "B1"},
      {"[B2] Base Key Variant Key", "B2"},
      {"[C0] CVK Card Verification Key", "C0"},
      {"[D0] Symmetric Key for Data Encryption", "D0"},
      {"[D2] Data Encryption Key for Decimalization Table", "D2"},
      {"[E0] EMV/chip Issuer Master Key: Application cryptograms", "E0"},
      {"[E1] EMV/chip Issuer Master Key: Secure Messaging for Confidentiality", "E1"},
      {"[E2] EMV/chip Issuer Master Key: Secure Messaging for Integrity", "E2"},
      {"[E3] EMV/chip Issuer Master Key: Data Authentication Code", "E3"},
      {"[E4] EMV/chip Issuer Master Key: Dynamic Numbers", "E4"},
      {"[E5] EMV/chip Issuer Master Key: Card Personalization", "E5"},
      {"[E6] EMV/chip Issuer Master Key: Other", "E6"},
      {"[I0] Initialization Vector (IV)", "I0"},
      {"[K0] Key Encryption or wrapping", "K0"},
      {"[K1] TR-31 Key Block Protection Key", "K1"},
      {"[K2] TR-34 Asymmetric key", "K2"},
      {"[M0] ISO 16609 MAC algorithm 1 (using TDEA)", "M0"},
      {"[M1] ISO 9797-1 MAC Algorithm 1", "M1"},
      {"[M2] ISO 9797-1 MAC Algorithm 2", "M2"},
      {"[M3] ISO 9797-1 MAC Algorithm 3", "M3"},
      {"[M4] ISO 9797-1 MAC Algorithm 4", "M4"},
      {"[M5] ISO 9797-1:1999 MAC Algorithm 5", "M5"},
      {"[M6] ISO 9797-1:2011 MAC Algorithm 5/CMAC", "M6"},
      {"[M7] HMAC", "M7"},
      {"[M8] ISO 9797-1:2011 MAC Algorithm 6", "M8"},
      {"[P0] PIN Encryption", "P0"},
      {"[V0] PIN verification, KPV, other algorithm", "V0"},
      {"[V1] PIN verification, IBM 3624", "V1"},
      {"[V2] PIN Verification, VISA PVV", "V2"},
      {"[V3] PIN Verification, X9.132 algorithm 1", "V3"},
      {"[V4] PIN Verification, X9.132 algorithm 2", "V4"}};
  return ChooseUsage(kRows, usage);
}

bool GetTR31ExpUsageAsym(WORD& usage) {
  static const std::vector<std::pair<const char*, const char*>> kRows = {
      {"[D1] Asymmetric Key for Data Encryption", "D1"},
      {"[K3] Asymmetric key for key agreement/key wrapping", "K3"},
      {"[S0] Asymmetric key pair for digital signature", "S0"},
      {"[S1] Asymmetric key pair, CA key", "S1"},
      {"[S2] Asymmetric key pair, nonX9.24 key", "S2"}};
  return ChooseUsage(kRows, usage);
}

// Rows come out in the order of mode_bytes, not of the label table: "SV" offers signature before
// verification. A letter without a label adds no row.
OptionList<BYTE> GetFilteredTR31ModeList(const std::string& mode_bytes) {
  static const std::vector<std::pair<char, const char*>> kLabels = {
      {'B', "[B] Both Encrypt & Decrypt / Wrap & Unwrap"},
      {'C', "[C] Both Generate & Verify"},
      {'D', "[D] Decrypt / Unwrap Only"},
      {'E', "[E] Encrypt / Wrap Only"},
      {'G', "[G] Generate Only"},
      {'N', "[N] No special restrictions(other than restrictions implied by the Key Usage)"},
      {'S', "[S] Signature Only"},
      {'U', "[T] Both Sign & Decrypt "},
      {'V', "[V] Verify Only"},
      {'X', "[X] Key used to derive other key(s)"},
      {'Y', "[Y] Key used to create key variants"}};
  OptionList<BYTE> list;
  for (char mode : mode_bytes) {
    for (const auto& label : kLabels) {
      if (label.first == mode) list.emplace_back(label.second, static_cast<BYTE>(mode));
    }
  }
  return list;
}

// The modes of use a usage allows, in the order they are offered.
std::string ModesOfUsage(WORD usage) {
  // Reverses Usage: 0x3042 gives 'B' from the low byte and '0' from the high byte.
  const char first = static_cast<char>(usage & 0xFF);
  const char second = static_cast<char>(usage >> 8);
  const std::string u{first, second};
  if (u == "B0" || u == "B1") return "X";
  if (u == "B2") return "Y";
  if (u == "D0" || u == "D1" || u == "D2" || u == "K0" || u == "K1" || u == "K2" || u == "P0") return "BDE";
  if (u == "K3") return "BDEX";
  if (u == "I0") return "N";
  if (u == "S0" || u == "S1") return "SV";
  if (u == "S2") return "SVUBDE";
  // Compares the second character as a range, so E0 to E6 share one rule; the M and V families
  // below work the same way.
  if (first == 'E' && second >= '0' && second <= '6') return "X";
  if ((first == 'C' && second == '0') || (first == 'M' && second >= '0' && second <= '8') ||
      (first == 'V' && second >= '0' && second <= '4')) {
    return "CGV";
  }
  // An unlisted usage gets no modes, which leaves the mode chooser with an empty list. The usages
  // offered by both choosers are covered above, so a usage added to either needs a rule here too.
  return "";
}

bool GetTR31ExpMode(WORD usage, BYTE& mode) {
  return GetListOption("Mode", GetFilteredTR31ModeList(ModesOfUsage(usage)), &mode, false, nullptr);
}

bool GetTR31ExpExport(BYTE& exp) {
  static const OptionList<BYTE> kList = {
      {"[E] KEK X9.24 Parts 1 or 2", 'E'}, {"[N] Non-exportable", 'N'}, {"[S] Sensitive", 'S'}};
  return GetListOption("Export", kList, &exp, false, nullptr);
}

// Fills usage, mode and exp for the TR-31 export, returning 0 when they are set and 1 when a
// chooser is abandoned. The key's algorithm picks both the default text and the usage list.
int GetExportTR31Options(int key_alg, WORD& usage, BYTE& mode, BYTE& exp) {
  const bool asym = IsAsymKey(static_cast<DWORD>(key_alg));
  const char* text =
      asym ? "Usage:  [D1] Asymmetric Key for Data Encryption\nMode:   [N]  no special restrictions\n"
             "Export: [E]  X9.24\nUse default options"
      : IsSymKey(static_cast<DWORD>(key_alg))
          ? "Usage:  [D0] Symmetric Key for Data Encryption\nMode:   [N]  no special restrictions\n"
            "Export: [E]  X9.24\nUse default options"
          : "Usage:  [M7] HMAC\nMode:   [N]  no special restrictions\nExport: [E]  X9.24\nUse default options";
  if (YesNoPostfixed(text, 1) == 1) {
    // Accepting the defaults passes three zeros, not the codes shown: the letters in the prompt
    // are display text and do not reach the library from here.
    usage = 0;
    mode = 0;
    exp = 0;
    return 0;
  }
  if (!(asym ? GetTR31ExpUsageAsym(usage) : GetTR31ExpUsageSym(usage))) return 1;
  if (!GetTR31ExpMode(usage, mode)) return 1;
  return GetTR31ExpExport(exp) ? 0 : 1;
}

// Leaves the name in kbpk, which must hold kKeyIdBufLen bytes. The algorithm is checked here so
// that an unsuitable key is refused before the remaining questions are asked.
int AskKbpk(HSESSIONCTX session, char* kbpk) {
  int kbpk_alg = 0;
  int rv = GetKey(session, "KBPK Name (HSM): ", kbpk, &kbpk_alg, true);
  if (rv != 0) return rv;
  if (!IsSupportedTR31KbpkAlg(kbpk_alg)) {
    Err("Error KBPK key algorithm. Must be TDES or AES.");
    return 1;
  }
  return 0;
}

int ExportWrappedKeyTR31(HSESSIONCTX session) {
  char kbpk[kKeyIdBufLen] = {};
  int rv = AskKbpk(session, kbpk);
  if (rv != 0) return rv;
  char name[kKeyIdBufLen] = {};
  int key_alg = 0;
  rv = GetKey(session, "Key name (HSM): ", name, &key_alg, true);
  if (rv != 0) return rv;
  printf("\n");
  WORD usage = 0;
  BYTE mode = 0, exp = 0;
  rv = GetExportTR31Options(key_alg, usage, mode, exp);
  if (rv != 0) return rv;
  // The size query answers an upper bound; the second call gives the length.
  DWORD len = 0;
  // The null buffer makes this a size query. Its result is not looked at, because the second call
  // runs in any case and its error is the one reported.
  DEFTExportTR31(session, kbpk, name, nullptr, usage, mode, exp, nullptr, &len, 0);
  // At least one byte is allocated so that data() is not null when the size came back as 0; a null
  // pointer would turn the second call into another size query.
  std::vector<BYTE> block(len > 0 ? len : 1);
  rv = DEFTExportTR31(session, kbpk, name, nullptr, usage, mode, exp, block.data(), &len, 0);
  if (rv != 0) {
    PrintLibErrorLine("Error exporting key.", rv);
    return rv;
  }
  // Cuts the buffer from the upper bound to the real length. With a bound of 200 and a block of
  // 144 bytes, the 56 unused bytes would otherwise be dumped as part of the block.
  block.resize(len);
  bool to_file = false;
  if (PrintDumpBuffer(block.data(), block.size(), kDumpHexString, &to_file) == 0 && to_file) {
    Out("File exported successfully.");
  }
  return 0;
}

int ImportWrappedKeyTR31(HSESSIONCTX session) {
  int rv = 0;
  std::vector<uint8_t> block = GetFile(&rv, "File (local): ");
  if (rv != 0) return 1;
  char kbpk[kKeyIdBufLen] = {};
  rv = AskKbpk(session, kbpk);
  if (rv != 0) return rv;
  char name[kKeyIdBufLen] = {};
  rv = GetKeyId(session, name, false);
  if (rv != 0) return rv;
  DWORD attributes = 0;
  // Algorithm 0 is passed because none is chosen on this screen: a TR-31 block names its key's
  // algorithm in its own header.
  if (!GetKeyAttributeFlags(&attributes, 0)) return 1;
  HeldStep step(std::string("Key '") + name +
                "' may have been imported: the console was ended before the HSM answered. Check the object list.");
  rv = step.Run([&] {
    return DEFTImportTR31(session, kbpk, name, attributes, block.data(), static_cast<DWORD>(block.size()), 0);
  });
  if (rv != 0) {
    PrintLibErrorLine("Error importing key.", rv);
    PrintMayHaveLine(rv, "Key", name,
        "may have been imported: the connection ended before the HSM answered. Check the object list.");
    return rv;
  }
  Out("File imported successfully.");
  return 0;
}

// ---- BYOK ---------------------------------------------------------------------
// The vault's public key lives in the HSM only for one export: it is
// removed on every way out once it was made, a failed export included.
// A temporary object the HSM refused to remove stays until the session
// ends: said, as it outlives the screen.
void SayTemporaryKeyLeft(const char* error, const char* what, const char* id, int rv) {
  PrintLibErrorLine(error, rv);
  // The id is quoted after the description when there is one. A null or empty id leaves it out,
  // which covers a key whose id had not been read yet.
  const std::string named = id == nullptr || id[0] == '\0' ? std::string() : " '" + std::string(id) + "'";
  fprintf(stderr, "\n%s%s could not be removed from the HSM: it is a temporary object, removed when this session "
                  "ends.\n", what, named.c_str());
}

// Owns the temporary public key for one export, so that an early return in ExportByok still
// removes it. Copying is disabled because two owners would each try to remove the same object.
class TemporaryPublicKey {
 public:
  explicit TemporaryPublicKey(HSESSIONCTX session) : session_(session) {}
  ~TemporaryPublicKey() { Remove(); }
  // Removes the key from the HSM, once. A removal the HSM refuses leaves
  // the key there until the session ends (the HSM drops temporary objects
  // with their session): said, as it outlives the screen. A connection
  // gone took the key with its session.
  void Remove() {
    // A null handle means nothing was imported or the key is already removed. This lets ExportByok
    // call Remove early and the destructor call it again.
    if (key_ == nullptr) return;
    int rv = 0;
    // Once the id is known, the object is removed by id and the handle is then released with flag
    // 0. Before that, as when reading the id failed, the handle itself is the only way to reach
    // the object, so REMOVE_FROM_HSM does both.
    if (!id_.empty()) {
      rv = DRemoveObj(session_, id_.data());
      DDestroyKey(&key_, 0);
    } else {
      rv = DDestroyKey(&key_, REMOVE_FROM_HSM);
    }
    key_ = nullptr;
    // Only a positive code is reported as a refusal by the HSM; a negative one stays silent here.
    if (rv > 0) SayTemporaryKeyLeft("Error removing the vault's public key.", "The vault's public key", id_.data(), rv);
  }
  TemporaryPublicKey(const TemporaryPublicKey&) = delete;
  TemporaryPublicKey& operator=(const TemporaryPublicKey&) = delete;
  // Meant to be filled once, by the import. A second import through the same pointer would
  // overwrite the handle and lose track of the first key.
  HKEYCTX* Out() { return &key_; }
  HKEYCTX Get() const { return key_; }
  // Adds the terminating zero so that Id() can be used as a C string, and keeps the id in a char
  // vector because DRemoveObj is given a writable pointer.
  void SetId(const std::string& id) { id_.assign(id.begin(), id.end()), id_.push_back('\0'); }
  const char* Id() const { return id_.data(); }

 private:
  HSESSIONCTX session_;
  HKEYCTX key_ = nullptr;
  std::vector<char> id_;
};

// Stores the kid_id pointer in byok_info rather than a copy, so the caller's buffer must stay
// alive and unchanged until the export call has returned.
int GetByokAzureParams(VQ_EXPORT_BYOK_AZURE& byok_info, char* kid_id, size_t kid_id_len) {
  if (const int answered = GetStringAnswer("Azure key identifier (kid): ", kid_id, kid_id_len); answered != 0) {
    EndUnanswered(answered);
    return 1;
  }
  printf("\n");
  byok_info.szKeKKid = kid_id;
  byok_info.nEphemeralKekAlg = 9;
  byok_info.szGenerator = nullptr;
  return 0;
}

// Holds memory the library allocates for an output. It has to go back through DFree, not delete or
// free, and the destructor does this on each way out of the screen.
class LibraryBuffer {
 public:
  ~LibraryBuffer() {
    if (data_ != nullptr) DFree(data_);
  }
  BYTE** Out() { return &data_; }
  BYTE* Get() const { return data_; }

 private:
  BYTE* data_ = nullptr;
};

// type is 1 for Azure and 2 for AWS. It goes to the library and also decides which parameters are
// asked for and how the result is shown.
int ExportByok(HSESSIONCTX session, SMenuOption* option, DWORD type) {
  PrintNewScreenWithSubTitle(option);
  char name[kKeyIdBufLen] = {};
  int key_alg = 0;
  int rv = GetKey(session, "Key name (HSM): ", name, &key_alg, true);
  if (rv != 0) return rv;
  std::vector<uint8_t> public_key = GetFile(&rv, "Public Key File (local): ");
  if (rv != 0) return 1;
  // Declared before the import so that every later return passes through its destructor.
  TemporaryPublicKey vault_key(session);
  // Imported without a name and without a KEK, since a public key needs no wrapping. The name it
  // goes by is therefore read back from the HSM afterwards.
  rv = DImportKey(session, nullptr, nullptr, kPublicKeyBlobHsm, kGenericPubKeyAlg, kTemporaryObject,
                  public_key.data(), static_cast<DWORD>(public_key.size()), vault_key.Out());
  if (rv != 0) {
    PrintLibErrorLine("Error importing key.", rv);
    return rv;
  }
  // DByokExportEx takes the public key by id, so the handle alone is not enough to go on.
  const std::string id = GetObjectId(vault_key.Get(), rv);
  if (rv != 0) {
    PrintLibErrorLine("Error retrieving key id.", rv);
    return rv;
  }
  vault_key.SetId(id);
  VQ_EXPORT_BYOK_AZURE azure{};
  // Lives as long as the function because azure will point into it, and params in turn points at
  // azure.
  std::vector<char> kid(1024, '\0');
  DWORD aws_padding = 0;
  // What this points to depends on type: a VQ_EXPORT_BYOK_AZURE for 1, a DWORD with the padding
  // number for 2. The pointer carries no type of its own, so it must match the type argument of
  // the export.
  const void* params = nullptr;
  if (type == 1) {
    if (GetByokAzureParams(azure, kid.data(), kid.size()) != 0) return 1;
    params = &azure;
  } else {
    if (!GetByokAwsPaddingAlg(aws_padding)) return 1;
    params = &aws_padding;
  }
  LibraryBuffer output;
  DWORD output_len = 0;
  BYOK_EXPORT_REPORT report{};
  rv = DByokExportEx(session, name, vault_key.Id(), type, params, output.Out(), &output_len, &report);
  // Says the error but does not return yet: a failed export can also have left a temporary key
  // behind, and the report on that has to be read first.
  if (rv != 0) PrintLibErrorLine("Error exporting key.", rv);
  // The export's own temporary key outlives the screen when its removal was
  // refused; the document does not depend on it.
  if (report.nLeftRv > 0) SayTemporaryKeyLeft("Error removing the export's temporary key.", "The export's temporary key",
                                              report.szLeftId, report.nLeftRv);
  if (rv != 0) return rv;
  // Removed before the output is asked for: the export no longer needs it.
  vault_key.Remove();
  bool to_file = false;
  // The Azure result is dumped as characters and the AWS result as a hexadecimal string. As in the
  // other exports, a dump that fails does not change the result of 0.
  if (PrintDumpBufferEx("Output File (local, use .byok as extension) (ENTER to dump on screen): ", output.Get(),
                        output_len, type == 1 ? kDumpChars : kDumpHexString, &to_file) == 0 &&
      to_file) {
    Out("File exported successfully.");
  }
  return 0;
}

}  // namespace

int ImportWrappedSymKey(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  return ImportWrappedKey(session, true);
}

int ImportWrappedAsymKey(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  return ImportWrappedKey(session, false);
}

int ImportWrappedTR31(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  return ImportWrappedKeyTR31(session);
}

int ExportWrappedKeyOption(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  return ExportWrappedKey(session);
}

int ExportTR31Option(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  return ExportWrappedKeyTR31(session);
}

// The last argument must be 1 here and 2 in ExportByokAws; ExportByok treats any value other than
// 1 as the AWS case when it asks for parameters.
int ExportByokAzure(HSESSIONCTX session, SMenuOption* option) { return ExportByok(session, option, 1); }

int ExportByokAws(HSESSIONCTX session, SMenuOption* option) { return ExportByok(session, option, 2); }
