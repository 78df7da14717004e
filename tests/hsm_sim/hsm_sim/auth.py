"""Login step between the handshake (HELO, TLS) and the framed request loop.

The device knows only anonymous sessions so far: nothing is exchanged
before the first request, and every request may be dispatched. A login
exchange starts with a request of its own (sent by the client right after
the handshake), so it belongs in a handler module; this step holds what the
connection must know about its login: set_up() runs once before the loop,
check_request() is asked before each request is dispatched and answers None
(allowed) or an HSM error code.
"""


class AnonymousLogin:
    def set_up(self, conn):
        conn.session["user"] = None

    def check_request(self, conn, code):
        return None


def make_login(options):
    return AnonymousLogin()
