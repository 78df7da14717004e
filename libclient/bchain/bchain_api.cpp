// SPDX-License-Identifier: Apache-2.0
// Exported blockchain functions: log, call the internal code, log the exit.
// Seeds, seed words and passphrases never reach a log line.
#include "bchain/bchain.h"
#include "bchain/bchain_common.h"
#include "core/api_guard.h"
#include "core/lib_log.h"

using vq::bchain::Text;

namespace {
// The entry lines are written before any argument is checked, so a length pointer may still be
// null here. It is then logged as 0, which in the log looks the same as a real length of 0.
DWORD LenOf(const DWORD* len) { return len != nullptr ? *len : 0; }
}  // namespace

// The pattern of every function here: log the arguments, run the internal function inside
// GuardedCall, log its result and return that same value. The reserved argument appears in the log
// and goes no further.
int DBchainCreateXPrv(HSESSIONCTX hSession, BYTE bType, DWORD dwAttributes, const char* szId, const BYTE* pcbData,
                      DWORD dwDataLen, DWORD dwReserved) {
  // pcbData can hold a seed or seed words, so its address and length are logged and its content is
  // not. The id goes through Text because it may still be null, and is cut at 50 characters.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p type=%u attribute=%u id =\"%.50s\" data=%p data_len=%u reserved=%u", hSession,
               bType, dwAttributes, Text(szId), static_cast<const void*>(pcbData), dwDataLen, dwReserved);
  int rv = vq::GuardedCall([&] { return Mod_Bchain_Create_Pk(hSession, bType, dwAttributes, szId, pcbData, dwDataLen); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DBchainCreateBip32Ckd(HSESSIONCTX hSession, BYTE bVersion, DWORD dwIndex, DWORD dwAttributes, const char* cszPar,
                          const char* cszDst, VQ_BCHAIN_KEY_INFO* pKeyInfo, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p version=%u index=%u attribute=%u par=\"%.50s\" dst=\"%.50s\" key_info=%p reserved=%u",
               hSession, bVersion, dwIndex, dwAttributes, Text(cszPar), Text(cszDst), static_cast<void*>(pKeyInfo),
               dwReserved);
  // Argument checks belong to the internal function, so a bad argument is still logged on entry
  // and its error code on exit.
  int rv = vq::GuardedCall([&] {
    return Mod_Bchain_Bip32_Xprv_Ckd(hSession, bVersion, dwIndex, dwAttributes, cszPar, cszDst, pKeyInfo);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// No length comes with pbIn or pbOut: dwOpt decides which record is read from pbIn, and pbOut must
// have room for a VQ_BCHAIN_KEY_INFO. A wrong dwOpt therefore means a wrong number of bytes read.
int DBchainCreateCkd(HSESSIONCTX hSession, DWORD dwOpt, const BYTE* pbIn, BYTE* pbOut, DWORD dwReserved) {
  // The input is logged by address alone, since its layout depends on the option.
  VQ_LOG_ENTRY(hSession, "session_ptr=%p opt=%u in=%p out=%p reserved=%u", hSession, dwOpt,
               static_cast<const void*>(pbIn), static_cast<void*>(pbOut), dwReserved);
  int rv = vq::GuardedCall([&] { return Mod_Bchain_Create_Ckd(hSession, dwOpt, pbIn, pbOut); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The attributes come before the id both here and in the internal call. The data is the key being
// imported, so again the log gets its address and length, not its bytes.
int DBchainPkImport(HSESSIONCTX hSession, BYTE bFormat, DWORD dwAttributes, const char* cszId, const BYTE* pcbData,
                    DWORD dwDataLen, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p format=%u attribute=%u id=\"%.50s\" data=%p data_len=%u reserved=%u",
               hSession, bFormat, dwAttributes, Text(cszId), static_cast<const void*>(pcbData), dwDataLen, dwReserved);
  int rv =
      vq::GuardedCall([&] { return Mod_Bchain_Pk_Import(hSession, bFormat, dwAttributes, cszId, pcbData, dwDataLen); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DBchainPkExport(HSESSIONCTX hSession, BYTE bFormat, BYTE bVersion, BYTE bCompressed, const char* cszId,
                    BYTE** ppbData, DWORD* pdwDataLen, DWORD dwReserved) {
  // The address logged for data is that of the caller's pointer, not of the exported bytes, and
  // data_len is the value before the call.
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p format=%u version=%u compressed=%u id=\"%.50s\" data=%p data_len=%u reserved=%u",
               hSession, bFormat, bVersion, bCompressed, Text(cszId), static_cast<void*>(ppbData), LenOf(pdwDataLen),
               dwReserved);
  int rv = vq::GuardedCall(
      [&] { return Mod_Bchain_Pk_Export(hSession, bFormat, bVersion, bCompressed, cszId, ppbData, pdwDataLen); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// Both keys are given by name and no key bytes pass through this function, so both names can be
// logged.
int DBchainEd2X(HSESSIONCTX hSession, const char* cszPk, const char* cszTo, DWORD dwAttr, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p pk=\"%.50s\" to=\"%.50s\" attr=%u reserved=%u", hSession, Text(cszPk),
               Text(cszTo), dwAttr, dwReserved);
  int rv = vq::GuardedCall([&] { return Mod_Bchain_Ed2X(hSession, cszPk, cszTo, dwAttr); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// A caller may pass a null pbAddress to learn the buffer size: the internal function then stores
// the largest address length and returns success without looking at type, version or prefix. The
// session has to be valid even for that.
int DBchainGetAddress(HSESSIONCTX hSession, BYTE bType, BYTE bVer, const char* cszHrp, const char* cszPk,
                      BYTE* pbAddress, DWORD* pdwAddressLen, DWORD dwReserved) {
  // The prefix is cut at 65 characters in the log, the key name at 50; the internal call gets both
  // uncut.
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p type=%u ver=%u hrp=\"%.65s\" pk=\"%.50s\" out_addr=%p out_addr_len=%u reserved=%u",
               hSession, bType, bVer, Text(cszHrp), Text(cszPk), static_cast<void*>(pbAddress), LenOf(pdwAddressLen),
               dwReserved);
  int rv = vq::GuardedCall(
      [&] { return Mod_Bchain_Get_Addr(hSession, bType, bVer, cszHrp, cszPk, pbAddress, pdwAddressLen); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// pbHash is not const in this signature, but the internal function takes it as const BYTE*, so the
// caller's hash is only read.
int DBchainSignHash(HSESSIONCTX hSession, BYTE bType, BYTE bHashMode, BYTE* pbHash, DWORD dwHashLen,
                    const char* cszPk, BYTE* pbSig, DWORD* pdwSigLen, DWORD dwReserved) {
  // The signature length is logged as the caller set it. The exit line takes just the session and
  // the result, so a length changed by the call does not appear in this function's log lines.
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p type=%u hash_mode=%u hash=%p hash_len=%u pk=\"%.50s\" out_sig=%p out_sig_len=%u "
               "reserved=%u",
               hSession, bType, bHashMode, static_cast<void*>(pbHash), dwHashLen, Text(cszPk),
               static_cast<void*>(pbSig), LenOf(pdwSigLen), dwReserved);
  int rv = vq::GuardedCall(
      [&] { return Mod_Bchain_Sign(hSession, bType, bHashMode, pbHash, dwHashLen, cszPk, pbSig, pdwSigLen); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The context string is written to the log as text, up to 256 characters, while the message is
// given by address and length.
int DBchainEdDsaSign(HSESSIONCTX hSession, BYTE bType, const char* cszCtxStr, BYTE* pbData, DWORD dwDataLen,
                     const char* cszPk, BYTE* pbSig, DWORD* pdwSigLen, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p type=%u ctx_str=\"%.256s\" data=%p data_len=%u pk=\"%.50s\" out_sig=%p out_sig_len=%u "
               "reserved=%u",
               hSession, bType, Text(cszCtxStr), static_cast<void*>(pbData), dwDataLen, Text(cszPk),
               static_cast<void*>(pbSig), LenOf(pdwSigLen), dwReserved);
  int rv = vq::GuardedCall([&] {
    return Mod_Bchain_EdDsa_Sign(hSession, bType, cszCtxStr, pbData, dwDataLen, cszPk, pbSig, pdwSigLen);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The public key stands before the signature here, the reverse of DBchainVerify. Both are a byte
// pointer with a length, so take care when moving a call from one to the other.
int DBchainEdDsaVerify(HSESSIONCTX hSession, BYTE bType, const char* cszCtxStr, BYTE* pbData, DWORD dwDataLen,
                       BYTE bPbkType, BYTE* pbPbk, DWORD dwPbkLen, BYTE* pbSig, DWORD dwSigLen, DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p type=%u ctx_str=\"%.256s\" data=%p data_len=%u pbk_type=%u pbk=%p pbk_len=%u sig=%p "
               "sig_len=%u reserved=%u",
               hSession, bType, Text(cszCtxStr), static_cast<void*>(pbData), dwDataLen, bPbkType,
               static_cast<void*>(pbPbk), dwPbkLen, static_cast<void*>(pbSig), dwSigLen, dwReserved);
  // Both lengths go in by value: verification returns nothing but its result code.
  int rv = vq::GuardedCall([&] {
    return Mod_Bchain_EdDsa_Verify(hSession, bType, cszCtxStr, pbData, dwDataLen, bPbkType, pbPbk, dwPbkLen, pbSig,
                                   dwSigLen);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// bInPbkLen is a BYTE, so a key of at most 255 bytes can be described; it is widened to DWORD for
// the internal call. The other lengths are DWORD already.
int DBchainVerify(HSESSIONCTX hSession, BYTE bSigType, BYTE bHashMode, const BYTE* pbHash, DWORD dwHashLen,
                  const BYTE* pbSig, DWORD dwSigLen, BYTE bInPbkType, const BYTE* pbInPbk, BYTE bInPbkLen,
                  DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p sig_type=%u hash_mode=%u hash=%p hash_len=%u sig=%p sig_len=%u in_pbk_type=%u "
               "in_pbk=%p in_pbk_len=%u reserved=%u",
               hSession, bSigType, bHashMode, static_cast<const void*>(pbHash), dwHashLen,
               static_cast<const void*>(pbSig), dwSigLen, bInPbkType, static_cast<const void*>(pbInPbk), bInPbkLen,
               dwReserved);
  // The final nullptr is the place for a recovered public key, which a plain verification does not
  // ask for.
  int rv = vq::GuardedCall([&] {
    return Mod_Bchain_Verify(hSession, bSigType, bHashMode, pbHash, dwHashLen, pbSig, dwSigLen, bInPbkType, pbInPbk,
                             bInPbkLen, nullptr);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

int DBchainRecoverPbkFromSignature(HSESSIONCTX hSession, BYTE bSigType, BYTE bHashMode, const BYTE* pbHash,
                                   DWORD dwHashLen, const BYTE* pbSig, DWORD dwSigLen, VQ_BCHAIN_PBK* pPbk,
                                   DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession,
               "session_ptr=%p sig_type=%u hash_mode=%u hash=%p hash_len=%u sig=%p sig_len=%u pbk=%p reserved=%u",
               hSession, bSigType, bHashMode, static_cast<const void*>(pbHash), dwHashLen,
               static_cast<const void*>(pbSig), dwSigLen, static_cast<void*>(pPbk), dwReserved);
  // Recovery goes through the same internal function as verification. The type
  // VQ_BCHAIN_PBK_RECOVER stands where a key type would, the input key is null with length 0, and
  // pPbk is passed as the output.
  int rv = vq::GuardedCall([&] {
    return Mod_Bchain_Verify(hSession, bSigType, bHashMode, pbHash, dwHashLen, pbSig, dwSigLen, VQ_BCHAIN_PBK_RECOVER,
                             nullptr, 0, pPbk);
  });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// pbData is the input and pbHash the output, though both have the same type, so a swapped pair
// would compile. The internal function takes the input as const.
int DBchainHashData(HSESSIONCTX hSession, BYTE bMode, BYTE* pbData, DWORD dwDataLen, BYTE* pbHash, DWORD* pdwHashLen,
                    DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p mode=%u data=%p data_len=%u hash=%p hash_len=%u reserved=%u", hSession, bMode,
               static_cast<void*>(pbData), dwDataLen, static_cast<void*>(pbHash), LenOf(pdwHashLen), dwReserved);
  int rv = vq::GuardedCall([&] { return Mod_Bchain_Hash(hSession, bMode, pbData, dwDataLen, pbHash, pdwHashLen); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// bType goes ahead of the id in both calls; the id names the key and the buffer with its length
// pointer receives the result.
int DBchainGetPubKey(HSESSIONCTX hSession, BYTE bType, const char* cszId, BYTE* pbData, DWORD* pdwDataLen,
                     DWORD dwReserved) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p type=%u id=\"%.50s\" data=%p data_len=%u reserved=%u", hSession, bType,
               Text(cszId), static_cast<void*>(pbData), LenOf(pdwDataLen), dwReserved);
  int rv = vq::GuardedCall([&] { return Mod_Bchain_Get_Pbk(hSession, bType, cszId, pbData, pdwDataLen); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}

// The reserved argument is second here, not last as in the other functions. Callers depend on that
// position, so it must stay; the internal call simply leaves it out.
int DBchainGetKeyInfo(HSESSIONCTX hSession, DWORD dwReserved, const char* cszId, void* pvData, DWORD* pdwDataLen) {
  VQ_LOG_ENTRY(hSession, "session_ptr=%p reserved=%u id=\"%.50s\" data=%p data_len=%u", hSession, dwReserved,
               Text(cszId), pvData, LenOf(pdwDataLen));
  // pvData is passed on untyped, so the compiler cannot check that the caller's buffer has the
  // right type; the length behind pdwDataLen is what describes it.
  int rv = vq::GuardedCall([&] { return Mod_Bchain_Key_Info(hSession, cszId, pvData, pdwDataLen); });
  VQ_LOG_EXIT(hSession, rv);
  return rv;
}
