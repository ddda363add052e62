/*
 * Serves registration, listing and deletion of TLS profiles over HTTP. A registration reads a
 * size-limited body, decodes it in the request's coroutine, then has a worker thread check the
 * record and add it to the registry before the answer is written. The handlers keep no state of
 * their own; what lasts between requests lives in the TlsProfiles passed in.
 */
#include "ws/tls_profile_route.hpp"

#include "engine/worker_pool.hpp"
#include "http/error_reply.hpp"
#include "log/logger.hpp"
#include "tls/material.hpp"

#include <string>
#include <utility>

#include <openssl/crypto.h>

namespace engine::ws {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> respondJSON(ResponseWriter& w, int status, std::string body) {
  setHeader(w.header(), "Content-Type", "application/json");
  w.writeHeader(status);
  body.push_back('\n');
  co_await w.writeOwned(std::move(body));
}

asio::awaitable<void> refuseMethod(ResponseWriter& w, std::string_view allowed) {
  setHeader(w.header(), "Allow", allowed);
  co_await respondPlainError(
      w, 405, errorJSON("Use " + std::string(allowed) + " on this TLS profile path"));
}

/// Overwrites a text that held key material before its memory goes back.
void wipe(std::string& text) {
  // Unlike a plain memset, this call is not optimised away when the text is never read again. The
  // text keeps its length.
  OPENSSL_cleanse(text.data(), text.size());
}

/// Checks the material and registers it: CPU work (decrypting a key, loading the trusted roots),
/// so it runs on a worker thread. The record's secrets are wiped once read.
TlsProfileAdded checkAndAdd(TlsMaterial material, TlsProfiles& profiles) {
  TlsReading reading = readTlsMaterial(material);
  // Wiped before the result is looked at, so a refused record loses these fields just as an
  // accepted one does.
  wipe(material.Key);
  wipe(material.Passphrase);
  wipe(material.Pkcs12);
  if (!reading.Error.empty()) {
    TlsProfileAdded refused;
    refused.Error = std::move(reading.Error);
    return refused;
  }
  return profiles.add(reading.Identity);
}

asio::awaitable<void> registerProfile(ResponseWriter& w, Request& r, TlsProfiles& profiles) {
  BodyRead body = co_await r.readBody(maxTlsProfileBodyBytes);
  if (body.TooLarge) {
    wipe(body.Data);
    co_await respondPlainError(w, 400, errorJSON("TLS profile body too large (at most 1 MiB)"));
    co_return;
  }
  if (body.Error) {
    wipe(body.Data);
    co_await respondPlainError(w, 400, errorJSON("Failed to read the TLS profile body"));
    co_return;
  }
  json::DecodeResult<TlsMaterial> material = json::readJson<TlsMaterial>(body.Data);
  // Comes before the check of the decode result, so a body with malformed JSON is overwritten too.
  wipe(body.Data);
  if (!material) {
    co_await respondPlainError(w, 400, errorJSON("Invalid TLS profile JSON: " + material.Error));
    co_return;
  }
  // Mutable because the record is moved on out of the closure. `profiles` can be captured by
  // reference since this coroutine waits for the task's result.
  auto check = [record = std::move(material.Record), &profiles]() mutable {
    return checkAndAdd(std::move(record), profiles);
  };
  TlsProfileAdded added = co_await sharedWorkerPool().run(std::move(check));
  if (!added.Profile) {
    co_await respondPlainError(w, added.Full ? 429 : 400, errorJSON(added.Error));
    co_return;
  }
  // The reference stays valid even if another request deletes the profile meanwhile, because
  // `added` shares its ownership.
  const TlsProfileSummary& summary = added.Profile->Summary;
  logInfo("tls profile registered",
          {{"id", summary.ID},
           {"subject", summary.Subject},
           {"authorities", static_cast<std::int64_t>(summary.Authorities)}});
  setHeader(w.header(), "Location", std::string(tlsProfilesPath) + "/" + summary.ID);
  co_await respondJSON(w, 201, tlsProfileJSON(summary));
}

}  // namespace

asio::awaitable<void> handleTlsProfiles(ResponseWriter& w, Request& r, TlsProfiles& profiles) {
  if (r.Method == "POST") {
    co_await registerProfile(w, r, profiles);
  } else if (r.Method == "GET") {
    co_await respondJSON(w, 200, tlsProfileListJSON(profiles.list(), profiles.limit()));
  } else {
    co_await refuseMethod(w, "GET, POST");
  }
}

asio::awaitable<void> handleTlsProfile(ResponseWriter& w, Request& r, TlsProfiles& profiles) {
  if (r.Method != "DELETE") {
    co_await refuseMethod(w, "DELETE");
    co_return;
  }
  // Skips the registry path and its slash: "/tls-profiles/ab" is cut at 14 and leaves "ab". The
  // min keeps substr from throwing on the bare 13-character path, which gives an empty id and so a
  // 404.
  std::string id = r.Path.substr(std::min(r.Path.size(), tlsProfilesPath.size() + 1));
  if (!profiles.remove(id)) {
    co_await respondPlainError(w, 404, errorJSON("Unknown TLS profile"));
    co_return;
  }
  logInfo("tls profile deleted", {{"id", id}});
  w.writeHeader(204);
}

}  // namespace engine::ws
