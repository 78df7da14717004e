# SPDX-License-Identifier: Apache-2.0
"""Users of the device and its login exchange.

The device keeps users with a password, optionally an access-token key and
a pending one-time password. A login is a challenge-response exchange: the
device sends its operation-mode id and a challenge, the client answers with
a 16-byte digest and its user name, and the device checks the digest it
computes itself. Tests steer the mode offered, the challenge length, the
form of the result, the firmware version in the information text and the
users through the control command {"cmd": "auth", "op": ...}:
  reset                       no users, mode NRM, 16-byte challenge, result "cid",
                              firmware 6.10.0.0, empty log
  reset_log                   forgets the logins and address reports
  add_user name password [token_key (32 hex digits)] [otp] [expired] [acl] [blocked]
                              [mofn_partition] (an M-of-N partition, as a user created
                              with the bit 0x400 by request 29: state 2 Initial, mask 0x2)
  set_otp name otp            a new pending one-time password
A user with an OATH token (handlers/oath.py, request 70003) logs in with
the one-time password its token gives now: the device tries the values of
the counters (HOTP) or time steps (TOTP) its window allows, six to eight
digits, and moves the token past the value it accepted.
  set [mode NRM|RM1|RM2|RM3] [mode_id n|null] [challenge_len n]
      [result cid|plain|plain_payload|bogus] [cid n] [firmware "x.y.z.w"]
  log                         {"logins": [...], "told": [...]}
Failed password logins in a row block a user once they reach the password
policy's count (handlers/admin.py, request 513; 0 never blocks; firmware
older than 1.3.0.19 has no policy and blocks after 7). A blocked user's
logins are refused with 5120 until the user is unblocked (request 507).
"""
import hashlib
import logging
import os
import threading
import time

from cryptography.hazmat.primitives.ciphers import algorithms
from cryptography.hazmat.primitives.cmac import CMAC

from . import errors, framing

log = logging.getLogger("hsm_sim.users")

MODE_IDS = {"NRM": 0, "RM1": 0xFFFFFFFB, "RM2": 0xFFFFFFF1, "RM3": 0xFFFFFFF0}
HEADER_ONLY_ID = framing.HEADER_ONLY_ID
FIELD = 16
CHALLENGE_LEN = 16
RESPONSE_LEN = 32

SESSION_CLIENT_CERT = 0x0002
SESSION_ACCESS_TOKEN = 0x4000
SESSION_OTP = 0x8000

RESULT_FORMS = ("cid", "plain", "plain_payload", "bogus")

DEFAULT_ACL = 0x7F0
NO_EXPIRY = 0xFFFFFFFFFFFFFFFF
# Failed logins after which firmware without a password policy blocks a
# user; later firmware takes the policy's count instead, 0 turning it off.
FIXED_MAX_INVALID_LOGINS = 7
FIRST_POLICY_FIRMWARE = (1, 3, 0, 19)


def cmac(key, message):
    mac = CMAC(algorithms.AES(key))
    mac.update(message)
    return mac.finalize()


def field16(value):
    data = value.encode() if isinstance(value, str) else bytes(value)
    if len(data) > FIELD:
        raise ValueError(f"{data!r} is longer than {FIELD} bytes")
    return data.ljust(FIELD, b"\0")


def password_digest(mode, password16, challenge, otp=b""):
    """Trunc16(H(Trunc16(H(password16)) | challenge | otp)); RM1 uses a double AES-CMAC."""
    tail = bytes(challenge) + bytes(otp)
    if mode == "RM1":
        key = cmac(password16, bytes(16))
        return cmac(key, key + tail)
    name = {"NRM": "md5", "RM2": "sha3_224", "RM3": "sha3_256"}[mode]

    def h(data):
        return hashlib.new(name, data).digest()[:16]

    return h(h(password16) + tail)


def token_digest(user16, key, challenge):
    return cmac(key, user16 + key + bytes(challenge))


# Counters an HOTP login may skip ahead, and time steps a TOTP login may be off.
OATH_LOGIN_WINDOW = {"hotp": 10, "totp": 2}


def _oath_login(token, mode, password16, challenge, digest):
    """True when the digest was made with an OTP the token accepts now;
    the token then moves past it (a value is good once)."""
    window = OATH_LOGIN_WINDOW["totp" if token.step else "hotp"]
    for c in token.candidates(window):
        if c < token.mf:
            continue
        for digits in (6, 7, 8):
            otp = token.value(c, digits).encode()
            if digest == password_digest(mode, password16, challenge, otp):
                token.mf = c + 1
                return True
    return False


class User:
    def __init__(self, name, password, token_key=None, otp=None, expired=False):
        self.name = name
        self.password = field16(password)
        self.token_key = bytes.fromhex(token_key) if token_key else None
        if self.token_key is not None and len(self.token_key) != 16:
            raise ValueError("token_key must be 16 bytes")
        self.otp = otp.encode() if isinstance(otp, str) else otp
        self.expired = bool(expired)
        # Kept by the user administration requests (handlers/user_admin.py).
        self.acl = DEFAULT_ACL
        self.blocked = False
        self.failed_logins = 0
        self.tokens = {}          # issued access-token key -> expiry (seconds since 1970, all ones: never)
        self.cert_der = None      # X.509 second factor
        self.nsauth = (0, 0)      # M-of-N partition-authorization state and permission mask
        self.trusts = {}          # trustee name -> permission byte

    def token_keys(self, now):
        """Every access-token key that opens a session now."""
        keys = [self.token_key] if self.token_key is not None else []
        keys += [k for k, exp in self.tokens.items() if exp == NO_EXPIRY or exp > now]
        return keys


class AuthBook:
    """The device's users and the settings of its login step."""

    def __init__(self):
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self.users = {}
            self.mode = "NRM"
            self.mode_id = None  # overrides the mode's id (to offer an unknown one)
            self.challenge_len = CHALLENGE_LEN
            self.result = "cid"
            self.next_cid = 0x0001ABCD
            self.logins = []
            self.told = []
        set_firmware(DEFAULT_FIRMWARE)

    # ---- control ----------------------------------------------------------
    def control(self, command):
        op = command.get("op")
        if op == "reset":
            self.reset()
            return {}
        if op == "reset_log":
            with self._lock:
                self.logins = []
                self.told = []
            return {}
        if op == "add_user":
            user = User(command["name"], command.get("password", ""), command.get("token_key"),
                        command.get("otp"), command.get("expired", False))
            if "acl" in command:
                user.acl = int(command["acl"])
            user.blocked = bool(command.get("blocked", False))
            if command.get("mofn_partition"):
                user.mofn_partition = True
                user.nsauth = (2, 0x2)   # Initial, the read permission (handlers/user_admin.py)
            field16(user.name)
            with self._lock:
                self.users[user.name] = user
            return {}
        if op == "set_otp":
            with self._lock:
                self.users[command["name"]].otp = command["otp"].encode()
            return {}
        if op == "set":
            with self._lock:
                if "mode" in command:
                    if command["mode"] not in MODE_IDS:
                        raise ValueError(f"mode must be one of {sorted(MODE_IDS)}")
                    self.mode = command["mode"]
                if "mode_id" in command:
                    self.mode_id = command["mode_id"]
                if "challenge_len" in command:
                    self.challenge_len = int(command["challenge_len"])
                if "result" in command:
                    if command["result"] not in RESULT_FORMS:
                        raise ValueError(f"result must be one of {RESULT_FORMS}")
                    self.result = command["result"]
                if "cid" in command:
                    self.next_cid = int(command["cid"])
            if "firmware" in command:
                set_firmware(command["firmware"])
            return {}
        if op == "log":
            with self._lock:
                return {"logins": list(self.logins), "told": list(self.told)}
        raise ValueError(f"auth: unknown op {op!r}")

    # ---- login ------------------------------------------------------------
    def login(self, conn):
        with self._lock:
            mode = self.mode
            mode_id = MODE_IDS[mode] if self.mode_id is None else self.mode_id
            challenge = os.urandom(self.challenge_len)
            result_form = self.result
        session_type = conn.record.session_type or 0
        conn.write(framing.pack_header(mode_id, len(challenge)) + challenge)
        response = conn.read_exact(RESPONSE_LEN, "login response")
        if conn.has_unread_input():
            # The login record has a fixed size and the client must wait for
            # the result: anything more in the same write is a malformed login.
            with self._lock:
                self.logins.append({"user": None, "ok": False, "reason": "bytes after the login record"})
            log.info("login refused: bytes after the %d-byte login record", RESPONSE_LEN)
            conn.write(framing.error_reply(errors.D_ERR_INVALID_PAYLOAD))
            conn.end("close")  # what follows cannot be framed sensibly
            return None
        digest, user16 = response[:FIELD], response[FIELD:]
        name = user16.rstrip(b"\0").decode(errors="replace")
        kind = ("token" if session_type & SESSION_ACCESS_TOKEN else
                "otp" if session_type & SESSION_OTP else "password")
        entry = {"user": name, "kind": kind, "mode": mode, "client_cert": bool(session_type & SESSION_CLIENT_CERT)}

        with self._lock:
            user = self.users.get(name)
            ok = False
            blocked = user is not None and user.blocked
            if user is None:
                why = "unknown user"
            elif blocked:
                why = "user blocked"
            elif kind == "token":
                why = "no access token"
                keys = user.token_keys(int(time.time()))
                if keys:
                    ok = any(digest == token_digest(user16, key, challenge) for key in keys)
                    why = "wrong token digest"
            elif kind == "otp" and getattr(user, "oath_token", None) is not None:
                ok = _oath_login(user.oath_token, mode, user.password, challenge, digest)
                why = "wrong password or one-time password"
            elif kind == "otp":
                why = "no one-time password pending"
                if user.otp:
                    ok = digest == password_digest(mode, user.password, challenge, user.otp)
                    why = "wrong password or one-time password"
                    if ok:
                        user.otp = None  # used up
            else:
                ok = digest == password_digest(mode, user.password, challenge)
                why = "wrong password"
            # A blocked user's attempts are refused before the password is
            # looked at, so they count for nothing.
            if user is not None and not blocked and kind == "password":
                user.failed_logins = 0 if ok else user.failed_logins + 1
                limit = max_invalid_logins()
                user.blocked = limit > 0 and user.failed_logins >= limit
            expired = ok and user.expired
            if ok and result_form == "cid" and not expired:
                cid = self.next_cid
                self.next_cid = (self.next_cid + 1) & 0xFFFFFFFF
            else:
                cid = None
            entry.update(ok=ok, expired=expired, cid=cid, reason=None if ok else why)
            self.logins.append(entry)

        if not ok:
            log.info("login of %r refused: %s", name, why)
            if user is None:
                return framing.error_reply(errors.D_ERR_USR_NOT_FOUND)
            if blocked:
                return framing.error_reply(errors.D_ERR_ACCESS_DENIED_USR_BLOCKED)
            return framing.error_reply(errors.D_ERR_ACCESS_DENIED)
        conn.session["user"] = name
        conn.session["mode"] = mode  # what the device's mode-dependent ciphers follow
        if expired:
            log.info("login of %r: password expired", name)
            return framing.error_reply(errors.D_ERR_PWD_EXPIRED)
        log.info("login of %r (%s, %s)", name, kind, mode)
        if result_form == "cid":
            return framing.pack_header(HEADER_ONLY_ID, cid)
        if result_form == "plain":
            return framing.pack_header(0, 0)
        if result_form == "plain_payload":
            return framing.message(0, bytes(8))
        return framing.pack_header(2, 0)

    def tell_address(self, conn, payload):
        if len(payload) != 257 or payload[0] != 1 or any(payload[5:]):
            return framing.error_reply(errors.D_ERR_INVALID_PAYLOAD)
        addr = ".".join(str(b) for b in payload[1:5])
        with self._lock:
            self.told.append({"user": conn.session.get("user"), "addr": addr})
        log.info("client told its address %s", addr)
        return framing.pack_header(0, 0)


def max_invalid_logins():
    """Failed logins that block a user now (0: none do)."""
    from .handlers import admin, core
    try:
        word = core.INFO_TEXTS[0].split()[-1].split("-")[0]
        firmware = tuple(int(p) for p in word.split("."))
    except (IndexError, ValueError):
        firmware = FIRST_POLICY_FIRMWARE
    if firmware < FIRST_POLICY_FIRMWARE:
        return FIXED_MAX_INVALID_LOGINS
    return admin.max_invalid_logins()


# The information text (request 1) names the firmware version, which the
# client reads to decide what it may send.
DEFAULT_FIRMWARE = "6.10.0.0"


def set_firmware(version):
    from .handlers import core
    core.INFO_TEXTS = (f"Dori Vovuda Davoze {version}",) + tuple(core.INFO_TEXTS[1:])


_books = {}
_books_lock = threading.Lock()


def book(server):
    """The one AuthBook of a server."""
    with _books_lock:
        found = _books.get(id(server))
        if found is None:
            found = _books[id(server)] = AuthBook()
        return found


