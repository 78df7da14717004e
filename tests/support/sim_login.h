// SPDX-License-Identifier: Apache-2.0
// sim_login.h - a user's password login record for the simulated HSM and a
// session opened with it. Header-only: it calls the library's exported
// DOpenSession, which the test binary links.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "hsm_sim_fixture.h"
#include "velkor.h"

namespace vq_test {

// The simulator's address and port, the user and the password; the 16-byte
// user and password fields need no terminator when full.
inline AUTH_PWD PasswordRecord(const HsmSim& sim, std::string_view user, std::string_view password) {
  AUTH_PWD rec{};
  std::strncpy(rec.szAddr, sim.addr().c_str(), sizeof(rec.szAddr) - 1);
  rec.nPort = sim.port();
  std::memcpy(rec.szUserId, user.data(), std::min(user.size(), sizeof(rec.szUserId)));
  std::memcpy(rec.szPassword, password.data(), std::min(password.size(), sizeof(rec.szPassword)));
  return rec;
}

inline int OpenPasswordSession(const HsmSim& sim, std::string_view user, std::string_view password, DWORD flags,
                               HSESSIONCTX* session) {
  AUTH_PWD rec = PasswordRecord(sim, user, password);
  return DOpenSession(session, AUTH_TYPE_USER_PWD, reinterpret_cast<BYTE*>(&rec), sizeof(rec), flags);
}

}  // namespace vq_test
