#include "relay/tls_alerts.hpp"

#include <new>

#include <openssl/ssl.h>

namespace engine {

namespace {

/// Frees the note a context holds (CRYPTO_EX_free), when the context is freed.
void freeNote(void*, void* held, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<TlsAlertNote>*>(held);
}

/// The index of the note in a context's extra data, taken once per process.
int noteIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeNote);
  return index;
}

/// OpenSSL's message callback, for each message received (`writing` 0) or sent: notes a fatal
/// alert received and a TLS 1.3 CertificateRequest received (handshake messages come decrypted).
void onMessage(int writing, int version, int contentType, const void* data, std::size_t length,
               SSL*, void* note) {
  if (writing != 0 || length < 1) {
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  auto* noted = static_cast<TlsAlertNote*>(note);
  if (contentType == SSL3_RT_ALERT && length >= 2 && bytes[0] == SSL3_AL_FATAL) {
    noted->Alert = bytes[1];
  } else if (contentType == SSL3_RT_HANDSHAKE && bytes[0] == SSL3_MT_CERTIFICATE_REQUEST &&
             version == TLS1_3_VERSION) {
    noted->CertificateRequested = true;
  }
}

}  // namespace

bool noteServerAlerts(void* sslContext, std::shared_ptr<TlsAlertNote> note) noexcept {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  const int index = noteIndex();
  if (index < 0) {
    return false;
  }
  auto* held = new (std::nothrow) std::shared_ptr<TlsAlertNote>(std::move(note));
  if (held == nullptr) {
    return false;
  }
  // A context holds one note: the hook runs once per new connection, each with its own context.
  auto* earlier = static_cast<std::shared_ptr<TlsAlertNote>*>(SSL_CTX_get_ex_data(context, index));
  if (SSL_CTX_set_ex_data(context, index, held) != 1) {
    delete held;
    return false;
  }
  delete earlier;
  SSL_CTX_set_msg_callback(context, &onMessage);
  SSL_CTX_set_msg_callback_arg(context, held->get());
  return true;
}

}  // namespace engine
