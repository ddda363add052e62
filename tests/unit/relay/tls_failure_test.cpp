#include "relay/tls_failure.hpp"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(TlsFailure, ToldInTheWordsOfThePagesTlsRecord) {
  TlsIdentity none;
  TlsIdentity authorities;
  authorities.AuthoritiesPem = "-----BEGIN CERTIFICATE-----...";
  TlsIdentity authoritiesOnly = authorities;
  authoritiesOnly.AuthoritiesOnly = true;
  TlsIdentity named;
  named.ServerName = "api.internal";
  TlsIdentity client;
  client.CertificatePem = "-----BEGIN CERTIFICATE-----...";

  const std::string unknownIssuer =
      "SSL certificate problem: unable to get local issuer certificate";
  const std::string wrongName =
      "SSL: no alternative certificate subject name matches target host name 'api.internal'";
  const std::string required =
      "OpenSSL SSL_read: OpenSSL/3.0.19: error:0A00045C:SSL routines::tlsv13 alert certificate "
      "required, errno 0";
  const std::string handshake =
      "OpenSSL/3.0.19: error:0A000410:SSL routines::sslv3 alert handshake failure";
  const std::string unknownCA =
      "OpenSSL SSL_read: OpenSSL/3.0.19: error:0A000418:SSL routines::tlsv1 alert unknown ca, "
      "errno 0";
  const std::string expired = "error:0A000415:SSL routines::sslv3 alert certificate expired";
  const std::string refused =
      "Failed to connect to 10.0.0.5 port 443 after 0 ms: Couldn't "
      "connect to server";
  struct Case {
    const char* Label;
    TlsFailureKind Kind;
    const std::string* Failure;
    const TlsIdentity* Identity;
    const char* Meaning;  // nullptr: the failure unchanged
  };
  const Case cases[] = {
      {"system trust", TlsFailureKind::Verification, &unknownIssuer, &client,
       "the server's certificate is not signed by an authority the system trusts (add its "
       "authority in \"ca\")"},
      {"added authorities", TlsFailureKind::Verification, &unknownIssuer, &authorities,
       "the server's certificate is not signed by an authority in \"ca\" or one the system "
       "trusts"},
      {"authorities alone", TlsFailureKind::Verification, &unknownIssuer, &authoritiesOnly,
       "the server's certificate is not signed by an authority in \"ca\" (with \"caOnly\", the "
       "only ones trusted)"},
      {"server name", TlsFailureKind::Verification, &wrongName, &named,
       "the server's certificate is not for the \"serverName\" api.internal"},
      {"URL's host", TlsFailureKind::Verification, &wrongName, &authorities,
       "the server's certificate is not for the URL's host (\"serverName\" names another name to "
       "verify)"},
      {"certificate required", TlsFailureKind::Other, &required, &authorities,
       "the server requires a client certificate and none was sent (\"cert\" and \"key\", or "
       "\"pkcs12\")"},
      {"handshake refused without one", TlsFailureKind::Other, &handshake, &none,
       "the server refused the handshake; it may require a client certificate, and none was "
       "sent (\"cert\" and \"key\", or \"pkcs12\")"},
      {"handshake refused with one", TlsFailureKind::Other, &handshake, &client, nullptr},
      {"unknown authority", TlsFailureKind::Other, &unknownCA, &client,
       "the server refused the client certificate"},
      {"expired", TlsFailureKind::Other, &expired, &client,
       "the server refused the client certificate"},
      {"unknown authority, no certificate sent", TlsFailureKind::Other, &unknownCA, &none, nullptr},
      {"not about TLS", TlsFailureKind::Other, &refused, &client, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    std::string told = explainTlsFailure(c.Kind, *c.Failure, *c.Identity);
    EXPECT_EQ(told, c.Meaning == nullptr ? *c.Failure : c.Meaning + (": " + *c.Failure));
  }
}

}  // namespace
}  // namespace engine
