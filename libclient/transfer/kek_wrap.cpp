// SPDX-License-Identifier: Apache-2.0
#include "transfer/kek_wrap.h"

#include <cstring>

#include "core/lib_log.h"
#include "crypto/sym_op.h"
#include "keys/key_handle.h"
#include "keys/obj_id.h"
#include "core/session_context.h"
#include "transport/wire.h"
#include "vq_aap.h"
#include "vq_alg_helper.h"
#include "vq_memory.h"
#include "vq_secure.h"

namespace {

// Has the HSM wrap one of its keys under another, or unwrap bytes into a new key, and shapes the
// reply for the caller. ExportWrappedKeyBlob reads mode, padding and IV from the KEK handle and
// passes them to Mod_Core_Kek_Wrap_Obj, which fills a fixed-size record, sends it and splits the
// reply into wrapped bytes and IV. An IV made by the HSM is written back into the KEK handle, so a
// wrap can change state that later operations with that handle use. The wrapped bytes travel in an
// allocated buffer that ExportWrappedKeyBlob copies out and frees.
constexpr DWORD kLibOaepSha256Padding = 8;
constexpr BYTE kWireOaepSha256Padding = 5;
constexpr BYTE kKeyWrapMode = 4;
constexpr BYTE kKeyWrapPadMode = 64;
constexpr size_t kHsmIvRoom = 64;

// Copies a name into its zero-filled field; false when it does not fit
// with its terminator (a cut name can address another object).
bool PutName(char* field, size_t width, const char* name) {
  // The scan stops at the field width, so len == width means no terminator was found in time. In a
  // 50-byte field 49 characters fit and 50 are refused; an empty name is refused too.
  const size_t len = strnlen(name, width);
  if (len == 0 || len >= width) return false;
  memcpy(field, name, len);
  return true;
}

struct KeyName {
  explicit KeyName(const tag_KEY_CTX* key) { memcpy(text, key->szKeyId, KeyIdLen(key)); }
  // Zero-filled and one byte longer than the id field, so an id that fills the whole field still
  // ends in a zero.
  char text[kKeyIdFieldLen + 1] = {};
};

}  // namespace

// When this is false the whole reply counts as wrapped key and nothing is cut from its end.
bool HasWrapAutoIV(bool is_auto_iv, const BYTE* out_iv, const DWORD* out_iv_len, DWORD iv_len, BYTE mode) {
  return is_auto_iv && out_iv != nullptr && out_iv_len != nullptr && iv_len != 0 && mode != kKeyWrapMode &&
         mode != kKeyWrapPadMode;
}

int WrappedKeyBlobType2AlgId(DWORD blob_type) {
  switch (blob_type) {
    case WRAPPED_KEY_BLOB_P8:
      return -33;
    case WRAPPED_KEY_KMIP:
      return -37;
    default:
      return 0;
  }
}

int Mod_Core_Kek_Wrap_Obj(HSESSIONCTX hSession, BYTE bOP, BYTE bMode, DWORD dwPadding, const BYTE* pbIV,
                          DWORD dwIVLen, const char* szKekId, const char* szObjId, int nAlgId, DWORD dwAttrib,
                          const BYTE* pbData, DWORD dwDataLen, BYTE** ppbExport, DWORD* pdwExportLen,
                          bool bUseHsmIvAutoGen, BYTE* pbOutIV, DWORD* pdwOutIVLen) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p op=%u mode=%u padding=%u iv_ptr=%p iv_len=%u kek_id=\"%.50s\" obj_id=\"%.50s\" "
               "alg_id=%d attributes=%u data_ptr=%p data_len=%u export_ptr=%p export_len_ptr=%p hsm_iv=%d "
               "out_iv_ptr=%p out_iv_len_ptr=%p",
               hSession, bOP, bMode, dwPadding, pbIV, dwIVLen, szKekId ? szKekId : "NULL",
               szObjId ? szObjId : "NULL", nAlgId, dwAttrib, pbData, dwDataLen, static_cast<void*>(ppbExport),
               static_cast<void*>(pdwExportLen), bUseHsmIvAutoGen ? 1 : 0, pbOutIV,
               static_cast<void*>(pdwOutIVLen));
  CORE_KEK_WRAP_OBJ rec{};
  rec.bOP = bOP;
  // The cast keeps the bit pattern of a negative format selector: -33 goes out as 0xFFFFFFDF.
  rec.dwObj_Type = static_cast<DWORD>(nAlgId);
  if (bOP == VQ_KEK_WRAP_OP_UNWRAP) rec.dwAttrib = dwAttrib;
  rec.bMODE = bMode;
  // The flag goes only into the record's mode byte. bMode stays as given, because HasWrapAutoIV
  // later compares it with the plain values 4 and 64.
  if (bUseHsmIvAutoGen && bOP == VQ_KEK_WRAP_OP_WRAP) rec.bMODE |= VQ_KEK_WRAP_AUTO_IV_BIT;
  VQ_LOG_STEP(hSession, nullptr, "mode=0x%02x", rec.bMODE);
  // Library and wire numbers differ above 4: 8 is sent as 5, while a library padding of 5 is
  // itself refused.
  if (dwPadding <= 4) {
    rec.bPAD = static_cast<BYTE>(dwPadding);
  } else if (dwPadding == kLibOaepSha256Padding) {
    rec.bPAD = kWireOaepSha256Padding;
  } else {
    VQ_LOG_ERROR_END(hSession, D_INVALID_PADDING, "Invalid Padding.", "padding=%u", dwPadding);
    return D_INVALID_PADDING;
  }
  // Without an IV the field stays zero, and dwIVLen still says how many bytes of an HSM-made IV to
  // take from the reply.
  if (pbIV != nullptr) {
    if (dwIVLen > sizeof(rec.pbIV)) {
      VQ_LOG_ERROR_END(hSession, D_INVALID_DATA_LENGTH, "Invalid IV length.", "max_iv_len=%zu", sizeof(rec.pbIV));
      return D_INVALID_DATA_LENGTH;
    }
    memcpy(rec.pbIV, pbIV, dwIVLen);
  }
  if (szObjId == nullptr) {
    VQ_LOG_ERROR_END(hSession, D_INVALID_PARAM, "Object ID cannot be NULL for Wrap operations.", nullptr);
    return D_INVALID_PARAM;
  }
  if (szKekId == nullptr || !PutName(rec.szKeK_ID, sizeof(rec.szKeK_ID), szKekId) ||
      !PutName(rec.szObj_ID, sizeof(rec.szObj_ID), szObjId)) {
    VQ_LOG_ERROR_END(hSession, D_INVALID_KEY_ID, "Invalid object or KEK name.", nullptr);
    return D_INVALID_KEY_ID;
  }
  // Null data with length 0 is valid: a wrap has no input bytes.
  if (pbData == nullptr && dwDataLen != 0) {
    VQ_LOG_ERROR_END(hSession, D_INVALID_PARAM, "Invalid data.", nullptr);
    return D_INVALID_PARAM;
  }
  vq::wire::Request req(VQ_REQ_KEK_WRAP_OBJ);
  req.Record(rec).Trailing(pbData, dwDataLen);
  vq::SecureVector reply;
  vq::wire::ReplyHeader header{};
  VQ_RETURN_IF_ERROR(vq::wire::Exchange(hSession, req, vq::wire::GrowSecure{&reply}, {0, &header}));
  // The exchange can succeed and still carry a non-zero id in the reply header; that counts as a
  // failure, and no output has been written yet.
  if (header.id != 0) {
    VQ_LOG_ERROR_END(hSession, D_ERROR_NOTIFY, "Server notification error.", "server_header_id=%u", header.id);
    return D_ERROR_NOTIFY;
  }
  size_t blob_len = reply.size();
  if (blob_len != 0) {
    if (HasWrapAutoIV(bUseHsmIvAutoGen, pbOutIV, pdwOutIVLen, dwIVLen, bMode)) {
      // The reply must be longer than the IV field, or the subtraction below would leave no
      // wrapped key or wrap around. dwIVLen may not exceed the field, or the copy would read past
      // the end of the reply.
      if (blob_len <= dwIVLen || blob_len <= VQ_KEK_WRAP_IV_FIELD || dwIVLen > VQ_KEK_WRAP_IV_FIELD) {
        VQ_LOG_ERROR_END(hSession, D_INVALID_DATA_LENGTH, "Payload too short for IV extraction.",
                         "payload_len=%zu iv_len=%u", blob_len, dwIVLen);
        return D_INVALID_DATA_LENGTH;
      }
      // The IV starts where the wrapped key ends. For a 72-byte reply and a 16-byte IV, blob_len
      // becomes 40, bytes 40 to 55 are the IV and the last 16 are ignored.
      blob_len -= VQ_KEK_WRAP_IV_FIELD;
      memcpy(pbOutIV, reply.data() + blob_len, dwIVLen);
      *pdwOutIVLen = dwIVLen;
      VQ_LOG_STEP(hSession, "Extracted HSM-generated IV from kek wrap response.", "iv_len=%u blob_len=%zu",
                  dwIVLen, blob_len);
    }
    if (ppbExport != nullptr) {
      // Sized after the IV field was taken off, so the caller gets the wrapped key alone and owns
      // the buffer.
      BYTE* out = static_cast<BYTE*>(Malloc(static_cast<DWORD>(blob_len)));
      if (out == nullptr) {
        VQ_LOG_ERROR_END(hSession, D_MEMORY_ALLOC, "Can't allocate memory.", nullptr);
        return D_MEMORY_ALLOC;
      }
      memcpy(out, reply.data(), blob_len);
      *ppbExport = out;
      if (pdwExportLen != nullptr) *pdwExportLen = static_cast<DWORD>(blob_len);
    }
  } else if (pdwExportLen != nullptr) {
    *pdwExportLen = 0;
  }
  VQ_LOG_EXIT(hSession, D_SUCCESS);
  return D_SUCCESS;
}

int ExportWrappedKeyBlob(HSESSIONCTX session, const char* key_id, int key_alg, HKEYCTX kek, BYTE* data,
                         DWORD* data_len) {
  // The KEK handle supplies everything but the target key.
  tag_KEY_CTX* k = AsKey(kek);
  if (k == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_KEY, "Invalid KEK. Cannot be NULL.", nullptr);
    return D_INVALID_KEY;
  }
  if (data_len == nullptr) {
    VQ_LOG_ERROR(session, D_INVALID_PARAM, "Data length cannot be NULL.", nullptr);
    return D_INVALID_PARAM;
  }
  if (!IsRSAKey(k->dwKeyAlgId) && IsAsymKeyHandle(k->dwKeyAlgId)) {
    // Only RSA keys and keys with the symmetric record carry a wrapping mode.
    VQ_LOG_ERROR(session, D_INVALID_KEY_ALG, "Invalid KEK key algorithm.", "kek_alg=%u", k->dwKeyAlgId);
    return D_INVALID_KEY_ALG;
  }
  BYTE mode = 0;
  const BYTE* iv = nullptr;
  DWORD iv_len = 0;
  bool hsm_iv = false;
  // Mode and IV exist only in the symmetric record, so the cast depends on the algorithm check.
  // For an RSA KEK sym stays null, mode 0 and no IV are sent, and only the padding matters.
  tag_SYM_KEY_CTX* sym = IsSymKey(k->dwKeyAlgId) ? reinterpret_cast<tag_SYM_KEY_CTX*>(k) : nullptr;
  if (sym != nullptr) {
    if (!CheckEncryptIvDefinitionSupport(sym, true)) {
      const SESSION_CTX* ctx = AsSession(session);
      VQ_LOG_ERROR(session, D_INVALID_PARAM, "Auto IV must be on in this operation mode", "hsm_op_mode=%lu",
                   static_cast<unsigned long>(ctx ? ctx->HsmOpMode : 0));
    }
    mode = sym->byMode;
    if (IsIVCipherMode(mode)) {
      iv_len = static_cast<DWORD>(sym->nIVlen);
      if (sym->bIsIvAutoGen != 0) {
        bool supported = false;
        // A failed query counts as no support, and the IV then comes from GetIV in the library.
        hsm_iv = SupportsHsmIvAutoGen(session, &supported) == D_SUCCESS && supported;
      }
      if (hsm_iv) {
        // The handle's present IV is sent along with its length; the HSM's own replaces it after
        // the wrap.
        iv = sym->pbIV;
      } else {
        int rv = D_SUCCESS;
        iv = sym->GetIV(rv, true);
        if (iv == nullptr) {
          VQ_LOG_ERROR(session, rv, "Failed to get IV.", nullptr);
          return rv;
        }
      }
    }
  }
  KeyName kek_name(k);
  BYTE* blob = nullptr;
  DWORD blob_len = 0;
  // Larger than needed: the wrap call refuses IV lengths above its 32-byte field before it copies
  // into this buffer.
  BYTE out_iv[kHsmIvRoom] = {};
  DWORD out_iv_len = 0;
  VQ_RETURN_IF_ERROR(Mod_Core_Kek_Wrap_Obj(session, VQ_KEK_WRAP_OP_WRAP, mode, k->dwPadding, iv, iv_len, kek_name.text,
                                           key_id, key_alg, 0, nullptr, 0, &blob, &blob_len, hsm_iv,
                                           hsm_iv ? out_iv : nullptr, hsm_iv ? &out_iv_len : nullptr));
  int rv = D_SUCCESS;
  // The length stays 0 when the reply carried no IV, as in the key-wrap modes, and the handle then
  // keeps its old one. The store comes before the buffer check, so a size query or a short buffer
  // also changes the handle's IV. Only the blob of the latest call matches it.
  if (hsm_iv && out_iv_len != 0) {
    memcpy(sym->pbIV, out_iv, out_iv_len);
    VQ_LOG_STEP(session, "Stored HSM auto-generated IV in kek context.", "iv_len=%u", out_iv_len);
  }
  // The needed length is reported in each case. With a 40-byte blob, a null buffer gives success
  // and 40, a 16-byte buffer gives D_MORE_DATA and 40, and a larger one is filled and its length
  // cut to 40.
  if (data == nullptr) {
    *data_len = blob_len;
  } else if (*data_len < blob_len) {
    rv = D_MORE_DATA;
    VQ_LOG_ERROR(session, rv, "More data needed.", "data_len=%u expected_data_len=%u", *data_len, blob_len);
    *data_len = blob_len;
  } else {
    if (blob_len != 0) memcpy(data, blob, blob_len);
    *data_len = blob_len;
  }
  // The three cases above meet here instead of returning early, so the temporary buffer is
  // released in each of them.
  Free(blob);
  return rv;
}
