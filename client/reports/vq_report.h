// SPDX-License-Identifier: Apache-2.0
// Text reports of what an HSM says about itself: the shared conventions
// (label column, centred titles, error lines, size texts) and the client,
// hardware, status, health-monitor, telemetry and token-information sections.
// Results go to standard output, failures to standard error.
#ifndef VQ_CLIENT_VQ_REPORT_H
#define VQ_CLIENT_VQ_REPORT_H

#include <cstdint>
#include <string>

#include "velkor.h"

// "\n<message> <description of code> (<code>)\n" on standard error.
void PrintError(const char* message, int code);

int CalcMiddleAlignment(int id_len, int align);
void PrintCentralizedTitle(const char* title, int align);
// "%.2f <unit>" into out (callers pass 1024 bytes); returns out.
char* TranslateLenToStr(double size, char* out);
const char* ChannelType2(DWORD session_type);
const char* HSMModeType2String(DWORD mode, bool is_fw_newer_than_v4);

// "<y> y, <m> m, <d> ds, <h> hs, <min> ms, <s> ss" (360-day years, 30-day months).
std::string FormatUptime(DWORD seconds);
// Used share of a total in percent, or "n/a" for a zero total.
std::string FormatUsedShare(double used, double total, bool round_to_nearest);

int PrintClientInfo(HSESSIONCTX session, const char* app_name, int ver_major, int ver_minor, int ver_rev,
                    int ver_build, int align);
int PrintHardwareInfo(HSESSIONCTX session, const SYS_ALL_INFO* info, int align);
// The library names its callback type ListLoadedModulesCallback, so the printer
// of one module line takes another name.
int ListLoadedModulesPrinter(char* module, void* param, BOOL final_call);
int PrintStatusInfo(HSESSIONCTX session, const SYS_ALL_INFO* info, int align, uint64_t server_version);
int GetUsersCount(HSESSIONCTX session, DWORD* count);
int PrintHmonInfo(HSESSIONCTX session, int align, uint64_t server_version);
int PrintTelemetryInfo(HSESSIONCTX session, int align);
std::string GetP11InfoString(const OBJ_MET_ATTR* attr, const BYTE* value, DWORD value_len);
int PrintAllP11Info(HSESSIONCTX session);

// Parts of the hardware information text (HI_HSM_INFO): a list of
// NUL-terminated texts ended by an empty one, read only within len bytes.
struct HardwareText {
  std::string model;
  std::string firmware;
  std::string serial;
  std::string profile;
  std::string tp_key;
};
HardwareText ParseHardwareText(const char* reply, size_t len);

// True for "eftd" followed by one or more decimal digits.
bool IsEftdUser(const char* user);

#endif  // VQ_CLIENT_VQ_REPORT_H

// Network, replication, password-policy and cross-check reports.
int GetBitCount(DWORD n);
int GetIPStringBitCount(const char* dotted);
void FormatNtpqString(const char* line, char* out, size_t out_len);
int PrintNetworkInfo(HSESSIONCTX session, const SYS_ALL_INFO* info, int align);
int ListIpFilterHsmInfoCallback(IP_FILTER_INFO* record, DWORD record_len, void* param, BOOL final_call);
int PrintReplicationInfo(HSESSIONCTX session, const SYS_REPL_INFO* repl, int align);
int ShowPwdPolicy(HSESSIONCTX session, PWD_SEC_POLICY* policy, int format, int align);
void PrintPwdPolicy(const PWD_SEC_POLICY& policy, int format, int align);
void ReportCrossCheck(const CROSS_CHECK_NODE* nodes, DWORD count);
// Names of the replication tables.
const char* ReplStateName(DWORD state);
const char* ReplEventName(uint64_t event);
// The plain or bond layout over an interface list that is already read.
void PrintNetworkInterfaces(HSESSIONCTX session, const SYS_ALL_INFO* info, const SYS_NET_INFO_1& net, int align);
void PrintReplicationRecord(const SYS_REPL_INFO& repl, const SYS_NET_INFO* nets, DWORD net_count, int align);

// Payment-daemon partitions.
void PrintEFTDConfig(const VQ_EFTD_CONF& conf);
void PrintEFTDConfigList(const VQ_EFTD_CONF_LIST& list);

// The whole HSM information report.
int PrintHsmInfo(HSESSIONCTX session, const char* app_name, int ver_major, int ver_minor, int ver_rev,
                 int ver_build, int align, const char* user);
int PrintEftdHsmInfo(HSESSIONCTX session, const char* user, uint64_t server_version, int align);
