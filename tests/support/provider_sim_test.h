// SPDX-License-Identifier: Apache-2.0
// provider_sim_test.h - what the CryptoAPI and key storage provider tests
// share: the provider's configuration folders (user and machine) in a
// temporary folder of the suite's own, a simulated HSM with one user, the
// provider's configuration file pointing at it, and the simulator's control
// channel. Header only: it needs the provider's configuration reader, which
// only the provider's tests link.
#ifndef VQ_TEST_PROVIDER_SIM_TEST_H
#define VQ_TEST_PROVIDER_SIM_TEST_H

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/config_bag.h"
#include "hsm_sim_fixture.h"
#include "vq_pwd_cipher.h"

namespace vq_test {

class ProviderSimTest : public ::testing::Test {
 protected:
  // The provider's configuration objects live for the process: their places
  // are fixed once, and each test rewrites and rereads the files. `prefix`
  // names the temporary folder ("/tmp/<prefix>-XXXXXX").
  static void MakeConfigFolders(const std::string& prefix) {
    std::string templ = "/tmp/" + prefix + "-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    base_ = templ;
    std::filesystem::create_directories(base_ + "/user/VelkorNetworks");
    std::filesystem::create_directories(base_ + "/machine/VelkorNetworks");
    ::setenv("XDG_CONFIG_HOME", (base_ + "/user").c_str(), 1);
    ::setenv("HSM_MACHINE_CONFIG_DIR", (base_ + "/machine").c_str(), 1);
  }
  static void RemoveConfigFolders() { std::filesystem::remove_all(base_); }

  // A simulated HSM of the test's own with the user the configuration names.
  void StartSim(const std::string& user, const std::string& password) {
    user_ = user;
    password_ = password;
    sim_ = std::make_unique<HsmSim>();
    ASSERT_TRUE(sim_->Start()) << sim_->error();
    Control({{"cmd", "auth"}, {"op", "add_user"}, {"name", user}, {"password", password}});
  }

  // Where the configuration object of `loc` reads its file (the folder made).
  static std::string ConfigPath(ConfigLocation loc) {
    const std::string path = CConfigBag::GetInstance(loc).path();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return path;
  }
  // The file at `path` with the simulator's address (or `port`), the user
  // and its stored password, then `general` and `containers` as given; the
  // configuration object of `loc` rereads it.
  void WriteProviderConfig(const std::string& path, ConfigLocation loc, const std::string& general,
                           const std::string& containers, int port = 0) {
    uint8_t key[vq::kPwdKeyLen];
    ASSERT_TRUE(vq::LoadPwdCipherKey(key));
    std::ofstream(path) << "[general]\nhost=" << sim_->addr() << "\nport=" << (port ? port : sim_->port())
                        << "\nuser=" << user_ << "\npassword=" << vq::cipher_usr_pwd(password_.c_str(), key) << "\n"
                        << general << "[containers]\n" << containers;
    ASSERT_TRUE(CConfigBag::GetInstance(loc).refresh());
  }

  nlohmann::json Control(const nlohmann::json& command) {
    const std::string answer = sim_->Control(command.dump());
    EXPECT_TRUE(HsmSim::IsOk(answer)) << answer;
    return nlohmann::json::parse(answer);
  }
  // The simulator's record of the user's object `name` (null when absent).
  nlohmann::json Object(const std::string& name) {
    const nlohmann::json list = Control({{"cmd", "keys"}, {"op", "list"}, {"user", user_}});
    for (const nlohmann::json& o : list["objects"])
      if (o["name"] == name) return o;
    return nlohmann::json();
  }

  static inline std::string base_;
  std::unique_ptr<HsmSim> sim_;
  std::string user_;
  std::string password_;
};

}  // namespace vq_test

#endif  // VQ_TEST_PROVIDER_SIM_TEST_H
