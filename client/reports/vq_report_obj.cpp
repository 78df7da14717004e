// SPDX-License-Identifier: Apache-2.0
#include "reports/vq_report_obj.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "wrapper/velkor_client.h"
#include "vq_alg_helper.h"
#include "helpers/vq_client_handles.h"
#include "vq_client_helper.h"
#include "helpers/vq_client_helper_kcv.h"
#include "helpers/vq_client_helper_params.h"
#include "helpers/vq_client_helper_server.h"
#include "reports/vq_report.h"
#include "vq_string_helper.h"
#include "vq_system_helper.h"

// The formats are built at run time from the caller's width.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

// Prints to stdout the details that depend on an object's type. PrintSpecificObjInfo opens the
// named object, reads its algorithm id and builds a set of printf formats from the caller's field
// width, then passes the handle or the name to the one printer that fits. That printer fetches its
// record from the HSM, writes label and value lines, and hands back an error code, 0 for success.
// Buffers that the client library allocates are released here with DFree, on failure paths too.
// The identifier lists at the end are independent of the printing and are built once, on first
// use.
constexpr const char* kKeyError = "Error accessing key.";
// Types matched by one exact id in PrintSpecificObjInfo; the key families there are recognised by
// predicates such as IsRSAKey instead.
constexpr int kAlgCert = 13;
constexpr int kAlgMap = 90;
constexpr int kAlgP11Map = 120;
constexpr int kAlgExtMap = 125;
constexpr int kAlgKeptSecret = 193;

// Joins "%", the width and the suffix: "35" with "s%s\n" gives "%35s%s\n", a label right-aligned
// in 35 columns followed by its value. The output buffer must hold 64 bytes, since up to 63
// characters and the terminator are written. Each strncat gets only the room still left, because
// its limit counts appended characters, not the total.
void BuildFormat(char* out, const char* width, const char* suffix) {
  constexpr size_t kMax = 63;
  out[0] = '\0';
  strncat(out, "%", kMax);
  strncat(out, width, kMax - strlen(out));
  strncat(out, suffix, kMax - strlen(out));
}

// A text field of an HSM record, as it may be shown: control bytes escaped.
std::string Field(const void* text, size_t width) {
  // strnlen stops at the field's width, so a record that fills its field with no terminating null
  // is not read past its end.
  const char* p = static_cast<const char*>(text);
  return VisibleText(std::string_view(p, strnlen(p, width)));
}

// Shared by the old and the extended map printers, whose records differ in layout but carry the
// same two id and type pairs. The format must take exactly two strings, as f.str does.
void PrintMapLines(const char* format_str, const std::string& id1, DWORD alg1, const std::string& id2, DWORD alg2) {
  printf(format_str, "Slot1 Id: ", id1.c_str());
  printf(format_str, "Slot1 Type: ", alg_helper::ObjAlgId2String(static_cast<int>(alg1)).c_str());
  printf(format_str, "Slot2 Id: ", id2.c_str());
  printf(format_str, "Slot2 Type: ", alg_helper::ObjAlgId2String(static_cast<int>(alg2)).c_str());
}

// A "/"-separated name: the first part after the label, the others indented.
// The one-line form starts with "/", so empty parts are not parts.
void PrintSplitName(int left_spacing, const char* label, const char* name, size_t width) {
  // For "/C=BR/O=Velkor/CN=Root" the text before the first slash is empty and skipped, "C=BR"
  // follows the label, and "O=Velkor" and "CN=Root" go on lines of their own behind an equally
  // wide blank column.
  const std::string text = Field(name, width);
  size_t start = 0;
  bool first = true;
  // The last part has no slash after it, so its end is taken as text.size(); start then becomes
  // size + 1 and ends the loop.
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    const std::string part = text.substr(start, slash - start);
    if (!part.empty()) {
      printf("%*s%s\n", left_spacing, first ? label : "", part.c_str());
      first = false;
    }
    start = slash + 1;
  }
  // An empty name, or one made only of slashes, still gets its label line.
  if (first) printf("%*s\n", left_spacing, label);
}

std::string UtcText(const struct tm& value) {
  struct tm copy = value;
  char buf[128];
  // strftime returns 0 and leaves the buffer unspecified when the text does not fit, so the string
  // is built from the returned length and is then empty.
  const size_t n = strftime(buf, sizeof(buf), "%Y-%b-%d %X UTC %z", &copy);
  return std::string(buf, n);
}

}  // namespace

namespace {

// The formats reach printf, so only a field width ("35", "-25") goes in.
bool IsFieldWidth(const char* text) {
  // Null, "", "-" and text with any other character, such as "35s", are refused. At most one
  // leading minus passes, which printf takes as left alignment.
  if (text == nullptr) return false;
  if (*text == '-') ++text;
  if (*text == '\0') return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

}  // namespace

// The five formats differ in the value they expect after the label, so a printer must pair each
// with the matching argument type: str with a C string, bit with an int, unsig and hex with an
// unsigned int.
PrintSpecificObjInfoFormatTable GetPrintSpecificObjInfoFormatTable(const char* out_format) {
  PrintSpecificObjInfoFormatTable t{};
  // A refused width becomes an empty one, giving "%s%s\n": the lines are still printed, only
  // without padding.
  const char* width = IsFieldWidth(out_format) ? out_format : "";
  BuildFormat(t.str, width, "s%s\n");
  BuildFormat(t.bit, width, "s%d bits\n");
  BuildFormat(t.unsig, width, "s%u\n");
  BuildFormat(t.hex, width, "s0x%x\n");
  // Takes the label alone and ends no line, so the caller prints the value and the newline itself.
  BuildFormat(t.offset, width, "s");
  return t;
}

int PrintRsaSpecificInfo(HKEYCTX key, const char* format_str, const char* format_bit) {
  // Zeroed so that pvData is null if the call fails before setting it; the failure path hands it
  // to DFree either way.
  DBLOB exponent{};
  DWORD len = sizeof(exponent);
  int rv = DGetKeyParam(key, DKP_PUB_KEY_EXP, reinterpret_cast<BYTE*>(&exponent), &len, 0);
  if (rv != 0) {
    DFree(exponent.pvData);
    PrintError(kKeyError, rv);
    return rv;
  }
  // The hex copy must be made before DFree releases the exponent's bytes.
  const std::string hex = Buff2HexString(static_cast<const uint8_t*>(exponent.pvData), exponent.dwDataLen);
  DFree(exponent.pvData);
  printf(format_str, "Public exponent(hex): ", hex.c_str());
  DWORD key_len = 0;
  len = sizeof(key_len);
  rv = DGetKeyParam(key, DKP_KEYLEN, reinterpret_cast<BYTE*>(&key_len), &len, 0);
  if (rv != 0) {
    PrintError(kKeyError, rv);
    return rv;
  }
  // The length is read in bytes and shown in bits: 256 * 8 = 2048. If this second read fails, the
  // exponent line has already been printed.
  printf(format_bit, "Key size: ", static_cast<int>(key_len * 8));
  return 0;
}

int PrintECKeyInfo(HKEYCTX key, const char* format_bit) {
  DWORD key_len = 0;
  DWORD len = sizeof(key_len);
  const int rv = DGetKeyParam(key, DKP_KEYLEN, reinterpret_cast<BYTE*>(&key_len), &len, 0);
  if (rv != 0) {
    PrintError(kKeyError, rv);
    return rv;
  }
  // Bytes to bits, as for RSA: 32 * 8 = 256 for a 256-bit curve.
  printf(format_bit, "Key size: ", static_cast<int>(key_len * 8));
  return 0;
}

int PrintSymKeySpecificInfo(HSESSIONCTX session, const char* id, HKEYCTX key, const char* format_str) {
  int rv = 0;
  const uint64_t version = GetServerVersion(session, rv);
  if (rv != 0) {
    PrintError("Error getting server version", rv);
    return rv;
  }
  if (IsSupportedServerVersion("5.0.32.0", version)) {
    std::vector<uint8_t> kcv = GenKeyKCV(session, 1, id, rv);
    // A failed computation leaves the value blank but keeps the label. The temporary hex string
    // lives until printf returns, so its c_str() is valid for the call.
    printf(format_str, "KCV: ", rv == 0 ? Buff2HexString(kcv).c_str() : "");
    std::vector<uint8_t> cmac = GenKeyKCV(session, 2, id, rv);
    printf(format_str, "CMAC: ", rv == 0 ? Buff2HexString(cmac).c_str() : "");
    return rv;
  }
  BYTE kcv[3] = {};
  rv = GenKeyKCV(key, kcv);
  if (rv == 0) {
    // sizeof(kcv) is passed because this overload fills a plain array of three bytes, shown as six
    // hex digits.
    printf(format_str, "KCV: ", Buff2HexString(kcv, sizeof(kcv)).c_str());
  } else if (rv != D_ERR_NON_APPROVED_OPERATION) {
    PrintError(kKeyError, rv);
  }
  return rv;
}

void PrintCertBasicInfo(const CERT_X509_BASIC_INFO& info, int left_spacing) {
  // X.509 encodes the version from zero, so a stored 2 is printed as V3.
  printf("%*sV%u\n", left_spacing, "Version: ", info.dwVersion + 1);
  printf("%*s%s\n", left_spacing, "Serial Number: ", Field(info.szSN, sizeof(info.szSN)).c_str());
  printf("%*s%s\n", left_spacing, "Signature algorithm: ", Field(info.szAlgId, sizeof(info.szAlgId)).c_str());
  // Zero means there is no HSM algorithm id to name, and the line is left out. Otherwise the
  // public-key bit is cleared first, so that the name is looked up by the plain id.
  if (info.nPubKeyHSMAlgId != 0) {
    const DWORD alg = RemovePubKeyFlag(static_cast<DWORD>(info.nPubKeyHSMAlgId));
    printf("%*s%s\n", left_spacing, "Public key algorithm: ", alg_helper::ObjAlgId2String(static_cast<int>(alg)).c_str());
  }
  PrintSplitName(left_spacing, "Issuer: ", info.szIssuer, sizeof(info.szIssuer));
  printf("%*s%s\n", left_spacing, "Valid from: ", UtcText(info.tmNotBefore).c_str());
  printf("%*s%s\n", left_spacing, "Valid to: ", UtcText(info.tmNotAfter).c_str());
  PrintSplitName(left_spacing, "Subject: ", info.szSubject, sizeof(info.szSubject));
  const std::string email = Field(info.szEmail, sizeof(info.szEmail));
  // The e-mail line is optional, unlike the issuer and subject, which keep their labels when
  // empty.
  if (!email.empty()) printf("%*s%s\n", left_spacing, "Subject e-mail: ", email.c_str());
  printf("%*s\n", left_spacing, "Public key: ");
  // The key goes on the line below its label as unbroken hex, two digits a byte. With a null
  // pointer or zero length that line is empty.
  const BYTE* pub = static_cast<const BYTE*>(info.dbPublicKey.pvData);
  for (DWORD i = 0; pub != nullptr && i < info.dbPublicKey.dwDataLen; ++i) printf("%02x", pub[i]);
  printf("\n");
}

int PrintCertInfo(HKEYCTX key, int left_spacing) {
  DWORD len = 0;
  // The export runs twice: with a null buffer it only reports the size in len, then it fills a
  // buffer of that size. From here on, each exit has to free cert.
  int rv = DExportKey(key, nullptr, OPAQUE_BLOB, 0, nullptr, &len);
  if (rv != 0) {
    PrintError("Error exporting certificate.", rv);
    return rv;
  }
  // One byte is requested for a zero length, so that a null result can only mean a failed
  // allocation.
  BYTE* cert = static_cast<BYTE*>(DAlloc(len == 0 ? 1 : len));
  if (cert == nullptr) {
    PrintError("Error allocating memory.", -1);
    return -1;
  }
  rv = DExportKey(key, nullptr, OPAQUE_BLOB, 0, cert, &len);
  if (rv != 0) {
    DFree(cert);
    PrintError("Error exporting certificate.", rv);
    return rv;
  }
  if (GetSessionFromKey(key) == nullptr) {
    DFree(cert);
    PrintError("Error retrieving session.", -1);
    return -1;
  }
  CERT_X509_BASIC_INFO info{};
  // Decoding also allocates the public key blob inside info. The encoded certificate can go right
  // after this call, but the blob must stay until the lines are printed, and it is freed on
  // failure as well.
  rv = DCert2CertInfo(cert, len, P2C_CERT_BASIC_INFO, &info, 0);
  DFree(cert);
  if (rv != 0) {
    DFree(info.dbPublicKey.pvData);
    PrintError("Error exporting certificate.", rv);
    return rv;
  }
  PrintCertBasicInfo(info, left_spacing);
  DFree(info.dbPublicKey.pvData);
  return 0;
}

int PrintMapObjInfo(HKEYCTX key, const char* format_offset, const char* format_str) {
  // The heading is printed before the value is read, so it appears even when the read fails.
  printf(format_offset, "OLD MAP!");
  printf("\n");
  MAP_2_OBJ_INFO map{};
  DWORD len = sizeof(map);
  const int rv = DGetKeyParam(key, DKP_MAP_VALUE, reinterpret_cast<BYTE*>(&map), &len, 0);
  if (rv != 0) {
    PrintError(kKeyError, rv);
    return rv;
  }
  PrintMapLines(format_str, Field(map.szObj1Id, sizeof(map.szObj1Id)), map.dwObj1AlgId,
                Field(map.szObj2Id, sizeof(map.szObj2Id)), map.dwObj2AlgId);
  return 0;
}

// Reads the record by object name and type id rather than through a key handle, and prints no
// heading before the slot lines.
int PrintExtMapObjInfo(HSESSIONCTX session, const char* id, const char* format_str) {
  EXT_MAP_2_OBJ_INFO map{};
  DWORD len = sizeof(map);
  const int rv = DGetObjInfo(session, id, kAlgExtMap, reinterpret_cast<BYTE*>(&map), &len);
  if (rv != 0) {
    PrintError(kKeyError, rv);
    return rv;
  }
  PrintMapLines(format_str, Field(map.szObjId1, sizeof(map.szObjId1)), map.dwObjAlgId1,
                Field(map.szObjId2, sizeof(map.szObjId2)), map.dwObjAlgId2);
  return 0;
}

void PrintP11MapRecord(const PKCS11_OBJ_MAP& map, const char* format_str, const char* format_hex,
                       const char* format_offset, const char* format_unsigned) {
  printf(format_str, "Target: ", Field(map.target, sizeof(map.target)).c_str());
  printf(format_str, "Associate: ", Field(map.associate, sizeof(map.associate)).c_str());
  printf(format_hex, "CKA_CLASS: ", map.Class);
  printf(format_str, "CKA_APPLICATION: ", Field(map.App, sizeof(map.App)).c_str());
  printf(format_str, "CKA_LABEL: ", Field(map.Label, sizeof(map.Label)).c_str());
  printf(format_offset, "CKA_ID: ");
  // The length byte never reaches past the field.
  const size_t id_len = map.Id[0] < sizeof(map.Id) ? map.Id[0] : sizeof(map.Id) - 1;
  for (size_t i = 0; i < id_len; ++i) printf("%c", map.Id[1 + i]);
  printf("\n");
  printf(format_str, "CKA_TRUSTED: ", map.Trusted ? "yes" : "no");
  printf(format_str, "CKA_WRAP_WITH_TRUSTED: ", map.WrapWithTrusted ? "yes" : "no");
  printf(format_str, "CKA_LOCAL: ", map.Local ? "yes" : "no");
  printf(format_unsigned, "CKA_CERTIFICATE_CATEGORY: ", map.CertificateCategory);
  printf(format_unsigned, "CKA_JAVA_MIDP_SECURITY_DOMAIN: ", map.JavaMidpSecDomain);
  printf(format_hex, "CKA_KEY_GEN_MECHANISM: ", map.KeyGenMechanism);
  printf("\n");
}

int PrintP11MapInfo(HSESSIONCTX session, const char* id, const char* format_str, const char* format_hex,
                    const char* format_offset, const char* format_unsigned) {
  BYTE* data = nullptr;
  DWORD len = 0;
  const int rv = DGetPkcs11Map(session, const_cast<char*>(id), P11_BLOB, 0, &data, &len);
  if (rv != 0) {
    DFree(data);
    PrintError(kKeyError, rv);
    return rv;
  }
  PKCS11_OBJ_MAP map{};
  // The copy is limited to the smaller of the two sizes. A shorter record leaves the remaining
  // fields zero, and the surplus of a longer one is ignored.
  memcpy(&map, data, len < sizeof(map) ? len : sizeof(map));
  DFree(data);
  PrintP11MapRecord(map, format_str, format_hex, format_offset, format_unsigned);
  return 0;
}

std::string GetSKeepSecLevelString(BYTE level) {
  static const char* const kLevels[] = {"Unknown", "64 bits", "96 bits", "112 bits", "128 bits", "160 bits"};
  // The level is the index: 4 gives "128 bits". BYTE has no negative values, so the upper bound is
  // the only check needed.
  return level < 6 ? kLevels[level] : "Invalid security level";
}

std::string GetSKeepAuthType(WORD type) {
  // Zero has no bits to match, so it is answered before the loop, which would give an empty
  // string.
  if (type == 0) return "Not limited";
  static const struct {
    WORD type;
    const char* name;
  } kAuthTypes[] = {{1, "M of N"}, {2, "OAUTH"}, {4, "X.509"}};
  std::string out;
  for (const auto& row : kAuthTypes) {
    // The type is a bit mask and the names come out in table order: 5 is 1 | 4, giving "M of N,
    // X.509". Bits without a row add nothing.
    if ((type & row.type) == 0) continue;
    if (!out.empty()) out += ", ";
    out += row.name;
  }
  return out;
}

int PrintCspObjInfo(HSESSIONCTX session, const char* id, const char* format_str) {
  VelkorClient client;
  client.Attach(session, true);
  int rv = 0;
  const SKeepProbeInfo info = client.SKeepProbeSecret(id, rv);
  if (rv != 0) {
    PrintError(kKeyError, rv);
    return rv;
  }
  printf(format_str, "Security level: ", GetSKeepSecLevelString(info.bSecLevel).c_str());
  printf(format_str, "Authentication type: ", GetSKeepAuthType(info.wAuthType).c_str());
  return 0;
}

// Clears the top bit, which marks a public key, so both halves of a pair share one id: 0x800001F4
// becomes 0x1F4, or 500. An id without the bit is unchanged.
DWORD RemovePubKeyFlag(DWORD alg) { return alg & 0x7FFFFFFFu; }

// Covers ML-DSA and ML-KEM as well as SLH-DSA. The result refers to static data, so callers may
// keep the reference but do not own it.
const PqcAlgInfo& GetSlhDsaPrintInfo(DWORD alg) {
  static const std::map<DWORD, PqcAlgInfo> slh_alg_info = {
      {500, {"ML-DSA", nullptr, nullptr, 2}},        {501, {"ML-DSA", nullptr, nullptr, 3}},
      {502, {"ML-DSA", nullptr, nullptr, 5}},        {503, {"ML-KEM", nullptr, nullptr, 1}},
      {504, {"ML-KEM", nullptr, nullptr, 3}},        {505, {"ML-KEM", nullptr, nullptr, 5}},
      {506, {"SLH-DSA", "SHA-256", "Small", 1}},     {507, {"SLH-DSA", "SHAKE-256", "Small", 1}},
      {508, {"SLH-DSA", "SHA-256", "Fast", 1}},      {509, {"SLH-DSA", "SHAKE-256", "Fast", 1}},
      {510, {"SLH-DSA", "SHA-256", "Small", 3}},     {511, {"SLH-DSA", "SHAKE-256", "Small", 3}},
      {512, {"SLH-DSA", "SHA-256", "Fast", 3}},      {513, {"SLH-DSA", "SHAKE-256", "Fast", 3}},
      {514, {"SLH-DSA", "SHA-256", "Small", 5}},     {515, {"SLH-DSA", "SHAKE-256", "Small", 5}},
      {516, {"SLH-DSA", "SHA-256", "Fast", 5}},      {517, {"SLH-DSA", "SHAKE-256", "Fast", 5}},
  };
  static const PqcAlgInfo unknown_info = {"Unknown", "Unknown", "Unknown", 0};
  const auto it = slh_alg_info.find(RemovePubKeyFlag(alg));
  // An id without a row yields the "Unknown" entry with category 0, so the caller needs no error
  // path.
  return it == slh_alg_info.end() ? unknown_info : it->second;
}

int PrintPqcKeyInfo(DWORD alg, const char* format_str, const char* format_unsig) {
  const PqcAlgInfo& info = GetSlhDsaPrintInfo(alg);
  printf(format_str, "Algorithm: ", info.alg);
  // Null marks an attribute the parameter set lacks; its line is skipped, and null must not reach
  // a %s.
  if (info.hash_type != nullptr) printf(format_str, "Hash Type: ", info.hash_type);
  if (info.mode != nullptr) printf(format_str, "Mode: ", info.mode);
  printf(format_unsig, "NIST Security Category: ", static_cast<unsigned>(info.sec_level));
  return 0;
}

void PrintBchainKeyInfo(const VQ_BCHAIN_KEY_INFO& info) {
  printf("%20s: %s\n", "Storage Type", BchainStorageType2String(info.bStorageType).c_str());
  // dwType has two meanings: with storage type 1 it is a blockchain key type, otherwise an
  // algorithm id, so the storage type decides which name table is used.
  const std::string type = info.bStorageType == 1 ? BchainKeyType2String(info.dwType)
                                                  : alg_helper::ObjAlgId2String(static_cast<int>(info.dwType));
  printf("%20s: %s\n", "Type", type.c_str());
  // Prints the bytes in stored order, so {0x80, 0, 0, 0} reads 80000000 whatever the host's byte
  // order.
  const auto four = [](const char* label, const BYTE* b) {
    printf("%20s: %02x%02x%02x%02x\n", label, b[0], b[1], b[2], b[3]);
  };
  four("BIP-32 Version", info.pbBip32Ver);
  printf("%20s: %u\n", "BIP-32 Depth", static_cast<unsigned>(info.bBip32Depth));
  four("Parent Fingerprint", info.pbParentFingerprint);
  four("Child Number", info.pbChildNumber);
}

int PrintSpecificObjInfo(HSESSIONCTX session, const char* id, const char* out_format, DWORD get_user_key_flags) {
  HKEYCTX key = nullptr;
  int rv = DGetUserKey(session, const_cast<char*>(id), get_user_key_flags, &key);
  if (rv != 0) {
    PrintError(kKeyError, rv);
    return rv;
  }
  // Created only once the handle is open, so the returns below need no clean-up of their own. It
  // is given the address of key, which is declared earlier and so outlives it.
  VQUniquePtr<HKEYCTX, &DestroyKeyHandle> holder(&key);
  DWORD alg = 0;
  DWORD len = sizeof(alg);
  rv = DGetKeyParam(key, DKP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0);
  if (rv != 0) {
    PrintError(kKeyError, rv);
    return rv;
  }
  const PrintSpecificObjInfoFormatTable f = GetPrintSpecificObjInfoFormatTable(out_format);
  const int signed_alg = static_cast<int>(alg);
  if (IsRSAKey(alg)) return PrintRsaSpecificInfo(key, f.str, f.bit);
  if (IsSymKey(alg)) return PrintSymKeySpecificInfo(session, id, key, f.str);
  if (IsECKey(alg)) return PrintECKeyInfo(key, f.bit);
  // Certificates use a fixed width of 35 and ignore out_format.
  if (signed_alg == kAlgCert) return PrintCertInfo(key, 35);
  if (signed_alg == kAlgMap) return PrintMapObjInfo(key, f.offset, f.str);
  if (signed_alg == kAlgExtMap) return PrintExtMapObjInfo(session, id, f.str);
  if (signed_alg == kAlgP11Map) return PrintP11MapInfo(session, id, f.str, f.hex, f.offset, f.unsig);
  if (signed_alg == kAlgKeptSecret) return PrintCspObjInfo(session, id, f.str);
  // alg may still carry the public-key bit here; the table lookup removes it.
  if (IsPqcKey(alg)) return PrintPqcKeyInfo(alg, f.str, f.unsig);
  // A type with no details of its own prints nothing and counts as success.
  return 0;
}

const std::vector<int>& GetHashAlgIdList() {
  static const std::vector<int> list = {255, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  return list;
}

const std::vector<int>& GetSymAlgIdList() {
  static const std::vector<int> list = {1, 2, 3, 91, 7, 8, 9, 10, 89};
  return list;
}

namespace {

// The order is 18 to 32, 26 again, 33 to 37, 30 again, then 38 to 51: 36 entries in which 26 and
// 30 occur twice. Code that walks the lists built from it will meet those two ids twice.
std::vector<int> EcCurves() {
  std::vector<int> out;
  for (int i = 18; i <= 32; ++i) out.push_back(i);
  out.push_back(26);
  for (int i = 33; i <= 37; ++i) out.push_back(i);
  out.push_back(30);
  for (int i = 38; i <= 51; ++i) out.push_back(i);
  return out;
}

}  // namespace

const std::vector<int>& GetAsymECDHAlgIdList() {
  // The lambda runs once, on the first call, and later calls return the same vector: 203 and 204
  // followed by the 36 curve entries.
  static const std::vector<int> list = [] {
    std::vector<int> out = {203, 204};
    const std::vector<int> curves = EcCurves();
    out.insert(out.end(), curves.begin(), curves.end());
    return out;
  }();
  return list;
}

const std::vector<int>& GetAsymDHAlgIdList() {
  static const std::vector<int> list = {152, 153, 154};
  return list;
}

const std::vector<int>& GetAsymAlgIdList() {
  // Built the same way, with 201 and 202 in front and 19 more ids behind the curves, 57 in all.
  // The last three are those of GetAsymDHAlgIdList.
  static const std::vector<int> list = [] {
    std::vector<int> out = {201, 202};
    const std::vector<int> curves = EcCurves();
    out.insert(out.end(), curves.begin(), curves.end());
    const int tail[] = {4, 5, 6, 11, 121, 122, 131, 130, 123, 124, 126, 127, 128, 129, 150, 151, 152, 153, 154};
    out.insert(out.end(), std::begin(tail), std::end(tail));
    return out;
  }();
  return list;
}
