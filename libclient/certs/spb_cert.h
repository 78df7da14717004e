// SPDX-License-Identifier: Apache-2.0
// spb_cert.h - the fields of an SPB certificate: the participant code (ISPB)
// in the subject, the certificate authority's one-byte code and the serial
// number as the SPB identifiers write it.
#ifndef VQ_CERTS_SPB_CERT_H
#define VQ_CERTS_SPB_CERT_H

#include <openssl/x509.h>

#include <cstddef>

#include "velkor.h"

// Certificate layout: RSFN ("ISPB-" prefix), CIP1 (bare 8-digit OU); ANY
// tries RSFN then CIP1; RAW carries no participant code.
typedef enum spb_pmode_t {
  SPB_MODE_RSFN = 1,
  SPB_MODE_CIP1 = 2,
  SPB_MODE_ANY = 3,
  SPB_MODE_RAW = 4
} spb_pmode_t;

constexpr size_t kSpbIspbLen = 8;
constexpr size_t kSpbSerialLen = 32;   // text, without the terminator
constexpr BYTE kSpbDefaultCa = 0x17;

// Accepts one name entry's value; on a match *found points into the value.
struct OU_prefix_match {
  size_t min_len;
  const char* prefix;
  size_t prefix_len;
};

// Walks the OU entries of a name in order; the first accepted value's
// position, or null.
const BYTE* find_OU_data(const X509_NAME* name, const OU_prefix_match& matcher);
// The same with the CIP1 matcher: an OU of exactly 8 decimal digits.
const BYTE* find_OU_cip1_ispb(const X509_NAME* name);

struct spb_CN_getter {
  const BYTE* data = nullptr;
  size_t len = 0;
};
// First common-name value of a name; false when there is none.
bool find_NAME_data(const X509_NAME* name, spb_CN_getter* getter);

// First position of needle in haystack, or null.
const BYTE* vq_memmem(const BYTE* haystack, size_t haystack_len, const BYTE* needle, size_t needle_len);

// The 8 ISPB characters inside the certificate (not terminated), or null.
const char* get_ISPB(spb_pmode_t mode, X509* cert);
// RSFN, then CIP1; *mode (may be null) tells which matched.
const char* GetX5092ISPB(X509* cert, spb_pmode_t* mode);

BYTE get_CA(spb_pmode_t mode, X509* cert);
BYTE get_CIP1_CA(X509* cert);
BYTE get_CIP1_CA_from_issuer_CN(X509* cert);

// Serial text padded on the left with '0' to 32 characters, terminated (33
// bytes); 1062 when the text is longer than 32.
int SPBSNPadding(const char* serial, char* out);

// Serial (33 bytes), ISPB (8 characters, not terminated) and CA text ("%02X",
// terminated within ca_size); any output may be null.
int GetX509CertSPBInfo(X509* cert, char* serial_out, char* ispb_out, char* ca_out, size_t ca_size);

// Clears the two top bits of *word and sets 0x80000000 for CIP1.
void SetSPBMode(spb_pmode_t mode, DWORD* word);

#endif  // VQ_CERTS_SPB_CERT_H
