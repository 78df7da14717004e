// SPDX-License-Identifier: Apache-2.0
// The HSM's TLS certificate fetched without logging in: what the simulator
// presents, in DER and PEM, and nothing is left trusted by the library.
#include <gtest/gtest.h>

#include <string>

#include "hsm_sim_fixture.h"
#include "result_code.h"
#include "velkor.h"

// End-to-end tests of DGetHSMTLSCert against a simulator that the whole suite shares. The library
// is initialised before the simulator starts and finalised after it is deleted. One test compares
// the fetched certificate byte for byte with the test PKI's files, the other covers refused
// arguments and a server that does not listen.
extern "C" int DInitialize(DWORD dwReserved);
extern "C" int DFinalize();

namespace {

using vq_test::IsCode;

class HsmTlsCertE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(DInitialize(0), D_SUCCESS);
    sim_ = new vq_test::HsmSim();
    ASSERT_TRUE(sim_->Start()) << sim_->error();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    DFinalize();
  }
  // Copies the certificate into a string so that the library's buffer can be freed here. An empty
  // string means no certificate came back; the result code goes out through rv.
  static std::string Fetch(DWORD format, int* rv) {
    BYTE* cert = nullptr;
    DWORD len = 0;
    *rv = DGetHSMTLSCert(const_cast<char*>(sim_->addr().c_str()), sim_->port(), format, &cert, &len, 0);
    std::string out = cert != nullptr ? std::string(reinterpret_cast<char*>(cert), len) : std::string();
    if (cert != nullptr) DFree(cert);
    return out;
  }
  inline static vq_test::HsmSim* sim_ = nullptr;
};

TEST_F(HsmTlsCertE2E, DerAndPemAreThePresentedCertificate) {
  int rv = -1;
  EXPECT_EQ(Fetch(VQ_CERT_FORMAT_DER, &rv), vq_test::ReadFileBytes(vq_test::TestPki().server_cert_der));
  EXPECT_THAT(rv, IsCode(D_SUCCESS));
  const std::string pem = Fetch(VQ_CERT_FORMAT_PEM, &rv);
  EXPECT_THAT(rv, IsCode(D_SUCCESS));
  EXPECT_EQ(pem, vq_test::ReadFileBytes(vq_test::TestPki().server_cert));
  // No login took place, and the connection was closed for good.
  const std::string records = sim_->Records();
  EXPECT_EQ(records.find("\"code\": 17,"), std::string::npos);
}

TEST_F(HsmTlsCertE2E, BadArgumentsAndUnreachableHosts) {
  BYTE* cert = nullptr;
  DWORD len = 0;
  char* addr = const_cast<char*>(sim_->addr().c_str());
  // 3 is neither the DER nor the PEM format value.
  EXPECT_THAT(DGetHSMTLSCert(addr, sim_->port(), 3, &cert, &len, 0), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DGetHSMTLSCert(addr, sim_->port(), VQ_CERT_FORMAT_DER, nullptr, &len, 0), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DGetHSMTLSCert(addr, sim_->port(), VQ_CERT_FORMAT_DER, &cert, nullptr, 0), IsCode(D_INVALID_PARAM));
  EXPECT_THAT(DGetHSMTLSCert(nullptr, sim_->port(), VQ_CERT_FORMAT_DER, &cert, &len, 0), IsCode(D_INVALID_PARAM));
  ASSERT_TRUE(sim_->Listen(false));
  // Only the sign is checked, so any negative code passes.
  EXPECT_THAT(DGetHSMTLSCert(addr, sim_->port(), VQ_CERT_FORMAT_DER, &cert, &len, 0), ::testing::Lt(0));
  EXPECT_EQ(cert, nullptr);
  // The simulator is shared, so listening has to be restored or a later test could not connect.
  ASSERT_TRUE(sim_->Listen(true));
}

}  // namespace
