// SPDX-License-Identifier: Apache-2.0
// store_scale_bench - what a growing list costs: the known-HSMs check made
// on every full TLS handshake, and the credential-store look-up the
// PKCS#11 module makes at C_Initialize, with 100, 10,000 and 40,000 entries.
// It prints the client CPU (and, where the kernel lets a process count
// them, the user-space instructions) of one check, and that cost divided by
// the number of entries: a read that stays linear keeps the second figure
// flat as the list grows.
#include <linux/perf_event.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "stores/credential_store.h"
#include "files/known_hsms.h"
#include "vq_number.h"

namespace {

// Instructions in user space of this thread, or -1 where they cannot be counted.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof(attr);
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Start() {
    if (fd_ < 0) return;
    ::ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
    ::ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
  }
  long long Stop() {
    if (fd_ < 0) return -1;
    ::ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    long long n = 0;
    return ::read(fd_, &n, sizeof(n)) == static_cast<ssize_t>(sizeof(n)) ? n : -1;
  }

 private:
  int fd_ = -1;
};

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

std::string Fingerprint(int i) {
  char buf[200];
  std::snprintf(buf, sizeof(buf),
                "%02X:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:%02X:%02X:%02X",
                i & 0xFF, (i >> 8) & 0xFF, (i >> 16) & 0xFF, 0x5A);
  return buf;
}

std::string Peer(int i) {
  return "10." + std::to_string((i >> 16) & 0xFF) + "." + std::to_string((i >> 8) & 0xFF) + "." +
         std::to_string(i & 0xFF) + ":4433";
}

// The credential store's current form, each entry's checksum computed with
// zlib's CRC-32, apart from the store's own code.
bool WriteStore(const std::string& path, int entries) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "velkor-credentials 2\n";
  for (int i = 0; i < entries; ++i) {
    const std::string fields =
        Hex("target-" + std::to_string(i)) + " " + Hex("user" + std::to_string(i)) + " " + Hex("secret-of-" + std::to_string(i));
    char crc[9];
    std::snprintf(crc, sizeof(crc), "%08lx",
                  ::crc32(0L, reinterpret_cast<const Bytef*>(fields.data()), static_cast<uInt>(fields.size())));
    out << fields << " " << crc << "\n";
  }
  out << "end " << entries << "\n";
  out.close();
  ::chmod(path.c_str(), 0600);
  return !out.fail();
}

struct Cost {
  double cpu_us = 0;
  long long instructions = -1;
};

// The signals that end a run. They are held for the whole run and looked
// for between steps, so a run ended by one removes its folder first (a
// handler could not remove a tree safely) and then ends by that signal.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ};
std::string g_folder;

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

void RemoveFolder() {
  if (g_folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
  g_folder.clear();
}

// A list that could not be written whole is said, and the run ends without
// its folder.
bool Written(bool whole, const std::string& path) {
  if (whole) return true;
  std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
  RemoveFolder();
  return false;
}

void EndIfSignalled() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return;
  for (const int sig : kEndingSignals) {
    if (sigismember(&pending, sig) != 1) continue;
    RemoveFolder();
    std::fflush(stdout);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);  // delivered here, at its default: the run ends by it
    std::_Exit(128 + sig);  // a signal whose default is not to end (never the case above)
  }
}

// One check and one look-up, each a function of its own, so a profile
// counts what each costs from its callers (bench/store_scale_instructions.sh).
[[gnu::noinline]] bool KnownHsmsCheck(const std::string& known, const std::string& peer, const std::string& fp) {
  return vq::platform::KnownHsmCheckOrRecord(known, peer, fp).status == vq::platform::KnownHsmStatus::kMatch;
}

[[gnu::noinline]] bool CredentialLookup(const std::string& target) {
  vq::platform::StoredCredential cred;
  return vq::platform::CredStoreRead(target, &cred) == vq::platform::CredStatus::kOk;
}

template <typename Check>
Cost Measure(int rounds, Check check) {
  InstructionCounter counter;
  check();  // warm the page cache and the allocator
  EndIfSignalled();
  const double before = ThreadCpuSeconds();
  counter.Start();
  for (int r = 0; r < rounds; ++r) check();
  const long long instructions = counter.Stop();
  EndIfSignalled();  // not within the measured rounds: the look costs a system call
  Cost cost;
  cost.cpu_us = (ThreadCpuSeconds() - before) * 1e6 / rounds;
  cost.instructions = instructions < 0 ? -1 : instructions / rounds;
  return cost;
}

void Print(const char* what, int entries, const Cost& cost) {
  std::printf("%-22s entries=%6d  cpu_per_check_us=%10.1f  cpu_per_entry_ns=%7.1f", what, entries, cost.cpu_us,
              cost.cpu_us * 1000.0 / entries);
  if (cost.instructions >= 0)
    std::printf("  instr_per_check=%11lld  instr_per_entry=%6lld\n", cost.instructions, cost.instructions / entries);
  else
    std::printf("  instructions=n/a\n");
}

}  // namespace

// Arguments, when given, are the list sizes to run (for a run under
// callgrind, which counts instructions where the kernel does not).
int main(int argc, char** argv) {
  std::vector<int> sizes = {100, 10000, 40000};
  if (argc > 1) sizes.clear();
  for (int i = 1; i < argc; ++i) {
    int64_t n = 0;
    if (!vq::ParseNumber(argv[i], 1, 1000000, &n)) {
      std::fprintf(stderr, "usage: %s [entries...]\n", argv[0]);
      return 2;
    }
    sizes.push_back(static_cast<int>(n));
  }
  const sigset_t ending = EndingSignals();
  ::sigprocmask(SIG_BLOCK, &ending, nullptr);
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/vq-store-bench-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror(templ.c_str());
    return 1;
  }
  const std::string dir = templ;
  g_folder = dir;
  ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  std::error_code made;
  std::filesystem::create_directories(dir + "/config/velkor", made);
  if (made) {
    // A TMPDIR so long that the run's folder fits but the lists under it do not.
    std::fprintf(stderr, "%s/config/velkor: %s\n", dir.c_str(), made.message().c_str());
    RemoveFolder();
    return 1;
  }
  ::chmod((dir + "/config").c_str(), 0700);
  ::chmod((dir + "/config/velkor").c_str(), 0700);
  int failures = 0;
  for (const int entries : sizes) {
    const int rounds = entries <= 100 ? 4000 : entries <= 10000 ? 100 : 30;
    // The known-HSMs file: the HSM reached is the last line.
    const std::string known = dir + "/known_hsms";
    {
      std::ofstream out(known, std::ios::binary | std::ios::trunc);
      for (int i = 0; i < entries; ++i) out << Peer(i) << " " << Fingerprint(i) << "\n";
      out.close();
      if (!Written(!out.fail(), known)) return 1;
    }
    ::chmod(known.c_str(), 0600);
    EndIfSignalled();
    const std::string peer = Peer(entries - 1), fingerprint = Fingerprint(entries - 1);
    const Cost check = Measure(rounds, [&] {
      if (!KnownHsmsCheck(known, peer, fingerprint)) ++failures;
    });
    Print("known_hsms_check", entries, check);

    EndIfSignalled();
    if (!Written(WriteStore(vq::platform::CredentialStorePath(), entries), vq::platform::CredentialStorePath()))
      return 1;
    EndIfSignalled();
    const std::string target = "target-" + std::to_string(entries - 1);
    const Cost lookup = Measure(rounds, [&] {
      if (!CredentialLookup(target)) ++failures;
    });
    Print("credential_lookup", entries, lookup);
  }
  RemoveFolder();
  if (failures != 0) std::fprintf(stderr, "%d checks did not find their entry\n", failures);
  return failures == 0 ? 0 : 1;
}
