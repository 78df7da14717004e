# SPDX-License-Identifier: Apache-2.0
"""Server TLS contexts, built once per (client certificate, highest version) choice."""
import ssl
import threading

_VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


class TlsConfig:
    def __init__(self, cert=None, key=None, client_ca=None):
        self.cert = cert
        self.key = key
        self.client_ca = client_ca
        self.max_version = None  # "1.2", "1.3" or None (library default)
        self._lock = threading.Lock()
        self._contexts = {}

    @property
    def available(self):
        return bool(self.cert and self.key)

    def set_max_version(self, version):
        if version is not None and version not in _VERSIONS:
            raise ValueError(f"tls_max must be one of {sorted(_VERSIONS)} or null")
        with self._lock:
            self.max_version = version

    def context(self, want_client_cert):
        """The context for one connection; want_client_cert needs --client-ca."""
        with self._lock:
            key = (want_client_cert, self.max_version)
            ctx = self._contexts.get(key)
            if ctx is None:
                ctx = self._build(*key)
                self._contexts[key] = ctx
            return ctx

    def _build(self, want_client_cert, max_version):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        if max_version:
            ctx.maximum_version = _VERSIONS[max_version]
        # The client offers a short, fixed TLS 1.2 list (plain RSA key exchange
        # among it); accept every suite the library's defaults allow.
        ctx.set_ciphers("DEFAULT")
        ctx.num_tickets = 0  # the client never resumes a TLS session
        ctx.load_cert_chain(self.cert, self.key)
        if want_client_cert:
            ctx.load_verify_locations(cafile=self.client_ca)
            ctx.verify_mode = ssl.CERT_REQUIRED
        else:
            ctx.verify_mode = ssl.CERT_NONE
        return ctx
