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

#pragma pack(pop)

#endif /* VQ_AAP_H */
