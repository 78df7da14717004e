// SPDX-License-Identifier: Apache-2.0
#include "spb/spb_certs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "certs/cert_convert.h"
#include "certs/p12_hsm.h"
#include "certs/pkcs12.h"
#include "certs/spb_cert.h"
#include "core/lib_log.h"
#include "keys/key_gen.h"
#include "keys/key_handle.h"
#include "keys/map_objects.h"
#include "keys/object_ops.h"
#include "keys/public_key.h"
#include "spb/spb_names.h"
#include "transfer/key_import.h"
#include "transport/wire.h"
#include "vq_memory.h"
#include "ssl_error_queue.h"

namespace vq::spb {
namespace {

constexpr size_t kNameField = 50;
constexpr size_t kUserField = 17;
constexpr size_t kImportReplyNames = 4 * kNameField;
constexpr size_t kImportReplyMin = 28;

struct FreeDeleter {
  void operator()(BYTE* p) const { Free(p); }
};
using LibBuffer = std::unique_ptr<BYTE, FreeDeleter>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using EvpKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

void CloseKey(HKEYCTX* key) {
  if (*key != nullptr) FreeKeyHandle(AsKey(*key));
  *key = nullptr;
}

int InvalidId(HSESSIONCTX session, int rv) { return VQ_REFUSE(session, rv, "Invalid ID.", nullptr); }

// The map an SPB identifier names: a participant's active map (object form)
// or a certificate's map.
int LookupMap(HSESSIONCTX session, const char* id, EXT_MAP_2_OBJ_INFO* map) {
  tag_SPB_PARSE parse{};
  const int prv = ParseSPBId(id, &parse);
  if (prv != D_SUCCESS) return InvalidId(session, prv);
  char name[kSpbNameBufLen];
  memcpy(name, parse.szOutServerString, sizeof(name));
  if (parse.nType == kSpbParseParticipant) {
    if (char* at = strchr(name, '@'); at != nullptr) *at = '_';
  }
  memset(map, 0, sizeof(*map));
  DWORD len = sizeof(*map);
  const int rv = GetObjInfoImpl(session, name, ALG_OBJ_EXT_MAP_2_OBJ, reinterpret_cast<BYTE*>(map), &len);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Error recovering Ext MAP.", "map=\"%s\"", name);
  return rv;
}

// Whether the object now under `name` is the RSA key of `pri_der` (PKCS#1
// RSAPrivateKey DER): *ours is false when the object is gone, or has a
// public half that is another key's. Else the read's error (negative: the
// connection ended), or D_ERR_INVALID_KEY when the public half read back is
// no RSA public key: the key may still be there.
int StillTheImportedKey(HSESSIONCTX session, const char* name, const BYTE* pri_der, DWORD pri_len, bool* ours) {
  *ours = false;
  std::vector<BYTE> pub(kPubKeyWorkLen);
  DWORD pub_len = static_cast<DWORD>(pub.size());
  const int rv = ModCoreAsymExp(session, name, pub.data(), &pub_len, 0);
  // A public half longer than any RSA key's: not the imported key. Every
  // refusal is the caller's, "invalid key" too: the HSM answers it for an
  // object without a public half and for a key it would not read, so the
  // imported key may still be there. An object the HSM cannot open answers
  // the same whether it is gone or only refused.
  if (rv == D_MORE_DATA) return D_SUCCESS;
  if (rv != D_SUCCESS) return rv;
  const unsigned char* p = pri_der;
  // The application's OpenSSL errors are set aside; what the conversion queues is dropped at the end.
  const vq::platform::SslErrorsSetAside aside;
  EvpKeyPtr mine(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pri_len)), &EVP_PKEY_free);
  if (mine == nullptr) {
    // Nothing to compare with: the key is not taken for another's.
    return D_INVALID_KEY;
  }
  p = pub.data();
  EvpKeyPtr now(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pub_len)), &EVP_PKEY_free);
  // Bytes that are no public key say nothing of what is there.
  if (now == nullptr) return D_ERR_INVALID_KEY;
  *ours = EVP_PKEY_eq(mine.get(), now.get()) == 1;
  return D_SUCCESS;
}

// A name field of the map record as a terminated text.
std::string Slot(const char* field) { return std::string(field, strnlen(field, kNameField)); }

}  // namespace

DWORD ImportCertCode(DWORD param) {
  if ((param & 0x80000000u) != 0) return 40009;
  if ((param & 0x40000000u) != 0) return 49003;
  return 40005;
}

DWORD NewSearchMapCode(DWORD param) {
  if ((param & 0x80000000u) != 0) return 40008;
  if ((param & 0x40000000u) != 0) return 49002;
  return 40003;
}

int GenerateKey(HSESSIONCTX session, const char* id, char* key_name, DWORD key_param) {
  tag_SPB_PARSE parse{};
  const int prv = ParseSPBId(id, &parse);
  if (prv != D_SUCCESS) return InvalidId(session, prv);
  if (parse.nType == kSpbParseCertificate)
    return VQ_REFUSE(session, D_INVALID_PARAM, "Error. Only accept IDs in the format ISPB@DOMAIN.", nullptr);
  if (parse.nType != kSpbParseParticipant) return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid parse type.", nullptr);
  EncodeSPBObjectName(parse.szUserId, parse.szISPB, parse.szDomain, kSpbKeyTypeKey, key_name);
  HKEYCTX key = nullptr;
  const int rv = GenerateKeyInHsm(session, key_name, ALG_RSA_2048, key_param | kSpbKeyAttrBit, &key);
  if (rv != D_SUCCESS) return VQ_REFUSE(session, rv, "Error generating key.", "key=\"%s\"", key_name);
  CloseKey(&key);
  return D_SUCCESS;
}

int ImportCertificate(HSESSIONCTX session, BYTE activate, const char* user, const BYTE* cert, DWORD cert_len,
                      const char* domain, DWORD param) {
  BYTE* der_raw = nullptr;
  DWORD der_len = 0;
  int rv = ConvertCert(cert, cert_len, kCertFormatDer, &der_raw, &der_len);
  LibBuffer der(der_raw);
  if (rv != D_SUCCESS) return VQ_REFUSE(session, rv, "Error converting certificate.", nullptr);
  wire::Request req(ImportCertCode(param));
  req.U8(activate);
  req.TextField(user, kUserField, D_INVALID_PARAM, true);
  req.TextField(domain, kNameField, D_INVALID_PARAM, true);
  req.Trailing(der.get(), der_len);
  std::vector<BYTE> reply;
  rv = wire::Exchange(session, req, wire::Grow{&reply});
  if (rv != D_SUCCESS) return rv;
  if (reply.size() < kImportReplyMin)
    return VQ_REFUSE(session, D_INVALID_RESPONSE, "Can't execute operation. Invalid size.", "reply_len=%zu",
                     reply.size());
  if (reply.size() < kImportReplyNames) return D_NOT_IMPLEMENTED;
  // The four names (certificate, canonical, standard, key) are logged only.
  VQ_LOG_STEP(session, "Certificate imported.", "cert=\"%.50s\" key=\"%.50s\"",
              reinterpret_cast<const char*>(reply.data()), reinterpret_cast<const char*>(reply.data() + 150));
  return D_SUCCESS;
}

int ImportPkcs12(HSESSIONCTX session, BYTE activate, const char* user, const char* path, const char* password,
                 const char* domain, DWORD key_attr) {
  BYTE* key_raw = nullptr;
  BYTE* cert_raw = nullptr;
  DWORD key_len = 0, cert_len = 0;
  int alg = 0;
  char ispb[kSpbIspbLen + 1] = {};
  spb_pmode_t mode = SPB_MODE_RSFN;
  int rv = Pkcs12ToHSM(path, password, &key_raw, &key_len, &alg, &cert_raw, &cert_len, ispb, &mode);
  LibBuffer key_blob(key_raw), cert(cert_raw);
  if (rv != D_SUCCESS) return VQ_REFUSE(session, rv, "Error decoding PKCS#12 file.", nullptr);
  char name[kSpbNameBufLen];
  EncodeSPBObjectName(nullptr, ispb, domain, kSpbKeyTypeKey, name);
  if (user != nullptr) {
    const std::string owned = std::string(user) + "/" + name;
    const size_t n = std::min(owned.size(), kSpbNameBufLen - 1);
    memcpy(name, owned.data(), n);
    name[n] = '\0';
  }
  HKEYCTX key = nullptr;
  rv = ImportKeyBlob(session, name, nullptr, PRIVATEKEY_BLOB, alg, key_attr | kSpbKeyAttrBit, key_blob.get(), key_len,
                     &key);
  if (rv != D_SUCCESS) return VQ_REFUSE(session, rv, "Failed to import key.", "key=\"%s\"", name);
  CloseKey(&key);
  rv = ImportCertificate(session, activate, user, cert.get(), cert_len, domain,
                         mode == SPB_MODE_CIP1 ? 0x80000000u : 0u);
  if (rv < 0) return VQ_REFUSE(session, rv, "Failed to import certificate.", "key=\"%s\"", name);
  if (rv != D_SUCCESS) {
    // The certificate was refused: the key made for it is taken back, as
    // its name carries the time and a retry would make another one.
    VQ_LOG_ERROR(session, rv, "Failed to import certificate.", nullptr);
    // While the certificate was asked for, another program may have put
    // its own object under the name: only the key this import made, still
    // as it made it, is removed.
    bool ours = false;
    const int check = StillTheImportedKey(session, name, key_blob.get(), key_len, &ours);
    if (check != D_SUCCESS) {
      // Not read back, not removed: the key may still be on the HSM.
      VQ_LOG_ERROR(session, check, "Failed to read the imported key's public half; it may still be on the HSM.",
                   "key=\"%s\"", name);
      return check < 0 ? check : D_KEY_DEL_ERROR;
    }
    if (!ours) {
      VQ_LOG_STEP(session, "The imported key is no longer under its name; what is there is left.", "key=\"%s\"",
                  name);
      return rv;
    }
    const int undo = RemoveObj(session, 0, name);
    if (undo == D_SUCCESS) return rv;
    VQ_LOG_ERROR(session, undo, "Failed to remove the imported key.", "key=\"%s\"", name);
    // A lost answer leaves the key's fate unknown; a refused removal
    // leaves it on the HSM.
    return undo < 0 ? undo : D_KEY_DEL_ERROR;
  }
  return D_SUCCESS;
}

int ExportPkcs12(HSESSIONCTX session, const char* password, const char* id, const char* reserved, BYTE** out,
                 DWORD* out_len, DWORD reserved_flags) {
  (void)reserved;
  EXT_MAP_2_OBJ_INFO map;
  VQ_RETURN_IF_ERROR(LookupMap(session, id, &map));
  const std::string key = Slot(map.szObjId1), cert = Slot(map.szObjId2);
  const int rv = reserved_flags == PKCS12_EXPORT_LOCAL
                     ? ExportPKCS12Local(session, password, key.c_str(), cert.c_str(), out, out_len)
                     : mod_core_p12_export(session, password, key.c_str(), cert.c_str(), out, out_len);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Error exporting PKCS#12 cert/privkey.", nullptr);
  return rv;
}

int GetCertificate(HSESSIONCTX session, const char* id, BYTE** out, DWORD* out_len) {
  EXT_MAP_2_OBJ_INFO map;
  VQ_RETURN_IF_ERROR(LookupMap(session, id, &map));
  const std::string cert = Slot(map.szObjId2);
  const int rv = Mod_Core_Obj_Exp(session, 0, cert.c_str(), out, out_len, FALSE);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Error recovering Certificate.", "cert=\"%s\"", cert.c_str());
  return rv;
}

int MapInfo(HSESSIONCTX session, const char* id, EXT_MAP_2_OBJ_INFO* map) { return LookupMap(session, id, map); }

int ActivateCertificate(HSESSIONCTX session, const char* id, const char* domain, DWORD param) {
  tag_SPB_PARSE parse{};
  int rv = ParseSPBId(id, &parse);
  if (rv != D_SUCCESS) return InvalidId(session, rv);
  if (parse.nType != kSpbParseCertificate)
    return VQ_REFUSE(session, D_INVALID_PARAM, "Error. Only accept IDs in the format CA@SN.", nullptr);
  EXT_MAP_2_OBJ_INFO map{};
  DWORD len = sizeof(map);
  rv = GetObjInfoImpl(session, parse.szOutServerString, ALG_OBJ_EXT_MAP_2_OBJ, reinterpret_cast<BYTE*>(&map), &len);
  if (rv != D_SUCCESS) return VQ_REFUSE(session, rv, "Error recovering Ext MAP", "map=\"%s\"", parse.szOutServerString);
  char cert_name[kSpbNameBufLen];
  const std::string cert_slot = Slot(map.szObjId2), key_slot = Slot(map.szObjId1);
  EncodeMAPMemberName(parse.szUserId, cert_slot.c_str(), cert_name);
  BYTE* raw = nullptr;
  DWORD raw_len = 0;
  rv = Mod_Core_Obj_Exp(session, 0, cert_name, &raw, &raw_len, FALSE);
  LibBuffer bytes(raw);
  if (rv != D_SUCCESS) return VQ_REFUSE(session, rv, "Error recovering Certificate.", "cert=\"%s\"", cert_name);
  // The application's OpenSSL errors are set aside; what the decoding queues is dropped at the end.
  const vq::platform::SslErrorsSetAside aside;
  const BYTE* p = bytes.get();
  X509Ptr x509(p != nullptr ? d2i_X509(nullptr, &p, static_cast<long>(raw_len)) : nullptr, &X509_free);
  if (!x509) {
    char err[256] = {};
    ERR_error_string_n(ERR_get_error(), err, sizeof(err));
    return VQ_REFUSE(session, D_INVALID_PARAM, "Error decoding certificate.", "openssl=\"%s\"", err);
  }
  spb_pmode_t mode = SPB_MODE_RSFN;
  const char* found = GetX5092ISPB(x509.get(), &mode);
  if (found == nullptr)
    return VQ_REFUSE(session, D_CERTIFICATE_PARSE_FAILED, "Error recovering certificate ISPB.", nullptr);
  char ispb[kSpbIspbLen + 1] = {};
  memcpy(ispb, found, kSpbIspbLen);
  SetSPBMode(mode, &param);
  char key_name[kSpbNameBufLen];
  EncodeMAPMemberName(parse.szUserId, cert_slot.c_str(), cert_name);
  EncodeMAPMemberName(parse.szUserId, key_slot.c_str(), key_name);
  char map_name[kSpbNameBufLen];
  EncodeActiveMAPName(parse.szUserId, ispb, domain, map_name, false);
  rv = SetIspbMap(session, map_name, key_name, cert_name, param);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Error generating Active certificate MAP.", "map=\"%s\"", map_name);
  return rv;
}

int SetIspbMap(HSESSIONCTX session, const char* map_name, const char* key_id, const char* cert_id, DWORD param) {
  if (map_name == nullptr || cert_id == nullptr) return VQ_REFUSE(session, D_INVALID_PARAM, "Invalid parameter.", nullptr);
  const size_t map_len = strnlen(map_name, kNameField);
  if (map_len >= kNameField)
    return VQ_REFUSE(session, D_INVALID_DATA_LENGTH, nullptr, "len=%zu max=%zu", map_len, kNameField - 1);
  if (key_id != nullptr && strnlen(key_id, kNameField) >= kNameField)
    return VQ_REFUSE(session, D_INVALID_DATA_LENGTH, "Invalid KeyId name length.", "len=%zu max=%zu",
                     strnlen(key_id, kNameField), kNameField - 1);
  if (strnlen(cert_id, kNameField) >= kNameField)
    return VQ_REFUSE(session, D_INVALID_DATA_LENGTH, "Invalid cert id name length.", "len=%zu max=%zu",
                     strnlen(cert_id, kNameField), kNameField - 1);
  wire::Request req(NewSearchMapCode(param));
  req.TextField(map_name, kNameField, D_INVALID_DATA_LENGTH);
  req.TextField(key_id, kNameField, D_INVALID_DATA_LENGTH, true);
  req.TextField(cert_id, kNameField, D_INVALID_DATA_LENGTH);
  return wire::Exchange(session, req, wire::CodeOnly{});
}

int DeactivateCertificate(HSESSIONCTX session, const char* id) {
  tag_SPB_PARSE parse{};
  const int prv = ParseSPBId(id, &parse);
  if (prv != D_SUCCESS) return InvalidId(session, prv);
  if (parse.nType == kSpbParseCertificate)
    return VQ_REFUSE(session, D_INVALID_PARAM, "Error. Only accept IDs in the format ISPB or ISPB@DOMAIN.", nullptr);
  char name[kSpbNameBufLen];
  EncodeActiveMAPName(parse.szUserId, parse.szISPB, parse.szDomain, name, true);
  const int rv = RemoveObj(session, 0, name);
  if (rv != D_SUCCESS) VQ_LOG_ERROR(session, rv, "Error removing MAP object.", "map=\"%s\"", name);
  return rv;
}

}  // namespace vq::spb
