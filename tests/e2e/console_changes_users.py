# SPDX-License-Identifier: Apache-2.0
"""The change walk's entries of the Users screens: a user's creation (with
no second factor, with an OATH token or a certificate, and the take-back of
a user whose factor the HSM refused), a second factor reset or
resynchronized in Attributes, and the access tokens' issue, revoke and
garbage collection (see console_changes_inventory.py for an entry's
fields)."""
import os

from vkshell_users_support import oathtool, user_state

NEWBIE, NEWBIE_PWD = "newbie", "Token-Pass-01"
SEED = "3132333435363738393031323334353637383930"
OTP_BIT = 0x20000000
PAUSE = "Press ENTER key to continue..."
EXPIRY = "Expiration date (GMT): (YYYYMMDD [hhmmss] or ENTER for no expiration): "
# The requests: user creation, removal, a token's assignment, a
# certificate's, a second factor's removal, a token's resynchronization,
# access tokens, the token cache
CREATE, REMOVE, ASSIGN, CERT, UNASSIGN, RESYNC, ATOKEN, ATOKEN_CACHE = 21, 22, 70003, 62, 51, 70004, 61, 521


def _newbie(hsm):
    return user_state(hsm.sim, NEWBIE)


def _certificate(hsm, ctx):
    from pathlib import Path
    from test_vkshell_users import make_certificate
    make_certificate(Path(ctx))


def _encrypted(hsm, ctx):
    """The session over TLS (the HSM issues access tokens over TLS only):
    the console started with -ea."""
    plain = hsm.console
    hsm.console = lambda build_dir, args, **kw: plain(build_dir, [*args, "-ea"], **kw)


def create(factor=None):
    """Users, Create: an operator (no permissions asked) with no second
    factor, an HOTP token ("1") or a certificate ("3")."""
    def walk(w, ctx):
        w.pick("Create", "centre")
        w.ask("Option: ", "2")
        w.ask("User ID: ", NEWBIE)
        w.secret("Password: ", NEWBIE_PWD)
        w.secret("Confirm password: ", NEWBIE_PWD)
        w.ask("Require Authorization on Local Console with M of N Scheme (y/[n]): ", "")
        w.ask("Require Two Factor Authentication (y/[n]): ", "y" if factor else "")
        if factor == "1":
            w.ask("Option: ", "1")
            w.ask("Seed Length (characters) [40]:", "")
            w.secret("Seed Data: ", SEED)
        elif factor == "3":
            w.ask("Option: ", "3")
            w.ask("X.509 input file (local): ", os.path.join(ctx, "factor.pem"))
        w.ask("Require User to Change Password at Next LogOn (y/[n]): ", "")
    return walk


def factor_of_newbie(factor, *answers):
    """Users, Create of newbie with that factor, then Attributes, newbie,
    its second factor (an operator's third change), and those answers
    ((prompt, answer): "{ctx}" in an answer is the draw's folder; a secret,
    typed unechoed, is given by a callable)."""
    made = create(factor)

    def walk(w, ctx):
        made(w, ctx)
        w.ask(PAUSE, "")
        w.pick("Attributes", "centre")
        w.ask("User ID: ", NEWBIE)
        w.ask("Option: ", "3")
        for prompt, answer in answers:
            if callable(answer):
                w.secret(prompt, answer())
            else:
                w.ask(prompt, answer.format(ctx=ctx))
    return walk


def tokens(*answers, issued=None):
    """Users, Access Tokens: a token issued first when `issued` is its
    expiry (its text kept in ctx's "token" file), then the screen of the
    first answer's entry and its answers."""
    def walk(w, ctx):
        import re
        w.pick("Access Tokens...", "centre")
        if issued is not None:
            w.pick("Issue")
            w.ask(EXPIRY, issued)
            shown = w.con.expect(PAUSE)
            text = re.search(r"\n([A-Za-z0-9+/]{43}=)\n", shown).group(1)
            with open(os.path.join(ctx, "token"), "w", encoding="utf-8") as f:
                f.write(text)
            w.con.enter()
        entry, *rest = answers
        w.pick(entry)
        for prompt, answer in rest:
            if prompt == "Access Token: ":
                with open(os.path.join(ctx, "token"), encoding="utf-8") as f:
                    w.secret(prompt, f.read())
            else:
                w.ask(prompt, answer)
    return walk


def _token_count(hsm):
    from test_console_lost_replies import USER
    return user_state(hsm.sim, USER)["tokens"]


LAST = "Require User to Change Password at Next LogOn (y/[n]): "
CREATED = f"User '{NEWBIE}' successfully created."


def _entries():
    out = {}
    out["user-create"] = dict(walk=create(), at=LAST, code=CREATE, success=CREATED,
                              lost=f"User '{NEWBIE}' may have been created",
                              acted=lambda hsm: _newbie(hsm) is not None)
    # The second factor is sent at the same answer, after the creation:
    # refused or lost, the user made is taken back or named
    out["user-create-token"] = dict(walk=create("1"), at=LAST, code=ASSIGN, success=CREATED,
                                    lost=f"User '{NEWBIE}' now exists",
                                    acted=lambda hsm: (_newbie(hsm) or {"acl": 0})["acl"] & OTP_BIT != 0)
    out["user-create-certificate"] = dict(walk=create("3"), setup=_certificate, at=LAST, code=CERT, success=CREATED,
                                          lost=f"User '{NEWBIE}' now exists",
                                          acted=lambda hsm: (_newbie(hsm) or {"cert": False})["cert"])
    # The take-back of a user whose token the HSM refused: the ending on the
    # removal. The operation failed whatever the removal's answer (its
    # words go to standard error, as every failure's): an answered removal
    # says the user was not created, never that it was.
    not_created = f"User '{NEWBIE}' was not created."
    out["user-create-take-back"] = dict(
        walk=create("1"), at=LAST, code=REMOVE,
        before=[{"kind": "error", "code": 5008, "read_payload": True, "for_code": ASSIGN}],
        success=CREATED, lost=f"User '{NEWBIE}' may still exist with a password only and no second factor",
        acted=_taken_back,
        endings=dict({"answered": {"said": not_created, "status": 100}},
                     **{e: {"said": not_created} for e in ("Ctrl-C", "SIGTERM", "SIGHUP")}))
    # Attributes, Two Factor Authentication of a user that has one: reset
    # (the token's or the certificate's removal) or the token resynchronized
    reset = [("Reset Two Factor Authentication (y/[n]): ", "y")]
    reset_said = f"User '{NEWBIE}' successfully reset."
    reset_lost = f"The second factor of user '{NEWBIE}' may have been reset"
    out["user-token-reset"] = dict(walk=factor_of_newbie("1", *reset), at=reset[0][0], code=UNASSIGN,
                                   success=reset_said, lost=reset_lost,
                                   acted=lambda hsm: _newbie(hsm)["acl"] & OTP_BIT == 0)
    out["user-certificate-reset"] = dict(walk=factor_of_newbie("3", *reset), setup=_certificate, at=reset[0][0],
                                         code=UNASSIGN, success=reset_said, lost=reset_lost,
                                         acted=lambda hsm: not _newbie(hsm)["cert"])
    # ... or set on a user that has none (its second factor read whole,
    # then sent at the answer to the seed or the certificate's file)
    set_said = f"Two Factor Authentication for user '{NEWBIE}' successfully set."
    set_lost = f"The second factor of user '{NEWBIE}' may have been set"
    choose = [("Set Two Factor Authentication (y/[n]): ", "y")]
    out["user-token-set"] = dict(
        walk=factor_of_newbie(None, *choose, ("Option: ", "1"), ("Seed Length (characters) [40]:", ""),
                              ("Seed Data: ", lambda: SEED)),
        at="Seed Data: ", code=ASSIGN, success=set_said, lost=set_lost,
        acted=lambda hsm: _newbie(hsm)["acl"] & OTP_BIT != 0,
        quit_status=0)   # Ctrl-D at the seed, a secret prompt, cancels the screen; the menus go on
    out["user-certificate-set"] = dict(
        walk=factor_of_newbie(None, *choose, ("Option: ", "3"), ("X.509 input file (local): ", "{ctx}/factor.pem")),
        setup=_certificate, at="X.509 input file (local): ", code=CERT, success=set_said, lost=set_lost,
        acted=lambda hsm: _newbie(hsm)["cert"])
    out["user-token-resync"] = dict(
        walk=factor_of_newbie("1", ("Reset Two Factor Authentication (y/[n]): ", "n"),
                              ("Synchronize OTP authentication (y/[n]): ", "y"),
                              ("Enter OTP: ", lambda: oathtool("--hotp", "-c", "40", SEED)),
                              ("Enter Next OTP: ", lambda: oathtool("--hotp", "-c", "41", SEED))),
        at="Enter Next OTP: ", code=RESYNC, success=f"User '{NEWBIE}' successfully synchronized.",
        lost=f"The one-time passwords of user '{NEWBIE}' may have been synchronized",
        acted=lambda hsm: hsm.control({"cmd": "oath", "op": "token", "user": NEWBIE})["token"]["mf"] == 42,
        # Ctrl-D at a secret prompt is the operator's cancel of the screen:
        # the menus go on, and the session ends with 0
        quit_status=0)
    # Access Tokens: issued (over TLS only), revoked (the token typed
    # unechoed), and the garbage collector dropping an expired one
    out["access-token-issue"] = dict(walk=tokens("Issue", (EXPIRY, "")), setup=_encrypted, at=EXPIRY, code=ATOKEN,
                                     success="Access Token issued successfully.",
                                     lost="An Access Token may have been issued",
                                     acted=lambda hsm: _token_count(hsm) == 1)
    out["access-token-revoke"] = dict(walk=tokens("Revoke", ("Access Token: ", None), issued=""), setup=_encrypted,
                                      at="Access Token: ", code=ATOKEN, success="Access Token revoked successfully.",
                                      lost="The Access Token may have been revoked",
                                      acted=lambda hsm: _token_count(hsm) == 0,
                                      quit_status=0)   # the token's prompt is a secret one, as at resync
    out["access-token-gc"] = dict(walk=tokens("Run GC", ("Run Access Tokens GC(y/[n]): ", "y"), issued="20200101"),
                                  setup=_encrypted, at="Run Access Tokens GC(y/[n]): ", code=ATOKEN_CACHE,
                                  success="Access Token GC executed successfully.",
                                  lost="The Access Token garbage collector may have run",
                                  acted=lambda hsm: _token_count(hsm) == 0)
    return out


def _taken_back(hsm):
    """The user made, then removed again."""
    return bool(hsm.requests(CREATE)) and _newbie(hsm) is None


ENTRIES = _entries()

SITES = {
    "user-create": ("apps/vkshell/screens/users/users.cpp | UsrsOptCreate | DCreateUser",),
    "user-create-token": ("apps/vkshell/screens/users/users.cpp | AttachSecondFactor | DAssignToken",),
    "user-create-certificate": ("apps/vkshell/screens/users/users.cpp | AttachSecondFactor | DSetUserParam",),
    "user-create-take-back": ("apps/vkshell/screens/users/users.cpp | UsrsOptCreate | DRemoveUser",),
    "user-token-reset": ("apps/vkshell/screens/users/users.cpp | SetResetTFAtoUsr | DUnassignToken",),
    "user-certificate-reset": ("apps/vkshell/screens/users/users.cpp | SetResetTFAtoUsr | DSetUserParam",),
    "user-token-set": ("apps/vkshell/screens/users/users.cpp | AttachSecondFactor | DAssignToken",),
    "user-certificate-set": ("apps/vkshell/screens/users/users.cpp | AttachSecondFactor | DSetUserParam",),
    "user-token-resync": ("apps/vkshell/screens/users/users.cpp | SetResetTFAtoUsr | DOATHResync",),
    "access-token-issue": ("apps/vkshell/screens/users/access_tokens.cpp | UsrsSubAccessTokensOptIssue | DManageAToken",),
    "access-token-revoke":
        ("apps/vkshell/screens/users/access_tokens.cpp | UsrsSubAccessTokensOptRevoke | DManageAToken",),
    "access-token-gc":
        ("apps/vkshell/screens/users/access_tokens.cpp | UsrsSubAccessTokensOptRunGC | DManageATokenCache",),
}
