# SPDX-License-Identifier: Apache-2.0
"""M-of-N secret splitting of the simulated HSM, with real Shamir sharing
over GF(2^8) (hsm_sim.shamir).

Requests served here:
- 78, split a 24-byte secret. Payload (26): the secret (24; all zeros: the
  HSM draws one), m, n. Answers the secret (24), 32 bytes of entropy (fresh
  random bytes), then n parts of 27 bytes: position (1..n), m, n and the 24
  bytes of the share.
- 79, recover it. Payload: count x 27 bytes of parts, in any order. Answers
  the 24-byte secret.
- 89, split 56 bytes of key material (all zeros: the HSM draws them) into n
  shadows. Payload (58): the key (56), m, n. Answers n shadow contents of 59
  bytes: position, m, n and 56 bytes of share.
- 90, recover the key from count x 59 bytes of shadows. Answers 56 bytes.

2 <= m <= n <= 16. All four are open to a session without a login. Parts whose m or n differ, positions that repeat or
fall outside 1..n, fewer parts than m, more than 16, or a payload that is
not whole parts are refused with 5021.
"""
import logging
import os

from .. import shamir
from ..errors import D_ERR_INVALID_PAYLOAD, HsmError
from . import ServedLog, handler, keys, record

log = logging.getLogger("hsm_sim.mofn")

MAX_PARTS = 16
_served = ServedLog(__name__)


def _check_mn(m, n):
    if not 2 <= m <= n <= MAX_PARTS:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"m={m} n={n}")


def _split(payload, material_len, with_head):
    if len(payload) != material_len + 2:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"split record of {len(payload)} bytes")
    secret, m, n = payload[:material_len], payload[material_len], payload[material_len + 1]
    _check_mn(m, n)
    if not any(secret):
        secret = os.urandom(material_len)
    parts = b"".join(bytes([x, m, n]) + y for x, y in shamir.split(secret, m, n))
    return (secret + os.urandom(32) + parts) if with_head else parts


def _recover(payload, material_len):
    size = material_len + 3
    if not payload or len(payload) % size:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"{len(payload)} bytes are not whole parts of {size}")
    parts = [payload[i:i + size] for i in range(0, len(payload), size)]
    if not 2 <= len(parts) <= MAX_PARTS:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"{len(parts)} parts")
    m, n = parts[0][1], parts[0][2]
    _check_mn(m, n)
    if any(p[1] != m or p[2] != n or not 1 <= p[0] <= n for p in parts):
        raise HsmError(D_ERR_INVALID_PAYLOAD, "parts of different splits")
    if len({p[0] for p in parts}) != len(parts):
        raise HsmError(D_ERR_INVALID_PAYLOAD, "a part given twice")
    if len(parts) < m:
        raise HsmError(D_ERR_INVALID_PAYLOAD, f"{len(parts)} parts for a threshold of {m}")
    return shamir.combine([(p[0], p[3:]) for p in parts])


def split_v1(conn, request):
    payload = bytes(request.payload)
    record(conn, request, m=payload[24] if len(payload) > 24 else None,
           n=payload[25] if len(payload) > 25 else None)
    return _split(payload, 24, True)


def recover_v1(conn, request):
    payload = bytes(request.payload)
    record(conn, request, count=len(payload) // 27)
    return _recover(payload, 24)


def split_v2(conn, request):
    payload = bytes(request.payload)
    record(conn, request, m=payload[56] if len(payload) > 56 else None,
           n=payload[57] if len(payload) > 57 else None)
    return _split(payload, 56, False)


def recover_v2(conn, request):
    payload = bytes(request.payload)
    record(conn, request, count=len(payload) // 59)
    return _recover(payload, 56)


# The server-master-key ceremony runs before the device has users: the
# splitting and recombining are open to an anonymous (TLS) session.
for _code, _fn in ((78, split_v1), (79, recover_v1), (89, split_v2), (90, recover_v2)):
    handler(_code, anonymous=True)(keys.serve_refusals(_fn, log))


# Command "mofn": op "log" (optionally of one "code") or "clear".
_control = _served.register_command("mofn")
