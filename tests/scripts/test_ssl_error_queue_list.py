# SPDX-License-Identifier: Apache-2.0
"""The calling thread's OpenSSL error queue is the application's: the product
empties it only through the one piece that sets the application's errors
aside and puts them back (platform/ssl_error_queue.h). A bare
ERR_clear_error() anywhere else in the product wipes what the application
had queued; this fails naming each one."""
import os
import re

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
FOLDERS = ("libclient", "engines", "common", "client", "platform", "apps", "base")
CLEAR = re.compile(r"\bERR_clear_error\s*\(")
# file: why it may empty the queue itself.
ALLOWED = {
    "platform/ssl_error_queue.cpp": "the piece itself: the application's errors are set aside first and put back",
    "apps/velkorcon/logic/device/mi_tls_transport.cpp":
        "the graphical console's own device link: the console is the application, the queue its own",
}


def bare_clears(tree):
    """(file, line) of each ERR_clear_error() call outside the allowed files."""
    found = []
    for folder in FOLDERS:
        for root, dirs, files in os.walk(os.path.join(tree, folder)):
            dirs[:] = sorted(d for d in dirs if d != "testing")
            for name in sorted(files):
                if not name.endswith((".cpp", ".h", ".c", ".cc")) or name.endswith(("_test.cpp", "_fuzz.cpp")):
                    continue
                path = os.path.join(root, name)
                rel = os.path.relpath(path, tree)
                if rel in ALLOWED:
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
                for number, line in enumerate(text.splitlines(), 1):
                    code = re.sub(r'"(?:[^"\\]|\\.)*"', '""', line.split("//", 1)[0])
                    if CLEAR.search(code):
                        found.append((rel, number))
    return sorted(found)


def test_the_product_empties_the_openssl_error_queue_only_through_the_set_aside_piece():
    assert bare_clears(ROOT) == []
    for rel in ALLOWED:
        assert os.path.exists(os.path.join(ROOT, rel)), f"{rel} is gone: take its line off"


def test_a_bare_clear_outside_the_piece_is_named(tmp_path):
    files = {
        "libclient/certs/late.cpp": "int f() {\n  ERR_clear_error();\n  return 0;\n}\n",
        "common/parts.cpp": "  if (x == nullptr) ::ERR_clear_error ();\n",
        "platform/ok.cpp": ("// ERR_clear_error() in a comment\n/* ERR_clear_error(); */\n"
                            "const char* t = \"ERR_clear_error()\";\nvq::platform::DropOwnSslErrors();\n"),
        "libclient/certs/late_test.cpp": "ERR_clear_error();\n",
        "platform/ssl_error_queue.cpp": "ERR_clear_error();\n",
    }
    for rel, text in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    assert bare_clears(str(tmp_path)) == [("common/parts.cpp", 1), ("libclient/certs/late.cpp", 2)]
