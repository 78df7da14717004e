// SPDX-License-Identifier: Apache-2.0
/*
 * vq_aap.h - packed little-endian records of the HSM request/reply protocol.
 *
 * Every record is declared with #pragma pack(1) and a static_assert on its
 * size, and is built field by field from the caller's values.
 */
#ifndef VQ_AAP_H
#define VQ_AAP_H

#include "velkor.h"

#ifdef __cplusplus
#define VQ_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VQ_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#pragma pack(push, 1)

/* ------------------------------------------------------------------ */
/* Framing                                                             */
/* ------------------------------------------------------------------ */

/* Header of every request and reply: {request code, payload length}. */
typedef struct tag_MSG_HEADER {
    DWORD dwID;
    DWORD dwPayloadLen;
#ifdef __cplusplus
    tag_MSG_HEADER() = default;
    tag_MSG_HEADER(DWORD id, DWORD len) : dwID(id), dwPayloadLen(len) {}
    void SetID(DWORD id) { dwID = id; }
    void SetPayloadLen(DWORD len) { dwPayloadLen = len; }
    /* For fixed-size records: size is the whole packed record, header included. */
    void SetPayloadLenMinusHeader(DWORD size) { dwPayloadLen = size - 8; }
    DWORD GetSendSize() const { return dwPayloadLen + 8; }
#endif
} MSG_HEADER;
VQ_STATIC_ASSERT(sizeof(MSG_HEADER) == 8, "MSG_HEADER is 8 bytes");

/* Reply {0xFFFFFFFF, 0x80000000 | code}: the HSM refused the request. */
#define VQ_HDR_ERROR_ID            0xFFFFFFFFu
#define VQ_HDR_ERROR_BIT           0x80000000u
#define VQ_HDR_ERROR_CODE_MASK     0x7FFFFFFFu
/* Reply length meaning "no more objects in this list" (no payload). */
#define VQ_HDR_END_OF_LIST_LEN     0x7FFFFFFFu
/* Reply that carries no payload whatever its length says. */
#define VQ_HDR_ONLY_ID             0xFFFFFFF3u
/* Chunk of a streamed reply with more chunks to follow. */
#define VQ_HDR_MORE_CHUNKS_BIT     0x40000000u
/* Notification message: a block of streamed input, and its replies. */
#define VQ_HDR_NOTIFY_ID           0xFFFFFFFCu
#define VQ_NOTIFY_MAX_DATA         32768u
/* Sent when a connection is closed for good; no reply. */
#define VQ_HDR_CLOSE_ID            0xFFFFFFFEu

/* Receive flags of the reply helpers. */
#define VQ_RECV_ID0_NO_PAYLOAD     1u  /* whole value: a reply with id 0 has no payload */
#define VQ_RECV_DRAIN_NO_MORE_DATA 2u  /* bit: drain instead of D_MORE_DATA */

/* Opening handshake, in clear right after connecting; the HSM answers 4 bytes. */
#define VQ_HELO_MAGIC              0x48454C4Fu
#define VQ_HELO_VERSION            0x00010000u
#define VQ_HELO_REPLY_LEN          4
typedef struct tag_HELO_MSG {
    DWORD dwMagic;
    DWORD dwVersionAndType; /* VQ_HELO_VERSION | session-type word */
} HELO_MSG;
VQ_STATIC_ASSERT(sizeof(HELO_MSG) == 8, "HELO_MSG is 8 bytes");

/* ------------------------------------------------------------------ */
/* Sessions and authentication                                         */
/* ------------------------------------------------------------------ */

/* Login: the bare request {17, 0xFFFFFFF3}; the HSM answers with its
 * operation-mode id and a 16-byte challenge, the client with the response
 * below, the HSM with {0xFFFFFFF3, session id}, {0, n} or an error reply. */
#define VQ_REQ_LOGIN               17u
#define VQ_LOGIN_MARKER            0xFFFFFFF3u
#define VQ_LOGIN_CHALLENGE_LEN     16
#define VQ_LOGIN_MAX_SECRET_LEN    100

/* Digest input of password logins; the one-time password, when there is
 * one, follows the challenge. */
typedef struct tag_MOD_CORE_AUTHENTICATE_to_Hash_Std {
    BYTE pbPwdHash[16];
    BYTE pbChallenge[VQ_LOGIN_CHALLENGE_LEN];
    BYTE pbSecret[VQ_LOGIN_MAX_SECRET_LEN];
} MOD_CORE_AUTHENTICATE_to_Hash_Std;
VQ_STATIC_ASSERT(sizeof(MOD_CORE_AUTHENTICATE_to_Hash_Std) == 132, "password digest input is 132 bytes");

/* Digest input of access-token logins. */
typedef struct tag_MOD_CORE_AUTHENTICATE_to_Hash_Atoken {
    char pcUserName[16];
    BYTE pbKey[16];
    BYTE pbChallenge[VQ_LOGIN_CHALLENGE_LEN];
} MOD_CORE_AUTHENTICATE_to_Hash_Atoken;
VQ_STATIC_ASSERT(sizeof(MOD_CORE_AUTHENTICATE_to_Hash_Atoken) == 48, "token digest input is 48 bytes");

/* Login response, sent without a header. */
typedef struct tag_MOD_CORE_AUTHENTICATE_Response {
    BYTE pbDigest[16];
    char szUserName[16];
} MOD_CORE_AUTHENTICATE_Response;
VQ_STATIC_ASSERT(sizeof(MOD_CORE_AUTHENTICATE_Response) == 32, "login response is 32 bytes");

/* Tell the HSM the client's address after login (request 544). */
#define VQ_REQ_TELL_ADDR           544u
#define VQ_TELL_ADDR_IPV4          1
typedef struct tag_StatTellAddr {
    MSG_HEADER header;
    BYTE type;
    BYTE addr[256]; /* IPv4: 4 bytes in network order, then zeros */
} StatTellAddr;
VQ_STATIC_ASSERT(sizeof(StatTellAddr) == 265, "StatTellAddr is 265 bytes");

/* Probe and HSM information query: the bare request {1, flag}. */
#define VQ_REQ_PROBE               1u
#define VQ_PROBE_PLAIN             0u
#define VQ_PROBE_INFO_MARKER       0xFFFFF6BDu

/* ------------------------------------------------------------------ */
/* Keys and objects                                                    */
/* ------------------------------------------------------------------ */

/* Request codes of the key and object layer. */
#define VQ_REQ_CREATE_KEY          2
#define VQ_REQ_REMOVE_OBJ          3
#define VQ_REQ_GET_OBJ_INFO        4
#define VQ_REQ_GET_RANDOM          15   /* header only: the count is in dwPayloadLen */
#define VQ_REQ_EXPORT_OBJ          20
#define VQ_REQ_NEW_MAP_2_OBJ       33
#define VQ_REQ_REMOVE_MAP_OBJ      34
#define VQ_REQ_EXPORT_MAP_VALUE    35
#define VQ_REQ_EXPORT_P11_MAP      39
#define VQ_REQ_RENAME_OBJ          53
#define VQ_REQ_GET_OBJ_SP80057     64
#define VQ_REQ_GET_OBJ_STAT        83
#define VQ_REQ_BLOCK_OBJ           514

/* Object id fields: the short form holds up to 32 characters, the long
 * (fully qualified) form up to 49; both are zero-filled after the text. */
#define VQ_OBJ_ID_FIELD            33
#define VQ_OBJ_FQN_FIELD           50

/* Block request operations. */
#define VQ_BLOCK_OP_BLOCK          0xFF
#define VQ_BLOCK_OP_UNBLOCK        0x00
#define VQ_BLOCK_OP_QUERY          0xFE

/* Most random bytes one request 15 asks for. */
#define VQ_RANDOM_MAX_CHUNK        2048

/* Request 2: create a key in the HSM. */
typedef struct tag_CORE_CREATE_KEY_META_INFO {
    DWORD type;        /* algorithm id */
    DWORD attributes;  /* attribute word */
} CORE_CREATE_KEY_META_INFO;
VQ_STATIC_ASSERT(sizeof(CORE_CREATE_KEY_META_INFO) == 8, "CORE_CREATE_KEY_META_INFO is 8 bytes");

typedef struct tag_CORE_CREATE_KEY {
    MSG_HEADER header;
    CORE_CREATE_KEY_META_INFO meta_info;
    char fqn[VQ_OBJ_FQN_FIELD];
} CORE_CREATE_KEY;
VQ_STATIC_ASSERT(sizeof(CORE_CREATE_KEY) == 66, "CORE_CREATE_KEY is 66 bytes");

/* Requests that name one object: 3, 4, 20, 34, 35, 39 (id form by length),
 * 64 and 83 (always the long form). */
typedef struct tag_CORE_OBJ_ID {
    MSG_HEADER header;
    char cbObjId[VQ_OBJ_ID_FIELD];
} CORE_OBJ_ID;
VQ_STATIC_ASSERT(sizeof(CORE_OBJ_ID) == 41, "CORE_OBJ_ID is 41 bytes");

typedef struct tag_CORE_OBJ_FQN {
    MSG_HEADER header;
    char cbObjId[VQ_OBJ_FQN_FIELD];
} CORE_OBJ_FQN;
VQ_STATIC_ASSERT(sizeof(CORE_OBJ_FQN) == 58, "CORE_OBJ_FQN is 58 bytes");

/* Request 514: block, unblock or query an object. */
typedef struct tag_STAT_BLOCK_OBJ_ID {
    char cbObjId[VQ_OBJ_ID_FIELD];
    BYTE bOP;
} STAT_BLOCK_OBJ_ID;
VQ_STATIC_ASSERT(sizeof(STAT_BLOCK_OBJ_ID) == 34, "STAT_BLOCK_OBJ_ID is 34 bytes");

typedef struct tag_STAT_BLOCK_OBJ_FQN {
    char cbObjId[VQ_OBJ_FQN_FIELD];
    BYTE bOP;
} STAT_BLOCK_OBJ_FQN;
VQ_STATIC_ASSERT(sizeof(STAT_BLOCK_OBJ_FQN) == 51, "STAT_BLOCK_OBJ_FQN is 51 bytes");

/* Request 53: rename an object. */
typedef struct tag_CORE_RENAME_OBJ {
    char szSRC[VQ_OBJ_FQN_FIELD];
    char szDST[VQ_OBJ_FQN_FIELD];
} CORE_RENAME_OBJ;
VQ_STATIC_ASSERT(sizeof(CORE_RENAME_OBJ) == 100, "CORE_RENAME_OBJ is 100 bytes");

/* Request 33: create a map object linking two objects. */
typedef struct tag_CORE_NEW_MAP_2_OBJ {
    char cbMapId[VQ_OBJ_ID_FIELD];
    DWORD dwObj1AlgId;
    char cbObj1Id[VQ_OBJ_ID_FIELD];
    DWORD dwObj2AlgId;
    char cbObj2Id[VQ_OBJ_ID_FIELD];
} CORE_NEW_MAP_2_OBJ;
VQ_STATIC_ASSERT(sizeof(CORE_NEW_MAP_2_OBJ) == 107, "CORE_NEW_MAP_2_OBJ is 107 bytes");

/* Public keys: request 9 reads the public half of a private key (the
 * caller's export flags are OR-ed into dwPayloadLen); request 19 imports
 * plain key bytes, sent in a second write after the fixed part. */
#define VQ_REQ_ASYM_EXP            9
#define VQ_REQ_KEY_IMPORT          19

typedef struct tag_CoreAsymExp {
    MSG_HEADER header;
    char id[VQ_OBJ_FQN_FIELD];   /* 33 bytes sent for ids up to 32 characters */
} CoreAsymExp;
VQ_STATIC_ASSERT(sizeof(CoreAsymExp) == 58, "CoreAsymExp is 58 bytes");

typedef struct tag_CORE_KEY_IMP {
    MSG_HEADER header;
    DWORD dwKeyType;
    DWORD dwAttrib;
    char cbObjId[VQ_OBJ_ID_FIELD];
} CORE_KEY_IMP;
VQ_STATIC_ASSERT(sizeof(CORE_KEY_IMP) == 49, "CORE_KEY_IMP is 49 bytes");

/* Long form: dwPayloadLen carries VQ_LEN_LONG_FORM_BIT. */
typedef struct tag_CORE_KEY_IMP_FQN {
    MSG_HEADER header;
    DWORD dwKeyType;
    DWORD dwAttrib;
    char cbObjId[VQ_OBJ_FQN_FIELD];
} CORE_KEY_IMP_FQN;
VQ_STATIC_ASSERT(sizeof(CORE_KEY_IMP_FQN) == 66, "CORE_KEY_IMP_FQN is 66 bytes");

/* ------------------------------------------------------------------ */
/* Cryptographic operations                                            */
/* ------------------------------------------------------------------ */

#define VQ_REQ_OPEN_SYMMETRIC_OP   5
#define VQ_REQ_CONT_SYMMETRIC_OP   6
#define VQ_REQ_ASYM_ENC            7
#define VQ_REQ_RSA_PUBLIC          8
#define VQ_REQ_HASH_START          10
#define VQ_REQ_HASH_CONT           11
#define VQ_REQ_HASH_END            12
#define VQ_REQ_FAST_SYM_OP         26
#define VQ_REQ_POWER_SIGN          28
#define VQ_REQ_ECC_SIGN            31
#define VQ_REQ_ECC_VERIFY          32
#define VQ_REQ_RSA_SIGN            68
#define VQ_REQ_EDDSA_SIGN          71
#define VQ_REQ_DSA_SIGN            80
#define VQ_REQ_MLDSA_SIGN          91
#define VQ_REQ_SLHDSA_SIGN         95

/* Bit of dwPayloadLen: the key id field is the 50-byte form (requests 5, 7,
 * 26), or the PSS salt length equals the digest length (request 68). */
#define VQ_LEN_LONG_FORM_BIT       0x80000000u

/* Requests 5 and 26 are built in one buffer of this size:
 * header, key id (33 or 50), mode, u16 IV length, IV, [u16 length, data]. */
#define VQ_SYM_OP_REQ_MAX          2304
/* Request 6 chunk limit and its last-chunk mark in nLength. */
#define VQ_SYM_OP_MAX_CHUNK        2048
#define VQ_SYM_OP_LAST_CHUNK       0x8000

/* Request 6: one chunk of an open symmetric context; the chunk follows. */
typedef struct tag_CONT_SYMMETRIC_OP {
    MSG_HEADER header;
    int16_t nTicket;
    int16_t nLength;
} CONT_SYMMETRIC_OP;
VQ_STATIC_ASSERT(sizeof(CONT_SYMMETRIC_OP) == 12, "CONT_SYMMETRIC_OP is 12 bytes");

/* Request 31: ECDSA signature of a hash; sent cut after the hash. */
typedef struct tag_ECC_SIGN {
    MSG_HEADER header;
    char cbKeyId[VQ_OBJ_ID_FIELD];
    BYTE cHashMode;
    BYTE pbHashData[64];
} ECC_SIGN;
VQ_STATIC_ASSERT(sizeof(ECC_SIGN) == 106, "ECC_SIGN is 106 bytes");

/* Request 32 (buffer of 1485 bytes): u16 signature length, signature, u16
 * public key length, public key, hash id; the hash follows in a second write. */
#define VQ_ECC_VERIFY_REQ_MAX      1485
#define VQ_ECC_VERIFY_MAX_SIG_KEY  1472

/* Request 8 (buffer of 3084 bytes): u16 n, block, u16 k, RSAPublicKey DER. */
#define VQ_RSA_PUBLIC_REQ_MAX      3084
#define VQ_RSA_PUBLIC_MAX_BLOCK    1024
#define VQ_RSA_PUBLIC_MAX_KEY      2048

/* Requests 10, 11, 12: hash contexts in the HSM. */
typedef struct tag_CoreHashStart {
    MSG_HEADER header;
    BYTE byAlgId;
    char szKeyId[VQ_OBJ_ID_FIELD]; /* HMAC/CMAC only; otherwise not sent */
} CoreHashStart;
VQ_STATIC_ASSERT(sizeof(CoreHashStart) == 42, "CoreHashStart is 42 bytes");

typedef struct tag_CoreHashCont {
    MSG_HEADER header;
    int16_t nContext;
    uint16_t wDataLen;
} CoreHashCont;
VQ_STATIC_ASSERT(sizeof(CoreHashCont) == 12, "CoreHashCont is 12 bytes");
#define VQ_HASH_MAX_CHUNK          2048

typedef struct tag_CoreHashEnd {
    MSG_HEADER header;
    int16_t nContext;
} CoreHashEnd;
VQ_STATIC_ASSERT(sizeof(CoreHashEnd) == 10, "CoreHashEnd is 10 bytes");

/* Requests 68 (RSA) and 80 (DSA): always sent whole. */
typedef struct tag_CoreRsaSign {
    MSG_HEADER header;
    char id[VQ_OBJ_FQN_FIELD];
    BYTE padding_type;
    BYTE hash_mode;
    BYTE hash_data[64];
} CoreRsaSign;
VQ_STATIC_ASSERT(sizeof(CoreRsaSign) == 124, "CoreRsaSign is 124 bytes");

/* Request 71: EdDSA; the message follows in a second write. */
typedef struct tag_CoreEddsaSign {
    MSG_HEADER header;
    char id[VQ_OBJ_FQN_FIELD];
    BYTE mode;
} CoreEddsaSign;
VQ_STATIC_ASSERT(sizeof(CoreEddsaSign) == 59, "CoreEddsaSign is 59 bytes");

/* Requests 91 (ML-DSA) and 95 (SLH-DSA); the message follows. */
typedef struct tag_CorePqcSign {
    MSG_HEADER header;
    BYTE det;
    BYTE ph;
    BYTE ctx_len;
    BYTE ctx[255];
    char id[VQ_OBJ_FQN_FIELD];
} CorePqcSign;
VQ_STATIC_ASSERT(sizeof(CorePqcSign) == 316, "CorePqcSign is 316 bytes");

/* Request 28: header, then this record, then the data in a second write. */
typedef struct tag_POWER_SIGN {
    char cbKeyId[VQ_OBJ_ID_FIELD];
    BYTE cHashMode;
    DWORD dwDataLen;
} POWER_SIGN;
VQ_STATIC_ASSERT(sizeof(POWER_SIGN) == 38, "POWER_SIGN is 38 bytes");

typedef struct tag_POWER_SIGN_REQ {
    MSG_HEADER header;
    POWER_SIGN body;
} POWER_SIGN_REQ;
VQ_STATIC_ASSERT(sizeof(POWER_SIGN_REQ) == 46, "POWER_SIGN_REQ is 46 bytes");

/* Request 7 in the attached form (DBatchSign): header and 50-byte key id
 * come first in the caller's buffer. */
#define VQ_ASYM_ENC_ATTACHED_HEADER 58

/* Signature verification in the HSM; the replies carry only a result. */
#define VQ_REQ_RSA_VERIFY          69
#define VQ_REQ_ECDSA_VERIFY        70
#define VQ_REQ_EDDSA_VERIFY        72
#define VQ_REQ_DSA_VERIFY          81
#define VQ_REQ_MLDSA_VERIFY        92
#define VQ_REQ_SLHDSA_VERIFY       96

/* Requests 69, 70, 81: sent only up to the end of the signature. */
typedef struct tag_CoreRsaEccVerify {
    MSG_HEADER header;
    char id[VQ_OBJ_FQN_FIELD];
    BYTE padding_type;
    BYTE hash_mode;
    BYTE hash_data[64];
    BYTE signature[1024];
} CoreRsaEccVerify;
VQ_STATIC_ASSERT(sizeof(CoreRsaEccVerify) == 1148, "CoreRsaEccVerify is 1148 bytes");
#define VQ_RSA_ECC_VERIFY_FIXED    124

/* Request 72: sent whole, the message follows in a second write. */
typedef struct tag_CoreEdDsaVerify {
    MSG_HEADER header;
    char id[VQ_OBJ_FQN_FIELD];
    BYTE mode;
    BYTE sig[256];
} CoreEdDsaVerify;
VQ_STATIC_ASSERT(sizeof(CoreEdDsaVerify) == 315, "CoreEdDsaVerify is 315 bytes");

/* Requests 92 and 96: sent whole, then the message, then the signature. */
typedef struct tag_CorePqcVerify {
    MSG_HEADER header;
    BYTE det;
    BYTE ph;
    BYTE ctx_len;
    BYTE ctx[255];
    char id[VQ_OBJ_FQN_FIELD];
    DWORD data_len;
    WORD sig_len;
} CorePqcVerify;
VQ_STATIC_ASSERT(sizeof(CorePqcVerify) == 322, "CorePqcVerify is 322 bytes");

/* ------------------------------------------------------------------ */
/* PKCS#11 object metadata in the HSM                                  */
/* ------------------------------------------------------------------ */

/* Request 54: read one object's metadata document, or apply members to it
 * (the JSON text follows the record in the same message). Request 55:
 * search by a template document (the JSON text is the whole payload); the
 * HSM answers one message per matching object, then the end-of-list mark. */
#define VQ_REQ_MANAGE_P11          54
#define VQ_REQ_FIND_P11            55

/* The object name: at most 49 characters, always terminated. */
#define VQ_MANAGE_P11_NAME_FIELD   50

typedef struct tag_CORE_MANAGE_P11 {
    BYTE bOP;
    char szOBJ[VQ_MANAGE_P11_NAME_FIELD];
} CORE_MANAGE_P11;
VQ_STATIC_ASSERT(sizeof(CORE_MANAGE_P11) == 51, "CORE_MANAGE_P11 is 51 bytes");

/* ------------------------------------------------------------------ */
/* PKCS#12 in the HSM                                                  */
/* ------------------------------------------------------------------ */

/* Request 66: the HSM assembles a PKCS#12 from a private key and a
 * certificate (the reply payload). Request 67: the HSM unpacks a PKCS#12
 * (sent after the record, in the same message) into a private key, an
 * optional public key and a certificate. Names fill their fields (a
 * 50-character name has no terminator); the password field likewise. */
#define VQ_REQ_P12_EXPORT          66
#define VQ_REQ_P12_IMPORT          67
#define VQ_P12_NAME_FIELD          50
#define VQ_P12_SECRET_FIELD        17

typedef struct tag_CORE_P12_EXPORT {
    char key_name[VQ_P12_NAME_FIELD];
    char cert_name[VQ_P12_NAME_FIELD];
    char pkcs12_secret[VQ_P12_SECRET_FIELD];
} CORE_P12_EXPORT;
VQ_STATIC_ASSERT(sizeof(CORE_P12_EXPORT) == 117, "CORE_P12_EXPORT is 117 bytes");

typedef struct tag_CORE_P12_IMPORT {
    DWORD key_attributes;
    char pub_key_name[VQ_P12_NAME_FIELD];
    char key_name[VQ_P12_NAME_FIELD];
    char cert_name[VQ_P12_NAME_FIELD];
    char pkcs12_secret[VQ_P12_SECRET_FIELD];
} CORE_P12_IMPORT;
VQ_STATIC_ASSERT(sizeof(CORE_P12_IMPORT) == 171, "CORE_P12_IMPORT is 171 bytes");

/* ------------------------------------------------------------------ */
/* Key transfer: KEK wrap and unwrap, PKCS#8 envelopes                */
/* ------------------------------------------------------------------ */

/* Request 42: the record, then (unwrap) the wrapped key bytes. */
#define VQ_REQ_KEK_WRAP_OBJ        42u
#define VQ_KEK_WRAP_OP_WRAP        1
#define VQ_KEK_WRAP_OP_UNWRAP      2
#define VQ_KEK_WRAP_AUTO_IV_BIT    0x01
#define VQ_KEK_WRAP_IV_FIELD       32
typedef struct tag_CORE_KEK_WRAP_OBJ {
    BYTE bOP;
    BYTE bMODE;
    BYTE bPAD;
    BYTE pbIV[VQ_KEK_WRAP_IV_FIELD];
    char szKeK_ID[VQ_OBJ_FQN_FIELD];
    char szObj_ID[VQ_OBJ_FQN_FIELD];
    DWORD dwObj_Type;
    DWORD dwAttrib;
} CORE_KEK_WRAP_OBJ;
VQ_STATIC_ASSERT(sizeof(CORE_KEK_WRAP_OBJ) == 143, "CORE_KEK_WRAP_OBJ is 143 bytes");

/* Requests 45 (export) and 48 (import): the key id in its 33- or 50-byte
 * field and the password (zero-filled; all zero for none). The import's
 * long form sets VQ_LEN_LONG_FORM_BIT in the length word; the envelope
 * follows the record. */
#define VQ_REQ_P8_EXPORT           45u
#define VQ_REQ_P8_IMPORT           48u
#define VQ_P8_SECRET_FIELD         17
typedef struct tag_CORE_P8_EXPORT {
    char szKEY_ID[VQ_OBJ_ID_FIELD];
    char szSECRET[VQ_P8_SECRET_FIELD];
} CORE_P8_EXPORT;
VQ_STATIC_ASSERT(sizeof(CORE_P8_EXPORT) == 50, "CORE_P8_EXPORT is 50 bytes");
typedef struct tag_CORE_P8_EXPORT_FQN {
    char szKEY_ID[VQ_OBJ_FQN_FIELD];
    char szSECRET[VQ_P8_SECRET_FIELD];
} CORE_P8_EXPORT_FQN;
VQ_STATIC_ASSERT(sizeof(CORE_P8_EXPORT_FQN) == 67, "CORE_P8_EXPORT_FQN is 67 bytes");
typedef struct tag_CORE_P8_IMPORT {
    DWORD dwKeyType;
    DWORD dwAttrib;
    char szKEY_ID[VQ_OBJ_ID_FIELD];
    char szSECRET[VQ_P8_SECRET_FIELD];
} CORE_P8_IMPORT;
VQ_STATIC_ASSERT(sizeof(CORE_P8_IMPORT) == 58, "CORE_P8_IMPORT is 58 bytes");
typedef struct tag_CORE_P8_IMPORT_FQN {
    DWORD dwKeyType;
    DWORD dwAttrib;
    char szKEY_ID[VQ_OBJ_FQN_FIELD];
    char szSECRET[VQ_P8_SECRET_FIELD];
} CORE_P8_IMPORT_FQN;
VQ_STATIC_ASSERT(sizeof(CORE_P8_IMPORT_FQN) == 75, "CORE_P8_IMPORT_FQN is 75 bytes");

/* ------------------------------------------------------------------ */
/* Key agreement, certificates made in the HSM, key encapsulation     */
/* ------------------------------------------------------------------ */

/* Requests 46 (ECDH) and 82 (DH): the fixed part, then the peer's public
 * key and right behind it the KDF data; only 125 + both lengths are sent.
 * Names are zero-filled and terminated. The reply's id is 0; its payload
 * is the secret or the derived bytes (none when a key was created). */
#define VQ_REQ_ECDH_GEN_KEY        46u
#define VQ_REQ_DH_GEN_KEY          82u
#define VQ_ECDH_INFO_MAX           1024
#define VQ_DH_INFO_MAX             2048
#define VQ_KEY_AGREE_FIXED_LEN     125   /* header and fields before info */
typedef struct tag_CoreEcdhGenKey {
    MSG_HEADER header;
    BYTE op;
    char priv_key_id[VQ_OBJ_FQN_FIELD];
    char target_id[VQ_OBJ_FQN_FIELD];
    DWORD target_key_type;
    DWORD target_attribute;
    DWORD pub_key_len;
    DWORD kdf_data_len;
    BYTE info[VQ_ECDH_INFO_MAX];
} CoreEcdhGenKey;
VQ_STATIC_ASSERT(sizeof(CoreEcdhGenKey) == 1149, "CoreEcdhGenKey is 1149 bytes");
typedef struct tag_CoreDhGenKey {
    MSG_HEADER header;
    BYTE op;
    char priv_key_id[VQ_OBJ_FQN_FIELD];
    char target_id[VQ_OBJ_FQN_FIELD];
    DWORD target_key_type;
    DWORD target_attribute;
    DWORD pub_key_len;
    DWORD kdf_data_len;
    BYTE info[VQ_DH_INFO_MAX];
} CoreDhGenKey;
VQ_STATIC_ASSERT(sizeof(CoreDhGenKey) == 2173, "CoreDhGenKey is 2173 bytes");

/* Request 43: an ISO 9796 signature of the HSM over a user's RSA public
 * key, user id and user name. Texts zero-filled and terminated. */
#define VQ_REQ_ISO9796_SIGN_CERT   43u
#define VQ_CNS_TEXT_FIELD          33
#define VQ_CNS_MODULUS_FIELD       512
#define VQ_CNS_EXPONENT_FIELD      8
typedef struct tag_CORE_P_ISO_9796_SIGN_CERT {
    char szKeyID[VQ_CNS_TEXT_FIELD];
    char szUSR_ID[VQ_CNS_TEXT_FIELD];
    char szUSR_NAME[VQ_CNS_TEXT_FIELD];
    WORD wMODULUS_LEN;
    BYTE pbMODULUS_STREAM[VQ_CNS_MODULUS_FIELD];
    BYTE bEXP_LEN;
    BYTE pbEXP_STREAM[VQ_CNS_EXPONENT_FIELD];
} CORE_P_ISO_9796_SIGN_CERT;
VQ_STATIC_ASSERT(sizeof(CORE_P_ISO_9796_SIGN_CERT) == 622, "CORE_P_ISO_9796_SIGN_CERT is 622 bytes");

/* Request 44: a PKCS#10 request made and signed by the HSM; reply: its DER.
 * The form follows the key name's length and the hash selector. */
#define VQ_REQ_P10_CSR             44u
#define VQ_P10_DN_FIELD            2049
typedef struct tag_CORE_P10_CSR_ID {
    char szKEY[VQ_OBJ_ID_FIELD];
    BYTE bVERSION;
    char szDN[VQ_P10_DN_FIELD];
} CORE_P10_CSR_ID;
VQ_STATIC_ASSERT(sizeof(CORE_P10_CSR_ID) == 2083, "CORE_P10_CSR_ID is 2083 bytes");
typedef struct tag_CORE_P10_CSR_FQN {
    char szKEY[VQ_OBJ_FQN_FIELD];
    BYTE bVERSION;
    char szDN[VQ_P10_DN_FIELD];
} CORE_P10_CSR_FQN;
VQ_STATIC_ASSERT(sizeof(CORE_P10_CSR_FQN) == 2100, "CORE_P10_CSR_FQN is 2100 bytes");
typedef struct tag_CORE_P10_CSR_FQN_HASH {
    char szKEY[VQ_OBJ_FQN_FIELD];
    BYTE bVERSION;
    char szDN[VQ_P10_DN_FIELD];
    BYTE bHASH;
} CORE_P10_CSR_FQN_HASH;
VQ_STATIC_ASSERT(sizeof(CORE_P10_CSR_FQN_HASH) == 2101, "CORE_P10_CSR_FQN_HASH is 2101 bytes");

/* Request 50: the record, then the content; reply: the PKCS#7 signature. */
#define VQ_REQ_P7_SIGN             50u
typedef struct tag_CORE_P7_SIGN {
    DWORD dwATTRIB;
    char szID_KEY[VQ_OBJ_ID_FIELD];
    char szID_KEY_CERT[VQ_OBJ_ID_FIELD];
    char szID_CERTS[VQ_OBJ_ID_FIELD];
} CORE_P7_SIGN;
VQ_STATIC_ASSERT(sizeof(CORE_P7_SIGN) == 103, "CORE_P7_SIGN is 103 bytes");

/* Requests 93 (encapsulation: the information record, then the DER public
 * key) and 94 (decapsulation: the key name, the information record, then
 * the ciphertext). Replies: 93 the 64-byte secret field then the
 * ciphertext; 94 the secret field (operation 1) or status only. */
#define VQ_REQ_KEM_ENCAPS          93u
#define VQ_REQ_KEM_DECAPS          94u
#define VQ_KEM_SECRET_FIELD        64
typedef struct tag_CoreKemDecapsHead {
    char priv_key[VQ_OBJ_FQN_FIELD];
    VQ_KEM_INFO info;
} CoreKemDecapsHead;
VQ_STATIC_ASSERT(sizeof(CoreKemDecapsHead) == 365, "CoreKemDecapsHead is 365 bytes");

/* ------------------------------------------------------------------ */
/* Tokenization                                                        */
/* ------------------------------------------------------------------ */

#define VQ_REQ_SVAULT_TOKEN        100001u
#define VQ_REQ_SVAULT_SECRET       100002u
#define VQ_SVAULT_TEXT_FIELD       256
#define VQ_SVAULT_MK_FIELD         50

/* Request 100001. The secret needs no terminator in its field. */
typedef struct tag_SVaultToken {
    BYTE flags;
    BYTE cks;
    BYTE type;
    BYTE from;
    BYTE to;
    char secret[VQ_SVAULT_TEXT_FIELD];
    char mk[VQ_SVAULT_MK_FIELD];
} SVaultToken;
VQ_STATIC_ASSERT(sizeof(SVaultToken) == 311, "SVaultToken is 311 bytes");

/* Options record of a token blob; readable in a reply to request 100002. */
typedef struct tag_sv_tks_t {
    BYTE flags;
    BYTE cks;
    BYTE type;
    BYTE from;
    BYTE to;
    char token[VQ_SVAULT_TEXT_FIELD];
    char secret[VQ_SVAULT_TEXT_FIELD];
} sv_tks_t;
VQ_STATIC_ASSERT(sizeof(sv_tks_t) == 517, "sv_tks_t is 517 bytes");

/* Token blob made by the HSM and kept by the caller. */
typedef struct tag_sv_tblob_t {
    BYTE iv[16];
    BYTE tag[16];
    sv_tks_t spec;
    char token[VQ_SVAULT_TEXT_FIELD];
} sv_tblob_t;
VQ_STATIC_ASSERT(sizeof(sv_tblob_t) == 805, "sv_tblob_t is 805 bytes");
#define VQ_SVAULT_TOKEN_OFFSET     549

/* Request 100002: the record, then the caller's blob (at most 805 bytes). */
typedef struct tag_SVaultSecret {
    char mk[VQ_SVAULT_MK_FIELD];
    BYTE mask[VQ_SVAULT_TEXT_FIELD];
} SVaultSecret;
VQ_STATIC_ASSERT(sizeof(SVaultSecret) == 306, "SVaultSecret is 306 bytes");

/* ------------------------------------------------------------------ */
/* HSM logs, tools, update packs, remote-service binding, backups      */
/* ------------------------------------------------------------------ */

/* Header-only requests of the HSM log. */
#define VQ_REQ_LOG_LISTEN          500u  /* {500, 0}: header-only reply, first word 0 = listener accepted */
#define VQ_REQ_LOG_SIZE            501u  /* {501, 0}: u32 log size */
#define VQ_REQ_LOG_RANGE           502u  /* the range record below: the log bytes of the range */
#define VQ_REQ_LOG_TRUNCATE        505u  /* {505, 0} */
/* Header id of each event a listener receives. */
#define VQ_LOG_EVENT_ID            0xFFFFFFFDu

typedef struct tag_STAT_GET_LOG {
    DWORD dwStart;
    DWORD dwEnd;   /* dwStart + the caller's offset, modulo 2^32 */
} STAT_GET_LOG;
VQ_STATIC_ASSERT(sizeof(STAT_GET_LOG) == 8, "STAT_GET_LOG is 8 bytes");

#define VQ_REQ_CRL_CHECK           27u
#define VQ_REQ_UPACK_PUSH          504u  /* {504, package length}, then the package */
#define VQ_REQ_LIST_MODULES        508u  /* {508, 0}: one reply per module, then the end-of-list reply */
#define VQ_REQ_VS_BIND             522u  /* {522, 319} + VS_BIND_INFO binds; {522, 0} unbinds */
#define VQ_REQ_NET_TOOL            523u
#define VQ_REQ_REPL_CROSS_CHECK    524u  /* {524, 0}: an array of CROSS_CHECK_NODE */

typedef struct tag_STAT_NET_TOOL {
    MSG_HEADER header;   /* {523, 257} */
    BYTE tool;           /* 1 ping, 2 trace route */
    char target[256];    /* NUL-padded */
} STAT_NET_TOOL;
VQ_STATIC_ASSERT(sizeof(STAT_NET_TOOL) == 265, "STAT_NET_TOOL is 265 bytes");

/* First bytes of an update pack. */
typedef struct tag_UPACK_HDR_ {
    DWORD version;
    BYTE description[256];
    BYTE signature[128];
    BYTE t_key[128];
} UPACK_HDR_;
VQ_STATIC_ASSERT(sizeof(UPACK_HDR_) == 516, "UPACK_HDR_ is 516 bytes");

/* Request 27: the CRL, the certificate and (optional) the certificate or
 * chain to verify with, each a NUL-padded name of at most 32 characters. */
typedef struct tag_CRL_CERT_CHECK {
    MSG_HEADER header;   /* {27, 99} */
    char szCRL[33];
    char szCertId[33];
    char szCertOrChain[33];
} CRL_CERT_CHECK;
VQ_STATIC_ASSERT(sizeof(CRL_CERT_CHECK) == 107, "CRL_CERT_CHECK is 107 bytes");

/* The binding record of the remote key service. */
#define VQ_VS_BIND_ID_FIELD        23
#define VQ_VS_BIND_PSK_LEN         16
#define VQ_VS_BIND_URL_FIELD       256
typedef struct tag_VS_BIND_INFO {
    BYTE bVersion;                       /* 1 */
    char szHSM[VQ_VS_BIND_ID_FIELD];     /* 1 to 22 characters */
    char szAccount[VQ_VS_BIND_ID_FIELD]; /* 1 to 22 characters */
    BYTE pbPSK[VQ_VS_BIND_PSK_LEN];
    char szURL[VQ_VS_BIND_URL_FIELD];    /* at most 255 characters */
} VS_BIND_INFO;
VQ_STATIC_ASSERT(sizeof(VS_BIND_INFO) == 319, "VS_BIND_INFO is 319 bytes");

/* Object backup (59) and restore (60, the blob follows the record). */
#define VQ_REQ_BACKUP_OBJ          59u
#define VQ_REQ_RESTORE_OBJ         60u
typedef struct tag_CORE_BACKUP_OBJ {
    MSG_HEADER header;   /* {59, 83} or {60, 83 + blob length} */
    char szID[50];       /* at most 49 characters, zero-filled */
    char szPIN[33];      /* at most 32 characters, zero-filled */
} CORE_BACKUP_OBJ;
VQ_STATIC_ASSERT(sizeof(CORE_BACKUP_OBJ) == 91, "CORE_BACKUP_OBJ is 91 bytes");

/* Whole-HSM backup and restore. */
#define VQ_REQ_GET_BACKUP          13u   /* legacy backup: the reply's payload is the backup */
#define VQ_REQ_RESTORE_BACKUP      14u   /* legacy restore */
#define VQ_REQ_RESTORE_BACKUP_EX   58u
#define VQ_REQ_GET_BACKUP_EX       65u   /* u64 length reply, then that many raw bytes */
#define VQ_BACKUP_PIN_FIELD        32    /* no terminator when full */
#define VQ_BACKUP_CHUNK            4096u
#define VQ_BACKUP_HEAD_LEN         8u    /* the backup's own header, sent first on restore */

typedef struct tag_CoreGetBackupEx {
    MSG_HEADER header;   /* {65, 32}; 13 uses the same record */
    char pin[VQ_BACKUP_PIN_FIELD];
} CoreGetBackupEx;
VQ_STATIC_ASSERT(sizeof(CoreGetBackupEx) == 40, "CoreGetBackupEx is 40 bytes");

typedef struct tag_CoreRestoreBackupEx {
    MSG_HEADER header;   /* {58, 0}: the length word stays 0 */
    char pin[33];
    BYTE mode;           /* 1: without the network information */
    uint64_t blen;       /* size of the backup file */
} CoreRestoreBackupEx;
VQ_STATIC_ASSERT(sizeof(CoreRestoreBackupEx) == 50, "CoreRestoreBackupEx is 50 bytes");

typedef struct tag_CORE_RESTORE_BACKUP {
    MSG_HEADER header;   /* {14, low 32 bits of the file size} */
    char szPIN[VQ_BACKUP_PIN_FIELD];
    DWORD dwLEN;         /* file size; bit 31: without the network information */
} CORE_RESTORE_BACKUP;
VQ_STATIC_ASSERT(sizeof(CORE_RESTORE_BACKUP) == 44, "CORE_RESTORE_BACKUP is 44 bytes");
#define VQ_RESTORE_NO_NET_BIT      0x80000000u

/* HSM information                                                     */
/* ------------------------------------------------------------------ */

/* Header-only requests; the second word carries an argument, not a length. */
#define VQ_REQ_HSM_P11_INFO        57u   /* {57, 0}: the PKCS#11 information document (JSON) */
#define VQ_REQ_STAT_GET_INFO       503u  /* {503, item}: the information block up to the item */
#define VQ_REQ_SYS_HEALTH          509u  /* {509, 0}: uptime and battery state */

/* Items of the information block as they arrive (item 6 differs from the
 * delivered SYS_NTP_INFO: its server address is a 32-bit IPv4 address). */
typedef struct tag_SYS_NTP_SVR_INFO_INTERNAL {
    BYTE dwADDR[4];        /* network byte order, first octet first */
    char szNtpqInfo[257];
    WORD wKeyIndex;
    DWORD dwKeyLen;
    char szKeyType[17];
    char szKeyMat[65];
} SYS_NTP_SVR_INFO_INTERNAL;
VQ_STATIC_ASSERT(sizeof(SYS_NTP_SVR_INFO_INTERNAL) == 349, "SYS_NTP_SVR_INFO_INTERNAL is 349 bytes");

typedef struct tag_SYS_NTP_INFO_INTERNAL {
    BYTE bENABLED;
    SYS_NTP_SVR_INFO_INTERNAL pstNtpSvrInfo[16];
} SYS_NTP_INFO_INTERNAL;
VQ_STATIC_ASSERT(sizeof(SYS_NTP_INFO_INTERNAL) == 5585, "SYS_NTP_INFO_INTERNAL is 5585 bytes");

/* Length of the whole information block of request 503. */
#define VQ_STAT_INFO_BLOCK_LEN     10751u
#define VQ_STAT_INFO_MIN_LEN       28u


/* ------------------------------------------------------------------ */
/* Users, access tokens, PKCS#11 maps, listings and files              */
/* ------------------------------------------------------------------ */

#define VQ_REQ_LIST_OBJS           16u   /* {16, 0}: listing stream of object ids */
#define VQ_REQ_CHANGE_PWD          18u
#define VQ_REQ_CREATE_USR          21u
#define VQ_REQ_REMOVE_USR          22u
#define VQ_REQ_SET_USR_ACL         23u
#define VQ_REQ_LIST_USRS           24u   /* {24, 0}: listing stream of user ids */
#define VQ_REQ_GET_USR_ACL         30u
#define VQ_REQ_LIST_USR_TRUST      36u
#define VQ_REQ_CHANGE_USR_PWD      37u
#define VQ_REQ_CREATE_P11_MAP      38u
#define VQ_REQ_LIST_P11_MAPS       40u   /* {40, 0}: listing stream of map ids */
#define VQ_REQ_UPDATE_P11_MAP      41u
#define VQ_REQ_DEL_AUTH_SA         51u
#define VQ_REQ_A_TOKEN             61u
#define VQ_REQ_NEW_AUTH_SA         62u
#define VQ_REQ_GET_USR_OBJ_COUNT   84u
#define VQ_REQ_LIST_BLOBS          87u   /* {87, 0}: listing stream of blob ids */
#define VQ_REQ_BLOCK_USR           507u
#define VQ_REQ_LIST_USR_SESSIONS   515u  /* {515, 0}: listing stream of sessions */
#define VQ_REQ_GET_NSAUTH_STATE    516u
#define VQ_REQ_IP_FILTER           519u
#define VQ_REQ_A_TOKEN_CACHE       521u  /* {521, operation}: header only */
#define VQ_REQ_SET_NSAUTH_STATE_V1 533u
#define VQ_REQ_SET_NSAUTH_STATE    536u

#define VQ_USR_FIELD               17    /* user ids and passwords: at most 16 characters */
#define VQ_CHANGE_PWD_FIELD        16    /* request 18: no terminator when full */

/* Operations of request 507. */
#define VQ_BLOCK_USR_UNBLOCK       0
#define VQ_BLOCK_USR_BLOCK         1
#define VQ_BLOCK_USR_GET_ATTEMPTS  2

/* Request 61: the operation, then the token part (also each reply's payload). */
typedef struct tag_CORE_A_TOKEN_payload {
    BYTE pbKey[16];
    QWORD qwExpiration;
} CORE_A_TOKEN_payload;
VQ_STATIC_ASSERT(sizeof(CORE_A_TOKEN_payload) == 24, "CORE_A_TOKEN_payload is 24 bytes");

typedef struct tag_CORE_A_TOKEN {
    BYTE bOP;
    CORE_A_TOKEN_payload stAToken;
} CORE_A_TOKEN;
VQ_STATIC_ASSERT(sizeof(CORE_A_TOKEN) == 25, "CORE_A_TOKEN is 25 bytes");

/* Request 519 and its entry replies. */
typedef struct tag_STAT_IP_FILTER {
    BYTE bOP;
    char szUSR[VQ_USR_FIELD];
    DWORD dwIP;                /* network byte order */
} STAT_IP_FILTER;
VQ_STATIC_ASSERT(sizeof(STAT_IP_FILTER) == 22, "STAT_IP_FILTER is 22 bytes");

typedef struct tag_STAT_IP_FILTER_INFO {
    char szUSR[VQ_USR_FIELD];
    DWORD dwIP;
} STAT_IP_FILTER_INFO;
VQ_STATIC_ASSERT(sizeof(STAT_IP_FILTER_INFO) == 21, "STAT_IP_FILTER_INFO is 21 bytes");

/* Reply of request 516. */
typedef struct tag_STAT_GET_NSAUTH_STATE_Response {
    DWORD dwSTATE;
    DWORD dwACL;
} STAT_GET_NSAUTH_STATE_Response;
VQ_STATIC_ASSERT(sizeof(STAT_GET_NSAUTH_STATE_Response) == 8, "NSAUTH state reply is 8 bytes");

/* Bodies of requests 38 and 41 (the map data follows). */
typedef struct tag_CORE_CREATE_P11_MAP {
    char szP11Id[VQ_OBJ_ID_FIELD];
    BYTE bTemporary;
} CORE_CREATE_P11_MAP;
VQ_STATIC_ASSERT(sizeof(CORE_CREATE_P11_MAP) == 34, "CORE_CREATE_P11_MAP is 34 bytes");

typedef struct tag_CORE_UPDATE_P11_MAP {
    char szP11Id[VQ_OBJ_ID_FIELD];
    DWORD dwUpdateMask;
} CORE_UPDATE_P11_MAP;
VQ_STATIC_ASSERT(sizeof(CORE_UPDATE_P11_MAP) == 37, "CORE_UPDATE_P11_MAP is 37 bytes");
/* Network configuration {510, flags}: a count byte, that many interfaces,
 * then (flags 1) the extended record. Addresses in network byte order. */
#define VQ_REQ_NET_INFO            510u

typedef struct tag_SYS_NET_INFO_INTERNAL {
    BYTE pbMac[6];
    BYTE dwIp[4];
    BYTE dwMask[4];
    BYTE dwDefGateway[4];   /* 1, 2, 3 (as a number): the bonding mode */
    BYTE bUp;
    DWORD dwSpeed;
    BYTE pbName[17];
} SYS_NET_INFO_INTERNAL;
VQ_STATIC_ASSERT(sizeof(SYS_NET_INFO_INTERNAL) == 40, "SYS_NET_INFO_INTERNAL is 40 bytes");

typedef struct tag_SYS_NET_INFO_INTERNAL_1 {
    BYTE pbSTATIC_ROUTES[48][53];
    BYTE pbCOMMUNITY_STR[65];
    BYTE pbSYS_CONTACT[256];
    BYTE pbSYS_LOCATION[256];
    BYTE pdwTARGETS[16][4];
} SYS_NET_INFO_INTERNAL_1;
VQ_STATIC_ASSERT(sizeof(SYS_NET_INFO_INTERNAL_1) == 3185, "SYS_NET_INFO_INTERNAL_1 is 3185 bytes");

/* ------------------------------------------------------------------ */
/* Administration operations and the payment daemon                     */
/* ------------------------------------------------------------------ */

#define VQ_REQ_SET_TLS_BUNDLE      63u
#define VQ_REQ_SET_DATE_TIME       511u
#define VQ_REQ_PWD_SEC_POLICY      513u
#define VQ_REQ_REPL_PULSE          517u   /* header only */
#define VQ_REQ_REPL_NODE_MSG       518u
#define VQ_REQ_LOG_CACHE           520u   /* {520, operation}: 0 state, 1 enable, 2 disable */
#define VQ_REQ_GLOBAL_OBJ_STATS    527u   /* header only */
#define VQ_REQ_SET_SEC_GFLAGS      534u
#define VQ_REQ_GET_SEC_GFLAGS      535u   /* header only */
#define VQ_REQ_HMON_INFO           537u   /* header only */
#define VQ_REQ_TSSP_ZERO_DONE      542u   /* header only */
#define VQ_REQ_DRBG_HEALTH_TEST    543u   /* header only */
#define VQ_REQ_SET_REPL_DOMAIN     547u
#define VQ_REQ_EFTD_ACTIVATE       32001u
#define VQ_REQ_EFTD_RESET_CONF     32002u /* header only */
#define VQ_REQ_EFTD_GET_CONF       32003u /* header only; the reply is a JSON document */
#define VQ_REQ_EFTD_SET_HDR_LEN    32004u
#define VQ_REQ_EFTD_SET_PIN_LEN    32005u
#define VQ_REQ_EFTD_SET_KCV        32006u
#define VQ_REQ_EFTD_SET_ALIAS      32007u

/* Month from 0 and year from 1900, as struct tm counts them. */
typedef struct tag_STAT_SET_SYS_DATE_TIME {
    MSG_HEADER header;
    WORD wDay;
    BYTE bMonth;
    WORD wYear;
    BYTE bHour;
    BYTE bMin;
    BYTE bSec;
} STAT_SET_SYS_DATE_TIME;
VQ_STATIC_ASSERT(sizeof(STAT_SET_SYS_DATE_TIME) == 16, "STAT_SET_SYS_DATE_TIME is 16 bytes");

#define VQ_PWD_POLICY_SET          1u
#define VQ_PWD_POLICY_GET          2u
typedef struct tag_STAT_PWD_SEC_POLICY {
    MSG_HEADER header;
    BYTE bOP;
    BYTE pbPolicy[7];       /* the caller's policy for a set, zero for a get */
} STAT_PWD_SEC_POLICY;
VQ_STATIC_ASSERT(sizeof(STAT_PWD_SEC_POLICY) == 16, "STAT_PWD_SEC_POLICY is 16 bytes");

typedef struct tag_STAT_REPL_NODE_MSG {
    MSG_HEADER header;
    BYTE bOP;
    DWORD dwPeer;
} STAT_REPL_NODE_MSG;
VQ_STATIC_ASSERT(sizeof(STAT_REPL_NODE_MSG) == 13, "STAT_REPL_NODE_MSG is 13 bytes");

typedef struct tag_CORE_SET_TLS_BUNDLE {
    MSG_HEADER header;
    char szKEY[50];
    char szCERT[50];
} CORE_SET_TLS_BUNDLE;
VQ_STATIC_ASSERT(sizeof(CORE_SET_TLS_BUNDLE) == 108, "CORE_SET_TLS_BUNDLE is 108 bytes");

typedef struct tag_StatSetSecPolicyGflags {
    MSG_HEADER header;
    DWORD gflags;
} StatSetSecPolicyGflags;
VQ_STATIC_ASSERT(sizeof(StatSetSecPolicyGflags) == 12, "StatSetSecPolicyGflags is 12 bytes");

typedef struct tag_StatSetReplDomain {
    MSG_HEADER header;
    char domain[33];
} StatSetReplDomain;
VQ_STATIC_ASSERT(sizeof(StatSetReplDomain) == 41, "StatSetReplDomain is 41 bytes");

typedef struct tag_EftdActivate {
    MSG_HEADER header;
    BYTE user[17];          /* always zero */
    BYTE status;            /* 1 activate, 0 deactivate */
} EftdActivate;
VQ_STATIC_ASSERT(sizeof(EftdActivate) == 26, "EftdActivate is 26 bytes");

typedef struct tag_EftdSetByteLen {
    MSG_HEADER header;
    BYTE len;
} EftdSetByteLen;
VQ_STATIC_ASSERT(sizeof(EftdSetByteLen) == 9, "EftdSetByteLen is 9 bytes");

/* An empty alias removes the key's mapping. */
typedef struct tag_EftdSetAlias {
    MSG_HEADER header;
    char key[160];
    char alias[160];
} EftdSetAlias;
VQ_STATIC_ASSERT(sizeof(EftdSetAlias) == 328, "EftdSetAlias is 328 bytes");
/* ------------------------------------------------------------------ */
/* M-of-N splitting and shadows, secret keeping, XML signatures        */
/* ------------------------------------------------------------------ */

#define VQ_REQ_MOFN_SPLIT          78u   /* CoreMofNSplit; reply: secret, entropy, parts */
#define VQ_REQ_MOFN_RECOVER        79u   /* {79, count x 27}, the parts; reply: the 24-byte secret */
#define VQ_REQ_MOFN_SPLIT2         89u   /* CoreMofNSplit2; reply: N shadow contents of 59 bytes */
#define VQ_REQ_MOFN_RECOVER2       90u   /* {90, count x 59}, the shadows; reply: the 56-byte key */

typedef struct tag_CoreMofNSplit {
    MSG_HEADER header;
    BYTE k[24];
    BYTE m;
    BYTE n;
} CoreMofNSplit;
VQ_STATIC_ASSERT(sizeof(CoreMofNSplit) == 34, "CoreMofNSplit is 34 bytes");

typedef struct tag_CoreMofNSplit2 {
    MSG_HEADER header;
    BYTE k[56];
    BYTE m;
    BYTE n;
} CoreMofNSplit2;
VQ_STATIC_ASSERT(sizeof(CoreMofNSplit2) == 66, "CoreMofNSplit2 is 66 bytes");

/* Reply of request 78 before the parts: the secret and the entropy. */
#define VQ_MOFN_SPLIT_REPLY_HEAD   56u

#define VQ_REQ_SKEEP_NEW           150001u
#define VQ_REQ_SKEEP_SPLIT         150002u
#define VQ_REQ_SKEEP_PROBE         150003u
#define VQ_REQ_SKEEP_MATCH         150004u  /* then count x 65 bytes of shares */
#define VQ_REQ_SKEEP_DEL           150005u
#define VQ_SKEEP_ID_FIELD          50u

/* What names a kept secret: type mask, security level, id. */
typedef struct tag_SKeepSSpec {
    WORD type;
    BYTE sec_level;
    char id[VQ_SKEEP_ID_FIELD];
} SKeepSSpec;
VQ_STATIC_ASSERT(sizeof(SKeepSSpec) == 53, "SKeepSSpec is 53 bytes");

/* Requests 150001 and 150005. */
typedef struct tag_SKeepSpecReq {
    MSG_HEADER header;
    SKeepSSpec spec;
} SKeepSpecReq;
VQ_STATIC_ASSERT(sizeof(SKeepSpecReq) == 61, "SKeepSpecReq is 61 bytes");

typedef struct tag_SKeepSplitSecret {
    MSG_HEADER header;
    SKeepSSpec spec;
    BYTE m;
    BYTE n;
} SKeepSplitSecret;
VQ_STATIC_ASSERT(sizeof(SKeepSplitSecret) == 63, "SKeepSplitSecret is 63 bytes");

typedef struct tag_SKeepProbeSecret {
    MSG_HEADER header;
    char id[VQ_SKEEP_ID_FIELD];
} SKeepProbeSecret;
VQ_STATIC_ASSERT(sizeof(SKeepProbeSecret) == 58, "SKeepProbeSecret is 58 bytes");

typedef struct tag_SKeepMatchSecret {
    MSG_HEADER header;
    char id[VQ_SKEEP_ID_FIELD];
    BYTE recover;                /* 1 recover the secret, 0 match only */
} SKeepMatchSecret;
VQ_STATIC_ASSERT(sizeof(SKeepMatchSecret) == 59, "SKeepMatchSecret is 59 bytes");

#define VQ_REQ_XML_SIGN            5001u
#define VQ_REQ_XML_VERIFY          5002u
#define VQ_REQ_PIX_XML_SIGN        90001u
#define VQ_REQ_PIX_XML_VERIFY      90002u
#define VQ_REQ_PIX_XML_SIGN2       90005u
#define VQ_REQ_PIX_XML_VERIFY2     90006u
/* Bits of the XML requests' length word (the true length stays below bit 29). */
#define VQ_XML_LEN_FQN             0x80000000u
#define VQ_XML_LEN_NO_ONE_LINER    0x40000000u
#define VQ_XML_LEN_NO_REL_NS       0x20000000u
#define VQ_XML_MAX_PAYLOAD         0x1FFFFFFFu
/* Bit of the verification's filter length: a CRL id follows the filter. */
#define VQ_XML_FILTER_CRL          0x80000000u

/* Signing head, short form (ids of up to 32 characters). */
typedef struct tag_NFE_SIGN_XML_PART1_OBJ_ID {
    MSG_HEADER msg_header;
    BYTE key_id[33];
    BYTE cert_id[33];
    BYTE hash_mode;
    DWORD unsigned_xml_len;
} NFE_SIGN_XML_PART1_OBJ_ID;
VQ_STATIC_ASSERT(sizeof(NFE_SIGN_XML_PART1_OBJ_ID) == 79, "NFE_SIGN_XML_PART1_OBJ_ID is 79 bytes");

/* Signing head, long form (fully qualified ids). */
typedef struct tag_NFE_SIGN_XML_PART1_FQN {
    MSG_HEADER msg_header;
    BYTE key_id[50];
    BYTE cert_id[50];
    BYTE hash_mode;
    DWORD unsigned_xml_len;
} NFE_SIGN_XML_PART1_FQN;
VQ_STATIC_ASSERT(sizeof(NFE_SIGN_XML_PART1_FQN) == 113, "NFE_SIGN_XML_PART1_FQN is 113 bytes");

typedef struct tag_NFE_SIGN_XML_PART2 {
    DWORD dwFilterLen;
} NFE_SIGN_XML_PART2;
VQ_STATIC_ASSERT(sizeof(NFE_SIGN_XML_PART2) == 4, "NFE_SIGN_XML_PART2 is 4 bytes");

/* Verification head after the header. */
typedef struct tag_NFE_VERIFY_SIGNED_XML_PART1_OBJ_ID {
    BYTE cbCertsId[33];
    DWORD dwLen;
} NFE_VERIFY_SIGNED_XML_PART1_OBJ_ID;
VQ_STATIC_ASSERT(sizeof(NFE_VERIFY_SIGNED_XML_PART1_OBJ_ID) == 37, "NFE_VERIFY_SIGNED_XML_PART1_OBJ_ID is 37 bytes");

typedef struct tag_NFE_VERIFY_SIGNED_XML_PART1_FQN {
    BYTE cbCertsId[50];
    DWORD dwLen;
} NFE_VERIFY_SIGNED_XML_PART1_FQN;
VQ_STATIC_ASSERT(sizeof(NFE_VERIFY_SIGNED_XML_PART1_FQN) == 54, "NFE_VERIFY_SIGNED_XML_PART1_FQN is 54 bytes");

typedef struct tag_NFE_VERIFY_SIGNED_XML_PART2 {
    DWORD dwFilterLen;           /* | VQ_XML_FILTER_CRL when a CRL id follows */
} NFE_VERIFY_SIGNED_XML_PART2;
VQ_STATIC_ASSERT(sizeof(NFE_VERIFY_SIGNED_XML_PART2) == 4, "NFE_VERIFY_SIGNED_XML_PART2 is 4 bytes");

/* ------------------------------------------------------------------ */
/* Payment (EFT): PINs, card values, check values, key exchange, TR-31 */
/* ------------------------------------------------------------------ */

/* Bodies of the family's own requests (the 8-byte header precedes them;
 * the request writer adds it). Text fields are terminated and zero-filled. */
#define VQ_REQ_EFT_PIN_TRANSLATE   30001u  /* EFT_PIN_TRANSLATE; reply: the 8-byte PIN block */
#define VQ_REQ_EFT_CVV             30002u  /* EFT_CVV; reply: 4 bytes (generate) or status */
#define VQ_REQ_EFT_PIN             30003u  /* EFT_PIN; reply: PIN[13], offset[13] */
#define VQ_REQ_EFT_PIN_BLOCK_CHECK 30004u  /* EFT_PIN_BLOCK_CHECK; status */
#define VQ_REQ_EFT_KEK_EXPORT      30006u  /* EFT_KEK_EXPORT; reply: envelope then check value */
#define VQ_REQ_EFT_NEW_DUKPT       30008u  /* EFT_NEW_DUKPT; reply: at least 33 bytes */
#define VQ_REQ_EFT_EMV_DAC         30009u  /* EFT_EMV_DAC; reply: the 2-byte DAC */
#define VQ_REQ_EFT_PVV             30010u  /* EFT_PVV; reply: 4 bytes */
#define VQ_REQ_EFT_KEK_IMPORT      30021u  /* EFT_KEK_IMPORT; status */
#define VQ_REQ_EFT_TR31_IMPORT     30022u  /* EftTR31Import, then the key block; status */
#define VQ_REQ_EFT_TR31_EXPORT     30023u  /* EftTR31Export; reply: the key block */
#define VQ_REQ_EFT_GET_KCV         30028u  /* EftGetKcv; reply: the check value */
#define VQ_REQ_EFTD_LMK_ENCRYPT    32008u  /* EftdLmkEncrypt; reply: the cryptogram as text */

#define VQ_EFT_KEY_FIELD           33u  /* key names: 32 characters and the terminator */
#define VQ_EFT_PAN_FIELD           25u  /* PAN: 24 digits and the terminator */
#define VQ_EFT_PIN_FIELD           13u  /* PIN and PIN offset: 12 characters */
#define VQ_EFT_NAME_FIELD          50u  /* names of the record-form requests: 49 characters */
#define VQ_EFT_PIN_BLOCK_LEN       8u

/* 30001: the PAN is left off (body of 75 bytes) for block type 0xFF. */
typedef struct tag_EFT_PIN_TRANSLATE {
    char szKeyIdSrc[VQ_EFT_KEY_FIELD];
    BYTE bBlockType;
    char szKeyIdDst[VQ_EFT_KEY_FIELD];
    BYTE pbPinBlock[VQ_EFT_PIN_BLOCK_LEN];
    char szPAN[VQ_EFT_PAN_FIELD];
} EFT_PIN_TRANSLATE;
VQ_STATIC_ASSERT(sizeof(EFT_PIN_TRANSLATE) == 100, "EFT_PIN_TRANSLATE is 100 bytes");
#define VQ_EFT_PIN_TRANSLATE_NO_PAN_LEN 75u

/* 30002: 68 bytes to generate (szCVV left off), 72 to verify. */
typedef struct tag_EFT_CVV {
    BYTE bOp;                    /* 1 generate, 2 verify */
    char szCVK[VQ_EFT_KEY_FIELD];
    char szPAN[VQ_EFT_PAN_FIELD];
    char szEXP_DATE[5];
    char szSVC[4];
    char szCVV[4];
} EFT_CVV;
VQ_STATIC_ASSERT(sizeof(EFT_CVV) == 72, "EFT_CVV is 72 bytes");
#define VQ_EFT_CVV_GENERATE_LEN    68u
#define VQ_EFT_CVV_REPLY_LEN       4u

typedef struct tag_EFT_PIN {
    BYTE bOp;                    /* always 1 */
    char szPGK[VQ_EFT_KEY_FIELD];
    char szPAN[VQ_EFT_PAN_FIELD];
    char szUsrPIN[VQ_EFT_PIN_FIELD];
} EFT_PIN;
VQ_STATIC_ASSERT(sizeof(EFT_PIN) == 72, "EFT_PIN is 72 bytes");

typedef struct tag_EFT_PIN_REPLY {
    char szPIN[VQ_EFT_PIN_FIELD];
    char szOffset[VQ_EFT_PIN_FIELD];
} EFT_PIN_REPLY;
VQ_STATIC_ASSERT(sizeof(EFT_PIN_REPLY) == 26, "EFT_PIN_REPLY is 26 bytes");

typedef struct tag_EFT_PIN_BLOCK_CHECK {
    char szPTK[VQ_EFT_KEY_FIELD];
    char szPGK[VQ_EFT_KEY_FIELD];
    char szPAN[VQ_EFT_PAN_FIELD];
    char szOffset[VQ_EFT_PIN_FIELD];
    BYTE pbPinBlock[VQ_EFT_PIN_BLOCK_LEN];
} EFT_PIN_BLOCK_CHECK;
VQ_STATIC_ASSERT(sizeof(EFT_PIN_BLOCK_CHECK) == 112, "EFT_PIN_BLOCK_CHECK is 112 bytes");

typedef struct tag_EFT_EMV_DAC {
    char szIMKDAC[VQ_EFT_KEY_FIELD];
    char szPAN[VQ_EFT_PAN_FIELD];
    BYTE pbSEQ[2];
} EFT_EMV_DAC;
VQ_STATIC_ASSERT(sizeof(EFT_EMV_DAC) == 60, "EFT_EMV_DAC is 60 bytes");

typedef struct tag_EFT_PVV {
    char szPGK[VQ_EFT_KEY_FIELD];
    BYTE bPVKI;                  /* 0 to 6 */
    char szPAN[VQ_EFT_PAN_FIELD];
    char szUsrPIN[VQ_EFT_PIN_FIELD];
} EFT_PVV;
VQ_STATIC_ASSERT(sizeof(EFT_PVV) == 72, "EFT_PVV is 72 bytes");

typedef struct tag_EFT_KEK_EXPORT {
    BYTE bMode;
    char szKeKId[VQ_EFT_KEY_FIELD];  /* zero in mode 3 */
    char szKeyId[VQ_EFT_KEY_FIELD];
} EFT_KEK_EXPORT;
VQ_STATIC_ASSERT(sizeof(EFT_KEK_EXPORT) == 67, "EFT_KEK_EXPORT is 67 bytes");

typedef struct tag_EFT_KEK_IMPORT {
    BYTE bOP;
    char szKeK_ID[VQ_EFT_KEY_FIELD];
    char szKey_ID[VQ_EFT_KEY_FIELD];
    DWORD dwKEY_TYPE;            /* 1, 2 or 3 */
    DWORD dwATTR;
    BYTE pbCKS[32];              /* four 8-byte slots, 3 bytes used in each */
    BYTE pbKEY[24];
} EFT_KEK_IMPORT;
VQ_STATIC_ASSERT(sizeof(EFT_KEK_IMPORT) == 131, "EFT_KEK_IMPORT is 131 bytes");

/* 30008: the 10-byte key serial number; the caller's dwParam rides in the
 * length word's high bits. */
typedef struct tag_EFT_NEW_DUKPT {
    BYTE pbKSI[5];
    BYTE pbDID_CTR[5];
} EFT_NEW_DUKPT;
VQ_STATIC_ASSERT(sizeof(EFT_NEW_DUKPT) == 10, "EFT_NEW_DUKPT is 10 bytes");

/* Whole records (header included) of the record-form requests. */
typedef struct tag_EftGetKcv {
    MSG_HEADER header;
    BYTE type;                   /* 1 ECB of zeros, 2 CMAC */
    char key[VQ_EFT_NAME_FIELD];
} EftGetKcv;
VQ_STATIC_ASSERT(sizeof(EftGetKcv) == 59, "EftGetKcv is 59 bytes");

typedef struct tag_EftdLmkEncrypt {
    MSG_HEADER header;
    char lmk[VQ_EFT_NAME_FIELD];
    BYTE variant;
    char key[VQ_EFT_NAME_FIELD];
    BYTE ks;                     /* key scheme, a character */
} EftdLmkEncrypt;
VQ_STATIC_ASSERT(sizeof(EftdLmkEncrypt) == 110, "EftdLmkEncrypt is 110 bytes");

/* 30022: the length word counts the key block that follows the record. */
typedef struct tag_EftTR31Import {
    MSG_HEADER header;
    char kbpk[VQ_EFT_NAME_FIELD];
    char key[VQ_EFT_NAME_FIELD];
    DWORD attributes;
} EftTR31Import;
VQ_STATIC_ASSERT(sizeof(EftTR31Import) == 112, "EftTR31Import is 112 bytes");

typedef struct tag_EftTR31Export {
    MSG_HEADER header;
    char kbpk[VQ_EFT_NAME_FIELD];
    char key[VQ_EFT_NAME_FIELD];
    char eid[VQ_EFT_NAME_FIELD];  /* all zero */
    WORD usage;                  /* two characters, the first in the low byte */
    BYTE mode;
    BYTE export_type;
} EftTR31Export;
VQ_STATIC_ASSERT(sizeof(EftTR31Export) == 162, "EftTR31Export is 162 bytes");

/* Payment (EFT) II: key parts, EMV cryptograms and MACs, issuer material.
 * Bodies follow the 8-byte header; the EMV bodies marked "then the data"
 * are followed, in the same write, by the caller's data, which the length
 * word counts. */
#define VQ_REQ_EFT_ZCMK_IMPORT     30005u  /* EFT_ZCMK_IMPORT; status */
#define VQ_REQ_EFT_ZPK_EXPORT      30007u  /* EFT_ZPK_EXPORT (| VQ_EFT_FULL_CKS_FLAG); reply: u32 alg, the parts */
#define VQ_REQ_EFT_EMV_SDA         30011u  /* EFT_EMV_SDA, then the data; reply: the signed data */
#define VQ_REQ_EFT_EMV_DDA_CERT    30012u  /* EFT_EMV_DDA_CERT, then the data; reply: the certificate */
#define VQ_REQ_EFT_EMV_GEN_ICC_MK  30013u  /* EFT_EMV_GEN_ICC_MK; reply: the envelope */
#define VQ_REQ_EFT_EMV_MAC         30014u  /* EFT_EMV_MAC, then the data; reply: at most 8 bytes */
#define VQ_REQ_EFT_EMV_CHECK_IDN   30015u  /* EFT_EMV_CHECK_IDN; status */
#define VQ_REQ_EFT_EMV_ENC         30016u  /* EFT_EMV_ENC, then the data; reply: MAC[8], the ciphertext */
#define VQ_REQ_EFT_EMV_CSR         30017u  /* EFT_EMV_CSR_VISA, _MASTER or _ELO; reply: the request */
#define VQ_REQ_EFT_EMV_PIN_BLOCK   30018u  /* EFT_EMV_PIN_BLOCK; reply: the block */
#define VQ_REQ_EFT_EMV_DERIVE_KEY  30019u  /* EFT_EMV_DERIVE_KEY; status */
#define VQ_REQ_EFT_EMV_ARPC        30020u  /* the first 70 or 79 bytes of VQ_CALC_ARPC_EMV_METHOD_1; reply: 8 bytes */
#define VQ_REQ_EFT_AES_IMPORT      30027u  /* EftAesImport; status */
#define VQ_REQ_EFT_AES_EXPORT      30029u  /* EftAesExport; reply: at most 99 bytes */
#define VQ_REQ_EFT_X9_24_XOR_GEN   30030u  /* EftX9_24XorGen; status */

#define VQ_EFT_FULL_CKS_FLAG       0x80000000u  /* 30007: 8-byte check values */
#define VQ_EFT_CMAC_KCV_FLAG       0x80000000u  /* 30027: type word, CMAC check values */
#define VQ_EFT_DES_PART_LEN        24u
#define VQ_EFT_EMV_DERIVE_DATA_LEN 512u

typedef struct tag_EFT_ZCMK_IMPORT {
    DWORD dwKeyType;             /* 1, 2 or 3 */
    char szKeyId[VQ_EFT_KEY_FIELD];
    BYTE pbKeyPart1[VQ_EFT_DES_PART_LEN];
    BYTE pbKeyPart1Checksum[3];
    BYTE pbKeyPart2[VQ_EFT_DES_PART_LEN];
    BYTE pbKeyPart2Checksum[3];
    BYTE pbKeyPart3[VQ_EFT_DES_PART_LEN];
    BYTE pbKeyPart3Checksum[3];
    BYTE pbMKCheckSum[3];
} EFT_ZCMK_IMPORT;
VQ_STATIC_ASSERT(sizeof(EFT_ZCMK_IMPORT) == 121, "EFT_ZCMK_IMPORT is 121 bytes");

typedef struct tag_EFT_ZPK_EXPORT {
    char szKeyId[VQ_EFT_KEY_FIELD];
} EFT_ZPK_EXPORT;
VQ_STATIC_ASSERT(sizeof(EFT_ZPK_EXPORT) == 33, "EFT_ZPK_EXPORT is 33 bytes");

typedef struct tag_EFT_EMV_SDA {
    char szIK[VQ_EFT_KEY_FIELD];
    BYTE pbDAC[2];
} EFT_EMV_SDA;
VQ_STATIC_ASSERT(sizeof(EFT_EMV_SDA) == 35, "EFT_EMV_SDA is 35 bytes");

typedef struct tag_EFT_EMV_DDA_CERT {
    BYTE bOP;
    char szIK[VQ_EFT_KEY_FIELD];
    char szPAN[VQ_EFT_PAN_FIELD];
} EFT_EMV_DDA_CERT;
VQ_STATIC_ASSERT(sizeof(EFT_EMV_DDA_CERT) == 59, "EFT_EMV_DDA_CERT is 59 bytes");

typedef struct tag_EFT_EMV_GEN_ICC_MK {
    BYTE bOP;
    char szIK[VQ_EFT_KEY_FIELD];
    char szKeK[VQ_EFT_KEY_FIELD];
    char szPAN[VQ_EFT_PAN_FIELD];
    BYTE pbSEQ[2];
} EFT_EMV_GEN_ICC_MK;
VQ_STATIC_ASSERT(sizeof(EFT_EMV_GEN_ICC_MK) == 94, "EFT_EMV_GEN_ICC_MK is 94 bytes");

typedef struct tag_EFT_EMV_MAC {
    BYTE bOP;
    char szIK[VQ_EFT_KEY_FIELD];
    char szPAN[VQ_EFT_PAN_FIELD];  /* zero without a PAN */
    BYTE pbSEQ[2];
    BYTE pbNONCE[8];
} EFT_EMV_MAC;
VQ_STATIC_ASSERT(sizeof(EFT_EMV_MAC) == 69, "EFT_EMV_MAC is 69 bytes");

typedef struct tag_EFT_EMV_CHECK_IDN {
    char szIK[VQ_EFT_KEY_FIELD];
    char szPAN[VQ_EFT_PAN_FIELD];
    BYTE pbSEQ[2];
    BYTE pbATC[2];
    BYTE pbUN[4];
    BYTE pbIDN[2];
} EFT_EMV_CHECK_IDN;
VQ_STATIC_ASSERT(sizeof(EFT_EMV_CHECK_IDN) == 68, "EFT_EMV_CHECK_IDN is 68 bytes");

typedef struct tag_EFT_EMV_ENC {
    BYTE bEncOP;
    char szEncIK[VQ_EFT_KEY_FIELD];
    BYTE pbEncNONCE[8];
    BYTE bMacOP;                 /* the MAC fields stay zero when no MAC is asked */
    char szMacIK[VQ_EFT_KEY_FIELD];
    BYTE pbMacNONCE[8];
    char szPAN[VQ_EFT_PAN_FIELD];
    BYTE pbSEQ[2];
} EFT_EMV_ENC;
VQ_STATIC_ASSERT(sizeof(EFT_EMV_ENC) == 111, "EFT_EMV_ENC is 111 bytes");

typedef struct tag_EFT_EMV_PIN_BLOCK {
    BYTE bOP;
    BYTE pbNONCE[8];
    char szTP_K[VQ_EFT_KEY_FIELD];
    char szISSUER_MK[VQ_EFT_KEY_FIELD];
    char szISSUER_SMC_MK[VQ_EFT_KEY_FIELD];
    char szPAN[VQ_EFT_PAN_FIELD];
    BYTE pbSEQ[2];
    BYTE pbOLD_PB[8];            /* zero when not given */
    BYTE pbNEW_PB[8];
} EFT_EMV_PIN_BLOCK;
VQ_STATIC_ASSERT(sizeof(EFT_EMV_PIN_BLOCK) == 151, "EFT_EMV_PIN_BLOCK is 151 bytes");

typedef struct tag_EFT_EMV_DERIVE_KEY {
    char szSrcKey[VQ_EFT_KEY_FIELD];
    WORD wBufferLen;             /* 8, 16 or 24 */
    BYTE pbBuffer[VQ_EFT_EMV_DERIVE_DATA_LEN];  /* zero after the data */
    BYTE bOP;
    DWORD dwAttrib;
    char szDstKey[VQ_EFT_KEY_FIELD];
} EFT_EMV_DERIVE_KEY;
VQ_STATIC_ASSERT(sizeof(EFT_EMV_DERIVE_KEY) == 585, "EFT_EMV_DERIVE_KEY is 585 bytes");

/* 30017, by bOP: 1 VISA, 2 MasterCard and 4 JCB (the MASTER layout), 3 ELO. */
typedef struct tag_EFT_EMV_CSR_VISA {
    BYTE bOP;
    char szIK[VQ_EFT_KEY_FIELD];
    BYTE pbTRACK_NUM[3];
    BYTE pbSERVICE_ID[4];
    BYTE pbISSUER_ID[4];
    BYTE pbEXP_DATE[4];
} EFT_EMV_CSR_VISA;
VQ_STATIC_ASSERT(sizeof(EFT_EMV_CSR_VISA) == 49, "EFT_EMV_CSR_VISA is 49 bytes");

typedef struct tag_EFT_EMV_CSR_MASTER {
    BYTE bOP;
    char szIK[VQ_EFT_KEY_FIELD];
    BYTE pbISSUER_ID[4];
    BYTE pbEXP_DATE[4];
    BYTE pbTRACK_NUM[3];         /* certificate serial number */
    BYTE pbPubKeyIndex[3];
} EFT_EMV_CSR_MASTER;
VQ_STATIC_ASSERT(sizeof(EFT_EMV_CSR_MASTER) == 48, "EFT_EMV_CSR_MASTER is 48 bytes");

typedef struct tag_EFT_EMV_CSR_ELO {
    BYTE bOP;
    char szIK[VQ_EFT_KEY_FIELD];
    BYTE pbISSUER_BIN[4];
    BYTE pbKEY_ID[3];
    BYTE pbEXP_DATE[4];
} EFT_EMV_CSR_ELO;
VQ_STATIC_ASSERT(sizeof(EFT_EMV_CSR_ELO) == 45, "EFT_EMV_CSR_ELO is 45 bytes");

/* Whole records (header included) of the record-form key-part requests. */
typedef struct tag_EftAesImport {
    MSG_HEADER header;
    DWORD type;                  /* algorithm id | VQ_EFT_CMAC_KCV_FLAG */
    DWORD attr;
    char id[VQ_EFT_NAME_FIELD];
    BYTE parts[99];              /* the caller's EFT_AES_KEY_PARTS */
} EftAesImport;
VQ_STATIC_ASSERT(sizeof(EftAesImport) == 165, "EftAesImport is 165 bytes");

typedef struct tag_EftAesExport {
    MSG_HEADER header;
    BYTE type;                   /* check value type 1 or 2 */
    char key[VQ_EFT_NAME_FIELD];
} EftAesExport;
VQ_STATIC_ASSERT(sizeof(EftAesExport) == 59, "EftAesExport is 59 bytes");

typedef struct tag_EftX9_24XorGen {
    MSG_HEADER header;
    DWORD attr;
    char key[VQ_EFT_NAME_FIELD];
    char parts[3][VQ_EFT_NAME_FIELD];  /* an absent third part: an empty name */
} EftX9_24XorGen;
VQ_STATIC_ASSERT(sizeof(EftX9_24XorGen) == 212, "EftX9_24XorGen is 212 bytes");
/* OATH one-time passwords                                             */
/* ------------------------------------------------------------------ */

#define VQ_REQ_OATH_ISSUE_BLOB     70001u
#define VQ_REQ_OATH_CHECK_OTP      70002u
#define VQ_REQ_OATH_NEW_AUTH_SA    70003u
#define VQ_REQ_OATH_AUTH_SA_RESYNC 70004u
#define VQ_REQ_OATH_BLOB_RESYNC    70005u
#define VQ_REQ_OATH_PSKC_TRANSLATE 70006u
#define VQ_REQ_OATH_GET_NEXT_OTP   70007u
#define VQ_REQ_OATH_OCRA_GEN       70008u
/* Master key id: 33 bytes in 70001, 70002 and 70005; 50 in 70006, 70007
 * and 70008 (always terminated). OTPs travel in 17-byte fields. */
#define VQ_OATH_OTP_FIELD          17
#define VQ_OATH_REPLY_OTP_LEN      17   /* room of a next-OTP or OCRA reply */

/* Request 70001: the HSM makes the seed and issues a 180-byte blob. */
typedef struct tag_OATH_ISSUE_OTP_BLOB {
    MSG_HEADER header;
    char szMASTER_KEY_ID[VQ_OBJ_ID_FIELD];
    BYTE bSEED_LEN;
    BYTE bTRUNCATION_OFFSET;
    WORD wTIME_STEP;
    uint64_t otT0;
} OATH_ISSUE_OTP_BLOB;
VQ_STATIC_ASSERT(sizeof(OATH_ISSUE_OTP_BLOB) == 53, "OATH_ISSUE_OTP_BLOB is 53 bytes");

/* Request 70002: the record, then the blob. The OTP field's last byte is
 * the look-ahead window. */
typedef struct tag_OATH_CHECK_OTP {
    MSG_HEADER header;
    char szMASTER_KEY_ID[VQ_OBJ_ID_FIELD];
    char szOTP[VQ_OATH_OTP_FIELD];
} OATH_CHECK_OTP;
VQ_STATIC_ASSERT(sizeof(OATH_CHECK_OTP) == 58, "OATH_CHECK_OTP is 58 bytes");

/* Request 70005: the record, then the blob. */
typedef struct tag_OATH_OTP_BLOB_RESYNC {
    MSG_HEADER header;
    char szMASTER_KEY_ID[VQ_OBJ_ID_FIELD];
    char szOTPn1[VQ_OATH_OTP_FIELD];
    char szOTPn2[VQ_OATH_OTP_FIELD];
} OATH_OTP_BLOB_RESYNC;
VQ_STATIC_ASSERT(sizeof(OATH_OTP_BLOB_RESYNC) == 75, "OATH_OTP_BLOB_RESYNC is 75 bytes");

/* Request 70006: the record, then the PSKC document. Replies: one per
 * run of 416-byte results, then the end of the list. */
typedef struct tag_OATH_PSKC_TRANSLATE {
    MSG_HEADER header;
    char szMASTER_KEY_ID[VQ_OBJ_FQN_FIELD];
    BYTE bPSK_LEN;
    BYTE pbPSK[255];
} OATH_PSKC_TRANSLATE;
VQ_STATIC_ASSERT(sizeof(OATH_PSKC_TRANSLATE) == 314, "OATH_PSKC_TRANSLATE is 314 bytes");

/* Request 70007: the record, then the blob; reply: the OTP characters. */
typedef struct tag_OATH_GET_NEXT_OTP {
    MSG_HEADER header;
    char master_key_id[VQ_OBJ_FQN_FIELD];
    BYTE otp_len;
} OATH_GET_NEXT_OTP;
VQ_STATIC_ASSERT(sizeof(OATH_GET_NEXT_OTP) == 59, "OATH_GET_NEXT_OTP is 59 bytes");

/* Request 70003: the user id, then the token data (131 or 141 bytes). */
typedef struct tag_OATH_NEW_AUTH_SA {
    MSG_HEADER header;
    char szUSR[VQ_USER_ID_FIELD];
} OATH_NEW_AUTH_SA;
VQ_STATIC_ASSERT(sizeof(OATH_NEW_AUTH_SA) == 25, "OATH_NEW_AUTH_SA is 25 bytes");

/* Request 70004: a user's token resynchronised with two OTPs. */
typedef struct tag_OATH_AUTH_SA_RESYNC {
    MSG_HEADER header;
    char szUSR[VQ_USER_ID_FIELD];
    char szOTPn1[VQ_OATH_OTP_FIELD];
    char szOTPn2[VQ_OATH_OTP_FIELD];
} OATH_AUTH_SA_RESYNC;
VQ_STATIC_ASSERT(sizeof(OATH_AUTH_SA_RESYNC) == 59, "OATH_AUTH_SA_RESYNC is 59 bytes");

/* Request 70008: an OCRA response (RFC 6287) computed in the HSM. */
#define VQ_OATH_OCRA_SUITE_FIELD   129
#define VQ_OATH_OCRA_SESSION_FIELD 513
typedef struct tag_OathOcraGen {
    MSG_HEADER header;
    DWORD setup;
    BYTE otp_len;
    char sk[VQ_OBJ_FQN_FIELD];
    char suite[VQ_OATH_OCRA_SUITE_FIELD];
    BYTE counter[8];
    BYTE question[128];
    BYTE pin_hash[64];
    char session[VQ_OATH_OCRA_SESSION_FIELD];
    BYTE timestamp[8];
} OathOcraGen;
VQ_STATIC_ASSERT(sizeof(OathOcraGen) == 913, "OathOcraGen is 913 bytes");
/* ---- Blockchain module (requests 120501 to 120513, 120521, 120522) ----
 * Name fields are 50 bytes and always terminated (1 to 49 characters). */
#define VQ_REQ_BCHAIN_GET_PBK          120501u
#define VQ_REQ_BCHAIN_GET_ADDR         120502u
#define VQ_REQ_BCHAIN_PK_IMPORT        120503u  /* then the key bytes */
#define VQ_REQ_BCHAIN_PK_EXPORT        120504u
#define VQ_REQ_BCHAIN_CREATE_PK        120505u
#define VQ_REQ_BCHAIN_KEY_INFO         120506u
#define VQ_REQ_BCHAIN_BIP32_CKD        120507u
#define VQ_REQ_BCHAIN_SIGN             120508u
#define VQ_REQ_BCHAIN_VERIFY           120509u
#define VQ_REQ_BCHAIN_HASH             120510u  /* then the data */
#define VQ_REQ_BCHAIN_EDDSA_SIGN       120511u  /* then the message */
#define VQ_REQ_BCHAIN_EDDSA_VERIFY     120512u  /* then the message */
#define VQ_REQ_BCHAIN_BIP32_ED25519_CKD 120513u
#define VQ_REQ_BCHAIN_ED2X             120521u
#define VQ_REQ_BCHAIN_BIP32_P256_CKD   120522u
#define VQ_BCHAIN_ID_FIELD             50u
#define VQ_BCHAIN_CREATE_DATA_LEN      1152u
#define VQ_BCHAIN_HRP_FIELD            65u
#define VQ_BCHAIN_HASH_FIELD           64u
#define VQ_BCHAIN_CSTR_FIELD           256u
#define VQ_BCHAIN_KEY_FIELD            128u

/* A length of up to 765 as three bytes of at most 255 each. */
typedef struct tag_BchainCreatePkSeedPartsLen {
    BYTE len1;
    BYTE len2;
    BYTE len3;
} BchainCreatePkSeedPartsLen;
VQ_STATIC_ASSERT(sizeof(BchainCreatePkSeedPartsLen) == 3, "BchainCreatePkSeedPartsLen is 3 bytes");

/* Start of BchainCreatePk.data for type 2. */
typedef struct tag_BchainCreatePkBip32SeedXprv {
    BchainCreatePkSeedPartsLen seed_len;
    BYTE ver;
    BYTE seed[765];
} BchainCreatePkBip32SeedXprv;
VQ_STATIC_ASSERT(sizeof(BchainCreatePkBip32SeedXprv) == 769, "BchainCreatePkBip32SeedXprv is 769 bytes");

/* Start of BchainCreatePk.data for type 3: words and passphrase unterminated. */
typedef struct tag_BchainCreatePkBip39SeedXprv {
    BchainCreatePkSeedPartsLen seed_len;
    BYTE ver;
    BYTE pwd_len;
    char seed[765];
    char pwd[255];
} BchainCreatePkBip39SeedXprv;
VQ_STATIC_ASSERT(sizeof(BchainCreatePkBip39SeedXprv) == 1025, "BchainCreatePkBip39SeedXprv is 1025 bytes");

typedef struct tag_BchainCreatePk {
    MSG_HEADER header;
    BYTE type;
    DWORD attribute;             /* | 0x4000 */
    char id[VQ_BCHAIN_ID_FIELD];
    BYTE data[VQ_BCHAIN_CREATE_DATA_LEN];
} BchainCreatePk;
VQ_STATIC_ASSERT(sizeof(BchainCreatePk) == 1215, "BchainCreatePk is 1215 bytes");

typedef struct tag_BchainBip32XprvCkd {
    MSG_HEADER header;
    BYTE version;
    DWORD index;
    DWORD attribute;             /* | 0x4000 */
    char par[VQ_BCHAIN_ID_FIELD];
    char dst[VQ_BCHAIN_ID_FIELD];
} BchainBip32XprvCkd;
VQ_STATIC_ASSERT(sizeof(BchainBip32XprvCkd) == 117, "BchainBip32XprvCkd is 117 bytes");

/* Requests 120513 (Ed25519) and 120522 (P-256). */
typedef struct tag_BchainBip32CurveXprvCkd {
    MSG_HEADER header;
    BYTE ckd_type;
    BYTE version;
    DWORD index;
    DWORD attribute;             /* | 0x4000 */
    char par[VQ_BCHAIN_ID_FIELD];
    char dst[VQ_BCHAIN_ID_FIELD];
} BchainBip32CurveXprvCkd;
typedef BchainBip32CurveXprvCkd BchainBip32Ed25519XprvCkd;
typedef BchainBip32CurveXprvCkd BchainBip32P256XprvCkd;
VQ_STATIC_ASSERT(sizeof(BchainBip32CurveXprvCkd) == 118, "BchainBip32CurveXprvCkd is 118 bytes");

typedef struct tag_BchainPkImport {
    MSG_HEADER header;           /* payload 55 + key length */
    BYTE format;
    DWORD attr;                  /* | 0x4000 */
    char id[VQ_BCHAIN_ID_FIELD];
} BchainPkImport;
VQ_STATIC_ASSERT(sizeof(BchainPkImport) == 63, "BchainPkImport is 63 bytes");

typedef struct tag_BchainPkExport {
    MSG_HEADER header;
    BYTE format;
    BYTE ver;
    BYTE compressed;
    char pk[VQ_BCHAIN_ID_FIELD];
} BchainPkExport;
VQ_STATIC_ASSERT(sizeof(BchainPkExport) == 61, "BchainPkExport is 61 bytes");

typedef struct tag_BchainEd2X {
    MSG_HEADER header;
    char pk[VQ_BCHAIN_ID_FIELD];
    char to[VQ_BCHAIN_ID_FIELD];
    DWORD attr;                  /* as the caller gave it */
} BchainEd2X;
VQ_STATIC_ASSERT(sizeof(BchainEd2X) == 112, "BchainEd2X is 112 bytes");

typedef struct tag_BchainGetAddr {
    MSG_HEADER header;
    BYTE type;
    BYTE ver;
    char hrp[VQ_BCHAIN_HRP_FIELD];
    char pk[VQ_BCHAIN_ID_FIELD];
} BchainGetAddr;
VQ_STATIC_ASSERT(sizeof(BchainGetAddr) == 125, "BchainGetAddr is 125 bytes");

typedef struct tag_BchainSign {
    MSG_HEADER header;
    BYTE type;
    BYTE hash_mode;
    BYTE hash_data[VQ_BCHAIN_HASH_FIELD];
    char pk[VQ_BCHAIN_ID_FIELD];
} BchainSign;
VQ_STATIC_ASSERT(sizeof(BchainSign) == 124, "BchainSign is 124 bytes");

typedef struct tag_BchainEdDsaSign {
    MSG_HEADER header;           /* payload 307 + message length */
    BYTE stype;
    char cstr[VQ_BCHAIN_CSTR_FIELD];
    char pk[VQ_BCHAIN_ID_FIELD];
} BchainEdDsaSign;
VQ_STATIC_ASSERT(sizeof(BchainEdDsaSign) == 315, "BchainEdDsaSign is 315 bytes");

typedef struct tag_BchainEdDsaVerify {
    MSG_HEADER header;           /* payload 514 + message length */
    BYTE stype;
    char cstr[VQ_BCHAIN_CSTR_FIELD];
    BYTE pbkt;
    BYTE pbk[VQ_BCHAIN_KEY_FIELD];
    BYTE sig[VQ_BCHAIN_KEY_FIELD];
} BchainEdDsaVerify;
VQ_STATIC_ASSERT(sizeof(BchainEdDsaVerify) == 522, "BchainEdDsaVerify is 522 bytes");

typedef struct tag_BchainVerify {
    MSG_HEADER header;
    BYTE stype;
    BYTE hash_mode;
    BYTE hash[VQ_BCHAIN_HASH_FIELD];
    BYTE pbk_type;               /* 255: recover the key */
    BYTE pbk_len;
    BYTE pbk[VQ_BCHAIN_KEY_FIELD];
    BYTE sig_len;
    BYTE sig[VQ_BCHAIN_KEY_FIELD];
} BchainVerify;
VQ_STATIC_ASSERT(sizeof(BchainVerify) == 333, "BchainVerify is 333 bytes");

typedef struct tag_BchainHash {
    MSG_HEADER header;           /* payload 1 + data length */
    BYTE mode;
} BchainHash;
VQ_STATIC_ASSERT(sizeof(BchainHash) == 9, "BchainHash is 9 bytes");

typedef struct tag_BchainGetPbk {
    MSG_HEADER header;
    BYTE type;
    char pk[VQ_BCHAIN_ID_FIELD];
} BchainGetPbk;
VQ_STATIC_ASSERT(sizeof(BchainGetPbk) == 59, "BchainGetPbk is 59 bytes");

typedef struct tag_BchainKeyInfo {
    MSG_HEADER header;
    char pk[VQ_BCHAIN_ID_FIELD];
} BchainKeyInfo;
VQ_STATIC_ASSERT(sizeof(BchainKeyInfo) == 58, "BchainKeyInfo is 58 bytes");

#pragma pack(pop)

#endif /* VQ_AAP_H */
