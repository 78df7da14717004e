# SPDX-License-Identifier: Apache-2.0
"""Command line: python3 -m hsm_sim --addr 127.0.0.x --port N [options].

Prints one line "READY <addr> <port>" once it listens, then serves until
SIGTERM or SIGINT.
"""
import argparse
import logging
import os
import select
import signal
import sys

from . import auth, certs, handlers, users
from .faults.control import ControlServer
from .server import SimServer
from .tls import TlsConfig

DEFAULT_PORT = 4433


def parse_args(argv):
    p = argparse.ArgumentParser(prog="hsm_sim", description="Simulated HSM for tests.")
    p.add_argument("--addr", default="127.0.0.1", help="IPv4 address to listen on")
    p.add_argument("--port", type=int, default=DEFAULT_PORT, help="TCP port (0: any free port)")
    p.add_argument("--tls-cert", help="server certificate (PEM) for TLS sessions")
    p.add_argument("--tls-key", help="private key (PEM) of the server certificate")
    p.add_argument("--client-ca", help="CA (PEM) that client certificates must chain to")
    p.add_argument("--state", help="folder for the device's persistent state")
    p.add_argument("--control", help="path of the control socket (Unix domain)")
    p.add_argument("--log-level", default="INFO", choices=["DEBUG", "INFO", "WARNING", "ERROR"])
    p.add_argument("--user", action="append", default=[], metavar="NAME:PASSWORD",
                   help="a user who may log in (repeatable; names and passwords of at most 16 bytes)")
    p.add_argument("--tls-self-signed", metavar="DIR",
                   help="serve TLS with DIR/hsm.crt and DIR/hsm.key, made (self-signed, for --addr) "
                        "when they do not exist yet; clients pin DIR/hsm.crt")
    p.add_argument("--mi", action="store_true",
                   help="serve the management interface on TLS port 3344 of --addr")
    args = p.parse_args(argv)
    if args.tls_self_signed and args.tls_cert:
        p.error("--tls-self-signed and --tls-cert exclude each other")
    for entry in args.user:
        name, sep, password = entry.partition(":")
        if not sep or not name or len(name.encode()) > 16 or len(password.encode()) > 16:
            p.error(f"--user {name or entry!r}: give NAME:PASSWORD, each at most 16 bytes")
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    if not 0 <= args.port <= 65535:
        p.error("--port must be in 0..65535")
    if args.mi and not (args.tls_cert or args.tls_self_signed):
        p.error("--mi needs a TLS certificate")
    if args.client_ca and not args.tls_cert:
        p.error("--client-ca needs --tls-cert and --tls-key")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(stream=sys.stderr, level=args.log_level,
                        format="%(asctime)s hsm_sim %(levelname)s %(name)s: %(message)s")
    if args.state:
        os.makedirs(args.state, mode=0o700, exist_ok=True)
    handlers.load_all()
    if args.tls_self_signed:
        args.tls_cert, args.tls_key = certs.self_signed(args.tls_self_signed, args.addr)
        logging.getLogger("hsm_sim").info("TLS certificate %s (pin it in the client)", args.tls_cert)
    tls = TlsConfig(args.tls_cert, args.tls_key, args.client_ca)
    if tls.available:
        tls.context(False)  # a bad certificate or key fails now, not at the first client
    server = SimServer(args.addr, args.port, tls, auth.make_login(args), args.state)
    for entry in args.user:
        name, _, password = entry.partition(":")
        users.book(server).control({"op": "add_user", "name": name, "password": password})
    signal.signal(signal.SIGTERM, lambda *_: server.stop_event.set())
    signal.signal(signal.SIGINT, lambda *_: server.stop_event.set())
    addr, port = server.start()
    if args.mi:
        from .handlers import mi
        mi.start(server)
    control = None
    if args.control:
        control = ControlServer(server, args.control)
        control.start()
    print(f"READY {addr} {port}", flush=True)
    # The handlers above run in this thread, but the signal may reach another
    # one: the wake-up pipe, written whichever thread took it, ends the wait,
    # and the loop's next turn runs the handler before it looks again.
    wake_r, wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
    signal.set_wakeup_fd(wake_w)
    while not server.stop_event.is_set():
        select.select([wake_r], [], [])
        try:
            while os.read(wake_r, 64):
                pass
        except BlockingIOError:
            pass
    if control:
        control.stop()
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
