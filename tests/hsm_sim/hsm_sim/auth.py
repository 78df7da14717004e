# SPDX-License-Identifier: Apache-2.0
"""Login step between the handshake (HELO, TLS) and the framed request loop.

A connection starts without a user. The login is a request of its own (17,
handlers/login.py, with the users and the exchange in users.py); until it
succeeds the session is anonymous, and an anonymous session may make only
the requests registered with anonymous=True (the probe and the login
itself). Anything else is refused with 5002 (access denied), after which the
device drops the connection.

set_up() runs once before the loop; check_request() is asked before each
request is dispatched and answers None (allowed) or an HSM error code.
"""
from . import errors, handlers


class LoginStep:
    def set_up(self, conn):
        conn.session["user"] = None

    def check_request(self, conn, code):
        entry = handlers.lookup(code)
        if entry is not None and not entry.anonymous and conn.session.get("user") is None:
            conn.log.info("request %d refused: the session has no login", code)
            return errors.D_ERR_ACCESS_DENIED
        return None


def make_login(options):
    return LoginStep()
