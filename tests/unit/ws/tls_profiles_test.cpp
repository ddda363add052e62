/*
 * Exercises the in-memory TlsProfiles store and the JSON written for its entries. Identities come
 * from certificates made at run time and passed through readTlsMaterial, because add takes a
 * checked TlsIdentity and not PEM text. Each test that needs a store builds its own, so limits and
 * listings never leak between tests; only the certificate material is shared. Added profiles are
 * then looked up, listed and removed by the ID that add put in their summary.
 */
#include "ws/tls_profiles.hpp"

#include "support/test_certificates.hpp"
#include "tls/material.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace engine::ws {
namespace {

using namespace testcerts;

/// Checked material made from fresh certificates: an authority, a client certificate and key.
struct Material {
  // Members are initialised in declaration order, so each key must stay above the certificate that
  // is made from it.
  KeyPtr AuthorityKey = newKey();
  CertPtr Authority = newCertificate(AuthorityKey.get(), "Profile Test CA");
  KeyPtr ClientKey = newKey();
  CertPtr Client = newCertificate(ClientKey.get(), "page client");

  // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void. A
  // reading error is therefore reported as a failure, but the identity is still returned and the
  // test goes on.
  TlsIdentity identity(TlsMaterial material) const {
    TlsReading reading = readTlsMaterial(material);
    EXPECT_EQ(reading.Error, "");
    return reading.Identity;
  }
  TlsIdentity authorityOnly() const {
    return identity({.CA = certPem(Authority.get()), .CaOnly = true});
  }
  // The CA text joins two PEM certificates, which is why the summary test expects two authorities
  // for this identity.
  TlsIdentity withClient() const {
    return identity({.CA = certPem(Authority.get()) + certPem(Client.get()),
                     .Cert = certPem(Client.get()),
                     .Key = keyPem(ClientKey.get()),
                     .ServerName = "api.internal"});
  }
};

// Built on the first call and reused by later tests in the process, so the keys are generated only
// once. Initialisation of a local static is thread-safe.
const Material& material() {
  static const Material made;
  return made;
}

// Accepts exactly 32 lowercase hex digits; an uppercase "A" fails.
bool isProfileID(const std::string& id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

TEST(TlsProfiles, SummarisesWhatAProfileDoesWithoutItsKey) {
  struct Case {
    const char* Label;
    TlsIdentity Identity;
    bool HasCertificate;
    std::string Subject;
    std::size_t Authorities;
    std::string ServerName;
    bool CaOnly;
  };
  // Authorities counts the certificates given as CA: one, then two, then none when only a server
  // name is set. Without a client certificate the subject stays empty.
  const Case cases[] = {
      {"authority only", material().authorityOnly(), false, "", 1, "", true},
      {"client certificate", material().withClient(), true, "CN=page client", 2, "api.internal",
       false},
      {"server name only", material().identity({.ServerName = "10.0.0.7"}), false, "", 0,
       "10.0.0.7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    TlsProfiles profiles;
    TlsProfileAdded added = profiles.add(c.Identity);
    // Must be fatal, because the following lines dereference Profile.
    ASSERT_TRUE(added.Profile) << added.Error;
    const TlsProfileSummary& summary = added.Profile->Summary;
    EXPECT_TRUE(isProfileID(summary.ID)) << summary.ID;
    EXPECT_EQ(summary.HasCertificate, c.HasCertificate);
    EXPECT_EQ(summary.Subject, c.Subject);
    EXPECT_EQ(summary.Authorities, c.Authorities);
    EXPECT_EQ(summary.ServerName, c.ServerName);
    EXPECT_EQ(summary.CaOnly, c.CaOnly);
    // The bound catches a wrong unit: a present-day time in seconds is about 1.7 billion and would
    // fail, while in milliseconds it is above 1.6 trillion.
    EXPECT_GT(summary.CreatedMs, 1'600'000'000'000);
    EXPECT_TRUE(added.Profile->Context);

    const std::string json = tlsProfileJSON(summary);
    // "PRIVATE KEY" would reveal the key's PEM label, and "BEGIN" the header of any PEM block,
    // certificates included.
    EXPECT_EQ(json.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(json.find("BEGIN"), std::string::npos);
  }
}

TEST(TlsProfiles, RefusesMaterialThatChangesNothing) {
  TlsProfiles profiles;
  TlsProfileAdded added = profiles.add(TlsIdentity{});
  EXPECT_FALSE(added.Profile);
  // Full tells a refusal for lack of room from one caused by the material itself, so it must stay
  // false here.
  EXPECT_FALSE(added.Full);
  EXPECT_EQ(added.Error, "tls: a profile needs \"ca\", a client certificate or \"serverName\"");
  EXPECT_TRUE(profiles.list().empty());
}

TEST(TlsProfiles, FindListAndRemoveByID) {
  TlsProfiles profiles;
  auto first = profiles.add(material().authorityOnly()).Profile;
  auto second = profiles.add(material().withClient()).Profile;
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->Summary.ID, second->Summary.ID);

  // Comparing the pointers checks that find hands out the very object add returned, not an equal
  // copy.
  EXPECT_EQ(profiles.find(first->Summary.ID), first);
  EXPECT_EQ(profiles.find(second->Summary.ID), second);
  // The last two contain a real ID with its first character cut off or a path prefix added, so
  // lookup has to match the whole string.
  const std::string unknowns[] = {"", "0", first->Summary.ID.substr(1), "../" + first->Summary.ID};
  for (const std::string& unknown : unknowns) {
    EXPECT_FALSE(profiles.find(unknown)) << unknown;
    EXPECT_FALSE(profiles.remove(unknown)) << unknown;
  }
  std::vector<TlsProfileSummary> listed = profiles.list();
  // Still two: the failed removals above took nothing out.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ID, first->Summary.ID);  // oldest first
  EXPECT_EQ(listed[1].ID, second->Summary.ID);

  EXPECT_TRUE(profiles.remove(first->Summary.ID));
  EXPECT_FALSE(profiles.remove(first->Summary.ID));
  EXPECT_FALSE(profiles.find(first->Summary.ID));
  ASSERT_EQ(profiles.list().size(), 1u);
  // A tunnel that holds the profile keeps it, context included, after its removal.
  EXPECT_TRUE(first->Context);
  // A count of one means the store let go of its reference on removal. The list copies above hold
  // summaries, not profiles, so they don't add to it.
  EXPECT_EQ(first.use_count(), 1);
}

TEST(TlsProfiles, RefusesBeyondTheLimitUntilOneIsRemoved) {
  TlsProfiles profiles(2);
  auto first = profiles.add(material().authorityOnly()).Profile;
  ASSERT_TRUE(first);
  // The same identity again makes a second profile, so equal material isn't merged and each copy
  // uses up a place. The returned pointer is dropped at once, yet the profile still counts: the
  // store keeps its own reference.
  ASSERT_TRUE(profiles.add(material().authorityOnly()).Profile);
  TlsProfileAdded refused = profiles.add(material().authorityOnly());
  EXPECT_FALSE(refused.Profile);
  EXPECT_TRUE(refused.Full);
  EXPECT_EQ(refused.Error,
            "Too many TLS profiles (at most 2); delete one with DELETE /tls-profiles/<id>");
  // A refused add evicts nothing.
  EXPECT_EQ(profiles.list().size(), 2u);
  ASSERT_TRUE(profiles.remove(first->Summary.ID));
  EXPECT_TRUE(profiles.add(material().authorityOnly()).Profile);
}

TEST(TlsProfiles, ConcurrentUseKeepsTheLimitAndUniqueIDs) {
  // Four threads make six attempts each, 24 for 8 places. Nothing is removed, so exactly 8 must
  // succeed and 16 be refused, however the threads interleave.
  TlsProfiles profiles(8);
  const TlsIdentity identity = material().authorityOnly();
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 6; ++i) {
        if (auto profile = profiles.add(identity).Profile) {
          ++admitted;
          EXPECT_EQ(profiles.find(profile->Summary.ID), profile);
          // The result is ignored; the call is there to read the whole store while other threads
          // add to it.
          profiles.list();
        }
      }
    });
  }
  // Joining comes before the counts are read and before the locals captured by reference go away.
  // Destroying a thread that is still joinable would end the process.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(admitted.load(), 8);
  // A set drops repeats, so eight entries prove eight different IDs.
  std::set<std::string> ids;
  for (const TlsProfileSummary& summary : profiles.list()) {
    ids.insert(summary.ID);
  }
  EXPECT_EQ(ids.size(), 8u);
}

TEST(TlsProfiles, AnswersAsJSON) {
  // Initialised by position, so reordering the fields of TlsProfileSummary would break this line
  // or change its meaning.
  TlsProfileSummary summary{
      "00112233445566778899aabbccddeeff", true, "CN=a <b>", 2, "api", false, 1797418800000};
  const std::string one =
      R"({"authorities":2,"caOnly":false,"created":1797418800000,"hasCertificate":true,)"
      R"("id":"00112233445566778899aabbccddeeff","serverName":"api","subject":"CN=a \u003cb\u003e"})";
  EXPECT_EQ(tlsProfileJSON(summary), one);
  // An empty list is written as [], and the limit is printed as passed in.
  EXPECT_EQ(tlsProfileListJSON({}, 64), R"({"limit":64,"profiles":[]})");
  EXPECT_EQ(tlsProfileListJSON({summary, summary}, 3),
            R"({"limit":3,"profiles":[)" + one + "," + one + "]}");
}

}  // namespace
}  // namespace engine::ws
