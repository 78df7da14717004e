# SPDX-License-Identifier: Apache-2.0
"""scripts/check-held-steps on the tree, and on small trees of its own whose
console sends a changing request in each way the check must tell apart."""
import os
import re
import shutil
import subprocess

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
HEADER = "int DRemoveUser(void* s, const char* id);\nint DAdmOperation(void* s, int op, void* d, int n, int f);\n" \
         "int DGetUserAcl(void* s, const char* id, int* acl);\nint DSetKeyParam(void* k, int p, void* d, int n, int f);\n" \
         "int DNewThing(void* s);\nint DDestroyKey(void** k, int f);\n"


def run(tree):
    return subprocess.run(["/usr/bin/python3", os.path.join(tree, "scripts", "check-held-steps"), tree],
                          capture_output=True, text=True)


def test_every_changing_request_of_the_console_is_held_or_listed_with_a_reason():
    result = run(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
    # the scan still finds the console's requests
    assert int(result.stdout.split(":")[1].split()[0]) > 60, result.stdout


def make_tree(tmp_path, source, allow="", name="s.cpp"):
    (tmp_path / "scripts").mkdir(parents=True)
    shutil.copy2(os.path.join(ROOT, "scripts", "check-held-steps"), tmp_path / "scripts" / "check-held-steps")
    (tmp_path / "scripts" / "held-steps-allow.txt").write_text(allow)
    (tmp_path / "include").mkdir()
    (tmp_path / "include" / "velkor.h").write_text(HEADER)
    screens = tmp_path / "apps" / "vkshell" / "screens"
    screens.mkdir(parents=True)
    (screens / name).write_text(source)
    return str(tmp_path)


HELD = {
    "in a HeldStep's Run": """
int Remove(void* s, const char* id) {
  HeldStep step("User may have been removed");
  const int rv = step.Run([&] { return DRemoveUser(s, id); });
  return rv;
}""",
    "in a block that holds the signals": """
int Remove(void* s, const char* id) {
  SaidIfEndedBySignal words;
  EndingSignalsHeld held;
  if (id) {
    return DRemoveUser(s, "x /* { */");
  }
  return 0;
}""",
    "in a helper every caller of which holds": """
namespace {
int Send(void* s) { return DRemoveUser(s, "u"); }
}  // namespace
int A(void* s) {
  HeldStep step("may have");
  return step.Run([&] { return Send(s); });
}""",
    "a read, and a request whose arguments change nothing": """
int Read(void* s, void* key) {
  int acl = 0;
  int v = 1;
  DSetKeyParam(key, DKP_PADDING, &v, 4, 0);
  DAdmOperation(s, kKeepAliveOp, nullptr, 0, 0);
  DDestroyKey(&key, 0);
  DDestroyKey(&key, 0x10);
  return DGetUserAcl(s, "u", &acl);
}""",
    # The screen that says the answer owns the step.
    "a helper that takes the step from its caller, which says the answer": """
namespace {
int Send(HeldStep& step, void* s) {
  const int rv = step.Run("may have", [&] { return DRemoveUser(s, "u"); });
  if (rv != 0) PrintLibErrorLine("Error.", rv);
  return rv;
}
}  // namespace
int Screen(void* s) {
  HeldStep step("");
  const int rv = Send(step, s);
  if (rv != 0) return rv;
  printf("%s\\n", "User removed.");
  return 0;
}""",
    "a helper that says the answer before its step ends": """
int Send(void* s) {
  HeldStep step("may have");
  const int rv = step.Run([&] { return DRemoveUser(s, "u"); });
  if (rv != 0) {
    PrintLibErrorLine("Error.", rv);
    return rv;
  }
  printf("%s\\n", "User removed.");
  return 0;
}
int Screen(void* s) {
  const int rv = Send(s);
  if (rv != 0) printf("%s\\n", "Nothing more.");
  return rv;
}""",
    "a step in a block that says the answer before the block ends": """
int Screen(void* s) {
  int rv = 0;
  {
    HeldStep step("may have");
    rv = step.Run([&] { return DRemoveUser(s, "u"); });
    if (rv != 0) {
      PrintLibErrorLine("Error.", rv);
      return rv;
    }
    printf("%s\\n", "Shares made.");
  }
  rv = Ask();
  printf("%s\\n", "Cards written.");
  return rv;
}""",
    "a step that says its answer when a signal came, or returns to words of its own": """
int Screen(void* s) {
  const auto send = [&] {
    HeldStep step("may have");
    const int rv = step.Run([&] { return DRemoveUser(s, "u"); });
    if (step.Arrived() != 0) fprintf(stderr, "%s\\n", "The user is removed.");
    return rv;
  };
  int rv = send();
  if (rv != 0) {
    HeldStep undo("may have");
    rv = undo.Run([&] { return DRemoveUser(s, "v"); });
    return rv;
  }
  printf("%s\\n", "Done.");
  return 0;
}""",
    # A block that ends in a return on every way never reaches the words
    # after it: its step ends with the function.
    "a step whose block always returns, before the words after it": """
int Screen(void* s, bool again) {
  int rv = 0;
  if (again) {
    HeldStep step("may have");
    rv = step.Run([&] { return DRemoveUser(s, "u"); });
    if (rv != 0) PrintLibErrorLine("Error.", rv);
    return rv;
  }
  printf("%s\\n", "Nothing asked.");
  return rv;
}""",
    "a step ended by hand once its answer is said, before a question": """
int Screen(void* s) {
  HeldStep step("may have");
  int rv = step.Run([&] { return DRemoveUser(s, "u"); });
  if (rv != 0) {
    PrintLibErrorLine("Error.", rv);
    step.End();
    return rv;
  }
  printf("%s\\n", "Removed.");
  step.End();
  rv = Ask();
  printf("%s\\n", "Next.");
  return rv;
}""",
}

BREACHES = {
    "sent bare": ("""
int Remove(void* s, const char* id) {
  // HeldStep step("in a comment only"); step.Run([&] {
  return DRemoveUser(s, id);
}""", "DRemoveUser in Remove is sent outside the held-step words"),
    "after the hold ended": ("""
int Remove(void* s, const char* id) {
  HeldStep step("may have");
  step.End();
  return DRemoveUser(s, id);
}""", "DRemoveUser in Remove is sent outside"),
    "in a block after a hold that ended with its own block": ("""
int Remove(void* s, const char* id) {
  {
    EndingSignalsHeld held;
  }
  return DRemoveUser(s, id);
}""", "DRemoveUser in Remove is sent outside"),
    "in a helper one caller of which does not hold": ("""
namespace {
int Send(void* s) { return DRemoveUser(s, "u"); }
}  // namespace
int A(void* s) {
  HeldStep step("may have");
  return step.Run([&] { return Send(s); });
}
int B(void* s) { return Send(s); }""", "DRemoveUser in Send is sent outside"),
    "in a handler taken as a pointer": ("""
int Handler(void* s, void* option) { return DRemoveUser(s, "u"); }
void Menu() { Add(Handler); }""", "DRemoveUser in Handler is sent outside"),
    "by arguments that change the HSM": ("""
int Block(void* key) {
  int v = 1;
  return DSetKeyParam(key, DKP_BLOCKED, &v, 4, 0);
}""", "DSetKeyParam in Block is sent outside"),
    "beside a HeldStep's Run, where the step has no words": ("""
int Remove(void* s, const char* id) {
  HeldStep step("User may have been removed");
  return DRemoveUser(s, id);
}""", "DRemoveUser in Remove is sent outside"),
    "after a HeldStep's Run, in the same block": ("""
int Remove(void* s, const char* id) {
  HeldStep step("may have");
  step.Run([&] { return DRemoveUser(s, "a"); });
  return DRemoveUser(s, id);
}""", "DRemoveUser in Remove is sent outside"),
    "in the Run of an object that is no HeldStep": ("""
struct Worker { template <class F> int Run(F f) { return f(); } };
int Remove(void* s, const char* id) {
  Worker step;
  return step.Run([&] { return DRemoveUser(s, id); });
}""", "DRemoveUser in Remove is sent outside"),
    "in the Run of an object named as another function's HeldStep": ("""
struct Worker { template <class F> int Run(F f) { return f(); } };
int A(void* s) {
  HeldStep step("may have");
  return step.Run([&] { return DRemoveUser(s, "a"); });
}
int Remove(void* s, const char* id) {
  Worker step;
  return step.Run([&] { return DRemoveUser(s, id); });
}""", "DRemoveUser in Remove is sent outside"),
    "a key removed from the HSM by its flag": ("""
int Remove(void* key) { return DDestroyKey(&key, REMOVE_FROM_HSM); }""", "DDestroyKey in Remove is sent outside"),
    "a key removed from the HSM by the flag's number": ("""
int Remove(void* key) { return DDestroyKey(&key, 32); }""", "DDestroyKey in Remove is sent outside"),
    "a key removed from the HSM by a number holding the flag's bit": ("""
int Remove(void* key) { return DDestroyKey(&key, 0x21); }""", "DDestroyKey in Remove is sent outside"),
    "a key released with flags the text does not tell": ("""
int Remove(void* key, int flags) { return DDestroyKey(&key, flags); }""", "DDestroyKey in Remove is sent outside"),
    # A first signal while the HSM answers ends the console where the step
    # ends: before the words below, the answer unsaid.
    "a helper's own step, which ends before the caller says the answer": ("""
namespace {
int SendMask(void* s) {
  HeldStep step("may have");
  const int rv = step.Run([&] { return DRemoveUser(s, "u"); });
  if (rv != 0) PrintLibErrorLine("Error.", rv);
  PrintMayHaveLine(rv, "may have");
  return rv;
}
}  // namespace
int Screen(void* s) {
  int rv = SendMask(s);
  if (rv != 0) return rv;
  printf("%s\\n", "Permissions changed.");
  return 0;
}""", "the step of SendMask ends before the words Screen says of its answer"),
    "a helper's own step, whose answer the caller says in the call's condition": ("""
int SetPolicy(void* s) {
  HeldStep step("may have");
  return step.Run([&] { return DRemoveUser(s, "u"); });
}
int Screen(void* s) {
  if (SetPolicy(s) == 0) printf("%s\\n", "Policy changed.");
  return 0;
}""", "the step of SetPolicy ends before the words Screen says of its answer"),
    "a helper's own step, whose answer a loop says": ("""
int Probe(void* s, int i) {
  HeldStep step("a probe was under way");
  return step.Run([&] { return DRemoveUser(s, "u"); });
}
int Screen(void* s) {
  for (int i = 0; i < 3; ++i) {
    const int r = Probe(s, i);
    PrintProbeResult(r);
  }
  return 0;
}""", "the step of Probe ends before the words Screen says of its answer"),
    "a step whose block ends before the words of its answer": ("""
int Screen(void* s) {
  int rv = 0;
  {
    HeldStep step("No card was written");
    rv = step.Run([&] { return DRemoveUser(s, "u"); });
    if (rv != 0) {
      PrintLibErrorLine("Error.", rv);
      return rv;
    }
  }
  rv = WriteCards();
  printf("%s\\n", "Cards generation operation completed successfully.");
  return rv;
}""", "the step of Screen ends with its block before the words said of its answer"),
    # A braceless conditional return leaves the way that falls through:
    # the step ends with its block, and the words after it come too late.
    "a step whose block ends in a braceless conditional return": ("""
int Screen(void* s) {
  int rv = 0;
  {
    HeldStep step("No card was written");
    rv = step.Run([&] { return DRemoveUser(s, "u"); });
    if (rv != 0) return rv;
  }
  printf("%s\\n", "Cards written.");
  return rv;
}""", "the step of Screen ends with its block before the words said of its answer"),
    "a step whose block ends in an else-return": ("""
int Screen(void* s) {
  int rv = 0;
  {
    HeldStep step("may have");
    rv = step.Run([&] { return DRemoveUser(s, "u"); });
    if (rv == 0) rv = Next();
    else return rv;
  }
  printf("%s\\n", "Removed.");
  return rv;
}""", "the step of Screen ends with its block before the words said of its answer"),
    "a step whose block says the answer only on failure": ("""
int Screen(void* s) {
  int rv = 0;
  {
    HeldStep step("may have");
    rv = step.Run([&] { return DRemoveUser(s, "u"); });
    if (rv != 0) PrintLibErrorLine("Error.", rv);
  }
  if (rv == 0) printf("%s\\n", "Removed.");
  return rv;
}""", "the step of Screen ends with its block before the words said of its answer"),
    "a step ended by hand before the words of its answer": ("""
int Screen(void* s) {
  HeldStep step("may have");
  const int rv = step.Run([&] { return DRemoveUser(s, "u"); });
  if (rv != 0) {
    PrintLibErrorLine("Error.", rv);
    return rv;
  }
  step.End();
  printf("%s\\n", "Removed.");
  return 0;
}""", "the step of Screen is ended (End) before the words said of its answer"),
    "a step ended by hand before the words of a refusal": ("""
int Screen(void* s) {
  HeldStep step("may have");
  const int rv = step.Run([&] { return DRemoveUser(s, "u"); });
  if (rv != 0) {
    step.End();
    PrintLibErrorLine("Error.", rv);
    return rv;
  }
  printf("%s\\n", "Removed.");
  return 0;
}""", "the step of Screen is ended (End) before the words said of its answer"),
    "a helper that ends the step its caller holds": ("""
int Send(HeldStep& step, void* s) {
  const int rv = step.Run([&] { return DRemoveUser(s, "u"); });
  step.End();
  return rv;
}
int Screen(void* s) {
  HeldStep step("may have");
  if (Send(step, s) == 0) printf("%s\\n", "Removed.");
  return 0;
}""", "Send ends the step its caller holds"),
    "a library call the table does not class": ("""
int New(void* s) { return DNewThing(s); }""", "DNewThing: a library call the table of scripts/check-held-steps does not class"),
    "the generator's health test, which the HSM keeps": ("""
int Drbg(void* s) { return DAdmOperation(s, AO_DRBG_HEALTH_TEST, nullptr, 0, 0); }""",
                                                         "DAdmOperation in Drbg is sent outside"),
    "the zeroization's report, which the HSM records": ("""
int Zero(void* s) { return DAdmOperation(s, AO_TSSP_ZERO_COMPLETED, nullptr, 0, 0); }""",
                                                        "DAdmOperation in Zero is sent outside"),
}


@pytest.mark.parametrize("name", list(HELD))
def test_a_held_request_passes(tmp_path, name):
    result = run(make_tree(tmp_path, HELD[name]))
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("name", list(BREACHES))
def test_a_breach_fails_naming_its_request(tmp_path, name):
    source, said = BREACHES[name]
    result = run(make_tree(tmp_path, source))
    assert result.returncode == 1, result.stdout + result.stderr
    assert said in result.stderr, result.stderr


def test_a_breach_in_a_header_fails_as_in_a_source(tmp_path):
    # an inline helper of a header, a key handle's release that removes the key
    source = """
struct Handle {
  void* key = nullptr;
  int flags = REMOVE_FROM_HSM;
  ~Handle() { DDestroyKey(&key, flags); }
};
inline int Remove(void* s, const char* id) { return DRemoveUser(s, id); }"""
    result = run(make_tree(tmp_path, source, name="s.h"))
    assert result.returncode == 1, result.stdout + result.stderr
    assert "DRemoveUser in Remove is sent outside" in result.stderr, result.stderr
    assert "s.h:5: DDestroyKey" in result.stderr, result.stderr


def test_a_listed_site_passes_and_a_stale_or_reasonless_row_fails(tmp_path):
    bare = BREACHES["sent bare"][0]
    row = "apps/vkshell/screens/s.cpp | Remove | DRemoveUser"
    assert run(make_tree(tmp_path / "a", bare, row + " | not yet held: the reason\n")).returncode == 0
    stale = run(make_tree(tmp_path / "b", HELD["in a HeldStep's Run"], row + " | not yet held: the reason\n"))
    assert stale.returncode == 1 and "take it off the list" in stale.stderr, stale.stderr
    assert run(make_tree(tmp_path / "c", bare, row + " |\n")).returncode == 1


# The graphical console: a changing request is sent while a
# ChangingOperationScope is alive around it.
def run_graphical(tree):
    return subprocess.run(["/usr/bin/python3", os.path.join(tree, "scripts", "check-held-steps"), "--graphical", tree],
                          capture_output=True, text=True)


def test_every_changing_request_of_the_graphical_console_is_in_an_operation_or_listed():
    result = run_graphical(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
    # the scan still finds the pages' requests (users, keys, objects, firmware, bindings)
    assert int(result.stdout.split(":")[1].split()[0]) >= 15, result.stdout


def make_gui_tree(tmp_path, source, allow="", name="s.cpp"):
    (tmp_path / "scripts").mkdir(parents=True)
    shutil.copy2(os.path.join(ROOT, "scripts", "check-held-steps"), tmp_path / "scripts" / "check-held-steps")
    (tmp_path / "scripts" / "gui-changes-allow.txt").write_text(allow)
    (tmp_path / "include").mkdir()
    (tmp_path / "include" / "velkor.h").write_text(HEADER)
    logic = tmp_path / "apps" / "velkorcon" / "logic" / "hsm"
    logic.mkdir(parents=True)
    (logic / name).write_text(source)
    return str(tmp_path)


# The one exchange with the device and the guarded request over it, as the
# console's management-interface client has them.
MI_EXCHANGE = """
std::string MIClient::Transact(std::string_view command) { return transport.Write(this, command); }
std::string MIClient::Request(const std::string& command, bool needs_authentication) {
  if (needs_authentication && !authenticated) return std::string();
  return Transact(command + "\\n");
}"""

GUI_HELD = {
    "in the request's lambda, the scope declared before it": """
int Remove(void* s, const char* id) {
  ChangingOperationScope operation(Tr("The removal"), Tr("may be gone"));
  const int rv = RunHsmCall([&] { return DRemoveUser(s, id); });
  operation.SetOutcomeByCode(rv, "done");
  return rv;
}""",
    "in a helper every caller of which has a scope": """
namespace {
int Send(void* s) { return DRemoveUser(s, "u"); }
}  // namespace
int A(void* s) {
  ChangingOperationScope operation("a", "b");
  return RunHsmCall([&] { return Send(s); });
}""",
    "a read": """
int Read(void* s) {
  int acl = 0;
  return RunHsmCall([&] { return DGetUserAcl(s, "u", &acl); });
}""",
    "a management command inside its scope, through the guarded request": MI_EXCHANGE + """
int MIClient::Reboot() {
  ChangingOperationScope operation("The reboot", "the HSM may restart");
  return CodeOf(Request("MI_REBOOT", true));
}""",
    "management reads and a login, sent bare": MI_EXCHANGE + """
bool MIClient::Hello() { return !Transact("MI_HELLO\\n").empty(); }
int MIClient::Status() { return CodeOf(Request("MI_SVC_STATUS", false)); }
bool MIClient::Login(const std::string& secret) {
  std::string command("MI_MINI_AUTH ");
  command += secret;
  return !Transact(command).empty();
}""",
    "a command handed on by a function that holds it in a scope of its own": MI_EXCHANGE + """
int Apply(MIClient* record, const std::string& nic_command) {
  ChangingOperationScope operation("The network settings", "the HSM may restart its network");
  return CodeOf(record->Request(nic_command, true));
}
void Page(MIClient* record) {
  const std::string nic = Build();
  Apply(record, nic);
}""",
}

GUI_BREACHES = {
    "sent bare": ("""
int Remove(void* s, const char* id) {
  // ChangingOperationScope operation("in a comment only", "x");
  return RunHsmCall([&] { return DRemoveUser(s, id); });
}""", "DRemoveUser in Remove is sent outside a ChangingOperationScope"),
    "before the scope": ("""
int Remove(void* s, const char* id) {
  const int rv = RunHsmCall([&] { return DRemoveUser(s, id); });
  ChangingOperationScope operation("late", "x");
  return rv;
}""", "DRemoveUser in Remove is sent outside"),
    "after a scope that ended with its own block": ("""
int Remove(void* s, const char* id) {
  {
    ChangingOperationScope operation("a", "b");
  }
  return RunHsmCall([&] { return DRemoveUser(s, id); });
}""", "DRemoveUser in Remove is sent outside"),
    "in a helper one caller of which has no scope": ("""
namespace {
int Send(void* s) { return DRemoveUser(s, "u"); }
}  // namespace
int A(void* s) {
  ChangingOperationScope operation("a", "b");
  return Send(s);
}
int B(void* s) { return Send(s); }""", "DRemoveUser in Send is sent outside"),
    "the text console's hold, which says nothing in a window": ("""
int Remove(void* s, const char* id) {
  EndingSignalsHeld held;
  return DRemoveUser(s, id);
}""", "DRemoveUser in Remove is sent outside"),
    "a library call the table does not class": ("""
int New(void* s) { return DNewThing(s); }""", "DNewThing: a library call the table of scripts/check-held-steps does not class"),
    "a changing management command sent bare": (MI_EXCHANGE + """
int MIClient::Reboot() { return CodeOf(Request("MI_REBOOT", true)); }""", "MI_REBOOT in Reboot is sent outside a "
                                                                            "ChangingOperationScope"),
    "a changing word of two a command may be": (MI_EXCHANGE + """
int MIClient::Toggle(bool running) {
  return CodeOf(Request(running ? "MI_SVC_STOP" : "MI_SVC_STATUS", true));
}""", "MI_SVC_STOP in Toggle is sent outside"),
    "a changing command built in the function that sends it": (MI_EXCHANGE + """
bool Shadow(MIClient* record, const std::string& share) {
  std::string command("MI_SHADOW ");
  command += share;
  return !record->Transact(command).empty();
}""", "MI_SHADOW in Shadow is sent outside"),
    "a command the check cannot read, handed on to a caller without a scope": (MI_EXCHANGE + """
int Apply(MIClient* record, const std::string& nic_command) { return CodeOf(record->Request(nic_command, true)); }
void Page(MIClient* record) {
  const std::string nic = Build();
  Apply(record, nic);
}""", "Apply in Page is sent outside"),
    "a command after its scope ended": (MI_EXCHANGE + """
int MIClient::Halt() {
  {
    ChangingOperationScope operation("The power-off", "the HSM may turn itself off");
  }
  return CodeOf(Request("MI_HALT", true));
}""", "MI_HALT in Halt is sent outside"),
    "a management command the table does not class": (MI_EXCHANGE + """
int MIClient::New() { return CodeOf(Request("MI_NEW_THING", true)); }""",
                                                      "MI_NEW_THING: a management command the table of "
                                                      "scripts/check-held-steps does not class"),
}


@pytest.mark.parametrize("name", list(GUI_HELD))
def test_a_request_in_an_operation_of_the_graphical_console_passes(tmp_path, name):
    result = run_graphical(make_gui_tree(tmp_path, GUI_HELD[name]))
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("name", list(GUI_BREACHES))
def test_a_breach_of_the_graphical_console_fails_naming_its_request(tmp_path, name):
    source, said = GUI_BREACHES[name]
    result = run_graphical(make_gui_tree(tmp_path, source))
    assert result.returncode == 1, result.stdout + result.stderr
    assert said in result.stderr, result.stderr


def test_a_listed_site_of_the_graphical_console_passes_and_a_stale_row_fails(tmp_path):
    bare = GUI_BREACHES["sent bare"][0]
    row = "apps/velkorcon/logic/hsm/s.cpp | Remove | DRemoveUser"
    assert run_graphical(make_gui_tree(tmp_path / "a", bare, row + " | not a change: the reason\n")).returncode == 0
    stale = run_graphical(make_gui_tree(tmp_path / "b", GUI_HELD["a read"], row + " | the reason\n"))
    assert stale.returncode == 1 and "take it off the list" in stale.stderr, stale.stderr


# Operations that are steps of another: the one caller of each is an
# operation too, so the outer one is taken away with it.
OUTER = {"ImportPkcs12ToHsm": os.path.join("apps", "velkorcon", "logic", "certificates", "pkcs12_import.cpp")}
# Operations that only gather others (each step an operation with its own
# words): taken away, every request is still inside its step's.
GATHERING = {"ApplyReadTrust"}
# Operations whose request a helper of theirs sends: the check names the helper.
SENT_BY = {"AssociateKeyCertificateInSession": "AssociationSteps", "ImportPkcs12OrTakeBack": "RemoveIfStillMade",
           "SendShadow": "MiBuildShadowCommand", "MiApplyNetworkCommands": "ApplySettings"}
# Operations of the first boot, whose command (the management interface's
# login, which sets the initialization secrets there) the table classes as a
# login: the command word alone cannot tell the two apart, so taken away,
# the check passes.
FIRST_BOOT = {"SubmitInitializationPassword", "CheckCustodianEntries"}


def scopes_of_the_tree():
    """(file, line, function) of every ChangingOperationScope the console's logic declares."""
    found = []
    logic = os.path.join(ROOT, "apps", "velkorcon", "logic")
    for folder, _, names in sorted(os.walk(logic)):
        for name in sorted(names):
            if not name.endswith(".cpp") or name.endswith("_test.cpp"):
                continue
            path = os.path.join(folder, name)
            function = None
            for n, line in enumerate(open(path, encoding="utf-8"), 1):
                top = re.match(r"^[A-Za-z][\w:<>,\s*&]*?\b(\w+)\(", line)
                if top:
                    function = top.group(1)
                if "ChangingOperationScope operation(" in line:
                    found.append((os.path.relpath(path, ROOT), n, function))
    return found


SCOPES = scopes_of_the_tree()


def test_the_tree_declares_the_operations():
    assert len(SCOPES) >= 15, SCOPES
    assert set(OUTER) | GATHERING <= {f for _, _, f in SCOPES}


def take_away(path, line=None):
    lines = path.read_text(encoding="utf-8").split("\n")
    for i in range(len(lines)) if line is None else [line - 1]:
        lines[i] = lines[i].replace("ChangingOperationScope operation(", "NotAnOperation operation(")
    path.write_text("\n".join(lines), encoding="utf-8")


@pytest.mark.parametrize("where", SCOPES, ids=[f"{f}:{fn}" for f, _, fn in SCOPES])
def test_each_operation_of_the_tree_taken_away_fails_the_check(tmp_path, where):
    """The console's own sources with one scope renamed away (and the
    operation it is a step of): the check names a request of it."""
    rel, line, function = where
    for part in ("scripts", "include", os.path.join("apps", "velkorcon")):
        src = os.path.join(ROOT, part)
        shutil.copytree(src, tmp_path / part, ignore=shutil.ignore_patterns("*_test.cpp", "*.png", "*.po"))
    take_away(tmp_path / rel, line)
    if function in OUTER:
        take_away(tmp_path / OUTER[function])
    result = run_graphical(str(tmp_path))
    if function in GATHERING | FIRST_BOOT:
        assert result.returncode == 0, result.stdout + result.stderr
        return
    assert result.returncode == 1, result.stdout + result.stderr
    sender = SENT_BY.get(function, function)
    assert f"in {sender} is sent outside a ChangingOperationScope" in result.stderr, result.stderr
