// SPDX-License-Identifier: Apache-2.0
#include "session/refusal_mark.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "log/p11_log.h"
#include "agent_socket.h"
#include "files/atomic_file.h"
#include "files/file_reader.h"
#include "vq_number.h"

namespace vp11 {
namespace {

constexpr size_t kMarkMaxBytes = 32;

std::string Hex(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// The folder exists (made here when missing) and is the user's own, 0700.
bool PrivateFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

std::string RefusalMarkFolder() { return vq::platform::RuntimeFolder() + "/velkor"; }

SharedRefusals::SharedRefusals(const std::string& user, const std::string& address) {
  const std::string runtime = vq::platform::RuntimeFolder();
  struct stat st {};
  if (::stat(runtime.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    P11_LOG_DEBUG("No private runtime folder for shared login refusals: %s", runtime.c_str());
    return;
  }
  const std::string folder = RefusalMarkFolder();
  if (!PrivateFolder(folder)) {
    P11_LOG_DEBUG("The folder for shared login refusals is not private: %s", folder.c_str());
    return;
  }
  path_ = folder + "/p11-refused-" + Hex(user) + "-" + Hex(address);
  if (lock_.Lock(path_, true) != 0) {
    P11_LOG_DEBUG("Could not lock the shared login refusals: %s", folder.c_str());
    return;
  }
  std::string text;
  const int err = vq::platform::ReadWholeFile(path_, kMarkMaxBytes, &text);
  int64_t value = 0;
  // Only a name with nothing behind it is "no refusal yet": a link that
  // names nothing cannot be written through either, and read as no file it
  // would leave every process counting alone.
  struct stat there {};
  if (err == ENOENT && ::lstat(path_.c_str(), &there) != 0 && errno == ENOENT) {
    count_ = 0;
  } else if (err == 0 && vq::ParseTrimmedNumber(text, 0, INT64_MAX - 1, &value)) {
    count_ = static_cast<uint64_t>(value);
  } else {
    // A damaged mark (text that is no count, a file too large or unreadable,
    // anything in its place that is no file) counts as a refusal no process
    // noted: presenting nothing is the safe side, and the next refusal
    // writes a sound count over a file. Ignoring it would leave every
    // process counting alone, each presenting once.
    P11_LOG_DEBUG("The shared login refusals are damaged (error %d): %s", err, path_.c_str());
    count_ = UINT32_MAX;
  }
  usable_ = true;
}

bool SharedRefusals::AddRefusal() {
  if (!usable_) return false;
  ++count_;
  if (vq::platform::WriteFileAtomically(path_, std::to_string(count_) + "\n", 0600)) return true;
  P11_LOG_DEBUG("Could not record a login refusal in %s (errno %d)", path_.c_str(), errno);
  return false;
}

}  // namespace vp11
