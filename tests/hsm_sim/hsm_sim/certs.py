# SPDX-License-Identifier: Apache-2.0
"""Test PKI made with the openssl command line: a CA, a server and a client
certificate it signed, and an unrelated self-signed certificate (for tests
that pin the wrong one)."""
import os
import subprocess

CURVE = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
DAYS = "3650"

SERVER_EXT = ("basicConstraints=critical,CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=IP:127.0.0.1,DNS:localhost\n")
CLIENT_EXT = ("basicConstraints=critical,CA:FALSE\n"
              "keyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=clientAuth\n")


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _signed(dir_, name, subject, ext_text, serial):
    key, csr, crt, ext = (os.path.join(dir_, f"{name}.{s}") for s in ("key", "csr", "crt", "ext"))
    with open(ext, "w") as f:
        f.write(ext_text)
    _openssl("req", "-new", *CURVE, "-keyout", key, "-out", csr, "-subj", subject)
    _openssl("x509", "-req", "-in", csr, "-CA", os.path.join(dir_, "ca.crt"),
             "-CAkey", os.path.join(dir_, "ca.key"), "-set_serial", str(serial),
             "-days", DAYS, "-extfile", ext, "-out", crt)
    os.unlink(csr)
    os.unlink(ext)
    return crt, key


def make_test_pki(dir_):
    """Writes the PKI into dir_ and returns a dict of its file paths."""
    os.makedirs(dir_, exist_ok=True)
    p = lambda name: os.path.join(dir_, name)  # noqa: E731
    _openssl("req", "-x509", *CURVE, "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", DAYS,
             "-subj", "/CN=hsm-sim test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    server_crt, server_key = _signed(dir_, "server", "/CN=hsm-sim server", SERVER_EXT, 2)
    client_crt, client_key = _signed(dir_, "client", "/CN=hsm-sim client", CLIENT_EXT, 3)
    _openssl("x509", "-in", server_crt, "-outform", "DER", "-out", p("server.der"))
    _openssl("req", "-x509", *CURVE, "-keyout", p("other.key"), "-out", p("other.crt"), "-days", DAYS,
             "-subj", "/CN=hsm-sim unrelated")
    return {
        "dir": dir_,
        "ca_cert": p("ca.crt"),
        "server_cert": server_crt,
        "server_cert_der": p("server.der"),
        "server_key": server_key,
        "client_cert": client_crt,
        "client_key": client_key,
        "other_cert": p("other.crt"),
        "other_key": p("other.key"),
    }


def address_cert(pki, addr):
    """A server certificate from the PKI's CA that names addr (made once per
    address in the PKI's folder): for clients that check the address."""
    crt = os.path.join(pki["dir"], f"server-{addr}.crt")
    if not os.path.exists(crt):
        ext = SERVER_EXT.replace("subjectAltName=IP:127.0.0.1,DNS:localhost", f"subjectAltName=IP:{addr}")
        _signed(pki["dir"], f"server-{addr}", "/CN=hsm-sim server", ext, 100 + int(addr.split(".")[-1]))
    return crt, os.path.join(pki["dir"], f"server-{addr}.key")


def self_signed(dir_, addr):
    """DIR/hsm.crt and DIR/hsm.key: a self-signed P-256 certificate for the
    address, made once (mode 0600 key in a 0700 folder) and reused after."""
    import datetime
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    os.makedirs(dir_, mode=0o700, exist_ok=True)
    cert_path, key_path = os.path.join(dir_, "hsm.crt"), os.path.join(dir_, "hsm.key")
    if os.path.exists(cert_path) and os.path.exists(key_path):
        return cert_path, key_path
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f"hsm-sim {addr}")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=int(DAYS)))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(addr))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return cert_path, key_path
