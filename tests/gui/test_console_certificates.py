# SPDX-License-Identifier: Apache-2.0
"""The certificates page walked against a simulated HSM: the partition's
certificates page by page, their key and store links, Enable, Disable and
Open, the import of PKCS#12 files and the colours of expiration dates."""
import datetime
import hashlib
import itertools
import os
import re
import subprocess
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import NameOID

from gui_driver import (boxes, count_pixels, extents, pixel, quiet, role_name, wait_for, walk, write_credential,
                        x_geometry)
from hsm_sim.launcher import SimProcess

_addresses = itertools.cycle(f"127.0.3.{n}" for n in range(20, 250))
USER = "operator"
PASSWORD = "op-pass-1"
ALG_RSA_2048 = 6
ALG_X509 = 13
ALG_BLOB = 12

_CA_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)


def make_cert(cn, public_key, not_after, serial):
    now = datetime.datetime.now(datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    issuer = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Walk CA")])
    return (x509.CertificateBuilder().subject_name(name).issuer_name(issuer).public_key(public_key)
            .serial_number(serial).not_valid_before(now - datetime.timedelta(days=400))
            .not_valid_after(not_after).sign(_CA_KEY, hashes.SHA256()))


def der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


class Partition:
    """The operator's objects in the simulated HSM."""

    def __init__(self, sim):
        self.sim = sim
        self.serial = itertools.count(100)

    def put(self, name, alg, data):
        assert self.sim.control({"cmd": "keys", "op": "put", "owner": USER, "name": name, "alg": alg, "attrs": 0,
                                 "data_hex": data.hex()}).get("ok")

    def key(self, name):
        made = self.sim.control({"cmd": "keys", "op": "generate", "owner": USER, "name": name,
                                 "alg": ALG_RSA_2048, "attrs": 0})
        return serialization.load_der_public_key(bytes.fromhex(made["public_key_der"]))

    def cert(self, name, cn, public_key=None, days=400):
        public_key = public_key or _CA_KEY.public_key()
        when = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
        cert = make_cert(cn, public_key, when, next(self.serial))
        self.put(name, ALG_X509, der(cert))
        return cert

    def names(self):
        listed = self.sim.control({"cmd": "keys", "op": "list", "user": USER})
        return sorted(o["name"] for o in listed["objects"] if o["owner"] == USER)


def simulated_hsm(pki, firmware):
    process = SimProcess(next(_addresses), 4433, pki)
    process.start()
    process.control({"cmd": "auth", "op": "add_user", "name": USER, "password": PASSWORD})
    process.control({"cmd": "info", "op": "set_p11", "values": {"firmwareVersion": firmware}})
    return process


@pytest.fixture
def hsm(hsm_sim_pki):
    """Firmware above 5.0.38.0: blob listing, count mode."""
    process = simulated_hsm(hsm_sim_pki, "5.1")
    yield process
    process.stop()


@pytest.fixture
def older_hsm(hsm_sim_pki):
    """Firmware 5.0.38.0: every object is listed, keys included."""
    process = simulated_hsm(hsm_sim_pki, "5.0.38.0")
    yield process
    process.stop()


def env_for(pki):
    return {"HSM_TLS_TRUST": "ca:" + pki["ca_cert"], "HSM_SLP_DESTINATION": "127.0.0.1:9"}


def start(console, hsm, pki, more_env=None):
    write_credential(console.config, "velkor_hsmuser", f"{USER}@{hsm.addr}", PASSWORD)
    run = console(env={**env_for(pki), **(more_env or {})})

    def shown():
        out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(run.proc.pid), "--name",
                              "VELKORcon"], capture_output=True, text=True).stdout.split()
        return bool(out)
    wait_for("the main window", shown)
    run.frame()
    return run


HSM_PROVIDER = "Velkor HSM Cryptographic Provider"
COLUMNS = ("name", "hsm", "windows", "date", "key", "provider", "container", "fingerprint", "object")


def associate(hsm, certificate, key):
    """The certificate object's metadata names its key (attribute 35), and
    both carry the id an association gives them (SHA-1 of the modulus)."""
    key_doc = hsm.control({"cmd": "meta", "op": "get", "user": USER, "name": key})["doc"]
    key_id = hashlib.sha1(bytes.fromhex(key_doc["CKA_MODULUS"])).hexdigest().upper()
    key_doc["CKA_ID"] = key_id
    hsm.control({"cmd": "meta", "op": "set", "user": USER, "name": key, "doc": key_doc})
    hsm.control({"cmd": "meta", "op": "set", "user": USER, "name": certificate,
                 "doc": {"HSM_ASSOCIATE": key, "CKA_LABEL": certificate, "CKA_ID": key_id}})


def build_partition(hsm):
    """25 certificates: four of RSA keys of the HSM, named in their
    metadata, expiring at different times; one without its key; twenty
    more; a key without a certificate and a blob."""
    part = Partition(hsm)
    for cn, days in (("Expired", -3), ("Amber", 40), ("Blue", 55), ("Red", 10)):
        key = "k_" + cn.lower()
        part.cert(key + "_cert", cn, part.key(key), days)
        associate(hsm, key + "_cert", key)
    part.cert("orphan_cert", "Orphan")
    for n in range(20):
        part.cert(f"c{n:02d}_cert", f"Holder {n:02d}")
    part.key("lonely")
    part.put("zz_blob", ALG_BLOB, b"blob")
    return part


def page_label(run):
    return run.find("label", re.compile(r"\d+(-\d+ of \d+\*?)?$")).name


def wait_label(run, pattern):
    wait_for(f"the page label {pattern}", lambda: re.fullmatch(pattern, page_label(run)))
    return page_label(run)


def rows(run):
    """The list's rows as the accessibility tree gives them (the two hidden
    cloud columns are not in it)."""
    table = run.find("table", None)
    cells = [c.name for c in run.find_all("table cell", None, root=table)]
    return [dict(zip(COLUMNS, cells[i:i + len(COLUMNS)])) for i in range(0, len(cells), len(COLUMNS))]


def row_of(run, obj):
    for row in rows(run):
        if row["object"] == obj:
            return row
    raise AssertionError(f"no row for {obj}: {rows(run)}")


READS = (4, 16, 20, 87)  # object information and export, object and file listings


def reads(hsm):
    """How many object reads and listings the HSM served."""
    return sum(1 for r in hsm.records().get("records", []) for q in r.get("requests", []) if q["code"] in READS)


def open_page(run, shots):
    run.click(run.find("push button", "Certificates in HSM"))
    for _ in range(60):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Loading$"], capture_output=True,
                               text=True).stdout.split()
        if found:
            shots.take("loading")
            break
        time.sleep(0.05)


def show_ten_rows(run, shots):
    """Sizes the window so that a page holds ten rows (its client height / 41)
    and enters the section again, which makes a new page."""
    label = wait_label(run, r"1-\d+ of 26\*")
    per_page = int(re.match(r"1-(\d+)", label).group(1))
    if per_page != 10:
        run.click(run.find("push button", "Main Screen"))
        run.find("push button", "Certificates in HSM")
        wid = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(run.proc.pid), "--name",
                              "VELKORcon"], capture_output=True, text=True).stdout.split()[0]
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True,
                                  text=True).stdout
        width = int(re.search(r"WIDTH=(\d+)", geometry).group(1))
        height = int(re.search(r"HEIGHT=(\d+)", geometry).group(1))
        taller = height + (10 - per_page) * 41 - 20
        subprocess.run(["xdotool", "windowsize", wid, str(width), str(taller)], check=True)
        wait_for("the window's new size", lambda: x_geometry(wid)[3] == taller)
        open_page(run, shots)
        wait_label(run, r"1-10 of 26\*")
    shots.take("first-page")


def cell_box(run, obj, column):
    """Screen box of one visible cell of the row of `obj`."""
    table = run.find("table", None)
    cells = run.find_all("table cell", None, root=table)
    names = [c.name for c in cells]
    start = names.index(obj) - (len(COLUMNS) - 1)
    return extents(cells[start + COLUMNS.index(column)])


def near(colour, want, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(colour[:3], want))


def test_pages_rows_and_store_links(console, shots, hsm, hsm_sim_pki):
    build_partition(hsm)
    run = start(console, hsm, hsm_sim_pki)
    # The listing answers late, so the progress dialog stays up a moment.
    hsm.script({"for_code": 87, "kind": "pass", "delay_ms": 1500})
    open_page(run, shots)
    assert os.path.exists(os.path.join(shots.folder, "01-loading.png")), "the progress dialog was on screen"
    show_ten_rows(run, shots)
    first = rows(run)
    assert [r["object"] for r in first] == [f"c{n:02d}_cert" for n in range(10)]
    assert first[0]["name"] == "Holder 00" and len(first[0]["fingerprint"]) == 40
    assert first[0]["key"] == "" and first[0]["provider"] == "" and first[0]["container"] == ""

    run.click(run.find("push button", ">"))
    assert wait_label(run, r"11-20 of 26\*")
    run.click(run.find("push button", ">"))
    assert wait_label(run, r"21-25 of 25")
    shots.take("last-page")
    last = {r["object"]: r for r in rows(run)}
    assert sorted(last) == ["k_amber_cert", "k_blue_cert", "k_expired_cert", "k_red_cert", "orphan_cert"]
    assert last["k_red_cert"]["key"] == "k_red" and last["k_red_cert"]["name"] == "Red"
    assert last["orphan_cert"]["key"] == ""
    before = reads(hsm)
    run.click(run.find("push button", "<"))
    assert wait_label(run, r"11-20 of 25")
    assert [r["object"] for r in rows(run)][0] == "c10_cert"
    run.click(run.find("push button", ">"))
    assert wait_label(run, r"21-25 of 25")
    assert reads(hsm) == before, "pages already read come from memory"

    # Enable: the certificate goes to the personal store linked to a
    # container of the HSM provider that names its key.
    run.click_at(*center_of(cell_box(run, "k_red_cert", "name")))
    run.click_at(*center_of(cell_box(run, "k_red_cert", "name")), button=3)
    menu_states = {n: enabled(run.find("menu item", n)) for n in ("Open", "Enable", "Disable")}
    shots.take("menu-red")
    assert menu_states == {"Open": True, "Enable": True, "Disable": False}
    run.click(run.find("menu item", "Enable"))
    wait_for("the key link", lambda: row_of(run, "k_red_cert")["provider"] == HSM_PROVIDER)
    red = row_of(run, "k_red_cert")
    assert re.fullmatch(red["fingerprint"][:10].upper() + r"_[0-9a-f-]{36}", red["container"])
    shots.take("enabled")
    store = personal_store(console)
    assert os.path.exists(os.path.join(store, red["fingerprint"] + ".der"))
    assert f"{red['container']}=k_red;k_red" in csp_ini(console)

    run.click_at(*center_of(cell_box(run, "k_red_cert", "name")), button=3)
    assert {n: enabled(run.find("menu item", n)) for n in ("Open", "Enable", "Disable")} == \
        {"Open": True, "Enable": False, "Disable": True}
    run.click(run.find("menu item", "Disable"))
    wait_for("the link gone", lambda: row_of(run, "k_red_cert")["container"] == "")
    assert row_of(run, "k_red_cert")["provider"] == ""
    assert not os.path.exists(os.path.join(store, red["fingerprint"] + ".der"))
    assert red["container"] not in csp_ini(console)
    shots.take("disabled")

    # A row without a key offers Open only.
    run.click_at(*center_of(cell_box(run, "orphan_cert", "name")))
    run.click_at(*center_of(cell_box(run, "orphan_cert", "name")), button=3)
    assert {n: enabled(run.find("menu item", n)) for n in ("Open", "Enable", "Disable")} == \
        {"Open": True, "Enable": False, "Disable": False}
    run.click(run.find("menu item", "Open"))
    view = run.window("Certificado")
    shots.take("certificate-view")
    labels = [n.name for n in run.find_all("label", None, root=view)]
    fields = dict(zip(labels, (n.queryText().getText(0, -1) for n in run.find_all("text", None, root=view))))
    assert fields["Subject"] == "CN=Orphan"
    assert fields["Issuer"] == "CN=Walk CA"
    assert fields["SHA-1 thumbprint"] == row_of(run, "orphan_cert")["fingerprint"]
    assert len(fields["SHA-256 thumbprint"]) == 64
    run.answer_dialog("Certificado", "Close")


def center_of(box):
    x, y, w, h = box
    return x + w // 2, y + h // 2


def enabled(node):
    import pyatspi
    return node.getState().contains(pyatspi.STATE_ENABLED) and node.getState().contains(pyatspi.STATE_SENSITIVE)


def personal_store(console):
    return os.path.join(console.home, ".local", "share", "velkor", "certstore", "my")


def csp_ini(console):
    for root, _dirs, files in os.walk(console.home):
        if "velkor_hsm_csp.ini" in files:
            with open(os.path.join(root, "velkor_hsm_csp.ini"), encoding="utf-8") as f:
                return f.read()
    return ""


def probe_dates(run, shots, step, colours):
    """Counts the pixels of each expected colour in the date cells."""
    shot = shots.take(step)
    for obj, colour in colours.items():
        x, y, w, h = cell_box(run, obj, "date")
        hits = count_pixels(shot, x, y, w, h, lambda p, c=colour: near(p, c))
        assert hits > 5, (step, obj, colour, hits)


def last_page(run):
    run.click(run.find("push button", ">"))
    wait_label(run, r"11-20 of 26\*")
    run.click(run.find("push button", ">"))
    wait_label(run, r"21-25 of 25")


UNSYNCED = "File saved, folder not synced"


@pytest.mark.parametrize("folder", ["store", "provider"])
def test_enable_whose_folder_cannot_be_synced_says_the_files_are_saved(console, shots, hsm, hsm_sim_pki, build_dir,
                                                                       folder):
    """Enable writes the personal store's copy and the provider's container
    entry; with the folder of either not syncable (the file-fault shim fails
    every sync of it) the Enable went through: the one box says the files
    were saved, never that they were not."""
    part = Partition(hsm)
    part.cert("k_red_cert", "Red", part.key("k_red"), 100)
    associate(hsm, "k_red_cert", "k_red")
    shim = os.path.join(build_dir, "tests", "file_fault_shim.so")
    assert os.path.exists(shim), shim
    faulty = {"store": os.path.join(console.home, ".local", "share", "velkor", "certstore"),
              "provider": os.path.join(console.config, "VelkorNetworks")}[folder]
    run = start(console, hsm, hsm_sim_pki, {"LD_PRELOAD": shim, "VQ_FILE_FAULT_DIR": faulty,
                                            "VQ_FILE_FAULT_CALL": "folder-fsync", "VQ_FILE_FAULT_ERRNO": "EIO"})
    def own_box():
        """A write of the provider's file before the Enable, said in its own box."""
        run.window(UNSYNCED)
        assert boxes(run) == [UNSYNCED], boxes(run)
        run.answer_dialog(UNSYNCED, "OK")
        wait_for("the box to close", lambda: boxes(run) == [])
    if folder == "provider":
        own_box()  # the start makes the provider's file
    open_page(run, shots)
    if folder == "provider":
        own_box()  # the page's login points the provider at the HSM
    wait_for("the row", lambda: any(r["object"] == "k_red_cert" for r in rows(run)))
    run.click_at(*center_of(cell_box(run, "k_red_cert", "name")))
    run.click_at(*center_of(cell_box(run, "k_red_cert", "name")), button=3)
    run.click(run.find("menu item", "Enable"))
    said = run.window(UNSYNCED)
    shots.take("enabled-" + folder)
    assert boxes(run) == [UNSYNCED], boxes(run)
    text = "\n".join(n.name for n in run.find_all("label", None, root=said))
    store = personal_store(console)
    written = {"store": [os.path.join(store, n) for n in sorted(os.listdir(store))],
               "provider": [os.path.join(console.config, "VelkorNetworks", "velkor_hsm_csp.ini")]}[folder]
    assert written, "the Enable wrote its files"
    for path in written:
        assert (f"The file {path} was written, but its folder could not be synced, so it may be missing after a "
                "crash: Input/output error.") in text, text
    run.answer_dialog(UNSYNCED, "OK")
    wait_for("the key link", lambda: row_of(run, "k_red_cert")["provider"] == HSM_PROVIDER)
    assert boxes(run) == []
    red = row_of(run, "k_red_cert")
    assert os.path.exists(os.path.join(store, red["fingerprint"] + ".der"))
    assert f"{red['container']}=k_red;k_red" in csp_ini(console)


def test_expiration_colours_in_both_themes(console, shots, hsm, hsm_sim_pki):
    build_partition(hsm)
    run = start(console, hsm, hsm_sim_pki)
    open_page(run, shots)
    show_ten_rows(run, shots)
    last_page(run)
    probe_dates(run, shots, "light", {"k_expired_cert": (176, 0, 32), "k_red_cert": (176, 0, 32),
                                      "k_amber_cert": (138, 90, 0), "k_blue_cert": (0, 0, 255)})
    run.choose_menu("VELKORcon", "Appearance", "Dark Mode")
    run.click(run.find("push button", "Refresh"))
    wait_label(run, r"1-10 of 26\*")
    last_page(run)
    probe_dates(run, shots, "dark", {"k_expired_cert": (255, 107, 107), "k_red_cert": (255, 107, 107),
                                     "k_amber_cert": (252, 163, 17), "k_blue_cert": (0, 0, 255)})
    # The list itself is dark.
    x, y, w, h = cell_box(run, "orphan_cert", "key")
    assert near(pixel(shots.take("dark-list"), x + w // 2, y + h // 2), (25, 25, 25), 10)


def write_pfx(path, cn, password):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    when = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=365)
    cert = make_cert(cn, key.public_key(), when, 7)
    with open(path, "wb") as f:
        f.write(pkcs12.serialize_key_and_certificates(b"p", key, cert, None,
                                                      serialization.BestAvailableEncryption(password.encode())))
    return cert


def import_file(run, path, name, password):
    run.click(run.find("push button", "Import"))
    run.window("Select Certificate File")
    run.type_text("Select Certificate File", path)
    quiet(0.5)
    run.key("Select Certificate File", "Return")
    run.window("PFX Information")
    run.type_text("PFX Information", name)
    run.key("PFX Information", "Tab")
    run.type_text("PFX Information", password)
    run.answer_dialog("PFX Information", "OK")


def small_partition(hsm):
    part = Partition(hsm)
    part.cert("orphan_cert", "Orphan")
    return part


def test_import_lands_in_the_hsm_and_the_store(console, shots, older_hsm, hsm_sim_pki, tmp_path):
    hsm = older_hsm
    part = small_partition(hsm)
    path = str(tmp_path / "maria.pfx")
    cert = write_pfx(path, "Maria", "s3cret")
    run = start(console, hsm, hsm_sim_pki)
    open_page(run, shots)
    wait_label(run, r"1")

    # A wrong password never reaches the HSM.
    import_file(run, path, "maria", "wrong")
    box = run.window("Error")
    run.find("label", "File password is wrong, please try again.", root=box)
    shots.take("wrong-password")
    run.answer_dialog("Error", "OK")
    assert part.names() == ["orphan_cert"]

    import_file(run, path, "maria", "s3cret")
    run.window("OK")
    run.find("label", "The certificate was imported successfully.", root=run.window("OK"))
    shots.take("imported")
    run.answer_dialog("OK", "OK")
    assert part.names() == ["maria", "maria_cert", "orphan_cert"]
    wait_for("the imported row", lambda: len(rows(run)) == 2)
    wait_for("the imported row", lambda: row_of(run, "maria_cert")["provider"] == HSM_PROVIDER)
    row = row_of(run, "maria_cert")
    shots.take("reloaded")
    assert row["key"] == "maria" and row["name"] == "Maria"
    thumbprint = cert.fingerprint(hashes.SHA1()).hex()
    assert row["fingerprint"] == thumbprint
    assert os.path.exists(os.path.join(personal_store(console), thumbprint + ".der"))
    assert f"{row['container']}=maria;maria" in csp_ini(console)

    # A name in use is the HSM's refusal, shown with its code.
    import_file(run, path, "maria", "s3cret")
    run.window("Error")
    shots.take("name-in-use")
    run.answer_dialog("Error", "OK")
    assert part.names() == ["maria", "maria_cert", "orphan_cert"]

    # The key goes: the next rebuild takes the store's link to it away.
    hsm.control({"cmd": "keys", "op": "remove", "owner": USER, "name": "maria"})
    run.click(run.find("push button", "Refresh"))
    wait_for("the link gone", lambda: row_of(run, "maria_cert")["provider"] == "")
    row = row_of(run, "maria_cert")
    shots.take("key-removed")
    assert row["key"] == "" and row["container"] == ""
    store_props = open(os.path.join(personal_store(console), thumbprint + ".props"), encoding="utf-8").read()
    assert "provider=" not in store_props


def test_import_whose_store_folder_cannot_be_synced_is_one_success_box(console, shots, older_hsm, hsm_sim_pki,
                                                                        build_dir, tmp_path):
    """The import's copy in the personal store is written but the store's
    folder cannot be synced (the file-fault shim fails every sync of it):
    the import went through, so its one box is the success, with the notes
    on the files in it, never under File not saved."""
    hsm = older_hsm
    part = small_partition(hsm)
    path = str(tmp_path / "maria.pfx")
    write_pfx(path, "Maria", "s3cret")
    shim = os.path.join(build_dir, "tests", "file_fault_shim.so")
    assert os.path.exists(shim), shim
    store = os.path.join(console.home, ".local", "share", "velkor", "certstore")
    run = start(console, hsm, hsm_sim_pki, {"LD_PRELOAD": shim, "VQ_FILE_FAULT_DIR": store,
                                            "VQ_FILE_FAULT_CALL": "folder-fsync", "VQ_FILE_FAULT_ERRNO": "EIO"})
    open_page(run, shots)
    wait_label(run, r"1")
    assert boxes(run) == []
    import_file(run, path, "maria", "s3cret")
    said = run.window("OK")
    shots.take("imported-folder-not-synced")
    assert boxes(run) == ["OK"], boxes(run)
    texts = [n.name for n in run.find_all("label", None, root=said)]
    head = "The certificate was imported successfully.\n\n"
    text = [t for t in texts if t.startswith(head)]
    assert len(text) == 1, texts
    written = [os.path.join(top, n) for top, _, names in os.walk(store) for n in names]
    assert written, "the import wrote its copy"
    notes = text[0][len(head):].split("\n")
    assert notes and all(n in [f"The file {p} was written, but its folder could not be synced, so it may be missing "
                                "after a crash: Input/output error." for p in written] for n in notes), notes
    run.answer_dialog("OK", "OK")
    wait_for("the box to close", lambda: boxes(run) == [])
    assert part.names() == ["maria", "maria_cert", "orphan_cert"]
    wait_for("the imported row", lambda: row_of(run, "maria_cert")["provider"] == HSM_PROVIDER)
