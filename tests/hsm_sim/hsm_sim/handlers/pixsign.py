# SPDX-License-Identifier: Apache-2.0
"""PIX message signing of the simulated HSM.

XML: 90001 and 90005 sign, 90002 and 90006 verify, exactly as the XML
signature requests 5001 and 5002 (module xmlsig, which logs them); the PIX
envelope filter "|Envelope|" names the elements between its bars.

JWS generation, 90003: flags u32, header length u32, payload length u32,
key id[50] (NUL-terminated), the header bytes, the payload bytes. Answers
the compact JWS (RS256 with the named RSA key; ES256 for a P-256 key):
base64url(header) "." base64url(payload) "." base64url(signature).

JWS check, 90004: flags u32, chain id[50], CRL id[50] (all zero for none),
then the compact JWS. Answers u32 verdict (0, or 5029 when no certificate
of the chain verifies the signature), u32 header length, u32 payload
length, the decoded header and payload. A JWS that is not three base64url
parts gets 5021.
"""
import base64
import logging
import struct

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

from ..errors import D_ERR_INVALID_PAYLOAD, HsmError
from . import ServedLog, crypto, handler, keys, record, xmlsig

log = logging.getLogger("hsm_sim.pixsign")

ERR_INVALID_SIGNATURE = 5029
_served = ServedLog(__name__)


def _b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=")


def _unb64(text):
    try:
        return base64.urlsafe_b64decode(text + b"=" * (-len(text) % 4))
    except ValueError as exc:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "not base64url") from exc


def _name(raw):
    if 0 not in raw:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "id field without terminator")
    return keys.field_text(raw)


def jws_gen(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) < 62:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "JWS request too short")
    flags, hdr_len, pld_len = struct.unpack_from("<III", payload)
    key_name = _name(payload[12:62])
    record(conn, request, flags=flags, key=key_name, header_len=hdr_len, payload_len=pld_len)
    if len(payload) != 62 + hdr_len + pld_len:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "JWS lengths do not add up")
    header, body = payload[62:62 + hdr_len], payload[62 + hdr_len:]
    key = crypto.private_key(keys.get_object(conn, key_name))
    signing_input = _b64(header) + b"." + _b64(body)
    if isinstance(key, rsa.RSAPrivateKey):
        sig = key.sign(signing_input, padding.PKCS1v15(), hashes.SHA256())
    elif isinstance(key, ec.EllipticCurvePrivateKey):
        r, s = decode_dss_signature(key.sign(signing_input, ec.ECDSA(hashes.SHA256())))
        size = (key.curve.key_size + 7) // 8
        sig = r.to_bytes(size, "big") + s.to_bytes(size, "big")
    else:
        raise HsmError(keys.ERR_INVALID_KEY, "key cannot sign a JWS")
    return signing_input + b"." + _b64(sig)


def _verifies(pub, sig, data):
    try:
        if isinstance(pub, rsa.RSAPublicKey):
            pub.verify(sig, data, padding.PKCS1v15(), hashes.SHA256())
        elif isinstance(pub, ec.EllipticCurvePublicKey):
            half = len(sig) // 2
            der = encode_dss_signature(int.from_bytes(sig[:half], "big"), int.from_bytes(sig[half:], "big"))
            pub.verify(der, data, ec.ECDSA(hashes.SHA256()))
        else:
            return False
        return True
    except (InvalidSignature, ValueError):
        return False


def jws_check(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) < 104:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "JWS check too short")
    (flags,) = struct.unpack_from("<I", payload)
    chain_name = _name(payload[4:54])
    crl_raw = payload[54:104]
    crl = _name(crl_raw) if crl_raw.strip(b"\0") else None
    record(conn, request, flags=flags, chain=chain_name, crl=crl, jws_len=len(payload) - 104)
    parts = payload[104:].split(b".")
    if len(parts) != 3:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "not a compact JWS")
    header, body, sig = (_unb64(p) for p in parts)
    signing_input = parts[0] + b"." + parts[1]
    chain = xmlsig._chain(conn, chain_name)
    ok = any(_verifies(c.public_key(), sig, signing_input) for c in chain)
    return struct.pack("<III", 0 if ok else ERR_INVALID_SIGNATURE, len(header), len(body)) + header + body


for _code in (90001, 90005):
    handler(_code, header_only=True)(keys.serve_refusals(xmlsig.sign_xml, log))
for _code in (90002, 90006):
    handler(_code, header_only=True)(keys.serve_refusals(xmlsig.verify_xml, log))
handler(90003)(keys.serve_refusals(jws_gen, log))
handler(90004)(keys.serve_refusals(jws_check, log))

# Command "pixsign": op "log" (the JWS requests; the XML ones are in "xmlsig").
_control = _served.register_command("pixsign")
