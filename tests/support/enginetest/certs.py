"""Test certificates made with the openssl CLI at test time: private authorities, server and client
certificates, encrypted keys and PKCS#12 bundles.

    ca = Authority(folder, "Test CA")
    server = ca.issue("localhost")                       # DNS:localhost, IP:127.0.0.1
    client = ca.issue("alice", client=True)
    sub = ca.intermediate("Test Sub CA")                 # a chain: ca -> sub -> leaves
    key_text = encrypted_key(client, "s3cret")
    bundle = pkcs12(client, "s3cret", chain=[sub])       # bytes
"""
import os
import subprocess


def openssl(folder, *args, stdin=None):
    """Runs the openssl CLI in `folder`; returns its standard output (bytes)."""
    done = subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True,
                          input=stdin)
    return done.stdout


def _read(path):
    with open(path) as f:
        return f.read()


class Certificate:
    """A certificate and its unencrypted key, as files and as PEM texts."""

    def __init__(self, folder, name):
        self.folder = folder
        self.name = name
        self.cert_path = os.path.join(folder, name + ".crt")
        self.key_path = os.path.join(folder, name + ".key")

    @property
    def cert_pem(self):
        return _read(self.cert_path)

    @property
    def key_pem(self):
        return _read(self.key_path)


class Authority(Certificate):
    """A certificate authority: self-signed, or signed by `parent`."""

    def __init__(self, folder, name, parent=None):
        super().__init__(folder, (parent.name + "-" if parent else "") + _file_name(name))
        self.parent = parent
        ext = _write_ext(folder, self.name, ["basicConstraints=critical,CA:TRUE",
                                             "keyUsage=critical,keyCertSign,cRLSign"])
        if parent is None:
            openssl(folder, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    self.key_path, "-out", self.cert_path, "-subj", "/CN=" + name, "-days", "2",
                    "-extensions", "v3", "-config", ext)
        else:
            parent._sign(self, name, ext)

    def issue(self, name, sans=("DNS:localhost", "IP:127.0.0.1"), client=False):
        """A leaf signed by this authority: a client certificate, or a server certificate for
        `sans`."""
        # Named after its issuer too: two authorities may each issue a "localhost".
        leaf = Certificate(self.folder, self.name + "-" + _file_name(name))
        lines = ["basicConstraints=CA:FALSE",
                 "extendedKeyUsage=" + ("clientAuth" if client else "serverAuth")]
        if not client and sans:
            lines.append("subjectAltName=" + ",".join(sans))
        self._sign(leaf, name, _write_ext(self.folder, leaf.name, lines))
        return leaf

    def intermediate(self, name):
        """An authority signed by this one."""
        return Authority(self.folder, name, parent=self)

    def _sign(self, cert, subject, ext):
        csr = os.path.join(self.folder, cert.name + ".csr")
        openssl(self.folder, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", cert.key_path,
                "-out", csr, "-subj", "/CN=" + subject)
        openssl(self.folder, "x509", "-req", "-in", csr, "-CA", self.cert_path, "-CAkey",
                self.key_path, "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                "-out", cert.cert_path, "-days", "2", "-extfile", ext, "-extensions", "v3")


def encrypted_key(cert, passphrase):
    """The certificate's key as encrypted PKCS#8 PEM (AES-256)."""
    return openssl(cert.folder, "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", cert.key_path,
                   "-passout", "pass:" + passphrase).decode()


def pkcs12(cert, passphrase, chain=()):
    """A PKCS#12 bundle of the certificate, its key and `chain` (authorities), as bytes."""
    args = ["pkcs12", "-export", "-in", cert.cert_path, "-inkey", cert.key_path,
            "-passout", "pass:" + passphrase]
    if chain:
        bundle = os.path.join(cert.folder, cert.name + ".chain.pem")
        with open(bundle, "w") as f:
            f.write("".join(c.cert_pem for c in chain))
        args += ["-certfile", bundle]
    return openssl(cert.folder, *args)


def _file_name(name):
    return "".join(c if c.isalnum() else "_" for c in name)


def _write_ext(folder, name, lines):
    path = os.path.join(folder, name + ".ext")
    with open(path, "w") as f:
        f.write("[req]\ndistinguished_name=dn\n[dn]\n[v3]\n" + "\n".join(lines) + "\n")
    return path
