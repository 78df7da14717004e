// SPDX-License-Identifier: Apache-2.0
// Replication nodes and domain, the nodes' cross-check, and the IP filter.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "held_step.h"
#include "menu_framework.h"
#include "screens/admin/hsm_admin.h"
#include "screens/screens.h"
#include "util.h"
#include "velkor.h"
#include "vkshell.h"
#include "reports/vq_report.h"
#include "vq_secure.h"
#include "vq_string_helper.h"

namespace {

// Shows and changes the HSM's replication nodes, replication domain and IP filter. The functions
// after the unnamed namespace are menu handlers: they draw the subtitle, take and check the
// operator's answers, then send the request to the HSM. Changes and probes run inside a HeldStep,
// which carries the text for a console ended before the answer. Node addresses stay in network
// byte order from prompt to message and back to text. Handlers return 0 when done or declined at a
// yes/no question, 2 for a refused answer, and pass library errors on to the menu.
constexpr int kLabelWidth = 23;
// Node lists are looked at up to this many entries, the last slot never.
constexpr int kMaxNodes = 255;
constexpr int32_t kCrossCheckPort = 4433;
constexpr DWORD kCrossCheckFlags = 57;  // TLS to exactly that address, no cache, no service engine
// Answers are read into room wider than their fields, so that a longer
// answer is refused whole instead of being cut to another address or user.
constexpr size_t kIpLen = 64;

// Callers return this 1 unchanged, which keeps a cancel apart from the 2 of Refused.
int Cancelled() {
  fprintf(stderr, "\n%s\n", kOperationCancelled);
  return 1;
}

// A typed answer the screen refuses ends the operation undone, as a failed
// one: the refusal is said (by the reader when why is null), never as the
// operator's cancel.
int Refused(const char* why) {
  if (why != nullptr) fprintf(stderr, "\n%s\n", why);
  NoteOperationFailed();
  return 2;
}

// The answer to an IPv4 address prompt: 0 with the address, 1 for the
// operator's cancel (said), 2 for a refused answer (said and counted).
int ReadIpv4(const char* prompt, char* text, DWORD* addr) {
  const int answered = GetStringAnswer(prompt, text, kIpLen);
  // The reader has already told the operator why, so no second reason is printed.
  if (answered == 2) return Refused(nullptr);
  if (answered != 0) return Cancelled();
  struct in_addr a {};
  // inet_pton takes the full four-part form only: "10.1" is refused, where older parsers would
  // read it as 10.0.0.1. *addr is written after this check, so a refused answer leaves the
  // caller's value alone.
  if (inet_pton(AF_INET, text, &a) != 1) return Refused("Invalid IP address.");
  *addr = a.s_addr;
  return 0;
}

// Reads the replication record into *out and prints its own error line, so callers just return the
// code. The record is zeroed first: whatever the HSM does not fill reads as an empty domain and as
// the end of the node list.
int GetReplicationInfo(HSESSIONCTX session, SYS_REPL_INFO* out) {
  memset(out, 0, sizeof(*out));
  BOOL final_part = FALSE;
  DWORD len = sizeof(*out);
  int r = DGetHsmInfo(session, &final_part, HI_REPL_INFO, reinterpret_cast<BYTE*>(out), &len, 0);
  if (r != 0) {
    PrintLibErrorLine("Error recovering HSM info.", r);
    return r;
  }
  // The domain is later printed as a C string, so its last byte is forced to zero in case the
  // field came back full.
  out->szDomain[sizeof(out->szDomain) - 1] = '\0';
  return 0;
}

// The list has no count of its own; the first zero address ends it. Entries a, b, 0, c therefore
// count as 2. The bound keeps the scan inside the array when no zero is found.
int NodeCount(const SYS_REPL_INFO& info) {
  int n = 0;
  while (n < kMaxNodes && info.dwaNodes[n] != 0) ++n;
  return n;
}

std::string NodeText(DWORD node) {
  struct in_addr a {};
  a.s_addr = node;
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

// One message type serves four operations, told apart by op: 1 probes the peer, 2 reports it down,
// 3 adds it and 4 deletes it. The peer must be in network order, as ReadIpv4 and the node list
// deliver it. Returns the library's code and prints nothing.
int SendNodeMessage(HSESSIONCTX session, BYTE op, DWORD peer) {
  REPL_NODE_MSG msg{};
  msg.bOP = op;
  msg.dwPeer = peer;
  return DAdmOperation(session, AO_REPL_NODE_MESSAGE, reinterpret_cast<BYTE*>(&msg), sizeof(msg), 0);
}

// A probe changes nothing; it is held all the same, as SendNodeMessage
// also sends the notifications that do. It runs in the caller's step: the
// caller says the result before the step ends, so a first signal ends the
// console after it.
int ReplicationProbe(HeldStep& step, HSESSIONCTX session, DWORD peer) {
  // The text is handed to Run for this one call, so callers can build their step without one.
  return step.Run("A replication probe was under way: the console was ended before the HSM answered.",
                  [&] { return SendNodeMessage(session, 1, peer); });
}

// Reads a dotted IPv4 quad; a typing error never reaches the HSM as some
// other address.
int AskNodeAddress(const char* prompt, char* text, DWORD* addr) { return ReadIpv4(prompt, text, addr); }

// The wording and operation code that set the node screens apart; RunNodeOp supplies the common
// flow. On success lead, the address and done form one line; after an error, failure is printed
// with the code, and subject, address and maybe describe a change whose outcome is unknown.
struct NodeOp {
  const char* prompt;
  BYTE op;
  const char* failure;
  const char* lead;
  const char* done;
  const char* subject;  // of the line after a lost answer
  const char* maybe;
};

// Common flow of the node down, add and delete screens. The address is read and checked before the
// step begins, so a cancelled or refused answer returns with nothing sent.
int RunNodeOp(HSESSIONCTX session, SMenuOption* option, const NodeOp& op) {
  PrintNewScreenWithSubTitle(option);
  char text[kIpLen] = {0};
  DWORD addr = 0;
  int r = AskNodeAddress(op.prompt, text, &addr);
  if (r != 0) return r;
  // Built from the same subject and maybe as the line for a lost answer, so both describe the same
  // operation. The step lives to the end of the function and so covers the printing of the result
  // as well.
  HeldStep step(std::string(op.subject) + " '" + text + "' " + EndedInsteadOfLost(op.maybe));
  r = step.Run([&] { return SendNodeMessage(session, op.op, addr); });
  if (r != 0) {
    PrintLibErrorLine(op.failure, r);
    // An error code does not by itself say whether the HSM acted, so r goes along with the text
    // for an answer that was lost.
    PrintMayHaveLine(r, op.subject, text, op.maybe);
    return r;
  }
  printf("\n%s %s %s\n\n", op.lead, text, op.done);
  return 0;
}

void PrintProbeResult(int r) {
  if (r == 0) {
    printf("%s\n", "OK");
  } else {
    printf("%s. %s (%d)\n", "FAIL", GetErrorString(r), r);
  }
}

// Probes every entry of list from the HSM of session; the last result.
int ProbeList(HSESSIONCTX session, const SYS_REPL_INFO& list, bool* error) {
  const int n = NodeCount(list);
  if (n == 0) {
    printf(" %s\n", "-");
    return 0;
  }
  int r = 0;
  for (int i = 0; i < n; ++i) {
    printf("  %s %s ", NodeText(list.dwaNodes[i]).c_str(), "...");
    // A new step for each entry: it ends after that entry's result is printed, so a signal takes
    // effect between two probes and need not wait for the whole list.
    HeldStep step("");
    r = ReplicationProbe(step, session, list.dwaNodes[i]);
    PrintProbeResult(r);
    // Set but never cleared here, so one flag can gather failures over several lists. If the first
    // probe fails and the second succeeds, the function returns 0 while *error stays true.
    if (r != 0) *error = true;
  }
  return r;
}

// The user's password typed once for every node; kept wiped.
struct CrossCheckCredential {
  AUTH_PWD_EX record{};
  // Kept apart from the record because OpenNodeSession copies it in again before each connection.
  char password[sizeof(AUTH_PWD_EX::szPassword)] = {0};
  // Runs on every way out of VkshellCrossCheck once the credential exists, so early returns need
  // no wiping of their own. A copy made elsewhere would not be covered.
  ~CrossCheckCredential() {
    vq::SecureZero(password, sizeof(password));
    vq::SecureZero(&record, sizeof(record));
  }
};

// Points the shared record at one address and logs in there. The first call must come before the
// others, as it decides through *use_otp how they ask for a one-time password. The caller closes
// the session that a successful call opens.
int OpenNodeSession(HSESSIONCTX* node, CrossCheckCredential& cred, const char* addr, bool first, bool* use_otp) {
  memset(cred.record.szAddr, 0, sizeof(cred.record.szAddr));
  strncpy(cred.record.szAddr, addr, sizeof(cred.record.szAddr) - 1);
  cred.record.nPort = kCrossCheckPort;
  memcpy(cred.record.szPassword, cred.password, sizeof(cred.password));
  int otp_given = 0;
  // The first login may ask for a one-time password. Later ones do so only if the first reported
  // that one was given, so an operator without one is not asked again at every node.
  int r = ConnectInteract(node, &cred.record, false, false, false, first || *use_otp, &otp_given,
                          kCrossCheckFlags);
  if (first) *use_otp = otp_given != 0;
  return r;
}

// Asks the user name and password that open a session on every node.
int AskCrossCheckCredential(CrossCheckCredential& cred) {
  char user[AUTH_USER_LEN + 1] = {0};
  const int answered = GetStringAnswer("HSM User ID: ", user, sizeof(user));
  if (answered == 2) return Refused(nullptr);
  if (answered != 0) return Cancelled();
  memcpy(cred.record.szUserId, user, sizeof(cred.record.szUserId));
  const SecretAnswer answer = ReadSecret("HSM User Password:", sizeof(cred.password) - 1);
  // Both a password not typed and one that does not fit give 1. The length limit leaves a byte for
  // the terminator.
  return answer.typed() && CopySecret(answer, cred.password, sizeof(cred.password)) ? 0 : 1;
}

// Compares the nodes' views of the replication network from the console. The caller's session
// supplies just the list of nodes to visit; the probes run over sessions opened here with the
// typed credential, first on the connected HSM and then on each listed node. A failure at the
// connected HSM ends the check, while one at a listed node is reported and the loop goes on.
int VkshellCrossCheck(HSESSIONCTX session) {
  SYS_REPL_INFO local{};
  int r = GetReplicationInfo(session, &local);
  if (r != 0) return r;
  const int count = NodeCount(local);
  printf("%s", "Node List");
  if (count == 0) {
    printf(" %s\n", "-");
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    if (i == 0) {
      printf(" %s\n", NodeText(local.dwaNodes[i]).c_str());
    } else {
      printf("%12s%s\n", "", NodeText(local.dwaNodes[i]).c_str());
    }
  }
  printf("\n%s\n", "Inform credential to contact the nodes:");
  CrossCheckCredential cred;
  r = AskCrossCheckCredential(cred);
  if (r != 0) return r;
  // The length is bounded by the field, so an address that fills it without a terminator is not
  // read past its end.
  const std::string self(g_hsmAddr.szAddr, strnlen(g_hsmAddr.szAddr, sizeof(g_hsmAddr.szAddr)));
  bool use_otp = false;
  bool error = false;
  HSESSIONCTX here = nullptr;
  r = OpenNodeSession(&here, cred, self.c_str(), true, &use_otp);
  if (r != 0) {
    PrintLibErrorLine("Error opening session.", r);
    return r;
  }
  SYS_REPL_INFO first{};
  // The connected HSM's list is read again through the new session; its size is the measure for
  // the nodes visited below.
  r = GetReplicationInfo(here, &first);
  if (r != 0) {
    // After a successful open, each way out must close the session; the error returns do it
    // themselves.
    DCloseSession(&here, 0);
    return r;
  }
  printf("\n%s %s (%s):\n\n", "Node", self.c_str(), "this");
  r = ProbeList(here, first, &error);
  const int n0 = NodeCount(first);
  DCloseSession(&here, 0);

  for (int i = 0; i < count; ++i) {
    const std::string addr = NodeText(local.dwaNodes[i]);
    printf("\n%s %s:\n\n", "Node", addr.c_str());
    HSESSIONCTX node = nullptr;
    r = OpenNodeSession(&node, cred, addr.c_str(), false, &use_otp);
    if (r != 0) {
      PrintProbeResult(r);
      // An unreachable node marks the report as faulty but does not keep the remaining nodes from
      // being checked. No session was opened, so there is none to close.
      error = true;
      continue;
    }
    if (use_otp) printf("\n");
    SYS_REPL_INFO list{};
    r = GetReplicationInfo(node, &list);
    if (r != 0) {
      printf("%s: %s %s(%d)\n", addr.c_str(), "Unable to recover replication node list.", "FAIL", r);
      error = true;
      DCloseSession(&node, 0);
      continue;
    }
    r = ProbeList(node, list, &error);
    // Symmetry is judged by the number of entries, not by their addresses: 3 on the first HSM and
    // 2 on this node give the warning, 3 and 3 do not.
    if (NodeCount(list) != n0) {
      printf("\n%s\n", "!! This HSM node list lacks symmetry with the first HSM !!");
      error = true;
    }
    DCloseSession(&node, 0);
  }
  printf("\n%s ", "Replication Cross Check finished.");
  if (error) printf("%s", "Error found, please verify node lists.");
  printf("\n");
  // A node that could not be reached is part of the report, not a broken
  // login session: the console goes on with a positive result.
  if (r < 0) r = -r;
  // r is the result of the last node visited, so a final -5 is returned as 5. Failures of earlier
  // nodes show in the printed summary through error.
  return r;
}

// ---- IP filter -----------------------------------------------------------------------
void PrintIpFilterWarningMessage() {
  printf("\n");
  static const char* const kWarning[] = {"Warning", "\n", "Once the IP Filter is enabled only the IP Addresses (and optionally ",
                                         "the users) listed will be allowed to open new sessions with the HSM.", ""};
  PrintFrameMsg('*', kWarning);
  printf("\n");
}

int QueryIpFilter(HSESSIONCTX session, DWORD* status) {
  *status = 0;
  // The list operation is run without a callback, so the status is all that is taken from it.
  // HSMSubIPFilterOptList makes the same call with a callback to get the entries.
  int r = DIPFilterOperation(session, IP_FILTER_LIST, nullptr, nullptr, nullptr, nullptr, status, 0);
  if (r != 0) PrintLibErrorLine("Error querying IP Filter status.", r);
  return r;
}

int PrintIPFilterStatus(HSESSIONCTX session) {
  DWORD status = 0;
  int r = QueryIpFilter(session, &status);
  if (r != 0) return r;
  printf("\n%s\n\n", status ? "IP Filter is Enabled." : "IP Filter is Disabled.");
  return 0;
}

// Called by the library during the list operation, once per entry and with final_call at the end.
// Rows are printed as they arrive; the final call adds only the closing blank lines.
int ListIpFilterCallback(IP_FILTER_INFO* info, DWORD /*len*/, void* /*param*/, BOOL final_call) {
  if (info != nullptr && !final_call) {
    // One byte longer than the field and zeroed, so an entry that fills its field still ends in a
    // terminator after the copy.
    char ip[sizeof(info->szIp) + 1] = {0};
    char user[sizeof(info->szUser) + 1] = {0};
    memcpy(ip, info->szIp, sizeof(info->szIp));
    memcpy(user, info->szUser, sizeof(info->szUser));
    printf("%17s    %-17s\n", VisibleText(ip).c_str(), VisibleText(user).c_str());
  }
  if (final_call) printf("\n\n");
  return 0;
}

// Adds or removes one filter entry, as add selects. The warning and current status come before the
// questions, so the operator knows whether the filter is already in force; if the status cannot be
// read, nothing is asked or sent.
int IpFilterEntry(HSESSIONCTX session, SMenuOption* option, bool add) {
  PrintNewScreenWithSubTitle(option);
  PrintIpFilterWarningMessage();
  int r = PrintIPFilterStatus(session);
  if (r != 0) return r;
  // The user name field of the filter entry: longer is refused here, not
  // after the host is asked.
  char user[VQ_USER_ID_FIELD] = {0};
  const int user_answer = GetStringAnswer("User Id (optional, ENTER for none): ", user, sizeof(user));
  if (user_answer == 2) return Refused(nullptr);
  // Unlike at the address prompt, an empty answer is a choice here and not a cancel: the request
  // then goes out with a null user and names the host alone.
  const bool has_user = user_answer == 0;
  char ip[kIpLen] = {0};
  DWORD addr = 0;
  r = ReadIpv4("Host IP: ", ip, &addr);
  if (r != 0) return r;
  DWORD status = 0;
  HeldStep step("IP Filter entry '" + std::string(ip) + (has_user ? std::string(", user: ") + user : std::string()) +
                (add ? "' may have been added" : "' may have been removed") +
                ": the console was ended before the HSM answered. Check the IP Filter list.");
  r = step.Run([&] {
    return DIPFilterOperation(session, add ? IP_FILTER_ADD : IP_FILTER_DEL, has_user ? user : nullptr, ip, nullptr,
        nullptr, &status, 0);
  });
  if (r != 0) {
    PrintLibErrorLine(add ? "Error adding host to IP Filter." : "Error removing host from IP Filter.", r);
    std::string entry = std::string(ip) + (has_user ? std::string(", user: ") + user : std::string());
    PrintMayHaveLine(r, "IP Filter entry", entry.c_str(),
        add ? "may have been added: the connection ended before the HSM answered. Check the IP Filter list."
            : "may have been removed: the connection ended before the HSM answered. Check the IP Filter list.");
    return r;
  }
  const char* done = add ? "successfully added." : "successfully removed.";
  if (has_user) {
    printf("\n%s%s, %s%s %s\n\n", "Entry IP: ", ip, "user: ", user, done);
  } else {
    printf("\n%s%s %s\n\n", "Entry IP: ", ip, done);
  }
  return 0;
}

}  // namespace

int HSMSubReplicationOptGetInfo(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  return PrintReplicationInfo(session, nullptr, kLabelWidth);
}

// Asks the HSM to update its replication service. The default answer is no, and declining returns
// 0 so that the menu does not take it for an error.
int HSMSubReplicationOptRefresh(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  if (YesNo("Update Replication Service (y/[n]):", 0) != 1) {
    fprintf(stderr, "\n%s\n", kOperationCancelled);
    return 0;
  }
  HeldStep step("The replication service may have been updated: the console was ended before the HSM "
                "answered. Check the replication information.");
  int r = step.Run([&] { return DAdmOperation(session, AO_REPL_UPDATE, nullptr, 0, 0); });
  if (r != 0) {
    PrintLibErrorLine("Error updating replication HSM service.", r);
    PrintMayHaveLine(r, "The replication service may have been updated: "
                     "the connection ended before the HSM answered. Check the replication information.");
    return r;
  }
  printf("%s\n", "Replication service updated successfully.");
  return 0;
}

int HSMSubReplicationOptCrossCheck(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  // With the HSM tools present the HSM runs the check itself and no credential is asked here;
  // otherwise the console visits the nodes one by one.
  if (g_bolHasHsmTools) {
    int r = ExecuteHSMTool(session, kHsmToolCrossCheck);
    if (r != 0) PrintLibErrorLine("Error recovering HSM info.", r);
    return r;
  }
  return VkshellCrossCheck(session);
}

// Sends operation 2, a notification about the peer; the node list is changed by operations 3 and 4
// instead.
int HSMSubReplicationOptNodeDown(HSESSIONCTX session, SMenuOption* option) {
  static const NodeOp kOp = {"Node Down IP Address: ", 2, "Error notifying node down IP.", "Node Down notification of",
                             "successfully sent.", "The Node Down notification of",
                             "may have been sent: the connection ended before the HSM answered."};
  return RunNodeOp(session, option, kOp);
}

// Shows the current domain, reads the new one and sends it after a confirmation. An empty answer
// clears the domain, so the question, the held text and the result lines each have a clearing and
// a setting form.
int HSMSubReplicationOptSetDomain(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  SYS_REPL_INFO info{};
  // The reader says its own error.
  int r = GetReplicationInfo(session, &info);
  if (r != 0) return r;
  printf("%s %s\n\n", "Current replication domain:", info.szDomain[0] ? VisibleText(info.szDomain).c_str() : "(none)");
  // 32 characters, the limit given to the reader, plus the terminator.
  char domain[33] = {0};
  r = GetStringAnswerLimited("New replication domain (leave empty to clear):", domain, 32, 0, false);
  if (r == 2) return 2;  // said with its limit, and counted, by the reader
  // Other prompts treat 1 as a cancel; here it stands for the empty domain. The yes/no question
  // below is what lets the operator back out.
  if (r == 1) domain[0] = '\0';
  // An arrow key typed at the prompt sends its escape sequence as text.
  if (RefusedForControl(domain)) return 2;
  const bool clearing = domain[0] == '\0';
  if (YesNo(clearing ? "Clear the replication domain (y/[n]):" : "Set the replication domain (y/[n]):", 0) != 1) {
    fprintf(stderr, "\n%s\n", kOperationCancelled);
    return 0;
  }
  HeldStep step(clearing ? std::string("The replication domain may have been cleared: the console was ended "
                                     "before the HSM answered. Check the replication information.")
                         : std::string("The replication domain '") + domain +
                               "' may have been set: the console was ended before the HSM answered. Check the "
                               "replication information.");
  r = step.Run([&] {
    // The terminator is sent as part of the value: "abc" goes out as 4 bytes, and clearing sends a
    // single zero byte, not an empty request.
    return DAdmOperation(session, AO_SET_REPL_DOMAIN, reinterpret_cast<BYTE*>(domain),
        static_cast<DWORD>(strlen(domain) + 1), 0);
  });
  if (r != 0) {
    PrintLibErrorLine("Error setting the replication domain.", r);
    if (clearing)
      PrintMayHaveLine(r, "The replication domain may have been cleared: the connection ended before the HSM "
                          "answered. Check the replication information.");
    else
      PrintMayHaveLine(r, "The replication domain", domain,
          "may have been set: the connection ended before the HSM answered. Check the replication information.");
    return r;
  }
  printf("\n%s\n\n", clearing ? "Replication domain cleared successfully." : "Replication domain set successfully.");
  return 0;
}

int HSMSubReplicationSubNodesOptList(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  SYS_REPL_INFO info{};
  int r = GetReplicationInfo(session, &info);
  if (r != 0) return r;
  printf("%s\n====================\n\n", "Node IP");
  const int n = NodeCount(info);
  if (n == 0) printf(" %s\n", "-");
  for (int i = 0; i < n; ++i) printf("%s\n", NodeText(info.dwaNodes[i]).c_str());
  return 0;
}

// Sends operation 3 through RunNodeOp; the strings follow the field order of NodeOp, so a
// reordering there must be repeated here.
int HSMSubReplicationSubNodesOptAdd(HSESSIONCTX session, SMenuOption* option) {
  static const NodeOp kOp = {"Node IP Address to Add: ", 3, "Error adding IP to replication list.",
                             "Replication Node IP", "successfully added.", "Replication node",
                             "may have been added: the connection ended before the HSM answered. Check the nodes."};
  return RunNodeOp(session, option, kOp);
}

// Counterpart of the add screen with operation 4. The address is typed, not chosen from the list,
// and is not looked up there before sending.
int HSMSubReplicationSubNodesOptDel(HSESSIONCTX session, SMenuOption* option) {
  static const NodeOp kOp = {"Node IP Address to Delete: ", 4, "Error removing IP to replication list.",
                             "Replication Node IP", "successfully removed.", "Replication node",
                             "may have been removed: the connection ended before the HSM answered. Check the nodes."};
  return RunNodeOp(session, option, kOp);
}

int HSMSubReplicationSubNodesOptTest(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  SYS_REPL_INFO info{};
  int r = GetReplicationInfo(session, &info);
  if (r != 0) return r;
  const int n = NodeCount(info);
  // Stops before the choice, as a range from 1 to 0 would hold no valid number.
  if (n == 0) {
    printf("\n%s\n\n", "There is no entry in the replication node list.");
    return 1;
  }
  printf("%s: \n", "Nodes");
  for (int i = 0; i < n; ++i) printf(" %d - %s\n", i + 1, NodeText(info.dwaNodes[i]).c_str());
  printf("\n%s: ", "Node to test [choose number]");
  int choice = 0;
  r = ChooseOption(1, n, &choice);
  if (r != 0) {
    return r;
  }
  printf("\n");
  // The menu counts from 1 and the array from 0: choice 1 of 3 is dwaNodes[0], choice 3 is
  // dwaNodes[2].
  const DWORD peer = info.dwaNodes[choice - 1];
  // Declared in the function's scope so that it outlasts the result lines below, as
  // ReplicationProbe expects of its callers.
  HeldStep step("");
  r = ReplicationProbe(step, session, peer);
  if (r != 0) {
    PrintLibErrorLine("Error testing HSM IP.", r);
    PrintMayHaveLine(r, "A replication probe was under way: the connection ended before the HSM answered.");
    return r;
  }
  printf("\n%s %s %s\n\n", "Connection to Replication Node IP", NodeText(peer).c_str(), "successfully tested.");
  return 0;
}

int HSMSubIPFilterOptAdd(HSESSIONCTX session, SMenuOption* option) { return IpFilterEntry(session, option, true); }

int HSMSubIPFilterOptRemove(HSESSIONCTX session, SMenuOption* option) { return IpFilterEntry(session, option, false); }

int HSMSubIPFilterOptList(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  PrintIpFilterWarningMessage();
  int r = PrintIPFilterStatus(session);
  if (r != 0) return r;
  // The column widths must match those in ListIpFilterCallback. The heading is printed first
  // because the callback writes its rows while the call below is still running.
  printf("%17s    %-17s\n", "Host IP", "User");
  printf("%s\n", std::string(41, '-').c_str());
  DWORD status = 0;
  r = DIPFilterOperation(session, IP_FILTER_LIST, nullptr, nullptr, ListIpFilterCallback, nullptr, &status, 0);
  if (r != 0) {
    PrintLibErrorLine("Error listing IP Filter.", r);
    return r;
  }
  return 0;
}

// Shows the filter's state by offering to switch it: an enabled filter can be disabled and a
// disabled one enabled. Only an explicit yes sends a request.
int HSMSubIPFilterOptStatus(HSESSIONCTX session, SMenuOption* option) {
  PrintNewScreenWithSubTitle(option);
  PrintIpFilterWarningMessage();
  DWORD status = 0;
  // The state is read just before the question, and it selects both the wording and the operation
  // sent.
  int r = QueryIpFilter(session, &status);
  if (r != 0) return r;
  if (status) {
    if (YesNo("IP Filter is currently Enabled, do you want disable it (y/[n])?", 0) != 1) {
      printf("\n%s\n\n", "IP Filter remains enabled.");
      return 0;
    }
    // The step starts after the confirmation, so waiting at the question is not reported as a
    // change that may have happened.
    HeldStep step("The IP Filter may have been disabled: the console was ended before the HSM answered. "
                  "Check its status.");
    r = step.Run([&] {
      return DIPFilterOperation(session, IP_FILTER_DISABLE, nullptr, nullptr, nullptr, nullptr, &status, 0);
    });
    if (r != 0) {
      PrintLibErrorLine("Error querying IP Filter status.", r);
      PrintMayHaveLine(r, "The IP Filter may have been disabled: "
                       "the connection ended before the HSM answered. Check its status.");
      return r;
    }
    printf("\n%s\n\n", "IP Filter is now disabled.");
    return 0;
  }
  if (YesNo("IP Filter is currently Disabled, do you want enable it (y/[n])?", 0) != 1) {
    printf("\n%s\n\n", "IP Filter remains disabled.");
    return 0;
  }
  // The text names the enabling, so an operator whose console ended early knows which state to
  // look for.
  HeldStep step("The IP Filter may have been enabled: the console was ended before the HSM answered. "
                "Check its status.");
  r = step.Run([&] {
    return DIPFilterOperation(session, IP_FILTER_ENABLE, nullptr, nullptr, nullptr, nullptr, &status, 0);
  });
  if (r != 0) {
    PrintLibErrorLine("Error querying IP Filter status.", r);
    PrintMayHaveLine(r, "The IP Filter may have been enabled: "
                     "the connection ended before the HSM answered. Check its status.");
    return r;
  }
  printf("\n%s\n\n", "IP Filter is now enabled.");
  return 0;
}
