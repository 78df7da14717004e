"""What the console's "Keys/Objects" tests share: a logged-in console, the
menu numbers of the column, question-and-answer runs and the simulator's
object store."""
import contextlib
import subprocess

PASSWORD = "s3cretpw"
USER = "alice"

# Main menu, left column (without "-l"; with it "List(Pkcs11)" is 7 and the
# two entries below it move down by one).
GENERATE, REMOVE, ATTRIBUTES, IMPORT, EXPORT, LIST = 1, 2, 3, 4, 5, 6
PERMISSIONS, KEY_BACKUP = 7, 8
# "Keys/Objects - Generate" (three columns).
DES, TDES, DESX, AES, ARC4, ARC5, HMAC = 1, 2, 3, 4, 5, 6, 7
RSA, ECC, ECX, PQC = 18, 19, 20, 21
MAP, P11MAP = 35, 36


@contextlib.contextmanager
def logged_in(hsm, build_dir, *flags, user=USER):
    """A console logged in as user, at the main menu; leaves it with 0."""
    hsm.add_user(user, PASSWORD)
    with hsm.console(build_dir, [hsm.addr, user, "-p", hsm.port, *flags]) as con:
        con.expect("HSM User Password:")
        con.password(PASSWORD)
        con.expect("Option: ")
        yield con


def dialog(con, steps):
    """Answers each (prompt, answer) in turn; an answer of None only waits
    for the text, a tuple ("pw", secret) types at an unechoed prompt."""
    for prompt, answer in steps:
        con.expect(prompt)
        if answer is None:
            continue
        if isinstance(answer, tuple):
            con.password(answer[1])
        else:
            con.answer(str(answer))


def menu(con, *numbers):
    """Chooses entries, one menu after the other."""
    for i, n in enumerate(numbers):
        con.answer(str(n))
        if i + 1 < len(numbers):
            con.expect("Option: ")


def finish(con):
    """The pause after an operation, back to the menu."""
    con.expect("Press ENTER key to continue...")
    con.enter()
    con.expect("Option: ")


def objects(hsm, user=USER):
    return {o["name"]: o for o in hsm.control({"cmd": "keys", "op": "list", "user": user})["objects"]}


def put_key(hsm, name, alg, attrs=0, owner=USER):
    return hsm.control({"cmd": "keys", "op": "generate", "owner": owner, "name": name, "alg": alg,
                        "attrs": attrs})


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, check=True, capture_output=True).stdout
