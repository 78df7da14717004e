// SPDX-License-Identifier: Apache-2.0
// xml_sign.h - XML signatures made and checked in the HSM. The document,
// the filter and the CRL name go to the HSM behind a head that names the
// key and certificate (or the certificate chain); the HSM answers the signed
// document, or the result of the check. No XML is parsed here.
#ifndef VQ_XMLSIG_XML_SIGN_H
#define VQ_XMLSIG_XML_SIGN_H

#include <cstdint>

#include "velkor.h"

// True when any bit of flag is set in value.
inline bool IsFlagDefined(DWORD value, DWORD flag) { return (value & flag) != 0; }

// The long (50-byte) id form: both ids present and either longer than 32.
bool SignXMLIsFQN(const char* key_id, const char* cert_id);
// The long form: the chain id or the CRL id present and longer than 32.
bool VerifyXMLIsFQN(const char* chain_id, const char* crl_id);

// Bits of the signing request's length word.
DWORD XmlSignLengthFlags(bool use_fqn, bool no_one_liner, bool no_relative_namespace);
// 0 when a payload of this many bytes leaves the length word's flag bits
// free (below 0x20000000 for signing, 0x80000000 for verification), else
// D_INVALID_DATA_LENGTH.
int CheckXmlPayloadLen(uint64_t payload_len, uint64_t limit);

// Signs with request code 5001, 90001 or 90005 (any other: 1001, nothing
// sent). The signed document comes in a DAlloc buffer; on failure the out
// arguments are left alone.
int mod_xml_sign(DWORD code, HSESSIONCTX session, const char* key_id, const char* cert_id, BYTE hash_mode,
                 const BYTE* unsigned_xml, DWORD unsigned_xml_len, const BYTE* filter, DWORD filter_len,
                 BYTE** signed_xml, DWORD* signed_xml_len, bool use_fqn, bool no_one_liner,
                 bool no_relative_namespace);
// Verifies with the given request code; crl_id may be null (no CRL) or
// empty (a zero field, the CRL bit set).
int Mod_Xml_Verify(DWORD code, HSESSIONCTX session, const char* chain_id, const char* crl_id, const BYTE* signed_xml,
                   DWORD signed_xml_len, const BYTE* filter, DWORD filter_len, bool use_fqn);

// Hash mode of a hash handle's algorithm: MD5 1, SHA-1 2, SHA-256 3; else 0.
BYTE XmlHashModeOf(int hash_alg);

// Bodies of the exported functions.
int SignXml(HKEYCTX key, HHASHCTX hash, const char* cert_id, DWORD unsigned_xml_len, const BYTE* unsigned_xml,
            DWORD filter_len, const BYTE* filter, DWORD* signed_xml_len, BYTE** signed_xml);
int SignXml2(HSESSIONCTX session, BYTE hash_mode, DWORD flags, const char* key_id, const char* cert_id,
             DWORD unsigned_xml_len, const BYTE* unsigned_xml, DWORD filter_len, const BYTE* filter,
             DWORD* signed_xml_len, BYTE** signed_xml);
int VerifySignedXmlEx(HSESSIONCTX session, const char* chain_id, DWORD signed_xml_len, const BYTE* signed_xml,
                      DWORD filter_len, const BYTE* filter, const char* crl_id);

#endif  // VQ_XMLSIG_XML_SIGN_H
