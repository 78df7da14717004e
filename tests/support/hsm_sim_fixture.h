// SPDX-License-Identifier: Apache-2.0
// Starts the simulated HSM (tests/hsm_sim) for library-level tests and
// steers it through its control socket. Depends on nothing of the library.
//
//   vq_test::HsmSim sim({.addr = "127.0.0.5"});
//   ASSERT_TRUE(sim.Start()) << sim.error();
//   sim.Script(R"({"kind": "error", "code": 5013})");
//   ... open a session to sim.addr():sim.port() ...
//   std::string records = sim.Records();  // JSON text; nlohmann/json parses it
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vq_test {

// Test PKI, made with the openssl command line once per build tree (in
// <build>/test-pki, which every test process then reads), or once per
// process into a temporary folder removed at exit where that cannot be.
struct HsmSimPki {
  std::string dir;
  std::string ca_cert;          // signs the server and client certificates
  std::string server_cert;      // PEM, presented by the simulator
  std::string server_cert_der;  // the same certificate in DER
  std::string server_key;
  std::string client_cert;      // PEM, for client-certificate sessions
  std::string client_key;
  std::string other_cert;       // self-signed and unrelated: pinning it must fail
  std::string other_key;
};

// The PKI, generated on first use; throws std::runtime_error when openssl fails.
const HsmSimPki& TestPki();

// A loopback address of this process's own (all of 127/8 is local), so
// simulators of tests run side by side never meet.
std::string LoopbackAddr();

// Whole content of a file (certificates to pin, keys to hand to the library).
std::string ReadFileBytes(const std::string& path);

struct HsmSimOptions {
  std::string addr{};              // empty: one handed out by LoopbackAddr()
  int port = 0;                    // 0: a free port
  bool tls = true;                 // serve TLS with TestPki()'s server certificate
  bool client_ca = true;           // let sessions ask for a client certificate (TestPki()'s CA)
  std::vector<std::string> extra_args{};
  std::string log_path{};          // empty: the simulator logs to our stderr
};

class HsmSim {
 public:
  explicit HsmSim(HsmSimOptions options = {});
  ~HsmSim();  // stops the simulator
  HsmSim(const HsmSim&) = delete;
  HsmSim& operator=(const HsmSim&) = delete;

  // Starts the simulator and waits for its READY line. False and error() on failure.
  bool Start();
  // SIGTERM (SIGKILL if it lingers); returns the exit status, -1 when not running.
  int Stop();

  bool running() const { return pid_ > 0; }
  const std::string& addr() const { return addr_; }
  int port() const { return port_; }
  const std::string& error() const { return error_; }
  const HsmSimPki& pki() const { return TestPki(); }

  // Sends one control command (a JSON object) and returns the answer line
  // ({"ok": true, ...} or {"ok": false, "error": ...}); on a transport
  // failure an {"ok": false, ...} text made here.
  std::string Control(const std::string& json_command);
  static bool IsOk(const std::string& answer);

  // Shorthands; each returns whether the simulator accepted the command.
  bool Script(const std::string& action_json);         // queues one request action
  bool ConnectFault(const std::string& action_json);   // queues one connection action
  bool Listen(bool enabled);                           // false: connections are refused
  bool Clear();                                        // forgets records and queued actions
  // Waits until count records show event ("close_seen", "ended", "connections",
  // "requests"); count < 0: every record. False on time-out.
  bool Wait(const std::string& event, int count, int timeout_ms = 5000);
  std::string Records();                               // the records answer, JSON text

 private:
  bool ReadReadyLine();

  HsmSimOptions options_;
  std::string addr_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string tmp_dir_;
  std::string control_path_;
  std::string error_;
};

}  // namespace vq_test
