# SPDX-License-Identifier: Apache-2.0
"""The PKCS#12 import with an ending signal at each of its steps at the HSM:
the step is finished (or the import taken back when the signal comes while
the file is imported), the words say which, and the console ends as the
signal ends it. A file of its own so that these rows run beside the rest of
the multi-step table."""
import os

import pytest

from console_support import HELD_SIGNALS, signal_at_held_step
from test_console_multistep import OPERATOR, OPERATOR_PWD, Walk, hsm, operator_objects, pkcs12_setup  # noqa: F401 (hsm: a fixture)
from vkshell_users_support import login


# Every step from the import to the association's last answer, by its
# place among the requests after the public key's name is given (the name
# check is the first) and its code -> what is said
P12_LOADED = "File loaded successfully."
P12_SIGNAL_STEPS = {
    # the signal while the file is imported: no association is made, what
    # was imported is taken back
    (1, 67): "Nothing was imported: 'pk', 'pc' removed from the HSM again.",
    # the signal while the association is at the HSM: it is finished
    # (open, export, public key import, metadata reads, metadata writes)
    **{(place, code): P12_LOADED for place, code in enumerate([4, 9, 19, 54, 54, 54, 54, 54], start=2)},
}


def pkcs12_import_up_to_the_public_key(hsm, build_dir, ctx, env=None):
    """The operator's PKCS#12 import of a file made in ctx (a new folder),
    every answer given but the public key's name."""
    ctx.mkdir()
    pkcs12_setup(hsm, str(ctx))
    s = login(hsm, build_dir, OPERATOR, OPERATOR_PWD, env=env)
    s.con.expect("Option: ")
    w = Walk(s.con)
    w.choose(4, 2, 4)
    w.ask("File (local): ", os.path.join(os.path.dirname(str(ctx)), "in.p12"))
    w.secret("Private key password: ", "p12pass")
    w.ask("Exportable (y/[n]):", "y")
    w.ask("Define an Usage Profile (y/[n]):", "n")
    w.ask("Private key name: ", "pk")
    w.ask("X.509 certificate name (HSM): ", "pc")
    w.ask("Public key name (ENTER for none): ", None)
    return s


@pytest.mark.parametrize("sig, step, said", [
    (sig, step, said) for step, said in P12_SIGNAL_STEPS.items() for sig in HELD_SIGNALS])
def test_pkcs12_an_ending_signal_waits_for_the_step_at_the_hsm(hsm, build_dir, tmp_path, sig, step, said):
    import signal
    number = getattr(signal, "SIG" + sig)
    ctx = tmp_path / "out"
    s = pkcs12_import_up_to_the_public_key(hsm, build_dir, ctx)
    place, code = step
    hsm.control({"cmd": "script", "actions": [{"kind": "pass"}] * place + [{"kind": "pass", "hold": "h"}]})
    before = len(hsm.requests())
    s.con.answer("pub")
    signal_at_held_step(s.con, hsm, number)
    assert s.con.wait_exit() == 128 + number   # the console ends as the signal ends it
    shown = s.con.transcript().split("Public key name")[-1]
    assert [r["code"] for r in hsm.requests()][before + place] == code   # the step meant was held
    assert said in shown, shown
    if code == 67:
        assert "The console was interrupted before the PKCS#11 association was made." in shown
        assert "File loaded successfully." not in shown
        assert operator_objects(hsm, str(ctx)) == []
    else:
        assert operator_objects(hsm, str(ctx)) == ["pc", "pk", "pub"]
