"""A throw-away certificate authority for the tests, made with `cryptography`."""

import datetime
import ipaddress
import itertools
import os
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

_counter = itertools.count(1)


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def _pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class _Authority:
    def __init__(self, common_name):
        self.key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        self.cert = (
            x509.CertificateBuilder()
            .subject_name(_name(common_name))
            .issuer_name(_name(common_name))
            .public_key(self.key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(self.key.public_key()), critical=False)
            .sign(self.key, hashes.SHA256())
        )

    def leaf(self, hostnames):
        key = ec.generate_private_key(ec.SECP256R1())
        sans = []
        for h in hostnames:
            try:
                sans.append(x509.IPAddress(ipaddress.ip_address(h)))
            except ValueError:
                sans.append(x509.DNSName(h))
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (
            x509.CertificateBuilder()
            .subject_name(_name(hostnames[0] if hostnames else "leaf"))
            .issuer_name(self.cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName(sans), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(self.key.public_key()),
                           critical=False)
            .sign(self.key, hashes.SHA256())
        )
        return cert, key


class TestCA:
    """A test CA made at construction, in `workdir` (a fresh temp dir if None).

    .ca_path                    PEM file of the CA certificate (hand it over as AWS_CA_BUNDLE)
    .issue(hostnames)           -> (cert_path, key_path): a leaf for those names signed by the CA;
                                   IP literals become IP SANs
    .untrusted_issue(hostnames) -> the same, signed by a second CA nobody trusts"""

    __test__ = False  # not a unittest case despite the name

    def __init__(self, workdir=None):
        self.workdir = workdir or tempfile.mkdtemp(prefix="rm-ca-")
        os.makedirs(self.workdir, exist_ok=True)
        self._ca = _Authority("repomirror test CA")
        self._rogue = None
        self.ca_path = os.path.join(self.workdir, "ca.pem")
        _write(self.ca_path, self._ca.cert.public_bytes(serialization.Encoding.PEM))

    def _issue(self, authority, hostnames, prefix):
        hostnames = list(hostnames)
        cert, key = authority.leaf(hostnames)
        n = next(_counter)
        cert_path = os.path.join(self.workdir, f"{prefix}{n}.crt")
        key_path = os.path.join(self.workdir, f"{prefix}{n}.key")
        _write(cert_path, cert.public_bytes(serialization.Encoding.PEM))
        _write(key_path, _pem_key(key))
        return cert_path, key_path

    def issue(self, hostnames):
        return self._issue(self._ca, hostnames, "leaf")

    def untrusted_issue(self, hostnames):
        if self._rogue is None:
            self._rogue = _Authority("untrusted test CA")
        return self._issue(self._rogue, hostnames, "untrusted")
