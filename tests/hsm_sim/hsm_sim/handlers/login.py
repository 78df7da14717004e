# SPDX-License-Identifier: Apache-2.0
"""Login and what follows it: the login exchange (17) and the client's
address report (544)."""
from .. import users
from . import handler

LOGIN = 17
TELL_ADDR = 544


@handler(LOGIN, marker=True, anonymous=True)
def login(conn, request):
    """Challenge, response, result; the length word carries a marker, not a length."""
    return users.book(conn.server).login(conn)


@handler(TELL_ADDR)
def tell_address(conn, request):
    return users.book(conn.server).tell_address(conn, request.payload)
