#include "certs/spb_cert.h"

#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "certs/cert_summary.h"
#include "core/lib_log.h"

namespace {

constexpr OU_prefix_match kRsfnIspb{13, "ISPB-", 5};
constexpr OU_prefix_match kCspbCa{6, "CSPB-", 5};

struct CaKeyId {
  BYTE ca;
  BYTE key_id[20];
};

// Authority key identifiers of the SPB certificate authorities.
constexpr CaKeyId CA_KEY_ID_[] = {
    {4, {0xfb, 0xd1, 0xde, 0xea, 0xba, 0x69, 0x1d, 0x15, 0x1f, 0xbe, 0x2c, 0x64, 0xb5, 0x58, 0x3c, 0x5b, 0x10, 0x03, 0xe9, 0xfd}},
    {4, {0x56, 0x75, 0xaf, 0x4a, 0x73, 0xb2, 0xd8, 0x08, 0xc4, 0x7d, 0xfb, 0x6c, 0x28, 0x1c, 0x11, 0xd5, 0xf7, 0xc1, 0xa8, 0xcc}},
    {5, {0xf3, 0xd5, 0xf2, 0x51, 0xc2, 0xec, 0x69, 0x3d, 0xda, 0x05, 0xeb, 0x56, 0xb1, 0xf3, 0x71, 0x82, 0xac, 0x2b, 0x82, 0xe4}},
    {2, {0xa8, 0xc4, 0x8c, 0x6f, 0x8d, 0x59, 0x4f, 0x73, 0x80, 0x4a, 0xc4, 0x7f, 0x64, 0xaa, 0xcc, 0x9d, 0x80, 0x7b, 0x11, 0x85}},
    {7, {0x50, 0x37, 0x4a, 0x27, 0x82, 0x3f, 0xdc, 0x53, 0x52, 0x3a, 0xda, 0x03, 0xa4, 0xa1, 0xe5, 0xcd, 0x09, 0x68, 0xcc, 0x48}},
    {8, {0x20, 0x15, 0x4a, 0x42, 0x86, 0x10, 0x25, 0x0a, 0xd9, 0xf8, 0xab, 0x9e, 0xc1, 0xcf, 0xe2, 0x21, 0xe0, 0x7b, 0xf4, 0x58}},
    {6, {0x31, 0xf7, 0x9c, 0x66, 0x4f, 0x50, 0xe5, 0xb0, 0xc4, 0x48, 0x1c, 0xcc, 0x2a, 0x29, 0xbd, 0xff, 0x1c, 0x6b, 0x4d, 0x38}},
    {6, {0xb9, 0x89, 0x44, 0x9d, 0xb4, 0x2a, 0x71, 0x68, 0xb2, 0xca, 0x01, 0xec, 0x00, 0xde, 0xcb, 0xf9, 0x1d, 0xd2, 0x7d, 0x85}},
    {6, {0x05, 0xcd, 0x17, 0x8d, 0xc6, 0x1f, 0x14, 0x46, 0x8d, 0xe8, 0xe7, 0xd3, 0xe3, 0x0c, 0xbd, 0x4d, 0x1c, 0x36, 0x11, 0xad}},
    {6, {0x07, 0xdf, 0x57, 0xa3, 0x13, 0x98, 0x43, 0x08, 0x5c, 0xf9, 0xe2, 0x4c, 0x0e, 0x1b, 0xfb, 0x1e, 0x78, 0x2e, 0xb6, 0x89}},
    {1, {0xdd, 0x08, 0x59, 0x7e, 0x4e, 0x16, 0x1d, 0x23, 0xd2, 0x54, 0x82, 0xbd, 0x5c, 0x54, 0x87, 0x64, 0xc3, 0xfa, 0x03, 0x3f}},
    {7, {0xc5, 0x52, 0xed, 0x25, 0x80, 0x09, 0xdf, 0x9c, 0x82, 0xc8, 0x9f, 0x47, 0xc6, 0xdd, 0xb4, 0x5f, 0x31, 0xdd, 0xb9, 0xb1}},
};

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
  if (ASN1_STRING_length(value) != static_cast<int>(kSpbIspbLen)) return false;
  const BYTE* p = ASN1_STRING_get0_data(value);
  for (size_t i = 0; i < kSpbIspbLen; ++i)
    if (!isdigit(p[i])) return false;
  return true;
}

// The CA digit after "CSPB-" in the issuer, or -1 when there is none.
int CaFromIssuerOu(X509* cert) {
  const BYTE* found = find_OU_data(X509_get_issuer_name(cert), kCspbCa);
  if (found == nullptr) return -1;
  return static_cast<BYTE>(*found - '0');
}

}  // namespace

const BYTE* vq_memmem(const BYTE* haystack, size_t haystack_len, const BYTE* needle, size_t needle_len) {
  if (haystack == nullptr || needle == nullptr || needle_len > haystack_len) return nullptr;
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
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return false;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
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
      const char* ispb = get_ISPB(SPB_MODE_RSFN, cert);
      return ispb != nullptr ? ispb : get_ISPB(SPB_MODE_CIP1, cert);
    }
    case SPB_MODE_RAW:
      return "ffffffff";
  }
  return nullptr;
}

const char* GetX5092ISPB(X509* cert, spb_pmode_t* mode) {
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
  AkidPtr akid(static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(cert, NID_authority_key_identifier, nullptr, nullptr)),
               &AUTHORITY_KEYID_free);
  if (akid && akid->keyid != nullptr && ASN1_STRING_length(akid->keyid) == 20) {
    const BYTE* id = ASN1_STRING_get0_data(akid->keyid);
    for (const CaKeyId& row : CA_KEY_ID_)
      if (memcmp(row.key_id, id, sizeof(row.key_id)) == 0) return row.ca;
  }
  return get_CIP1_CA_from_issuer_CN(cert);
}

BYTE get_CA(spb_pmode_t mode, X509* cert) {
  if (cert == nullptr) return 0;
  const int from_ou = CaFromIssuerOu(cert);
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
  const size_t len = strnlen(serial, kSpbSerialLen + 1);
  if (len > kSpbSerialLen) return D_INVALID_SPB_ID;
  memset(out, '0', kSpbSerialLen);
  memcpy(out + kSpbSerialLen - len, serial, len);
  out[kSpbSerialLen] = '\0';
  return D_SUCCESS;
}

int GetX509CertSPBInfo(X509* cert, char* serial_out, char* ispb_out, char* ca_out, size_t ca_size) {
  if (cert == nullptr) return D_INVALID_PARAM;
  if (serial_out != nullptr) {
    char* serial = GetSerialString(cert);
    const int rv = serial != nullptr ? SPBSNPadding(serial, serial_out) : D_INTERNAL_ERROR;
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
  if (ispb_out != nullptr) memcpy(ispb_out, ispb, kSpbIspbLen);
  if (ca_out != nullptr && ca_size > 0) snprintf(ca_out, ca_size, "%02X", get_CA(mode, cert));
  return D_SUCCESS;
}

void SetSPBMode(spb_pmode_t mode, DWORD* word) {
  if (word == nullptr) return;
  *word &= ~0xC0000000u;
  if (mode == SPB_MODE_CIP1) *word |= 0x80000000u;
}
