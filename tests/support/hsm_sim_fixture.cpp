// SPDX-License-Identifier: Apache-2.0
#include "hsm_sim_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include "test_paths.h"

// Runs a simulated HSM as a child Python process and steers it with JSON lines over a Unix socket.
// Start prepares the certificates when TLS is on, makes a temporary folder for the socket, forks
// the simulator and reads its READY line from a pipe, which gives the address and port that tests
// connect to. Control opens a new connection for each command, and the shorthands build the JSON
// for it. Stop ends the child, closes the pipe and removes the folder, and the destructor calls
// it. The simulators of one process share one set of certificates.
extern char** environ;

namespace vq_test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
// A simulator that dies ends its output at once, so only a live but slow one
// waits this long: a loaded machine can take well over 15 s to start Python.
constexpr int kReadyTimeoutMs = 120000;
constexpr int kStopTimeoutMs = 5000;
// Limits each recv in Control, in seconds. A Wait whose timeout_ms is longer than this can fail
// here before the simulator answers.
constexpr int kControlTimeoutS = 70;

// mkdtemp replaces the six X's in place, so the template needs a writable, null-terminated copy.
// The caller has to remove the folder.
std::string MakeTempDirIn(const std::string& base, const char* prefix) {
  std::string templ = base + "/" + prefix + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  return buf.data();
}

std::string MakeTempDir(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The control socket lives below this folder, so a very long
  // TMPDIR makes its path too long for Control.
  return MakeTempDirIn(base && *base ? base : "/tmp", prefix);
}

// Runs a program found on PATH with its output discarded; returns its exit status.
int RunQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; without the retry, status would be read before the child has
  // ended.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // -1 covers a child ended by a signal as well as a failed spawn, so callers can rely only on 0
  // meaning success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  if (RunQuiet(args) != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error("command failed: " + line);
  }
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// -nodes leaves the key files unencrypted, so no command or simulator stops to ask for a
// passphrase.
const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes"};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Makes a key and a request, then signs the request with the CA, so ca.crt and ca.key must already
// be in pki.dir. The extensions are given at the signing step through a file, because x509 -req
// does not take them from the request by default. Each certificate of the CA needs a serial of its
// own.
void SignedCert(const HsmSimPki& pki, const std::string& name, const std::string& subject,
                const std::string& extensions, int serial) {
  const std::string base = pki.dir + "/" + name;
  WriteText(base + ".ext", extensions);
  Openssl(Concat({"req", "-new"}, Concat(kEcKey, {"-keyout", base + ".key", "-out", base + ".csr",
                                                  "-subj", subject})));
  Openssl({"x509", "-req", "-in", base + ".csr", "-CA", pki.ca_cert, "-CAkey", pki.dir + "/ca.key",
           "-set_serial", std::to_string(serial), "-days", "3650", "-extfile", base + ".ext", "-out",
           base + ".crt"});
  std::filesystem::remove(base + ".csr");
  std::filesystem::remove(base + ".ext");
}

// The file names of a PKI kept in dir.
HsmSimPki PkiIn(const std::string& dir) {
  HsmSimPki pki;
  pki.dir = dir;
  pki.ca_cert = pki.dir + "/ca.crt";
  pki.server_cert = pki.dir + "/server.crt";
  pki.server_cert_der = pki.dir + "/server.der";
  pki.server_key = pki.dir + "/server.key";
  pki.client_cert = pki.dir + "/client.crt";
  pki.client_key = pki.dir + "/client.key";
  pki.other_cert = pki.dir + "/other.crt";
  pki.other_key = pki.dir + "/other.key";
  return pki;
}

// ca.key is left out because it is needed only while the certificates are being made. With the
// error_code overload, a missing file or folder gives false instead of an exception.
bool PkiComplete(const HsmSimPki& pki) {
  std::error_code ec;
  for (const std::string* file : {&pki.ca_cert, &pki.server_cert, &pki.server_cert_der, &pki.server_key,
                                  &pki.client_cert, &pki.client_key, &pki.other_cert, &pki.other_key}) {
    if (!std::filesystem::is_regular_file(*file, ec)) return false;
  }
  return true;
}

// The CA comes first, as both SignedCert calls sign with its key, and the DER copy needs the
// finished server certificate.
HsmSimPki MakePki(const std::string& dir) {
  HsmSimPki pki = PkiIn(dir);
  Openssl(Concat({"req", "-x509"}, Concat(kEcKey, {"-keyout", pki.dir + "/ca.key", "-out", pki.ca_cert,
                                                   "-days", "3650", "-subj", "/CN=hsm-sim test CA",
                                                   "-addext", "basicConstraints=critical,CA:TRUE",
                                                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"})));
  SignedCert(pki, "server", "/CN=hsm-sim server",
             "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n",
             2);
  SignedCert(pki, "client", "/CN=hsm-sim client",
             "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=clientAuth\n",
             3);
  Openssl({"x509", "-in", pki.server_cert, "-outform", "DER", "-out", pki.server_cert_der});
  Openssl(Concat({"req", "-x509"}, Concat(kEcKey, {"-keyout", pki.other_key, "-out", pki.other_cert,
                                                   "-days", "3650", "-subj", "/CN=hsm-sim unrelated"})));
  return pki;
}

// Every test process of a build tree uses one PKI, made by the first that
// needs it into <build>/test-pki: made in a folder of its own beside it and
// renamed into place, so processes starting together take whichever came
// first, and a folder is never seen half made. The tests only read it.
// Where it cannot be shared, the process makes one of its own.
HsmSimPki SharedPki(bool* own) {
  *own = false;
  const std::string build = BinaryDir();
  const HsmSimPki shared = PkiIn(build + "/test-pki");
  if (PkiComplete(shared)) return shared;
  std::error_code ec;
  if (std::filesystem::is_directory(build, ec)) {
    const std::string fresh = MakeTempDirIn(build, "test-pki-new-");
    MakePki(fresh);
    // A rename cannot replace a folder that has files in it, so when another process was first
    // this fails, and the copy made here is dropped for the one in place. The result is shared,
    // not what MakePki returned, since those paths name the folder before its rename.
    if (std::rename(fresh.c_str(), shared.dir.c_str()) == 0) return shared;
    std::filesystem::remove_all(fresh, ec);
    if (PkiComplete(shared)) return shared;
  }
  *own = true;
  // Reached when there is no build folder or no complete PKI could be put there. *own is already
  // true, so PkiHolder removes this folder at exit.
  return MakePki(MakeTempDir("vq-hsm-pki-"));
}

// Holds the process's PKI; one made for this process alone is removed at exit.
struct PkiHolder {
  HsmSimPki pki;
  bool own = false;
  ~PkiHolder() {
    std::error_code ec;
    // dir is still empty if SharedPki threw after setting own, and then there is no path to
    // remove.
    if (own && !pki.dir.empty()) std::filesystem::remove_all(pki.dir, ec);
  }
};

// Has the form of a simulator refusal, so IsOk gives false for it too. The text is not escaped and
// must hold no quotes or backslashes; the callers pass fixed strings.
std::string ErrorAnswer(const std::string& text) {
  return "{\"ok\": false, \"error\": \"" + text + "\"}";
}

// Escapes quotes and backslashes only, so a"b becomes "a\"b". Control characters pass through
// unchanged and are not valid inside a JSON string, so text must not hold them.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Every test process records the HSMs it meets in a known-HSMs file of its
// own, never in the user's: simulators come and go on reused addresses and
// ports with certificates of their own.
struct KnownHsmsFile {
  std::string dir;
  KnownHsmsFile() {
    // A file chosen by the caller's environment wins; dir then stays empty and the destructor
    // removes nothing.
    if (std::getenv("HSM_KNOWN_HSMS") != nullptr) return;
    char templ[] = "/tmp/vq-known-hsms-XXXXXX";
    if (mkdtemp(templ) == nullptr) return;
    dir = templ;
    setenv("HSM_KNOWN_HSMS", (dir + "/known_hsms").c_str(), 0);
  }
  ~KnownHsmsFile() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};
// Being a static object, it sets the variable before main runs any test and removes the folder at
// exit.
const KnownHsmsFile g_known_hsms_file;

}  // namespace

const HsmSimPki& TestPki() {
  static PkiHolder holder;
  static std::once_flag once;
  // If SharedPki throws, call_once leaves the flag unset, so the next caller tries again.
  std::call_once(once, [] { holder.pki = SharedPki(&holder.own); });
  return holder.pki;
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string LoopbackAddr() {
  // 127.A.B.C with A.B from the process id and C counting up: processes run
  // side by side never share an address, and a busy port does not matter as
  // every simulator asks for a free one.
  static std::atomic<unsigned> next{0};
  const unsigned pid = static_cast<unsigned>(getpid());
  const unsigned n = next.fetch_add(1);
  return "127." + std::to_string(100 + (pid / 250) % 150) + "." + std::to_string(pid % 250 + 1) + "." +
         std::to_string(n % 250 + 2);
}

HsmSim::HsmSim(HsmSimOptions options) : options_(std::move(options)) {
  if (options_.addr.empty()) options_.addr = LoopbackAddr();
  // Lets addr() answer before Start; ReadReadyLine later replaces it with the address the
  // simulator reports.
  addr_ = options_.addr;
}

HsmSim::~HsmSim() { Stop(); }

bool HsmSim::Start() {
  if (running()) return true;
  try {
    // Called here for its exceptions, so that an openssl failure ends up in error(); the call
    // further down then finds the PKI ready.
    if (options_.tls) TestPki();
    tmp_dir_ = MakeTempDir("vq-hsm-sim-");
  } catch (const std::exception& e) {
    error_ = e.what();
    return false;
  }
  control_path_ = tmp_dir_ + "/control.sock";

  std::vector<std::string> args = {kPython, "-X", PythonCacheOption(), "-m", "hsm_sim", "--addr", options_.addr,
                                   "--port", std::to_string(options_.port), "--control", control_path_};
  if (options_.tls) {
    const HsmSimPki& pki = TestPki();
    args.insert(args.end(), {"--tls-cert", pki.server_cert, "--tls-key", pki.server_key});
    if (options_.client_ca) args.insert(args.end(), {"--client-ca", pki.ca_cert});
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  std::vector<char*> argv;
  // These pointers lead into args, which must not change from here until the exec. All of this is
  // built before the fork because the child may not allocate memory.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // python -m also looks for modules in the current folder, which is why the child changes to this
  // one before the exec.
  const std::string workdir = std::string(vq_test::SourceDir()) + "/tests/hsm_sim";

  int fds[2];
  // Close-on-exec keeps both ends out of other programs the tests start. A stray copy of the write
  // end would hide the end of the simulator's output.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe2 failed";
    return false;
  }
  int log_fd = -1;
  if (!options_.log_path.empty()) {
    log_fd = open(options_.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
      error_ = "cannot open " + options_.log_path;
      close(fds[0]);
      close(fds[1]);
      return false;
    }
  }
  // Taken before the fork so the child can notice a parent that died before prctl took effect,
  // when no death signal would come. Linux ties that signal to the thread that forked, so the
  // thread calling Start must outlive the use of the simulator.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec. A test binary that
    // dies (a sanitizer abort, a crash) takes its simulator with it: an
    // orphaned simulator would hold the test's output open and stall ctest.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
    if (chdir(workdir.c_str()) != 0) _exit(126);
    // Copies made by dup2 do not have the close-on-exec flag, so they survive the exec while the
    // original descriptors close.
    dup2(fds[1], STDOUT_FILENO);
    if (log_fd >= 0) dup2(log_fd, STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    execv(kPython, argv.data());
    // _exit skips the static destructors; a plain exit would run them in the child and delete the
    // known-HSMs folder the parent still uses.
    _exit(127);
  }
  // While the parent held a write end, the read could not see the end of output, and a dead
  // simulator would cost the whole ready timeout.
  close(fds[1]);
  if (log_fd >= 0) close(log_fd);
  if (pid < 0) {
    close(fds[0]);
    error_ = "fork failed";
    return false;
  }
  // Set before the wait for READY, so that Stop can end and reap a simulator that never gets
  // ready.
  pid_ = pid;
  stdout_fd_ = fds[0];
  if (!ReadReadyLine()) {
    std::string why = error_;
    Stop();
    error_ = why;
    return false;
  }
  return true;
}

bool HsmSim::ReadReadyLine() {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  while (line.find('\n') == std::string::npos) {
    // Worked out anew each round, so interrupted calls and partial reads do not extend the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{stdout_fd_, POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[256];
    ssize_t got = read(stdout_fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.append(buf, static_cast<size_t>(got));
  }
  std::istringstream in(line);
  std::string word, addr;
  int port = 0;
  if (!(in >> word >> addr >> port) || word != "READY" || port <= 0) {
    error_ = "simulator did not get ready (output: \"" + line + "\")";
    return false;
  }
  addr_ = addr;
  port_ = port;
  return true;
}

// Each resource is checked by itself, so a second call does nothing and a Start that failed before
// the fork still gets its folder removed.
int HsmSim::Stop() {
  int result = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
    pid_t done = 0;
    // waitpid gives 0 while the child runs, so done is still 0 after the loop only when the time
    // ran out.
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      kill(pid_, SIGKILL);
      // This wait may block, because a process cannot ignore SIGKILL, and it leaves no zombie
      // behind.
      waitpid(pid_, &status, 0);
    }
    result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    close(stdout_fd_);
    stdout_fd_ = -1;
  }
  if (!tmp_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tmp_dir_, ec);
    tmp_dir_.clear();
  }
  return result;
}

std::string HsmSim::Control(const std::string& json_command) {
  if (!running()) return ErrorAnswer("simulator not running");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrorAnswer("socket failed");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path must also hold the closing null, so a path of exactly its size is already too long.
  if (control_path_.size() >= sizeof sa.sun_path) {
    close(fd);
    return ErrorAnswer("control path too long");
  }
  std::memcpy(sa.sun_path, control_path_.c_str(), control_path_.size() + 1);
  timeval tv{kControlTimeoutS, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return ErrorAnswer("cannot reach the control socket");
  }
  std::string line = json_command + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would kill the test binary.
    ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return ErrorAnswer("control send failed");
    }
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  while (answer.find('\n') == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A time-out, an error and a closed connection all end the loop; without a line end, the
    // partial answer is dropped for an error text.
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto end = answer.find('\n');
  if (end == std::string::npos) return ErrorAnswer("no answer from the control socket");
  return answer.substr(0, end);
}

// Compares text and does not parse: "ok" must come first with exactly this spacing, so {"ok":true}
// would count as a refusal.
bool HsmSim::IsOk(const std::string& answer) { return answer.rfind("{\"ok\": true", 0) == 0; }

// action_json goes into the array as it is, so it must already be valid JSON.
bool HsmSim::Script(const std::string& action_json) {
  return IsOk(Control("{\"cmd\": \"script\", \"actions\": [" + action_json + "]}"));
}

bool HsmSim::ConnectFault(const std::string& action_json) {
  return IsOk(Control("{\"cmd\": \"connect_fault\", \"actions\": [" + action_json + "]}"));
}

bool HsmSim::Listen(bool enabled) {
  return IsOk(Control(std::string("{\"cmd\": \"listen\", \"enabled\": ") + (enabled ? "true" : "false") + "}"));
}

bool HsmSim::Clear() { return IsOk(Control("{\"cmd\": \"clear\"}")); }

bool HsmSim::Wait(const std::string& event, int count, int timeout_ms) {
  std::string answer = Control("{\"cmd\": \"wait\", \"event\": " + Quote(event) + ", \"count\": " +
                               (count < 0 ? std::string("null") : std::to_string(count)) +
                               ", \"timeout_ms\": " + std::to_string(timeout_ms) + "}");
  // An accepted command is not enough: the answer must also say that the event was reached.
  return IsOk(answer) && answer.find("\"reached\": true") != std::string::npos;
}

std::string HsmSim::Records() { return Control("{\"cmd\": \"records\"}"); }

}  // namespace vq_test
