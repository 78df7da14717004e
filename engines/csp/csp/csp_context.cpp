// SPDX-License-Identifier: Apache-2.0
// The provider's front door: contexts and their containers, the provider
// parameters, and the two container exports.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "csp/csp_api.h"
#include "csp/csp_common.h"
#include "common/log_file.h"
#include "files/atomic_file.h"
#include "vq_csp_ini.h"

namespace {

constexpr DWORD kSecDescrLen = 1024;
// Counts the terminator, so the longest reader name is 1023 characters.
constexpr size_t kReaderLen = 1024;

// Never applied by this provider, so always the zero stub.
const BYTE g_fake_sd[kSecDescrLen] = {};
// Process-wide, not part of a context: CPSetProvParam writes it and CPGetProvParam reads it, so a
// name set through one context shows in the others.
char g_reader_name[kReaderLen] = "VQ_f_sc_reader";
// Shared by the contexts like the reader name, and replaced as a whole 16 bytes by CPSetProvParam.
BYTE g_sc_guid[16] = {0x56, 0x51, 0x5f, 0x66, 0x5f, 0x73, 0x63, 0x5f, 0x67, 0x75, 0x69, 0x64, 0x00, 0x00, 0x00, 0x01};

// One algorithm as the enumeration reports it. def, min and max are key or digest lengths in bits;
// min, max and protocols reach the caller through PP_ENUMALGS_EX alone.
struct AlgRow {
  ALG_ID alg;
  const char* name;
  DWORD def, min, max, protocols;
};
// The row order is the order callers see, and a context's bEnumAlg is an index into it.
// CPGetProvParam has the last index, 15, written into its end check, so a row added or removed
// here needs that check changed too.
constexpr AlgRow kAlgs[16] = {
    {CALG_MD5, "MD5", 128, 128, 128, 0x20},
    {CALG_SHA1, "SHA-1", 160, 160, 160, 0x20},
    {CALG_SHA_256, "SHA-256", 256, 256, 256, 0x20},
    {CALG_SHA_384, "SHA-384", 384, 384, 384, 0x20},
    {CALG_SHA_512, "SHA-512", 512, 512, 512, 0x20},
    {CALG_SSL3_SHAMD5, "SSL3 SHAMD5", 288, 288, 288, 0x1C},
    {CALG_RSA_SIGN, "RSA SIGN", 1024, 512, 4096, 0x36},
    {CALG_RSA_KEYX, "RSA KEYX", 1024, 512, 4096, 0x36},
    {CALG_DES, "DES", 56, 56, 56, 0},
    {CALG_3DES_112, "3DES-EDE", 112, 112, 112, 0},
    {CALG_3DES, "3DES-EDE", 168, 168, 168, 0},
    {CALG_RC4, "CALG_RC4", 128, 128, 128, 0},
    {CALG_AES_128, "AES-128", 128, 128, 128, 0},
    {CALG_AES_192, "AES-192", 192, 192, 192, 0},
    {CALG_AES_256, "AES-256", 256, 256, 256, 0},
    {CALG_RC2, "CALG_RC2", 112, 112, 112, 0},
};

// Starts from a zeroed record, so the bytes behind the name hold nothing left over from the stack
// when the whole record is copied out. dwNameLen counts the terminator: "MD5" gives 4.
PROV_ENUMALGS AlgRowPlain(const AlgRow& r) {
  PROV_ENUMALGS out{};
  out.aiAlgid = r.alg;
  out.dwBitLen = r.def;
  out.dwNameLen = static_cast<DWORD>(std::strlen(r.name) + 1);
  std::snprintf(out.szName, sizeof(out.szName), "%s", r.name);
  return out;
}

// The short and the long name are the same text, which is why one length serves both fields.
PROV_ENUMALGS_EX AlgRowEx(const AlgRow& r) {
  PROV_ENUMALGS_EX out{};
  out.aiAlgid = r.alg;
  out.dwDefaultLen = r.def;
  out.dwMinLen = r.min;
  out.dwMaxLen = r.max;
  out.dwProtocols = r.protocols;
  out.dwNameLen = out.dwLongNameLen = static_cast<DWORD>(std::strlen(r.name) + 1);
  std::snprintf(out.szName, sizeof(out.szName), "%s", r.name);
  std::snprintf(out.szLongName, sizeof(out.szLongName), "%s", r.name);
  return out;
}

// This one flag picks the configuration file, and with it the list of containers the call works
// on.
ConfigLocation CSPFlags2ConfigLocation(DWORD flags) {
  return (flags & CRYPT_MACHINE_KEYSET) != 0 ? kLocalMachine : kCurrentUser;
}

// The version is tested before the name is read, because the record carries pszProvName from
// version 3 on. At most 35 characters are compared, so text after the 35th makes no difference.
bool IsVSProvider(const VTableProvStruc* table) {
  return table != nullptr && table->Version == 3 && table->pszProvName != nullptr &&
         std::strncmp(table->pszProvName, kCloudProviderName, 35) == 0;
}

// Looks without the lock first, so the usual case, a container that is already there, costs no
// locking. A failed add is not reported here: the lookup for a plain open then finds nothing and
// answers NTE_BAD_KEYSET.
void setup_default_container(CConfigBag& config, bool is_vs) {
  if (config.find_container(kDefaultContainer, is_vs, nullptr, nullptr, CConfigBag::kexc)) return;
  vq::platform::CriticalSection& cs = sec_init_lock();
  cs.Enter();
  // Looked up again under the lock, since another thread may have added it between the first look
  // and Enter; without this the container could be added twice.
  if (!config.find_container(kDefaultContainer, is_vs, nullptr, nullptr, CConfigBag::kexc))
    config.add_container(kDefaultContainer, is_vs, nullptr, CConfigBag::kexc);
  cs.Leave();
}

// Two negative codes, or one positive code on either try, give false; a negative code followed by
// 0 gives true. The CHsm stays the caller's to delete in each case.
bool hsm_connect(CHsm* hsm, CConfigBag& config, bool is_vs) {
  static const char* kFunc = "hsm_connect";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const int rv = hsm->Connect(config, is_vs);
    if (rv == 0) {
      CSP_LOG(CLogFile::LDEBUG, "[%s] connected on hsm", kFunc);
      return true;
    }
    CSP_LOG(CLogFile::LERROR, "[%s] hsm connection failed (%u:%d)", kFunc, static_cast<unsigned>(attempt), rv);
    // A second try is for a connection that failed on the way (a negative
    // code); whatever the HSM answered, it answers again, and a refused
    // password would cost one more refused login.
    if (rv >= 0) return false;
  }
  return false;
}

// Why a container could not be added, for its log line: a refusal the
// log does not explain looks like a fault of the provider. A refusal of the
// file itself (another user's file, a link) names the file and what it is.
std::string ContainerRefusal(int err, const std::string& path) {
  // err is the errno the failed add left behind. Callers set errno to 0 before the add, so a value
  // from some earlier call is not given as the reason.
  switch (err) {
    case ENOSPC: return "the section holds " + std::to_string(kMaxContainers) + " containers, its most";
    case EEXIST: return "the file has it already";
    default: return path.empty() ? std::strerror(err) : vq::platform::DescribeFileError(path, err);
  }
}

// A caller's name as one log line holds it: a line break or another
// control character is written as \xNN.
std::string Printable(const char* text) {
  // A null name gives an empty text. "web01" followed by a line feed comes out as web01\x0A, so
  // one call cannot put a made-up second line in the log.
  std::string out;
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    // Made unsigned first: where char is signed, a byte such as 0xC3 would be negative, fall below
    // 0x20 and be escaped, while here it passes through.
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(*p);
      continue;
    }
    char hex[8];
    // The escape is four characters and a terminator, which fits the 8 bytes.
    std::snprintf(hex, sizeof(hex), "\\x%02X", c);
    out += hex;
  }
  return out;
}

// Whether the file can hold a container line of these parts, so that the
// provider and the console read back what was asked; when it cannot, the
// log says why, and nothing is written or made on the HSM.
bool ContainerLineHolds(const char* func, const char* name, const char* sig_id, const char* exc_id) {
  // A null part is judged as an empty one, so a caller with a single key id, or none yet, can use
  // the same check.
  const vq::CspLineFault fault =
      vq::CspContainerFault(name != nullptr ? name : "", sig_id != nullptr ? sig_id : "", exc_id != nullptr ? exc_id : "");
  if (fault == vq::CspLineFault::kNone) return true;
  CSP_LOG(CLogFile::LERROR, "[%s] Unable to create container '%s': %s", func, Printable(name).c_str(),
          vq::CspLineFaultText(fault));
  return false;
}

}  // namespace

// Refusals come before the write: no key id at all, a line the file cannot hold, a name already
// listed. One of the two ids may be null. A true answer means the container's line was added with
// the ids given.
bool AddCspContainer(const char* name, const char* sig_id, const char* exc_id, ConfigLocation location) {
  static const char* kFunc = "AddCspContainer";
  if (!InitializeCSP(location)) return false;
  if (sig_id == nullptr && exc_id == nullptr) {
    CSP_LOG(CLogFile::LERROR, "[%s] No key id informed: %s", kFunc, name != nullptr ? name : "");
    return false;
  }
  CSP_LOG(CLogFile::LDEBUG, "[%s] Container:'%s' SigKey:%s ExcKey:%s location:%d", kFunc, Printable(name).c_str(),
          sig_id ? Printable(sig_id).c_str() : "NULL", exc_id ? Printable(exc_id).c_str() : "NULL",
          static_cast<int>(location));
  if (!ContainerLineHolds(kFunc, name, sig_id, exc_id)) return false;
  CConfigBag& config = CConfigBag::GetInstance(location);
  // The false here and in the add below selects the HSM variant's list; the cloud variant's
  // containers are a separate list that this function does not look at.
  if (config.find_container(name, false, nullptr, nullptr, CConfigBag::kexc)) {
    CSP_LOG(CLogFile::LERROR, "[%s] Container already exists: %s", kFunc, name);
    return false;
  }
  errno = 0;
  // Both ids go in with one call instead of one add per key, so a write that fails halfway cannot
  // leave a container holding just one of them.
  if (!config.add_container_keys(name, false, sig_id, exc_id)) {
    CSP_LOG(CLogFile::LERROR, "[%s] Unable to create container %s: %s", kFunc, name ? name : "",
            ContainerRefusal(errno, config.path()).c_str());
    return false;
  }
  CSP_LOG(CLogFile::LDEBUG, "[%s] Return: TRUE.", kFunc);
  return true;
}

// Takes the container out of the configuration and calls no destroy_key, so unlike
// CRYPT_DELETEKEYSET it does not ask the HSM to remove the key pairs. A name that is not listed
// gives false.
bool RemoveCspContainer(const char* name, ConfigLocation location) {
  static const char* kFunc = "RemoveCspContainer";
  if (!InitializeCSP(location)) return false;
  CSP_LOG(CLogFile::LDEBUG, "[%s] Container:'%s'", kFunc, name ? name : "");
  if (!CConfigBag::GetInstance(location).del_container(name, false)) {
    CSP_LOG(CLogFile::LERROR, "[%s] Unable to remove container %s.", kFunc, name ? name : "");
    return false;
  }
  CSP_LOG(CLogFile::LDEBUG, "[%s] Return: TRUE.", kFunc);
  return true;
}

extern "C" {

// The C form of AddCspContainer, fixed to the current user's file, with 1 for success and 0 for
// failure.
int DCSPAddContainer(const char* name, const char* sig_key_id, const char* exc_key_id) {
  const bool ok = AddCspContainer(name, sig_key_id, exc_key_id, kCurrentUser);
  CSP_LOG(CLogFile::LDEBUG, "[%s] Return: %s.", "DCSPAddContainer", ok ? "TRUE" : "FALSE");
  return ok ? 1 : 0;
}

int DCSPRemoveContainer(const char* name) {
  const bool ok = RemoveCspContainer(name, kCurrentUser);
  CSP_LOG(CLogFile::LDEBUG, "[%s] Return: %s.", "DCSPRemoveContainer", ok ? "TRUE" : "FALSE");
  return ok ? 1 : 0;
}

// Checks the arguments, connects to the HSM, acts on the key set flags and at last fills the
// context, whose address becomes the handle. Until pHsm is set near the end, this function owns
// both objects and frees them on each way out. Deleting a key set succeeds without giving a
// handle.
BOOL CPAcquireContext(HCRYPTPROV* phProv, const char* pszContainer, DWORD dwFlags, VTableProvStruc* pVTable) {
  static const char* kFunc = "CPAcquireContext";
  // Zeroed before anything can fail, so a caller who ignores the result holds no old handle; a
  // successful delete leaves it at 0 too.
  if (phProv != nullptr) *phProv = 0;
  const ConfigLocation location = CSPFlags2ConfigLocation(dwFlags);
  if (!InitializeCSP(location)) return FALSE;
  if (phProv == nullptr) return set_func_err_ret(kFunc, ERROR_INVALID_PARAMETER);
  CConfigBag& config = CConfigBag::GetInstance(location);
  config.disable_autosave();
  config.DisableSaveCredentials();

  const bool verify = (dwFlags & CRYPT_VERIFYCONTEXT) != 0;
  const bool silent = (dwFlags & CRYPT_SILENT) != 0;
  CSP_LOG(CLogFile::LDEBUG, "[%s] Container:'%s' Flags:%lu  CSP Version:%s", kFunc, Printable(pszContainer).c_str(),
          static_cast<unsigned long>(dwFlags), kCspVersionText);
  CSP_LOG(CLogFile::LDEBUG,
          "[%s] Flags: CRYPT_NEWKEYSET:%d CRYPT_DELETEKEYSET:%d CRYPT_VERIFYCONTEXT:%d CRYPT_MACHINE_KEYSET:%d "
          "CRYPT_SILENT:%d",
          kFunc, (dwFlags & CRYPT_NEWKEYSET) != 0, (dwFlags & CRYPT_DELETEKEYSET) != 0, verify,
          (dwFlags & CRYPT_MACHINE_KEYSET) != 0, silent);
  const bool is_vs = IsVSProvider(pVTable);

  char name[kContainerNameLen];
  if (pszContainer == nullptr || pszContainer[0] == '\0') {
    std::snprintf(name, sizeof(name), "%s", kDefaultContainer);
    setup_default_container(config, is_vs);
  } else {
    // A verify context is accepted only without a container name.
    if (verify) return set_func_err_ret(kFunc, NTE_BAD_FLAGS);
    // A longer name would name another container once cut.
    if (std::strlen(pszContainer) >= sizeof(name)) return set_func_err_ret(kFunc, NTE_BAD_KEYSET_PARAM);
    // A new key set whose name the file cannot hold would be written as
    // another container (or none), and found again by no one: refused
    // before the HSM is reached.
    if ((dwFlags & 0x0FFFFF9Fu) == CRYPT_NEWKEYSET && !ContainerLineHolds(kFunc, pszContainer, nullptr, nullptr))
      return set_func_err_ret(kFunc, NTE_BAD_KEYSET_PARAM);
    std::snprintf(name, sizeof(name), "%s", pszContainer);
  }
  // A silent context may not show the credential dialog.
  if (silent && !is_vs && config.GetShowDlg() != 0) return set_func_err_ret(kFunc, NTE_SILENT_CONTEXT);

  // The nothrow form gives null instead of an exception, which must not leave a function called
  // through a C interface.
  CHsm* hsm = new (std::nothrow) CHsm(location);
  if (hsm == nullptr) return set_func_err_ret(kFunc, ERROR_NOT_ENOUGH_MEMORY);
  // The connection is made before the container is looked up, so an HSM that cannot be reached
  // gives NTE_FAIL whatever the state of the container.
  if (!hsm_connect(hsm, config, is_vs)) {
    delete hsm;
    return set_func_err_ret(kFunc, NTE_FAIL);
  }
  CSP_CONTEXT_* ctx = new (std::nothrow) CSP_CONTEXT_();
  if (ctx == nullptr) {
    delete hsm;
    return set_func_err_ret(kFunc, ERROR_NOT_ENOUGH_MEMORY);
  }
  // For failures while both objects still belong to this function. The delete branch frees them by
  // hand instead, since it still has work to do after that.
  auto fail = [&](DWORD code) {
    delete hsm;
    delete ctx;
    return set_func_err_ret(kFunc, code);
  };

  // The mask drops the bits of CRYPT_VERIFYCONTEXT, CRYPT_MACHINE_KEYSET (0x20) and CRYPT_SILENT
  // (0x40), which may go with an action. CRYPT_NEWKEYSET with the machine flag is 0x28 and becomes
  // 0x08; new and delete together are 0x18, match no branch and are refused as bad flags.
  const DWORD action = dwFlags & 0x0FFFFF9Fu;
  if (action == 0) {
    if (!config.find_container(name, is_vs, nullptr, nullptr, CConfigBag::kexc)) {
      CSP_LOG(CLogFile::LERROR, "[%s] Container not found: %s", kFunc, name);
      return fail(NTE_BAD_KEYSET);
    }
  } else if (action == CRYPT_NEWKEYSET) {
    if (config.find_container(name, is_vs, nullptr, nullptr, CConfigBag::kexc)) {
      CSP_LOG(CLogFile::LERROR, "[%s] Container already exists: %s", kFunc, name);
      // A call without a name has just had the default container set up, so asking for a new key
      // set then ends here, and the answer is NTE_BAD_FLAGS instead of NTE_EXISTS.
      return fail(std::strcmp(name, kDefaultContainer) == 0 ? NTE_BAD_FLAGS : NTE_EXISTS);
    }
    errno = 0;
    if (!config.add_container(name, is_vs, nullptr, CConfigBag::kexc)) {
      CSP_LOG(CLogFile::LERROR, "[%s] Unable to create container %s: %s", kFunc, name,
              ContainerRefusal(errno, config.path()).c_str());
      return fail(NTE_FAIL);
    }
    CSP_LOG(CLogFile::LDEBUG, "[%s] Container %s created!", kFunc, name);
  } else if (action == CRYPT_DELETEKEYSET) {
    char* sig = nullptr;
    char* exc = nullptr;
    // This lookup decides whether the container exists; the one for the exchange id below relies
    // on it and is not checked.
    if (!config.find_container(name, is_vs, &sig, nullptr, CConfigBag::ksig)) {
      CSP_LOG(CLogFile::LDEBUG, "[%s] container %s not found", kFunc, name);
      return fail(NTE_BAD_KEYSET_PARAM);
    }
    config.find_container(name, is_vs, &exc, nullptr, CConfigBag::kexc);
    char sig_id[kContainerKeyIdLen], exc_id[kContainerKeyIdLen];
    // Local copies of the ids feed the log line and both destroy_key calls; an id that is not set
    // is an empty text.
    std::snprintf(sig_id, sizeof(sig_id), "%s", sig);
    std::snprintf(exc_id, sizeof(exc_id), "%s", exc);
    CSP_LOG(CLogFile::LDEBUG, "[%s] del container %s - ksig:'%s', kexc:'%s'", kFunc, name, sig_id, exc_id);
    // The keys go before the container's line. If one cannot be removed, the line stays with its
    // ids, so the delete can be asked for again. A failure on the signature key leaves the
    // exchange key untried.
    if (!destroy_key(kFunc, hsm, REMOVE_FROM_HSM, sig_id, nullptr) ||
        !destroy_key(kFunc, hsm, REMOVE_FROM_HSM, exc_id, nullptr)) {
      delete hsm;
      delete ctx;
      SetErrorFunc(kFunc, "Return: FALSE.", NTE_FAIL);
      return FALSE;
    }
    delete hsm;
    delete ctx;
    if (!config.del_container(name, is_vs)) {
      CSP_LOG(CLogFile::LERROR, "[%s] Unable to remove container %s.", kFunc, name);
      return set_func_err_ret(kFunc, NTE_FAIL);
    }
    CSP_LOG(CLogFile::LDEBUG, "[%s] Return: TRUE. Container %s removed", kFunc, name);
    return TRUE;
  } else {
    CSP_LOG(CLogFile::LDEBUG, "[%s] %s, bad flags.", kFunc, name);
    return fail(NTE_BAD_FLAGS);
  }

  // From here the context owns the connection, and CPReleaseContext deletes both.
  ctx->pHsm = hsm;
  ctx->bVerifyContext = verify ? TRUE : FALSE;
  ctx->bSilent = silent ? TRUE : FALSE;
  ctx->eLocation = location;
  // Both enumerations start at the first entry, so a caller who leaves out CRYPT_FIRST on the
  // first call still gets the whole list.
  ctx->bEnumAlg = 0;
  ctx->dwEnumContainer = 0;
  ctx->bIsVSProvider = is_vs;
  if (!is_vs) std::snprintf(ctx->szUserId, sizeof(ctx->szUserId), "%s", config.GetUserId());
  std::snprintf(ctx->szContainer, sizeof(ctx->szContainer), "%s", name);
  // With short-lived sessions the connection has done its work by showing that the HSM answers; it
  // is closed here and the context keeps the CHsm for later operations.
  if (hsm->info().is_short_lived_session) {
    CSP_LOG(CLogFile::LDEBUG, "[%s] Close short lived session.", kFunc);
    hsm->Disconnect();
  }
  *phProv = reinterpret_cast<HCRYPTPROV>(ctx);
  CSP_LOG(CLogFile::LDEBUG, "[%s] Return: TRUE. hProv = 0x%016lX", kFunc, static_cast<unsigned long>(*phProv));
  return TRUE;
}

// The context is freed before the flags are judged, so the handle is gone after NTE_BAD_FLAGS as
// well, and releasing it a second time would touch freed memory. Only a handle refused by the
// check at the top leaves it alone.
BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  static const char* kFunc = "CPReleaseContext";
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags)) return FALSE;
  CSP_CONTEXT_* ctx = ctx_of(hProv);
  delete ctx->pHsm;
  delete ctx;
  CSP_LOG(CLogFile::LDEBUG, "[%s] CSP context was released", kFunc);
  if (dwFlags != 0) {
    SetErrorFunc(kFunc, "Return: FALSE. CPReleaseContext", NTE_BAD_FLAGS);
    return FALSE;
  }
  CLogFile::instance().Flush();
  SetErrorFunc(kFunc, "Return: TRUE.", 0);
  return TRUE;
}

// The first switch refuses flags, the second points src and len at the answer, and the lines after
// it do the size report and the copy for all parameters alike. A null pbData is a size query and
// succeeds.
BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags) {
  static const char* kFunc = "CPGetProvParam";
  ContextCall call(hProv);
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags) || !is_valid_data_ptr(kFunc, "pcbDataLen", pcbDataLen)) return FALSE;
  CSP_CONTEXT_* ctx = ctx_of(hProv);
  // Kept because *pcbDataLen is overwritten with the needed length before the caller's size is
  // compared with it.
  const DWORD buf_len = *pcbDataLen;
  CSP_LOG(CLogFile::LDEBUG, "[%s] dwParam:%u  pbData:0x%016lX BUFFER_LEN:%u", kFunc, dwParam,
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pbData)), buf_len);
  // These parameters take no flags. The enumerations judge CRYPT_FIRST for themselves, and
  // PP_KEYSET_SEC_DESCR is let through because CryptoAPI uses its flags to name the parts of the
  // descriptor wanted.
  switch (dwParam) {
    case PP_IMPTYPE: case PP_NAME: case PP_VERSION: case PP_CONTAINER: case PP_PROVTYPE: case PP_KEYSET_TYPE:
    case PP_SIG_KEYSIZE_INC: case PP_KEYX_KEYSIZE_INC: case PP_UNIQUE_CONTAINER: case PP_KEYSPEC:
      if (dwFlags != 0) {
        SetErrorFunc(kFunc, "Return: FALSE.", NTE_BAD_FLAGS);
        return FALSE;
      }
      break;
    default: break;
  }
  // An outer bound only: a number inside it that has no case, such as 7, is refused by the default
  // of the switch below with the same error.
  if (dwParam < 1 || dwParam > 45) return set_func_err_ret(kFunc, NTE_BAD_TYPE);

  const BYTE* src = nullptr;
  DWORD len = 0;
  // These locals are declared outside the switch because src may point at one of them until the
  // copy at the end.
  DWORD number = 0;
  PROV_ENUMALGS plain{};
  PROV_ENUMALGS_EX ex{};
  char container[kContainerNameLen] = {};
  auto as_number = [&](DWORD v) {
    number = v;
    src = reinterpret_cast<const BYTE*>(&number);
    len = sizeof(number);
  };
  // Rows move on only when delivered, so a size query loses none.
  bool enum_alg_delivered = false;
  switch (dwParam) {
    case PP_ENUMALGS:
    case PP_ENUMALGS_EX: {
      if (dwFlags != 0 && dwFlags != CRYPT_FIRST) return set_func_err_ret(kFunc, NTE_BAD_FLAGS);
      if (dwFlags == CRYPT_FIRST) ctx->bEnumAlg = 0;
      // Index 15 is the last of the 16 rows. Once past it, the answer stays ERROR_NO_MORE_ITEMS
      // until a call passes CRYPT_FIRST. PP_ENUMALGS and PP_ENUMALGS_EX share this one position.
      if (ctx->bEnumAlg > 15) return set_func_err_ret(kFunc, ERROR_NO_MORE_ITEMS);
      const AlgRow& row = kAlgs[ctx->bEnumAlg];
      CSP_LOG(CLogFile::LDEBUG, "[%s] PbData: %s", kFunc, row.name);
      if (dwParam == PP_ENUMALGS) {
        plain = AlgRowPlain(row);
        src = reinterpret_cast<const BYTE*>(&plain);
        len = sizeof(plain);
      } else {
        ex = AlgRowEx(row);
        src = reinterpret_cast<const BYTE*>(&ex);
        len = sizeof(ex);
      }
      enum_alg_delivered = true;
      break;
    }
    case PP_ENUMCONTAINERS: {
      if (dwFlags != 0 && dwFlags != CRYPT_FIRST) {
        CSP_LOG(CLogFile::LDEBUG, "[%s] Bad flags.", kFunc);
        return set_func_err_ret(kFunc, NTE_BAD_FLAGS);
      }
      if (dwFlags == CRYPT_FIRST) ctx->dwEnumContainer = 0;
      CSP_LOG(CLogFile::LDEBUG, "[%s] pConfig->get_container(), %u", kFunc, ctx->dwEnumContainer);
      CConfigBag& config = CConfigBag::GetInstance(ctx->eLocation);
      // A size query gets the room the longest name needs, without looking at the list, so it
      // succeeds even when no name is left; the end shows on the call that asks for the name.
      if (pbData == nullptr) {
        len = kContainerNameLen;
        break;
      }
      // The position moves past a name only once it was delivered.
      DWORD pos = ctx->dwEnumContainer;
      // Steps over the default container, which callers are not shown. An empty name from
      // get_container marks the end of the list.
      for (;;) {
        config.get_container(static_cast<int>(pos), container, ctx->bIsVSProvider, nullptr, CConfigBag::kexc);
        if (container[0] == '\0') {
          // The position is kept at the end, so a further call without CRYPT_FIRST finds the end
          // again.
          ctx->dwEnumContainer = pos;
          *pcbDataLen = 0;
          return set_func_err_ret(kFunc, ERROR_NO_MORE_ITEMS);
        }
        if (std::strcmp(container, kDefaultContainer) != 0) break;
        ++pos;
      }
      CSP_LOG(CLogFile::LDEBUG, "[%s] Container: %s", kFunc, container);
      src = reinterpret_cast<const BYTE*>(container);
      len = static_cast<DWORD>(std::strlen(container) + 1);
      // With 3 bytes of room and "alpha", which needs 6, the position stays on that name and the
      // check below answers ERROR_MORE_DATA; the next call gets the same name.
      ctx->dwEnumContainer = buf_len >= len ? pos + 1 : pos;
      break;
    }
    case PP_IMPTYPE: as_number(CRYPT_IMPL_HARDWARE); break;
    case PP_NAME:
      src = reinterpret_cast<const BYTE*>(kHsmProviderName);
      len = static_cast<DWORD>(std::strlen(kHsmProviderName) + 1);
      break;
    case PP_VERSION: as_number(0x041F0000); break;
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
      src = reinterpret_cast<const BYTE*>(ctx->szContainer);
      len = static_cast<DWORD>(std::strlen(ctx->szContainer) + 1);
      break;
    case PP_KEYSET_SEC_DESCR:
      src = g_fake_sd;
      len = kSecDescrLen;
      break;
    case PP_PROVTYPE: as_number(PROV_RSA_FULL); break;
    case PP_KEYSTORAGE: as_number(CRYPT_SEC_DESCR); break;
    case PP_KEYSET_TYPE: as_number(ctx->eLocation == kLocalMachine ? CRYPT_MACHINE_KEYSET : 0); break;
    case PP_SIG_KEYSIZE_INC:
    case PP_KEYX_KEYSIZE_INC: as_number(512); break;
    // There is no value to give: success itself is the answer, with length 0 and src left null.
    case PP_USE_HARDWARE_RNG: len = 0; break;
    case PP_KEYSPEC: as_number(AT_KEYEXCHANGE | AT_SIGNATURE); break;
    case PP_SMARTCARD_READER:
      src = reinterpret_cast<const BYTE*>(g_reader_name);
      len = static_cast<DWORD>(std::strlen(g_reader_name) + 1);
      break;
    case PP_SMARTCARD_GUID:
      src = g_sc_guid;
      len = sizeof(g_sc_guid);
      break;
    default: return set_func_err_ret(kFunc, NTE_BAD_TYPE);
  }
  *pcbDataLen = len;
  // The needed length is already stored, so a caller refused here knows what to allocate.
  if (pbData != nullptr && buf_len < len) return set_func_err_ret(kFunc, ERROR_MORE_DATA);
  // src is null for a container size query and for PP_USE_HARDWARE_RNG, where there is nothing to
  // copy.
  if (pbData != nullptr && src != nullptr && len > 0) std::memcpy(pbData, src, len);
  // Reached only past the size check, so a buffer that was too short does not cost the caller a
  // row either.
  if (enum_alg_delivered && pbData != nullptr) ++ctx->bEnumAlg;
  SetErrorFunc(kFunc, "Return: True. ", 0);
  return TRUE;
}

// The reader name and the GUID are the parameters that change something; a fixed list is accepted
// without effect, and the rest is refused.
BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  static const char* kFunc = "CPSetProvParam";
  ContextCall call(hProv);
  if (!is_valid_prov_ctx(kFunc, hProv, dwFlags)) return FALSE;
  // PP_USE_HARDWARE_RNG is left out because it demands a null pbData, which its case below checks.
  if (dwParam != PP_USE_HARDWARE_RNG && !is_valid_data_ptr(kFunc, "pbData", pbData)) return FALSE;
  CSP_LOG(CLogFile::LDEBUG, "[%s] dwParam:%u", kFunc, dwParam);
  switch (dwParam) {
    // Accepted and not stored: the caller is told TRUE, and a later CPGetProvParam answers as
    // before.
    case 1: case 12: case 13: case 14: case 15: case 21: case 24: case 32: case 33: case 42: case 44: case 46:
    case 47: case 48:
      break;
    case PP_USE_HARDWARE_RNG:
      if (pbData != nullptr) {
        SetErrorFunc(kFunc, "Return: ", ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      if (dwFlags != 0) {
        SetErrorFunc(kFunc, "Return: ", NTE_BAD_FLAGS);
        return FALSE;
      }
      break;
    case PP_SMARTCARD_READER: {
      const char* text = reinterpret_cast<const char*>(pbData);
      // The call carries no length, so the search for the terminator stops after 1024 bytes. A
      // text of 1023 characters still fits with its terminator; at 1024 no terminator was found
      // and the name is refused.
      const size_t n = strnlen(text, kReaderLen);
      // A longer name is refused, never cut.
      if (n >= kReaderLen) return set_func_err_ret(kFunc, NTE_BAD_DATA);
      std::memcpy(g_reader_name, text, n + 1);
      break;
    }
    // No length comes with the call, so pbData must point at 16 readable bytes.
    case PP_SMARTCARD_GUID: std::memcpy(g_sc_guid, pbData, sizeof(g_sc_guid)); break;
    default:
      // PP_KEYSET_SEC_DESCR among them: a descriptor never applied is not reported as set.
      SetErrorFunc(kFunc, "Return: FALSE. not implemented.", NTE_BAD_TYPE);
      return FALSE;
  }
  SetErrorFunc(kFunc, "Return: TRUE. ", 0);
  return TRUE;
}

}  // extern "C"
