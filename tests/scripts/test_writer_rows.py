# SPDX-License-Identifier: Apache-2.0
"""Every product file that calls the shared file writer, or the shared
whole-file reader, has its row.

The rows are the WRITER_ROW("<product file>") declarations of the unit tests
(tests/support/writer_rows.h): each runs its caller against an existing
file, a folder, a path under a regular file and a file-size limit (or, for
a log, against a new log, a wider one, a link and a folder). A new caller
without a row fails here. The same for the readers: READER_ROW declarations
run their caller against every kind of path (tests/support/writer_rows.h).
"""
import os
import re

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
FOLDERS = ("common", "platform", "libclient", "client", "engines", "apps")
WRITER_API = re.compile(r"\b(WriteFileAtomically|AtomicFileWriter|OpenAppendLog|RemoveFile|platform::ScratchFile)\b")
SHARED_PIECE = re.compile(r"^platform/files/atomic_file\.(h|cpp)$")
READER_API = re.compile(r"\b(ReadWholeFile|OpenRegularFileForReading)\b")
READER_PIECE = re.compile(r"^platform/files/file_reader\.(h|cpp)$")

# Readers whose rows are not written yet, each with what covers it today; a
# reader that gains a row, or stops reading, must leave this list.
READER_ROW_ELSEWHERE = {
    "engines/pkcs11/session/making_names.cpp":
        "no row: the kernel's boot id under /proc, a fixed place no person edits; a failed read (or anything "
        "but a UUID) leaves the machine unknown",
    "engines/csp/ksp/cng_registration.cpp": "cng_registration_test.cpp: every path kind at the store's entries, read as a user without root's rights",
    "apps/velkorcon/logic/certificates/cert_store_helpers.cpp": "no row yet: a PFX the user picked",
    "apps/velkorcon/logic/certificates/pkcs12_import.cpp":
        "pkcs12_import_e2e_test.cpp: a PFX missing, a folder, a FIFO, a dangling link, /dev/zero, past its limit",
    "apps/velkorcon/logic/hsm/validators.cpp": "no row yet: ld.so.conf and the files it includes",
    "apps/velkorcon/logic/hsm/hsm_keys.cpp": "no row yet: a key pack the user picked",
    "apps/velkorcon/logic/transfer/package_signature.cpp": "no row yet: http_transfer_e2e_test.cpp verifies packages",
    "apps/velkorcon/logic/device/mi_tls_transport.cpp":
        "mi_ca_file_test.cpp: the CA file as a FIFO, a zero device, a link, missing",
    "apps/velkorcon/logic/stores/csp_config.cpp":
        "csp_config_test.cpp: a FIFO at the provider's file; an unreadable file is never written",
    "apps/velkorcon/logic/stores/file_writes.cpp":
        "the FIFO rows of settings_store_test.cpp and csp_config_test.cpp (ToolkitMayRead)",
    "apps/velkorcon/logic/stores/settings_store.cpp":
        "settings_store_test.cpp: a FIFO at either settings file; another console's change kept",
    "apps/velkorcon/logic/settings/local_settings.cpp":
        "no row yet: the HSM page's Apply reads the load-balance list and the provider's file to put them back "
        "(the list's kinds are rows of workstation_env_test.cpp; a file it cannot read refuses the Apply first)",
    "apps/velkorcon/logic/stores/workstation_env.cpp":
        "workstation_env_test.cpp: the load-balance list as a FIFO, a zero device, a folder, too large",
    "platform/stores/cert_store.cpp": "cert_store_test.cpp: a FIFO in the place of a stored file never blocks",
    "platform/files/profile_ini.cpp": "profile_ini_test.cpp: a file that cannot be read is not written",
}

# Callers whose checks live elsewhere today, each with where; a caller that
# gains a row, or stops calling the writer, must leave this list.
ROW_ELSEWHERE = {
    "platform/stores/credential_store.cpp": "credential_store_test.cpp checks its file, mode and folder",
    "platform/files/known_hsms.cpp": "known_hsms_test.cpp checks its file under the folder lock",
    "platform/files/profile_ini.cpp": "profile_ini_test.cpp checks the written sections",
    "platform/stores/cert_store.cpp": "cert_store_test.cpp checks the stored and removed entries",
    "apps/vkshell/screens/keys/clear_transfer.cpp":
        "test_console_transfer.py: the PSKC output folder is tried before the HSM is asked (a folder, a missing "
        "folder, a read-only one)",
    "engines/csp/ksp/cng_registration.cpp":
        "cng_registration_test.cpp: every path kind at the store's entries, a failing write taken back",
    "common/vq_log.cpp": "no row yet: the library's log goes through OpenAppendLog like the module's row",
    "apps/velkorcon/logic/transfer/http_transfer.cpp":
        "http_transfer_e2e_test.cpp: downloads cut short, refused, or into a missing folder keep the old file and "
        "leave nothing beside it",
    "apps/velkorcon/logic/transfer/update_check.cpp":
        "http_transfer_e2e_test.cpp: an installer whose signature fails is removed",
    "apps/velkorcon/views/widgets/text_fit.cpp": "a test hook's report (VELKORCON_FIT_REPORT), read by the GUI walks",
}

# The graphical console keeps its writers in one table of its own
# (console_writers_test.cpp: every writer x a file-size limit and a refused
# store); each file that table names counts as a row here.
GUI_TABLE = "apps/velkorcon/logic/settings/console_writers_test.cpp"


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def product_callers(api=WRITER_API, piece=SHARED_PIECE):
    callers = set()
    for folder in FOLDERS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, folder)):
            dirnames[:] = [d for d in dirnames if d not in ("tests", "testing", "build")]
            for name in filenames:
                if not name.endswith((".cpp", ".h")) or name.endswith("_test.cpp"):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, ROOT).replace(os.sep, "/")
                if piece.match(rel):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    if api.search(strip_comments(f.read())):
                        callers.add(rel)
    # A header that declares a writer member is one caller with its source
    # file, named by the source file.
    return {c[:-2] + ".cpp" if c.endswith(".h") and os.path.exists(os.path.join(ROOT, c[:-2] + ".cpp")) else c
            for c in callers}


def declared_rows(macro="WRITER_ROW"):
    rows = {}
    for top in FOLDERS + ("tests",):
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, top)):
            dirnames[:] = [d for d in dirnames if not d.startswith("build")]
            for name in filenames:
                if not name.endswith("_test.cpp"):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for row in re.findall(macro + r'\("([^"]+)"\)', f.read()):
                        rows.setdefault(row, []).append(os.path.relpath(path, ROOT))
    if macro != "WRITER_ROW":
        return rows
    with open(os.path.join(ROOT, GUI_TABLE), encoding="utf-8") as f:
        for row in re.findall(r'"((?:stores|settings|hsm|transfer|device|cloud|users|provider|certificates)/\w+\.cpp)"',
                              f.read()):
            rows.setdefault("apps/velkorcon/logic/" + row, []).append(GUI_TABLE)
    return rows


def test_every_caller_of_the_writer_has_a_row():
    callers = product_callers()
    rows = declared_rows()
    missing = sorted(c for c in callers if c not in rows and c not in ROW_ELSEWHERE)
    assert not missing, "callers of the shared file writer without a WRITER_ROW: " + ", ".join(missing)


def test_every_row_names_a_caller():
    callers = product_callers()
    # The console's own table checks its rows against its calls itself
    # (through writers built on the shared one), so only WRITER_ROWs here.
    unknown = sorted(r for r, where in declared_rows().items() if r not in callers and set(where) != {GUI_TABLE})
    assert not unknown, "rows whose file no longer calls the shared writer: " + ", ".join(unknown)


def test_the_list_of_rows_elsewhere_is_current():
    callers = product_callers()
    rows = declared_rows()
    stale = sorted(c for c in ROW_ELSEWHERE if c not in callers or c in rows)
    assert not stale, "leave ROW_ELSEWHERE: " + ", ".join(stale)


def test_the_callers_found_are_the_known_inventory():
    # The scan itself must see the writer's callers: an empty or shrunken
    # result would pass the checks above for nothing.
    callers = product_callers()
    for known in ("apps/vkshell/local_files.cpp", "libclient/backup/backup_file.cpp",
                  "client/hsmlog/vq_hsm_log.cpp", "platform/environment/user_environment.cpp",
                  "engines/csp/common/log_file.cpp"):
        assert known in callers


def reader_callers():
    return product_callers(READER_API, READER_PIECE)


def test_every_whole_file_reader_has_a_row():
    callers = reader_callers()
    rows = declared_rows("READER_ROW")
    missing = sorted(c for c in callers if c not in rows and c not in READER_ROW_ELSEWHERE)
    assert not missing, "callers of the shared whole-file reader without a READER_ROW: " + ", ".join(missing)


def test_every_reader_row_names_a_reader_and_the_list_is_current():
    callers = reader_callers()
    rows = declared_rows("READER_ROW")
    unknown = sorted(r for r in rows if r not in callers)
    assert not unknown, "reader rows whose file no longer reads through the shared reader: " + ", ".join(unknown)
    stale = sorted(c for c in READER_ROW_ELSEWHERE if c not in callers or c in rows)
    assert not stale, "leave READER_ROW_ELSEWHERE: " + ", ".join(stale)


def test_the_readers_found_are_the_known_inventory():
    callers = reader_callers()
    for known in ("libclient/session/load_balance.cpp", "libclient/certs/pkcs12.cpp",
                  "libclient/backup/backup_file.cpp", "platform/environment/user_environment.cpp",
                  "apps/vkshell/local_files.cpp"):
        assert known in callers
