# SPDX-License-Identifier: Apache-2.0
"""The module as a deliverable: what it exports, and its log next to the
library's."""
import os
import re
import subprocess
import sys
import textwrap

from p11_support import library_path

LINE = re.compile(r"^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\] \[\d+\] [DE] \[[A-Za-z_0-9]+\] *\S")


def test_only_cryptoki_entry_points_are_exported(module_hsm):
    r = subprocess.run(["nm", "-D", "--defined-only", module_hsm.module], capture_output=True, text=True, check=True)
    names = [line.split()[-1] for line in r.stdout.splitlines() if line.strip()]
    assert len(names) == 68
    assert all(n.startswith("C_") for n in names), [n for n in names if not n.startswith("C_")]
    assert "C_GetFunctionList" in names and "C_WaitForSlotEvent" in names


def test_log_file_per_process_with_the_layout(module_hsm):
    env = module_hsm.env(MIRVAX_PKCS11_LOG_PATH=None, HSM_LOG_DIR=module_hsm.log_dir, HSM_LOG_LEVEL=3)
    r = module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, "-L"], env=env)
    assert r.returncode == 0, r.stderr
    logs = module_hsm.module_logs()
    assert len(logs) == 1
    assert re.fullmatch(r"voraxp11_\d+\.log", os.path.basename(logs[0]))
    lines = open(logs[0]).read().splitlines()
    assert all(LINE.match(line) for line in lines), [l for l in lines if not LINE.match(l)][:3]
    assert "Velkor Networks VELKOR PKCS#11 Library. Version [4.31.0.0]." in lines[1]
    assert any("] D [C_Initialize]" in l and "pInitArgs:" in l for l in lines)
    assert any("Caller:'" in l and "pkcs11-tool" in l for l in lines)
    assert any("Return: 0x0 [CKR_OK]" in l for l in lines)
    # Name and blanks fill 50 characters, then the indent (none or three blanks) and the text.
    for line in lines:
        m = re.search(r"\] [DE] \[(\w+)\]( *)\S", line)
        assert len(m.group(2)) - (50 - len(m.group(1))) in (0, 3), line

def test_stdout_log_sends_errors_to_stderr(module_hsm):
    env = module_hsm.env(MIRVAX_PKCS11_LOG_PATH=None, HSM_LOG_DIR="stdout", HSM_LOG_LEVEL=3)
    module_hsm.sim.listen(False)
    r = module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, "-L"], env=env)
    assert "] E [P11HSM2TokenInfo]" in r.stderr
    assert "] E [" not in r.stdout
    assert "] D [C_GetSlotList]" in r.stdout
    assert not module_hsm.module_logs()


def test_no_log_without_a_configured_path(module_hsm, tmp_path):
    env = module_hsm.env(MIRVAX_PKCS11_LOG_PATH=None)
    module_hsm.sim.listen(False)
    r = subprocess.run(["pkcs11-tool", "--module", module_hsm.module, "-L"], env=env, cwd=tmp_path,
                       capture_output=True, text=True, timeout=60)
    assert "CKR_DEVICE_REMOVED" in r.stdout
    assert os.listdir(tmp_path) == []


def test_library_and_module_each_write_one_log(module_hsm, tmp_path):
    program = textwrap.dedent(f"""
        import ctypes
        lib = ctypes.CDLL({library_path(module_hsm.build_dir)!r})
        assert lib.DInitialize(0) == 0
        module = ctypes.CDLL({module_hsm.module!r})
        assert module.C_Initialize(None) == 0
        count = ctypes.c_ulong(0)
        assert module.C_GetSlotList(0, None, ctypes.byref(count)) == 0
        assert module.C_Finalize(None) == 0
    """)
    env = module_hsm.env(MIRVAX_PKCS11_LOG_PATH=None, HSM_LOG_DIR=str(tmp_path), HSM_LOG_LEVEL=3)
    r = subprocess.run(["/usr/bin/python3", "-c", program], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    names = sorted(os.listdir(tmp_path))
    module_logs = [n for n in names if n.startswith("voraxp11")]
    library_logs = [n for n in names if not n.startswith("voraxp11")]
    assert len(module_logs) == 1, names
    assert len(library_logs) == 1, names
    assert "C_GetSlotList" in (tmp_path / module_logs[0]).read_text()
    assert "DInitialize" in (tmp_path / library_logs[0]).read_text()


def test_initialisation_refused_for_want_of_a_setting_names_it(module_hsm, tmp_path):
    # Without a log the reason goes to standard error, where a host that only
    # drops the module from its list still shows it.
    env = module_hsm.env(MIRVAX_PKCS11_LOG_PATH=None, MIRVAX_PKCS11_USER=None, MIRVAX_PKCS11_SPECIAL_PWD=0)
    r = module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, "-L"], env=env)
    assert r.returncode != 0
    assert "voraxp11: C_Initialize:" in r.stderr and "MIRVAX_PKCS11_USER" in r.stderr, r.stderr
    assert "MIRVAX_PKCS11_SPECIAL_PWD=1" in r.stderr
    r = module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, "-L"],
                       env=module_hsm.env(MIRVAX_PKCS11_LOG_PATH=None, MIRVAX_PKCS11_IP="h" * 200))
    assert "MIRVAX_PKCS11_IP" in r.stderr, r.stderr
    # With a log, the line is there and standard error stays quiet.
    env = module_hsm.env(MIRVAX_PKCS11_USER=None, MIRVAX_PKCS11_SPECIAL_PWD=0)
    r = module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, "-L"], env=env)
    assert "voraxp11:" not in r.stderr
    text = "".join(open(p).read() for p in module_hsm.module_logs())
    assert "] E [SetUserName]" in text and "Set MIRVAX_PKCS11_USER" in text


def test_a_user_name_past_its_limit_is_called_too_long_where_it_was_set(module_hsm, tmp_path):
    # A name that is set but longer than the 16 bytes of the field is neither
    # cut nor called missing: the refusal names where it was set and the limit.
    folder = tmp_path / "config" / "velkor"
    folder.mkdir(parents=True, mode=0o700)
    store = folder / "credentials"
    rows = [
        ("the setting", {"MIRVAX_PKCS11_USER": "u" * 17}, None,
         "MIRVAX_PKCS11_USER is too long (17 bytes): a user name has at most 16."),
        ("the saved credential", {"MIRVAX_PKCS11_USER": None}, "v" * 17,
         "The user name of the saved credential velkor_p11hsm is too long (17 bytes): a user name has at most 16."),
        # The saved credential wins over the setting, and says so.
        ("both", {"MIRVAX_PKCS11_USER": "op"}, "w" * 18,
         "The user name of the saved credential velkor_p11hsm is too long (18 bytes): a user name has at most 16."),
    ]
    for name, settings, saved, words in rows:
        if saved is None:
            store.unlink(missing_ok=True)
        else:
            store.write_text("velkor-credentials 1\n%s %s %s\n" % (b"velkor_p11hsm".hex(), saved.encode().hex(),
                                                                     b"pw".hex()))
            store.chmod(0o600)
        env = module_hsm.env(XDG_CONFIG_HOME=str(tmp_path / "config"), MIRVAX_PKCS11_LOG_PATH=None,
                             MIRVAX_PKCS11_SPECIAL_PWD=0, **settings)
        r = module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, "-L"], env=env)
        assert r.returncode != 0, name
        assert words in r.stderr, (name, r.stderr)
        assert "No user name defined" not in r.stderr, (name, r.stderr)
    # 16 bytes are a name.
    store.unlink()
    r = module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, "-L"],
                       env=module_hsm.env(XDG_CONFIG_HOME=str(tmp_path / "config"), MIRVAX_PKCS11_USER="u" * 16))
    assert r.returncode == 0, r.stderr


def test_credential_store_with_wide_permissions_is_named_as_the_reason(module_hsm, tmp_path):
    # The user saved the credential, but the store may be read by others: the
    # module refuses it and says so, with the mode it found and the one it needs.
    folder = tmp_path / "config" / "velkor"
    folder.mkdir(parents=True, mode=0o700)
    store = folder / "credentials"
    store.write_text("velkor-credentials 1\n%s %s %s\n" % (b"velkor_p11hsm".hex(), b"operator".hex(), b"pw".hex()))
    store.chmod(0o644)
    base = dict(XDG_CONFIG_HOME=str(tmp_path / "config"), MIRVAX_PKCS11_USER=None, MIRVAX_PKCS11_SPECIAL_PWD=0)
    r = module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, "-L"],
                       env=module_hsm.env(MIRVAX_PKCS11_LOG_PATH=None, **base))
    assert r.returncode != 0
    assert "voraxp11: C_Initialize:" in r.stderr, r.stderr
    assert "velkor_p11hsm was not read" in r.stderr and "mode 0600 (has 0644)" in r.stderr, r.stderr
    assert "save the credential" not in r.stderr
    r = module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, "-L"], env=module_hsm.env(**base))
    text = "".join(open(p).read() for p in module_hsm.module_logs())
    assert "Credential store not read:" in text and "(has 0644)" in text, text[-2000:]
    store.chmod(0o600)
    r = module_hsm.run(["pkcs11-tool", "--module", module_hsm.module, "-L"],
                       env=module_hsm.env(MIRVAX_PKCS11_LOG_PATH=None, **base))
    assert r.returncode == 0, r.stderr
