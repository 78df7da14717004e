# SPDX-License-Identifier: Apache-2.0
"""Key agreement of the simulated HSM: ECDH (46) and Diffie-Hellman (82).

Both requests have one layout after the header (little-endian):
  op u8 (1 raw secret, 2 X9.63 KDF), private key name [50], target name [50]
  (zeros: none), target algorithm u32, target attributes u32, public-key
  length u32, KDF-data length u32, then the public key and right behind it
  the KDF data (together at most 1024 bytes for 46, 2048 for 82).
Names are zero-filled and terminated; a name filling its field is refused
with 5021 (the client must never cut one).

The peer's public key may be a SubjectPublicKeyInfo, an EC point (raw, or
in a DER OCTET STRING), the raw 32/56 bytes of an X25519/X448 key, or the
raw big-endian value of a DH key on the private key's group. The secret is
the shared x coordinate (ECDH) or g^xy padded to the prime's length (DH).
Operation 2 runs ANSI X9.63 with SHA-256 over it, as long as the target
algorithm's key, with the KDF data as shared info; with a target name the
bytes become a new object of that algorithm and attribute word (no reply
payload), else they are the reply. Replies have id 0.

Diffie-Hellman keys (152 RFC 5114 2048-bit, 153 and 154 the RFC 7919 groups
ffdhe2048 and ffdhe3072) are made with the control command
{"cmd": "agree", "op": "gen_dh", "owner", "name", "alg"}.
"""
import logging
import struct
import subprocess

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dh, ec, x448, x25519
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF

from . import ServedLog, handler, record
from . import crypto, keys

log = logging.getLogger("hsm_sim.agree")

ECDH_REQ = 46
DH_REQ = 82
FIXED = struct.Struct("<B50s50sIIII")
ROOM = {ECDH_REQ: 1024, DH_REQ: 2048}
DH_GROUPS = {152: ["-algorithm", "DHX", "-pkeyopt", "dh_rfc5114:2"],
             153: ["-algorithm", "DH", "-pkeyopt", "group:ffdhe2048"],
             154: ["-algorithm", "DH", "-pkeyopt", "group:ffdhe3072"]}
XDH = {203: (x25519.X25519PublicKey, 32), 204: (x448.X448PublicKey, 56)}

_served = ServedLog(__name__)
HsmError = keys.HsmError


def _name(raw, what):
    if 0 not in raw:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, f"{what} fills its field without a terminator")
    return keys.field_text(raw)


def _derived_len(alg):
    for table in (keys.SYM_LEN, keys.HMAC_LEN, keys.CMAC_LEN):
        if alg in table:
            return table[alg]
    raise HsmError(keys.ERR_INVALID_KEY, f"no derived key of algorithm {alg}")


def _unwrap_octet_string(data):
    """The content of a DER OCTET STRING holding an EC point, else None."""
    if len(data) > 2 and data[0] == 0x04:
        body = crypto._der_total(data)  # noqa: SLF001 (shared DER length helper)
        if body == len(data):
            head = 2 if data[1] < 0x80 else 2 + (data[1] & 0x7F)
            inner = data[head:]
            if inner and inner[0] in (0x02, 0x03, 0x04):
                return inner
    return None


def _ec_peer(priv, data):
    try:
        pub = serialization.load_der_public_key(data)
    except ValueError:
        pub = None
    if pub is None:
        point = _unwrap_octet_string(data) or data
        try:
            pub = ec.EllipticCurvePublicKey.from_encoded_point(priv.curve, point)
        except ValueError as exc:
            raise HsmError(keys.ERR_INVALID_KEY, "peer key is not a point of the key's curve") from exc
    if not isinstance(pub, ec.EllipticCurvePublicKey) or pub.curve.name != priv.curve.name:
        raise HsmError(keys.ERR_INVALID_KEY, "peer key of another curve")
    return pub


def _xdh_peer(alg, data):
    cls, size = XDH[alg]
    try:
        pub = serialization.load_der_public_key(data) if len(data) != size else cls.from_public_bytes(data)
    except ValueError as exc:
        raise HsmError(keys.ERR_INVALID_KEY, "peer key is not a Montgomery key") from exc
    if not isinstance(pub, cls):
        raise HsmError(keys.ERR_INVALID_KEY, "peer key of another curve")
    return pub


def _dh_peer(priv, data):
    params = priv.parameters().parameter_numbers()
    try:
        pub = serialization.load_der_public_key(data)
    except ValueError:
        pub = dh.DHPublicNumbers(int.from_bytes(data, "big"), params).public_key()
    if not isinstance(pub, dh.DHPublicKey) or pub.parameters().parameter_numbers() != params:
        raise HsmError(keys.ERR_INVALID_KEY, "peer key of another group")
    y = pub.public_numbers().y
    if not 1 < y < params.p - 1:
        raise HsmError(keys.ERR_INVALID_KEY, "peer value out of range")
    return pub


def _secret(code, obj, peer_data):
    priv = crypto.private_key(obj)
    try:
        if code == ECDH_REQ:
            if obj.alg in XDH:
                return priv.exchange(_xdh_peer(obj.alg, peer_data))
            if not isinstance(priv, ec.EllipticCurvePrivateKey):
                raise HsmError(keys.ERR_INVALID_KEY, "not an EC key")
            return priv.exchange(ec.ECDH(), _ec_peer(priv, peer_data))
        if not isinstance(priv, dh.DHPrivateKey):
            raise HsmError(keys.ERR_INVALID_KEY, "not a DH key")
        z = priv.exchange(_dh_peer(priv, peer_data))
        return z.rjust((priv.key_size + 7) // 8, b"\0")
    except ValueError as exc:
        raise HsmError(keys.ERR_INVALID_KEY, str(exc)) from exc


def gen_key(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) < FIXED.size:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, "short key agreement request")
    op, priv_raw, target_raw, alg, attrs, pub_len, kdf_len = FIXED.unpack_from(payload)
    data = payload[FIXED.size:]
    if pub_len + kdf_len != len(data) or len(data) > ROOM[request.code]:
        raise HsmError(keys.ERR_INVALID_PAYLOAD, f"data lengths {pub_len}+{kdf_len}, {len(data)} bytes follow")
    priv_name = _name(priv_raw, "private key name")
    target = _name(target_raw, "target name")
    pub, kdf = data[:pub_len], data[pub_len:]
    record(conn, request, payload, op=op, priv=priv_name, target=target, alg=alg,
           attrs=attrs, pub_hex=pub.hex(), kdf_hex=kdf.hex())
    if op not in (1, 2):
        raise HsmError(keys.ERR_INVALID_PAYLOAD, f"operation {op}")
    if not pub:
        raise HsmError(keys.ERR_INVALID_KEY, "no peer key")
    z = _secret(request.code, keys.get_object(conn, priv_name), pub)
    if op == 1:
        return z
    derived = X963KDF(algorithm=hashes.SHA256(), length=_derived_len(alg), sharedinfo=kdf or None).derive(z)
    if not target:
        return derived
    owner, name = keys.ObjectStore.resolve(keys.user_of(conn), target)
    keys.STORE.add(keys.StoredObject(owner=owner, name=name, alg=alg, attrs=attrs, data=derived,
                                     session=conn if attrs & keys.ATTR_TEMPORARY else None))
    return b""


for _code in (ECDH_REQ, DH_REQ):
    handler(_code)(keys.serve_refusals(gen_key, log))


def make_dh_key(alg):
    """(PKCS#8 DER, SPKI DER) of a new key on the group of the algorithm."""
    if alg not in DH_GROUPS:
        raise ValueError(f"gen_dh: alg must be one of {sorted(DH_GROUPS)}")
    der = subprocess.run(["openssl", "genpkey", *DH_GROUPS[alg], "-outform", "DER"], check=True,
                         capture_output=True).stdout
    key = serialization.load_der_private_key(der, None)
    pub = key.public_key().public_bytes(serialization.Encoding.DER,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)
    return der, pub


def _gen_dh(_server, command):
    der, pub = make_dh_key(int(command["alg"]))
    keys.put_from_command(command, der, pub)
    return {"spki_hex": pub.hex()}


# Command "agree": op "log" (requests served here, optionally of one "code"), "clear",
# "gen_dh" (owner, name, alg 152/153/154, attrs: answers spki_hex).
_control = _served.register_command("agree", {"gen_dh": _gen_dh})
