"""Certificates for TLS tests, made at run time: a test CA (trustme) that fanfetch trusts
through SSL_CERT_FILE, server certificates it issues, and server-side SSL contexts.

Nothing here is kept in the repository; every key is generated afresh for the session.
"""

import datetime
import ssl
import warnings

import trustme
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

EXPIRED = datetime.datetime(2001, 1, 1)


class LocalPKI:
    """One trusted CA, plus an untrusted one, with certificates issued on demand and kept
    for the session (RSA keys are slow to make)."""

    def __init__(self, directory):
        self.dir = directory
        self.ca = trustme.CA()
        self.untrusted_ca = trustme.CA()
        self.ca_file = directory / "trusted-ca.pem"
        self.ca.cert_pem.write_to_path(str(self.ca_file))
        empty = directory / "no-certs"
        empty.mkdir()
        #: The environment that makes fanfetch trust exactly the test CA.
        self.env = {"SSL_CERT_FILE": str(self.ca_file), "SSL_CERT_DIR": str(empty)}
        self._issued = {}

    def cert(self, *identities, not_after=None, untrusted=False):
        """A leaf certificate for `identities` (DNS names or IP addresses): a trustme.LeafCert."""
        key = (identities, not_after, untrusted)
        if key not in self._issued:
            ca = self.untrusted_ca if untrusted else self.ca
            kw = {"not_after": not_after} if not_after else {}
            self._issued[key] = ca.issue_cert(*identities, **kw)
        return self._issued[key]

    def client_auth_only_cert(self, name):
        """A certificate for `name` from the trusted CA whose extended key usage allows
        client authentication only: unfit for a server. Returns (cert file, key file)."""
        cert_file = self.dir / f"client-only-{name}.pem"
        key_file = self.dir / f"client-only-{name}.key"
        if not cert_file.exists():
            ca_key = serialization.load_pem_private_key(self.ca.private_key_pem.bytes(), None)
            ca_cert = x509.load_pem_x509_certificate(self.ca.cert_pem.bytes())
            key = ec.generate_private_key(ec.SECP256R1())
            cert = (
                x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
                .issuer_name(ca_cert.subject)
                .public_key(key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(datetime.datetime(2000, 1, 1))
                .not_valid_after(datetime.datetime(2100, 1, 1))
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
                .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]),
                               critical=False)
                .sign(ca_key, hashes.SHA256())
            )
            cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
            key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                                   serialization.PrivateFormat.PKCS8,
                                                   serialization.NoEncryption()))
        return cert_file, key_file

    def server_context(self, cert=None, *, alpn=("http/1.1",), tls_version=None):
        """A server SSLContext presenting `cert` (a LeafCert or a (cert file, key file) pair;
        default: one for localhost and 127.0.0.1). `tls_version` pins one protocol version."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cert = cert or self.cert("localhost", "127.0.0.1")
        if isinstance(cert, tuple):
            ctx.load_cert_chain(*map(str, cert))
        else:
            cert.configure_cert(ctx)
        if alpn:
            ctx.set_alpn_protocols(list(alpn))
        if tls_version is not None:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                ctx.minimum_version = ctx.maximum_version = tls_version
                # Old versions need the old signature algorithms and ciphers.
                ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        return ctx
