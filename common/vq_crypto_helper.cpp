// SPDX-License-Identifier: Apache-2.0
#include "vq_crypto_helper.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "velkor.h"

namespace {

// The PKCS#8 OneAsymmetricKey header up to the algorithm's OID: SEQUENCE
// and its length, version 0, AlgorithmIdentifier with the NIST OID
// 2.16.840.1.101.3.4.<family>.<last>.
std::vector<uint8_t> Pkcs8Head(std::vector<uint8_t> outer, uint8_t family, uint8_t last) {
  std::vector<uint8_t> out = std::move(outer);
  const uint8_t rest[] = {0x02, 0x01, 0x00, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86,
                          0x48, 0x01, 0x65, 0x03, 0x04, family, last};
  // With a two-byte outer part the prefix is 2 + 16 = 18 bytes long, with a three-byte one 19. The
  // 0x0b inside counts the OID's tag and length (2) and its nine bytes.
  out.insert(out.end(), std::begin(rest), std::end(rest));
  return out;
}

constexpr uint8_t kSignatures = 0x03;  // ML-DSA and SLH-DSA OIDs
constexpr uint8_t kKems = 0x04;        // ML-KEM OIDs

// Outer lengths of keys holding only their seed (32 bytes for ML-DSA, 64
// for ML-KEM).
std::vector<Bytes2AlgInfo> MlTable() {
  // The outer length follows from the parts: 16 fixed bytes, 2 for the OCTET STRING header, 2 for
  // the seed's own tag and length, then the seed. That gives 20 + 32 = 52 (0x34) and 20 + 64 = 84
  // (0x54). An expanded key has another length and so does not match.
  return {
      {ALG_ML_DSA_44, Pkcs8Head({0x30, 0x34}, kSignatures, 0x11)},
      {ALG_ML_DSA_65, Pkcs8Head({0x30, 0x34}, kSignatures, 0x12)},
      {ALG_ML_DSA_87, Pkcs8Head({0x30, 0x34}, kSignatures, 0x13)},
      {ALG_ML_KEM_512, Pkcs8Head({0x30, 0x54}, kKems, 0x01)},
      {ALG_ML_KEM_768, Pkcs8Head({0x30, 0x54}, kKems, 0x02)},
      {ALG_ML_KEM_1024, Pkcs8Head({0x30, 0x54}, kKems, 0x03)},
  };
}

// Outer lengths of the 64-, 96- and 128-byte private keys.
std::vector<Bytes2AlgInfo> SlhTable() {
  // These keys have no inner seed tag: 16 + 2 + 64 = 82 (0x52) and 16 + 2 + 96 = 114 (0x72). A
  // 128-byte key needs a three-byte OCTET STRING header, so 16 + 3 + 128 = 147 (0x93), which is
  // past 127 and takes the long form 81 93.
  return {
      {ALG_SLH_DSA_SHA2_128S, Pkcs8Head({0x30, 0x52}, kSignatures, 0x14)},
      {ALG_SLH_DSA_SHAKE_128S, Pkcs8Head({0x30, 0x52}, kSignatures, 0x1a)},
      {ALG_SLH_DSA_SHA2_128F, Pkcs8Head({0x30, 0x52}, kSignatures, 0x15)},
      {ALG_SLH_DSA_SHAKE_128F, Pkcs8Head({0x30, 0x52}, kSignatures, 0x1b)},
      {ALG_SLH_DSA_SHA2_192S, Pkcs8Head({0x30, 0x72}, kSignatures, 0x16)},
      {ALG_SLH_DSA_SHAKE_192S, Pkcs8Head({0x30, 0x72}, kSignatures, 0x1c)},
      {ALG_SLH_DSA_SHA2_192F, Pkcs8Head({0x30, 0x72}, kSignatures, 0x17)},
      {ALG_SLH_DSA_SHAKE_192F, Pkcs8Head({0x30, 0x72}, kSignatures, 0x1d)},
      {ALG_SLH_DSA_SHA2_256S, Pkcs8Head({0x30, 0x81, 0x93}, kSignatures, 0x18)},
      {ALG_SLH_DSA_SHAKE_256S, Pkcs8Head({0x30, 0x81, 0x93}, kSignatures, 0x1e)},
      {ALG_SLH_DSA_SHA2_256F, Pkcs8Head({0x30, 0x81, 0x93}, kSignatures, 0x19)},
      {ALG_SLH_DSA_SHAKE_256F, Pkcs8Head({0x30, 0x81, 0x93}, kSignatures, 0x1f)},
  };
}

}  // namespace

int FirstBytes2Alg(const uint8_t* der, int length, const std::vector<Bytes2AlgInfo>& table) {
  if (der == nullptr || length < 0) return 0;
  for (const Bytes2AlgInfo& row : table) {
    // The size test comes first so that std::equal never reads past the DER. The cast is sound
    // because negative lengths have already returned. A row with an empty prefix matches even at
    // length 0.
    if (static_cast<size_t>(length) >= row.data.size() && std::equal(row.data.begin(), row.data.end(), der))
      return row.alg;
  }
  return 0;
}

int MlPrivKeyDer2AlgId(const uint8_t* der, int length) { return FirstBytes2Alg(der, length, MlTable()); }

int SlhPrivKeyDer2AlgId(const uint8_t* der, int length) { return FirstBytes2Alg(der, length, SlhTable()); }
