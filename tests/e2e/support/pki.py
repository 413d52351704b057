"""Certificates for TLS tests, made at run time: a test CA (trustme) that fanfetch trusts
through SSL_CERT_FILE, server certificates it issues, and server-side SSL contexts.

Nothing here is kept in the repository; every key is generated afresh for the session.
"""

import datetime
import ipaddress
import os
import ssl
import subprocess
import warnings

import trustme
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from support.runner import WINDOWS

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
        if WINDOWS:
            # fanfetch.exe trusts what Windows trusts and reads no SSL_CERT_FILE: the CA goes
            # into the current user's ROOT store of the throwaway wine prefix.
            subprocess.run(["wine", os.environ["FANFETCH_TRUST_CA"], str(self.ca_file)],
                           stdin=subprocess.DEVNULL, check=True, timeout=60,
                           env={**os.environ, "WINEDEBUG": "-all"})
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


def _alt_name(text):
    """A subjectAltName entry for an IP address or a DNS name."""
    try:
        return x509.IPAddress(ipaddress.ip_address(text))
    except ValueError:
        return x509.DNSName(text)


def write_p256_server_files(directory, name="127.0.0.1", also=()):
    """A throwaway CA and a server certificate for `name` (an IP address; "localhost" is added
    as a DNS name) and the names in `also` (IP addresses or DNS names), both with P-256 keys,
    written into `directory` as ca.pem, server.pem and server.key; returns those three paths.

    For bench/, whose servers make hundreds of handshakes per run: trustme's CAs make RSA-2048
    keys, whose signatures cost the server many times what a P-256 signature does, and that
    cost would show in the HTTPS figures."""
    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "fanfetch-bench-ca")])
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                     key_encipherment=False, data_encipherment=False,
                                     key_agreement=False, key_cert_sign=True, crl_sign=False,
                                     encipher_only=False, decipher_only=False), critical=True)
        .sign(ca_key, hashes.SHA256())
    )
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(name)),
                                                    x509.DNSName("localhost"),
                                                    *map(_alt_name, also)]), critical=False)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    paths = (directory / "ca.pem", directory / "server.pem", directory / "server.key")
    paths[0].write_bytes(ca_cert.public_bytes(serialization.Encoding.PEM))
    paths[1].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    paths[2].write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return paths
