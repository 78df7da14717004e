# SPDX-License-Identifier: Apache-2.0
"""TLS 1.3 messages an HSM may send at any moment after the handshake: a
key update or a new session ticket, on demand (the `tls_after` option of a
request action puts one right behind a reply, in the same TCP send).

Python's ssl module has no call for either; OpenSSL has (SSL_key_update,
SSL_new_session_ticket), reached through ctypes on the connection's own SSL
object. CPython keeps that pointer right behind the object header and the
weak reference to the socket; the pointer is checked (a server object of
this socket's descriptor speaking TLS 1.3) before it is used.
"""
import ctypes
import ssl

KINDS = ("key_update", "ticket")

_TLS1_3_VERSION = 0x0304
_SSL_KEY_UPDATE_NOT_REQUESTED = 0

_libssl = None


class TlsMessageError(RuntimeError):
    pass


def _lib():
    global _libssl
    if _libssl is None:
        lib = ctypes.CDLL("libssl.so.3")
        for name in ("SSL_is_server", "SSL_version", "SSL_get_fd", "SSL_new_session_ticket"):
            getattr(lib, name).argtypes = [ctypes.c_void_p]
            getattr(lib, name).restype = ctypes.c_int
        lib.SSL_key_update.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.SSL_key_update.restype = ctypes.c_int
        _libssl = lib
    return _libssl


def _ssl_pointer(sock):
    obj = getattr(sock, "_sslobj", None)
    if obj is None:
        raise TlsMessageError("not a TLS socket")
    offset = object.__basicsize__ + ctypes.sizeof(ctypes.c_void_p)
    ptr = ctypes.c_void_p.from_address(id(obj) + offset).value
    lib = _lib()
    if not ptr or lib.SSL_get_fd(ptr) != sock.fileno() or lib.SSL_is_server(ptr) != 1:
        raise TlsMessageError("the TLS object of this connection cannot be found")
    if lib.SSL_version(ptr) != _TLS1_3_VERSION:
        raise TlsMessageError("key updates and new tickets need TLS 1.3")
    return ptr


def send(sock, kind):
    """Writes one key update (not asking for the peer's) or one new session
    ticket on the TLS socket, now."""
    if kind not in KINDS:
        raise TlsMessageError(f"unknown TLS message {kind!r}; kinds: {list(KINDS)}")
    ptr = _ssl_pointer(sock)
    lib = _lib()
    if kind == "key_update":
        ok = lib.SSL_key_update(ptr, _SSL_KEY_UPDATE_NOT_REQUESTED)
    else:
        ok = lib.SSL_new_session_ticket(ptr)
    if ok != 1:
        raise TlsMessageError(f"OpenSSL refused the {kind}")
    # The message waits for the next write; a handshake call sends it now.
    try:
        sock.do_handshake()
    except ssl.SSLError as exc:
        raise TlsMessageError(f"sending the {kind} failed: {exc}") from exc
