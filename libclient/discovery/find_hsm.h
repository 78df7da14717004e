// SPDX-License-Identifier: Apache-2.0
// find_hsm.h - DFindHSM: the HSMs that announce themselves over SLP, as
// SLP_SRVR_INFO records (port, address, identifier, model code). Each call
// opens its own SLP handle, waits for the answers and closes it.
//
// An answer "service:hsm.vqnet:ip://10.0.0.5:4433/RQB/A1B2C3" gives port
// 4433, address 10.0.0.5, model RQB, identifier A1B2C3. An answer whose
// address, identifier or model does not fit its field is skipped, never cut.
#ifndef VQ_DISCOVERY_FIND_HSM_H
#define VQ_DISCOVERY_FIND_HSM_H

#include "discovery/slp_agent.h"
#include "velkor.h"

constexpr int kSlpServerListMax = 160;
constexpr size_t kSlpPathMax = 255;

struct tag_SLP_COOKIE {
  SLP_SRVR_INFO* pstServerInfoList;
  int32_t nServerListMax;
  int32_t nServerListCount;
  int32_t nRet;
  DWORD dwServiceType;
  DWORD dwFilter;
};

int GetOnlineSLPHSM(DWORD service_type, DWORD filter, void** out, DWORD* out_count);
vq_slp::SLPBoolean HSMSLPListCallback(vq_slp::SLPHandle h, const char* srvurl, unsigned short lifetime,
                                      vq_slp::SLPError errcode, void* cookie);
int IsMatchFindHSMAAPFilter(const char* id, DWORD service_type, DWORD filter);
int IsMatchFindHSMIPFilter(const char* model, DWORD service_type, DWORD filter);

// HSM_SLP_DESTINATION: "a.b.c.d:port" (dotted IPv4, port 1 to 65535). False
// for anything else; the outputs are then untouched.
bool ParseSlpDestination(const char* text, std::string* address, uint16_t* port);

// The library-wide discovery handle: the start-up stage (its result only
// logged) and its stop.
int StartDiscovery();
void StopDiscovery();

#endif  // VQ_DISCOVERY_FIND_HSM_H
