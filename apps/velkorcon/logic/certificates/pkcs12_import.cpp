// SPDX-License-Identifier: Apache-2.0
#include "certificates/pkcs12_import.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "files/file_reader.h"
#include "helpers/vq_client_helper_holds.h"
#include "hsm/hsm_error.h"
#include "hsm/hsm_keys.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_work.h"
#include "stores/catalogue.h"
#include "stores/csp_config.h"
#include "stores/file_writes.h"
#include "velkor.h"
#include "vq_public_parts.h"

namespace velkorcon {
namespace {

// The size bound of the page's own reading of the file.
constexpr size_t kPfxFileLimit = size_t{16} << 20;

// What the import puts under its two names that is not secret, taken from
// the file: the private key's public half and the certificate's bytes.
// Either is empty when the file does not open here.
struct Pkcs12Made {
  std::vector<uint8_t> key_spki;
  std::vector<uint8_t> cert_der;
};

// Read before anything is sent: a file that cannot be read stops the
// import here, and what is compared after a failure is the file as it was
// when the import began, not as another program may have rewritten it.
// 0, or the reader's errno value.
int ReadPkcs12Made(const std::string& path, const std::string& password, Pkcs12Made* made) {
  std::string file;
  if (const int err = vq::platform::ReadWholeFile(path, kPfxFileLimit, &file); err != 0) return err;
  Pkcs12PublicParts(reinterpret_cast<const uint8_t*>(file.data()), file.size(), password.c_str(), &made->key_spki,
                    &made->cert_der);
  // The file holds the private key.
  explicit_bzero(file.data(), file.size());
  return 0;
}

// kMaybeRemoved: the removal's reply was lost, so the HSM may have acted.
enum class Found { kRemoved, kNotRemoved, kMaybeRemoved, kReplaced, kUnchecked };

struct TakeBack {
  Found found;
  int code;  // the failing read's or removal's code; 0 when none failed
};

// Removes `name` when it still holds `made` (a key's public half when
// `is_key`, else a certificate object's bytes). The read and the removal
// go on one session, so nothing waits between them but the HSM.
TakeBack RemoveIfStillMade(const std::string& name, bool is_key, const std::vector<uint8_t>& made) {
  if (made.empty()) return {Found::kUnchecked, 0};
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(true, session.out()); rv != D_SUCCESS) return {Found::kUnchecked, rv};
  // The read and the removal ask the HSM: off the window's thread.
  return RunHsmCall([&]() -> TakeBack {
    bool same = false;
    // The import makes a private key: a public-key object holding the same
    // key is another program's.
    const int read = is_key ? HoldsPublicKey(session.get(), name.c_str(), KeyObjectKind::kPrivateKey, made, &same)
                            : HoldsObjectBytes(session.get(), name.c_str(), made, &same);
    // An object the HSM cannot open is answered alike whether the name is
    // empty or the object only not opened: it may still be there.
    if (read != D_SUCCESS) return {Found::kUnchecked, read};
    if (!same) return {Found::kReplaced, 0};
    std::string id = name;
    const int removed = DRemoveObj(session.get(), id.data());
    if (removed == D_SUCCESS) return {Found::kRemoved, 0};
    return {ReplyMayBeLost(removed) ? Found::kMaybeRemoved : Found::kNotRemoved, removed};
  });
}

// The sentence for what the take-back found under `name`.
std::string TakeBackWords(const std::string& name, bool is_key, const TakeBack& result) {
  std::string text;
  switch (result.found) {
    case Found::kRemoved:
      text = is_key ? Tr("The key %s the import made first was removed.")
                    : Tr("The certificate object %s the import wrote was removed.");
      break;
    case Found::kNotRemoved:
      return FillIn(is_key ? Tr("The key %s the import made first stays on that HSM: it could not be removed: %s.")
                           : Tr("The certificate object %s the import wrote stays on that HSM: it could not be "
                                "removed: %s."),
                    {name, HsmErrorCause(result.code)});
    case Found::kMaybeRemoved:
      return FillIn(is_key ? Tr("The key %s the import made first may have been removed: the HSM's reply to its "
                                "removal was lost: %s. Look for it among the HSM's objects.")
                           : Tr("The certificate object %s the import wrote may have been removed: the HSM's reply "
                                "to its removal was lost: %s. Look for it among the HSM's objects."),
                    {name, HsmErrorCause(result.code)});
    case Found::kReplaced:
      text = is_key ? Tr("The key %s was not removed: another program has put its own object under that name on "
                         "that HSM since the import.")
                    : Tr("The certificate object %s was not removed: another program has put its own object under "
                         "that name on that HSM since the import.");
      break;
    case Found::kUnchecked:
      if (result.code == 0) {
        text = is_key ? Tr("The key %s stays on that HSM: what the file holds could not be read here to check that "
                           "it is still what the import made.")
                      : Tr("The certificate object %s stays on that HSM: what the file holds could not be read here "
                           "to check that it is still what the import wrote.");
        break;
      }
      return FillIn(is_key ? Tr("The key %s may still be on that HSM: it could not be read back to check that it "
                                "is still what the import made: %s.")
                           : Tr("The certificate object %s may still be on that HSM: it could not be read back to "
                                "check that it is still what the import wrote: %s."),
                    {name, HsmErrorCause(result.code)});
  }
  return FillIn(text, {name});
}

// The words of a failed import and of what it left: what it made is
// removed again while it still holds what the import put there.
std::string UndoFailedImport(const std::vector<std::string>& before, const std::string& key_name,
                             const std::string& object_name, int imported, Pkcs12ImportStep step,
                             const Pkcs12Made& made) {
  auto held = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  auto add = [](std::string* words, const std::string& sentence) { *words += (words->empty() ? "" : " ") + sentence; };
  const std::string host = GetCspHost();
  std::vector<std::string> after;
  const bool listed = ListHsmObjectNames(true, &after) == D_SUCCESS;
  // The step that failed is named from the import's own report: a key
  // import whose reply was lost leaves the key made, as a failed
  // certificate write does, so what the HSM holds cannot tell them apart.
  std::string lead;
  switch (step) {
    case Pkcs12ImportStep::kSession:
      lead = Tr("Importing '%s' to the HSM %s failed while opening a session with it: %s.");
      break;
    case Pkcs12ImportStep::kFile:
      lead = Tr("Importing '%s' to the HSM %s failed while reading its file: %s.");
      break;
    case Pkcs12ImportStep::kKey:
      lead = Tr("Importing '%s' to the HSM %s failed while importing its key: %s.");
      break;
    case Pkcs12ImportStep::kCertificate:
      lead = Tr("Importing '%s' to the HSM %s failed while writing its certificate: %s.");
      break;
    case Pkcs12ImportStep::kNone:
      lead = Tr("Importing '%s' to the HSM %s failed: %s.");
      break;
  }
  std::string words = FillIn(lead, {key_name, host, HsmErrorCause(imported)});
  // Only what a step that was sent could have made is looked for: an object
  // of the certificate's name that appeared after a failed key import is
  // not this import's to remove or to name.
  std::vector<std::string> sent;
  if (step == Pkcs12ImportStep::kKey || step == Pkcs12ImportStep::kCertificate || step == Pkcs12ImportStep::kNone)
    sent.push_back(key_name);
  if (step == Pkcs12ImportStep::kCertificate || step == Pkcs12ImportStep::kNone) sent.push_back(object_name);
  if (!listed) {
    std::string names;
    for (const std::string& name : sent)
      if (!held(before, name)) names += (names.empty() ? "" : ", ") + name;
    if (!names.empty()) {
      add(&words, FillIn(Tr("The HSM's objects could not be listed after the failure: what the import may have "
                            "made (%s) may be left on it."),
                         {names}));
    }
    return words;
  }
  bool made_any = false;
  // After a time-out the HSM may still write what the list does not show
  // yet: that is said, and nothing is removed on that guess.
  const bool late = OutcomeMayStillChange(imported);
  for (const std::string& name : sent) {
    const bool is_key = name == key_name;
    if (late && !held(before, name) && !held(after, name)) {
      made_any = true;
      add(&words, FillIn(is_key ? Tr("The HSM did not answer in time and may still be at work: the key %s may have "
                                     "been made on that HSM. Look for it among the HSM's objects.")
                                : Tr("The HSM did not answer in time and may still be at work: the certificate "
                                     "object %s may have been written on that HSM. Look for it among the HSM's "
                                     "objects."),
                         {name}));
      continue;
    }
    if (held(before, name) || !held(after, name)) continue;
    made_any = true;
    add(&words, TakeBackWords(name, is_key, RemoveIfStillMade(name, is_key, is_key ? made.key_spki : made.cert_der)));
  }
  if (!made_any) add(&words, Tr("Nothing of it was left on that HSM."));
  return words;
}

}  // namespace

std::string Pkcs12UnreadableWords(const std::string& path, const std::string& key_name, int error) {
  const std::string cause = error == EFBIG ? FileTooLargeText(path, "16 MiB") : FileReadFailureText(path, error);
  return FillIn(Tr("Importing '%s' to the HSM %s failed: %s Nothing was sent to the HSM."),
                {key_name, GetCspHost(), cause});
}

int ImportPkcs12OrTakeBack(const std::string& path, const std::string& password, const std::string& key_name,
                           const std::string& object_name, std::string* failure) {
  Pkcs12Made made;
  if (const int err = ReadPkcs12Made(path, password, &made); err != 0) {
    if (failure != nullptr) *failure = Pkcs12UnreadableWords(path, key_name, err);
    return D_FILE_ACCESS_ERROR;
  }
  // The library's import is two requests (the key, then the certificate
  // object) and keeps the key when the second fails: what the HSM held
  // before tells which objects a failed import made.
  std::vector<std::string> before;
  if (const int listed = ListHsmObjectNames(true, &before); listed != D_SUCCESS) {
    // Without the list a failed import could not be told from what was there:
    // nothing is sent.
    if (failure != nullptr) {
      *failure = FillIn(Tr("Importing '%s' to the HSM %s failed: its objects could not be listed before the "
                           "import: %s. Nothing was imported."),
                        {key_name, GetCspHost(), HsmErrorCause(listed)});
    }
    return listed;
  }
  // A quit asked while the HSM holds the import waits for its end (the
  // certificate step, or the take-back of a key left alone): the HSM would
  // otherwise keep a key without its certificate, and nothing would say so.
  ChangingOperationScope operation(
      FillIn(Tr("The import of \"%s\" to the HSM %s, as the key \"%s\" with its certificate \"%s\""),
             {path, GetCspHost(), key_name, object_name}),
      FillIn(Tr("the HSM may keep the key \"%s\" without its certificate \"%s\""), {key_name, object_name}));
  Pkcs12ImportStep failed_step = Pkcs12ImportStep::kNone;
  const int imported = ImportPkcs12ToHsm(path, password, key_name, object_name, &failed_step);
  if (imported == D_SUCCESS) {
    operation.SetOutcome(FillIn(Tr("The HSM %s took the key \"%s\" and its certificate \"%s\"."),
                                {GetCspHost(), key_name, object_name}));
    return D_SUCCESS;
  }
  // Only an object that still holds what the file held is taken back.
  const std::string words = UndoFailedImport(before, key_name, object_name, imported, failed_step, made);
  operation.SetOutcome(words);
  if (failure != nullptr) *failure = words;
  return imported;
}

}  // namespace velkorcon
