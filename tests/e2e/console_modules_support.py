"""What the console's "HSM - Modules" tests share: reaching a module's menu
by the entry texts on the screen, and the shares and checksums a split
screen shows."""
import re

from console_objects_support import finish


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


def back_to_menu(con):
    finish(con)
