// SPDX-License-Identifier: Apache-2.0
// Self-tests: the HSM's cryptographic services exercised end to end with a
// key of the HSM, and the HSM's own DRBG and zeroization checks.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "held_step.h"
#include "menu_framework.h"
#include "screens/keys/key_attributes.h"
#include "screens/owners.h"
#include "screens/screens.h"
#include "util.h"
#include "velkor.h"
#include "wrapper/velkor_client.h"
#include "vkshell.h"
#include "vq_alg_helper.h"
#include "vq_secure.h"
#include "vq_string_helper.h"

namespace {

// This limit is also spelled out in the "max 1048576" text of the symmetric test's prompt, as
// kMaxRandom is in the random test's prompt. Change a number and its prompt together.
constexpr int kMaxSymBuffer = 1048576;
constexpr int kMaxRandom = 1024;
constexpr size_t kPathLen = kLocalPathField;
constexpr int kGenericPublicKeyAlg = 350;
constexpr DWORD kImportExportableTemporary = 5;
// Goes into the flags of the handle that holds the re-imported public key in TestAsymKey, because
// that key is only a by-product of the test.
constexpr DWORD kRemoveFromHsm = 0x20;
constexpr const char* kDone = "Test completed successfully.";
// The test data of the signature check: the text and its terminating zero.
constexpr char kAsymTestData[] = "Velkor HSM.";

// Gives every abandoned prompt the same line on stderr and the same code 1, so a handler can end
// with "return Cancelled()".
int Cancelled() {
  fprintf(stderr, "\n%s\n", kOperationCancelled);
  return 1;
}

// A numbered choice of 1..count printed as " n - text" rows, then "Option: ".
bool ChooseNumbered(const std::vector<const char*>& texts, int* choice) {
  // Rows are numbered from 1 while the vector is indexed from 0, so the number handed back is the
  // index plus one: with {"Sign", "Verify"}, Verify comes back as 2.
  for (size_t i = 0; i < texts.size(); ++i) printf(" %zu - %s\n", i + 1, texts[i]);
  printf("%s: ", "Option");
  // On refusal the cancel line is printed here, so callers just return 1 and must not call
  // Cancelled() again.
  if (GetUserOption(1, static_cast<int>(texts.size()), choice) != 0) {
    Cancelled();
    return false;
  }
  return true;
}

// Owns one hash context and destroys it at scope end, which covers the early returns of the tests.
// A null handle is skipped, so a failed DCreateHash needs no cleanup. Keep one owner per context:
// whoever passes the raw handle on must null this field, as ConfigAsymCryptTestParams does.
struct HashHandle {
  HHASHCTX hash = nullptr;
  ~HashHandle() {
    if (hash != nullptr) DDestroyHash(&hash);
  }
};

// ---- asymmetric ----------------------------------------------------------------
int ConfigAsymCryptTestParams(HSESSIONCTX session, const char* name, HKEYCTX* key_out, HHASHCTX* hash_out,
                              DWORD* sign_flags) {
  KeyHandle key;
  int r = DGetUserKey(session, const_cast<char*>(name), 0, &key.key);
  if (r != 0) {
    PrintLibErrorLine("Error accessing key.", r);
    return r;
  }
  DWORD alg = 0;
  DWORD len = sizeof(alg);
  r = DGetKeyParam(key.key, DKP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0);
  if (r != 0) {
    PrintLibErrorLine("Error recovering key param.", r);
    return r;
  }
  // Stops keys that cannot sign before a hash is created. TestAsymKey depends on this check, since
  // the menu handler sends it every key that is not ML-KEM.
  if (!IsAsymSigPrivKey(alg)) {
    PrintLibErrorLine("Error invalid key.");
    return 1;
  }
  // Each signing family needs a branch below. A family accepted by IsAsymSigPrivKey but missing
  // here would reach DCreateHash with algorithm 0.
  unsigned long hash_alg = 0;
  if (IsRSAPrivKey(alg) || IsECPrivKey(alg)) {
    // Only RSA and EC keys let the operator choose the digest; the second argument tells
    // GetHashAlg whether the key is EC. A false result ends the test with 1.
    if (!GetHashAlg(&hash_alg, IsECPrivKey(alg))) return 1;
  } else if (IsECXSigKey(alg)) {
    hash_alg = 255;
    printf("\n");
  } else if (IsPqcSigKey(alg)) {
    hash_alg = 255;
    // The three lines tell the operator which signature variant is being exercised, since nothing
    // is asked for these keys. Only SLH-DSA keys are listed as deterministic.
    printf("%s: %s\n", "Deterministic", IsSlhDsaPrivKey(alg) ? "yes" : "no");
    printf("%s: %s\n", "Pre-hash", "yes");
    printf("%s: %s\n\n", "Context", "none");
  }
  HashHandle hash;
  r = DCreateHash(session, static_cast<int>(hash_alg), nullptr, 0, &hash.hash);
  if (r == 0) {
    // sizeof counts the terminating zero, so 12 bytes are hashed for the 11 visible characters.
    r = DHashData(hash.hash, reinterpret_cast<BYTE*>(const_cast<char*>(kAsymTestData)), sizeof(kAsymTestData), 0);
  }
  if (r != 0) {
    PrintLibErrorLine("Error creating hash.", r);
    return r;
  }
  *sign_flags = g_bolIsHSMNewerThanV4 ? 2 : 0;
  *key_out = key.key;
  // Ownership has moved to the caller. Without this line the local holder would still refer to the
  // key being returned, and the same applies to the hash below.
  key.key = nullptr;
  *hash_out = hash.hash;
  hash.hash = nullptr;
  return 0;
}

// Signs inside the HSM with the private key, then exports the public half, imports it as a
// separate temporary key and verifies with that. A pass therefore also shows that the exported
// public key belongs to the signing key. The same hash context serves both signing and verifying,
// so it has to live until the end.
int TestAsymKey(VelkorClient& client, const char* name) {
  KeyHandle key;
  HashHandle hash;
  DWORD flags = 0;
  int r = ConfigAsymCryptTestParams(client.GetSessionHandle(), name, &key.key, &hash.hash, &flags);
  if (r != 0) return r;
  std::vector<BYTE> signature;
  r = client.SignHash(key.key, hash.hash, flags, signature);
  if (r != 0) {
    PrintLibErrorLine("Error signing buffer.", r);
    return r;
  }
  std::vector<BYTE> pub;
  r = client.ExportPublicKey(key.key, pub);
  if (r != 0) {
    PrintLibErrorLine("Error exporting key.", r);
    return r;
  }
  KeyHandle pub_key;
  // Set before the import fills in the key, so the handle already carries the flag on every way
  // out, a failed verification included.
  pub_key.flags = kRemoveFromHsm;
  r = client.ImportHSMPublicKey(pub, nullptr, kGenericPublicKeyAlg, kImportExportableTemporary, &pub_key.key);
  if (r != 0) {
    PrintLibErrorLine("Error importing key.", r);
    return r;
  }
  r = client.VerifySignature(hash.hash, signature, pub_key.key, 0);
  if (r != 0) {
    PrintLibErrorLine("Error verifying buffer.", r);
    return r;
  }
  printf("%s\n", kDone);
  return 0;
}

// Runs a key encapsulation round trip: the secret is encapsulated against the exported public key,
// the ciphertext is decapsulated with the private key addressed by name, and the two shared
// secrets must agree. Both results hold secret bytes on the stack and are wiped before the verdict
// is printed.
int TestKemKey(VelkorClient& client, const char* name) {
  std::vector<BYTE> pub;
  int r = client.ExportPublicKey(name, pub);
  if (r != 0) {
    PrintLibErrorLine("Error exporting key.", r);
    return r;
  }
  VQ_KEM_INFO info{};
  info.bOp = 1;
  // The result comes back by value and the error code through r, so r has to be checked before any
  // field of enc is used.
  VQ_KEM_ENCAPS_RESULT enc = client.KemEncaps(&info, pub.data(), static_cast<DWORD>(pub.size()), r);
  if (r != 0) {
    PrintLibErrorLine("Error encapsulating secret.", r);
    // Wiped even though the call failed, so nothing it may have filled in stays on the stack.
    vq::SecureZero(&enc, sizeof(enc));
    return r;
  }
  VQ_KEM_DECAPS_RESULT dec = client.KemDecaps(&info, name, enc.pbCiphertext, enc.dwCiphertextLen, r);
  if (r != 0) {
    PrintLibErrorLine("Error decapsulating secret.", r);
    vq::SecureZero(&enc, sizeof(enc));
    return r;
  }
  // The order of the tests matters: equal lengths first, then the length against the array size,
  // and only then memcmp, which could otherwise read past the buffers.
  const bool same = enc.dwSharedSecretLen == dec.dwSharedSecretLen && enc.dwSharedSecretLen <= sizeof(enc.pbSharedSecret) &&
                    memcmp(enc.pbSharedSecret, dec.pbSharedSecret, enc.dwSharedSecretLen) == 0;
  // The comparison result is already stored in same, so both secrets can be cleared here once for
  // the matching and the differing case.
  vq::SecureZero(&enc, sizeof(enc));
  vq::SecureZero(&dec, sizeof(dec));
  if (!same) {
    fprintf(stderr, "\n%s\n", "Shared secrets do not match.");
    return 1;
  }
  printf("\n%s\n", kDone);
  return 0;
}

// ---- PKCS#7 ----------------------------------------------------------------------
void GetSignPKCS7OptionFlags(DWORD* flags) {
  if (YesNo("Text (MIME header prepended) (y/[n]):", 0) == 1) *flags |= PKCS7_SIGN_TEXT;
  if (YesNo("Signer certificate included ([y]/n):", 1) == 0) *flags |= PKCS7_SIGN_NO_CERTS;
  if (YesNo("Detached signature (y/[n]):", 0) == 1) *flags |= PKCS7_SIGN_DETACHED;
  if (YesNo("Binary (No MIME translation) (y/[n]):", 0) == 1) *flags |= PKCS7_SIGN_BINARY;
  if (YesNo("Authentication attributes ([y]/n):", 1) == 0) *flags |= PKCS7_SIGN_NO_ATTRIBUTES;
  if (YesNo("S/MIME capabilities ([y]/n):", 1) == 0) *flags |= PKCS7_SIGN_NO_SMIME_CAPS;
  if (YesNo("Co-Signature (y/[n]):", 0) == 1) *flags |= PKCS7_SIGN_COSIGN;
}

// Writes bytes to the file the user names; Enter writes nothing.
int AskAndWriteOutput(const char* prompt, const BYTE* bytes, size_t len) {
  char path[kLocalPathField] = {0};
  if (const int answered = GetStringAnswer(prompt, path, sizeof(path)); answered != 0) {
    // Answer 2 means the path was refused as too long, which counts as a failure. Any other
    // non-zero answer means no file is wanted and ends successfully with nothing written.
    if (answered != 2) return 0;
    NoteOperationFailed();
    return 1;
  }
  const FileResult r = WriteBufferToFile(path, bytes, len, Secrecy::kPublic);
  // The result is reported here for success and failure alike, so callers only look at the
  // returned code.
  r.Report();
  return r.HandlerCode();
}

// ---- SVault -----------------------------------------------------------------------
enum SVaultOperation { kGenToken = 1, kGetData = 2 };

// The menu helpers from here on share one contract: true with the chosen value stored, or false
// when no choice was made, which callers turn into return code 1.
bool GetSVaultOperation(SVaultOperation* op) {
  const OptionList<SVaultOperation> list = {{"Generate token", kGenToken}, {"Get data", kGetData}};
  return GetListOption("SVault option", list, op, false, "Exit");
}

// The stored values do not follow the row order: the second row stores 2 and the third stores 1.
// Rows can be moved only together with their values.
bool GetSVaultGenTokenMaskFlags(BYTE* value) {
  const OptionList<BYTE> list = {{"No mask", 0}, {"Mask secret", 2}, {"Mask token", 1}};
  return GetListOption("Mask option", list, value, false, "Exit");
}

bool GetSVaultGenTokenCKS(BYTE* value) {
  const OptionList<BYTE> list = {{"None", 0}, {"CPF", 1}, {"CNPJ", 2}, {"PAN", 3}, {"Voter Registration", 4}};
  return GetListOption("Checksum option", list, value, false, "Exit");
}

// Takes its title from the caller because the same two bases are asked for twice, once for the
// source and once for the destination.
bool GetSVaultGenTokenFormat(const char* title, BYTE* value) {
  const OptionList<BYTE> list = {{"Base 10", 10}, {"Base 62", 62}};
  return GetListOption(title, list, value, false, "Exit");
}

// GetSVAultData compares the stored value with 1 to choose between the labels "Secret: " and
// "Token: ", so the numbers here and the test there belong together.
bool GetSVaultGetDataOperation(DWORD* value) {
  const OptionList<DWORD> list = {{"Secret", 1}, {"Token", 2}};
  return GetListOption("Output", list, value, false, "Exit");
}

// Fills the token request from the operator's answers. The caller must pass a zeroed structure and
// must wipe it whatever the result, since a failure can leave it partly filled.
int GetSVAultGenTokenInfo(SVAULT_GEN_TOKEN* info, const char* key_id) {
  if (!GetSVaultGenTokenMaskFlags(&info->bFlags) || !GetSVaultGenTokenCKS(&info->bCKS)) return 1;
  info->bType = 1;
  if (!GetSVaultGenTokenFormat("Source representation base option", &info->bFrom) ||
      !GetSVaultGenTokenFormat("Destination representation base option", &info->bTo)) {
    return 1;
  }
  // The limit is one less than the field, which leaves room for the terminating zero. An answer
  // that was not typed, or could not be copied, abandons the request.
  const SecretAnswer secret = ReadSecret("Secret: ", sizeof(info->szSecret) - 1);
  if (!secret.typed() || !CopySecret(secret, info->szSecret, sizeof(info->szSecret))) return 1;
  // Copies at most the field size minus one, so the last byte keeps the zero from the caller's
  // initialization and the text stays terminated. A longer key name would be cut.
  strncpy(info->szMK, key_id, sizeof(info->szMK) - 1);
  return 0;
}

// Collects the request, has the HSM build the token, then shows the token text and a hex dump of
// the blob. That blob is what GetSVAultData later reads from a file to get the data back.
int GenerateSVAultToken(HSESSIONCTX session, const char* key_id) {
  SVAULT_GEN_TOKEN info{};
  if (GetSVAultGenTokenInfo(&info, key_id) != 0) {
    vq::SecureZero(&info, sizeof(info));
    return 1;
  }
  BYTE blob[805] = {0};
  // Goes in as the capacity of blob and is then used as the length to dump, so it must be set
  // again before any further call.
  DWORD blob_len = sizeof(blob);
  char token[257] = {0};
  int r = DSVaultGenToken(session, 0, reinterpret_cast<BYTE*>(&info), blob, &blob_len, token, 0);
  // Cleared straight after the call and before r is examined, so the typed secret is gone on the
  // error path too.
  vq::SecureZero(&info, sizeof(info));
  if (r != 0) {
    PrintLibErrorLine("Error generating SVault token.", r);
    return r;
  }
  printf("\n%s%s\n\n", "Token: ", token);
  return PrintDumpBuffer(blob, blob_len, kDumpHexString);
}

// Retrieves the secret or the token from a blob file, optionally through a mask. All input is
// checked before the HSM is called, so a rejected mask never leads to a retrieval.
int GetSVAultData(HSESSIONCTX session, const char* key_id) {
  DWORD kind = 0;
  if (!GetSVaultGetDataOperation(&kind)) return 1;
  LibBuffer blob;
  int r = GetFileContent("Token blob file (local): ", &blob.data, &blob.len);
  if (r != 0) {
    PrintLibErrorLine("Error generating SVault token.");
    return r;
  }
  // Holds up to 256 mask bytes plus the terminating zero. If no mask is given it stays an empty
  // text.
  char mask[257] = {0};
  // A mask the HSM could not apply is refused here: dropping it would show
  // the whole secret to an operator who asked for a masked one.
  std::vector<char> typed(4096);
  // The input buffer is far larger than the 512 digits a full mask needs, so a moderately overlong
  // mask still reaches the length check and gets its own message.
  if (GetStringAnswer("Mask (hexa, ENTER for none): ", typed.data(), typed.size()) == 0) {
    // The raw text is measured apart from the converted bytes, because an odd digit or a wrong
    // character has to be judged on what was typed. For example, "2A2A" has 4 digits and gives two
    // bytes, while "2A2" has 3 and is refused.
    const size_t digits = strlen(typed.data());
    const std::vector<uint8_t> bytes = ConvertHexStrToByteVector(typed.data());
    // The mask travels as a zero-ended text: a zero byte would end it early
    // and the rest of the secret would be shown unmasked.
    const bool has_zero = std::find(bytes.begin(), bytes.end(), 0) != bytes.end();
    const bool all_hex = std::all_of(typed.data(), typed.data() + digits,
                                     [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (!all_hex || digits % 2 != 0 || bytes.empty() || bytes.size() > sizeof(mask) - 1 || has_zero) {
      // The typed text is cleared before the message is chosen, which works because the message
      // depends only on all_hex, digits and has_zero.
      vq::SecureZero(typed.data(), typed.size());
      fprintf(stderr, "\n%s\n",
              !all_hex ? "Invalid mask: only hexadecimal digits (0-9, A-F, a-f) are accepted. Nothing was retrieved."
              : digits > 2 * (sizeof(mask) - 1)
                  ? "Invalid mask: longer than 256 bytes. Nothing was retrieved."
                  : has_zero ? "Invalid mask: a byte 00 cannot be part of it. Nothing was retrieved."
                             : "Invalid mask: an even number of hexadecimal digits is expected. Nothing was retrieved.");
      // The operator asked for data and got none: the operation failed.
      NoteOperationFailed();
      return 1;
    }
    // At most 256 bytes are copied into the zeroed 257-byte array, so a terminating zero always
    // follows the mask.
    memcpy(mask, bytes.data(), bytes.size());
  }
  vq::SecureZero(typed.data(), typed.size());
  char data[257] = {0};
  DWORD data_len = sizeof(data);
  r = DSVaultGetData(session, kind, key_id, mask, blob.data, blob.len, data, &data_len, 0);
  if (r != 0) {
    PrintLibErrorLine("Error retrieving SVault data.", r);
    return r;
  }
  printf("\n%s%s\n", kind == 1 ? "Secret: " : "Token: ", data);
  // The retrieved value has been shown, so its local copy is cleared before the stack frame is
  // given up.
  vq::SecureZero(data, sizeof(data));
  return 0;
}

// The digests of "Orvane Lumen Works." and its terminating zero byte.
struct HashList_tag {
  // Passed to GetHashedString to select the algorithm. The XML signing screen uses the same
  // numbers: 2 for SHA-1 and 4 for SHA-256.
  DWORD dwHashType;
  const char* szHashName;
  // Sized for the longest digest, 64 bytes for SHA-512 and SHA3-512. Shorter rows are filled with
  // zeros, so the comparison must use the returned digest length and not the array size.
  BYTE pbTestVector[64];
};

// Row order matters: HSMSubTestsOptHashing picks its range by index, starting at 3 and stopping
// before 6 on older HSMs. Add new rows at the end, or adjust those indexes.
const HashList_tag kHashList[] = {
    {1, "MD5", {0xd5, 0xa8, 0x96, 0x16, 0x44, 0x7a, 0x43, 0xc7, 0xc4, 0xfa, 0xc3, 0xdd, 0x47, 0xe1, 0x13, 0xe8}},
    {2, "SHA-1", {0xf6, 0x73, 0x2f, 0x3d, 0xe9, 0x85, 0xf1, 0x1b, 0xe8, 0x1d, 0x87, 0x7c, 0x11, 0x41, 0x91, 0x7c, 0xda, 0x6c, 0x5d, 0xc9}},
    {3, "SHA-1 MD5", {0xd5, 0xa8, 0x96, 0x16, 0x44, 0x7a, 0x43, 0xc7, 0xc4, 0xfa, 0xc3, 0xdd, 0x47, 0xe1, 0x13, 0xe8, 0xf6, 0x73, 0x2f, 0x3d, 0xe9, 0x85, 0xf1, 0x1b, 0xe8, 0x1d, 0x87, 0x7c, 0x11, 0x41, 0x91, 0x7c, 0xda, 0x6c, 0x5d, 0xc9}},
    {4, "SHA-256", {0x5b, 0x9d, 0x7c, 0x96, 0x80, 0x7a, 0xa3, 0xd8, 0xbf, 0xe8, 0x37, 0xc9, 0x18, 0x1f, 0x90, 0x7b, 0x32, 0xea, 0x87, 0x78, 0xd7, 0x70, 0x17, 0x05, 0xb3, 0x00, 0x87, 0x8a, 0xa7, 0xc6, 0x0d, 0x28}},
    {5, "SHA-384", {0x5d, 0x36, 0x59, 0x66, 0x5a, 0xc4, 0x33, 0x70, 0x2c, 0xc7, 0x41, 0x1b, 0x76, 0xdc, 0x5a, 0x87, 0xbc, 0x34, 0x07, 0xb7, 0x9b, 0x7f, 0x8e, 0x1f, 0xe4, 0x78, 0xbf, 0xd4, 0x92, 0x6d, 0x39, 0x84, 0xc7, 0xaa, 0x48, 0x5d, 0x37, 0xaa, 0x08, 0x7f, 0xfa, 0x0e, 0x1f, 0x09, 0x7e, 0x9d, 0x0c, 0xe1}},
    {6, "SHA-512", {0x62, 0x1c, 0x37, 0xc8, 0x0e, 0x19, 0x38, 0xac, 0x6a, 0xb5, 0xf8, 0x17, 0x75, 0x41, 0x5f, 0xad, 0xd1, 0xa8, 0x85, 0x37, 0xd1, 0xf1, 0xa5, 0xe8, 0x39, 0x3f, 0xa9, 0xfb, 0x2f, 0x7e, 0x23, 0x5c, 0xef, 0xab, 0x1a, 0xf1, 0xcb, 0xc2, 0x48, 0x0f, 0x46, 0x29, 0xad, 0x5b, 0x7e, 0xc2, 0xe3, 0xd2, 0xf0, 0xfc, 0xcf, 0x35, 0x7b, 0x3e, 0x78, 0x09, 0xa0, 0xca, 0xa8, 0x10, 0x31, 0xae, 0xd8, 0xeb}},
    {7, "SHA-224", {0xf0, 0xd7, 0xba, 0xf8, 0x22, 0xdd, 0xa4, 0xed, 0xeb, 0x74, 0xff, 0x37, 0x7b, 0x79, 0xb2, 0xe3, 0x62, 0x93, 0xcd, 0x5f, 0xd8, 0xba, 0x74, 0xe1, 0xb5, 0xf1, 0x24, 0xaa}},
    {8, "SHA3-224", {0x44, 0x15, 0xc7, 0x54, 0x2f, 0x1d, 0xdc, 0x4d, 0x2f, 0x1a, 0x92, 0xc2, 0x4e, 0xf2, 0xdc, 0xac, 0x99, 0x81, 0x61, 0x91, 0xf6, 0x6c, 0x81, 0xba, 0x4a, 0xb2, 0xb6, 0x8f}},
    {9, "SHA3-256", {0x6e, 0x63, 0x1b, 0x02, 0x08, 0x3b, 0x90, 0x39, 0x82, 0x3a, 0xaa, 0x0c, 0x8f, 0xf4, 0x2e, 0xd0, 0xad, 0x19, 0xd3, 0x29, 0x68, 0x04, 0xe8, 0x7d, 0x8f, 0x7d, 0x9c, 0x83, 0xbf, 0x3a, 0x33, 0xa3}},
    {10, "SHA3-384", {0x6d, 0xbb, 0x38, 0xc0, 0x28, 0x94, 0x8f, 0x50, 0x17, 0xde, 0xf1, 0x2d, 0x2a, 0xcc, 0xfb, 0x12, 0x3d, 0x0d, 0xd6, 0x25, 0x71, 0x03, 0x37, 0x31, 0xde, 0x59, 0x86, 0xb9, 0x69, 0x9a, 0x70, 0xc2, 0x04, 0x3e, 0x07, 0x01, 0x5f, 0x77, 0xce, 0x91, 0x41, 0xbe, 0x20, 0x05, 0x83, 0x7e, 0x8b, 0xdf}},
    {11, "SHA3-512", {0xad, 0x4c, 0x02, 0x03, 0x01, 0x79, 0x0d, 0x56, 0x97, 0x00, 0x88, 0x57, 0xfe, 0x8d, 0x6f, 0x40, 0x37, 0x58, 0xc1, 0xfb, 0x40, 0xe2, 0x2c, 0xb5, 0xb3, 0xef, 0x44, 0x52, 0xd1, 0x45, 0x1a, 0x08, 0xa4, 0x40, 0xcf, 0xfb, 0x3d, 0xcf, 0x48, 0x5f, 0x69, 0x96, 0xd7, 0xcf, 0x58, 0xca, 0x15, 0x4d, 0xe4, 0x82, 0x30, 0xc9, 0x53, 0x5d, 0x0e, 0xb0, 0x08, 0x85, 0x0e, 0xb8, 0x1a, 0x31, 0xdb, 0xac}},
};

}  // namespace

// Asks the HSM to run its DRBG health test. An answer can be lost in two ways, each with its own
// text: HeldStep covers the console being ended, and PrintMayHaveLine the connection ending. Both
// send the operator to the HSM's log, as the test may have run anyway.
int HSMSubToolsOptDrbgHealthTest(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  // The HSM keeps each run of its generator's test (and a failed one puts
  // the generator out of service): a request that changes the HSM.
  HeldStep step("The DRBG health test may have run: the console was ended before the HSM answered. Check the "
                "HSM's log.");
  int r = step.Run([&] { return DAdmOperation(session, AO_DRBG_HEALTH_TEST, nullptr, 0, 0); });
  if (r != 0) {
    PrintLibErrorLine("Error in DRBG Health-Test test.", r);
    PrintMayHaveLine(r, "The DRBG health test may have run: the connection ended before the HSM answered. Check "
                     "the HSM's log.");
    return r;
  }
  printf("\n%s\n", "DRBG Health-Test executed successfully.");
  return 0;
}

// Sends the completion request as a bare operation code with no data, using the same two-way
// protection against a lost answer as the DRBG health test.
int HSMSubToolsOptTsspZeroCompleted(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  // The HSM records the zeroization as completed: a request that changes it.
  HeldStep step("The zeroization of temporary SSPs may have been recorded as completed: the console was ended "
                "before the HSM answered. Check the HSM's log.");
  int r = step.Run([&] { return DAdmOperation(session, AO_TSSP_ZERO_COMPLETED, nullptr, 0, 0); });
  if (r != 0) {
    PrintLibErrorLine("Error in DRBG health test.", r);
    PrintMayHaveLine(r, "The zeroization of temporary SSPs may have been recorded as completed: the connection "
                     "ended before the HSM answered. Check the HSM's log.");
    return r;
  }
  printf("\n%s\n", "The zeroization of temporary SSPs has been successfully completed.");
  return 0;
}

// Encrypts a random buffer in place with the named key, decrypts it in place and compares it with
// a copy kept aside. Mode and padding are set on the open key context before the first encryption.
int HSMSubTestsOptSymCrypt(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char name[kKeyIdBufLen] = {0};
  if (GetStringAnswer("Key Name (HSM): ", name, sizeof(name)) != 0) return Cancelled();
  KeyHandle key;
  DWORD alg = 0;
  int r = DGetUserKey(session, name, 0, &key.key);
  // The algorithm is read only if the key was opened, so one error branch below serves both calls.
  if (r == 0) {
    DWORD len = sizeof(alg);
    r = DGetKeyParam(key.key, DKP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0);
  }
  if (r != 0) {
    PrintLibErrorLine("Error accessing key.", r);
    return r;
  }
  if (IsAsymPrivKey(alg)) {
    PrintLibErrorLine("Error invalid key.");
    return 1;
  }
  int size = 0;
  // A size out of the prompt's range is refused in that range's words and
  // asked again.
  if (GetIntAnswerUntilValid("Buffer size (bytes, max 1048576): ", &size, 1, kMaxSymBuffer) != 0) return Cancelled();
  // ARC4 is a stream cipher, with no block mode or padding to choose, so both questions are
  // skipped for it.
  if (alg != ALG_ARC4) {
    printf("%s:\n", "Mode");
    int choice = 0;
    printf(" 1 - %s\n 2 - %s\n", "ECB", "CBC");
    printf("%s: ", "Option");
    if (GetUserOption(1, 2, &choice) != 0) return Cancelled();
    // The menu number is itself the value passed as DKP_MODE, 1 for ECB and 2 for CBC, so these
    // rows cannot be reordered without a mapping.
    DWORD mode = static_cast<DWORD>(choice);
    printf("%s:\n", "Padding");
    printf(" 1 - %s\n 2 - %s\n 3 - %s\n", "No padding", "Zero padding", "PKCS #5");
    printf("%s: ", "Padding");
    if (GetUserOption(1, 3, &choice) != 0) return Cancelled();
    // Maps the menu row to the padding value, which follows a different order: row 1 gives 0, row
    // 2 gives 2 and row 3 gives 1.
    static const DWORD kPadding[] = {0, 2, 1};
    DWORD padding = kPadding[choice - 1];
    r = DSetKeyParam(key.key, DKP_PADDING, reinterpret_cast<BYTE*>(&padding), sizeof(padding), 0);
    if (r != 0) {
      PrintLibErrorLine("Error accessing key.", r);
      return key.Release();
    }
    r = DSetKeyParam(key.key, DKP_MODE, reinterpret_cast<BYTE*>(&mode), sizeof(mode), 0);
    if (r != 0) {
      PrintLibErrorLine("Error defining key parameter.", r);
      return key.Release();
    }
  }
  // The 16 extra bytes leave room for padding, because encryption happens in place. With a 16-byte
  // block, 32 bytes under PKCS #5 grow to 48, exactly the size allocated.
  std::vector<BYTE> data(static_cast<size_t>(size) + 16);
  std::vector<BYTE> copy(static_cast<size_t>(size) + 16);
  r = DGetRandom(session, data.data(), static_cast<DWORD>(size));
  if (r != 0) {
    PrintLibErrorLine("Error generating random buffer.", r);
    return key.Release();
  }
  // Must come before DEncrypt, which overwrites data; this copy is the only plaintext left to
  // compare with.
  memcpy(copy.data(), data.data(), static_cast<size_t>(size));
  DWORD len = static_cast<DWORD>(size);
  // len goes in as the plaintext length and is passed on to DDecrypt as the ciphertext length,
  // while the last argument gives the full capacity of the buffer.
  r = DEncrypt(key.key, nullptr, TRUE, 0, data.data(), &len, static_cast<DWORD>(data.size()));
  if (r != 0) {
    PrintLibErrorLine("Error encrypting buffer.", r);
    return key.Release();
  }
  r = DDecrypt(key.key, nullptr, TRUE, 0, data.data(), &len);
  if (r != 0) {
    PrintLibErrorLine("Error decrypting buffer.", r);
    return key.Release();
  }
  key.Release();
  // Only the first size bytes are compared, so whatever padding leaves behind them has no
  // influence on the result.
  if (memcmp(data.data(), copy.data(), static_cast<size_t>(size)) == 0) {
    printf("\n%s\n", kDone);
  } else {
    PrintLibErrorLine("Error buffers are different.");
  }
  return 0;
}

// Picks the test by key type: ML-KEM keys go through encapsulation, and all others through sign
// and verify, where keys unable to sign are rejected.
int HSMSubTestsOptAsymCrypt(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  VelkorClient client;
  client.Attach(session, true);
  char name[34] = {0};
  if (GetStringAnswer("Key Name (HSM): ", name, sizeof(name)) != 0) return Cancelled();
  DWORD type = 0;
  int r = client.GetObjType(name, type);
  if (r != 0) {
    PrintLibErrorLine("Error recovering key param.", r);
    return r;
  }
  if (IsMlKemPrivKey(type)) return TestKemKey(client, name);
  return TestAsymKey(client, name);
}

// Prints 1 to 1024 bytes from the HSM's generator as one unbroken hex line, two digits per byte,
// so 16 bytes give 32 characters. The output is for inspection; no statistical check is made.
int HSMSubTestsOptRNG(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  int size = 0;
  if (GetIntAnswerUntilValid("Buffer size (bytes, max 1024): ", &size, 1, kMaxRandom) != 0) return Cancelled();
  std::vector<BYTE> data(static_cast<size_t>(size));
  int r = DGetRandom(session, data.data(), static_cast<DWORD>(size));
  if (r != 0) {
    PrintLibErrorLine("Error retrieving random bytes.", r);
    return r;
  }
  printf("\n");
  for (BYTE b : data) printf("%02X", b);
  printf("\n");
  return 0;
}

// Has the HSM hash a fixed text with each selected algorithm and compares every digest with the
// stored one. An error from the HSM ends the table, while a differing digest only marks its row
// and the loop goes on.
int HSMSubTestsOptHashing(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  // printf returns the number of characters written, newline included: 20 + 1 + 6 + 1 = 28, which
  // sets the length of the rule. The rule has no newline of its own because each row starts with
  // one.
  const int n = printf("%-20s %s\n", "Hash", "Result");
  printf("%s", std::string(static_cast<size_t>(n), '=').c_str());
  const size_t first = 3;
  // Index 3 is SHA-256, so the MD5 and SHA-1 rows are not run. Older HSMs stop before index 6 and
  // test SHA-256, SHA-384 and SHA-512; newer ones go on through SHA3-512, eight rows in all.
  const size_t stop = g_bolIsHSMNewerThanV4 ? sizeof(kHashList) / sizeof(kHashList[0]) : 6;
  for (size_t i = first; i < stop; ++i) {
    const HashList_tag& row = kHashList[i];
    BYTE* digest = nullptr;
    DWORD digest_len = 0;
    int r = GetHashedString(session, static_cast<int>(row.dwHashType), 0, "Orvane Lumen Works.", &digest, &digest_len);
    if (r != 0) {
      PrintLibErrorLine("Error hashing buffer.", r);
      return r;
    }
    printf("\n%-20s ", row.szHashName);
    // The length is checked first so that memcmp cannot read beyond the 64-byte test vector.
    if (digest_len <= sizeof(row.pbTestVector) && memcmp(row.pbTestVector, digest, digest_len) == 0) {
      printf("ok");
    } else {
      printf("%s (%d)", "err", 0);
    }
    DFree(digest);
  }
  printf("\n");
  return 0;
}

// Signs a local XML file or verifies a signed one, using keys and certificates held in the HSM.
// The file is read before the operation is chosen, so an unreadable path ends the screen early.
int HSMSubTestsOptXML(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char path[kPathLen] = {0};
  if (const int answered = GetStringAnswer("XML input file (local): ", path, sizeof(path)); answered != 0) {
    if (answered != 2) return Cancelled();
    NoteOperationFailed();  // refused as too long: the operation ends undone
    return 1;
  }
  LibBuffer xml;
  const FileResult read = ReadFileToBuffer(path, &xml.data, &xml.len);
  if (!read.ok()) {
    read.Report("Error opening the file.");
    return read.HandlerCode();
  }
  int r = 0;
  int choice = 0;
  if (!ChooseNumbered({"Sign", "Verify"}, &choice)) return 1;
  printf("\n");
  // Shared by both branches and zeroed at the start, so an operator who gives no filter causes a
  // length of 0 to be passed.
  char filter[kPathLen] = {0};
  if (choice == 1) {
    char key_name[33] = {0};
    char cert_name[33] = {0};
    if (GetStringAnswer("Private key name (HSM): ", key_name, sizeof(key_name)) != 0) return Cancelled();
    if (GetStringAnswer("X.509 certificate name (HSM): ", cert_name, sizeof(cert_name)) != 0) return Cancelled();
    GetStringAnswer("XML filter (Enter for none): ", filter, sizeof(filter));
    KeyHandle key;
    r = DGetUserKey(session, key_name, 0, &key.key);
    if (r != 0) {
      PrintLibErrorLine("Error accessing key.", r);
      return r;
    }
    // Reuses choice, which is fine because the sign branch has already been entered and returns
    // without testing it again.
    if (!ChooseNumbered({"SHA-1", "SHA-256"}, &choice)) return 1;
    printf("\n");
    HashHandle hash;
    // Row 1 becomes hash type 2 (SHA-1) and row 2 becomes type 4 (SHA-256), the same numbers as in
    // kHashList.
    r = DCreateHash(session, choice == 1 ? 2 : 4, nullptr, 0, &hash.hash);
    if (r != 0) {
      PrintLibErrorLine("Error creating hash.", r);
      return r;
    }
    LibBuffer signed_xml;
    r = DSignXml(key.key, hash.hash, cert_name, xml.len, xml.data, static_cast<DWORD>(strlen(filter)),
                 reinterpret_cast<const BYTE*>(filter), &signed_xml.len, &signed_xml.data);
    if (r != 0) {
      PrintLibErrorLine("Error signing XML.", r);
      return r;
    }
    if (AskAndWriteOutput("XML Signed output file (local, ENTER for none): ", signed_xml.data, signed_xml.len) != 0) {
      return 1;
    }
    printf("\n%s\n", kDone);
    printf("\n");
    return 0;
  }
  char chain[33] = {0};
  char crl[33] = {0};
  if (GetStringAnswer("PKCS7 certificate chain name (HSM): ", chain, sizeof(chain)) != 0) return Cancelled();
  // The CRL is optional: without an answer a null pointer is passed, not an empty name.
  const bool has_crl = GetStringAnswer("CRL name (HSM, Enter for none): ", crl, sizeof(crl)) == 0;
  GetStringAnswer("XML filter (Enter for none): ", filter, sizeof(filter));
  r = DVerifySignedXmlEx(session, chain, xml.len, xml.data, static_cast<DWORD>(strlen(filter)),
                         reinterpret_cast<const BYTE*>(filter), has_crl ? crl : nullptr);
  if (r != 0) {
    PrintLibErrorLine("Error verifying XML.", r);
    return r;
  }
  printf("\n%s\n", kDone);
  printf("\n");
  return 0;
}

// Generates a card verification value from the key, PAN, expiry date and service code. The first
// prompt left unanswered cancels the whole screen, so the HSM is never called with a missing
// field.
int HSMSubTestsOptCVV(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char key[kKeyIdBufLen] = {0};
  char pan[25] = {0};
  char expiry[5] = {0};
  char service[4] = {0};
  if (GetStringAnswer("Key Name (HSM): ", key, sizeof(key)) != 0 ||
      GetStringAnswer("PAN(Primary Account Number): ", pan, sizeof(pan)) != 0 ||
      GetStringAnswer("Expiration Date: ", expiry, sizeof(expiry)) != 0 ||
      GetStringAnswer("SVC(Service Code): ", service, sizeof(service)) != 0) {
    return Cancelled();
  }
  // Three characters and the terminating zero.
  char cvv[4] = {0};
  int r = DGenerateCVV(session, key, pan, expiry, service, cvv, 0);
  if (r != 0) {
    PrintLibErrorLine("Error generating CVV.", r);
    return r;
  }
  printf("\n%s%s\n", "CVV generated:  ", cvv);
  printf("\n");
  return 0;
}

// Signs a local file into a PKCS#7 message with a key and certificate named in the HSM. The
// signature is offered for saving, and declining to save still counts as success.
int HSMSubTestsOptPKCS7(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char path[kPathLen] = {0};
  if (const int answered = GetStringAnswer("Input file (local): ", path, sizeof(path)); answered != 0) {
    if (answered != 2) return Cancelled();
    NoteOperationFailed();  // refused as too long: the operation ends undone
    return 1;
  }
  LibBuffer content;
  const FileResult read = ReadFileToBuffer(path, &content.data, &content.len);
  if (!read.ok()) {
    read.Report("Error opening the file.");
    return read.HandlerCode();
  }
  int r = 0;
  int choice = 0;
  if (!ChooseNumbered({"Sign"}, &choice)) return 1;
  printf("\n");
  char key_name[33] = {0};
  char cert_name[33] = {0};
  char chain[33] = {0};
  if (GetStringAnswer("Private key name (HSM): ", key_name, sizeof(key_name)) != 0) return Cancelled();
  if (GetStringAnswer("X.509 certificate name (HSM): ", cert_name, sizeof(cert_name)) != 0) return Cancelled();
  // The chain is optional, so an unanswered prompt does not cancel; it makes DPKCS7Sign receive a
  // null chain.
  const bool has_chain = GetStringAnswer("PKCS7 certificate chain name (HSM): ", chain, sizeof(chain)) == 0;
  printf("\n%s\n", "Signature properties: ");
  DWORD flags = 0;
  GetSignPKCS7OptionFlags(&flags);
  // GetSignPKCS7OptionFlags returns nothing, so it cannot signal that input ended among its
  // questions. Checking here, before the signing call, keeps a message from being signed with
  // options nobody chose.
  if (CancelledAtEndOfInput()) return 1;
  printf("\n");
  LibBuffer signature;
  r = DPKCS7Sign(session, key_name, cert_name, has_chain ? chain : nullptr, flags, content.data, content.len,
                 &signature.len, &signature.data, 0);
  if (r != 0) {
    PrintLibErrorLine("Error signing in PKCS#7 format.", r);
    return r;
  }
  if (AskAndWriteOutput("XML Signed output file (local, ENTER for none): ", signature.data, signature.len) != 0) {
    return 1;
  }
  printf("\n%s\n", kDone);
  printf("\n");
  return 0;
}

// Checks a one-time password against a token blob and offers the updated blob for saving. The key
// must be AES, which is established before the blob and the password are asked for.
int HSMSubTestsOptOATHCheck(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char key[kKeyIdBufLen] = {0};
  if (GetStringAnswer("AES Key Id (HSM): ", key, sizeof(key)) != 0) return Cancelled();
  int alg = 0;
  int r = GetObjAlgId(session, key, &alg);
  if (r != 0) {
    PrintLibErrorLine("Error accessing key.", r);
    return r;
  }
  if (!IsAESKey(alg)) {
    PrintLibErrorLine("Error invalid key.");
    return 1;
  }
  char path[2048] = {0};
  if (GetStringAnswer("OATH Blob file (local): ", path, sizeof(path)) != 0) return Cancelled();
  LibBuffer blob;
  const FileResult read = ReadFileToBuffer(path, &blob.data, &blob.len);
  if (!read.ok()) {
    read.Report("Error opening the file.");
    return read.HandlerCode();
  }
  char otp[17] = {0};
  const SecretAnswer typed_otp = ReadSecret("OTP: ", sizeof(otp) - 1);
  if (!typed_otp.typed() || !CopySecret(typed_otp, otp, sizeof(otp))) return 1;
  // The HSM answers every checked blob in its second, longer layout: a
  // first-layout blob travels in a buffer with room for the answer, so the
  // updated blob (the token's new counter) is never lost.
  std::vector<BYTE> buffer(std::max<size_t>(blob.len, OATH_BLOB_V2_LEN));
  // The buffer is at least as long as the blob, so the copy fits; any remaining bytes are zero.
  memcpy(buffer.data(), blob.data, blob.len);
  DWORD len = blob.len;
  DWORD flags = 0;
  // For a first-layout blob, len states the whole buffer and the flag tells the HSM that the blob
  // inside is shorter. In every other case len is the blob's own length and no flag is set.
  if (blob.len == OATH_BLOB_V1_LEN) {
    len = static_cast<DWORD>(buffer.size());
    flags = OATH_FLAG_V1_BLOB_IN_LARGER_BUFFER;
  }
  r = DOATHCheckHOTP(session, key, otp, buffer.data(), &len, flags);
  // The password is cleared before the result is examined, so a rejected one does not stay in
  // memory either.
  vq::SecureZero(otp, sizeof(otp));
  if (r != 0) {
    PrintLibErrorLine("Error verifying otp.", r);
    return r;
  }
  char out[kLocalPathField] = {0};
  // The updated blob may replace the one it was read from (after the
  // question): it was read whole before and takes the name only complete.
  const int answered = GetStringAnswer("OATH Blob output file (local, ENTER for none): ", out, sizeof(out));
  // Three outcomes: a path refused as too long fails the screen, a given path is written, and any
  // other answer skips saving and still reports the verification.
  if (answered == 2) {
    NoteOperationFailed();
    return 1;
  }
  if (answered == 0) {
    // Writes len bytes and not buffer.size(), because len was handed to the check by address to
    // receive the length of the updated blob.
    const FileResult written = WriteBufferToFile(out, buffer.data(), len, Secrecy::kPublic);
    if (!written.ok()) {
      written.Report();
      return 1;
    }
  }
  printf("\n%s\n", "Otp verified successfully.");
  return 0;
}

// Asks for the key first, then for the operation, and passes both to the matching function. Those
// functions print their own errors, so only the success line is added here and their code is
// returned unchanged.
int HSMSubTestsOptSVault(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  char key[kKeyIdBufLen] = {0};
  int r = GetKeyId(session, key, true);
  if (r != 0) return r;
  SVaultOperation op = kGenToken;
  if (!GetSVaultOperation(&op)) return 1;
  r = op == kGenToken ? GenerateSVAultToken(session, key) : GetSVAultData(session, key);
  if (r == 0) printf("\n%s\n", "SVault operation executed successfully.");
  return r;
}
