/*
 * Checks what is read from a TLS certificate for display, and the reason given when a client that
 * verifies would refuse its chain. Fixed certificates in PEM form are parsed with OpenSSL and
 * handed to certificateFacts or chainCheckFailure. For the chain checks a fixture writes a roots
 * file to a temporary folder, and each row then combines a leaf, the certificates sent with it, a
 * trust setting and a host. The certificates stay owned by the test throughout; the code under
 * test is given bare pointers.
 */
#include "relay/certificate_facts.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/pem.h>

namespace engine {
namespace {

// Made with the openssl CLI (EC P-256 keys): a root, an intermediate under it and a leaf under
// that; a leaf under the root itself, the same leaf expired (2020-2021), a second self-signed
// root and a leaf under it, and a certificate with a UTF-8 subject needing RFC 2253 escapes. The
// expected values below are what `openssl x509 -subject -issuer -dates -fingerprint -sha256
// -nameopt RFC2253,-esc_msb -ext subjectAltName` prints for them.
constexpr std::string_view rootPem = R"(-----BEGIN CERTIFICATE-----
MIIBkTCCATegAwIBAgIUGNkgOrdvxkxFVfPagp6YqMrZNXAwCgYIKoZIzj0EAwIw
FTETMBEGA1UEAwwKRmFjdHMgUm9vdDAgFw0yNjEyMTYxMzMxMTlaGA8yMDgxMDkx
ODEzMzExOVowFTETMBEGA1UEAwwKRmFjdHMgUm9vdDBZMBMGByqGSM49AgEGCCqG
SM49AwEHA0IABMgQnb4BFgQ4YjWpXcG/XXblM3AkzgeZ+kG+DlJvox98N5SLnfNU
YEbE1E8feVJeNhFnpcwz85OkS77nM0pY4nKjYzBhMB0GA1UdDgQWBBSP0mtI28CY
GQrj/gekQSJwXE6f3jAfBgNVHSMEGDAWgBSP0mtI28CYGQrj/gekQSJwXE6f3jAP
BgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwICBDAKBggqhkjOPQQDAgNIADBF
AiEA6rRiVmB/MX7biKF4bkI2LJcEakwbUwgPhxPch58BKHICIBbZ/tlZgYvOZsDC
FUBh4a1mlolhs/x/GA/e9+3g7vJb
-----END CERTIFICATE-----
)";

// Not in the roots file, so a chain that needs it holds only if the peer sends it along.
constexpr std::string_view interPem = R"(-----BEGIN CERTIFICATE-----
MIIBhzCCAS2gAwIBAgICEAAwCgYIKoZIzj0EAwIwFTETMBEGA1UEAwwKRmFjdHMg
Um9vdDAgFw0yNTAxMDEwMDAwMDBaGA8yMDYwMDEwMTAwMDAwMFowHTEbMBkGA1UE
AwwSRmFjdHMgSW50ZXJtZWRpYXRlMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE
gq2sOEj72TMyy3T1RqXt+vhmketzRyEntpu6EnO3+/msqAi3GhfkBiOgvdGUvR21
1FLzrhxdGFLMr+1qPQn+hqNjMGEwDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8E
BAMCAgQwHQYDVR0OBBYEFDVdL8meBUhP7gWYuCChZEn1ggKPMB8GA1UdIwQYMBaA
FI/Sa0jbwJgZCuP+B6RBInBcTp/eMAoGCCqGSM49BAMCA0gAMEUCIQDn7zF8MIDN
Bx3uDpxi5+dA942sjTv+aEPXTxaOCkZgPwIgdvBqOjzNby2Q/tBCZ3aSRfptt8yZ
CIZd2QYk4KkUMg0=
-----END CERTIFICATE-----
)";

// Names the intermediate as its issuer, which makes it the one leaf here that does not chain
// straight to a root.
constexpr std::string_view leafPem = R"(-----BEGIN CERTIFICATE-----
MIIBujCCAV+gAwIBAgICEAEwCgYIKoZIzj0EAwIwHTEbMBkGA1UEAwwSRmFjdHMg
SW50ZXJtZWRpYXRlMCAXDTI1MDEwMTAwMDAwMFoYDzIwNjAwMTAxMDAwMDAwWjAp
MRIwEAYDVQQDDAlsb2NhbGhvc3QxEzARBgNVBAoMClJlbGF5IFRlc3QwWTATBgcq
hkjOPQIBBggqhkjOPQMBBwNCAASo23XDRiSKRLXbxAJbNfVMefuGHHwR4PdzfytP
StoOqZ8qII190F0NVvQyi6c3LDGg444iMUh71vJb8ECKh+zZo4GAMH4wPAYDVR0R
BDUwM4IJbG9jYWxob3N0gg4qLmV4YW1wbGUudGVzdIcEfwAAAYcQAAAAAAAAAAAA
AAAAAAAAATAdBgNVHQ4EFgQUKqtGqs0HW+6HoLCUzE/seCFtyBswHwYDVR0jBBgw
FoAUNV0vyZ4FSE/uBZi4IKFkSfWCAo8wCgYIKoZIzj0EAwIDSQAwRgIhAKLGRM2i
qtVzoA6+P3R0qNU4SlK9ziJ2bEqD5BpOfTjgAiEA9GFZDBY+1+WO2SSy8QKvGIlm
hb0OqjgisLH5moceuEs=
-----END CERTIFICATE-----
)";

// Needs no intermediate, so the rows for wrong names, addresses and trust settings use it: nothing
// else about its chain can be the reason for the failure.
constexpr std::string_view directPem = R"(-----BEGIN CERTIFICATE-----
MIIBnDCCAUKgAwIBAgICEAIwCgYIKoZIzj0EAwIwFTETMBEGA1UEAwwKRmFjdHMg
Um9vdDAgFw0yNTAxMDEwMDAwMDBaGA8yMDYwMDEwMTAwMDAwMFowFDESMBAGA1UE
AwwJbG9jYWxob3N0MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE/HhaylmTkPEZ
kTnTqX7Ci8wnsKASwj4wjcujlYNvHFnnldFu21RRw3uuYcv/KnI00r5GcLTH1GrI
dvwgQcK+1aOBgDB+MDwGA1UdEQQ1MDOCCWxvY2FsaG9zdIIOKi5leGFtcGxlLnRl
c3SHBH8AAAGHEAAAAAAAAAAAAAAAAAAAAAEwHQYDVR0OBBYEFEnqX3AhExc8eLE2
rVaDbyHDDBW1MB8GA1UdIwQYMBaAFI/Sa0jbwJgZCuP+B6RBInBcTp/eMAoGCCqG
SM49BAMCA0gAMEUCIEBfPUbZ3O+Ytx80poXnFTyaSqNdXamCPwKL/EsFEEDLAiEA
0DV/J4LCDYF5ObRoH9AWce2a8IFSO9YXChdVi6mpZjk=
-----END CERTIFICATE-----
)";

// Its names and issuer match a trusted setup, so the date is the one thing left to refuse.
constexpr std::string_view expiredPem = R"(-----BEGIN CERTIFICATE-----
MIIBmjCCAUCgAwIBAgICEAMwCgYIKoZIzj0EAwIwFTETMBEGA1UEAwwKRmFjdHMg
Um9vdDAeFw0yMDAxMDEwMDAwMDBaFw0yMTAxMDEwMDAwMDBaMBQxEjAQBgNVBAMM
CWxvY2FsaG9zdDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABN9FhydjXXlrA67r
nAOBA6afq2wlMlPItUyBjPKmO3am4WVp6KE218dJ8A4AYof62LwrqZ+B4EuENdxs
COFSvm6jgYAwfjA8BgNVHREENTAzgglsb2NhbGhvc3SCDiouZXhhbXBsZS50ZXN0
hwR/AAABhxAAAAAAAAAAAAAAAAAAAAABMB0GA1UdDgQWBBQAybSGn2VbVbU5jAGv
iGZdsI47kzAfBgNVHSMEGDAWgBSP0mtI28CYGQrj/gekQSJwXE6f3jAKBggqhkjO
PQQDAgNIADBFAiBFshMAqTQyQYY0EmKKxmsap4Ajnt/h3xcJnwIR/ZJFjAIhAKKk
Xtt4QhyNOtU0dMVla/WFdJAI6hDz6Mc+O8M8y2U9
-----END CERTIFICATE-----
)";

// Its own issuer and absent from the roots file, which gives "self-signed certificate" rather than
// a missing issuer.
constexpr std::string_view otherPem = R"(-----BEGIN CERTIFICATE-----
MIIBkTCCATegAwIBAgIUGkfyoIFZ0NV+TbOSPgOAyZtFVMQwCgYIKoZIzj0EAwIw
FTETMBEGA1UEAwwKT3RoZXIgUm9vdDAgFw0yNjEyMTYxMzMxMTlaGA8yMDgxMDkx
ODEzMzExOVowFTETMBEGA1UEAwwKT3RoZXIgUm9vdDBZMBMGByqGSM49AgEGCCqG
SM49AwEHA0IABCmQm1WQgnVaxVxbGZJ/lS3VmSVujkBx3X1djPKT+g7Oe7ACdhNv
5C3zxeoNDp5N2dUjpf6CAhIKarOKsaZPS9KjYzBhMB0GA1UdDgQWBBRk7Sfgbpa6
2mQPjvSke8Gd69X5tzAfBgNVHSMEGDAWgBRk7Sfgbpa62mQPjvSke8Gd69X5tzAP
BgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwICBDAKBggqhkjOPQQDAgNIADBF
AiEA3uRryoo40As7yghLuRSa9ASaeVn0O36FfW9z+CEVzRUCIH3ZsvDNbywlvrtL
LMQChbQqyovowzidYDu+w8pTVkcK
-----END CERTIFICATE-----
)";

// Its issuer is otherPem, which is neither sent nor trusted in the row that uses it.
constexpr std::string_view strangerPem = R"(-----BEGIN CERTIFICATE-----
MIIBnTCCAUKgAwIBAgICEAQwCgYIKoZIzj0EAwIwFTETMBEGA1UEAwwKT3RoZXIg
Um9vdDAgFw0yNTAxMDEwMDAwMDBaGA8yMDYwMDEwMTAwMDAwMFowFDESMBAGA1UE
AwwJbG9jYWxob3N0MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE9pJAtUYT6o1x
Zuub2YvTFHUD2jRsutFTEoM3G90OJfU4arVfAV8dIB+YRMxjXI42ToZ7eLj36gfQ
dVvWaPXIoaOBgDB+MDwGA1UdEQQ1MDOCCWxvY2FsaG9zdIIOKi5leGFtcGxlLnRl
c3SHBH8AAAGHEAAAAAAAAAAAAAAAAAAAAAEwHQYDVR0OBBYEFIlI41WRL/ocGkMS
f/asYiesovhIMB8GA1UdIwQYMBaAFGTtJ+BulrraZA+O9KR7wZ3r1fm3MAoGCCqG
SM49BAMCA0kAMEYCIQC5VQn6+1PIHhU+o0Acm6ecoPGkqs0xI8ZxPRB8cSyoGgIh
AMNEzEs4cBtpz1qIX/iX83VwmWc93cYSgWsSUlBOyyGr
-----END CERTIFICATE-----
)";

// Its name holds a two-byte character, a comma and quotes: the first must come out as raw UTF-8,
// the others behind a backslash. It has no alternative names, so both lists are expected to be
// empty.
constexpr std::string_view utfPem = R"(-----BEGIN CERTIFICATE-----
MIIBIzCByQICEAUwCgYIKoZIzj0EAwIwFTETMBEGA1UEAwwKRmFjdHMgUm9vdDAg
Fw0yNTAxMDEwMDAwMDBaGA8yMDYwMDEwMTAwMDAwMFowIzEhMB8GA1UEAwwYWsO8
cmljaCwgYSAicXVvdGVkIiBuYW1lMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE
KuCy8wMUctMWzBM8I53gdF0mSqeN88NEa4XhNU8ZroCLfC+b0A3HEW1HletucIjb
uF4M7X4I78c2zNcxnMth6DAKBggqhkjOPQQDAgNJADBGAiEAidNsGoNOw2YtUPKy
/jmv5r+QEnLDeLQn7z2rHmwbgVwCIQDm297R6t60zqzRA+N8sIOusrXns8qQmiNX
jJaFS96uRw==
-----END CERTIFICATE-----
)";

// Lets unique_ptr own an OpenSSL certificate; it is not called for a null pointer.
struct X509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// A text that does not parse records a test failure and returns null, so callers that go on to use
// the certificate have to check it first.
Certificate readPem(std::string_view pem) {
  // The BIO reads the caller's memory in place and takes its length, so no ending zero is needed,
  // but the text must outlive the BIO.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // The parsed certificate is an object of its own and stays valid after the BIO is freed. The
  // null arguments mean no object to reuse and no password callback.
  Certificate certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  EXPECT_TRUE(certificate) << pem;
  return certificate;
}

TEST(CertificateFacts, ReadsNamesDatesAlternativeNamesAndFingerprint) {
  const std::vector<std::string> allNames = {"localhost", "*.example.test"};
  // Addresses are listed apart from the DNS names and in their usual text form, the IPv6 one
  // shortened to ::1.
  const std::vector<std::string> allIPs = {"127.0.0.1", "::1"};
  struct Case {
    std::string_view Pem;
    // Filled in order: subject, issuer, start and end of validity, DNS names, addresses and the
    // SHA-256 fingerprint, written as 32 hex pairs with colons between them. The fields are
    // compared together as one value.
    CertificateFacts Expected;
  };
  const Case cases[] = {
      {leafPem,
       {"O=Relay Test,CN=localhost", "CN=Facts Intermediate", "2025-01-01T00:00:00Z",
        "2060-01-01T00:00:00Z", allNames, allIPs,
        "F5:D7:CC:EB:45:DD:18:39:33:DC:86:2D:AF:55:DA:00:47:F0:9A:01:18:AE:4B:9C:BC:6B:81:FB:16:"
        "8C:E5:0F"}},
      {expiredPem,
       {"CN=localhost", "CN=Facts Root", "2020-01-01T00:00:00Z", "2021-01-01T00:00:00Z", allNames,
        allIPs,
        "9C:04:72:5A:00:F9:20:E8:82:16:C9:E5:14:61:E5:B3:B9:B3:EC:14:E9:76:C6:58:E3:40:B0:09:"
        "0C:57:44:7A"}},
      {rootPem,
       {"CN=Facts Root",
        "CN=Facts Root",
        "2026-12-16T13:31:19Z",
        "2081-09-18T13:31:19Z",
        {},
        {},
        "5F:2C:36:A9:44:22:6E:45:31:BD:20:DD:38:ED:D5:FA:05:24:25:2C:65:25:63:3D:D8:70:B7:F8:44:"
        "91:5A:E6"}},
      {utfPem,
       {"CN=Z\xC3\xBCrich\\, a \\\"quoted\\\" name",
        "CN=Facts Root",
        "2025-01-01T00:00:00Z",
        "2060-01-01T00:00:00Z",
        {},
        {},
        "1B:E3:E3:9A:B8:9F:07:68:96:D5:89:AC:E2:30:B6:A2:5E:43:45:B3:BF:D3:23:A8:CA:7F:55:CD:F1:"
        "E3:EA:02"}},
  };
  for (const auto& c : cases) {
    Certificate certificate = readPem(c.Pem);
    // Ends the test before a null certificate could be handed on.
    ASSERT_TRUE(certificate);
    EXPECT_EQ(certificateFacts(certificate.get()), c.Expected) << c.Expected.Subject;
  }
}

/// The trust of the chain checks: a file holding the two roots, or nothing at all.
class ChainCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The run's seed and the address of this fixture go into the name to keep the folders of
    // different runs and fixtures apart.
    Folder = std::filesystem::temp_directory_path() /
             ("chain-check-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
              "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(Folder);
    // Just rootPem is trusted; otherPem stays out, and the "unknown root" and "self-signed" rows
    // depend on that. The stream is a temporary, so the file is written and closed by the end of
    // this statement.
    std::ofstream(Folder / "roots.pem") << rootPem;
  }
  // Runs after a failed assertion too, so the folder does not outlive the test.
  void TearDown() override { std::filesystem::remove_all(Folder); }

  std::filesystem::path Folder;
};

TEST_F(ChainCheck, TellsWhyAVerifyingClientWouldRefuse) {
  // The first member is a file of roots, the second a folder of them.
  const TrustPaths roots{(Folder / "roots.pem").string(), {}};
  // This is the folder that holds roots.pem, yet no root is found through it: OpenSSL looks in a
  // folder for files named after the hash of the subject, and roots.pem has no such name.
  const TrustPaths emptyFolder{{}, Folder.string()};
  // A file that cannot be read is not reported as such; the check goes on without roots and ends
  // with the missing issuer.
  const TrustPaths missingFile{(Folder / "missing.pem").string(), {}};
  struct Case {
    const char* Label;
    std::string_view Leaf;
    std::vector<std::string_view> Sent;  // what the peer sent after its own certificate
    TrustPaths Trust;
    std::string_view Host;
    // Selects what Host is matched against: the addresses in the certificate, or its DNS names.
    // The two report a mismatch with different texts.
    bool HostIsIP;
    // Empty when the client would accept the chain, otherwise OpenSSL's own text for the
    // verification error.
    std::optional<std::string> Failure;
  };
  // The wildcard *.example.test stands for exactly one label: a.example.test passes,
  // a.b.example.test does not.
  const Case cases[] = {
      {"chain through the intermediate", leafPem, {interPem}, roots, "localhost", false, {}},
      {"wildcard name", leafPem, {interPem}, roots, "a.example.test", false, {}},
      {"IPv4 address", directPem, {}, roots, "127.0.0.1", true, {}},
      {"IPv6 address", directPem, {}, roots, "::1", true, {}},
      {"intermediate not sent",
       leafPem,
       {},
       roots,
       "localhost",
       false,
       "unable to get local issuer certificate"},
      {"other name", directPem, {}, roots, "elsewhere.test", false, "hostname mismatch"},
      {"wildcard covers one label only",
       directPem,
       {},
       roots,
       "a.b.example.test",
       false,
       "hostname mismatch"},
      {"other address", directPem, {}, roots, "10.0.0.1", true, "IP address mismatch"},
      {"expired", expiredPem, {}, roots, "localhost", false, "certificate has expired"},
      {"unknown root",
       strangerPem,
       {},
       roots,
       "localhost",
       false,
       "unable to get local issuer certificate"},
      {"self-signed", otherPem, {}, roots, "localhost", false, "self-signed certificate"},
      {"no roots in the folder",
       directPem,
       {},
       emptyFolder,
       "localhost",
       false,
       "unable to get local issuer certificate"},
      {"roots file missing",
       directPem,
       {},
       missingFile,
       "localhost",
       false,
       "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    Certificate leaf = readPem(c.Leaf);
    // Owns the extra certificates, as the stack below holds bare pointers; it has to live until
    // the check is done.
    std::vector<Certificate> sent;
    STACK_OF(X509)* chain = sk_X509_new_null();
    // The peer's own certificate comes first, followed by what it sent after it. Pushing takes no
    // ownership and no extra reference.
    sk_X509_push(chain, leaf.get());
    for (auto pem : c.Sent) {
      sent.push_back(readPem(pem));
      // The vector may move its elements as it grows, but the certificates they point to stay
      // where they are, so pointers already pushed remain valid.
      sk_X509_push(chain, sent.back().get());
    }
    EXPECT_EQ(chainCheckFailure(leaf.get(), chain, c.Trust, c.Host, c.HostIsIP), c.Failure)
        << c.Label;
    // Frees the stack alone. Freeing its elements here as well would release certificates that
    // leaf and sent still own.
    sk_X509_free(chain);
  }
}

}  // namespace
}  // namespace engine
