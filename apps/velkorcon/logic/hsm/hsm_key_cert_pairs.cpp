// SPDX-License-Identifier: Apache-2.0
#include "hsm/hsm_key_cert_pairs.h"

#include <string>
#include <vector>

#include "hsm/hsm_keys.h"
#include "hsm/hsm_session.h"
#include "hsm/user_interaction.h"
#include "velkor.h"
#include "vq_alg_helper.h"

namespace velkorcon {
namespace {

// Sorts the objects of an HSM partition into a caller's list by the algorithm each one reports:
// asymmetric keys become key records, certificate objects become certificate records when asked
// for, and others are dropped. The reading part shows nothing and gives a result code; a separate
// function turns that code into a message, and the boolean wrapper chains the two.
constexpr DWORD kCertificateAlgorithm = 13;

struct KeyHandle {
  HKEYCTX handle = nullptr;
  ~KeyHandle() {
    if (handle != nullptr) DDestroyKey(&handle, 0);
  }
};

}  // namespace

KeyLoadResult ReadHsmKeyCertPairs(HsmCertList* list, bool with_certificates, bool use_csp_credential) {
  ScopedHsmSession session;
  if (OpenStoredSession(use_csp_credential, session.out()) != D_SUCCESS) return KeyLoadResult::kNoSession;
  // Cleared only once the session is open: with kNoSession the caller keeps its old entries, with
  // kListFailed it has an empty list.
  list->certificates.clear();
  list->keys.clear();
  std::vector<std::string> names;
  if (DListObjs(session.get(), CollectObjectName, &names) != D_SUCCESS) return KeyLoadResult::kListFailed;
  for (const std::string& name : names) {
    std::string id = name;
    // Lives for one pass of the loop, so each `continue` below also destroys the handle.
    KeyHandle key;
    // An object that does not open or report its algorithm is skipped, and the load still counts
    // as kLoaded.
    if (DGetUserKey(session.get(), id.data(), 0, &key.handle) != D_SUCCESS) continue;
    DWORD algorithm = 0;
    DWORD length = sizeof(algorithm);
    if (DGetKeyParam(key.handle, DKP_ALGID, reinterpret_cast<BYTE*>(&algorithm), &length, 0) != D_SUCCESS) continue;
    if (IsAsymPrivKey(algorithm) || IsAsymPubKey(algorithm)) {
      HsmKeyRecord record;
      record.name = name;
      record.algorithm = algorithm;
      DWORD exported = sizeof(record.public_key);
      // A key whose public part cannot be exported stays in the list with length 0.
      if (DExportKey(key.handle, nullptr, PUBLICKEY_BLOB, 0, record.public_key, &exported) != D_SUCCESS) exported = 0;
      record.public_key_length = exported;
      list->keys.push_back(record);
    } else if (algorithm == kCertificateAlgorithm && with_certificates) {
      HsmCertRecord record;
      // A failed read still adds a record, empty but named.
      if (DReadFile(session.get(), id.data(), ReadFileIntoRecord, &record) != D_SUCCESS) {
        record.bytes.clear();
        record.count = 0;
      }
      record.object_name = name;
      list->certificates.push_back(std::move(record));
    }
  }
  return KeyLoadResult::kLoaded;
}

void ReportKeyLoadResult(KeyLoadResult result) {
  // A failed listing shows no message here; only the result tells of it.
  if (result == KeyLoadResult::kNoSession)
    Ui().ShowMessage(Tr("Could not connect to HSM."), Tr("ERROR"), MessageKind::kInfo);
}

bool LoadHsmKeyCertPairs(HsmCertList* list, bool with_certificates, bool use_csp_credential) {
  const KeyLoadResult result = ReadHsmKeyCertPairs(list, with_certificates, use_csp_credential);
  ReportKeyLoadResult(result);
  return result == KeyLoadResult::kLoaded;
}

}  // namespace velkorcon
