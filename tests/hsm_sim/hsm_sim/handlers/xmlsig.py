# SPDX-License-Identifier: Apache-2.0
"""XML signatures of the simulated HSM: an enveloped XML-DSig signature made
with a private key and a certificate of the user's store, and its check
against a certificate chain (and optionally a CRL) of the store.

The length word of both requests carries flags, so the handlers read their
own payload. Signing, 5001: bit 31 the long id form (50-byte fields, else
33), bit 30 no one-liner (the signature's elements on lines of their own),
bit 29 no relative namespace; the rest is the payload length. Payload: key
id, certificate id, hash mode (1 MD5, 2 SHA-1, 3 SHA-256, 37 SHA-256), u32
document length, the document, u32 filter length, the filter (the local
name of an element the document must hold). Answers the signed document.

Verification, 5002: bit 31 the long form; payload: chain id, u32 document
length, the document, u32 filter length (bit 31: a CRL id follows), the
filter, then the CRL id field. The chain object holds DER PKCS#7
certificates (or one DER certificate); the CRL object a DER CRL. Answers a
status only.

Signatures are standard XML-DSig (lxml's libxml2 canonicalisation): the
Signature element is the root's last child, with one Reference to the whole
document (URI ""), the enveloped-signature transform and a canonicalisation
transform. Hash modes 1 to 3 declare Canonical XML 1.0, mode 37 (the PIX
messages) Exclusive XML Canonicalisation. RSA keys sign PKCS#1 v1.5, EC keys
ECDSA with r and s side by side. Verification takes any enveloped signature
of that family: Canonical XML 1.0 or Exclusive (with or without comments, an
InclusiveNamespaces prefix list), references to the document or to an
element by its Id, SHA-1/224/256/384/512 (and MD5) digests, RSA or ECDSA, and
Base64 with line breaks. Refusals: a document that does not parse 5052, no
Signature 5065, no certificate in it 5066, a certificate that does not
decode 5067, a changed document 5031, a bad signature value or a Signature
element the HSM cannot read 5029, a signer not issued by a chain
certificate 5041, a revoked signer 5040, a CRL that does not parse (or an
empty CRL id) 5104, an unknown hash mode 5537, a filter naming no element
5065, a record whose lengths do not add up 5021.
"""
import base64
import binascii
import copy
import hashlib
import logging
import struct

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from cryptography.hazmat.primitives.serialization import pkcs7

from ..errors import D_ERR_INVALID_HASH, D_ERR_INVALID_PAYLOAD, HsmError
from . import ServedLog, crypto, handler, keys, record


def _etree():
    # lxml is loaded by the first XML request: most simulators never see one,
    # and every one of them would pay for it at start.
    from lxml import etree

    return etree


log = logging.getLogger("hsm_sim.xmlsig")

ERR_INVALID_XML_SIGNATURE = 5029
ERR_VERIFY_XML_FAILED = 5031
ERR_CERT_REVOKED = 5040
ERR_CERTIFICATE_ISSUER_FAILED = 5041
ERR_CANNOT_PARSE_XML = 5052
ERR_XML_SIG_NODE_NOT_FOUND = 5065
ERR_XML_CERT_NODE_NOT_FOUND = 5066
ERR_XML_CANNOT_DECODE_CERT_NODE = 5067
ERR_INVALID_CRL = 5104

FQN = 0x80000000
NO_ONE_LINER = 0x40000000
NO_REL_NS = 0x20000000
CRL_FOLLOWS = 0x80000000
DSIG = "http://www.w3.org/2000/09/xmldsig#"
XML_NS = "{http://www.w3.org/XML/1998/namespace}"
EC_NS = "http://www.w3.org/2001/10/xml-exc-c14n#"
ENVELOPED = DSIG + "enveloped-signature"
C14N10 = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
EXC_C14N = "http://www.w3.org/2001/10/xml-exc-c14n#"
# canonicalisation URI -> (exclusive, with comments)
C14N_METHODS = {C14N10: (False, False), C14N10 + "#WithComments": (False, True),
                EXC_C14N: (True, False), EXC_C14N + "WithComments": (True, True)}

_MORE = "http://www.w3.org/2001/04/xmldsig-more#"
_ENC = "http://www.w3.org/2001/04/xmlenc#"
DIGESTS = {_MORE + "md5": "md5", DSIG + "sha1": "sha1", _MORE + "sha224": "sha224",
           _ENC + "sha256": "sha256", _MORE + "sha384": "sha384", _ENC + "sha512": "sha512"}
_HASHES = {"md5": hashes.MD5, "sha1": hashes.SHA1, "sha224": hashes.SHA224, "sha256": hashes.SHA256,
           "sha384": hashes.SHA384, "sha512": hashes.SHA512}
# signature URI -> (key kind, hash name)
SIGNATURE_METHODS = {_MORE + "rsa-md5": ("rsa", "md5"), DSIG + "rsa-sha1": ("rsa", "sha1"),
                     _MORE + "rsa-sha224": ("rsa", "sha224"), _MORE + "rsa-sha256": ("rsa", "sha256"),
                     _MORE + "rsa-sha384": ("rsa", "sha384"), _MORE + "rsa-sha512": ("rsa", "sha512"),
                     _MORE + "ecdsa-sha1": ("ec", "sha1"), _MORE + "ecdsa-sha224": ("ec", "sha224"),
                     _MORE + "ecdsa-sha256": ("ec", "sha256"), _MORE + "ecdsa-sha384": ("ec", "sha384"),
                     _MORE + "ecdsa-sha512": ("ec", "sha512")}
# hash mode -> (hash name, canonicalisation URI)
HASH_MODES = {1: ("md5", C14N10), 2: ("sha1", C14N10), 3: ("sha256", C14N10), 37: ("sha256", EXC_C14N)}

_served = ServedLog(__name__)


class _Cursor:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise HsmError(D_ERR_INVALID_PAYLOAD, "record shorter than its lengths")
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def done(self):
        if self.at != len(self.data):
            raise HsmError(D_ERR_INVALID_PAYLOAD, f"{len(self.data) - self.at} bytes past the record")


def _name(raw):
    if 0 not in raw:
        raise HsmError(D_ERR_INVALID_PAYLOAD, "id field without terminator")
    return keys.field_text(raw)


def _read(conn, request, mask):
    length = request.length_field & mask
    return bytes(conn.read_exact(length, f"payload of request {request.code}")) if length else b""


def _parser():
    # No entity expansion, no DTD or network fetch: the document is outside input.
    return _etree().XMLParser(resolve_entities=False, no_network=True, load_dtd=False, huge_tree=False)


def _parse(doc):
    try:
        root = _etree().fromstring(doc, _parser())
    except (_etree().XMLSyntaxError, ValueError) as exc:
        raise HsmError(ERR_CANNOT_PARSE_XML, str(exc)) from exc
    if root is None:
        raise HsmError(ERR_CANNOT_PARSE_XML, "no root element")
    return root


def _ds(local):
    return f"{{{DSIG}}}{local}"


def canonical(node, exclusive, with_comments=False, prefixes=None):
    """Canonical form of a whole document (an element tree) or of an element
    in the context of its document. lxml canonicalises an element through a
    stand-in root that mislays default namespaces (xmlns="" on its
    children), so an element is first made a document of its own: its
    serialisation declares every namespace in scope, and Canonical XML 1.0
    also gives it the xml: attributes it inherits."""
    if isinstance(node, _etree()._Element):
        inherited = {}
        if not exclusive:
            for ancestor in node.iterancestors():
                for name, value in ancestor.attrib.items():
                    if name.startswith(XML_NS) and name not in node.attrib:
                        inherited.setdefault(name, value)
        apex = _etree().fromstring(_etree().tostring(node, with_tail=False), _parser())
        for name, value in inherited.items():
            apex.set(name, value)
        node = apex.getroottree()
    return _etree().tostring(node, method="c14n", exclusive=exclusive, with_comments=with_comments,
                          inclusive_ns_prefixes=prefixes or None)


def _b64(text):
    try:
        return base64.b64decode("".join((text or "").split()), validate=True)
    except (binascii.Error, ValueError) as exc:
        raise HsmError(ERR_INVALID_XML_SIGNATURE, "Base64 of the signature does not decode") from exc


def _sign_value(key, hash_name, data):
    hash_cls = _HASHES[hash_name]
    if isinstance(key, rsa.RSAPrivateKey):
        return key.sign(data, padding.PKCS1v15(), hash_cls())
    if isinstance(key, ec.EllipticCurvePrivateKey):
        r, s = decode_dss_signature(key.sign(data, ec.ECDSA(hash_cls())))
        size = (key.curve.key_size + 7) // 8
        return r.to_bytes(size, "big") + s.to_bytes(size, "big")
    raise HsmError(keys.ERR_INVALID_KEY, "key cannot sign XML")


def _check_value(pub, kind, hash_name, sig, data):
    hash_cls = _HASHES[hash_name]
    if kind == "rsa" and isinstance(pub, rsa.RSAPublicKey):
        pub.verify(sig, data, padding.PKCS1v15(), hash_cls())
    elif kind == "ec" and isinstance(pub, ec.EllipticCurvePublicKey):
        size = (pub.curve.key_size + 7) // 8
        if len(sig) != 2 * size:
            raise InvalidSignature()
        der = encode_dss_signature(int.from_bytes(sig[:size], "big"), int.from_bytes(sig[size:], "big"))
        pub.verify(der, data, ec.ECDSA(hash_cls()))
    else:
        raise InvalidSignature()


def _has_element(root, local_name):
    # A PIX filter lists names between bars ("|Envelope|"): any of them will do.
    names = {n for n in local_name.split("|") if n}
    return any(isinstance(el.tag, str) and _etree().QName(el).localname in names for el in root.iter())


def sign_xml(conn, request):
    word = request.length_field
    payload = _read(conn, request, 0x1FFFFFFF)
    record(conn, request, payload)
    width = 50 if word & FQN else 33
    cur = _Cursor(payload)
    key_name, cert_name = _name(cur.take(width)), _name(cur.take(width))
    hash_mode = cur.take(1)[0]
    doc = cur.take(cur.u32())
    filt = cur.take(cur.u32())
    record(conn, request, key=key_name, cert=cert_name, hash_mode=hash_mode, fqn=bool(word & FQN),
           no_one_liner=bool(word & NO_ONE_LINER), no_relative_namespace=bool(word & NO_REL_NS),
           xml_len=len(doc), filter=filt.decode("latin-1"))
    cur.done()
    if hash_mode not in HASH_MODES:
        raise HsmError(D_ERR_INVALID_HASH, f"hash mode {hash_mode}")
    hash_name, c14n_uri = HASH_MODES[hash_mode]
    exclusive = C14N_METHODS[c14n_uri][0]
    root = _parse(doc)
    if filt and not _has_element(root, filt.decode("utf-8", "replace")):
        raise HsmError(ERR_XML_SIG_NODE_NOT_FOUND, "filter names no element")
    key = crypto.private_key(keys.get_object(conn, key_name))
    cert_obj = keys.get_object(conn, cert_name)
    try:
        cert = x509.load_der_x509_certificate(bytes(cert_obj.data))
    except ValueError as exc:
        raise HsmError(5030, f"{cert_name} is not a certificate") from exc
    close = doc.rfind(b"</")
    if close < 0:
        raise HsmError(5032, "root element without a closing tag")
    digest = hashlib.new(hash_name, canonical(root.getroottree(), exclusive)).digest()
    sig_uri = next(uri for uri, (kind, h) in SIGNATURE_METHODS.items()
                   if h == hash_name and kind == ("ec" if isinstance(key, ec.EllipticCurvePrivateKey) else "rsa"))
    digest_uri = next(uri for uri, h in DIGESTS.items() if h == hash_name)

    # The Signature is built in place, as the root's last child, so that its
    # SignedInfo is canonicalised with the namespaces it inherits there.
    sep = "\n" if word & NO_ONE_LINER else None
    signature = _etree().SubElement(root, _ds("Signature"), nsmap={None: DSIG})

    def child(parent, local, text=None, **attrs):
        el = _etree().SubElement(parent, _ds(local), attrs)
        el.text = text
        el.tail = sep
        return el

    signature.text = sep
    signed_info = child(signature, "SignedInfo")
    signed_info.text = sep
    child(signed_info, "CanonicalizationMethod", Algorithm=c14n_uri)
    child(signed_info, "SignatureMethod", Algorithm=sig_uri)
    reference = child(signed_info, "Reference", URI="")
    transforms = _etree().SubElement(reference, _ds("Transforms"))
    _etree().SubElement(transforms, _ds("Transform"), Algorithm=ENVELOPED)
    _etree().SubElement(transforms, _ds("Transform"), Algorithm=c14n_uri)
    _etree().SubElement(reference, _ds("DigestMethod"), Algorithm=digest_uri)
    _etree().SubElement(reference, _ds("DigestValue")).text = base64.b64encode(digest).decode()
    value = child(signature, "SignatureValue")
    key_info = child(signature, "KeyInfo")
    x509_data = _etree().SubElement(key_info, _ds("X509Data"))
    _etree().SubElement(x509_data, _ds("X509Certificate")).text = base64.b64encode(
        cert.public_bytes(serialization.Encoding.DER)).decode()
    value.text = base64.b64encode(_sign_value(key, hash_name, canonical(signed_info, exclusive))).decode()
    signature.tail = None
    # The document's own bytes stay as they came; only the signature is added.
    return doc[:close] + _etree().tostring(signature) + doc[close:]


def _chain(conn, name):
    data = bytes(keys.get_object(conn, name).data)
    try:
        return pkcs7.load_der_pkcs7_certificates(data)
    except ValueError:
        pass
    try:
        return [x509.load_der_x509_certificate(data)]
    except ValueError as exc:
        raise HsmError(5064, f"{name} holds no certificates") from exc


def _issued_by(cert, issuer):
    if cert.issuer != issuer.subject:
        return False
    pub = issuer.public_key()
    try:
        if isinstance(pub, rsa.RSAPublicKey):
            pub.verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(),
                       cert.signature_hash_algorithm)
        elif isinstance(pub, ec.EllipticCurvePublicKey):
            pub.verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
        else:
            return False
        return True
    except (InvalidSignature, TypeError, ValueError):
        return False


def _algorithm(el, table, what):
    uri = el.get("Algorithm") if el is not None else None
    if uri not in table:
        raise HsmError(ERR_INVALID_XML_SIGNATURE, f"{what} {uri!r} not known")
    return table[uri]


def _c14n_of(el):
    """(exclusive, with comments, prefix list) of a canonicalisation element."""
    exclusive, comments = _algorithm(el, C14N_METHODS, "canonicalisation")
    prefixes = None
    inclusive = el.find(f"{{{EC_NS}}}InclusiveNamespaces")
    if exclusive and inclusive is not None:
        prefixes = [p for p in inclusive.get("PrefixList", "").split() if p != "#default"]
    return exclusive, comments, prefixes


def _target(tree, uri):
    if uri == "":
        return tree
    if not uri.startswith("#") or len(uri) < 2:
        raise HsmError(ERR_INVALID_XML_SIGNATURE, f"reference {uri!r} not in the document")
    found = tree.xpath("//*[@Id=$v or @ID=$v or @id=$v]", v=uri[1:])
    if len(found) != 1:
        raise HsmError(ERR_INVALID_XML_SIGNATURE, f"reference {uri!r} names {len(found)} elements")
    return found[0]


def _drop(el):
    # Removes the element node only: the text after it stays where it was.
    parent, tail = el.getparent(), el.tail
    previous = el.getprevious()
    if tail:
        if previous is not None:
            previous.tail = (previous.tail or "") + tail
        else:
            parent.text = (parent.text or "") + tail
    parent.remove(el)


def _reference_digest(root, signature, reference):
    """The digest of what the reference selects after its transforms."""
    tree = root.getroottree()
    copy_tree = copy.deepcopy(tree)
    sig_copy = copy_tree.xpath(tree.getpath(signature))[0]
    target = _target(copy_tree, reference.get("URI", ""))
    c14n = (False, False, None)
    enveloped = False
    for transform in reference.findall(f"{_ds('Transforms')}/{_ds('Transform')}"):
        uri = transform.get("Algorithm")
        if uri == ENVELOPED:
            enveloped = True
        elif uri in C14N_METHODS:
            c14n = _c14n_of(transform)
        else:
            raise HsmError(ERR_INVALID_XML_SIGNATURE, f"transform {uri!r} not known")
    if enveloped:
        _drop(sig_copy)
    # A same-document reference selects the nodes without comments.
    exclusive, _, prefixes = c14n
    return canonical(target, exclusive, False, prefixes)


def verify_xml(conn, request):
    word = request.length_field
    payload = _read(conn, request, 0x7FFFFFFF)
    record(conn, request, payload)
    width = 50 if word & FQN else 33
    cur = _Cursor(payload)
    chain_name = _name(cur.take(width))
    doc = cur.take(cur.u32())
    filt_word = cur.u32()
    filt = cur.take(filt_word & 0x7FFFFFFF)
    crl_name = _name(cur.take(width)) if filt_word & CRL_FOLLOWS else None
    record(conn, request, chain=chain_name, fqn=bool(word & FQN), xml_len=len(doc),
           filter=filt.decode("latin-1"), crl=crl_name)
    cur.done()
    root = _parse(doc)
    signature = next(root.iter(_ds("Signature")), None)
    if signature is None:
        raise HsmError(ERR_XML_SIG_NODE_NOT_FOUND, "no Signature element")
    cert_nodes = signature.findall(f"{_ds('KeyInfo')}//{_ds('X509Certificate')}")
    if not cert_nodes:
        raise HsmError(ERR_XML_CERT_NODE_NOT_FOUND, "no X509Certificate")
    try:
        certs = [x509.load_der_x509_certificate(base64.b64decode("".join((n.text or "").split()), validate=True))
                 for n in cert_nodes]
    except (ValueError, binascii.Error) as exc:
        raise HsmError(ERR_XML_CANNOT_DECODE_CERT_NODE, str(exc)) from exc
    signed_info = signature.find(_ds("SignedInfo"))
    value = signature.find(_ds("SignatureValue"))
    if signed_info is None or value is None:
        raise HsmError(ERR_INVALID_XML_SIGNATURE, "Signature element incomplete")
    exclusive, comments, prefixes = _c14n_of(signed_info.find(_ds("CanonicalizationMethod")))
    kind, hash_name = _algorithm(signed_info.find(_ds("SignatureMethod")), SIGNATURE_METHODS, "signature method")
    references = signed_info.findall(_ds("Reference"))
    if not references:
        raise HsmError(ERR_INVALID_XML_SIGNATURE, "no Reference")
    for reference in references:
        digest_name = _algorithm(reference.find(_ds("DigestMethod")), DIGESTS, "digest method")
        expected = _b64(reference.findtext(_ds("DigestValue")))
        if hashlib.new(digest_name, _reference_digest(root, signature, reference)).digest() != expected:
            raise HsmError(ERR_VERIFY_XML_FAILED, "document changed after signing")
    data = canonical(signed_info, exclusive, comments, prefixes)
    sig = _b64(value.text)
    signer = None
    for cert in certs:
        try:
            _check_value(cert.public_key(), kind, hash_name, sig, data)
            signer = cert
            break
        except (InvalidSignature, ValueError):
            continue
    if signer is None:
        raise HsmError(ERR_INVALID_XML_SIGNATURE, "signature value does not hold")
    chain = _chain(conn, chain_name)
    if signer not in chain and not any(_issued_by(signer, c) for c in chain):
        raise HsmError(ERR_CERTIFICATE_ISSUER_FAILED, "signer not in or under the chain")
    if crl_name is not None:
        if not crl_name:
            raise HsmError(ERR_INVALID_CRL, "empty CRL id")
        try:
            crl = x509.load_der_x509_crl(bytes(keys.get_object(conn, crl_name).data))
        except ValueError as exc:
            raise HsmError(ERR_INVALID_CRL, f"{crl_name} is not a CRL") from exc
        if crl.get_revoked_certificate_by_serial_number(signer.serial_number) is not None:
            raise HsmError(ERR_CERT_REVOKED, "signer revoked")
    return b""


handler(5001, header_only=True)(keys.serve_refusals(sign_xml, log))
handler(5002, header_only=True)(keys.serve_refusals(verify_xml, log))


# Command "xmlsig": op "log" (optionally of one "code") or "clear".
_control = _served.register_command("xmlsig")
