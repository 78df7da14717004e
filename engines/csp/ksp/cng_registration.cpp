// SPDX-License-Identifier: Apache-2.0
// cng_registration.cpp - the registration store: one file per provider (its
// registration record) and one per context function (the providers behind
// it, in priority order), each written whole through a temporary file so a
// reader never sees half of one.
#include "ksp/cng_registration.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/app_folders.h"
#include "files/atomic_file.h"
#include "files/file_reader.h"
#include "files/folder_lock.h"
#include "waits/bounded_wait.h"
#include "ksp/ksp_helper.h"
#include "ksp/ksp_provider.h"

namespace {

constexpr const char* kProviderName = "Velkor HSM Cryptographic Provider";
constexpr const char* kKeyStorageFunction = "KEY_STORAGE";
constexpr const char* kDefaultContext = "Default";
// A registration is a handful of short lines.
constexpr size_t kRegistrationLimit = 64 * 1024;
constexpr mode_t kEntryMode = 0644;  // read by every user's processes

std::string provider_file(const std::string& name) { return CngRegistryDir() + "/providers/" + name; }

std::string function_file(DWORD iface, const char* function) {
  char folder[16];
  std::snprintf(folder, sizeof(folder), "%08x", iface);
  return CngRegistryDir() + "/contexts/" + kDefaultContext + "/" + folder + "/" + function;
}

void log_store_line(const char* where, const char* message, const std::string& path, const std::string& cause) {
  LogCNG(Logger::kError, where, kKspSource, __LINE__, message, nullptr, Logger::kMid, 0, false,
         "path='%s' cause='%s'", path.c_str(), cause.c_str());
}

// The store is the machine's: a folder that cannot be made or read, or a
// looping link in it, is an answer of false, never an exception (the host
// is not ours to end), and a line in the log naming the path and the cause.
void log_store_failure(const char* where, const std::string& path, int err) {
  // A lock that ran out of its bound: another program holds the store.
  log_store_line(where, "Registration store not usable.", path,
                 err == ETIMEDOUT ? "another program holds the lock on this folder; gave up after " +
                                        std::to_string(vq::platform::kFolderLockWaitMs / 1000) + " s"
                                  : std::string(std::strerror(err)));
}

void log_left(const char* where, const std::string& path, const std::string& cause) {
  log_store_line(where, "Left in the registration store by a call that failed.", path, cause);
}

// Makes the folders missing on the way to `folder`, noting each one made.
// False with errno when one cannot be made or is not a folder.
bool make_folders(const std::string& folder, CngStoreChanges* changes) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (errno != ENOENT) return false;
  const size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_folders(folder.substr(0, slash), changes)) return false;
  if (::mkdir(folder.c_str(), 0755) == 0) {
    changes->FolderMade(folder);
    return true;
  }
  if (errno != EEXIST) return false;
  // Made by another process meanwhile: fine while it is a folder.
  if (::stat(folder.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  errno = ENOTDIR;
  return false;
}

// 1 when the path is there, 0 when it is not, -1 when that cannot be told
// (a looping link, a folder that cannot be searched), with *err the cause.
int path_state(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return 1;
  *err = errno;
  return errno == ENOENT ? 0 : -1;
}

// The function file as written, one entry per line with its own ending, so
// that a save keeps byte for byte every line it does not change.
bool read_lines(const char* where, const std::string& path, std::vector<std::string>* lines) {
  std::string text;
  if (const int err = vq::platform::ReadWholeFile(path, kRegistrationLimit, &text); err != 0) {
    log_store_line(where, "Registration store not usable.", path, vq::platform::ReadErrorText(err));
    return false;
  }
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    lines->push_back(text.substr(start, next - start));
    start = next;
  }
  return true;
}

// The provider a line of the function file names, as people write it by
// hand: a byte-order mark before the first line, CR LF endings, blanks or
// tabs around the name, the '=' and the line, any case in "provider".
// Empty for any other line (a blank, a comment, the priority).
std::string provider_named(const std::string& line, bool first) {
  std::string text = line;
  if (first && text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  auto trim = [](std::string value) {
    const char* blanks = " \t\r\n";
    const size_t from = value.find_first_not_of(blanks);
    if (from == std::string::npos) return std::string();
    return value.substr(from, value.find_last_not_of(blanks) - from + 1);
  };
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return "";
  std::string key = trim(text.substr(0, eq));
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key == "provider" ? trim(text.substr(eq + 1)) : "";
}

// The ending the file's lines use (CR LF when its first line has one).
std::string line_ending(const std::vector<std::string>& lines) {
  if (!lines.empty() && lines.front().size() >= 2 && lines.front().compare(lines.front().size() - 2, 2, "\r\n") == 0)
    return "\r\n";
  return "\n";
}

bool enum_registered_providers(const char* where, std::vector<std::string>* names) {
  const std::string dir = CngRegistryDir() + "/providers";
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) {
    if (errno == ENOENT) return true;
    log_store_failure(where, dir, errno);
    return false;
  }
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) {
      if (errno != 0) {
        log_store_failure(where, dir, errno);
        ok = false;
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name.find(".tmp.") != std::string::npos) continue;
    // A link that loops or leads nowhere is no registration.
    struct stat st {};
    if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names->push_back(name);
  }
  ::closedir(folder);
  return ok;
}

// 1 when the provider is among the registered providers, 0 when not, -1
// when they cannot be listed (logged).
int listed(const char* where) {
  std::vector<std::string> names;
  if (!enum_registered_providers(where, &names)) return -1;
  for (const std::string& name : names)
    if (name == kProviderName) return 1;
  return 0;
}

// Every call holds the store's lock for all its steps (register and
// unregister alone, is-registered shared with the other lookers): without
// it, an unregistration running between a registration's record and its
// function line leaves one without the other, and a registration that looks
// for its record after another call removed it takes its own back. The lock
// is on the store's folder, checked after it is taken to be the folder still
// at the store's path (a failed first registration removes the folder it
// made). 0, or the errno of the open or the lock: ETIMEDOUT when another
// process held the store past the folder-lock bound (its store work takes
// milliseconds, so such a holder is stopped or is not ours).
class StoreLock {
 public:
  int Lock(const std::string& folder, bool exclusive) {
    const vq::platform::Deadline give_up = vq::platform::Deadline::InMs(vq::platform::kFolderLockWaitMs);
    for (;;) {
      if (const int err = lock_.Open(folder); err != 0) return err;
      if (const int err = lock_.Take(exclusive, give_up.RemainingMs()); err != 0) return err;
      struct stat held {};
      struct stat now {};
      if (::fstat(lock_.fd(), &held) != 0) {
        const int err = errno;
        lock_.Unlock();
        return err;
      }
      if (::stat(folder.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) return 0;
      lock_.Unlock();  // removed or replaced while waiting: the store's folder is the one there now
    }
  }

 private:
  // The tree's one folder lock, so a forked child never keeps it.
  vq::platform::FolderLock lock_;
};

bool register_provider(const char* where, bool overwrite, CngStoreChanges* changes) {
  char text[256];
  std::snprintf(text, sizeof(text),
                "mode=user\nimage=voraxcsp.dll\ninterface=0x%08x\ninterface_flags=0x%08x\nfunction=%s\n",
                NCRYPT_KEY_STORAGE_INTERFACE, CRYPT_LOCAL, kKeyStorageFunction);
  const std::string path = provider_file(kProviderName);
  if (CngStoreWrite(where, path, text, !overwrite, changes)) return true;
  if (errno == EEXIST && !overwrite)
    log_store_line(where, "Provider already registered; kept, as no overwrite was asked.", path, "File exists");
  return false;
}

bool add_context_function(const char* where, DWORD iface, const char* function, DWORD priority,
                          CngStoreChanges* changes) {
  const std::string path = function_file(iface, function);
  int err = 0;
  const int state = path_state(path, &err);
  if (state < 0) log_store_failure(where, path, err);
  if (state != 0) return state == 1;
  char text[64];
  std::snprintf(text, sizeof(text), "priority=0x%08x\n", priority);
  // One made by another process meanwhile is as good as this one.
  return CngStoreWrite(where, path, text, true, changes) || path_state(path, &err) == 1;
}

bool add_context_function_provider(const char* where, DWORD iface, const char* function, const char* provider,
                                   DWORD priority, CngStoreChanges* changes) {
  const std::string path = function_file(iface, function);
  std::vector<std::string> lines;
  if (!read_lines(where, path, &lines)) return false;
  for (size_t i = 0; i < lines.size(); ++i)
    if (provider_named(lines[i], i == 0) == provider) return true;
  const std::string ending = line_ending(lines);
  // A last line without its ending gets one before a line follows it.
  if (!lines.empty() && lines.back().back() != '\n') lines.back() += ending;
  const std::string entry = std::string("provider=") + provider + ending;
  // Bottom priority goes last; anything else goes in front of the list.
  size_t at = lines.size();
  if (priority != CRYPT_PRIORITY_BOTTOM) {
    for (size_t i = 0; i < lines.size() && at == lines.size(); ++i)
      if (!provider_named(lines[i], i == 0).empty()) at = i;
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
  std::string text;
  for (const std::string& line : lines) text += line;
  return CngStoreWrite(where, path, text, false, changes);
}

bool remove_context_function_provider(const char* where, DWORD iface, const char* function, const char* provider,
                                      CngStoreChanges* changes) {
  const std::string path = function_file(iface, function);
  std::vector<std::string> lines;
  // A registration cut before it made the function file (the first one on
  // this machine) has no line to remove either.
  int err = 0;
  if (path_state(path, &err) == 0) {
    log_store_line(where, "Provider not listed for its context function; its record alone is removed.", path,
                   std::strerror(err));
    return true;
  }
  if (!read_lines(where, path, &lines)) return false;
  std::string text;
  bool found = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (provider_named(lines[i], i == 0) == provider) {
      found = true;
      // A mark that began the file stays with the file.
      if (i == 0 && lines[i].rfind("\xEF\xBB\xBF", 0) == 0) text += "\xEF\xBB\xBF";
      continue;
    }
    text += lines[i];
  }
  if (!found) {
    // A registration cut between its record and its function line (a
    // process killed there): the record alone goes, so the provider can
    // still be unregistered.
    log_store_line(where, "Provider not listed for its context function; its record alone is removed.", path,
                   "not listed");
    return true;
  }
  return CngStoreWrite(where, path, text, false, changes);
}

}  // namespace

void CngStoreChanges::FolderMade(const std::string& path) {
  Change change;
  change.folder = true;
  change.path = path;
  changes_.push_back(std::move(change));
}

CngStoreChanges::~CngStoreChanges() { Forget(); }

void CngStoreChanges::Forget() {
  for (const Change& change : changes_)
    if (change.held >= 0) ::close(change.held);
  changes_.clear();
}

void CngStoreChanges::FileWritten(const std::string& path, bool existed, bool before_known,
                                  const std::string& before, mode_t before_mode, const std::string& written,
                                  int held) {
  Change change;
  change.path = path;
  change.existed = existed;
  change.before_known = before_known;
  change.before = before;
  change.before_mode = before_mode & 07777;
  change.written = written;
  change.held = held;
  changes_.push_back(std::move(change));
}

void CngStoreChanges::TakeBack(const char* where) {
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    const Change& change = *it;
    if (change.folder) {
      // Only while empty: anything put in it since is not this call's.
      // by-hand: cng-take-back-folder
      if (::rmdir(change.path.c_str()) != 0 && errno != ENOENT) log_left(where, change.path, std::strerror(errno));
      continue;
    }
    struct stat now {};
    if (::stat(change.path.c_str(), &now) != 0) {
      // Gone already: nothing of this call's is left to take back.
      if (errno != ENOENT) log_left(where, change.path, std::strerror(errno));
      continue;
    }
    constexpr const char* kChanged = "changed by another program since this call wrote it; left as it is";
    struct stat ours {};
    if (::fstat(change.held, &ours) != 0 || now.st_dev != ours.st_dev || now.st_ino != ours.st_ino) {
      log_left(where, change.path, kChanged);
      continue;
    }
    std::string text;
    if (const int read = vq::platform::ReadWholeFile(change.path, kRegistrationLimit, &text); read != 0) {
      log_left(where, change.path, vq::platform::ReadErrorText(read));
      continue;
    }
    if (text != change.written) {
      log_left(where, change.path, kChanged);
      continue;
    }
    int err = 0;
    if (!change.existed) {
      err = vq::platform::RemoveFile(change.path);
    } else if (!change.before_known) {
      log_left(where, change.path, "what it held before could not be read, so it cannot be put back");
      continue;
    } else if (change.before != change.written || change.before_mode != kEntryMode) {
      if (!vq::platform::WriteFileAtomically(change.path, change.before, change.before_mode)) err = errno;
    }
    if (err != 0) log_left(where, change.path, std::strerror(err));
  }
  Forget();
}

bool CngStoreWrite(const char* where, const std::string& path, const std::string& text, bool exclusive,
                   CngStoreChanges* changes) {
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_folders(path.substr(0, slash), changes)) {
    const int err = errno;
    log_store_failure(where, path.substr(0, slash), err);
    errno = err;
    return false;
  }
  // What is there now, to be put back if a later step of the call fails.
  bool existed = false;
  bool before_known = false;
  std::string before;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    existed = true;
    before_known = vq::platform::ReadWholeFile(path, kRegistrationLimit, &before) == 0;
  }
  vq::platform::AtomicFileWriter writer;
  int err = writer.Open(path, kEntryMode, exclusive, vq::platform::Links::kFollowOwn);
  if (err == 0) err = writer.Write(text.data(), text.size());
  // The temporary file is the one the rename puts in place: held open, it
  // tells later whether the entry is still this call's.
  int held = -1;
  if (err == 0) {
    held = ::open(writer.temp_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0) err = errno;
  }
  if (err == 0) {
    err = writer.Commit();
  } else {
    writer.Abandon();
  }
  if (err != 0) {
    if (held >= 0) ::close(held);
    if (!(exclusive && err == EEXIST)) log_store_failure(where, path, err);
    errno = err;
    return false;
  }
  changes->FileWritten(path, existed, before_known, before, old.st_mode, text, held);
  // The registration is in place and counts as made; that it may be gone
  // after a crash is the log's to hear (no one else is there to tell).
  if (writer.folder_sync_error() != 0) {
    log_store_line(where, "Registration written, but its folder could not be synced.", path,
                   std::strerror(writer.folder_sync_error()));
  }
  return true;
}

std::string CngRegistryDir() {
  const char* dir = std::getenv("HSM_CNG_REGISTRY_DIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return vq::platform::MachineAppDataPath() + "/" + kCspAppFolder + "/cng";
}

bool RegisterVelkorCNGProvider(bool overwrite) {
  static const char* kFunc = "RegisterVelkorCNGProvider";
  OpenCNGLog();
  CngStoreChanges changes;
  const std::string store = CngRegistryDir();
  StoreLock lock;
  if (!make_folders(store, &changes)) {
    log_store_failure(kFunc, store, errno);
    changes.TakeBack(kFunc);
    return false;
  }
  if (const int err = lock.Lock(store, true); err != 0) {
    log_store_failure(kFunc, store, err);
    changes.TakeBack(kFunc);
    return false;
  }
  bool made = register_provider(kFunc, overwrite, &changes);
  // "Is registered" must find what this call says it registered.
  if (const int found = made ? listed(kFunc) : 1; found != 1) {
    log_store_line(kFunc, "Registration record written but not found among the registered providers.",
                   provider_file(kProviderName),
                   found < 0 ? "the providers folder cannot be listed" : "not among the names listed");
    made = false;
  }
  made = made &&
         add_context_function(kFunc, NCRYPT_KEY_STORAGE_INTERFACE, kKeyStorageFunction, CRYPT_PRIORITY_BOTTOM,
                              &changes) &&
         add_context_function_provider(kFunc, NCRYPT_KEY_STORAGE_INTERFACE, kKeyStorageFunction, kProviderName,
                                       CRYPT_PRIORITY_BOTTOM, &changes);
  if (!made) changes.TakeBack(kFunc);
  return made;
}

bool UnRegisterVelkorCNGProvider() {
  static const char* kFunc = "UnRegisterVelkorCNGProvider";
  OpenCNGLog();
  StoreLock lock;
  if (const int locked = lock.Lock(CngRegistryDir(), true); locked != 0) {
    // No store folder: nothing is registered.
    if (locked != ENOENT) log_store_failure(kFunc, CngRegistryDir(), locked);
    return false;
  }
  // Only a registration that is there is taken away; without its record
  // nothing is touched.
  const std::string record = provider_file(kProviderName);
  int err = 0;
  const int state = path_state(record, &err);
  if (state < 0) log_store_failure(kFunc, record, err);
  if (state != 1) return false;
  CngStoreChanges changes;
  if (!remove_context_function_provider(kFunc, NCRYPT_KEY_STORAGE_INTERFACE, kKeyStorageFunction, kProviderName,
                                        &changes))
    return false;
  if (const int removed = vq::platform::RemoveFile(record); removed != 0) {
    log_store_failure(kFunc, record, removed);
    changes.TakeBack(kFunc);
    return false;
  }
  return true;
}

bool IsVelkorProviderRegistered() {
  static const char* kFunc = "IsVelkorProviderRegistered";
  OpenCNGLog();
  // Not while a registration is half made. A store folder this user may
  // search but not open is still listed, without the lock.
  StoreLock lock;
  // Held past the bound by another program: that is logged, and the store
  // is listed as it is, as for a folder that cannot be opened.
  const int locked = lock.Lock(CngRegistryDir(), false);
  if (locked == ENOENT) return false;
  if (locked == ETIMEDOUT) log_store_failure(kFunc, CngRegistryDir(), locked);
  return listed(kFunc) == 1;
}

extern "C" {

// No exception leaves the provider: the host gets false.
bool DRegisterCNGProvider(bool overwrite) {
  try {
    return RegisterVelkorCNGProvider(overwrite);
  } catch (...) {
    return false;
  }
}
bool DRegisterCNGProviderOverwrite() { return DRegisterCNGProvider(true); }
bool DUnregisterCNGProvider() {
  try {
    return UnRegisterVelkorCNGProvider();
  } catch (...) {
    return false;
  }
}
bool DIsRegisteredCNGProvider() {
  try {
    return IsVelkorProviderRegistered();
  } catch (...) {
    return false;
  }
}

}  // extern "C"
