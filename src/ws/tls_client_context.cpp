#include "ws/tls_client_context.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/buffer.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace engine::ws {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};

/// Adds every certificate of `pem` to the context's trust store; the number added, or -1.
int addAuthorities(asio::ssl::context& context, const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    return -1;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  int added = 0;
  for (;;) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      break;
    }
    // The same authority twice (also in the system roots) is not a fault.
    if (X509_STORE_add_cert(store, cert.get()) != 1 &&
        ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
      return -1;
    }
    ++added;
  }
  ERR_clear_error();  // the read past the last block leaves "no start line"
  return added;
}

ClientTlsContext build(const TlsIdentity* identity) {
  ClientTlsContext out;
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  if (identity == nullptr || !identity->AuthoritiesOnly) {
    context->set_default_verify_paths(ec);
    if (ec) {
      out.Error = "tls: loading trusted roots: " + ec.message();
      return out;
    }
  }
  if (identity != nullptr && !identity->AuthoritiesPem.empty()) {
    int added = addAuthorities(*context, identity->AuthoritiesPem);
    if (added < 0) {
      out.Error = "tls: the authorities cannot be trusted";
      return out;
    }
    out.AuthorityCount = static_cast<std::size_t>(added);
  }
  if (identity != nullptr && identity->hasCertificate()) {
    context->use_certificate_chain(asio::buffer(identity->CertificatePem), ec);
    if (ec) {
      out.Error = "tls: the client certificate cannot be used: " + ec.message();
      return out;
    }
    context->use_private_key(asio::buffer(identity->KeyPem), asio::ssl::context::pem, ec);
    if (ec) {
      out.Error = "tls: the client certificate's key cannot be used";
      return out;
    }
  }
  context->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  // Idle tunnels should not keep OpenSSL's record buffers.
  SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  out.Context = std::move(context);
  return out;
}

}  // namespace

ClientTlsContext newClientTlsContext(const TlsIdentity* identity) {
  ClientTlsContext out;
  try {
    out = build(identity);
  } catch (const std::exception& e) {
    out = ClientTlsContext{};
    out.Error = std::string("tls: ") + e.what();
  }
  ERR_clear_error();
  return out;
}

ClientTlsContext defaultClientTlsContext() {
  // Loading the roots is costly: once, on first use.
  static std::once_flag once;
  static ClientTlsContext context;
  std::call_once(once, [] { context = newClientTlsContext(nullptr); });
  return context;
}

}  // namespace engine::ws
