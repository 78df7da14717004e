// SPDX-License-Identifier: Apache-2.0
// Network, replication, password-policy and cross-check reports.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "vq_client_helper.h"
#include "reports/vq_report.h"
#include "vq_number.h"
#include "vq_string_helper.h"

namespace {

// Prints network, replication, password-policy and cross-check records as aligned text on standard
// output. PrintNetworkInfo, PrintReplicationInfo and ShowPwdPolicy query the HSM, report a failure
// through PrintError and return its code; the printing itself sits in functions that also accept
// ready-made records. Replication text has a head and a tail, and the tail appears only when a
// domain is set. The network and replication printers both depend on the order of the interface
// array, whose last two entries are a gateway holder and the bond in the bond layout. Interface
// arrays obtained from DGetNetInfo are released with DFree once printed.
constexpr const char* kNoAddress = "255.255.255.255";

// strnlen looks no further than width, so a field that fills its whole array without a terminating
// NUL is still read within its bounds.
std::string Field(const char* text, size_t width) { return std::string(text, strnlen(text, width)); }

std::string AddressWithPrefix(const SYS_NET_INFO& nic) {
  const std::string ip = Field(nic.szIp, sizeof(nic.szIp));
  const std::string mask = Field(nic.szMask, sizeof(nic.szMask));
  return ip + "/" + std::to_string(GetIPStringBitCount(mask.c_str()));
}

std::string GmtText(uint64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  // The cast back detects a value that time_t could not carry, and gmtime_r returns null when the
  // year does not fit struct tm. Both cases give an empty text instead of a wrong date.
  if (static_cast<uint64_t>(t) != seconds || gmtime_r(&t, &tm) == nullptr) return "";
  char buf[64];
  const size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// The first item decides the outcome: if it is empty, None is printed and later items are not
// looked at. It is read before count is tested, so count must be at least 1. Empty items after the
// first are skipped, so gaps leave no blank lines.
void PrintList(int align, const char* label, const char* const* items, size_t count, size_t width) {
  const std::string first = Field(items[0], width);
  printf("%*s: %s\n", align, label, first.empty() ? "None" : first.c_str());
  if (first.empty()) return;
  for (size_t i = 1; i < count; ++i) {
    const std::string item = Field(items[i], width);
    if (!item.empty()) printf("%17s   %s\n", "", item.c_str());
  }
}

// The key is the tally character that ntpq puts in front of each peer line. A blank is a state of
// its own there, so callers must not trim the line.
const char* NtpStatusText(char c) {
  switch (c) {
    case ' ': return "src discarded high stratum(failed sanity)";
    case '#': return "src selected (excd max value)";
    case '*': return "current time src";
    case '+': return "src selected (final set)";
    case '-': return "src discarded (cluster alg)";
    case '.': return "src selected (end candidate list)";
    case 'o': return "src selected (PPS used)";
    case 'x': return "src false ticker";
    default: return "unknown mbStatus";
  }
}

}  // namespace

// Counts one bits without a loop, by adding neighbouring groups in parallel. 0xFF is octal 377;
// its groups hold 2, 3 and 3 one bits, so t is octal 233. Adding t >> 3 and masking gives octal
// 206, which is 134, and 134 % 63 is 8.
int GetBitCount(DWORD n) {
  // Each 3-bit group is replaced by its own bit count: for a group with value v, v - (v >> 1) - (v
  // >> 2) is 0 to 3. The masks drop bits shifted in from the group above.
  const DWORD t = n - ((n >> 1) & 0xDB6DB6DBu) - ((n >> 2) & 0x49249249u);
  // Pairs of groups are added into 6-bit digits. As 64 leaves 1 modulo 63, the remainder is the
  // sum of those digits, and it is exact because the sum is at most 32.
  return static_cast<int>(((t + (t >> 3)) & 0xC71C71C7u) % 63u);
}

int GetIPStringBitCount(const char* dotted) {
  // Anything that is not four dotted numbers of a byte each counts as no
  // prefix.
  if (dotted == nullptr) return 0;
  std::string_view rest(dotted);
  int bits = 0;
  for (int i = 0; i < 4; ++i) {
    // The fourth round takes everything left instead of looking for a dot. A fifth part or
    // trailing text therefore reaches the number parser and is rejected: 255.255.255.0.0 leaves
    // "0.0" as the last octet.
    const size_t dot = i < 3 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return 0;
    DWORD octet = 0;
    if (!vq::ParseNumberAs<DWORD>(rest.substr(0, dot), 0, 255, &octet)) return 0;
    bits += GetBitCount(octet);
    // The first three rounds also step over the dot; the last has none to step over, and removing
    // one character more would run past the end of the view.
    rest.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return bits;
}

// Condenses one ntpq peer line to remote, status text, refid, stratum and reach. Output longer
// than out_len - 1 characters is cut and still terminated.
void FormatNtpqString(const char* line, char* out, size_t out_len) {
  char status = 0, type = 0;
  char remote[256] = {}, refid[256] = {};
  int stratum = 0, when = 0, poll = 0;
  unsigned reach = 0;
  float delay = 0, offset = 0, jitter = 0;
  // The first %c does not skip white space, so a blank status is kept as a blank. The widths of
  // 255 leave room for the NUL in the 256-byte buffers. Scanning stops at the first field that
  // does not match, and the fields after it keep their zero or empty start values.
  sscanf(line, "%c%255s %255s %d %c %d %d %u %f %f %f", &status, remote, refid, &stratum, &type, &when, &poll,
         &reach, &delay, &offset, &jitter);
  char status_text[256];
  snprintf(status_text, sizeof(status_text), "%s", NtpStatusText(status));
  snprintf(out, out_len, "%s %s %s Strt %d %u", remote, status_text, refid, stratum, reach);
}

// Prints one of two layouts. The plain one lists the interfaces and returns without touching
// session, info or align. The bond one goes on with gateway, bond, time servers, contact data,
// trap targets and routes, and there info must not be null.
void PrintNetworkInterfaces(HSESSIONCTX session, const SYS_ALL_INFO* info, const SYS_NET_INFO_1& net, int align) {
  const SYS_NET_INFO* nics = net.pstSysNetInfo;
  const DWORD count = nics == nullptr ? 0 : net.dwSysNetInfoCount;
  // The name of the last entry selects the layout. The count test comes first because count - 1
  // would wrap around for an empty array.
  const bool bond_layout = count > 0 && Field(nics[count - 1].szName, sizeof(nics[count - 1].szName)) == "bond";
  if (!bond_layout) {
    for (DWORD i = 0; i < count; ++i) {
      const SYS_NET_INFO& nic = nics[i];
      const std::string gw = Field(nic.szDefGateway, sizeof(nic.szDefGateway));
      const std::string addr = AddressWithPrefix(nic);
      if (nic.bUp) {
        printf("%15s %d: %-19s %15s %s %-6s %u Mb/s\n", "Interface", static_cast<int>(i + 1), addr.c_str(),
               gw == kNoAddress ? " - " : gw.c_str(), "Link", "Up", nic.dwSpeed);
      } else {
        printf("%15s %d: %-19s %15s %s %-6s\n", "Interface", static_cast<int>(i + 1), addr.c_str(),
               gw == kNoAddress ? " - " : gw.c_str(), "Link", "Down");
      }
    }
    return;
  }

  const SYS_NET_INFO& bond = nics[count - 1];
  const std::string bond_ip = Field(bond.szIp, sizeof(bond.szIp));
  const bool bond_set = bond_ip != kNoAddress;
  // The last two entries are the gateway holder and the bond, so three entries mean one member.
  // The guard keeps the unsigned subtraction from wrapping when only the bond is present.
  const DWORD members = count >= 2 ? count - 2 : 0;
  for (DWORD i = 0; i < members; ++i) {
    const SYS_NET_INFO& nic = nics[i];
    const std::string addr = bond_set ? "Slave" : AddressWithPrefix(nic);
    if (nic.bUp) {
      // The label is two columns narrower than align to make room for the blank and a one-digit
      // number, which puts the colon in the same column as on the other rows.
      printf("%*s %d: %-19s       %s %-6s %u Mb/s\n", align - 2, "Interface", static_cast<int>(i + 1), addr.c_str(),
             "Link", "Up", nic.dwSpeed);
    } else {
      printf("%*s %d: %-19s       %s %-6s\n", align - 2, "Interface", static_cast<int>(i + 1), addr.c_str(), "Link",
             "Down");
    }
  }
  // With a single entry there is no gateway entry before the bond.
  std::string gw = count >= 2 ? Field(nics[count - 2].szDefGateway, sizeof(nics[count - 2].szDefGateway)) : "";
  printf("%*s: %s\n", align, "Default Gateway", (gw.empty() || gw == kNoAddress) ? "Not defined" : gw.c_str());
  if (bond_set) {
    printf("%*s: %s - %s\n", align, "Bond", bond_ip.c_str(), Field(bond.szDefGateway, sizeof(bond.szDefGateway)).c_str());
  } else {
    printf("%*s: %s\n", align, "Bond", "Not defined");
  }

  // The record starts zeroed, so if the query fills in nothing, the state reads Disabled and the
  // empty server lines are skipped.
  SYS_NTP_INFO ntp{};
  DWORD ntp_len = sizeof(ntp);
  BOOL final_flag = FALSE;
  DGetHsmInfo(session, &final_flag, HI_NTP_INFO, reinterpret_cast<BYTE*>(&ntp), &ntp_len, 0);
  // The time server section is printed only when at least 7 parts of info are filled; otherwise a
  // blank line takes its place.
  if (info->nFilledCount < 7) {
    printf("\n");
  } else {
    printf("%*s: %s\n", align, "NTP", ntp.bENABLED ? "Enabled" : "Disabled");
    for (const SYS_NTP_SVR_INFO& server : ntp.pstNtpSvrInfo) {
      const std::string line = Field(server.szNtpqInfo, sizeof(server.szNtpqInfo));
      if (line.empty()) continue;
      char text[2048];
      FormatNtpqString(line.c_str(), text, sizeof(text));
      if (server.wKeyIndex != 0) {
        printf("%17s   %s key %d\n", "", text, static_cast<int>(server.wKeyIndex));
      } else {
        printf("%17s   %s\n", "", text);
      }
    }
  }
  printf("%*s: %s\n", align, "Sys Contact", Field(net.szSysContact, sizeof(net.szSysContact)).c_str());
  printf("%*s: %s\n", align, "Sys Location", Field(net.szSyaLocation, sizeof(net.szSyaLocation)).c_str());
  printf("%*s: %s\n", align, "Community Name", Field(net.szCommunity, sizeof(net.szCommunity)).c_str());
  const char* targets[NET_INFO_TARGETS];
  // The record stores rows of characters, while PrintList takes pointers, so the row addresses are
  // collected first. They point into net and are used only during the call.
  for (size_t i = 0; i < NET_INFO_TARGETS; ++i) targets[i] = net.pszTARGETS[i];
  PrintList(align, "Trap Targets", targets, NET_INFO_TARGETS, sizeof(net.pszTARGETS[0]));
  const char* routes[NET_INFO_ROUTES];
  for (size_t i = 0; i < NET_INFO_ROUTES; ++i) routes[i] = net.pszStaticRoutes[i];
  PrintList(align, "Routes", routes, NET_INFO_ROUTES, sizeof(net.pszStaticRoutes[0]));
}

// Called once for a filter record with the address and an optional user, printed as address@user.
// A null record prints nothing and also returns 0.
int ListIpFilterHsmInfoCallback(IP_FILTER_INFO* record, DWORD /*record_len*/, void* /*param*/, BOOL /*final_call*/) {
  if (record == nullptr) return 0;
  const std::string user = Field(record->szUser, sizeof(record->szUser));
  const std::string ip = Field(record->szIp, sizeof(record->szIp));
  if (!user.empty()) {
    printf("%17s   %s@%s\n", "", ip.c_str(), user.c_str());
  } else {
    printf("%17s   %s\n", "", ip.c_str());
  }
  return 0;
}

// A failed network query ends the report at once. A failed IP filter query comes after the
// interfaces are already on screen, so its code is returned with partial output.
int PrintNetworkInfo(HSESSIONCTX session, const SYS_ALL_INFO* info, int align) {
  SYS_NET_INFO_1 net{};
  BYTE* net_ptr = reinterpret_cast<BYTE*>(&net);
  DWORD count = 0;
  // At this level the structure is the local net, passed through net_ptr, and only the interface
  // array it points to has to be released.
  int rv = DGetNetInfo(session, &net_ptr, &count, NET_INFO_INFO_1);
  if (rv != 0) {
    PrintError("Error recovering HSM network info.", rv);
    return rv;
  }
  PrintNetworkInterfaces(session, info, net, align);
  DWORD status = 0;
  // Without a callback this call only yields the status. Asking for it first lets the Enabled or
  // Disabled row appear above the entries that the second call prints.
  rv = DIPFilterOperation(session, IP_FILTER_LIST, nullptr, nullptr, nullptr, nullptr, &status, 0);
  if (rv != 0) {
    PrintError("Error querying IP Filter status.", rv);
  } else {
    printf("%*s: %s\n", align, "IP Filter", status != 0 ? "Enabled" : "Disabled");
    rv = DIPFilterOperation(session, IP_FILTER_LIST, nullptr, nullptr, ListIpFilterHsmInfoCallback, nullptr, &status, 0);
    if (rv != 0) PrintError("Error listing IP Filter.", rv);
  }
  DFree(net.pstSysNetInfo);
  return rv;
}

// The state is the index into the table, so the order of the names is fixed.
const char* ReplStateName(DWORD state) {
  static const char* const kStates[] = {"Zeroed", "Undefined", "Phase 1 - Participant", "Phase 2 - Participant",
                                        "Phase 2 - Coordinator"};
  return state < 5 ? kStates[state] : "Invalid";
}

const char* ReplEventName(uint64_t event) {
  static const char* const kEvents[] = {
      "Undefined",          "Lock/Probe/Test",         "Create User",        "Delete User",
      "Create Obj",         "Delete Obj",              "Delete Auth Info",   "Set Auth Info",
      "Update Auth Info",   "Change Password",         "Set User Lock",      "Set Security Policy",
      "Set Date/Time",      "Update ACL",              "Block Obj",          "Update Obj",
      "Set NSAuth Info",    "Set User OTP Info",       "Update IP Filter",   "Rename Obj",
      "NTP config",         "Manage p11 attrs",        "Manage a token",     "Write usr x509 auth info",
      "Delete usr x509 auth info", "Set tls bundle"};
  // The comparison uses the full 64 bits, so a huge event number cannot wrap into the table. Table
  // entries run from 0 to 25; 254 and 255 have names of their own, and the rest read Undefined.
  if (event < sizeof(kEvents) / sizeof(kEvents[0])) return kEvents[event];
  if (event == 254) return "Live Sync";
  if (event == 255) return "Unknown";
  return "Undefined";
}

namespace {

// Bytes are taken by shifting from the top, so the 16 digits have the same order on any host. The
// caller's tail has to end the line.
void PrintHex64(int align, const char* label, uint64_t v, const char* tail) {
  printf("%*s: %02X%02X%02X%02X%02X%02X%02X%02X%s", align, label, static_cast<unsigned>((v >> 56) & 0xFF),
         static_cast<unsigned>((v >> 48) & 0xFF), static_cast<unsigned>((v >> 40) & 0xFF),
         static_cast<unsigned>((v >> 32) & 0xFF), static_cast<unsigned>((v >> 24) & 0xFF),
         static_cast<unsigned>((v >> 16) & 0xFF), static_cast<unsigned>((v >> 8) & 0xFF),
         static_cast<unsigned>(v & 0xFF), tail);
}

}  // namespace

namespace {

void PrintReplicationHead(const SYS_REPL_INFO& repl, int align) {
  // A zero qwGuid means that no transaction is pending, and the whole block is left out.
  if (repl.qwGuid != 0) {
    PrintHex64(align, "Pending Trans", repl.qwGuid, "\n");
    printf("%*s: %s\n", align, "When", GmtText(repl.qwDateTime).c_str());
    printf("%*s: %s\n", align, "State", ReplStateName(repl.dwState));
    printf("%*s: %s\n", align, "Type", ReplEventName(repl.qwEventType));
    printf("%*s: ", align, "Nodes");
    if (repl.dwaPeers[0] == 0) printf("None\n");
    // The peer list ends at the first zero address or after 255 entries, so a full list needs no
    // terminator.
    for (size_t i = 0; i < 255 && repl.dwaPeers[i] != 0; ++i) {
      if (i == 0) {
        printf("%s\n", DwordIp2String(repl.dwaPeers[i]));
      } else {
        printf("%*s  %s   %s\n", align, "", DwordIp2String(repl.dwaPeers[i]), repl.dwaPendingAcks[i] ? "P" : "");
      }
    }
    printf("\n");
  }
  const std::string domain = Field(repl.szDomain, sizeof(repl.szDomain));
  printf("%*s: %s\n", align, "Joined Repl Dmn", domain.empty() ? "-" : VisibleText(domain).c_str());
  char tail[32];
  snprintf(tail, sizeof(tail), "    %04hu\n", static_cast<unsigned short>(repl.wSpvv));
  PrintHex64(align, "Sync Point", repl.qwSpVal, tail);
}

// Lists the interfaces available for binding, the pulse intervals and the node list. nets is not
// read when net_count is below 2, so it may then be null.
void PrintReplicationTail(const SYS_REPL_INFO& repl, const SYS_NET_INFO* nets, DWORD net_count, int align) {

  printf("%*s: ", align, "Interface Bind");
  // With fewer than two entries there are no bindable interfaces.
  const DWORD bindable = net_count >= 2 ? net_count - 2 : 0;
  for (DWORD i = 0; i < bindable; ++i) {
    const int n = static_cast<int>(i + 1);
    const std::string ip = Field(nets[i].szIp, sizeof(nets[i].szIp));
    // dwBoundEth counts from 1: the value 1 marks nets[0], and 0 marks no row.
    const char* mark = (i + 1) == repl.dwBoundEth ? "(*)" : "";
    if (i == 0) {
      printf("[%d] - %s %s\n", n, ip.c_str(), mark);
    } else {
      printf("%*s  [%d] - %s %s\n", align, "", n, ip.c_str(), mark);
    }
  }
  // The loop normally ends the label's line; with no rows it has to be ended here.
  if (bindable == 0) printf("\n");
  printf("%*s: ", align, "Policy");
  printf("%s%-*s - %4u secs\n", "", align + 1, "Manager Pulsing", repl.dwManagerPulse);
  printf("%*s  %-*s - %4u secs\n", align, "", align + 1, "Recovery Pulsing", repl.dwRecoveryPulse);
  printf("%*s: ", align, "Node List");
  if (repl.dwaNodes[0] == 0) printf("-\n");
  for (size_t i = 0; i < 255 && repl.dwaNodes[i] != 0; ++i) {
    if (i == 0) {
      printf("%s\n", DwordIp2String(repl.dwaNodes[i]));
    } else {
      printf("%*s  %s\n", align, "", DwordIp2String(repl.dwaNodes[i]));
    }
  }
}

}  // namespace

// For callers that already hold the interface array. It makes no query and leaves nets with the
// caller.
void PrintReplicationRecord(const SYS_REPL_INFO& repl, const SYS_NET_INFO* nets, DWORD net_count, int align) {
  PrintReplicationHead(repl, align);
  if (repl.szDomain[0] != '\0') PrintReplicationTail(repl, nets, net_count, align);
}

// Accepts a record from the caller or, when repl is null, fetches one. The interface query is made
// only for a joined domain, after the head is printed, so a failure there still leaves the head on
// screen.
int PrintReplicationInfo(HSESSIONCTX session, const SYS_REPL_INFO* repl, int align) {
  SYS_REPL_INFO own{};
  if (repl == nullptr) {
    DWORD len = sizeof(own);
    BOOL final_flag = FALSE;
    const int rv = DGetHsmInfo(session, &final_flag, HI_REPL_INFO, reinterpret_cast<BYTE*>(&own), &len, 0);
    if (rv != 0) {
      PrintError("Error recovering HSM info.", rv);
      return rv;
    }
    repl = &own;
  }
  PrintReplicationHead(*repl, align);
  if (repl->szDomain[0] == '\0') return 0;
  BYTE* nets = nullptr;
  DWORD net_count = 0;
  // Here nets goes in as null and comes back pointing to the interface array, which is released
  // after the tail has been printed.
  const int rv = DGetNetInfo(session, &nets, &net_count, NET_INFO_INFO_0);
  if (rv != 0) {
    PrintError("Error recovering HSM network info.", rv);
    return rv;
  }
  PrintReplicationTail(*repl, reinterpret_cast<const SYS_NET_INFO*>(nets), net_count, align);
  DFree(nets);
  return 0;
}

// Format 1 prints short right-aligned labels; other values print full sentences and ignore align.
// Both forms share one table, which keeps their order the same.
void PrintPwdPolicy(const PWD_SEC_POLICY& p, int format, int align) {
  const struct {
    const char* label;
    const char* sentence;
    BYTE value;
  } rows[] = {
      {"Minimal Lenght", "Minimal length: ", p.bMinLength},
      {"Special Chars", "Number of special characters: ", p.bMinSpecial},
      {"Uppercase Chars", "Number of uppercase characters: ", p.bUpper},
      {"Lowercase Chars", "Number of lowercase characters: ", p.bLower},
      {"Invalid Logins", "Number of invalid logins before block (0 for disabled): ", p.bMaxInvalidLogins},
      {"Days to expire", "Number of days for expiration (0 for disabled): ", p.bExpiration},
  };
  for (const auto& row : rows) {
    if (format == 1) {
      printf("%*s: %u\n", align, row.label, static_cast<unsigned>(row.value));
    } else {
      printf("%s%u\n", row.sentence, static_cast<unsigned>(row.value));
    }
  }
}

// policy must not be null. It is filled for the caller as well as printed, and after a failure it
// is not printed.
int ShowPwdPolicy(HSESSIONCTX session, PWD_SEC_POLICY* policy, int format, int align) {
  const int rv = DAdmOperation(session, AO_GET_PWD_SEC_POLICY, reinterpret_cast<BYTE*>(policy), sizeof(*policy), 0);
  if (rv != 0) {
    PrintError("Error recovering Password Policy.", rv);
    return rv;
  }
  PrintPwdPolicy(*policy, format, align);
  return 0;
}

// Compares the node count of each row with the highest one and flags those that differ. A zero
// address in the first row means an empty report, whatever the other rows hold.
void ReportCrossCheck(const CROSS_CHECK_NODE* nodes, DWORD count) {
  if (nodes == nullptr || count == 0 || nodes[0].dwIp == 0) {
    printf("Node List -\n");
    return;
  }
  const DWORD reference = GetMaxNodeCount(nodes, count);
  int width = 1;
  // Counts the decimal digits of the highest count so that all counts align: 100 goes to 10 and
  // then 1, giving width 3. The minimum of 2 turns 4 into 04.
  for (DWORD v = reference; v >= 10; v /= 10) ++width;
  if (width < 2) width = 2;
  constexpr size_t kMaxNodes = sizeof(nodes[0].pdwNodes) / sizeof(nodes[0].pdwNodes[0]);
  for (DWORD r = 0; r < count; ++r) {
    const CROSS_CHECK_NODE& node = nodes[r];
    if (node.dwIp == 0) continue;
    char line[281];
    const std::string addr = node.dwIp == 0x7F000001u ? "this" : DwordIp2String(node.dwIp);
    snprintf(line, sizeof(line), "%-15s      %0*u node(s)         %s", addr.c_str(), width, node.dwCount,
             node.dwCount != reference ? "!! please check !!" : "");
    printf("%s\n", line);
    // A row with an error code shows the code in place of version and node list.
    if (node.dwRCode != 0) {
      snprintf(line, sizeof(line), "    <err %08X>", node.dwRCode);
      printf("%s\n\n", line);
      continue;
    }
    snprintf(line, sizeof(line), "    version: %s", Field(node.szVersion, sizeof(node.szVersion)).c_str());
    printf("%s\n", line);
    if (node.dwCount == 0) {
      printf("    <empty>\n");
    } else {
      // The record holds at most 16 addresses whatever the count says.
      const size_t shown = node.dwCount < kMaxNodes ? node.dwCount : kMaxNodes;
      snprintf(line, sizeof(line), "    node list: %s", DwordIp2String(node.pdwNodes[0]));
      printf("%s\n", line);
      for (size_t i = 1; i < shown; ++i) {
        // The 15 blanks match the length of "    node list: ", so further addresses line up under
        // the first one.
        snprintf(line, sizeof(line), "%*s%s", 15, "", DwordIp2String(node.pdwNodes[i]));
        printf("%s\n", line);
      }
    }
    printf("\n");
  }
}
