#include "relay/certificate_facts.hpp"

#include <array>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace engine {

namespace {

template <class T, void (*Free)(T*)>
struct OpenSSLFree {
  void operator()(T* p) const noexcept { Free(p); }
};

using BioPtr = std::unique_ptr<BIO, OpenSSLFree<BIO, BIO_free_all>>;
using StorePtr = std::unique_ptr<X509_STORE, OpenSSLFree<X509_STORE, X509_STORE_free>>;
using StoreContextPtr =
    std::unique_ptr<X509_STORE_CTX, OpenSSLFree<X509_STORE_CTX, X509_STORE_CTX_free>>;

void freeGeneralNames(GENERAL_NAMES* names) {
  GENERAL_NAMES_free(names);
}
using GeneralNamesPtr =
    std::unique_ptr<GENERAL_NAMES, OpenSSLFree<GENERAL_NAMES, freeGeneralNames>>;

std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || name == nullptr) {
    return {};
  }
  // RFC 2253 order and escaping, but UTF-8 text kept as it is rather than as \XX escapes.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string timeText(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
    return {};
  }
  std::array<char, 32> text{};
  const std::size_t size = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return {text.data(), size};
}

std::string ipText(const ASN1_OCTET_STRING* address) {
  const int length = ASN1_STRING_length(address);
  const unsigned char* bytes = ASN1_STRING_get0_data(address);
  const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : AF_UNSPEC;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (family == AF_UNSPEC || inet_ntop(family, bytes, text.data(), text.size()) == nullptr) {
    return {};
  }
  return text.data();
}

void readAlternativeNames(X509* certificate, CertificateFacts& out) {
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) {
    return;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      out.DNSNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (name->type == GEN_IPADD) {
      if (std::string ip = ipText(name->d.iPAddress); !ip.empty()) {
        out.IPAddresses.push_back(std::move(ip));
      }
    }
  }
}

std::string fingerprint(const X509* certificate) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (X509_digest(certificate, EVP_sha256(), digest.data(), &size) != 1) {
    return {};
  }
  constexpr std::string_view hexDigits = "0123456789ABCDEF";
  std::string out;
  out.reserve(std::size_t{size} * 3);
  for (unsigned int i = 0; i < size; ++i) {
    if (i > 0) {
      out.push_back(':');
    }
    out.push_back(hexDigits[digest[i] >> 4]);
    out.push_back(hexDigits[digest[i] & 0x0f]);
  }
  return out;
}

StorePtr loadTrustStore(const TrustPaths& trust) {
  StorePtr store(X509_STORE_new());
  if (!store) {
    return store;
  }
  if (trust.CAFile.empty() && trust.CAPath.empty()) {
    X509_STORE_set_default_paths(store.get());
    return store;
  }
  // A file or folder that cannot be read leaves the store without those roots: the check then
  // fails as a verifying transfer would.
  if (!trust.CAFile.empty()) {
    X509_STORE_load_file(store.get(), trust.CAFile.c_str());
  }
  if (!trust.CAPath.empty()) {
    X509_STORE_load_path(store.get(), trust.CAPath.c_str());
  }
  return store;
}

/// The store for `trust`, loaded once per process: reading the system's roots takes milliseconds,
/// which every check on the event loop would otherwise pay. The trust paths come from the
/// environment at start-up, so there are one or two of them. A store is safe to verify with from
/// several threads at once. The stores live as long as the process: freeing them at exit could
/// come after OpenSSL's own clean-up.
X509_STORE* trustStore(const TrustPaths& trust) {
  static std::mutex mutex;
  static auto* stores = new std::map<std::pair<std::string, std::string>, X509_STORE*>();
  std::lock_guard lock(mutex);
  auto key = std::make_pair(trust.CAFile, trust.CAPath);
  auto found = stores->find(key);
  if (found != stores->end()) {
    return found->second;
  }
  X509_STORE* store = loadTrustStore(trust).release();
  if (store != nullptr) {
    stores->emplace(std::move(key), store);
  }
  return store;
}

}  // namespace

CertificateFacts certificateFacts(X509* certificate) {
  CertificateFacts out;
  out.Subject = nameText(X509_get_subject_name(certificate));
  out.Issuer = nameText(X509_get_issuer_name(certificate));
  out.NotBefore = timeText(X509_get0_notBefore(certificate));
  out.NotAfter = timeText(X509_get0_notAfter(certificate));
  readAlternativeNames(certificate, out);
  out.SHA256 = fingerprint(certificate);
  return out;
}

std::optional<std::string> chainCheckFailure(X509* leaf, STACK_OF(X509) * chain,
                                             const TrustPaths& trust, std::string_view host,
                                             bool hostIsIP) {
  // A request with its own authorities gets a store of its own: the shared ones stay as loaded.
  StorePtr own;
  if (trust.Extra != nullptr) {
    own = trust.ExtraOnly ? StorePtr(X509_STORE_new()) : loadTrustStore(trust);
    if (own && !trust.Extra->addToStore(own.get())) {
      own.reset();
    }
  }
  X509_STORE* store = trust.Extra != nullptr ? own.get() : trustStore(trust);
  StoreContextPtr context(X509_STORE_CTX_new());
  if (store == nullptr || !context || X509_STORE_CTX_init(context.get(), store, leaf, chain) != 1) {
    return "the check could not be set up (out of memory)";
  }
  // The settings of a TLS client checking a server: purpose, trust and depth.
  X509_STORE_CTX_set_default(context.get(), "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  const std::string name(host);
  const int named = hostIsIP ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (named != 1) {
    return "the host " + name + " cannot be checked against a certificate";
  }
  if (X509_verify_cert(context.get()) == 1) {
    return std::nullopt;
  }
  return std::string(X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
}

}  // namespace engine
