/*
 * Builds TLS client contexts that verify the server, with an identity's own authorities and client
 * certificate when it has them. build stops at the first step that fails and returns its error
 * text; newClientTlsContext also turns exceptions into such a text. defaultClientTlsContext keeps
 * one result without identity for the whole process.
 */
#include "ws/tls_client_context.hpp"

#include "tls/authorities.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/buffer.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace engine::ws {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

ClientTlsContext build(const TlsIdentity* identity) {
  ClientTlsContext out;
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  // With AuthoritiesOnly the system's roots stay out, so only chains leading to the identity's own
  // authorities can pass.
  if (identity == nullptr || !identity->AuthoritiesOnly) {
    context->set_default_verify_paths(ec);
    if (ec) {
      out.Error = "tls: loading trusted roots: " + ec.message();
      return out;
    }
  }
  if (identity != nullptr && !identity->AuthoritiesPem.empty()) {
    // An authority that is also among the system's roots counts as added.
    Authorities authorities(identity->AuthoritiesPem);
    if (!authorities.addTo(context->native_handle())) {
      out.Error = "tls: the authorities cannot be trusted";
      return out;
    }
    out.AuthorityCount = authorities.size();
  }
  if (identity != nullptr && identity->hasCertificate()) {
    context->use_certificate_chain(asio::buffer(identity->CertificatePem), ec);
    if (ec) {
      out.Error = "tls: the client certificate cannot be used: " + ec.message();
      return out;
    }
    // Loaded after the certificate, so that OpenSSL refuses a key that does not match it.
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
  // Handed over only after every step has passed, so no error return carries a half-built context.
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
  // OpenSSL's error queue belongs to the thread; an entry left behind could be taken for a failure
  // of a later TLS operation on it.
  ERR_clear_error();
  return out;
}

ClientTlsContext defaultClientTlsContext() {
  // Loading the roots is costly: once, on first use.
  static std::once_flag once;
  // A failed first load is kept too, and later calls return the same error without trying again.
  static ClientTlsContext context;
  std::call_once(once, [] { context = newClientTlsContext(nullptr); });
  return context;
}

}  // namespace engine::ws
