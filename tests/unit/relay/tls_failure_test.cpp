/*
 * Checks how a failed TLS exchange is put into words that name the page's own settings, such as
 * "ca" or "serverName". explainTlsFailure combines the kind of failure, libcurl's text and the
 * identity in use, and optionally what the server said during the handshake. The first test relies
 * on the failure text alone; the second adds the alert and the certificate request, which can
 * settle the cause when the text is only a side effect of a closed connection.
 */
#include "relay/tls_failure.hpp"

#include <gtest/gtest.h>

namespace engine {
namespace {

// An explanation is put in front of the original text, joined by a colon, and a failure that
// cannot be explained is returned unchanged.
TEST(TlsFailure, ToldInTheWordsOfThePagesTlsRecord) {
  // The identities differ only in the fields that steer the wording: own authorities, whether they
  // are the only ones trusted, a server name, or a client certificate. The PEM texts are mere
  // beginnings, so the wording here depends on their being set, not on a certificate that can be
  // parsed.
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
  // The same failure reads differently by identity. An unknown issuer leads to one of three texts,
  // depending on whether authorities were added and whether they stand alone. A refused handshake
  // suggests a missing client certificate only if none was sent, and an "unknown ca" or
  // "certificate expired" alert is blamed on the client certificate only if one was sent.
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
    // The parentheses build a std::string first; without them this would add two plain character
    // pointers, which does not compile.
    EXPECT_EQ(told, c.Meaning == nullptr ? *c.Failure : c.Meaning + (": " + *c.Failure));
  }
}

TEST(TlsFailure, AnAlertSeenGivesOneTextWhateverLibcurlMetFirst) {
  TlsIdentity authorities;
  authorities.AuthoritiesPem = "-----BEGIN CERTIFICATE-----...";
  TlsIdentity client;
  client.CertificatePem = "-----BEGIN CERTIFICATE-----...";

  const std::string required =
      "OpenSSL SSL_read: OpenSSL/3.0.19: error:0A00045C:SSL routines::tlsv13 alert certificate "
      "required, errno 0";
  const std::string gone =
      "getpeername() failed with errno 107: Transport endpoint is not connected";
  const std::string reset = "Recv failure: Connection reset by peer";
  // Contains none of libcurl's words, so the page reads the same text whether the alert was read
  // or the connection was reset first.
  const std::string noMissing =
      "the server requires a client certificate and none was sent (\"cert\" and \"key\", or "
      "\"pkcs12\"): the server asked for one in the TLS handshake and closed the connection "
      "without it";
  struct Case {
    const char* Label;
    TlsFailureKind Kind;
    const std::string* Failure;
    const TlsIdentity* Identity;
    // Holds the number of the alert, or noTlsAlert if none was read, and then whether the server
    // asked for a client certificate.
    TlsServerSaid Said;
    std::string Told;
  };
  // Without an alert, a missing certificate is reported only when three things meet: the
  // connection was lost, the server had asked for a certificate, and none was sent. Changing any
  // one of them, as the next three rows do, returns libcurl's text. When an alert does explain the
  // failure, the text after the colon describes the alert and libcurl's text is left out. A
  // verification failure ignores the alert: with 48 and a client certificate it still speaks of
  // the server's certificate.
  const Case cases[] = {
      // The same missing certificate, however the exchange ended.
      {"alert read", TlsFailureKind::Other, &required, &authorities, {116, true}, noMissing},
      {"reset before the request",
       TlsFailureKind::ConnectionLost,
       &gone,
       &authorities,
       {116, true},
       noMissing},
      {"reset at the read",
       TlsFailureKind::ConnectionLost,
       &reset,
       &authorities,
       {116, true},
       noMissing},
      // The reset overtook the alert: the server's request for a certificate tells.
      {"reset, alert not read",
       TlsFailureKind::ConnectionLost,
       &gone,
       &authorities,
       {noTlsAlert, true},
       noMissing},
      {"reset, no certificate asked for",
       TlsFailureKind::ConnectionLost,
       &gone,
       &authorities,
       {noTlsAlert, false},
       gone},
      {"reset, a certificate was sent",
       TlsFailureKind::ConnectionLost,
       &gone,
       &client,
       {noTlsAlert, true},
       gone},
      {"another failure after the request",
       TlsFailureKind::Other,
       &gone,
       &authorities,
       {noTlsAlert, true},
       gone},
      {"refused certificate",
       TlsFailureKind::Other,
       &reset,
       &client,
       {48, true},
       "the server refused the client certificate: the server sent the TLS alert \"unknown ca\""},
      {"handshake refused",
       TlsFailureKind::Other,
       &gone,
       &authorities,
       {40, false},
       "the server refused the handshake; it may require a client certificate, and none was "
       "sent (\"cert\" and \"key\", or \"pkcs12\"): the server sent the TLS alert "
       "\"handshake failure\""},
      // Alerts that say nothing about the identity leave the text as it is.
      {"other alert", TlsFailureKind::Other, &reset, &authorities, {80, false}, reset},
      {"required, yet one was sent", TlsFailureKind::Other, &gone, &client, {116, true}, gone},
      {"no alert", TlsFailureKind::Other, &gone, &authorities, {}, gone},
      {"verification is told by libcurl's text",
       TlsFailureKind::Verification,
       &gone,
       &client,
       {48, false},
       "the server's certificate is not signed by an authority the system trusts (add its "
       "authority in \"ca\"): " +
           gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(explainTlsFailure(c.Kind, *c.Failure, *c.Identity, c.Said), c.Told);
  }
  EXPECT_EQ(tlsAlertName(116), "certificate required");
  // An alert without a name of its own falls back to its number, so the result is still usable in
  // a message.
  EXPECT_EQ(tlsAlertName(80), "alert 80");
}

}  // namespace
}  // namespace engine
