# SPDX-License-Identifier: Apache-2.0
"""scripts/check-secret-readers on the tree, and on small trees of its own
whose console reads an answer in each way the check must tell apart."""
import os
import shutil
import subprocess

import pytest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def run(tree, *extra):
    return subprocess.run(["/usr/bin/python3", os.path.join(tree, "scripts", "check-secret-readers"), *extra, tree],
                          capture_output=True, text=True)


def test_every_secret_the_console_reads_is_read_without_echo():
    result = run(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
    # the scan still finds the console's readers, and lists them
    assert int(result.stdout.split(":")[1].split()[0]) > 150, result.stdout
    listed = run(ROOT, "--list").stdout
    assert "BindVSKey: ReadSecret (unechoed, a secret): 'Bind key:'" in listed, listed


def make_tree(tmp_path, source):
    (tmp_path / "scripts").mkdir(parents=True)
    shutil.copy2(os.path.join(ROOT, "scripts", "check-secret-readers"), tmp_path / "scripts")
    screens = tmp_path / "apps" / "vkshell" / "screens"
    screens.mkdir(parents=True)
    (screens / "s.cpp").write_text(source)
    return str(tmp_path)


UNECHOED = {
    "a key read by the secret reader": """
int Bind(void* s) {
  const SecretAnswer typed = ReadSecret("Bind key: ", 64);
  return typed.typed() ? 0 : 1;
}""",
    "a name, a file and a question read with echo": """
int Name(char* out) {
  GetStringAnswer("Key Name (HSM): ", out, 33);
  GetStringAnswer("Local file to save backup: ", out, 33);
  return YesNoAbort("Reset Two Factor Authentication (y/[n]): ");
}""",
    "a check value whose prompt is built in the function": """
int Kcv(unsigned char* kcv) {
  char prompt[64];
  snprintf(prompt, sizeof(prompt), "%s (%d %s): ", "Key Check Value", 6, "hexadecimal characters");
  return AskHexExactOrCancel(prompt, kcv, 3);
}""",
    # The prompt printed before the reader says nothing to the check: the
    # buffer's name tells, and a checksum's is no secret.
    "a checksum read with echo after a printed prompt": """
int Checksum(char* typed) {
  printf("%s (%d %s):\\n", "Checksum", 4, "numbers");
  return GetStringAnswer("", typed, 5);
}""",
    # A buffer named for a secret's file holds a path: no secret, also when
    # its name is all the check has.
    "a password file's path read with echo after a printed prompt": """
int PasswordFile(char* password_file) {
  printf("%s", "Where the password is kept: ");
  return GetStringAnswer("", password_file, 256);
}""",
    "a part of a key encrypted under a key-encryption key, read with echo": """
int GetEFTKeKKeyPart(unsigned char* part) {
  char prompt[64];
  snprintf(prompt, sizeof(prompt), "%s %d: ", "Key material Part", 1);
  return AskHexExactOrCancel(prompt, part, 16);
}""",
    "a key part read unechoed, then its check value in the same buffer with echo": """
int Part(unsigned char* part, unsigned char* kcv) {
  char prompt[64];
  snprintf(prompt, sizeof(prompt), "%s %d: ", "Key material Part", 1);
  if (AskHexSecretExactOrCancel(prompt, part, 16) != 0) return 1;
  snprintf(prompt, sizeof(prompt), "%s (%d %s): ", "Key Check Value", 6, "hexadecimal characters");
  return AskHexExactOrCancel(prompt, kcv, 3);
}""",
}

ECHOED = {
    "a pre-shared key read with echo": ("""
int Bind(char* key) { return GetStringAnswer("Bind key: ", key, 64); }""", "Bind reads a secret"),
    "key material whose prompt is built in the function": ("""
int Part(unsigned char* part) {
  char prompt[64];
  snprintf(prompt, sizeof(prompt), "%s %d: ", "Key material Part", 1);
  return AskHexExactOrCancel(prompt, part, 16);
}""", "Part reads a secret"),
    "a PIN whose prompt a caller hands on": ("""
int Ask(const char* prompt, char* out) { return GetStringAnswer(prompt, out, 9); }
int Screen(char* pin) { return Ask("Card PIN: ", pin); }""", "Ask reads a secret"),
    "key material read with echo from a buffer that asks its check value next": ("""
int Part(unsigned char* part, unsigned char* kcv) {
  char prompt[64];
  snprintf(prompt, sizeof(prompt), "%s %d: ", "Key material Part", 1);
  if (AskHexExactOrCancel(prompt, part, 16) != 0) return 1;
  snprintf(prompt, sizeof(prompt), "%s (%d %s): ", "Key Check Value", 6, "hexadecimal characters");
  return AskHexExactOrCancel(prompt, kcv, 3);
}""", "Part reads a secret"),
    "a transport key read with echo": ("""
int Pskc(char* psk) { return GetStringAnswer("Transport Key Value: ", psk, 258); }""", "Pskc reads a secret"),
    "a password read with echo after a printed prompt": ("""
int Login(char* password) {
  printf("%s", "HSM User Password: ");
  return GetStringAnswer("", password, 17);
}""", "Login reads a secret"),
    "a PIN read with echo, its prompt null": ("""
int Card(char* pin) {
  printf("%s", "PIN: ");
  return GetStringAnswer(nullptr, pin, 9);
}""", "Card reads a secret"),
    "a password read by an echoing line reader": ("""
int Login(char* line) { return GetStringAnswerLimited("HSM User Password: ", line, 16, 1, false); }""",
                                                  "Login reads a secret"),
}


@pytest.mark.parametrize("name", list(UNECHOED))
def test_an_answer_read_as_it_should_passes(tmp_path, name):
    result = run(make_tree(tmp_path, UNECHOED[name]))
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("name", list(ECHOED))
def test_a_secret_read_with_echo_fails_naming_it(tmp_path, name):
    source, said = ECHOED[name]
    result = run(make_tree(tmp_path, source))
    assert result.returncode == 1, result.stdout + result.stderr
    assert said in result.stderr, result.stderr
