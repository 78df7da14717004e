// SPDX-License-Identifier: Apache-2.0
// pix_server_fixture.h - the PIX side of the PIX client's tests: a test PKI
// made with the openssl command line (a CA, a server certificate for one
// loopback address, client certificates for a given public key, PKCS#7
// chain objects) and the loopback HTTPS server of pix_server.py, which
// requires a client certificate and echoes each request as JSON.
// Header-only; depends on nothing of the library.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>
#include "test_paths.h"

namespace vq_test {

inline std::string PixShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline void PixRun(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline std::vector<unsigned char> PixReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline void PixWriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A CA of its own in dir/<name>.{key,crt}.
class PixTestCa {
 public:
  PixTestCa(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {
    PixRun("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name_ + " -keyout " + key() +
           " -out " + cert());
  }
  std::string key() const { return dir_ + "/" + name_ + ".key"; }
  std::string cert() const { return dir_ + "/" + name_ + ".crt"; }

  // A server certificate (and key) whose only name is the IP address.
  void IssueServer(const std::string& ip, const std::string& out_cert, const std::string& out_key) const {
    const std::string ext = out_cert + ".ext";
    std::ofstream(ext) << "subjectAltName=IP:" << ip << "\n";
    PixRun("openssl req -newkey rsa:2048 -nodes -subj /CN=pix-server -keyout " + out_key + " -out " + out_cert +
           ".csr");
    PixRun("openssl x509 -req -days 2 -in " + out_cert + ".csr -CA " + cert() + " -CAkey " + key() +
           " -CAcreateserial -extfile " + ext + " -out " + out_cert);
  }
  // A DER client certificate for a public key (PEM) whose private half this
  // process never sees.
  std::vector<unsigned char> IssueClientDer(const std::string& pubkey_pem, const std::string& cn) const {
    const std::string out = dir_ + "/" + cn + ".der";
    PixRun("openssl x509 -new -days 2 -subj /CN=" + cn + " -force_pubkey " + pubkey_pem + " -CA " + cert() +
           " -CAkey " + key() + " -outform DER -out " + out);
    return PixReadBytes(out);
  }
  // The CA certificate as a DER PKCS#7 signed-data bundle.
  std::vector<unsigned char> ChainDer() const {
    const std::string out = dir_ + "/" + name_ + ".p7b";
    PixRun("openssl crl2pkcs7 -nocrl -certfile " + cert() + " -outform DER -out " + out);
    return PixReadBytes(out);
  }

 private:
  std::string dir_;
  std::string name_;
};

// pix_server.py, started on construction (Start) and killed on destruction.
class PixServer {
 public:
  ~PixServer() { Stop(); }
  // port 0: a free one.
  bool Start(const std::string& addr, const std::string& cert, const std::string& key, const std::string& ca,
             bool tls13_only = false, int port = 0) {
    const std::string script = std::string(vq_test::SourceDir()) + "/tests/support/pix_server.py";
    const std::string cmd = "echo $$; exec /usr/bin/python3 " + PixShellQuote(script) + " --addr " + addr +
                            " --port " + std::to_string(port) + " --cert " + cert + " --key " + key + " --ca " + ca +
                            (tls13_only ? " --tls13-only" : "");
    pipe_ = popen(cmd.c_str(), "r");
    if (pipe_ == nullptr) return false;
    char line[128];
    if (std::fgets(line, sizeof line, pipe_) == nullptr) return false;
    pid_ = std::atoi(line);
    if (std::fgets(line, sizeof line, pipe_) == nullptr) return false;
    return std::sscanf(line, "READY %d", &port_) == 1 && port_ > 0;
  }
  void Stop() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (pipe_ != nullptr) pclose(pipe_);
    pipe_ = nullptr;
    pid_ = -1;
  }
  int port() const { return port_; }

 private:
  FILE* pipe_ = nullptr;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vq_test
