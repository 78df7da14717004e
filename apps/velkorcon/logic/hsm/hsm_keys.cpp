// SPDX-License-Identifier: Apache-2.0
#include "hsm/hsm_keys.h"

#include <wx/intl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "files/file_reader.h"
#include "hsm/busy_cursor.h"
#include "hsm/hsm_error.h"
#include "hsm/hsm_session.h"
#include "hsm/hsm_work.h"
#include "hsm/user_interaction.h"
#include "hsm/validators.h"
#include "vq_secure.h"

namespace velkorcon {
namespace {

// Wraps the HSM library's calls for keys, objects, random bytes, the log and the firmware pack.
// The usual path opens a stored session, copies the object name into a writable string and runs
// the library call through RunHsmCall; functions that change the HSM also hold a
// ChangingOperationScope, which is given the resulting code. Small owner structs free key handles
// and library buffers on each return path. The callbacks move data between the library and the
// strings, records and name lists passed to them as an untyped parameter, so the callback and the
// type behind that parameter must match.
constexpr DWORD kLogChunk = 0x100000;
constexpr const char* kUpdateTitle = wxTRANSLATE("Update Firmware");
constexpr const char* kUpdateQuestion = wxTRANSLATE("Warning!!!\n\nDo you really want update your firmware now?");
constexpr const char* kRebootQuestion = wxTRANSLATE(
    "Firmware was uploaded successfully.\nYou need to reboot to complete the process, do you want to reboot it now?");

// Owns one key handle until the end of its scope. Do not copy it: both copies would destroy the
// same handle.
struct KeyOwner {
  HKEYCTX handle = nullptr;
  ~KeyOwner() {
    if (handle != nullptr) DDestroyKey(&handle, 0);
  }
};

// Holds memory from DAlloc, or memory the library hands out, until the end of its scope. DFree
// also runs on the null of a buffer that was not filled. A copy would free the same memory twice.
struct LibraryBuffer {
  void* data = nullptr;
  ~LibraryBuffer() { DFree(data); }
};

// The algorithm of a named object, when it opens as a key.
bool ObjectAlgorithm(HSESSIONCTX session, const std::string& name, uint32_t* algorithm) {
  std::string id = name;
  KeyOwner key;
  // A false return leaves `*algorithm` as the caller set it; it is written only after both library
  // calls succeed.
  if (DGetUserKey(session, id.data(), 0, &key.handle) != D_SUCCESS) return false;
  DWORD alg = 0;
  DWORD len = sizeof(alg);
  if (DGetKeyParam(key.handle, DKP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0) != D_SUCCESS) return false;
  *algorithm = alg;
  return true;
}

int ListObjects(HSESSIONCTX session, std::vector<std::string>* list) {
  return DListObjs(session, CollectObjectName, list);
}

HsmCertRecord ReadRecord(HSESSIONCTX session, const std::string& name, int* rv) {
  HsmCertRecord record;
  std::string id = name;
  *rv = DReadFile(session, id.data(), ReadFileIntoRecord, &record);
  // Bytes that arrived before a failure are dropped, so a record holds a whole file or nothing.
  // The name is set either way and tells the caller which object the record stands for.
  if (*rv != D_SUCCESS) {
    record.bytes.clear();
    record.count = 0;
  }
  record.object_name = name;
  return record;
}

// Appends, so a file handed over in several pieces ends up joined in order.
int AppendText(BYTE* data, DWORD length, void* param, BOOL) {
  if (data != nullptr && length != 0) static_cast<std::string*>(param)->append(reinterpret_cast<char*>(data), length);
  return 0;
}

// The whole pack file in a library buffer; nothing when it cannot be read.
int ReadPack(const std::string& path, LibraryBuffer* buffer, DWORD* size) {
  // Only a regular file is read (a FIFO or a device is refused at once),
  // bounded by what the library's length can carry.
  std::string text;
  const int err = vq::platform::ReadWholeFile(path, UINT32_MAX, &text);
  // An empty file gets the same code as one that cannot be read. Whatever a failed read left in
  // the string is wiped first.
  if (err != 0 || text.empty()) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    return D_OPEN_FILE_FAILED;
  }
  buffer->data = DAlloc(static_cast<DWORD>(text.size()));
  int rv = D_SUCCESS;
  // There is no early return on this failure, because the wipe of `text` below has to run on both
  // branches.
  if (buffer->data == nullptr) {
    rv = D_MEMORY_ALLOC;
  } else {
    std::memcpy(buffer->data, text.data(), text.size());
    *size = static_cast<DWORD>(text.size());
  }
  // A pack may carry keys: the copy read here does not outlive the call.
  explicit_bzero(text.data(), text.size());
  return rv;
}

}  // namespace

// Copies each name to the end of the list and ignores the final call. Nothing is cleared here, so
// names already in the vector stay in front.
int CollectObjectName(char* name, void* list, BOOL final_call) {
  if (!final_call && name != nullptr) static_cast<std::vector<std::string>*>(list)->emplace_back(name);
  return 0;
}

int ReadFileIntoRecord(BYTE* data, DWORD length, void* param, BOOL) {
  auto* record = static_cast<HsmCertRecord*>(param);
  // Null data counts as an empty file, whatever length came with it; the pointer sum on the next
  // line would otherwise start from null. Each call replaces what the record held.
  if (data == nullptr) length = 0;
  record->bytes.assign(data, data + length);
  record->count = length;
  return 0;
}

// The whole record in one call; a record larger than the room offered is
// refused rather than written past the buffer.
int WriteFileFromRecord(BYTE* buffer, DWORD* length, void* param, BOOL* end) {
  const auto* record = static_cast<const HsmCertRecord*>(param);
  // The smaller of the stated count and the bytes held, so the copy cannot run past the vector: a
  // count of 10 over 4 bytes gives 4.
  const uint32_t count = std::min<uint32_t>(record->count, static_cast<uint32_t>(record->bytes.size()));
  // `*length` comes in as the room in the buffer and goes out as the bytes written.
  if (count > *length) return D_INVALID_DATA_LENGTH;
  if (count != 0) std::memcpy(buffer, record->bytes.data(), count);
  *length = count;
  *end = TRUE;
  return 0;
}

// Keeps its place in `view->offset` between calls. With 10 bytes to send and room for 4,
// successive calls give 4, 4, 2 and then 0. A view serves one write; sending it again needs the
// offset set back to 0.
int WriteFileFromView(BYTE* buffer, DWORD* length, void* param, BOOL*) {
  auto* view = static_cast<FileDataView*>(param);
  // The comparison comes before the subtraction because the values are unsigned: an offset past
  // the count would wrap to a huge remainder.
  const uint32_t left = view->offset < view->count ? view->count - view->offset : 0;
  const uint32_t n = std::min<uint32_t>(left, *length);
  if (n != 0) std::memcpy(buffer, view->data + view->offset, n);
  view->offset += n;
  *length = n;
  return 0;
}

int GenerateHsmKey(const std::string& name) {
  ScopedHsmSession session;
  // Returning here, before the scope below exists, means no changing operation is begun when no
  // session opened.
  if (const int rv = OpenStoredSession(true, session.out()); rv != D_SUCCESS) return rv;
  std::string id = name;
  ChangingOperationScope operation(FillIn(Tr(wxTRANSLATE("The generation of the key \"%s\" on the HSM")), {name}),
                                   FillIn(Tr(wxTRANSLATE("the HSM may keep the key \"%s\"")), {name}));
  // Every request of a page's operation goes off the window's thread.
  const int rv = RunHsmCall([&] {
    // Declared inside the call, so the new key's handle is destroyed before the session's own
    // scope ends.
    KeyOwner key;
    return DGenerateKey(session.get(), id.data(), ALG_RSA_2048, 0, &key.handle);
  });
  operation.SetOutcomeByCode(rv, FillIn(Tr(wxTRANSLATE("The HSM made the key \"%s\".")), {name}));
  return rv;
}

// Fills the whole buffer in one request, over a session with the console's login. On false the
// content of the buffer must not be used.
bool GetHsmRandom(uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr) return false;
  ScopedHsmSession session;
  if (OpenStoredSession(false, session.out()) != D_SUCCESS) return false;
  return RunHsmCall([&] { return DGetRandom(session.get(), buffer, length); }) == D_SUCCESS;
}

void RandomHex(std::string* out, size_t n) {
  if (out == nullptr) return;
  out->clear();
  // Checked before the array is filled: `bytes` has room for 15, and a larger `n` would write past
  // it.
  if (n > kRandomHexMaxBytes) return;
  uint8_t bytes[kRandomHexMaxBytes] = {};
  if (!GetHsmRandom(bytes, static_cast<uint32_t>(n))) return;
  *out = BytesToHex(bytes, n);
}

// Reports failure by its return value and then leaves `*out` untouched, unlike RandomHex, which
// empties the string.
bool RandomHex6(std::string* out) {
  if (out == nullptr) return false;
  uint8_t bytes[6] = {};
  if (!GetHsmRandom(bytes, sizeof(bytes))) return false;
  *out = BytesToHex(bytes, sizeof(bytes));
  return true;
}

bool HsmObjectExists(const std::string& name) {
  ScopedHsmSession session;
  // Without a session the name counts as taken, so the caller is not told that it is free.
  if (OpenStoredSession(false, session.out()) != D_SUCCESS) return true;
  std::vector<std::string> names;
  RunHsmCall([&] { return ListObjects(session.get(), &names); });
  // Compares whole names, case included.
  return std::find(names.begin(), names.end(), name) != names.end();
}

int ListHsmObjectNames(bool use_csp_credential, std::vector<std::string>* names) {
  if (names == nullptr) return D_INVALID_PARAM;
  // Emptied before the session is tried, so old names do not outlive a failed call.
  names->clear();
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(use_csp_credential, session.out()); rv != D_SUCCESS) return rv;
  return RunHsmCall([&] { return ListObjects(session.get(), names); });
}

// Appends to the list without clearing it. Objects that do not open as a key, or report another
// algorithm, are left out.
int ListHsmCertificateNames(std::vector<std::string>* list) {
  if (list == nullptr) return D_INVALID_PARAM;
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(false, session.out()); rv != D_SUCCESS) return rv;
  return RunHsmCall([&] {
    // Names go to a local vector first, so the caller's list stays unchanged when the listing
    // fails.
    std::vector<std::string> names;
    const int rv = ListObjects(session.get(), &names);
    if (rv != D_SUCCESS) return rv;
    for (const std::string& name : names) {
      uint32_t algorithm = 0;
      if (ObjectAlgorithm(session.get(), name, &algorithm) && algorithm == ALG_OBJ_X509) list->push_back(name);
    }
    return rv;
  });
}

int ListHsmRsaKeys(std::vector<std::string>* list) {
  if (list == nullptr) return D_INVALID_PARAM;
  BusyCursor busy;
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(false, session.out()); rv != D_SUCCESS) return rv;
  return RunHsmCall([&] {
    const int rv = ListObjects(session.get(), list);
    // Filters in place: the names that stay keep their order, and an object is dropped only when
    // its algorithm was read and is not RSA. The filter covers the whole vector, entries from
    // before the call included.
    list->erase(std::remove_if(list->begin(), list->end(),
                               [&session](const std::string& name) {
                                 uint32_t algorithm = 0;
                                 return ObjectAlgorithm(session.get(), name, &algorithm) &&
                                        !IsRsaAlgorithm(algorithm);
                               }),
                list->end());
    return rv;
  });
}

int ListHsmCertificateFiles(const std::vector<std::string>& names, std::vector<HsmCertRecord>* records) {
  if (records == nullptr) return D_INVALID_PARAM;
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(false, session.out()); rv != D_SUCCESS) return rv;
  return RunHsmCall([&] {
    int first = D_SUCCESS;
    for (const std::string& name : names) {
      int rv = D_SUCCESS;
      // One record is added per name, even after a failure, so the records line up with `names`.
      records->push_back(ReadRecord(session.get(), name, &rv));
      // Keeps the first failure while the loop goes on: with results of success, failure A,
      // failure B the call returns A.
      if (first == D_SUCCESS) first = rv;
    }
    return first;
  });
}

// Appends to the list's certificates and drops the code, so a caller sees a failed read only as an
// empty record, and a failed session as no new records.
void CollectHsmFileRecords(const std::vector<std::string>& names, HsmCertList* list) {
  if (list == nullptr) return;
  ListHsmCertificateFiles(names, &list->certificates);
}

int ImportPkcs12ToHsm(const std::string& path, const std::string& password, const std::string& key_name,
                      const std::string& cert_name, Pkcs12ImportStep* failed_step) {
  Pkcs12ImportStep ignored = Pkcs12ImportStep::kNone;
  // With a stand-by target in place, the code below can set the step without testing the pointer
  // each time.
  if (failed_step == nullptr) failed_step = &ignored;
  *failed_step = Pkcs12ImportStep::kNone;
  // Refused before any session opens. The step stays kNone, so a caller has to go by the returned
  // code and use the step only for its wording.
  if (path.empty() || key_name.empty() || cert_name.empty()) return D_ERR_UNKNOWN;
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(true, session.out()); rv != D_SUCCESS) {
    *failed_step = Pkcs12ImportStep::kSession;
    return rv;
  }
  // Zeroed so that the switch below does not read an indeterminate step if the call leaves the
  // report unfilled.
  IMPORT_P12_REPORT report{};
  ChangingOperationScope operation(
      FillIn(Tr(wxTRANSLATE("The import of \"%s\" to the HSM, as the key \"%s\" with its certificate \"%s\"")),
             {path, key_name, cert_name}),
      FillIn(Tr(wxTRANSLATE("the HSM may keep the key \"%s\" without its certificate \"%s\"")),
             {key_name, cert_name}));
  const int rv = RunHsmCall([&] {
    return DImportPKCS12Ex(session.get(), path.c_str(), password.c_str(), key_name.c_str(), 0, cert_name.c_str(),
                           &report);
  });
  switch (report.dwFailedStep) {
    case IMPORT_P12_STEP_DECODE: *failed_step = Pkcs12ImportStep::kFile; break;
    case IMPORT_P12_STEP_KEY: *failed_step = Pkcs12ImportStep::kKey; break;
    case IMPORT_P12_STEP_CERT: *failed_step = Pkcs12ImportStep::kCertificate; break;
    // A step with no counterpart leaves kNone, also when the code is a failure.
    default: break;
  }
  operation.SetOutcomeByCode(rv, FillIn(Tr(wxTRANSLATE("The HSM took the key \"%s\" and its certificate \"%s\".")),
                                        {key_name, cert_name}));
  return rv;
}

// Opens a session of its own with the provider's login, so WriteHsmFile can call it while its
// console session is still open.
int RemoveHsmObject(const std::string& name) {
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(true, session.out()); rv != D_SUCCESS) return rv;
  std::string id = name;
  ChangingOperationScope operation(
      FillIn(Tr(wxTRANSLATE("The removal of the object \"%s\" from the HSM")), {name}),
      FillIn(Tr(wxTRANSLATE("the object \"%s\" may be gone from the HSM, or still there")), {name}));
  const int rv = RunHsmCall([&] { return DRemoveObj(session.get(), id.data()); });
  operation.SetOutcomeByCode(rv, FillIn(Tr(wxTRANSLATE("The HSM removed the object \"%s\".")), {name}));
  return rv;
}

int WriteHsmFile(const std::string& name, const HsmCertRecord& record) {
  ScopedHsmSession session;
  if (const int rv = OpenStoredSession(false, session.out()); rv != D_SUCCESS) return rv;
  std::string id = name;
  // The callback's parameter is a non-const pointer, so the library gets a copy and the caller's
  // record stays const.
  HsmCertRecord copy = record;
  // The write, and the removal of an older object of that name before a
  // second write: a quit waits for both.
  ChangingOperationScope operation(
      FillIn(Tr(wxTRANSLATE("The writing of the object \"%s\" to the HSM")), {name}),
      FillIn(Tr(wxTRANSLATE("the HSM may hold the object \"%s\" as written, as it was, or not at all")), {name}));
  // Can run twice: WriteFileFromRecord keeps no position, so the second run sends the record from
  // its start again.
  auto write = [&] { return DWriteFile(session.get(), id.data(), copy.count, WriteFileFromRecord, &copy); };
  int rv = RunHsmCall(write);
  // Only a name already in use leads to the removal; any other code goes straight to the caller.
  if (rv == D_ERR_OBJ_ALREADY_EXISTS) {
    const int removed = RemoveHsmObject(name);
    if (removed != D_SUCCESS) {
      // The success text is empty because the code on this path is not D_SUCCESS.
      operation.SetOutcomeByCode(removed, std::string());
      return removed;
    }
    // The older object is gone by now, so a failure here can leave no object of that name.
    rv = RunHsmCall(write);
  }
  operation.SetOutcomeByCode(rv, FillIn(Tr(wxTRANSLATE("The HSM holds the object \"%s\" as written.")), {name}));
  return rv;
}

int ReadAdIntegrationFile(HSESSIONCTX session, std::string* text) {
  if (text == nullptr) return D_INVALID_PARAM;
  // One buffer per call, of whatever size the file has.
  std::string content;
  std::string id = kAdIntegrationFile;
  const int rv = RunHsmCall([&] { return DReadFile(session, id.data(), AppendText, &content); });
  // Going through c_str() ends the text at its first zero byte. Text that arrived before a failed
  // read is appended too, so the caller must check the code.
  text->append(content.c_str());
  return rv;
}

void AppendCerSuffix(const std::string& name, std::string* out) {
  if (out == nullptr) return;
  static constexpr char kSuffix[] = "_cer";
  // The size test comes first: for a name under 4 characters the subtraction would wrap and
  // compare() would throw. "abc" becomes "abc_cer", while "abc_cer" stays as it is.
  const bool has = name.size() >= 4 && name.compare(name.size() - 4, 4, kSuffix) == 0;
  *out = has ? name : name + kSuffix;
}

int DumpHsmLog(HSESSIONCTX session, std::FILE* file) {
  if (file == nullptr) return D_INVALID_PARAM;
  // The whole log, chunk by chunk, is read off the window's thread.
  return RunHsmCall([&] {
    HLOGCTX log = nullptr;
    // A log that cannot be opened gives -1, not the library's code; nothing needs closing yet.
    if (DGetHSMLogInit(session, 0, 0, &log, 0) != D_SUCCESS) return -1;
    LibraryBuffer chunk;
    chunk.data = DAlloc(kLogChunk);
    int rv = chunk.data == nullptr ? D_MEMORY_ALLOC : D_SUCCESS;
    while (rv == D_SUCCESS) {
      // Set anew on each pass, since the call replaces the room offered with the bytes delivered.
      DWORD length = kLogChunk;
      rv = DGetHSMLogCont(log, static_cast<BYTE*>(chunk.data), &length);
      // Success with a length of 0 marks the end of the log and leaves `rv` at D_SUCCESS.
      if (rv != D_SUCCESS || length == 0) break;
      // A chunk the file did not take is a failed copy, not a short log.
      if (std::fwrite(chunk.data, 1, length, file) != length) rv = D_FILE_ACCESS_ERROR;
    }
    // Reached on all paths after a successful open, a failed allocation included, so the log
    // context is closed each time.
    DGetHSMLogEnd(&log);
    return rv;
  });
}

std::string FirmwarePackPath() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  std::string folder;
  // Only an absolute path is taken; an unset, empty or relative value falls back to the home
  // folder. "/tmp/c" gives "/tmp/c/velkor/firmware.upack".
  if (cache != nullptr && cache[0] == '/') {
    folder = cache;
  } else {
    const char* home = std::getenv("HOME");
    folder = std::string(home != nullptr ? home : "") + "/.cache";
  }
  return folder + "/velkor/firmware.upack";
}

int UploadFirmwarePack(const std::string& address, const std::string& user, std::string_view password) {
  BusyCursor busy;
  LibraryBuffer pack;
  DWORD size = 0;
  if (const int rv = ReadPack(FirmwarePackPath(), &pack, &size); rv != D_SUCCESS) return rv;

  ScopedHsmSession session;
  if (const int rv = OpenHsmSession(address, user, password, session.out(), true, false); rv != D_SUCCESS) return rv;

  DWORD version = 0;
  LibraryBuffer description;
  LibraryBuffer signature;
  // Works on the bytes already in memory. The description and signature buffers it hands out
  // belong to the two LibraryBuffers, which free them on every return below.
  const int info = DUPackInfo(size, static_cast<BYTE*>(pack.data), &version,
                              reinterpret_cast<BYTE**>(&description.data), reinterpret_cast<BYTE**>(&signature.data));
  if (info != D_SUCCESS) return info;
  if (description.data != nullptr) {
    // The precision caps the output at the field's length, so a description that fills it needs no
    // terminating zero.
    std::printf("%.*s\n", static_cast<int>(UPACK_DESCRIPTION_LEN), static_cast<const char*>(description.data));
    std::fflush(stdout);
  }

  int answer = Ui().AskYesNo(Tr(kUpdateQuestion), Tr(kUpdateTitle)) ? kAnswerYes : kAnswerNo;
  if (answer == kAnswerYes) {
    int pushed = D_SUCCESS;
    {
      BusyCursor pushing;
      ChangingOperationScope operation(FillIn(Tr(wxTRANSLATE("The firmware update of the HSM %s")), {address}),
                                       Tr(wxTRANSLATE("the device may have the new firmware pack")));
      pushed = RunHsmCall([&] { return DUPackPush(session.get(), size, static_cast<BYTE*>(pack.data)); });
      operation.SetOutcomeByCode(pushed, FillIn(Tr(wxTRANSLATE("The HSM %s took the firmware pack.")), {address}));
    }
    if (pushed != D_SUCCESS && ReplyMayBeLost(pushed)) {
      // The device may have taken the pack before its reply was lost.
      Ui().ShowMessage(FillIn(Tr(wxTRANSLATE("The reply of the HSM %s to the firmware update was lost: the device "
                                             "may have the new firmware pack. Check its firmware version before "
                                             "sending the pack again.")),
                              {address}),
                       Tr(kUpdateTitle), MessageKind::kWarning);
    }
    // A failed push returns here, so no reboot is offered after it.
    if (pushed != D_SUCCESS) return pushed;
    // Only asks: the reboot is left to the caller, on kAnswerYes. kAnswerNo stands both for a pack
    // that was not sent and for one sent without a reboot.
    answer = Ui().AskYesNo(Tr(kRebootQuestion), Tr(kUpdateTitle)) ? kAnswerYes : kAnswerNo;
  }
  return answer;
}

}  // namespace velkorcon
