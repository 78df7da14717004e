// SPDX-License-Identifier: Apache-2.0
// mi_sim_device.h - the simulated device the console's management-interface
// tests talk to: the simulated HSM on the console's fixed port with its
// management interface, its control commands, and its certificate's
// fingerprint as the console's trust list writes it.
#ifndef VQ_TEST_MI_SIM_DEVICE_H
#define VQ_TEST_MI_SIM_DEVICE_H

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <string>

#include "device/mi_client.h"
#include "hsm_sim_fixture.h"
#include "velkor.h"

namespace vq_test {

// The console's TLS context, then the device; a suite-wide fixture calls it
// from SetUpTestSuite and StopMiDevice from TearDownTestSuite.
inline void StartMiDevice(HsmSim** device) {
  ASSERT_EQ(velkorcon::MiInitTlsContext(), 0);
  *device = new HsmSim({.port = 4433, .extra_args = {"--mi"}});
  ASSERT_TRUE((*device)->Start()) << (*device)->error();
}

// The device gone, and the library's start the TLS context took given back:
// a start left behind keeps the library as this suite's settings made it,
// and the suites that follow in the binary would run with those (the session
// cache of a suite that turns it off left on).
inline void StopMiDevice(HsmSim** device) {
  delete *device;
  *device = nullptr;
  DFinalize();
}

// A management-interface control command of the device ("cmd" is added).
inline nlohmann::json MiControl(HsmSim& device, const std::string& fields) {
  nlohmann::json command = nlohmann::json::parse(fields);
  command["cmd"] = "mi";
  return nlohmann::json::parse(device.Control(command.dump()));
}

// The SHA-256 of the device's certificate, upper-case hexadecimal.
inline std::string MiDeviceFingerprint(const HsmSim& device) {
  const std::string der = ReadFileBytes(device.pki().server_cert_der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace vq_test

#endif  // VQ_TEST_MI_SIM_DEVICE_H
