// SPDX-License-Identifier: Apache-2.0
// openssl_cli.h - test fixture: files made by the `openssl` command line in
// a private temporary folder, so conversions are checked against an
// implementation other than our own.
//
//   OpensslCli cli;
//   ASSERT_TRUE(cli.Run("genpkey -algorithm ED25519 -out ed.pem"));
//   ByteVector pem = cli.Read("ed.pem");
//
// Arguments name files relative to the folder (the commands run inside it).
// Only fixed test arguments are passed; nothing from outside reaches the
// shell.
#ifndef VQ_TESTING_OPENSSL_CLI_H
#define VQ_TESTING_OPENSSL_CLI_H

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

class OpensslCli {
 public:
  OpensslCli() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vq_openssl_XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) dir_ = buf.data();
  }
  ~OpensslCli() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  OpensslCli(const OpensslCli&) = delete;
  OpensslCli& operator=(const OpensslCli&) = delete;

  bool ok() const { return !dir_.empty(); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs "openssl <args>" in the folder; true when it exits with 0. Its
  // standard error goes to openssl.log in the folder.
  bool Run(const std::string& args) const { return Shell("openssl " + args + " 2>>openssl.log"); }
  // Runs a shell command line in the folder (for cat, printf ...).
  bool Shell(const std::string& command) const {
    if (dir_.empty()) return false;
    std::string line = "cd '" + dir_ + "' && " + command + " </dev/null";
    return std::system(line.c_str()) == 0;
  }

  // Runs make the first time key is asked for; later calls answer the first
  // result. Lets each test make only the files it needs (CTest runs every
  // test in a process of its own).
  bool Once(const std::string& key, const std::function<bool()>& make) {
    if (done_.count(key)) return true;
    if (failed_.count(key)) return false;
    const bool ok = make();
    (ok ? done_ : failed_).insert(key);
    return ok;
  }

  std::vector<uint8_t> Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string ReadText(const std::string& name) const {
    std::vector<uint8_t> bytes = Read(name);
    return std::string(bytes.begin(), bytes.end());
  }
  bool Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(Path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
  }

 private:
  std::string dir_;
  std::set<std::string> done_;
  std::set<std::string> failed_;
};

#endif  // VQ_TESTING_OPENSSL_CLI_H
