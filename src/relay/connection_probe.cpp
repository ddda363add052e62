/*
 * Asks libcurl, and OpenSSL beneath it, about the connection of a transfer and copies the answers
 * into a ConnectionFacts. probeConnection fills the plain fields through infoText and infoLong,
 * then asks sessionOf for the TLS session; without one, ALPN and TLS stay absent. tlsFacts reads
 * that session and, when verification was off, also runs the check the transfer skipped. The
 * record holds its own copies of the texts, so it can be kept after the handle is gone.
 */
#include "relay/connection_probe.hpp"

#include "http/target_url.hpp"

#include <curl/curl.h>

#include <openssl/ssl.h>

namespace engine {

namespace {

std::string httpVersionText(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "1.0";
    case CURL_HTTP_VERSION_1_1:
      return "1.1";
    case CURL_HTTP_VERSION_2_0:
      return "2";
    case CURL_HTTP_VERSION_3:
      return "3";
    // A failed query reaches this too, since infoLong then gives 0: the version is reported as an
    // empty text.
    default:
      return {};
  }
}

std::string infoText(CURL* easy, CURLINFO what) {
  char* text = nullptr;
  if (curl_easy_getinfo(easy, what, &text) != CURLE_OK || text == nullptr) {
    return {};
  }
  return text;
}

std::int64_t infoLong(CURL* easy, CURLINFO what) {
  // libcurl writes a long through this pointer, so the variable must be one even where long has 32
  // bits; the return widens it.
  long value = 0;
  if (curl_easy_getinfo(easy, what, &value) != CURLE_OK) {
    return 0;
  }
  return value;
}

/// The OpenSSL session of the connection, null for plain HTTP.
SSL* sessionOf(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  // `internals` is an SSL only under the OpenSSL backend, so the cast below depends on this test.
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL) {
    return nullptr;
  }
  return static_cast<SSL*>(info->internals);
}

TLSFacts tlsFacts(SSL* ssl, const ProbeSettings& settings) {
  TLSFacts tls;
  tls.Version = SSL_get_version(ssl);
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl); cipher != nullptr) {
    tls.Cipher = SSL_CIPHER_get_name(cipher);
  }
  tls.SessionResumed = SSL_session_reused(ssl) == 1;
  // The chain as sent, the peer's own certificate first. A resumed session carries only the
  // peer's own certificate.
  X509* leaf = SSL_get0_peer_certificate(ssl);
  // The session owns both the chain and the leaf; neither is freed here.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (chain != nullptr) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      tls.Certificates.push_back(certificateFacts(sk_X509_value(chain, i)));
    }
  } else if (leaf != nullptr) {
    tls.Certificates.push_back(certificateFacts(leaf));
  }
  tls.Verified = !settings.SkipVerify;
  if (settings.SkipVerify) {
    if (leaf == nullptr) {
      tls.VerifyError = "the peer sent no certificate";
    } else {
      ParsedURL target = parseTargetURL(settings.URL);
      // Nothing comes back when the check passes, so Verified false with no VerifyError means the
      // certificate would have been accepted.
      tls.VerifyError =
          chainCheckFailure(leaf, chain, settings.Trust, target.Host, target.HostIsIP);
    }
  }
  return tls;
}

}  // namespace

std::shared_ptr<const ConnectionFacts> probeConnection(void* handle,
                                                       const ProbeSettings& settings) {
  auto* easy = static_cast<CURL*>(handle);
  auto facts = std::make_shared<ConnectionFacts>();
  facts->HTTPVersion = httpVersionText(static_cast<long>(infoLong(easy, CURLINFO_HTTP_VERSION)));
  facts->RemoteAddress = infoText(easy, CURLINFO_PRIMARY_IP);
  facts->RemotePort = infoLong(easy, CURLINFO_PRIMARY_PORT);
  facts->LocalAddress = infoText(easy, CURLINFO_LOCAL_IP);
  facts->LocalPort = infoLong(easy, CURLINFO_LOCAL_PORT);
  facts->Reused = infoLong(easy, CURLINFO_NUM_CONNECTS) == 0;
  if (SSL* ssl = sessionOf(easy); ssl != nullptr) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &length);
    if (protocol != nullptr && length > 0) {
      // The protocol name has no terminating NUL; its length must be passed along.
      facts->ALPN = std::string(reinterpret_cast<const char*>(protocol), length);
    }
    facts->TLS = tlsFacts(ssl, settings);
  }
  return facts;
}

}  // namespace engine
