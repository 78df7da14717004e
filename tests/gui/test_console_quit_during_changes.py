# SPDX-License-Identifier: Apache-2.0
"""A quit asked while the HSM holds a request of one of the console's
changing operations, drawn from the table below (every operation a page of
the main window starts, whose window's close can then be asked): the exit
question names the operation and what the HSM may keep; OK waits for the
HSM, and the console ends saying what the HSM holds; the HSM's state is
what that says.

Each draw is an operation and an ending: the HSM answers (the hold let go),
or the answer never comes within the console's receive time-out. A few
draws run each time (VQ_GUI_QUIT_DRAWS, default 2) from a seed printed at
the start (VQ_GUI_QUIT_SEED picks one); a failure names both."""
import hashlib
import os
import random
import re

import pytest

from gui_driver import answer_registry, quiet, wait_for, x_send_delete_window
from test_console_certificates import (USER, Partition, cell_box, center_of, hsm, older_hsm, open_page,  # noqa: F401
                                       rows, start, wait_label, write_pfx)
from test_console_held_events_pages import choose_pfx
from test_console_quit_during_work import main_wid
from time_bounds import bound

SEED = int(os.environ.get("VQ_GUI_QUIT_SEED", str(random.SystemRandom().randrange(1 << 30))))
DRAWS = int(os.environ.get("VQ_GUI_QUIT_DRAWS", "2"))
print(f"test_console_quit_during_changes: seed {SEED} (VQ_GUI_QUIT_SEED), {DRAWS} draws (VQ_GUI_QUIT_DRAWS)")

CERT_WRITE = 25    # the PKCS#12 import's second request: the certificate object
OBJ_METADATA = 54  # the association's reads and writes of the objects' metadata


@pytest.fixture(autouse=True)
def answer_the_registry(gui_display):
    answer_registry(True)
    yield
    answer_registry(False)


class Pkcs12Import:
    """Certificates page, Import: the key, then its certificate (held)."""
    what = ('The import of "', 'as the key "held" with its certificate "held_cert"')
    may_keep = 'the HSM may keep the key "held" without its certificate "held_cert"'
    code = CERT_WRITE

    def __init__(self, sim, tmp_path):
        self.sim, self.tmp_path = sim, tmp_path
        self.part = Partition(sim)
        self.part.cert("orphan_cert", "Orphan")

    def prepare(self, run, shots):
        open_page(run, shots)
        wait_label(run, r"1")
        self.path = str(self.tmp_path / "held.pfx")
        write_pfx(self.path, "Holder held", "s3cret")
        choose_pfx(run, self.path, "held", "s3cret")

    def act(self, run):
        run.answer_dialog("PFX Information", "OK")

    def answered(self, out):
        assert re.search(r'velkorcon: The HSM \S+ took the key "held" and its certificate "held_cert"\.', out), out
        assert self.part.names() == ["held", "held_cert", "orphan_cert"]

    def lost(self, out):
        assert re.search(r"velkorcon: .*held", out), out
        assert "held" not in self.part.names(), "the key the import made is taken back"


class Enable:
    """Certificates page, Enable of a certificate whose key the HSM does not
    yet name in its metadata: the association (held) before the links."""
    what = ('The association of the key "k_web" with its certificate "k_web_cert"',)
    may_keep = 'the certificate "k_web_cert" may name the key "k_web"'
    code = OBJ_METADATA

    def __init__(self, sim, tmp_path):
        self.sim = sim
        self.part = Partition(sim)
        self.part.cert("k_web_cert", "Web", self.part.key("k_web"), 60)

    def prepare(self, run, shots):
        open_page(run, shots)
        wait_for("the row of k_web_cert", lambda: any(r["object"] == "k_web_cert" and r["key"] for r in rows(run)))
        name = "k_web_cert"
        run.click_at(*center_of(cell_box(run, name, "name")))
        run.click_at(*center_of(cell_box(run, name, "name")), button=3)
        self.item = run.find("menu item", "Enable")

    def act(self, run):
        run.click(self.item)

    def associated(self):
        """Both objects carry the id an association gives them: the SHA-1 of
        the key's modulus, computed here."""
        def doc(name):
            return self.sim.control({"cmd": "meta", "op": "get", "user": USER, "name": name}).get("doc") or {}
        key_id = hashlib.sha1(bytes.fromhex(doc("k_web")["CKA_MODULUS"])).hexdigest().upper()
        return doc("k_web_cert").get("CKA_ID", "").upper() == key_id and doc("k_web").get("CKA_ID", "").upper() == key_id

    def answered(self, out):
        assert re.search(r'velkorcon: The HSM associated the key "k_web" with its certificate "k_web_cert"\.',
                         out), out
        assert self.associated(), "the HSM names the key in the certificate's metadata"

    def lost(self, out):
        assert re.search(r'velkorcon: The association of the key "k_web" with its certificate "k_web_cert" on the '
                         r'HSM got no answer from the HSM', out), out
        assert not self.associated(), "the held read ended the association before any write"


OPERATIONS = {"pkcs12-import": Pkcs12Import, "enable": Enable}
ENDINGS = ("answered", "lost")


def draws():
    rng = random.Random(SEED)
    table = [(o, e) for o in OPERATIONS for e in ENDINGS]
    return rng.sample(table, min(DRAWS, len(table)))


@pytest.mark.parametrize("operation,ending", draws())
def test_a_quit_during_a_held_change_names_it_and_waits_for_its_end(console, gui_display, shots, older_hsm,
                                                                    hsm_sim_pki, tmp_path, operation, ending):
    entry = OPERATIONS[operation](older_hsm, tmp_path)
    # Answered: the console's receive bound (60 s when unset) grown with the
    # load, so the answer is the HSM's; lost: a bound the held request meets.
    receive = bound(120) if ending == "answered" else bound(3)
    run = start(console, older_hsm, hsm_sim_pki, {"HSM_RECV_TIMEOUT": str(int(receive * 1000))})
    try:
        entry.prepare(run, shots)
        hold = f"quit-{operation}"
        older_hsm.control({"cmd": "script", "actions": [{"kind": "pass", "for_code": entry.code, "hold": hold}]})
        entry.act(run)
        assert older_hsm.control({"cmd": "held", "name": hold, "timeout_ms": int(bound(20) * 1000)})["held"]
        x_send_delete_window(gui_display.display, main_wid(run))
        box = run.window("Exit")
        shots.take(f"{operation}-{ending}-asked")
        words = " ".join(n.name for n in run.find_all("label", re.compile(r"(?s).+"), root=box))
        for part in entry.what:
            assert part in words, words
        assert entry.may_keep in words, words
        assert "OK waits for the HSM's answer" in words, words
        run.answer_dialog("Exit", "OK")
        if ending == "answered":
            quiet(1)
            assert run.proc.poll() is None, "the console ended under the held request"
            older_hsm.control({"cmd": "release", "name": hold})
        assert run.wait_exit() == 0
        out = run.proc.stdout.read().decode(errors="replace")
        getattr(entry, ending)(out)
    except AssertionError as e:
        raise AssertionError(f"seed {SEED} (VQ_GUI_QUIT_SEED), {operation}, {ending}: {e}") from e
