/*
 * Turns the TLS texts a page sends into one checked identity of plain PEM texts plus a hash that
 * names it. readTlsMaterial rejects bad combinations first, then parses the authorities, then the
 * client certificate and key from either PEM or PKCS#12, and hashes the result last. Parsed
 * objects are written out again as PEM, so consumers see one form whatever was sent. The first
 * fault ends the reading and travels back as text. OpenSSL's per-thread error queue is shared
 * state here: it must be empty at the start, because the certificate reader draws conclusions from
 * it.
 */
#include "tls/material.hpp"

#include "base/base64.hpp"

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace engine {

namespace {

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct Pkcs12Free {
  void operator()(PKCS12* bundle) const noexcept { PKCS12_free(bundle); }
};
// Frees the certificates along with the stack; freeing the stack alone would leak its elements.
struct StackFree {
  void operator()(STACK_OF(X509) * certs) const noexcept { sk_X509_pop_free(certs, X509_free); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

/// Clears OpenSSL's error queue of this thread when it goes: a fault left there would be taken
/// for the fault of the next TLS call on the same thread (libcurl's, Asio's).
struct ErrorQueueReset {
  // Clearing on entry matters too: readCertificates would take a fault left by earlier work for a
  // broken certificate.
  ErrorQueueReset() { ERR_clear_error(); }
  ~ErrorQueueReset() { ERR_clear_error(); }
  ErrorQueueReset(const ErrorQueueReset&) = delete;
  ErrorQueueReset& operator=(const ErrorQueueReset&) = delete;
};

// The BIO reads the text in place without copying it, so the text must outlive the BIO.
Bio readOnly(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

/// The bytes written to `bio`, which is then wiped when it is secure memory.
std::string drained(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before the caller
  // frees it.
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

/// Room for "tls \"member\": ..." texts.
std::string fault(std::string_view member, std::string_view what) {
  std::string text = "tls \"";
  text += member;
  text += "\": ";
  text += what;
  return text;
}

/// Does `text` hold only PEM blocks and blanks? PEM readers skip any text between blocks, and a
/// page that pasted a certificate's printout or a key into "ca" should hear of it.
bool onlyPemBlocks(std::string_view text, std::string_view label) {
  // The label must match exactly, so a text that mixes two kinds of block fails. Blank text
  // passes; callers find out afterwards that nothing was read.
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  std::size_t at = 0;
  for (;;) {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) {
      ++at;
    }
    if (at == text.size()) {
      return true;
    }
    if (text.substr(at, begin.size()) != begin) {
      return false;
    }
    // What lies between the markers is not looked at here; the PEM reader judges it later.
    std::size_t close = text.find(end, at + begin.size());
    if (close == std::string_view::npos) {
      return false;
    }
    at = close + end.size();
  }
}

/// Reads every certificate of a PEM text. Empty with `error` set when one does not parse or when
/// there is none.
std::vector<Cert> readCertificates(std::string_view member, std::string_view text,
                                   std::string& error) {
  std::vector<Cert> certs;
  if (!onlyPemBlocks(text, "CERTIFICATE")) {
    error =
        fault(member, "must hold PEM certificates (\"-----BEGIN CERTIFICATE-----\" blocks) only");
    return {};
  }
  Bio bio = readOnly(text);
  for (;;) {
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      break;
    }
    certs.push_back(std::move(cert));
  }
  // The reader returns null both at the end of the text and at a broken block; only the last
  // queued error tells them apart. If the third block is broken, two certificates are held and the
  // message names certificate 3.
  unsigned long last = ERR_peek_last_error();
  bool atEnd = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (last != 0 && !atEnd) {
    error = fault(member, "certificate " + std::to_string(certs.size() + 1) + " is not valid PEM");
    return {};
  }
  if (certs.empty()) {
    error = fault(member, "holds no certificate");
  }
  return certs;
}

/// Appends the PEM text of each certificate.
bool appendPem(std::string& out, X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return false;
  }
  out += drained(bio.get());
  return true;
}

/// The key as unencrypted PKCS#8 PEM, written to memory that is wiped when freed.
bool keyPem(EVP_PKEY* key, std::string& out) {
  // Passing no cipher below is what makes the written key unencrypted, hence the secure memory for
  // this buffer.
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return false;
  }
  out = drained(bio.get());
  return true;
}

// Carries the passphrase into OpenSSL's callback and brings back whether it was asked for, which
// separates an encrypted key from a malformed one.
struct PassphraseUse {
  const std::string* Passphrase = nullptr;
  bool Asked = false;
};

/// OpenSSL's question for the passphrase of an encrypted key.
int answerPassphrase(char* buffer, int size, int /*writing*/, void* user) {
  auto* use = static_cast<PassphraseUse*>(user);
  use->Asked = true;
  const std::string& passphrase = *use->Passphrase;
  // An overlong passphrase is refused rather than cut short, and -1 makes the key reading fail.
  // The copied bytes need no terminator, since the length is returned.
  if (passphrase.empty() || passphrase.size() > static_cast<std::size_t>(size)) {
    return -1;
  }
  std::memcpy(buffer, passphrase.data(), passphrase.size());
  return static_cast<int>(passphrase.size());
}

/// Reads "cert" and "key" into the identity.
std::string readPemIdentity(const TlsMaterial& material, TlsIdentity& identity) {
  std::string error;
  std::vector<Cert> certs = readCertificates("cert", material.Cert, error);
  // No error means at least one certificate was read, which the call to front() below relies on.
  if (!error.empty()) {
    return error;
  }
  // Each call allows a single label, so the key text must consist of blocks of one of these four
  // kinds.
  if (!onlyPemBlocks(material.Key, "PRIVATE KEY") &&
      !onlyPemBlocks(material.Key, "ENCRYPTED PRIVATE KEY") &&
      !onlyPemBlocks(material.Key, "RSA PRIVATE KEY") &&
      !onlyPemBlocks(material.Key, "EC PRIVATE KEY")) {
    return fault("key", "must hold one PEM private key only");
  }
  Bio bio = readOnly(material.Key);
  PassphraseUse use{&material.Passphrase};
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, answerPassphrase, &use));
  if (!key) {
    if (use.Asked) {
      return material.Passphrase.empty() ? fault("key", "is encrypted: send its \"passphrase\"")
                                         : fault("key", "cannot be decrypted: wrong passphrase");
    }
    return fault("key", "is not a valid PEM private key");
  }
  // Only the first certificate is compared with the key, so a text that puts an issuer before the
  // client certificate is refused.
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    return "tls: \"key\" does not belong to the certificate in \"cert\"";
  }
  for (const Cert& cert : certs) {
    if (!appendPem(identity.CertificatePem, cert.get())) {
      return fault("cert", "cannot be written as PEM");
    }
  }
  if (!keyPem(key.get(), identity.KeyPem)) {
    return fault("key", "cannot be written as PEM");
  }
  return {};
}

/// Reads "pkcs12" into the identity.
std::string readPkcs12Identity(const TlsMaterial& material, TlsIdentity& identity) {
  std::optional<std::string> der = base64Decode(material.Pkcs12);
  if (!der) {
    return fault("pkcs12", "is not valid base64");
  }
  // d2i_PKCS12 moves this pointer forward as it parses, so the wipe below goes through der
  // instead.
  const auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<PKCS12, Pkcs12Free> bundle(
      d2i_PKCS12(nullptr, &bytes, static_cast<long>(der->size())));
  // The parsed bundle has its own copy of the data, so the decoded bytes are wiped at once, even
  // when parsing failed.
  OPENSSL_cleanse(der->data(), der->size());
  if (!bundle) {
    return fault("pkcs12", "is not a PKCS#12 bundle");
  }
  // A bundle made without a passphrase is protected by an empty one, or by none at all.
  const char* pass = material.Passphrase.c_str();
  int passLength = static_cast<int>(material.Passphrase.size());
  // PKCS#12 encodes an empty passphrase differently from an absent one, so when none was sent both
  // forms are tried. A bundle without a MAC skips this check and goes straight to parsing.
  if (PKCS12_mac_present(bundle.get()) == 1 &&
      PKCS12_verify_mac(bundle.get(), pass, passLength) != 1) {
    if (!material.Passphrase.empty() || PKCS12_verify_mac(bundle.get(), nullptr, 0) != 1) {
      return material.Passphrase.empty() ? fault("pkcs12", "is protected: send its \"passphrase\"")
                                         : fault("pkcs12", "cannot be opened: wrong passphrase");
    }
    // The null form matched, so parsing must use it as well.
    pass = nullptr;
  }
  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  STACK_OF(X509)* rawChain = nullptr;
  if (PKCS12_parse(bundle.get(), pass, &rawKey, &rawCert, &rawChain) != 1) {
    return fault("pkcs12", "cannot be read (an algorithm this engine does not support?)");
  }
  // Ownership is taken before any check, so every return below frees all three objects.
  Key key(rawKey);
  Cert cert(rawCert);
  std::unique_ptr<STACK_OF(X509), StackFree> chain(rawChain);
  // Parsing also succeeds for a bundle that lacks a key or a certificate, and leaves that pointer
  // null.
  if (!key || !cert) {
    return fault("pkcs12", "must hold a certificate and its private key");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return fault("pkcs12", "holds a key that does not belong to its certificate");
  }
  // The client's own certificate goes first and the chain after it, the order CertificatePem
  // promises. The chain is null when the bundle has no further certificates, and one failed write
  // keeps the flag false.
  bool written = appendPem(identity.CertificatePem, cert.get());
  for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
    written = written && appendPem(identity.CertificatePem, sk_X509_value(chain.get(), i));
  }
  if (!written || !keyPem(key.get(), identity.KeyPem)) {
    return fault("pkcs12", "cannot be written as PEM");
  }
  return {};
}

// Checks length and characters only. The colon admits IPv6 addresses such as "::1", while "[::1]"
// fails on its brackets.
bool validServerName(std::string_view name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

/// SHA-256 of the identity's parts, each preceded by its length, as lower-case hex.
std::string poolKeyOf(const TlsIdentity& identity) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  auto add = [&](std::string_view part) {
    // The length prefix keeps neighbouring parts from running together: "ab" and "c" hash as
    // "2:ab1:c", but "a" and "bc" as "1:a2:bc".
    std::string length = std::to_string(part.size()) + ":";
    EVP_DigestUpdate(digest.get(), length.data(), length.size());
    EVP_DigestUpdate(digest.get(), part.data(), part.size());
  };
  add(identity.AuthoritiesPem);
  add(identity.AuthoritiesOnly ? "1" : "0");
  add(identity.CertificatePem);
  add(identity.KeyPem);
  add(identity.ServerName);
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &size);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of the byte comes first: 0xaf gives 'a', then 'f'. The 32 bytes of SHA-256
    // make 64 digits.
    hex += digits[sum[i] >> 4];
    hex += digits[sum[i] & 0xf];
  }
  return hex;
}

}  // namespace

TlsIdentity::~TlsIdentity() {
  // Each copy of an identity wipes its own key text. OPENSSL_cleanse is used because a compiler
  // may drop a plain memset on memory about to be freed.
  if (!KeyPem.empty()) {
    OPENSSL_cleanse(KeyPem.data(), KeyPem.size());
  }
}

TlsReading readTlsMaterial(const TlsMaterial& material) {
  ErrorQueueReset queue;
  TlsReading out;
  // An alias into the result: the helpers fill it directly, so a failure can leave it partly
  // written.
  TlsIdentity& identity = out.Identity;
  if (!material.Pkcs12.empty() && (!material.Cert.empty() || !material.Key.empty())) {
    out.Error = "tls: send \"pkcs12\" or \"cert\" with \"key\", not both";
    return out;
  }
  // True when exactly one of the two is present; both absent is fine and means no PEM client
  // certificate.
  if (material.Cert.empty() != material.Key.empty()) {
    out.Error = material.Cert.empty() ? "tls: \"key\" needs its certificate in \"cert\""
                                      : "tls: \"cert\" needs its private key in \"key\"";
    return out;
  }
  // Without this check the identity would trust no authority at all.
  if (material.CaOnly && material.CA.empty()) {
    out.Error = "tls: \"caOnly\" needs the authorities to trust in \"ca\"";
    return out;
  }
  if (!material.ServerName.empty() && !validServerName(material.ServerName)) {
    out.Error = fault("serverName", "is not a host name");
    return out;
  }
  if (!material.CA.empty()) {
    std::vector<Cert> authorities = readCertificates("ca", material.CA, out.Error);
    for (const Cert& cert : authorities) {
      if (!appendPem(identity.AuthoritiesPem, cert.get())) {
        out.Error = fault("ca", "cannot be written as PEM");
      }
    }
    // Catches both a parsing fault from readCertificates and a failed write in the loop.
    if (!out.Error.empty()) {
      return out;
    }
  }
  identity.AuthoritiesOnly = material.CaOnly;
  identity.ServerName = material.ServerName;
  // At most one branch runs, because the combination check above refused "pkcs12" beside "cert" or
  // "key".
  if (!material.Cert.empty()) {
    out.Error = readPemIdentity(material, identity);
  } else if (!material.Pkcs12.empty()) {
    out.Error = readPkcs12Identity(material, identity);
  }
  if (!out.Error.empty()) {
    // The certificate may already be written when its key fails, so the half-filled identity is
    // dropped.
    out.Identity = TlsIdentity();
    return out;
  }
  // KeyPem and AuthoritiesOnly need no test: a key comes only with a certificate, and "caOnly"
  // only with "ca". A lone passphrase therefore counts as changing nothing.
  bool changesNothing = identity.AuthoritiesPem.empty() && identity.CertificatePem.empty() &&
                        identity.ServerName.empty();
  if (!changesNothing) {
    // Must come after every other member is set, since the hash covers them all. The passphrase is
    // not part of it, so the same key sent encrypted or plain yields the same PoolKey.
    identity.PoolKey = poolKeyOf(identity);
  }
  return out;
}

}  // namespace engine
