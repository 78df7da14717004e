# SPDX-License-Identifier: Apache-2.0
"""PKCS#11 object metadata of the simulated HSM.

Beside every object of the store (handlers/keys.py) the HSM keeps a flat
JSON document: the object's PKCS#11 attributes and a few HSM attributes.
The HSM fills it when the document is first used, from what it knows of the
object (name, algorithm, attribute word, version, length, and for keys and
certificates their public parts, as upper-case hexadecimal text); callers
then add or change members.

Requests served here:
- 54, one object's document: `{54, 51 + n}`, the operation byte, the object
  name in a zero-filled field of 50 bytes (at most 49 characters), then for
  operations 3 and 4 the n bytes of a JSON object (no terminator).
  Operation 1 answers `{0, m}` and the document as compact JSON text;
  operations 3 and 4 merge the given members into the document (members of
  the same name are replaced, all others kept) and answer `{0, 0}`. Any
  other operation is refused with 5008, a payload of the wrong shape with
  5021, text that is not a JSON object with 5593.
- 55, search by template: `{55, n}` and the n bytes of a JSON object (none
  for an empty template). Every object of the logged user whose document
  holds each template member with an equal value is answered, in name
  order, as one message `{0, m}` with its document, and the stream ends
  with the end mark `{0, 0x7FFFFFFF}`.

The control command "meta" reads a document (op "get": user, name) or
replaces one whole (op "set": user, name, doc, or doc_text for text that is
sent as is, such as a document too large for the client).
"""
import json
import logging

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, rsa, x448, x25519

from .. import framing
from ..faults import control as control_socket
from . import handler, keys

log = logging.getLogger("hsm_sim.obj_metadata")

ERR_INVALID_OPERATION = 5008
ERR_INVALID_PAYLOAD = 5021
ERR_CANNOT_PARSE_JSON = 5593

OP_READ = 1
OP_UPDATE = 3
OP_UPDATE_4 = 4
NAME_FIELD = 50

# PKCS#11 object classes and key types the HSM writes.
CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_SECRET_KEY, CKO_DATA = 1, 2, 3, 4, 0
CKK_RSA, CKK_EC, CKK_GENERIC_SECRET, CKK_DES, CKK_DES2, CKK_DES3, CKK_AES = 0, 3, 0x10, 0x13, 0x14, 0x15, 0x1F
CKK_EC_EDWARDS, CKK_EC_MONTGOMERY = 0x40, 0x41
CKK_RC4 = 0x12
SYM_KEY_TYPES = {1: CKK_DES, 2: CKK_DES2, 3: CKK_DES3, 91: CKK_DES3, 7: CKK_AES, 8: CKK_AES, 9: CKK_AES,
                 10: CKK_RC4}
PUBKEY_BLOBS = range(350, 361)


def _hex(data):
    return bytes(data).hex().upper()


def _describe_public(obj, doc):
    """Members of a key pair's public part (from the stored SubjectPublicKeyInfo)."""
    der = obj.public_der
    if not der and obj.alg in PUBKEY_BLOBS:
        der = obj.data
    if not der:
        return
    try:
        pub = serialization.load_der_public_key(der)
    except ValueError:
        return
    doc["CKA_PUBLIC_KEY_INFO"] = _hex(pub.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo))
    if isinstance(pub, rsa.RSAPublicKey):
        numbers = pub.public_numbers()
        doc["CKA_KEY_TYPE"] = CKK_RSA
        doc["CKA_MODULUS"] = _hex(numbers.n.to_bytes((numbers.n.bit_length() + 7) // 8, "big"))
        doc["CKA_PUBLIC_EXPONENT"] = _hex(numbers.e.to_bytes((numbers.e.bit_length() + 7) // 8, "big"))
        doc["CKA_MODULUS_BITS"] = pub.key_size
    elif isinstance(pub, ec.EllipticCurvePublicKey):
        doc["CKA_KEY_TYPE"] = CKK_EC
        # The curve's named-curve parameters: the algorithm identifier's
        # parameters field of the SubjectPublicKeyInfo, as DER.
        spki = pub.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        doc["CKA_EC_PARAMS"] = _hex(_ec_params_der(spki))
    elif isinstance(pub, (ed25519.Ed25519PublicKey, ed448.Ed448PublicKey)):
        doc["CKA_KEY_TYPE"] = CKK_EC_EDWARDS
    elif isinstance(pub, (x25519.X25519PublicKey, x448.X448PublicKey)):
        doc["CKA_KEY_TYPE"] = CKK_EC_MONTGOMERY


def _ec_params_der(spki):
    """The DER OBJECT IDENTIFIER of the curve inside an EC SubjectPublicKeyInfo."""
    # SEQUENCE { SEQUENCE { OID ecPublicKey, OID curve }, BIT STRING }
    oid_ec_public_key = bytes.fromhex("06072a8648ce3d0201")
    at = spki.find(oid_ec_public_key)
    if at < 0:
        return b""
    at += len(oid_ec_public_key)
    if spki[at] != 0x06:
        return b""
    return spki[at:at + 2 + spki[at + 1]]


def value_digest(data):
    """The value digest searches match: SHA-1 of the SHA-1 of the content."""
    import hashlib
    return hashlib.sha1(hashlib.sha1(bytes(data)).digest()).hexdigest().upper()


def _certificate(data):
    try:
        return x509.load_der_x509_certificate(bytes(data))
    except ValueError:
        return None


def base_document(obj):
    """What the HSM writes into a new object's document."""
    doc = {
        "HSM_OBJ_VERSION": obj.version,
        "HSM_OBJ_TYPE": obj.alg,
        "HSM_OBJ_ATTR": obj.attrs,
        "HSM_OBJ_LEN": len(obj.data),
        "HSM_OBJ_ID": obj.name,
        "CKA_TOKEN": 1,
        "CKA_LABEL": obj.name,
    }
    cert = _certificate(obj.data) if obj.alg in (12, 13) else None
    if cert is not None:
        doc["HSM_OBJ_PVALUE"] = value_digest(obj.data)
        doc.update({
            "CKA_CLASS": CKO_CERTIFICATE,
            "CKA_CERTIFICATE_TYPE": 0,
            "CKA_SUBJECT": _hex(cert.subject.public_bytes()),
            "CKA_ISSUER": _hex(cert.issuer.public_bytes()),
            "CKA_SN": _hex(cert.serial_number.to_bytes((cert.serial_number.bit_length() + 8) // 8, "big")),
        })
        return doc
    if obj.alg in keys.HMAC_LEN or obj.alg in keys.CMAC_LEN:
        doc.update({"CKA_CLASS": CKO_SECRET_KEY, "CKA_KEY_TYPE": CKK_GENERIC_SECRET, "CKA_SIGN": 1,
                    "CKA_VERIFY": 1})
    elif obj.alg in SYM_KEY_TYPES:
        doc.update({"CKA_CLASS": CKO_SECRET_KEY, "CKA_KEY_TYPE": SYM_KEY_TYPES[obj.alg], "CKA_ENCRYPT": 1,
                    "CKA_DECRYPT": 1})
    elif obj.alg in PUBKEY_BLOBS:
        doc["CKA_CLASS"] = CKO_PUBLIC_KEY
        _describe_public(obj, doc)
    elif obj.public_der:
        doc.update({"CKA_CLASS": CKO_PRIVATE_KEY, "CKA_PRIVATE": 1, "CKA_SENSITIVE": 1, "CKA_SIGN": 1})
        _describe_public(obj, doc)
    else:
        doc["CKA_CLASS"] = CKO_DATA
    if doc["CKA_CLASS"] in (CKO_SECRET_KEY, CKO_PRIVATE_KEY):
        exportable = 1 if obj.attrs & keys.ATTR_EXPORTABLE else 0
        doc["CKA_EXTRACTABLE"] = exportable
        doc["CKA_SENSITIVE"] = 1 - exportable
        doc["CKA_NEVER_EXTRACTABLE"] = 1 - exportable
        doc["CKA_LOCAL"] = 1 if getattr(obj, "local", False) else 0
    if doc["CKA_CLASS"] != CKO_PRIVATE_KEY:
        doc["HSM_OBJ_PVALUE"] = value_digest(obj.data)
    return doc


def document(obj):
    """The object's document, filled by the HSM on first use."""
    if not getattr(obj, "meta_ready", False):
        merged = base_document(obj)
        merged.update(obj.metadata)
        obj.metadata.clear()
        obj.metadata.update(merged)
        obj.meta_ready = True
    return obj.metadata


def dump(doc):
    raw = getattr(doc, "raw_text", None)
    return raw if raw is not None else json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()


def parse_object(text):
    try:
        doc = json.loads(bytes(text).decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as exc:
        raise keys.HsmError(ERR_CANNOT_PARSE_JSON, "not JSON") from exc
    if not isinstance(doc, dict):
        raise keys.HsmError(ERR_CANNOT_PARSE_JSON, "not a JSON object")
    return doc


class RawDocument(dict):
    """A document stored as given text (for documents the tests shape by hand)."""
    raw_text = None


def manage(conn, request):
    payload = bytes(request.payload or b"")
    if len(payload) < 1 + NAME_FIELD:
        raise keys.HsmError(ERR_INVALID_PAYLOAD, f"manage payload of {len(payload)} bytes")
    op = payload[0]
    name_field = payload[1:1 + NAME_FIELD]
    if b"\0" not in name_field:
        raise keys.HsmError(keys.ERR_INVALID_OBJ_NAME, "name not terminated")
    obj = keys.get_object(conn, keys.field_text(name_field))
    body = payload[1 + NAME_FIELD:]
    if op == OP_READ:
        if body:
            raise keys.HsmError(ERR_INVALID_PAYLOAD, "read carries data")
        return dump(document(obj))
    if op in (OP_UPDATE, OP_UPDATE_4):
        changes = parse_object(body)
        doc = document(obj)
        if isinstance(doc, RawDocument):
            doc.raw_text = None
        doc.update(changes)
        return b""
    raise keys.HsmError(ERR_INVALID_OPERATION, f"metadata operation {op}")


def _matches(doc, template):
    return all(k in doc and doc[k] == v and type(doc[k]) is type(v) for k, v in template.items())


def search(conn, request):
    payload = bytes(request.payload or b"")
    template = parse_object(payload) if payload else {}
    user = keys.user_of(conn)
    if user is None:
        raise keys.HsmError(keys.ERR_ACCESS_DENIED, "no user")
    found = []
    for described in sorted(keys.STORE.snapshot(user), key=lambda o: o["name"]):
        try:
            obj = keys.STORE.get(user, described["name"])
        except keys.HsmError:
            continue  # removed meanwhile
        doc = document(obj)
        if _matches(doc, template):
            found.append(dump(doc))
    log.info("search with %d template members: %d objects", len(template), len(found))
    return found


def _serve_search(conn, request):
    try:
        found = search(conn, request)
    except keys.HsmError as exc:
        log.info("request 55 refused with %d: %s", exc.code, exc)
        return framing.error_reply(exc.code)
    return b"".join(framing.message(0, text) for text in found) + framing.end_of_list(0)


handler(54)(keys.serve_refusals(manage, log))
handler(55)(_serve_search)


def control(command):
    op = command.get("op", "get")
    user, name = command.get("user"), command.get("name", "")
    try:
        obj = keys.STORE.get(user, name)
    except keys.HsmError as exc:
        raise ValueError(str(exc)) from exc
    if op == "get":
        return {"doc": document(obj)}
    if op == "set":
        if "doc_text" in command:
            doc = RawDocument(json.loads(command["doc_text"]))
            doc.raw_text = command["doc_text"].encode()
        else:
            doc = dict(command.get("doc", {}))
        obj.metadata = doc
        obj.meta_ready = True
        return {}
    raise ValueError(f"meta: unknown op {op!r}")


control_socket.register_command("meta", lambda _server, command: control(command))
