// SPDX-License-Identifier: Apache-2.0
// pix_sign.h - PIX message signing: XML signatures over PIX envelopes (on
// the XML-signature senders) and JSON Web Signatures made and checked by
// the HSM.
#ifndef VQ_XMLSIG_PIX_SIGN_H
#define VQ_XMLSIG_PIX_SIGN_H

#include "velkor.h"

// Fixed capacity answered to a JWS size query (no request is sent).
constexpr DWORD kPixJwsCapacity = 8192;
constexpr DWORD kPixSignKeepRelativeNs = 0x1;

int PixSign(HSESSIONCTX session, const char* key_id, const char* cert_id, DWORD flags, DWORD unsigned_len,
            const BYTE* unsigned_xml, DWORD* signed_len, BYTE** signed_xml);
int PixDictSign(HSESSIONCTX session, const char* key_id, const char* cert_id, DWORD unsigned_len,
                const BYTE* unsigned_xml, DWORD* signed_len, BYTE** signed_xml);
int PixVerify(HSESSIONCTX session, const char* chain_id, const char* crl_id, DWORD signed_len, const BYTE* signed_xml);
int PixDictVerify(HSESSIONCTX session, const char* chain_id, const char* crl_id, DWORD signed_len,
                  const BYTE* signed_xml);

// Request 90003: the compact JWS of header and payload under key_id.
int mod_pix_jws_gen(HSESSIONCTX session, const char* key_id, DWORD flags, const BYTE* header, DWORD header_len,
                    const BYTE* payload, DWORD payload_len, BYTE* jws, DWORD* jws_len);
// Request 90004: checks jws against the chain (and CRL); the decoded header
// and payload whatever the verdict, which is returned.
int mod_spi_jws_check(HSESSIONCTX session, DWORD flags, const char* chain_id, const char* crl_id, const BYTE* jws,
                      DWORD jws_len, BYTE* header, DWORD* header_len, BYTE* payload, DWORD* payload_len);

#endif  // VQ_XMLSIG_PIX_SIGN_H
