# SPDX-License-Identifier: Apache-2.0
"""The documentation, followed literally.

Every code block of the README, docs/ and the programs' and the simulator's
READMEs is found here and is either run as written (in a fresh HOME, from a
copy of the tree's top whose build/ is the build being tested, against the
simulated HSM) or named in a table with the reason it is not a command this
machine can run. A new block fails the test until it is placed in one or
the other. A few facts the documents list (install components, benchmarks,
the files of docs/, settings that are refused) are checked against the
build as tables.
"""
import glob
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import zlib

import pytest

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM_DIR = os.path.join(SRC, "tests", "hsm_sim")

# Documents whose blocks a reader may copy.
DOCUMENTS = ["README.md", "docs/*.md", "apps/*/README.md", "engines/*/README.md", "tests/hsm_sim/README.md",
             "tests/fake_libusb/README.md", "tests/gui/README.md"]


def documents():
    out = []
    for pattern in DOCUMENTS:
        out += sorted(os.path.relpath(p, SRC) for p in glob.glob(os.path.join(SRC, pattern)))
    return out


def extract_blocks(text):
    """(line, kind, body) of every fenced block and every indented block
    that follows a blank line (markdown's code blocks)."""
    lines = text.split("\n")
    out, i = [], 0
    while i < len(lines):
        m = re.match(r"^(\s*)(```+|~~~+)\s*([\w+-]*)\s*$", lines[i])
        if m:
            indent, fence, lang = m.groups()
            j, body = i + 1, []
            while j < len(lines) and not re.match(r"^\s*" + re.escape(fence) + r"\s*$", lines[j]):
                body.append(lines[j][len(indent):] if lines[j].startswith(indent) else lines[j])
                j += 1
            out.append((i + 1, "fenced:" + (lang or "-"), "\n".join(body)))
            i = j + 1
            continue
        if lines[i].startswith("    ") and lines[i].strip() and (i == 0 or not lines[i - 1].strip()):
            j, body = i, []
            while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
                body.append(lines[j][4:])
                j += 1
            while body and not body[-1].strip():
                body.pop()
            out.append((i + 1, "indented", "\n".join(body)))
            i = j
            continue
        i += 1
    return out


def all_blocks():
    for doc in documents():
        with open(os.path.join(SRC, doc)) as f:
            for line, kind, body in extract_blocks(f.read()):
                first = next((l.strip() for l in body.split("\n") if l.strip()), "")
                yield doc, line, kind, first, body


# Blocks that are not commands to run here, by document and first line.
NOT_RUN = {
    # Commands that cannot run on this machine, or not inside a test.
    ("README.md", "scripts/run"): "builds into the tree's build/ and installs Debian packages; its last step "
                                  "(run_example.py against the built quickstart) is test_quickstart.py",
    ("README.md", "scripts/test"): "the whole suite, of which this test is a part",
    ("README.md", "xargs -d '\\n' rm -f -- < build-hand/install_manifest.txt"):
        "removes an install from /usr/local of this machine; tests/install/install_test.sh installs into a "
        "prefix of its own and follows these steps there",
    ("README.md", "cmake -S . -B build-hand -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF"):
        "installs into /usr/local of this machine; scripts/test runs this hand build (build-hand/), "
        "test_readme_builds_keep_apart configures it beside the tests' build/, and tests/install installs the "
        "build into a fresh prefix and builds programs against it",
    ("docs/pkcs11-module.md", "export MIRVAX_PKCS11_IP=10.0.0.5 MIRVAX_PKCS11_USER=operator"):
        "needs the module installed in /usr/lib and an ssh agent; the same tools drive the build's module in "
        "test_pkcs11_tools.py, test_pkcs11_consumers.py and test_pkcs11_crypto_tools.py",
    ("docs/pkcs11-module.md", 'openssl req -new -x509 -engine pkcs11 -keyform engine -key "pkcs11:id=%02;type=private" -subj /CN=host -out host.pem'):
        "needs the module installed in /usr/lib; test_pkcs11_consumers.py runs OpenSSL through the module",
    ("engines/engine_openssl/README.md", "export OPENSSL_ENGINES=/usr/local/lib/engines-3"):
        "needs the engine installed into /usr/local; tests/install checks that OPENSSL_ENGINES finds the "
        "installed engine by its id",
    ("engines/engine_openssl/README.md",
     "openssl pkeyutl -sign -engine velkor -keyform engine -inkey my_rsa_key -in digest -pkeyopt digest:sha256"):
        "needs the engine installed and the keys my_rsa_key and my_ec_key; test_engine_openssl.py runs these "
        "commands with the build's engine",
    ("apps/vkshell/README.md", "vkshell 10.0.0.5 operator                 # TLS, port 4433"):
        "interactive (password prompts); each form is driven through a pseudo-terminal in "
        "test_console_login.py, and the last one (-g) runs here in the README's trust recipe",
    ("tests/hsm_sim/README.md", "/usr/bin/python3 -m hsm_sim --addr 127.0.0.5 --port 0 \\"):
        "the synopsis, with [optional] parts",
    ("tests/gui/README.md", "cmake --build build -j 4 --target velkorcon velkorcon_catalogs velkorcon_views_tests"):
        "the GUI suites themselves, on a private display (CTest label gui)",
    ("tests/gui/README.md", "VQ_BINARY_DIR=$PWD/build tests/isolated /usr/bin/python3 -m pytest -q \\"):
        "one GUI walk, on a private display (CTest label gui)",
    ("tests/gui/README.md", "velkorcon_page_host NAME[,NAME...] [--serial S] [--ad] [--dark] [--cloud-login] [--catalog FOLDER]"):
        "the synopsis of the GUI test host",
    # Not commands: file contents, samples of output, code.
    ("docs/configuration.md", "10.0.0.11 4433"): "the contents of a list file",
    ("docs/configuration.md", '... error DInitialize fpos="m" msg="Setting not understood; its default is used '
                              'instead." env_name="HSM_RECV_TIMEOUT" value="5s" receive_timeout=0'):
        "a log line; test_refused_settings_are_logged_as_the_configuration_says checks it",
    ("docs/configuration.md", '... msg="Load balance list file(s) configured but not usable; open with LB_BYPASS '
                              'to use the record\'s address." load_balance_file_path="/etc/velkor/lb.txt" load_balance_line=2 '
                              'reason="no port, or a port that is not a number"'): "a log line",
    ("docs/layers.md", "engines, examples, programs  ->  client/  ->  voraxlib's exported D* API (include/velkor.h)"):
        "a diagram",
    ("docs/operations.md", "/var/log/myapp/voraxlib_*.log {"): "a logrotate file",
    ("docs/pkcs11-module.md", "openssl_conf = conf"): "an OpenSSL configuration file",
    ("engines/engine_openssl/README.md", "openssl_conf = openssl_init"): "an OpenSSL configuration file",
    ("apps/vkshell/README.md", "int UsrsOptList(HSESSIONCTX session, SMenuOption* option) {"): "C++",
    ("docs/development.md", "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON"):
        "configures and builds into the tree's own build/; scripts/test builds every benchmark there, "
        "test_benchmarks_are_all_listed checks the page's list against bench/, and "
        "test_readme_builds_keep_apart configures it after the hand build and finds the benchmarks' targets",
    ("apps/vkshell/README.md",
     "VQ_BINARY_DIR=$PWD/build tests/isolated /usr/bin/python3 -m pytest -q tests/e2e/test_console_login.py"):
        "the console's files run as CTest tests of their own; the README's command of the same form runs "
        "here (test_readme_one_test_at_a_time)",
    ("apps/vkshell/README.md", "from console_driver import Console"): "a pytest sample",
    ("docs/development.md", "for i in $(seq \"$(nproc)\"); do timeout 900 sh -c 'while :; do :; done' & done"):
        "keeps every core of the machine busy while a GUI walk runs (CTest label gui); a test beside the "
        "suite's own would slow every other test down",
}

# Blocks run by the tests below, by document and first line.
RUN = {
    ("README.md", "cd tests/hsm_sim"): "test_readme_trying_it_by_hand",
    ("README.md", "export HSM_TEST_ADDR=127.0.0.1 HSM_TEST_PORT=4433"): "test_readme_trying_it_by_hand",
    ("README.md", "fp="): "test_readme_trust_by_hand, test_readme_trust_by_hand_again",
    ("docs/development.md",
     "VQ_BINARY_DIR=$PWD/build tests/isolated /usr/bin/python3 -m pytest -q tests/e2e/test_quickstart.py"):
        "test_readme_one_test_at_a_time",
    ("docs/pkcs11-module.md", "MIRVAX_PKCS11_SPECIAL_PWD=1 pkcs11-tool --module "
                              "/usr/lib/x86_64-linux-gnu/pkcs11/libvoraxp11.so \\"):
        "test_module_special_pin_with_pkcs11_tool",
    ("tests/hsm_sim/README.md", "/usr/bin/python3 -m hsm_sim --addr 127.0.0.1 --port 4433 \\"):
        "test_simulator_readme_by_hand",
    ("tests/hsm_sim/README.md",
     "export HSM_TEST_ADDR=127.0.0.1 HSM_TEST_PORT=4433 HSM_TEST_USER=operator HSM_TEST_PASSWORD=s3cret"):
        "test_simulator_readme_by_hand",
    ("tests/hsm_sim/README.md", "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \\"):
        "test_simulator_readme_own_certificate",
    ("docs/pkcs11-module.md", 'hex() { printf %s "$1" | od -An -tx1 | tr -d \' \\n\'; }'):
        "test_module_credential_written_by_hand",
    ("docs/velkorcon.md",
     "xgettext -C --from-code=UTF-8 --no-location -k_ -kTr -kwxGetTranslation -kwxTRANSLATE -o /tmp/velkorcon.pot \\"):
        "test_console_catalogue_update",
    ("docs/pkcs11-module.md", 'eval "$(ssh-agent -s -P "$(readlink -f "$M")")"'):
        "test_ssh_agent_allows_the_module_as_the_guide_starts_it",
}

# velkornh.md's request/reply examples are JSON; test_velkornh_examples runs them.
JSON_EXAMPLES = "docs/velkornh.md"


def block(doc, first):
    for d, _, _, f, body in all_blocks():
        if (d, f) == (doc, first):
            return body
    pytest.fail(f"no block starting {first!r} in {doc}")


def test_every_block_is_run_or_its_reason_given():
    seen, unplaced = set(), []
    for doc, line, kind, first, _ in all_blocks():
        key = (doc, first)
        seen.add(key)
        if doc == JSON_EXAMPLES and kind == "fenced:json":
            continue
        if key not in NOT_RUN and key not in RUN:
            unplaced.append(f"{doc}:{line} {first!r}")
    assert not unplaced, "blocks neither run nor explained:\n" + "\n".join(unplaced)
    stale = [k for k in list(NOT_RUN) + list(RUN) if k not in seen]
    assert not stale, f"table rows for blocks that are gone: {stale}"


# ---------------------------------------------------------------- running blocks

@pytest.fixture
def tree(tmp_path, build_dir):
    """A copy of the tree's top for blocks to run in: every entry a link to
    the source, build/ a link to the build being tested, and the folders
    blocks write into (tests/hsm_sim) real folders of links."""
    top = tmp_path / "tree"

    def farm(src, dst):
        dst.mkdir()
        for name in os.listdir(src):
            os.symlink(os.path.join(src, name), dst / name)

    farm(SRC, top)
    for sub in ("tests", "tests/hsm_sim"):
        os.unlink(top / sub)
        farm(os.path.join(SRC, sub), top / sub)
    if os.path.lexists(top / "build"):
        os.unlink(top / "build")
    os.symlink(build_dir, top / "build")
    return top


@pytest.fixture
def home(tmp_path):
    path = tmp_path / "home"
    path.mkdir(mode=0o700)
    return path


def clean_env(home, **extra):
    """The environment of a person who followed the README: none of the
    library's settings, a HOME of their own."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("HSM_", "MIRVAX_", "XDG_CONFIG_HOME", "OPENSSL_", "PYTHONPATH"))}
    env.update(HOME=str(home), PYTHONDONTWRITEBYTECODE="1")
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run_block(body, cwd, env, stdin=None, timeout=120, shell="bash", umask=None, check=True):
    """Runs a block as typed into `shell` (bash, or Debian's sh: dash) under
    the person's `umask` (None: the test's own)."""
    if umask is not None:
        body = f"umask {umask:04o}\n" + body
    r = subprocess.run([shell, "-e", "-c", body], cwd=cwd, env=env, input=stdin, capture_output=True, text=True,
                       timeout=timeout)
    if check:
        assert r.returncode == 0, (f"block failed ({r.returncode}):\n{body}\n--- stdout\n{r.stdout}\n"
                                   f"--- stderr\n{r.stderr}")
    return r


def run_in_terminal(body, cwd, env, prompt, answer, timeout=120, shell="bash", modes=None):
    """Runs a block in `shell` on a pseudo-terminal of its own (its
    controlling terminal, so Ctrl-C typed there interrupts it), as a person
    at a terminal does, and types `answer` (a line, or keys such as "\x03")
    once `prompt` shows and the terminal no longer echoes (a program that
    asks for a secret reads it from its terminal, and may flush what was
    typed before it turned the echo off). The exit status and what the
    terminal showed; `modes` (a list) gets the terminal's local modes as
    the block left them."""
    import fcntl
    import pty
    import select
    import termios
    master, slave = pty.openpty()
    proc = subprocess.Popen([shell, "-e", "-c", body], cwd=cwd, env=env, stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(slave)
    shown, answered = b"", False
    from time_bounds import bound
    deadline = time.monotonic() + bound(timeout)
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal closed: the program ended
                    chunk = b""
                if not chunk and proc.poll() is not None:
                    break
                shown += chunk
            elif proc.poll() is not None:
                break
            if not answered and prompt.encode() in shown and not termios.tcgetattr(master)[3] & termios.ECHO:
                os.write(master, answer.encode())
                answered = True
        else:
            proc.kill()
            pytest.fail(f"the block did not end in time; the terminal showed:\n{shown.decode(errors='replace')}")
        if modes is not None:
            modes.append(termios.tcgetattr(master)[3])
    finally:
        os.close(master)
    return proc.wait(), shown.decode(errors="replace")


class Background:
    """A block that serves until Ctrl-C (the simulator), in its own process
    group; ready once it has printed its READY line."""

    def __init__(self, body, cwd, env, ready):
        import tempfile
        self.errors = tempfile.TemporaryFile(mode="w+")  # its log, never left to fill a pipe
        self.proc = subprocess.Popen(["bash", "-e", "-c", body], cwd=cwd, env=env, stdout=subprocess.PIPE,
                                     stderr=self.errors, text=True, start_new_session=True)
        line = self.proc.stdout.readline()
        if line.strip() != ready:
            self.errors.seek(0)
            log = self.errors.read()
            self.stop()
            pytest.fail(f"expected {ready!r}, got {line!r}; stderr:\n{log}")

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc.stdout.close()
        self.errors.close()


def quickstart_ok(output):
    assert "signature" in output.lower(), output


def test_readme_trying_it_by_hand(tree, home):
    env = clean_env(home)
    sim = Background(block("README.md", "cd tests/hsm_sim"), tree, env, "READY 127.0.0.1 4433")
    try:
        r = run_block(block("README.md", "export HSM_TEST_ADDR=127.0.0.1 HSM_TEST_PORT=4433"), tree, env)
        quickstart_ok(r.stdout)
        # The default trust recorded the simulator on first contact.
        known = (home / ".config" / "velkor" / "known_hsms").read_text()
        assert known.startswith("127.0.0.1:4433 "), known
    finally:
        sim.stop()
    assert sim.proc.returncode == 0


def test_simulator_readme_by_hand(tree, home):
    env = clean_env(home)
    sim = Background(block("tests/hsm_sim/README.md", "/usr/bin/python3 -m hsm_sim --addr 127.0.0.1 --port 4433 \\"),
                     tree / "tests" / "hsm_sim", env, "READY 127.0.0.1 4433")
    try:
        body = block("tests/hsm_sim/README.md", "export HSM_TEST_ADDR=127.0.0.1 HSM_TEST_PORT=4433 "
                                                "HSM_TEST_USER=operator HSM_TEST_PASSWORD=s3cret")
        r = run_block(body, tree, env)
        quickstart_ok(r.stdout)
        # What the block's comment says of the HSM's identity is what the
        # default trust did: the first session recorded this certificate.
        comment = re.search(r"^build/examples/quickstart\s+#\s*(.*)$", body, re.M).group(1)
        assert comment == "TLS, HSM trusted on first use", comment
        known = (home / ".config" / "velkor" / "known_hsms").read_text().split()
        assert known[0] == "127.0.0.1:4433", known
        assert bytes.fromhex(known[1].replace(":", "")) == sha256_fingerprint("/tmp/hsm-tls/hsm.crt"), known
    finally:
        sim.stop()


def test_simulator_readme_own_certificate(tree, home):
    env = clean_env(home)
    cwd = tree / "tests" / "hsm_sim"
    sim = Background(block("tests/hsm_sim/README.md",
                           "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \\"),
                     cwd, env, "READY 127.0.0.1 4433")
    try:
        # A session pinned to the certificate the block made.
        r = subprocess.run(["build/examples/quickstart_c"], cwd=tree, capture_output=True, text=True, timeout=60,
                           env=clean_env(home, HSM_TEST_ADDR="127.0.0.1", HSM_TEST_PORT=4433, HSM_TEST_USER="operator",
                                         HSM_TEST_PASSWORD="s3cret", HSM_TEST_SERVER_CERT=cwd / "hsm.crt"))
        assert r.returncode == 0, r.stdout + r.stderr
    finally:
        sim.stop()


def sha256_fingerprint(pem_path):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    with open(pem_path, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    return cert.fingerprint(hashes.SHA256())


def add_loopback_address(addr):
    # Each suite runs in a network namespace of its own (tests/isolated),
    # where the README's example address can be given to the loopback.
    r = subprocess.run(["ip", "addr", "add", f"{addr}/32", "dev", "lo"], capture_output=True, text=True)
    assert r.returncode == 0 or "File exists" in r.stderr or "already assigned" in r.stderr, r.stderr


TRUST = "fp="
# The README's recipe trusts the simulator its "Trying it by hand" starts.
PEER = "127.0.0.1:4433"


def known_lines(home):
    path = home / ".config" / "velkor" / "known_hsms"
    return path.read_text().splitlines() if path.exists() else []


def trust_by_hand(tree, home, answer="", **how):
    """The README's recipe, typed in `tree` by the owner of `home`; `answer`
    is what they answer the export's overwrite question, if it comes."""
    return run_block(block("README.md", TRUST), tree, clean_env(home), stdin=answer, **how)


def start_sim(tree, env, tls, addr="127.0.0.1"):
    return Background(f"cd tests/hsm_sim && exec /usr/bin/python3 -m hsm_sim --addr {addr} --port 4433 "
                      f"--user operator:s3cret --tls-self-signed {tls}", tree, env, f"READY {addr} 4433")


def tls_session(tree, home, addr="127.0.0.1", **settings):
    """A TLS session under the default trust, as the README's quickstart opens it."""
    return subprocess.run(["build/examples/quickstart"], cwd=tree, capture_output=True, text=True, timeout=60,
                          env=clean_env(home, HSM_TEST_ADDR=addr, HSM_TEST_PORT=4433, HSM_TEST_USER="operator",
                                        HSM_TEST_PASSWORD="s3cret", **settings))


def assert_known_and_usable(tree, home, expected):
    """The file says exactly `expected`, a TLS session to each HSM in it goes
    through, and the session leaves it as it was."""
    assert known_lines(home) == expected
    for line in expected:
        r = tls_session(tree, home, addr=line.split(":")[0])
        assert r.returncode == 0, r.stdout + r.stderr
    assert known_lines(home) == expected
    assert oct((home / ".config" / "velkor").stat().st_mode & 0o777) == "0o700"


def fingerprint_line(cert_path, addr="127.0.0.1"):
    return f"{addr}:4433 " + ":".join(f"{b:02X}" for b in sha256_fingerprint(cert_path))


@pytest.mark.parametrize("layout", ["line of spaces", "trailing blanks", "CR LF line ends", "port with a leading zero"])
def test_known_hsms_file_as_configuration_md_describes_it(tree, home, tmp_path, layout):
    """docs/configuration.md: blank lines (of blanks too), blanks at a line's
    end and CR LF ends are accepted; an address and port are one HSM however
    the port is written. A session to the HSM goes through and leaves the
    file as it was."""
    tls = tmp_path / "tls"
    sim = start_sim(tree, clean_env(home), tls)
    try:
        line = fingerprint_line(tls / "hsm.crt")
        text = {"line of spaces": "# mine\n   \n" + line + "\n",
                "trailing blanks": line + " \t \n",
                "CR LF line ends": "# mine\r\n\r\n" + line + "\r\n",
                "port with a leading zero": line.replace(":4433 ", ":04433 ") + "\n"}[layout]
        path = home / ".config" / "velkor" / "known_hsms"
        path.parent.mkdir(parents=True, mode=0o700, exist_ok=True)
        path.write_bytes(text.encode())
        os.chmod(path, 0o600)
        r = tls_session(tree, home)
        assert r.returncode == 0, r.stdout + r.stderr
        assert path.read_bytes() == text.encode()
    finally:
        sim.stop()


def test_readme_trust_by_hand(tree, home, tmp_path):
    env = clean_env(home)
    tls, other = tmp_path / "tls", tmp_path / "other"
    sim = start_sim(tree, env, tls)
    try:
        trust_by_hand(tree, home)
        line = fingerprint_line(tls / "hsm.crt")
        assert_known_and_usable(tree, home, [line])
        # Twice in a row: the export asks about the hsm.pem it left; either
        # answer leaves the one true line (the address is there already).
        for answer in ("y\n", "n\n", ""):
            trust_by_hand(tree, home, answer)
            assert known_lines(home) == [line], answer
        assert_known_and_usable(tree, home, [line])
    finally:
        sim.stop()
    # Typed with no HSM answering, with the hsm.pem of another HSM left over
    # (another's certificate, as after a run against another address): nothing
    # is appended, whatever the answer.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(tmp_path / "other.key"), "-subj", "/CN=other", "-days", "2",
                    "-out", str(tree / "hsm.pem")], check=True, capture_output=True)
    stale = (tree / "hsm.pem").read_bytes()
    home2 = tmp_path / "home2"
    home2.mkdir(mode=0o700)
    for answer in ("y\n", "n\n", ""):
        if (tree / "hsm.pem").read_bytes() != stale:
            (tree / "hsm.pem").write_bytes(stale)
        trust_by_hand(tree, home2, answer)
        assert known_lines(home2) == [], answer
    # Another certificate at that address is now refused (1098): the line pins.
    sim = start_sim(tree, env, other)
    try:
        r = tls_session(tree, home)
        assert r.returncode != 0 and "1098" in r.stdout + r.stderr, r.stdout + r.stderr
    finally:
        sim.stop()


def test_known_hsms_by_the_name_as_configuration_md_describes_it(tree, home, tmp_path):
    """docs/configuration.md: a session is checked under the name it was
    asked for and, where a line holds it, under the address the name
    resolved to; a first session records the name as written, in lower
    case, with the plain port; a session asked by the address is checked
    under the address. `localhost` resolves to 127.0.0.1."""
    sim = start_sim(tree, clean_env(home), tmp_path / "tls", addr="127.0.0.1")
    try:
        r = tls_session(tree, home, addr="LocalHost")
        assert r.returncode == 0, r.stdout + r.stderr
        right = fingerprint_line(tmp_path / "tls" / "hsm.crt", addr="localhost")
        assert known_lines(home) == [right]
        # A pin under the name with another certificate holds, in any case.
        pinned = "LOCALHOST:04433 " + ":".join(["5A"] * 32)
        path = home / ".config" / "velkor" / "known_hsms"
        path.write_text(pinned + "\n")
        for name in ("localhost", "LocalHost"):
            r = tls_session(tree, home, addr=name)
            assert r.returncode != 0 and "1098" in r.stdout + r.stderr, r.stdout + r.stderr
            assert known_lines(home) == [pinned]
        # Asked by the address, the session is a first contact for it.
        r = tls_session(tree, home, addr="127.0.0.1")
        assert r.returncode == 0, r.stdout + r.stderr
        by_address = fingerprint_line(tmp_path / "tls" / "hsm.crt", addr="127.0.0.1")
        assert known_lines(home) == [pinned, by_address]
        # A line under the address with another certificate holds for the name too.
        path.write_text("127.0.0.1:4433 " + ":".join(["A5"] * 32) + "\n")
        r = tls_session(tree, home, addr="localhost")
        assert r.returncode != 0 and "1098" in r.stdout + r.stderr, r.stdout + r.stderr
    finally:
        sim.stop()


def test_known_hsms_in_a_folder_that_does_not_exist(tree, home, tmp_path):
    """As the README says: only the default folder is made; a file named by
    HSM_KNOWN_HSMS in a missing folder fails every TLS session with 1099."""
    nowhere = tmp_path / "nowhere"
    sim = start_sim(tree, clean_env(home), tmp_path / "tls")
    try:
        r = tls_session(tree, home, HSM_KNOWN_HSMS=nowhere / "known_hsms", HSM_LOG_DIR=tmp_path, HSM_LOG_LEVEL=0)
        assert r.returncode != 0 and "1099" in r.stdout + r.stderr, r.stdout + r.stderr
        assert not nowhere.exists()
        log = "".join(p.read_text() for p in tmp_path.glob("voraxlib_*.log"))
        assert f"Cannot open folder {nowhere}" in log, log
    finally:
        sim.stop()


OFF_WORDS = "TLS session opened without checking the HSM's certificate."


def test_trust_off_is_logged_as_the_readme_says(tree, home, tmp_path):
    """README and docs/configuration.md: under `off` every session writes the
    quoted line at level `error`, so even the errors-only level (0) keeps it."""
    for doc in ("README.md", "docs/configuration.md"):
        with open(os.path.join(SRC, doc)) as f:
            item = re.search(r"^- `off`: (.*?)(?=^- |^$)", f.read(), re.S | re.M)
        assert item, doc
        said = " ".join(item.group(1).split())
        assert "`error` line" in said and f'"{OFF_WORDS}"' in said and "warning" not in said, (doc, said)
    logs = tmp_path / "logs"
    logs.mkdir()
    sim = start_sim(tree, clean_env(home), tmp_path / "tls")
    try:
        counts = []
        for _ in range(2):
            r = tls_session(tree, home, HSM_TLS_TRUST="off", HSM_LOG_DIR=logs, HSM_LOG_LEVEL=0)
            assert r.returncode == 0, r.stdout + r.stderr
            log = "".join(p.read_text() for p in logs.glob("voraxlib_*.log"))
            lines = [l for l in log.splitlines() if OFF_WORDS in l]
            assert all(re.search(r"\berror \w", l) for l in lines), lines
            counts.append(len(lines))
        assert counts[0] >= 1 and counts[1] == 2 * counts[0], counts
        assert known_lines(home) == []
    finally:
        sim.stop()


@pytest.mark.parametrize("shell", ["bash", "sh"])
@pytest.mark.parametrize("umask", [0o002, 0o022, 0o077])
def test_readme_trust_by_hand_under_any_umask(tree, home, tmp_path, shell, umask):
    """The recipe as a person with a private group (umask 0002, Debian's
    default for them) or another umask types it, in bash or in sh: the file
    is the user's alone and the next TLS session goes through."""
    tls = tmp_path / "tls"
    sim = start_sim(tree, clean_env(home), tls)
    try:
        trust_by_hand(tree, home, shell=shell, umask=umask)
        path = home / ".config" / "velkor" / "known_hsms"
        assert oct(path.stat().st_mode & 0o777) == "0o600"
        assert_known_and_usable(tree, home, [fingerprint_line(tls / "hsm.crt")])
    finally:
        sim.stop()


@pytest.mark.parametrize("fault, words", [
    ("group may write the file", "may be written by its group or by others (mode 0664"),
    ("another user's file", "belongs to user id 4242, not to the user"),
    ("folder others may write", "may be written by others (mode 0777)"),
])
def test_known_hsms_refusal_names_what_is_wrong_where_the_code_is_shown(tree, home, tmp_path, fault, words):
    """1099 is shown with what is wrong with the file, not only in the log
    (which is off here): on standard error, once, beside the code's words."""
    tls = tmp_path / "tls"
    sim = start_sim(tree, clean_env(home), tls)
    try:
        folder = home / ".config" / "velkor"
        folder.mkdir(parents=True, mode=0o700)
        path = folder / "known_hsms"
        path.write_text(fingerprint_line(tls / "hsm.crt") + "\n")
        os.chmod(path, 0o600)
        if fault == "group may write the file":
            os.chmod(path, 0o664)
        elif fault == "another user's file":
            os.chown(path, 4242, -1)
        else:
            os.chmod(folder, 0o777)
        r = tls_session(tree, home)
        out = r.stdout + r.stderr
        assert r.returncode != 0 and "1099" in out, out
        assert "Known-HSMs file unusable (owner, mode, folder or a line)." in out, out
        assert words in r.stderr and str(path.parent) in r.stderr, r.stderr
        assert r.stderr.count("voraxlib: ") == 1, r.stderr
    finally:
        sim.stop()


def test_readme_trust_by_hand_again(tree, home, tmp_path):
    """The recipe in the states a newcomer meets after other steps."""
    # After the steps before it in the README (its simulator, the examples
    # against it, which recorded it at their first session): the line is
    # there, true, and left as it is.
    first = Background(block("README.md", "cd tests/hsm_sim"), tree, clean_env(home), "READY 127.0.0.1 4433")
    try:
        run_block(block("README.md", "export HSM_TEST_ADDR=127.0.0.1 HSM_TEST_PORT=4433"), tree, clean_env(home))
        local = fingerprint_line("/tmp/hsm-tls/hsm.crt")
        assert known_lines(home) == [local]
        r = trust_by_hand(tree, home, "y\n")
        assert local.split()[1] in r.stdout.replace("sha256 Fingerprint=", ""), r.stdout
        assert_known_and_usable(tree, home, [local])
    finally:
        first.stop()

    tls = tmp_path / "tls"
    sim = start_sim(tree, clean_env(home), tls)
    try:
        line = fingerprint_line(tls / "hsm.crt")

        # After a first TLS session recorded the address.
        recorded = tmp_path / "recorded"
        recorded.mkdir(mode=0o700)
        r = tls_session(tree, recorded)
        assert r.returncode == 0, r.stdout + r.stderr
        assert known_lines(recorded) == [line]
        trust_by_hand(tree, recorded, "y\n")
        assert_known_and_usable(tree, recorded, [line])

        # With the hsm.pem of another HSM left over and the question answered
        # "no": that certificate is never taken for this HSM's.
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", str(tmp_path / "other.key"), "-subj", "/CN=other", "-days", "2",
                        "-out", str(tree / "hsm.pem")], check=True, capture_output=True)
        stale = tmp_path / "stale"
        stale.mkdir(mode=0o700)
        trust_by_hand(tree, stale, "n\n")
        assert known_lines(stale) == []
        trust_by_hand(tree, stale, "y\n")
        assert_known_and_usable(tree, stale, [line])

        # In a folder an earlier recipe or program made with the usual 0755.
        made = tmp_path / "made"
        (made / ".config" / "velkor").mkdir(parents=True)
        os.chmod(made / ".config" / "velkor", 0o755)
        trust_by_hand(tree, made, "y\n")
        assert_known_and_usable(tree, made, [line])
        # And the credential recipe after it finds the folder private.
        run_block(block("docs/pkcs11-module.md", 'hex() { printf %s "$1" | od -An -tx1 | tr -d \' \\n\'; }'), tree,
                  clean_env(made), stdin="s3cret\n")
        assert oct((made / ".config" / "velkor" / "credentials").stat().st_mode & 0o777) == "0o600"
    finally:
        sim.stop()


CREDENTIAL = 'hex() { printf %s "$1" | od -An -tx1 | tr -d \' \\n\'; }'


def store_line(*fields, form=2):
    """One entry of the store; the checksum computed with zlib, apart from the product."""
    text = " ".join(f.hex() for f in fields)
    return text + (" %08x" % zlib.crc32(text.encode()) if form == 2 else "") + "\n"


OTHER = (b"10.0.0.5", b"alice", b"other-pw")


@pytest.mark.parametrize("before", ["fresh", "folder made 0755", "twice in a row", "first form with another credential",
                                    "second form with another credential", "second form with an older one"])
def test_module_credential_written_by_hand(tree, home, build_dir, hsm_sim_pki, before):
    from hsm_sim.launcher import SimProcess
    env = clean_env(home)
    folder = home / ".config" / "velkor"
    if before == "folder made 0755":
        # As an earlier `mkdir -p ~/.config/velkor` (or another program) left it.
        folder.mkdir(parents=True)
        os.chmod(folder, 0o755)
    if before == "twice in a row":
        run_block(block("docs/pkcs11-module.md", CREDENTIAL), tree, env, stdin="first-pw\n")
    kept = []
    if "form" in before:
        # A store the programs (or an older recipe) wrote: the recipe adds to it.
        folder.mkdir(parents=True, mode=0o700)
        form = 1 if before.startswith("first") else 2
        lines = [store_line(*OTHER, form=form)]
        if before.endswith("older one"):
            lines.append(store_line(b"velkor_p11hsm", b"operator", b"old-pw", form=form))
        text = "velkor-credentials %d\n" % form + "".join(lines) + ("end %d\n" % len(lines) if form == 2 else "")
        (folder / "credentials").write_text(text)
        os.chmod(folder / "credentials", 0o600)
        kept = [store_line(*OTHER)]
    run_block(block("docs/pkcs11-module.md", CREDENTIAL), tree, env, stdin="s3cret-pw\n")
    store = folder / "credentials"
    assert oct(store.stat().st_mode & 0o777) == "0o600"
    assert oct(store.parent.stat().st_mode & 0o777) == "0o700"
    assert store.read_text() == ("velkor-credentials 2\n" + "".join(kept) +
                                 store_line(b"velkor_p11hsm", b"operator", b"s3cret-pw") + "end %d\n" % (len(kept) + 1))
    assert not (folder / "credentials.new").exists()
    # The module takes user and password from it: a login with that PIN.
    with SimProcess("127.0.0.1", 4433, hsm_sim_pki) as sim:
        sim.control({"cmd": "auth", "op": "add_user", "name": "operator", "password": "s3cret-pw"})
        module = os.path.join(build_dir, "engines", "pkcs11", "libvoraxp11.so")
        r = subprocess.run(["pkcs11-tool", "--module", module, "--login", "--pin", "s3cret-pw", "--list-objects"],
                           capture_output=True, text=True, timeout=60,
                           env=clean_env(home, MIRVAX_PKCS11_IP="127.0.0.1", HSM_TLS_TRUST=f"ca:{hsm_sim_pki['ca_cert']}"))
        assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("shell", ["bash", "sh"])
@pytest.mark.parametrize("umask", [0o002, 0o022])
def test_module_credential_recipe_in_any_shell_and_umask(tree, home, shell, umask):
    """The credential recipe typed into sh or bash under a private group's
    umask or the usual one: the store is the user's alone and holds the
    password read; with no password read nothing is written and the recipe
    says it failed."""
    folder = home / ".config" / "velkor"
    store = folder / "credentials"
    recipe = block("docs/pkcs11-module.md", CREDENTIAL)
    run_block(recipe, tree, clean_env(home), stdin="s3cret-pw\n", shell=shell, umask=umask)
    assert oct(store.stat().st_mode & 0o777) == "0o600"
    assert oct(folder.stat().st_mode & 0o777) == "0o700"
    assert store.read_text() == ("velkor-credentials 2\n" + store_line(b"velkor_p11hsm", b"operator", b"s3cret-pw") +
                                 "end 1\n")
    before = store.read_bytes()
    for stdin in ("\n", ""):
        r = run_block(recipe, tree, clean_env(home), stdin=stdin, shell=shell, umask=umask, check=False)
        assert r.returncode != 0, (stdin, r.stdout, r.stderr)
        assert store.read_bytes() == before, stdin
    assert not (folder / "credentials.new").exists()


@pytest.mark.parametrize("shell", ["bash", "sh"])
@pytest.mark.parametrize("keys", ["a password", "Ctrl-C"])
def test_module_credential_recipe_at_a_terminal(tree, home, shell, keys):
    """At a terminal the password is typed unseen, and the terminal has its
    echo back however the recipe ends: a password stored, or Ctrl-C at the
    question (nothing written)."""
    import termios
    store = home / ".config" / "velkor" / "credentials"
    modes = []
    rc, shown = run_in_terminal(block("docs/pkcs11-module.md", CREDENTIAL), tree, clean_env(home), "HSM password: ",
                                "s3cret-pw\n" if keys == "a password" else "\x03", shell=shell, modes=modes)
    assert "s3cret" not in shown, shown
    assert modes and modes[0] & termios.ECHO, "the terminal was left without echo: " + shown
    if keys == "a password":
        assert rc == 0, shown
        assert store.read_text() == ("velkor-credentials 2\n" +
                                     store_line(b"velkor_p11hsm", b"operator", b"s3cret-pw") + "end 1\n")
    else:
        assert rc != 0, shown
        assert not store.exists()


def test_module_special_pin_with_pkcs11_tool(tree, home, build_dir, tmp_path):
    """The special PIN names user, password and HSM, with no address set:
    pkcs11-tool gets past the slot and token queries to the login, twice in a
    row (the second against the line the first recorded)."""
    add_loopback_address("10.0.0.5")
    tls = tmp_path / "tls"
    module = os.path.join(build_dir, "engines", "pkcs11", "libvoraxp11.so")
    body = block("docs/pkcs11-module.md", "MIRVAX_PKCS11_SPECIAL_PWD=1 pkcs11-tool --module "
                                          "/usr/lib/x86_64-linux-gnu/pkcs11/libvoraxp11.so \\")
    body = body.replace("/usr/lib/x86_64-linux-gnu/pkcs11/libvoraxp11.so", module)
    # The PIN is typed at pkcs11-tool's question: never on the command line,
    # where every local user reads it.
    assert "--pin" not in body and "s3cret" not in body, body
    pin = "operator:s3cret@10.0.0.5\n"
    sim = start_sim(tree, clean_env(home), tls, addr="10.0.0.5")
    try:
        for _ in range(2):
            rc, shown = run_in_terminal(body, tree, clean_env(home), "PIN:", pin)
            assert rc == 0, shown
            assert "s3cret" not in shown, "the PIN was shown as typed: " + shown
            assert known_lines(home) == [fingerprint_line(tls / "hsm.crt", addr="10.0.0.5")]
        # A wrong password is refused at the login, not before it.
        rc, shown = run_in_terminal(body, tree, clean_env(home), "PIN:", pin.replace("s3cret@", "wrong@"))
        assert rc != 0 and "C_Login" in shown, shown
        assert "C_GetSlotInfo" not in shown, shown
    finally:
        sim.stop()


def test_readme_one_test_at_a_time(tree, home):
    """The README's commands for one end-to-end file and one GoogleTest case."""
    body = block("docs/development.md", "VQ_BINARY_DIR=$PWD/build tests/isolated /usr/bin/python3 -m pytest -q "
                              "tests/e2e/test_quickstart.py")
    r = run_block(body, tree, clean_env(home), timeout=600)
    assert re.search(r"\b\d+ passed\b", r.stdout), r.stdout
    assert "[  PASSED  ] 1 test." in r.stdout, r.stdout


# ---------------------------------------------------------------- facts as tables

def readme():
    with open(os.path.join(SRC, "README.md")) as f:
        return f.read()


def development():
    """The developers' page, where the README's harness and contracts went."""
    with open(os.path.join(SRC, "docs", "development.md")) as f:
        return f.read()


def test_install_components_are_those_of_the_build(build_dir):
    built = set()
    for path in glob.glob(os.path.join(build_dir, "**", "cmake_install.cmake"), recursive=True):
        with open(path) as f:
            built |= set(re.findall(r'CMAKE_INSTALL_COMPONENT STREQUAL "([^"]+)"', f.read()))
    built.discard("Unspecified")
    text = readme()
    part = text[text.index("The install is split into"):]
    part = " ".join(part[:part.index("With the `/usr/local` prefix")].split())
    listed = set(re.findall(r"`([a-z0-9]+)` \(", part))
    assert listed == built, f"README lists {sorted(listed)}, the build installs {sorted(built)}"
    assert f"into {['zero', 'one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight'][len(built)]} components" \
        in part


def test_benchmarks_are_all_listed(build_dir):
    with open(os.path.join(SRC, "bench", "CMakeLists.txt")) as f:
        programs = set(re.findall(r"\b(\w+_bench)\b", f.read()))
    scripts = {os.path.basename(p) for p in glob.glob(os.path.join(SRC, "bench", "*.sh"))}
    text = development()
    part = text[text.index("## Benchmarks"):]
    missing = sorted(n for n in programs | scripts if n not in part)
    assert programs and scripts and not missing, f"not in docs/development.md's benchmarks: {missing}"


def test_every_document_of_docs_is_on_the_first_page_and_in_the_layout():
    """The README's list of parts links every page of docs/ (and the pages
    it names exist); the developers' layout names each too."""
    pages = sorted(os.path.basename(p) for p in glob.glob(os.path.join(SRC, "docs", "*.md")))
    text = readme()
    heading = "## What it is made of, and where each part is described"
    part = text[text.index(heading):text.index("\n## ", text.index(heading) + 1)]
    links = re.findall(r"\]\(([^)]+)\)", part)
    assert [l for l in links if not os.path.exists(os.path.join(SRC, l))] == [], links
    missing = [p for p in pages if f"docs/{p}" not in links]
    assert "development.md" in pages and not missing, f"docs/ pages the README's list does not link: {missing}"
    line = next(l for l in development().splitlines() if l.startswith("- `docs/`"))
    missing = [p for p in pages if p not in line]
    assert not missing, f"docs/ files docs/development.md's layout does not name: {missing}"


# What docs/configuration.md says of settings of the wrong form: refused,
# the default used, one error line naming both.
REFUSED = [
    ("HSM_RECV_TIMEOUT", "5s", "receive_timeout=0"),
    ("HSM_SESSION_CACHE_TIMEOUT", "abc", "session_cache_timeout=180"),
    ("HSM_CONNECT_TIMEOUT", "-5", "connect_timeout=0"),
    ("HSM_PIX_POOL_MAX_HANDLES", "-3", "pix_pool_max_handles=0"),
    ("HSM_PIX_POOL_IDLE_TTL", "-1", "pix_pool_idle_ttl=300"),
    ("HSM_MAX_CONNECT_RETRIES", "17", "max_connect_retries=0"),
    ("HSM_LOG_LEVEL", "5", "log_level=0"),
]
ACCEPTED = [("HSM_LOG_LEVEL", "-1"), ("HSM_PIX_POOL_MAX_HANDLES", "0"), ("HSM_PIX_POOL_IDLE_TTL", "0"),
            ("HSM_SESSION_CACHE_TIMEOUT", " 2.5 ")]


def start_library(build_dir, tmp_path, name, value):
    logs = tmp_path / f"log-{name}-{len(os.listdir(tmp_path))}"
    logs.mkdir()
    program = ("import ctypes, sys; lib = ctypes.CDLL(sys.argv[1]); "
               "assert lib.DInitialize(0) == 0; lib.DFinalize()")
    env = clean_env(tmp_path, HSM_LOG_DIR=logs, HSM_LOG_LEVEL=0)
    env[name] = value
    r = subprocess.run(["/usr/bin/python3", "-c", program, os.path.join(build_dir, "libclient", "libvoraxlib.so")],
                       env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return "".join(open(p).read() for p in glob.glob(str(logs / "*.log")))


@pytest.mark.parametrize("name,value,used", REFUSED)
def test_refused_settings_are_logged_as_the_configuration_says(build_dir, tmp_path, name, value, used):
    log = start_library(build_dir, tmp_path, name, value)
    line = next((l for l in log.splitlines() if "Setting not understood" in l), "")
    assert "error DInitialize" in line and f'env_name="{name}" value="{value}"' in line, log
    assert re.search(r" " + re.escape(used) + r"(\.0+)? *$", line), line


@pytest.mark.parametrize("form", ["ca:", "pin:"])
@pytest.mark.parametrize("placement, words", [
    ("group may write the file", "may be written by its group or by others (mode 0664"),
    ("folder others may write", "may be written by others (mode 0777)"),
    ("another user's link on the way", "which is a link of user id 4242, not of the user or root"),
])
def test_a_trust_file_others_may_write_is_refused_with_words_as_the_configuration_says(build_dir, tmp_path, form,
                                                                                        placement, words):
    """A ca: or pin: file others may write or point elsewhere makes
    DInitialize fail with 1001, and the log line names the setting and what
    is wrong with the file (not only that it holds no certificate)."""
    folder = tmp_path / "trust"
    folder.mkdir(mode=0o700)
    pem = folder / "hsm.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=hsm", "-keyout", "/dev/null", "-out", str(pem)], check=True, capture_output=True)
    os.chmod(pem, 0o600)
    named = pem
    if placement == "group may write the file":
        os.chmod(pem, 0o664)
    elif placement == "folder others may write":
        os.chmod(folder, 0o777)
    else:
        # The user's link to a link of another user's, who may point it at
        # any file (a system bundle) at will.
        theirs = tmp_path / "theirs"
        theirs.mkdir(mode=0o755)
        os.chown(theirs, 4242, -1)
        os.symlink(pem, theirs / "hop")
        os.lchown(theirs / "hop", 4242, -1)
        named = folder / "mine"
        os.symlink(theirs / "hop", named)
    logs = tmp_path / "logs"
    logs.mkdir()
    program = "import ctypes, sys; lib = ctypes.CDLL(sys.argv[1]); print(lib.DInitialize(0))"
    env = clean_env(tmp_path, HSM_LOG_DIR=logs, HSM_LOG_LEVEL=0, HSM_TLS_TRUST=f"{form}{named}")
    r = subprocess.run(["/usr/bin/python3", "-c", program, os.path.join(build_dir, "libclient", "libvoraxlib.so")],
                       env=env, capture_output=True, text=True, timeout=60)
    assert r.stdout.strip() == "1001", r.stdout + r.stderr
    log = "".join(open(p).read() for p in glob.glob(str(logs / "*.log")))
    line = next((l for l in log.splitlines() if "TLS trust setting" in l), "")
    assert "error DInitialize" in line and "setting=HSM_TLS_TRUST" in line and words in line, log


@pytest.mark.parametrize("name,value", ACCEPTED)
def test_accepted_settings_write_no_refusal(build_dir, tmp_path, name, value):
    assert "Setting not understood" not in start_library(build_dir, tmp_path, name, value)


# ---------------------------------------------------------------- velkornh.md

# Examples whose values are made afresh at every run: their replies are
# compared by shape (members, types, text lengths), the others exactly.
VARYING_REPLIES = {"generateSvmk", "getScInfo"}
NOT_RUN_JSON = {"pix": "needs a PIX HTTPS server that trusts the HSM's TLS key; test_velkornh_pix.py runs the "
                       "command against one"}
EXAMPLE_PIN = "12345678"


def json_examples():
    import json
    with open(os.path.join(SRC, JSON_EXAMPLES)) as f:
        text = f.read()
    out = []
    for line, kind, body in extract_blocks(text):
        if kind != "fenced:json":
            continue
        lines = [l for l in body.split("\n") if l.strip()]
        assert len(lines) == 2, f"{JSON_EXAMPLES}:{line}: an example is a request line and a reply line"
        out.append((line, json.loads(lines[0]), json.loads(lines[1])))
    return out


def same_shape(expected, got, where):
    assert type(expected) is type(got), f"{where}: {got!r} is not of the type of {expected!r}"
    if isinstance(expected, dict):
        assert sorted(expected) == sorted(got), f"{where}: members {sorted(got)}, documented {sorted(expected)}"
        for k in expected:
            same_shape(expected[k], got[k], f"{where}.{k}")
    elif isinstance(expected, list):
        assert len(expected) == len(got), f"{where}: {len(got)} items, documented {len(expected)}"
        for i, (e, g) in enumerate(zip(expected, got)):
            same_shape(e, g, f"{where}[{i}]")
    elif isinstance(expected, str):
        assert len(expected) == len(got), f"{where}: {got!r} differs in length from {expected!r}"


def test_velkornh_examples(build_dir, hsm_sim_pki, tmp_path, home):
    from hsm_sim.launcher import SimProcess
    from nh_support import CardState, frame, run_host, host_env
    import json
    examples = json_examples()
    commands = {req["command"] for _, req, _ in examples}
    documented = set(re.findall(r"^### (\w+)$", open(os.path.join(SRC, JSON_EXAMPLES)).read(), re.M))
    with open(os.path.join(SRC, "apps", "velkornh", "native_host.cpp")) as f:
        known = set(re.findall(r'\{"(\w+)", CMD_', f.read()))
    assert documented == known, f"sections {sorted(documented)}, commands {sorted(known)}"
    assert known <= commands, f"commands without an example: {sorted(known - commands)}"

    add_loopback_address("10.0.0.5")
    state = CardState(str(tmp_path / "cards.state"), [EXAMPLE_PIN])
    env = host_env(str(tmp_path), card_state=state.path, build_dir=build_dir)
    env.update(HOME=str(home))
    env.pop("HSM_KNOWN_HSMS", None)
    with SimProcess("10.0.0.5", 4433, hsm_sim_pki):
        for line, request, reply in examples:
            if request["command"] in NOT_RUN_JSON:
                continue
            code, replies = run_host(build_dir, frame(request), env)
            assert len(replies) == 1, (line, code, replies)
            got = json.loads(replies[0])
            where = f"{JSON_EXAMPLES}:{line} {request['command']}"
            if request["command"] in VARYING_REPLIES:
                same_shape(reply, got, where)
            else:
                assert got == reply, f"{where}: the host answered {replies[0]!r}"
            # Replies are compact, with their members in order, as documented.
            assert replies[0] == json.dumps(got, separators=(",", ":"), sort_keys=True,
                                            ensure_ascii=False).encode(), replies[0]


def test_console_catalogue_update(tree, tmp_path):
    """The console's catalogue update, on a copy of the catalogue: with every
    text translated it adds no entry and leaves none untranslated."""
    po_dir = tree / "apps" / "velkorcon" / "po"
    apps = os.readlink(tree / "apps")
    os.unlink(tree / "apps")
    (tree / "apps").mkdir()
    for name in os.listdir(apps):
        if name != "velkorcon":
            os.symlink(os.path.join(apps, name), tree / "apps" / name)
    # A real copy: the update rewrites the catalogue, and find walks folders, not links.
    shutil.copytree(os.path.join(apps, "velkorcon"), tree / "apps" / "velkorcon")
    body = block("docs/velkorcon.md",
                 "xgettext -C --from-code=UTF-8 --no-location -k_ -kTr -kwxGetTranslation -kwxTRANSLATE "
                 "-o /tmp/velkorcon.pot \\")
    body = body.replace("/tmp/velkorcon.pot", str(tmp_path / "velkorcon.pot"))
    run_block(body, tree, dict(os.environ))
    stats = subprocess.run(["msgfmt", "--statistics", "-o", "/dev/null", str(po_dir / "pt_BR.po")],
                           capture_output=True, text=True, check=True).stderr
    assert "untranslated" not in stats and "fuzzy" not in stats, stats



# ---------------------------------------------------------------- what a newcomer meets

def doc_text(doc):
    with open(os.path.join(SRC, doc)) as f:
        return f.read()


def flat(text):
    return " ".join(text.split())


def test_an_older_log_is_narrowed_as_the_operations_guide_says(build_dir, tmp_path, home):
    """A log made beforehand at 0644 (by an older version, or by hand) is
    owner-only once the library or the module has opened it."""
    assert "is narrowed to 0600 when it is opened; the PKCS#11 module's log does the same" in \
        flat(doc_text("docs/operations.md"))
    logs = tmp_path / "logs"
    logs.mkdir()
    # The process's own id is in the file's name: the shell makes the file,
    # then becomes the program (exec keeps the id).
    library = os.path.join(build_dir, "libclient", "libvoraxlib.so")
    module = os.path.join(build_dir, "engines", "pkcs11", "libvoraxp11.so")
    rows = {
        "library": (f'exec /usr/bin/python3 -c "import ctypes; lib = ctypes.CDLL(\'{library}\'); '
                    f'assert lib.DInitialize(0) == 0; lib.DFinalize()"', "voraxlib",
                    {"HSM_LOG_PATH": logs / "voraxlib.log", "HSM_LOG_LEVEL": 3}),
        "module": (f"exec pkcs11-tool --module {module} --show-info", "voraxp11",
                   {"MIRVAX_PKCS11_LOG_PATH": logs / "voraxp11.log", "MIRVAX_PKCS11_LOG_LEVEL": 3,
                    "MIRVAX_PKCS11_IP": "127.0.0.1", "MIRVAX_PKCS11_USER": "operator"}),
    }
    for what, (command, stem, settings) in rows.items():
        body = f'umask 022; f={logs}/{stem}_$$.log; echo "an older line" > "$f"; chmod 644 "$f"; {command}'
        r = subprocess.run(["bash", "-c", body], env=clean_env(home, **settings), capture_output=True, text=True,
                           timeout=60)
        # The module's row needs only C_Initialize (no HSM answers here).
        assert r.returncode == 0 or (what == "module" and "Cryptoki version" in r.stdout), (what, r.stdout,
                                                                                          r.stderr)
        made = sorted(logs.glob(f"{stem}_*.log"))
        assert len(made) == 1, (what, made)
        text = made[0].read_text()
        assert text.startswith("an older line\n") and len(text) > len("an older line\n"), (what, text)
        assert oct(made[0].stat().st_mode & 0o777) == "0o600", what


@pytest.mark.parametrize("place", ["missing folder", "a file in the folder's place"])
def test_a_log_that_cannot_be_opened_is_said_once_as_the_readme_says(build_dir, tmp_path, home, place):
    """README's troubleshooting: standard error says, once, why a log asked
    for is not written, for a folder that is missing or cannot be written as
    for another user's file; the program runs on without a log."""
    assert "standard error says why, once, when the log file cannot be used" in flat(doc_text("README.md"))
    folder = tmp_path / "logs"
    if place != "missing folder":
        folder.write_text("")  # root writes into any folder; nobody writes under a file
    library = os.path.join(build_dir, "libclient", "libvoraxlib.so")
    module = os.path.join(build_dir, "engines", "pkcs11", "libvoraxp11.so")
    # Several calls that log: the words come once.
    rows = {
        "library": ([sys.executable, "-c", f"import ctypes; lib = ctypes.CDLL('{library}'); "
                     "[(lib.DInitialize(0), lib.DFinalize()) for _ in range(3)]"],
                    {"HSM_LOG_DIR": folder, "HSM_LOG_LEVEL": 3}, "voraxlib: the log " + str(folder) + "/voraxlib_"),
        "module": (["pkcs11-tool", "--module", module, "--show-info"],
                   {"MIRVAX_PKCS11_LOG_PATH": folder / "voraxp11.log", "MIRVAX_PKCS11_LOG_LEVEL": 3,
                    "MIRVAX_PKCS11_IP": "127.0.0.1", "MIRVAX_PKCS11_USER": "operator"},
                   "voraxp11: the log " + str(folder) + "/voraxp11_"),
    }
    for what, (command, settings, words) in rows.items():
        r = subprocess.run(command, env=clean_env(home, **settings), capture_output=True, text=True, timeout=60)
        assert r.returncode == 0 or (what == "module" and "Cryptoki version" in r.stdout), (what, r.stdout, r.stderr)
        reason = "No such file or directory" if place == "missing folder" else "Not a directory"
        assert r.stderr.count(words) == 1 and reason in r.stderr and "nothing is logged" in r.stderr, (what, r.stderr)


def test_a_log_past_the_file_size_limit_fails_no_call(build_dir, tmp_path, home):
    """Under a shell's `ulimit -f`, with a log already at the limit, the
    library and the module (driven by pkcs11-tool) go on and answer as
    without a log: their SIGXFSZ, at its default, ends nothing."""
    assert "A log past the file-size limit (a shell's `ulimit -f`) loses its lines the same way, and the " \
        "program goes on" in flat(doc_text("docs/configuration.md"))
    logs = tmp_path / "logs"
    logs.mkdir()
    library = os.path.join(build_dir, "libclient", "libvoraxlib.so")
    module = os.path.join(build_dir, "engines", "pkcs11", "libvoraxp11.so")
    # Python leaves SIGXFSZ ignored; the library's row puts the default back.
    program = (f"import ctypes, signal; signal.signal(signal.SIGXFSZ, signal.SIG_DFL); "
               f"lib = ctypes.CDLL('{library}'); assert lib.DInitialize(0) == 0; lib.DFinalize(); print('done')")
    rows = {
        "library": (f'exec /usr/bin/python3 -c "{program}"', ["voraxlib"], "done",
                    {"HSM_LOG_PATH": logs / "voraxlib.log", "HSM_LOG_LEVEL": 4}),
        "module and library": (f"exec pkcs11-tool --module {module} --show-info", ["voraxp11", "voraxlib"],
                               "Cryptoki version",
                               {"MIRVAX_PKCS11_LOG_PATH": logs / "voraxp11.log", "MIRVAX_PKCS11_LOG_LEVEL": 3,
                                "HSM_LOG_PATH": logs / "voraxlib.log", "HSM_LOG_LEVEL": 4,
                                "MIRVAX_PKCS11_IP": "127.0.0.1", "MIRVAX_PKCS11_USER": "operator"}),
    }
    for what, (command, stems, said, settings) in rows.items():
        for old in logs.iterdir():
            old.unlink()
        # Each log is made at the limit (1 KiB) before the program starts;
        # the process's id is in its name (exec keeps it).
        made = "; ".join(f'head -c 1024 /dev/zero | tr "\\0" x > {logs}/{stem}_$$.log' for stem in stems)
        body = f"ulimit -f 1; {made}; trap - XFSZ; {command}"
        r = subprocess.run(["bash", "-c", body], env=clean_env(home, **settings), capture_output=True, text=True,
                           timeout=60)
        assert r.returncode >= 0 and r.returncode != 128 + signal.SIGXFSZ, (what, r.returncode, r.stderr)
        assert said in r.stdout, (what, r.stdout, r.stderr)
        if what == "library":
            assert r.returncode == 0, (what, r.stderr)
        for stem in stems:
            files = sorted(logs.glob(f"{stem}_*.log"))
            assert len(files) == 1 and files[0].stat().st_size == 1024, (what, stem, files)


def test_ssh_agent_allows_the_module_as_the_guide_starts_it(tree, home, build_dir, tmp_path):
    """An agent started as the guide says takes the module through the link
    $M; started with the link itself it refuses it, as the guide warns."""
    add_loopback_address("10.0.0.5")
    text = flat(doc_text("docs/pkcs11-module.md"))
    assert '`ssh-agent -P "$M"` refuses it and `ssh-add -s` says "Could not add card"' in text
    lib = tmp_path / "lib"
    lib.mkdir()
    real = os.path.realpath(os.path.join(build_dir, "engines", "pkcs11", "libvoraxp11.so"))
    os.symlink(real, lib / "libvoraxp11.so")  # as installed: a link to the versioned file
    askpass = tmp_path / "askpass"
    askpass.write_text("#!/bin/sh\necho s3cret\n")
    askpass.chmod(0o700)
    env = clean_env(home, M=lib / "libvoraxp11.so", MIRVAX_PKCS11_IP="10.0.0.5", MIRVAX_PKCS11_USER="operator",
                    HSM_PKCS11_NON_PRIVATE_OBJECTS_SUPPORT=1, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force")
    env.pop("SSH_AUTH_SOCK", None)
    env.pop("SSH_AGENT_PID", None)
    start = block("docs/pkcs11-module.md", 'eval "$(ssh-agent -s -P "$(readlink -f "$M")")"')
    sim = start_sim(tree, clean_env(home), tmp_path / "tls", addr="10.0.0.5")
    try:
        r = subprocess.run(["pkcs11-tool", "--module", str(lib / "libvoraxp11.so"), "--login", "--pin", "s3cret",
                            "--keypairgen", "--key-type", "EC:prime256v1", "--id", "02", "--label", "ec"],
                           env=env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        for agent, added in ((start, True), (start.replace('"$(readlink -f "$M")"', '"$M"'), False)):
            body = (f'{agent} >/dev/null\ntrap \'ssh-agent -k >/dev/null\' EXIT\n'
                    'ssh-add -s "$M" </dev/null && ssh-add -L')
            r = subprocess.run(["bash", "-c", body], cwd=tree, env=env, capture_output=True, text=True, timeout=60)
            out = r.stdout + r.stderr
            if added:
                assert r.returncode == 0 and "Card added" in out and "ecdsa-sha2-nistp256 " in out, out
            else:
                assert r.returncode != 0 and "Could not add card" in out, out
    finally:
        sim.stop()


def test_readme_builds_keep_apart(tmp_path, home):
    """The README's hand build, then its test and benchmark build, in a
    fresh tree: neither meets the other's folder, and the benchmarks'
    targets are there. A folder another generator made is configured
    again by the scripts with that generator. The hand build finds only
    what the packages the README names (or what they depend on) give."""
    top = tmp_path / "fresh"
    top.mkdir()
    for name in os.listdir(SRC):
        if not name.startswith(("build", ".")):
            os.symlink(os.path.join(SRC, name), top / name)
    env = clean_env(home)
    env.pop("CMAKE_GENERATOR", None)
    hand = block("README.md", "cmake -S . -B build-hand -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF")
    bench = block("docs/development.md", "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON")
    # The hand build compiles on every core: make, its generator, runs one
    # compiler at a time unless told otherwise.
    assert re.search(r'^cmake --build build-hand -j"\$\(nproc\)"$', hand, re.M), hand
    configure = [l for l in hand.splitlines() if l.startswith("cmake -S")] + \
                [l for l in bench.splitlines() if l.startswith("cmake -S")]
    assert len(configure) == 2, configure
    for line in configure:
        run_block(line, top, env, timeout=600)
    targets = subprocess.run(["ninja", "-C", str(top / "build"), "-t", "targets", "all"], capture_output=True,
                             text=True, check=True).stdout
    assert re.search(r"^transport_bench:", targets, re.M), "no benchmark target after the README's builds"
    with open(top / "build-hand" / "CMakeCache.txt") as f:
        cache = f.read()
    assert "CMAKE_GENERATOR:INTERNAL=Unix Makefiles" in cache
    # The hand build alone makes the programs "Trying it by hand" runs, in
    # the folders the README names under build-hand/.
    text = readme()
    part = text[text.index("## Trying it by hand"):text.index("## Configuration")]
    named = re.findall(r"`build-hand/([\w/]+)`", part)
    hand_targets = subprocess.run(["make", "-C", str(top / "build-hand"), "help"], capture_output=True, text=True,
                                  check=True).stdout.split()
    for path in named:
        assert os.path.basename(path) in hand_targets, (path, hand_targets)
        assert os.path.isdir(top / "build-hand" / os.path.dirname(path)), path
    assert {os.path.basename(p) for p in named} == {"quickstart", "quickstart_c", "vkshell"}, named
    # The scripts keep a folder's generator.
    r = subprocess.run(["scripts/configure", "build-hand", "-DCMAKE_BUILD_TYPE=Release"], cwd=top, env=env,
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr

    # Every file the hand build found belongs to a named package or to one they depend on.
    text = flat(readme())
    named = re.search(r"It needs these Debian packages \(`apt-get install`\): `([^`]+)`", text).group(1).split()
    closure = set(subprocess.run(
        ["apt-cache", "depends", "--recurse", "--installed", "--no-recommends", "--no-suggests", "--no-conflicts",
         "--no-breaks", "--no-replaces", "--no-enhances", *named], capture_output=True, text=True,
        check=True).stdout.split())
    closure |= set(named)
    closure = {p.split(":")[0].strip("<>|") for p in closure}
    found = re.findall(r"^(\w+):FILEPATH=(/\S+)$", cache, re.M)
    # Optional helpers, used when they are there.
    optional = {"VQ_CCACHE_PROGRAM"}
    unowned = []
    for name, path in found:
        if name in optional or not os.path.exists(path) or path.startswith(str(tmp_path)):
            continue
        packages = set()
        for each in {path, os.path.realpath(path)}:
            owners = subprocess.run(["dpkg", "-S", each], capture_output=True, text=True)
            packages |= {l.split(":")[0] for l in owners.stdout.splitlines()}
        if not packages & closure:
            unowned.append((name, path, sorted(packages)))
    assert found and not unowned, f"found by the hand build, from packages the README does not name: {unowned}"


def test_install_deps_count_is_the_readmes():
    with open(os.path.join(SRC, "scripts", "install-deps")) as f:
        body = f.read()
    listed = body[body.index("PACKAGES=(") + len("PACKAGES=("):]
    listed = listed[:listed.index("\n)")]
    packages = " ".join(l.split("#")[0] for l in listed.splitlines()).split()
    text = flat(readme())
    m = re.search(r"whichever of the (\d+) Debian packages listed in `scripts/install-deps`", text)
    assert m and int(m.group(1)) == len(packages), (m and m.group(1), len(packages))
    assert "(through `sudo` when not run as root)" in text and '[ "$(id -u)" -eq 0 ] || SUDO="sudo"' in body


def test_scripts_run_builds_every_program_the_readme_runs_by_hand():
    text = readme()
    part = text[text.index("## Trying it by hand"):text.index("## Configuration")]
    programs, paths = set(), set()
    for _, kind, body in extract_blocks(part):
        paths |= set(re.findall(r"\bbuild/([\w/]+)", body))
        programs |= {os.path.basename(p) for p in paths}
    # Each is named where the hand build alone puts it.
    missing = [p for p in paths if f"`build-hand/{p}`" not in part]
    assert not missing, f"the README does not say where the hand build puts {missing}"
    with open(os.path.join(SRC, "scripts", "run")) as f:
        script = f.read()
    built = set(re.search(r"--target ([\w ]+)", script).group(1).split())
    assert programs >= {"quickstart", "quickstart_c", "vkshell"} and programs <= built, (programs, built)


def test_every_library_family_is_in_the_layout():
    with open(os.path.join(SRC, "libclient", "CMakeLists.txt")) as f:
        families = set(re.findall(r"^vq_add_family\((\w+)", f.read(), re.M))
    line = next(l for l in development().splitlines() if l.startswith("- `libclient/`"))
    listed = set(re.findall(r"`(\w+)/`", line)) - {"libclient"}
    assert len(families) == 30 and listed == families, (sorted(families - listed), sorted(listed - families))


def test_the_console_catalog_has_the_name_the_console_looks_for(build_dir):
    """The built and installed catalog, the one the console looks for
    beside itself and the GUI test host's --catalog: one file name."""
    text = flat(doc_text("docs/velkorcon.md"))
    m = re.search(r"Catalog: `pt_BR/([\w.]+)` beside the program, else the installed "
                  r"`<datadir>/locale/pt_BR/LC_MESSAGES/([\w.]+)`", text)
    assert m and m.group(1) == m.group(2), m and m.groups()
    name = m.group(1)
    assert f"the compiled catalogue `FOLDER/pt_BR/{name}`" in flat(doc_text("tests/gui/README.md"))
    built = os.path.join(build_dir, "apps", "velkorcon", "app", "locale", "pt_BR", "LC_MESSAGES")
    assert os.listdir(built) == [name]
    # Where the console and the test host look (the GUI suites load it from there).
    looks = {"apps/velkorcon/logic/hsm/console_helpers.cpp": f'"/pt_BR/{name}"',
             "apps/velkorcon/app/velkorcon_app.cpp": f'/LC_MESSAGES/{name}"',
             "tests/gui/page_host/page_host_main.cpp": f'AddCatalog("{name[:-3]}")'}
    for source, text in looks.items():
        assert text in doc_text(source), (source, text)


def test_the_provider_logs_the_encrypted_session_as_csp_provider_md_quotes(build_dir, tmp_path, home):
    """docs/csp-provider.md quotes the provider's log line for a file's
    `enc_section=0`: the provider, loaded by the console's probe (which
    needs no display), writes that line."""
    with open(os.path.join(SRC, "docs", "csp-provider.md")) as f:
        quoted = re.search(r"the log\s+says `([^`]+)` and that the 0 is not followed", f.read())
    assert quoted, "docs/csp-provider.md no longer quotes the line"
    folder = home / ".config" / "VelkorNetworks"
    folder.mkdir(parents=True, mode=0o700)
    logs = tmp_path / "logs"
    logs.mkdir()
    (folder / "velkor_hsm_csp.ini").write_text(
        f"[general]\nhost=127.0.0.1\nport=9\nenc_section=0\ndebug=2\nlog_path={logs}/csp.log\n")
    subprocess.run([os.path.join(build_dir, "apps", "velkorcon", "app", "velkorcon"), "/csp_call_test"],
                   env=clean_env(home), capture_output=True, timeout=120)
    text = "".join(p.read_text(errors="replace") for p in logs.glob("csp*.log"))
    assert quoted.group(1) in text, text
    assert "enc_section=0 is not followed" in text, text


def test_a_refused_engine_command_names_the_function_text_the_engine_readme_gives(build_dir, home):
    """engines/engine_openssl/README.md names the function text of a refused
    control command; openssl prints it."""
    with open(os.path.join(SRC, "engines", "engine_openssl", "README.md")) as f:
        said = " ".join(f.read().split())
    named = re.search(r"and `(\w+)`, [^`]*?for a refused control command", said)
    assert named, "the README no longer names it"
    env = clean_env(home, OPENSSL_ENGINES=os.path.join(build_dir, "engines", "engine_openssl"))
    r = subprocess.run(["openssl", "engine", "velkor", "-pre", "IP:" + "1" * 40], env=env, capture_output=True,
                       text=True, timeout=60)
    printed = r.stdout + r.stderr
    assert f":velkor engine:{named.group(1)}:" in printed and "IP was refused" in printed, printed


def test_a_silent_hsm_ends_the_tls_handshake_at_the_receive_time_out(tree, home, tmp_path):
    """docs/configuration.md: the TLS handshake with an HSM that answers the
    opening handshake and then says nothing ends at HSM_RECV_TIMEOUT, not at
    a larger HSM_SEND_TIMEOUT. The HSM here is a listener of the test's own;
    the time is taken on its side, from the client's first TLS bytes to its
    leaving."""
    import socket
    import threading
    with open(os.path.join(SRC, "docs", "configuration.md")) as f:
        said = " ".join(f.read().split())
    assert "an HSM silent in it ends it at the receive time-out" in said
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    seen = {}

    def serve():
        conn, _ = listener.accept()
        with conn:
            conn.recv(8)  # the opening handshake
            conn.sendall(b"\0\0\0\0")
            conn.recv(4096)  # the client's first TLS record
            seen["hello"] = time.monotonic()
            while conn.recv(4096):
                pass
            seen["gone"] = time.monotonic()
    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    r = subprocess.run(["build/examples/quickstart"], cwd=tree, capture_output=True, text=True, timeout=60,
                       env=clean_env(home, HSM_TEST_ADDR="127.0.0.1", HSM_TEST_PORT=listener.getsockname()[1],
                                     HSM_TEST_USER="operator", HSM_TEST_PASSWORD="s3cret",
                                     HSM_RECV_TIMEOUT=1000, HSM_SEND_TIMEOUT=6000))
    thread.join(30)
    listener.close()
    assert r.returncode != 0, r.stdout + r.stderr
    waited = seen["gone"] - seen["hello"]
    # 1 s and the client's own time to leave; a handshake bound by the send
    # time-out would have waited 6 s.
    assert 0.9 <= waited < 4.0, waited


def test_the_result_code_ranges_name_the_codes_the_header_gives_them():
    """docs/configuration.md's table of result codes against include/velkor.h:
    each code named with its number has that number, and the range of local
    TLS set-up holds the TLS codes and nothing else."""
    header = open(os.path.join(SRC, "include", "velkor.h"), encoding="utf-8").read()
    values = {name: int(value) for name, value in
              re.findall(r"^#define\s+(D_\w+)\s+\(?(-?\d+)\)?\s*$", header, re.M)}
    doc = open(os.path.join(SRC, "docs", "configuration.md"), encoding="utf-8").read()
    section = doc.split("## Result codes", 1)[1].split("\n## ", 1)[0]
    named = re.findall(r"(-?\d+) `(D_\w+)`", section)
    assert named, "the table names no code"
    for number, name in named:
        assert values.get(name) == int(number), f"{name} is {values.get(name)} in velkor.h, {number} in the doc"
    first, last = map(int, re.search(r"^\| (\d+) to (\d+) \| local TLS set-up", section, re.M).groups())
    by_value = {}
    for name, value in values.items():
        by_value.setdefault(value, []).append(name)
    for code in range(first, last + 1):
        assert any(n.startswith("D_SSL_") for n in by_value.get(code, [])), \
            f"{code} is {by_value.get(code)}, not a TLS set-up code"
