/*
 * Builds the status page as a single HTML text, with its style and script inline, and the
 * Content-Security-Policy that lets a browser run exactly those two. Both functions read the same
 * constants: the page embeds them and the policy holds their SHA-256 hashes, so an edit to either
 * constant changes both together. The page itself carries no status data; its script fetches that
 * from /status.json and fills the cells of the body by their ids.
 */
#include "http/status_page.hpp"

#include "base/base64.hpp"

#include <array>
#include <string>

#include <openssl/evp.h>

namespace engine {
namespace {

// The newline after the opening delimiter belongs to the text and so to its hash. The hash covers
// the style element alone: a style attribute in the body would be blocked by the policy.
constexpr std::string_view pageStyle = R"CSS(
body{font:14px/1.4 system-ui,sans-serif;margin:2em;color:#1d2330;background:#f6f7f9}
h1{font-size:1.4em;margin:0 0 .2em}h2{font-size:1.1em;margin:1.4em 0 .4em}
table{border-collapse:collapse;background:#fff}
td,th{border:1px solid #cfd4dc;padding:.25em .7em;text-align:left}
th{background:#e8ebf0}td.n{text-align:right;font-variant-numeric:tabular-nums}
#state{font-weight:600}#state.bad{color:#b3261e}#state.ok{color:#1e7a34}
form{margin:1em 0;padding:.8em;background:#fff4d6;border:1px solid #e0c56e}
.muted{color:#6b7280}
)CSS";

// The ids used here must exist in pageBody; only a count without a "count-<name>" cell is skipped,
// so a new counter needs a new row there to show. Values are written through textContent, so a
// refused route or origin that contains markup shows as plain text. A 401 shows the token form but
// keeps the stored token, which is sent again on each refresh until another is entered. The
// `finally` plans the next refresh even when one throws, for example on a malformed JSON answer.
constexpr std::string_view pageScript = R"JS(
"use strict";
const tokenKey = "torvexEngineToken";
const el = (id) => document.getElementById(id);
const show = (id, value) => { el(id).textContent = String(value); };
function setState(text, ok) {
  show("state", text);
  el("state").className = ok ? "ok" : "bad";
}
async function refresh() {
  const token = sessionStorage.getItem(tokenKey);
  const headers = token ? { "X-Torvex-Engine": token } : {};
  let res;
  try {
    res = await fetch("/status.json", { headers, cache: "no-store" });
  } catch (e) {
    setState("engine unreachable", false);
    return;
  }
  if (res.status === 401) {
    el("token-form").hidden = false;
    setState(token ? "the token was not accepted" : "token required", false);
    return;
  }
  if (!res.ok) {
    setState("status report failed (" + res.status + ")", false);
    return;
  }
  const s = await res.json();
  el("token-form").hidden = true;
  setState("online", true);
  show("engine", s.engine);
  show("version", s.version);
  show("port", s.port === null ? "?" : s.port);
  show("origins", s.allowedOrigins === "*" ? "* (every origin)"
    : (s.allowedOrigins.length ? s.allowedOrigins.join(", ") : "(none)"));
  show("token", s.tokenRequired ? "required" : "not required");
  for (const [name, value] of Object.entries(s.counts)) {
    const cell = el("count-" + name);
    if (cell) cell.textContent = String(value);
  }
  const rows = el("refusals");
  rows.replaceChildren();
  for (const r of s.refusals) {
    const tr = document.createElement("tr");
    // Repeats of one refusal share a row: its latest time, and how many since the first.
    let when = new Date(r.time).toLocaleString();
    if (r.count > 1) {
      when += " (" + r.count + " times since " + new Date(r.firstTime).toLocaleString() + ")";
    }
    for (const v of [when, r.route, r.reason, r.origin ?? "(none)"]) {
      const td = document.createElement("td");
      td.textContent = v;
      tr.append(td);
    }
    rows.append(tr);
  }
  el("no-refusals").hidden = s.refusals.length > 0;
  show("updated", new Date().toLocaleTimeString());
}
el("token-form").addEventListener("submit", (e) => {
  e.preventDefault();
  sessionStorage.setItem(tokenKey, el("token-input").value);
  el("token-input").value = "";
  refresh();
});
// The next refresh is planned once this one is done, so a slow answer never piles up requests.
async function refreshForever() {
  try {
    await refresh();
  } finally {
    setTimeout(refreshForever, 2000);
  }
}
refreshForever();
)JS";

// The form has no action of its own: the script cancels the submission and stores the token
// instead. It starts hidden and appears on a 401. The other cells stay empty until the first
// successful refresh.
constexpr std::string_view pageBody = R"HTML(
<h1>Relay engine status: <span id="state">loading</span></h1>
<p class="muted">Refreshed every 2 s; last refresh <span id="updated">never</span>.</p>
<form id="token-form" hidden>
<label>This engine requires its token (ENGINE_TOKEN):
<input id="token-input" type="password" autocomplete="off" required></label>
<button type="submit">Use token</button>
<span class="muted">Kept in this tab only (sessionStorage).</span>
</form>
<h2>Engine</h2>
<table>
<tr><th>name</th><td id="engine"></td></tr>
<tr><th>version</th><td id="version"></td></tr>
<tr><th>port</th><td id="port"></td></tr>
<tr><th>allowed origins</th><td id="origins"></td></tr>
<tr><th>token</th><td id="token"></td></tr>
</table>
<h2>Running now</h2>
<table>
<tr><th>relays on /proxy</th><td class="n" id="count-proxy"></td></tr>
<tr><th>relays on /stream</th><td class="n" id="count-stream"></td></tr>
<tr><th>event streams on /sse</th><td class="n" id="count-sse"></td></tr>
<tr><th>WebSocket tunnels</th><td class="n" id="count-tunnels"></td></tr>
<tr><th>watched files</th><td class="n" id="count-watchedFiles"></td></tr>
<tr><th>pages joined to /watch-spec/ws</th><td class="n" id="count-hubPages"></td></tr>
</table>
<h2>Last refusals (most recent first; repeats share a row)</h2>
<table>
<thead><tr><th>last time</th><th>route</th><th>reason</th><th>origin</th></tr></thead>
<tbody id="refusals"></tbody>
</table>
<p id="no-refusals" class="muted">No request was refused.</p>
)HTML";

/// "'sha256-<base64>'" of `text`.
std::string hashSource(std::string_view text) {
  // Sized for the largest digest OpenSSL can write; SHA-256 fills 32 bytes, and `length` keeps the
  // unused rest out of the encoded text.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return "'sha256-" +
         base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), length)) + "'";
}

}  // namespace

std::string_view statusPageHTML() {
  // Built on the first call and kept from then on, so the returned view stays valid after the
  // call. Initialization of a local static is thread-safe, so concurrent first calls build it
  // once.
  static const std::string page = [] {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Relay engine status</title>\n<style>";
    // Appended directly between its tags: the browser hashes the element's whole content, so even
    // one added space would no longer match the policy.
    out.append(pageStyle);
    out.append("</style>\n</head>\n<body>");
    out.append(pageBody);
    // The script comes after the body because it looks up the token form as soon as it runs.
    out.append("<script>");
    out.append(pageScript);
    out.append("</script>\n</body>\n</html>\n");
    return out;
  }();
  return page;
}

std::string_view statusPageCSP() {
  // 'none' as the default blocks whatever the later directives do not allow, so an image or an
  // outside script would need its own entry. connect-src 'self' is what permits the fetch of
  // /status.json.
  static const std::string policy = "default-src 'none'; script-src " + hashSource(pageScript) +
                                    "; style-src " + hashSource(pageStyle) +
                                    "; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                                    "frame-ancestors 'none'";
  return policy;
}

}  // namespace engine
