#include "relay/envelope.hpp"

#include "base/base64.hpp"
#include "json/writer.hpp"
#include "relay/connection_facts.hpp"

#include <algorithm>

namespace engine {
namespace {

void writeCookie(json::Writer& w, const ResponseCookie& c) {
  w.beginObject();
  w.key("name");
  w.string(c.Name);
  w.key("value");
  w.string(c.Value);
  if (!c.Domain.empty()) {
    w.key("domain");
    w.string(c.Domain);
  }
  if (!c.Path.empty()) {
    w.key("path");
    w.string(c.Path);
  }
  if (!c.Expires.empty()) {
    w.key("expires");
    w.string(c.Expires);
  }
  if (c.HttpOnly) {
    w.key("httpOnly");
    w.boolean(true);
  }
  if (c.Secure) {
    w.key("secure");
    w.boolean(true);
  }
  if (!c.SameSite.empty()) {
    w.key("sameSite");
    w.string(c.SameSite);
  }
  w.endObject();
}

/// Everything before the body's value: the object's first members and the "body" key (not in the
/// HeadOnly form).
void writeUpToBody(json::Writer& w, const ProxyResponse& r,
                   EnvelopeForm form = EnvelopeForm::Whole) {
  w.beginObject();
  w.key("status");
  w.integer(r.Status);
  w.key("statusText");
  w.string(r.StatusText);
  w.key("headers");
  w.beginObject();
  for (const auto& [name, value] : r.Headers) {
    w.key(name);
    w.string(value);
  }
  w.endObject();
  if (form == EnvelopeForm::Whole) {
    w.key("body");
  }
}

/// Everything after the body's value, and the closing newline (in the HeadOnly form without what
/// describes the body, and without the newline).
void writeAfterBody(json::Writer& w, const ProxyResponse& r,
                    EnvelopeForm form = EnvelopeForm::Whole) {
  if (form == EnvelopeForm::Whole) {
    w.key("bodyEncoding");
    w.string(r.BodyEncoding);
    w.key("sizeBytes");
    w.integer(r.SizeBytes);
  }
  w.key("timeMs");
  w.integer(r.TimeMs);
  w.key("contentType");
  w.string(r.ContentType);
  w.key("timing");
  writeTimingBreakdown(w, r.Timing);
  w.key("cookies");
  if (r.Cookies) {
    w.beginArray();
    for (const auto& c : *r.Cookies) {
      writeCookie(w, c);
    }
    w.endArray();
  } else {
    w.null();
  }
  if (!r.RedirectChain.empty()) {
    w.key("redirectChain");
    w.beginArray();
    for (const auto& hop : r.RedirectChain) {
      w.beginObject();
      w.key("status");
      w.integer(hop.Status);
      w.key("location");
      w.string(hop.Location);
      w.endObject();
    }
    w.endArray();
  }
  w.key("timestamp");
  w.integer(r.Timestamp);
  w.key("engine");
  w.string(r.Engine);
  w.key("requestId");
  w.string(r.RequestID);
  if (!r.Error.empty()) {
    w.key("error");
    w.string(r.Error);
  }
  if (r.Connection) {
    w.key("connection");
    writeConnectionReport(w, *r.Connection);
  }
  w.endObject();
  if (form == EnvelopeForm::Whole) {
    w.out().push_back('\n');
  }
}

/// Raw bytes whose envelope text is reserved for up front at most (the answer cap). A reservation
/// only takes address space: a page is taken from the system when it is first written, so a
/// target that announces a huge length and sends little claims no memory by it. What it saves is
/// the copy of the whole text each time a growing envelope outgrows its buffer (an answer of
/// 100 MiB copied 200 MiB more, on the event loop).
constexpr std::size_t maxUpfrontBodyBytes = std::size_t{256} << 20;

}  // namespace

void writeTimingBreakdown(json::Writer& w, const TimingBreakdown& timing) {
  w.beginObject();
  w.key("dns");
  w.integer(timing.DNS);
  w.key("tcp");
  w.integer(timing.TCP);
  w.key("tls");
  w.integer(timing.TLS);
  w.key("ttfb");
  w.integer(timing.TTFB);
  w.key("download");
  w.integer(timing.Download);
  w.key("total");
  w.integer(timing.Total);
  w.endObject();
}

std::string encodeEnvelope(const ProxyResponse& r, EnvelopeForm form) {
  if (form == EnvelopeForm::HeadOnly) {
    std::string out;
    json::Writer w(out);
    writeUpToBody(w, r, form);
    writeAfterBody(w, r, form);
    return out;
  }
  const bool base64 = r.BodyEncoding == "base64";
  std::string out;
  // One allocation in the common case: the body dominates; escapes and the rest are extra.
  out.reserve((base64 ? (r.Body.size() + 2) / 3 * 4 : r.Body.size() + r.Body.size() / 8) + 1024);
  json::Writer w(out);
  writeUpToBody(w, r);
  if (base64) {
    // Base64 text needs no escaping: open the string, encode in place, close it.
    w.raw("\"");
    appendBase64(out, r.Body);
    out.push_back('"');
  } else {
    w.string(r.Body);
  }
  writeAfterBody(w, r);
  return out;
}

struct EnvelopeEncoder::State {
  std::string Out;
  json::Writer Json{Out};
  bool Base64 = false;
  std::size_t BodyStart = 0;  // offset of the body's text, just past its opening quote
  char Carry[3] = {};         // base64: the last piece's bytes that did not fill a 3-byte group
  std::size_t CarrySize = 0;
  json::StringEscaper Escaper{json::Escaping::Html};  // text: escapes piece by piece
  bool BodyClosed = false;
};

EnvelopeEncoder::EnvelopeEncoder() : S(std::make_unique<State>()) {}

EnvelopeEncoder::~EnvelopeEncoder() = default;

void EnvelopeEncoder::begin(const ProxyResponse& r, std::size_t expectedBodyBytes) {
  S->Base64 = r.BodyEncoding == "base64";
  const std::size_t expected = std::min(expectedBodyBytes, maxUpfrontBodyBytes);
  // Text grows by its escapes: a half more covers the usual ones (quotes, '<', '>', newlines).
  S->Out.reserve((S->Base64 ? (expected + 2) / 3 * 4 : expected + expected / 2) + 1024);
  writeUpToBody(S->Json, r);
  S->Json.raw("\"");
  S->BodyStart = S->Out.size();
}

void EnvelopeEncoder::add(std::string_view piece) {
  if (!S->Base64) {
    S->Escaper.add(S->Out, piece);
    return;
  }
  if (S->CarrySize > 0) {
    while (S->CarrySize < 3 && !piece.empty()) {
      S->Carry[S->CarrySize++] = piece.front();
      piece.remove_prefix(1);
    }
    if (S->CarrySize < 3) {
      return;
    }
    appendBase64(S->Out, std::string_view(S->Carry, 3));
    S->CarrySize = 0;
  }
  const std::size_t whole = piece.size() / 3 * 3;
  appendBase64(S->Out, piece.substr(0, whole));
  for (char c : piece.substr(whole)) {
    S->Carry[S->CarrySize++] = c;
  }
}

void EnvelopeEncoder::closeBody() {
  if (S->BodyClosed) {
    return;
  }
  if (S->Base64) {
    appendBase64(S->Out, std::string_view(S->Carry, S->CarrySize));
    S->CarrySize = 0;
  } else {
    S->Escaper.finish(S->Out);
  }
  S->BodyClosed = true;
}

std::size_t EnvelopeEncoder::bodyTextSize() const noexcept {
  return S->Out.size() - S->BodyStart;
}

std::string EnvelopeEncoder::finish(const ProxyResponse& r) {
  closeBody();
  S->Out.push_back('"');
  writeAfterBody(S->Json, r);
  return std::move(S->Out);
}

ProxyResponse makeErrorEnvelope(std::string requestId, std::string message,
                                std::chrono::system_clock::time_point start,
                                std::chrono::steady_clock::time_point startMono) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const std::int64_t elapsed =
      duration_cast<milliseconds>(std::chrono::steady_clock::now() - startMono).count();
  ProxyResponse r;
  r.Status = 0;
  r.StatusText = "Network Error";
  r.Body = message;
  r.BodyEncoding = "utf8";
  r.SizeBytes = static_cast<std::int64_t>(message.size());
  r.TimeMs = elapsed;
  r.ContentType = "text/plain";
  r.Timing.Total = elapsed;
  r.Cookies.emplace();
  r.Timestamp = duration_cast<milliseconds>(start.time_since_epoch()).count();
  r.RequestID = std::move(requestId);
  r.Error = std::move(message);
  return r;
}

}  // namespace engine
