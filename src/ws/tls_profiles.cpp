/*
 * Keeps the registered TLS profiles in a mutex-guarded vector and renders their summaries as JSON.
 * Adding one builds its TLS context without the lock, fills in the profile completely and only
 * then publishes it under the lock. Since a published profile is const and reference-counted,
 * callers can go on using one they found after it has been removed.
 */
#include "ws/tls_profiles.hpp"

#include "json/writer.hpp"
#include "ws/tls_client_context.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace engine::ws {

namespace {

/// 128 random bits as 32 lower-case hex digits; empty when no random bytes are to be had.
std::string newProfileID() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 on success only. The empty id is the failure signal that add() turns into
  // a refusal.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return {};
  }
  constexpr std::string_view digits = "0123456789abcdef";
  std::string id;
  for (unsigned char byte : bytes) {
    // High half first: the byte 0xa7 becomes "a7", so 16 bytes give 32 digits.
    id += digits[byte >> 4];
    id += digits[byte & 0xf];
  }
  return id;
}

/// The subject of the first certificate of `pem` in RFC 2253 form; empty when there is none.
std::string subjectOf(const std::string& pem) {
  // This BIO reads the caller's text in place, without a copy, so `pem` has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  std::string subject;
  if (cert && out &&
      X509_NAME_print_ex(out.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    // `data` points into memory that `out` still owns, hence the copy into `subject` before the
    // BIO is freed.
    long size = BIO_get_mem_data(out.get(), &data);
    if (size > 0) {
      subject.assign(data, static_cast<std::size_t>(size));
    }
  }
  // A failed parse, as with an empty text, leaves entries in this thread's OpenSSL error queue,
  // where a later TLS call could take them for its own.
  ERR_clear_error();
  return subject;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// Members in byte order of their names, as every JSON answer of the engine.
void writeSummary(json::Writer& writer, const TlsProfileSummary& summary) {
  // The order of these calls is the order of the output, so a new member must go in at its sorted
  // place: "caOnly" precedes "created" because 'a' sorts before 'r'.
  writer.beginObject();
  writer.key("authorities");
  writer.unsignedInteger(summary.Authorities);
  writer.key("caOnly");
  writer.boolean(summary.CaOnly);
  writer.key("created");
  writer.integer(summary.CreatedMs);
  writer.key("hasCertificate");
  writer.boolean(summary.HasCertificate);
  writer.key("id");
  writer.string(summary.ID);
  writer.key("serverName");
  writer.string(summary.ServerName);
  writer.key("subject");
  writer.string(summary.Subject);
  writer.endObject();
}

}  // namespace

TlsProfileAdded TlsProfiles::add(const TlsIdentity& identity) {
  TlsProfileAdded added;
  // Shared by both limit checks, so an early and a late refusal read the same.
  auto full = [&] {
    added.Full = true;
    added.Error = "Too many TLS profiles (at most " + std::to_string(Limit) +
                  "); delete one with DELETE /tls-profiles/<id>";
    return added;
  };
  {
    // An early check that spares a full registry the cost of building a context. The block ends
    // the lock here, since the mutex is not recursive and is taken again below.
    std::lock_guard lock(Mutex);
    if (Profiles.size() >= Limit) {
      return full();
    }
  }
  if (identity.PoolKey.empty()) {
    added.Error = R"(tls: a profile needs "ca", a client certificate or "serverName")";
    return added;
  }
  // Built outside the lock: loading the system roots takes a while.
  ClientTlsContext built = newClientTlsContext(&identity);
  if (!built.Context) {
    added.Error = std::move(built.Error);
    return added;
  }
  // Not yet visible to other threads, so its fields can be set without the lock.
  auto profile = std::make_shared<TlsProfile>();
  profile->Summary.ID = newProfileID();
  if (profile->Summary.ID.empty()) {
    added.Error = "tls: no random bytes for the profile's id";
    return added;
  }
  profile->Summary.HasCertificate = identity.hasCertificate();
  profile->Summary.Subject = subjectOf(identity.CertificatePem);
  profile->Summary.Authorities = built.AuthorityCount;
  profile->Summary.ServerName = identity.ServerName;
  profile->Summary.CaOnly = identity.AuthoritiesOnly;
  profile->Summary.CreatedMs = nowMs();
  profile->Context = std::move(built.Context);

  std::lock_guard lock(Mutex);
  // Checked again because others may have registered meanwhile. With a limit of 64 and 63 profiles
  // held, two calls can both pass the first check; the first to get here makes it 64, and the
  // second is refused and drops its context.
  if (Profiles.size() >= Limit) {
    return full();
  }
  // Copied into the registry before the move below; the other way round would store a null
  // pointer.
  Profiles.push_back(profile);
  added.Profile = std::move(profile);
  return added;
}

std::shared_ptr<const TlsProfile> TlsProfiles::find(const std::string& id) const {
  std::lock_guard lock(Mutex);
  auto at = std::find_if(Profiles.begin(), Profiles.end(),
                         [&id](const auto& profile) { return profile->Summary.ID == id; });
  // The pointer is copied while the lock is held, so a concurrent remove() cannot free the profile
  // before the caller has its share.
  return at == Profiles.end() ? nullptr : *at;
}

bool TlsProfiles::remove(const std::string& id) {
  // Locals are destroyed in reverse order, so being declared first makes this outlive the lock. If
  // it is the last owner, the TLS context is freed without holding up other callers.
  std::shared_ptr<const TlsProfile> removed;  // released after the lock
  std::lock_guard lock(Mutex);
  auto at = std::find_if(Profiles.begin(), Profiles.end(),
                         [&id](const auto& profile) { return profile->Summary.ID == id; });
  if (at == Profiles.end()) {
    return false;
  }
  removed = std::move(*at);
  // Erasing shifts the later entries down, which keeps the registration order that list() reports.
  Profiles.erase(at);
  return true;
}

std::vector<TlsProfileSummary> TlsProfiles::list() const {
  std::vector<TlsProfileSummary> summaries;
  std::lock_guard lock(Mutex);
  summaries.reserve(Profiles.size());
  for (const auto& profile : Profiles) {
    // Copies the summary, so the result is a snapshot that later additions and removals do not
    // touch.
    summaries.push_back(profile->Summary);
  }
  return summaries;
}

std::string tlsProfileJSON(const TlsProfileSummary& summary) {
  std::string out;
  json::Writer writer(out);
  writeSummary(writer, summary);
  return out;
}

std::string tlsProfileListJSON(const std::vector<TlsProfileSummary>& summaries, std::size_t limit) {
  std::string out;
  json::Writer writer(out);
  writer.beginObject();
  writer.key("limit");
  writer.unsignedInteger(limit);
  writer.key("profiles");
  // With no profiles the loop adds nothing and the member is an empty array, not left out.
  writer.beginArray();
  for (const TlsProfileSummary& summary : summaries) {
    writeSummary(writer, summary);
  }
  writer.endArray();
  writer.endObject();
  return out;
}

}  // namespace engine::ws
