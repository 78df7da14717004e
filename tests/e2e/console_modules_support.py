# SPDX-License-Identifier: Apache-2.0
"""What the console's "HSM - Modules" tests share: reaching a module's menu
by the entry texts on the screen, and the shares and checksums a split
screen shows."""
import re

def entry_number(con, text):
    """The number of the menu entry whose text is shown on the screen."""
    m = re.search(r"(\d+) - " + re.escape(text), con.text())
    assert m, f"{text!r} not in the menu:\n{con.text()}"
    return m.group(1)


def open_module(con, module):
    """From the main menu into "HSM - Modules - <module>"."""
    con.answer(entry_number(con, "Modules..."))
    con.expect("HSM - Modules")
    con.expect("Option: ")
    con.answer(entry_number(con, module + "..."))
    con.expect("Option: ")


def choose(con, entry):
    """Runs an entry of the menu on the screen."""
    con.answer(entry_number(con, entry))


def leave(con, status=0):
    """From a module's menu out of the console, which must end cleanly (with
    OPERATION_FAILED when the test made an operation fail)."""
    for _ in range(2):  # the module's menu, then "HSM - Modules"
        con.answer("0")
        con.expect("Option: ")
    con.answer("0")
    assert con.wait_exit() == status
