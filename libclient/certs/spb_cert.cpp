// SPDX-License-Identifier: Apache-2.0
#include "certs/spb_cert.h"

#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "certs/cert_summary.h"
#include "core/lib_log.h"
#include "vq_number.h"

namespace {

// Reads the SPB fields out of an OpenSSL certificate: the participant code from the subject's OU
// entries, a one-byte CA code from the issuer or the authority key identifier, and the serial
// number as fixed-width text. GetX509CertSPBInfo ties these together: it pads the serial, lets
// GetX5092ISPB find the code and the layout, then hands that layout to get_CA. The name searches
// return pointers into the certificate's own data, so their results must not outlive the
// certificate.
constexpr OU_prefix_match kRsfnIspb{13, "ISPB-", 5};
// The minimum of 6 is the prefix plus one byte, so the byte CaFromIssuerOu reads after "CSPB-"
// exists. The 13 of kRsfnIspb is likewise 5 plus the 8 characters that callers copy.
constexpr OU_prefix_match kCspbCa{6, "CSPB-", 5};

// Several rows may share one ca. The text is compared with strcmp against "%02x" output, so a row
// holding upper-case digits would never match.
struct CaKeyId {
  BYTE ca;
  const char* key_id_hex;  // 20 bytes, lower-case hexadecimal
};

// Authority key identifiers of the SPB certificate authorities.
constexpr CaKeyId CA_KEY_ID_[] = {
    {4, "fbd1deeaba691d151fbe2c64b5583c5b1003e9fd"}, {4, "5675af4a73b2d808c47dfb6c281c11d5f7c1a8cc"},
    {5, "f3d5f251c2ec693dda05eb56b1f37182ac2b82e4"}, {2, "a8c48c6f8d594f73804ac47f64aacc9d807b1185"},
    {7, "50374a27823fdc53523ada03a4a1e5cd0968cc48"}, {8, "20154a428610250ad9f8ab9ec1cfe221e07bf458"},
    {6, "31f79c664f50e5b0c4481ccc2a29bdff1c6b4d38"}, {6, "b989449db42a7168b2ca01ec00decbf91dd27d85"},
    {6, "05cd178dc61f14468de8e7d3e30cbd4d1c3611ad"}, {6, "07df57a3139843085cf9e24c0e1bfb1e782eb689"},
    {1, "dd08597e4e161d23d25482bd5c548764c3fa033f"}, {7, "c552ed258009df9c82c89f47c6ddb45f31ddb9b1"},
};

// The name is matched as a case-sensitive substring and the first row that occurs wins: "VALID
// SERPRO" gives 6, because VALID stands before SERPRO.
struct CaName {
  const char* name;
  BYTE ca;
};

// Searched in this order in the issuer's common name.
constexpr CaName CA_ID_[] = {
    {"SERASA", 4}, {"CAIXA", 5},   {"Certisign", 2}, {"Imprensa Oficial", 7},
    {"BOA VISTA", 8}, {"VALID", 6}, {"SERPRO", 1},   {"SOLUTI", 7},
};

using AkidPtr = std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)>;

bool IsCip1Ispb(const ASN1_STRING* value) {
  // The exact length comes first because the loop below reads 8 bytes without looking at the
  // length again.
  if (ASN1_STRING_length(value) != static_cast<int>(kSpbIspbLen)) return false;
  const BYTE* p = ASN1_STRING_get0_data(value);
  for (size_t i = 0; i < kSpbIspbLen; ++i)
    if (!isdigit(p[i])) return false;
  return true;
}

// The CA digit after "CSPB-" in the issuer, or -1 when there is none (a
// letter or sign there is no CA number).
int CaFromIssuerOu(X509* cert) {
  const BYTE* found = find_OU_data(X509_get_issuer_name(cert), kCspbCa);
  if (found == nullptr) return -1;
  int ca = -1;
  // The view covers one byte, so "CSPB-57" would give 5, and a lone sign or letter fails to parse
  // and gives -1.
  return vq::ParseNumberAs<int>(std::string_view(reinterpret_cast<const char*>(found), 1), 0, 9, &ca) ? ca : -1;
}

}  // namespace

const BYTE* vq_memmem(const BYTE* haystack, size_t haystack_len, const BYTE* needle, size_t needle_len) {
  if (haystack == nullptr || needle == nullptr || needle_len > haystack_len) return nullptr;
  // The guard above ensures needle_len fits, so the last start tried is haystack_len - needle_len.
  // An empty needle matches at position 0.
  for (size_t i = 0; i + needle_len <= haystack_len; ++i)
    if (memcmp(haystack + i, needle, needle_len) == 0) return haystack + i;
  return nullptr;
}

const BYTE* find_OU_data(const X509_NAME* name, const OU_prefix_match& matcher) {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_organizationalUnitName) continue;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    const size_t len = static_cast<size_t>(ASN1_STRING_length(value));
    const BYTE* p = ASN1_STRING_get0_data(value);
    // Both length tests precede memcmp so that it stays inside the value. An entry that fails does
    // not end the search: "ISPB-1234567" has 12 bytes, under 13, and the next OU is tried.
    if (len >= matcher.min_len && len >= matcher.prefix_len && memcmp(p, matcher.prefix, matcher.prefix_len) == 0)
      return p + matcher.prefix_len;
  }
  return nullptr;
}

const BYTE* find_OU_cip1_ispb(const X509_NAME* name) {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_organizationalUnitName) continue;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    if (IsCip1Ispb(value)) return ASN1_STRING_get0_data(value);
  }
  return nullptr;
}

bool find_NAME_data(const X509_NAME* name, spb_CN_getter* getter) {
  if (name == nullptr || getter == nullptr) return false;
  // Starting at -1 makes OpenSSL search from the first entry; a negative result means there is no
  // common name.
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return false;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  // The getter borrows the bytes and owns nothing; use len, not a terminator, to find the end.
  getter->data = ASN1_STRING_get0_data(value);
  getter->len = static_cast<size_t>(ASN1_STRING_length(value));
  return true;
}

const char* get_ISPB(spb_pmode_t mode, X509* cert) {
  if (cert == nullptr) return nullptr;
  switch (mode) {
    case SPB_MODE_RSFN:
      return reinterpret_cast<const char*>(find_OU_data(X509_get_subject_name(cert), kRsfnIspb));
    case SPB_MODE_CIP1:
      return reinterpret_cast<const char*>(find_OU_cip1_ispb(X509_get_subject_name(cert)));
    case SPB_MODE_ANY: {
      // The whole subject is searched for the RSFN form before CIP1 is tried, so the order of the
      // OU entries does not decide between the layouts.
      const char* ispb = get_ISPB(SPB_MODE_RSFN, cert);
      return ispb != nullptr ? ispb : get_ISPB(SPB_MODE_CIP1, cert);
    }
    case SPB_MODE_RAW:
      return "ffffffff";
  }
  return nullptr;
}

const char* GetX5092ISPB(X509* cert, spb_pmode_t* mode) {
  // The two layouts are tried one by one, not through SPB_MODE_ANY, because the caller needs to
  // know which matched. When neither does, *mode keeps its old value.
  for (spb_pmode_t m : {SPB_MODE_RSFN, SPB_MODE_CIP1}) {
    const char* ispb = get_ISPB(m, cert);
    if (ispb != nullptr) {
      if (mode != nullptr) *mode = m;
      return ispb;
    }
  }
  return nullptr;
}

BYTE get_CIP1_CA_from_issuer_CN(X509* cert) {
  spb_CN_getter cn;
  if (cert == nullptr || !find_NAME_data(X509_get_issuer_name(cert), &cn)) return kSpbDefaultCa;
  for (const CaName& row : CA_ID_) {
    if (vq_memmem(cn.data, cn.len, reinterpret_cast<const BYTE*>(row.name), strlen(row.name)) != nullptr)
      return row.ca;
  }
  return kSpbDefaultCa;
}

BYTE get_CIP1_CA(X509* cert) {
  if (cert == nullptr) return kSpbDefaultCa;
  // OpenSSL returns a newly allocated decoded structure, which akid frees on every return path. It
  // is null when the extension is absent or cannot be decoded.
  AkidPtr akid(static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(cert, NID_authority_key_identifier, nullptr, nullptr)),
               &AUTHORITY_KEYID_free);
  // A key identifier of another length cannot match the table and would not suit the 20-byte loop,
  // so it goes straight to the common-name search.
  if (akid && akid->keyid != nullptr && ASN1_STRING_length(akid->keyid) == 20) {
    const BYTE* id = ASN1_STRING_get0_data(akid->keyid);
    char hex[41];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in hex[40].
    for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02x", id[i]);
    for (const CaKeyId& row : CA_KEY_ID_)
      if (strcmp(row.key_id_hex, hex) == 0) return row.ca;
  }
  return get_CIP1_CA_from_issuer_CN(cert);
}

BYTE get_CA(spb_pmode_t mode, X509* cert) {
  if (cert == nullptr) return 0;
  const int from_ou = CaFromIssuerOu(cert);
  // The issuer's digit takes priority in all modes, RAW included. The test is >= 0 because
  // "CSPB-0" is a valid CA number 0, distinct from -1.
  if (from_ou >= 0) return static_cast<BYTE>(from_ou);
  switch (mode) {
    case SPB_MODE_RSFN:
      return kSpbDefaultCa;
    case SPB_MODE_RAW:
      return 0;
    case SPB_MODE_CIP1:
    case SPB_MODE_ANY:
      return get_CIP1_CA(cert);
  }
  return 0;
}

int SPBSNPadding(const char* serial, char* out) {
  if (serial == nullptr || out == nullptr) return D_INVALID_PARAM;
  // Looking at 33 characters at most is enough to tell a full 32-character serial from one that is
  // too long.
  const size_t len = strnlen(serial, kSpbSerialLen + 1);
  if (len > kSpbSerialLen) return D_INVALID_SPB_ID;
  memset(out, '0', kSpbSerialLen);
  // "1A2B" has length 4 and is copied to offset 28, after 28 zeros; an empty serial leaves 32
  // zeros.
  memcpy(out + kSpbSerialLen - len, serial, len);
  out[kSpbSerialLen] = '\0';
  return D_SUCCESS;
}

int GetX509CertSPBInfo(X509* cert, char* serial_out, char* ispb_out, char* ca_out, size_t ca_size) {
  if (cert == nullptr) return D_INVALID_PARAM;
  // The serial is examined only when the caller asks for it, so one too long for an SPB id does
  // not fail a call that wants just the other fields.
  if (serial_out != nullptr) {
    char* serial = GetSerialString(cert);
    const int rv = serial != nullptr ? SPBSNPadding(serial, serial_out) : D_INTERNAL_ERROR;
    // Freed before rv is tested, so the error return does not leak it; OPENSSL_free accepts null.
    OPENSSL_free(serial);
    if (rv != D_SUCCESS) {
      VQ_LOG_ERROR(nullptr, rv, "Certificate Serial Number(SN) is invalid.", nullptr);
      return rv;
    }
  }
  spb_pmode_t mode = SPB_MODE_RSFN;
  const char* ispb = GetX5092ISPB(cert, &mode);
  if (ispb == nullptr) {
    VQ_LOG_ERROR(nullptr, D_CERTIFICATE_PARSE_FAILED, "Error certificate ISPB.", nullptr);
    return D_CERTIFICATE_PARSE_FAILED;
  }
  // Both layouts guarantee 8 bytes here: RSFN by its minimum length, CIP1 by its exact length.
  if (ispb_out != nullptr) memcpy(ispb_out, ispb, kSpbIspbLen);
  if (ca_out != nullptr && ca_size > 0) snprintf(ca_out, ca_size, "%02X", get_CA(mode, cert));
  return D_SUCCESS;
}

void SetSPBMode(spb_pmode_t mode, DWORD* word) {
  if (word == nullptr) return;
  *word &= ~0xC0000000u;
  // Only CIP1 sets a bit; the other modes leave both top bits clear. With CIP1, 0xC0000005 becomes
  // 0x80000005, and the low 30 bits are kept.
  if (mode == SPB_MODE_CIP1) *word |= 0x80000000u;
}
