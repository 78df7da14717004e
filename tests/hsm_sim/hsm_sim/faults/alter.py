# SPDX-License-Identifier: Apache-2.0
"""The request action "alter": the request is handled as usual, then one
value of the reply is put out of the range the key gives it, the rest of the
reply kept as it was. The bounds come from the key the simulator holds (or a
named curve), never from the client.

    {"kind": "alter", "for_code": 31, "key": "k1", "part": "r", "to": "order"}

- "key": the logged-in user's key the value belongs to (RSA: its modulus;
  EC: its curve's order; DSA: its subgroup order), or "curve": a curve name
  (secp256r1, secp384r1, secp521r1, secp256k1) for replies of keys kept
  elsewhere.
- "part": "value" (an RSA signature: the first modulus-sized block at
  "offset"), "r" or "s" (a DER signature, or with "layout": "rs" two
  order-sized halves from "offset").
- "to": "order" (the bound itself: n of the key or of the curve), "order+1",
  "max" (all one bits, as wide as the bound), "zero"; or "order-1", the
  largest value in range, which a client must take.
- "shares": for split replies instead, whose parts of "size" bytes follow
  "head" bytes (78: head 56, size 27; 89: head 0, size 59): {"count": N}
  keeps the first N parts; {"index": I, "byte": B, "value": V} sets byte B
  (0 position, 1 m, 2 n) of part I.
"""
from cryptography.hazmat.primitives.asymmetric import dsa, ec, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

from .. import framing

PARTS = ("value", "r", "s")
TARGETS = ("order", "order+1", "max", "zero", "order-1")
LAYOUTS = ("der", "rs")

# Published group orders of the curves the tests name directly.
CURVE_ORDERS = {
    "secp256r1": 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551,
    "secp384r1": int("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF"
                     "581A0DB248B0A77AECEC196ACCC52973", 16),
    "secp521r1": int("01" + "FF" * 32 + "FA51868783BF2F966B7FCC0148F709A5D03BB5C9B8899C47AEBB6FB71E91386409", 16),
    "secp256k1": 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141,
}


class AlterError(ValueError):
    pass


def validate(action):
    if "shares" in action:
        shares = action["shares"]
        if (not isinstance(shares, dict) or not {"head", "size"} <= shares.keys()
                or not ({"count"} <= shares.keys() or {"index", "byte", "value"} <= shares.keys())):
            raise AlterError("alter: 'shares' is {head, size, count} or {head, size, index, byte, value}")
        return action
    if not isinstance(action.get("key"), str) and action.get("curve") not in CURVE_ORDERS:
        raise AlterError(f"alter: give 'key' or 'curve' (one of {sorted(CURVE_ORDERS)})")
    if action.get("part") not in PARTS or action.get("to") not in TARGETS:
        raise AlterError(f"alter: 'part' in {PARTS}, 'to' in {TARGETS}")
    if action.get("layout", "der") not in LAYOUTS:
        raise AlterError(f"alter: 'layout' in {LAYOUTS}")
    offset = action.get("offset", 0)
    if not isinstance(offset, int) or offset < 0:
        raise AlterError("alter: 'offset' is a byte count")
    return action


def _bound(conn, action):
    """(bound, width in bytes) of the value to alter."""
    if "curve" in action:
        n = CURVE_ORDERS[action["curve"]]
        return n, (n.bit_length() + 7) // 8
    from ..handlers import keys, pubkey   # the handlers import the fault package: load them late
    pub = pubkey.public_key_of(keys.get_object(conn, action["key"]))
    if isinstance(pub, rsa.RSAPublicKey):
        n = pub.public_numbers().n
    elif isinstance(pub, ec.EllipticCurvePublicKey):
        n = CURVE_ORDERS.get(pub.curve.name)
        if n is None:
            raise AlterError(f"alter: no order known for curve {pub.curve.name}")
    elif isinstance(pub, dsa.DSAPublicKey):
        n = pub.parameters().parameter_numbers().q
    else:
        raise AlterError("alter: the key has no bounded signature value")
    return n, (n.bit_length() + 7) // 8


def _target(to, n, width):
    return {"order": n, "order+1": n + 1, "max": (1 << (8 * width)) - 1, "zero": 0, "order-1": n - 1}[to]


def _alter_shares(fault, payload):
    head, size = fault["head"], fault["size"]
    body = payload[head:]
    parts = [bytearray(body[i:i + size]) for i in range(0, len(body), size)]
    if "count" in fault:
        parts = parts[:fault["count"]]
    else:
        parts[fault["index"]][fault["byte"]] = fault["value"] & 0xFF
    return payload[:head] + b"".join(bytes(p) for p in parts)


def rewrite(conn, action, out):
    """The framed reply out with the action's value altered; an error reply
    or an empty answer passes unchanged."""
    if not out or framing.error_code_of(out) is not None or len(out) < framing.HEADER_SIZE:
        return out
    msg_id, _ = framing.unpack_header(out[:framing.HEADER_SIZE])
    payload = bytearray(out[framing.HEADER_SIZE:])
    if "shares" in action:
        return framing.message(msg_id, _alter_shares(action["shares"], bytes(payload)))
    n, width = _bound(conn, action)
    value = _target(action["to"], n, width)
    offset = action.get("offset", 0)
    if action["part"] == "value":
        payload[offset:offset + width] = value.to_bytes(width, "big")
    elif action.get("layout", "der") == "rs":
        at = offset + (0 if action["part"] == "r" else width)
        payload[at:at + width] = value.to_bytes(width, "big")
    else:
        r, s = decode_dss_signature(bytes(payload[offset:]))
        r, s = (value, s) if action["part"] == "r" else (r, value)
        payload[offset:] = encode_dss_signature(r, s)
    return framing.message(msg_id, bytes(payload))
