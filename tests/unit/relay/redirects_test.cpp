/*
 * Pins down the rules for following redirects. nextHop takes the state of the exchange so far with
 * the status, the Location and the policy, and answers with a verdict: Final, Follow with the
 * state for the next request, or Fail with an error and its URL. Each test builds a RedirectState
 * by hand and checks single hops from it. The helpers that shape a follow-up request (its headers,
 * its Referer, the host comparison) and the method check are tested directly.
 */
#include "relay/redirects.hpp"

#include "relay/exchange_outcome.hpp"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(RedirectRules, NextHopTable) {
  using A = HopDecision::Action;
  struct Case {
    const char* Name;
    const char* Method;
    int Status;
    std::optional<std::string> Location;
    RedirectPolicy Policy;
    // Counts the first request as well, so 1 means no redirect has been followed yet. With 9 sent,
    // the redirect goes out as request ten; with 10 sent, it fails.
    int RequestsSent;
    // Carries the effect of an earlier hop: once a 303 has dropped the body, a later 307 keeps the
    // method but must not bring the body back.
    bool BodyDroppedBefore;
    A Want;
    const char* NextMethod;
    bool SendBody;
    // True only in rows that follow under FollowAndRecord; Follow takes the same hop but leaves
    // RecordedHop empty.
    bool Recorded;
  };
  const auto follow = RedirectPolicy::FollowAndRecord;
  const auto stop = RedirectPolicy::StopAtFirst;
  const auto quiet = RedirectPolicy::Follow;
  // The rows also fix the order of the checks. A missing or empty Location makes the response
  // final, and a Location that cannot be parsed fails even under StopAtFirst, so the URL is
  // checked before the policy is applied.
  const Case cases[] = {
      {"200 is final", "GET", 200, std::nullopt, follow, 1, false, A::Final, "", false, false},
      {"301 POST turns GET", "POST", 301, "/n", follow, 1, false, A::Follow, "GET", false, true},
      {"302 PUT turns GET", "PUT", 302, "/n", follow, 1, false, A::Follow, "GET", false, true},
      {"303 POST turns GET", "POST", 303, "/n", follow, 1, false, A::Follow, "GET", false, true},
      {"303 HEAD stays HEAD", "HEAD", 303, "/n", follow, 1, false, A::Follow, "HEAD", false, true},
      {"307 keeps POST and body", "POST", 307, "/n", follow, 1, false, A::Follow, "POST", true,
       true},
      {"308 keeps method", "PATCH", 308, "/n", follow, 1, false, A::Follow, "PATCH", true, true},
      {"307 after a 303 sends no body", "GET", 307, "/n", follow, 2, true, A::Follow, "GET", false,
       true},
      {"lower-case method turns GET", "post", 302, "/n", follow, 1, false, A::Follow, "GET", false,
       true},
      {"300 is final", "GET", 300, "/n", follow, 1, false, A::Final, "", false, false},
      {"304 is final", "GET", 304, "/n", follow, 1, false, A::Final, "", false, false},
      {"305 is final", "GET", 305, "/n", follow, 1, false, A::Final, "", false, false},
      {"306 is final", "GET", 306, "/n", follow, 1, false, A::Final, "", false, false},
      {"302 without Location is final", "GET", 302, std::nullopt, follow, 1, false, A::Final, "",
       false, false},
      {"302 with empty Location is final", "GET", 302, "", follow, 1, false, A::Final, "", false,
       false},
      {"stop policy: redirect is final", "GET", 302, "/n", stop, 1, false, A::Final, "", false,
       false},
      {"stop policy: bad Location fails", "GET", 302, "http://a b/", stop, 1, false, A::Fail, "",
       false, false},
      {"bad Location fails", "GET", 301, "http://a b/", follow, 1, false, A::Fail, "", false,
       false},
      {"ninth redirect is followed", "GET", 302, "/n", follow, 9, false, A::Follow, "GET", false,
       true},
      {"tenth redirect fails", "GET", 302, "/n", follow, 10, false, A::Fail, "", false, false},
      {"quiet policy records nothing", "GET", 302, "/n", quiet, 1, false, A::Follow, "GET", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RedirectState state;
    state.FirstHost = "a.test";
    state.CurrentURL = "http://a.test/start";
    state.Method = c.Method;
    state.RequestsSent = c.RequestsSent;
    state.BodyDropped = c.BodyDroppedBefore;
    HopDecision d = nextHop(state, c.Status, c.Location, c.Policy);
    // A wrong verdict ends the whole test, so the rows after it do not run; the checks below are
    // non-fatal and let the loop go on.
    ASSERT_EQ(d.Verdict, c.Want) << d.Error;
    // NextState, SendBody and RecordedHop are compared only for a followed hop; Final and Fail
    // rows leave their last three columns unused.
    if (c.Want == A::Follow) {
      EXPECT_EQ(d.NextState.Method, c.NextMethod);
      EXPECT_EQ(d.SendBody, c.SendBody);
      EXPECT_EQ(d.NextState.RequestsSent, c.RequestsSent + 1);
      // The relative "/n" is resolved against CurrentURL, so every followed row ends at the same
      // absolute URL.
      EXPECT_EQ(d.NextState.CurrentURL, "http://a.test/n");
      EXPECT_EQ(d.RecordedHop.has_value(), c.Recorded);
      if (d.RecordedHop) {
        EXPECT_EQ(d.RecordedHop->Status, c.Status);
        // The record holds the resolved URL, not the "/n" that the server sent.
        EXPECT_EQ(d.RecordedHop->Location, "http://a.test/n");
      }
    }
  }
}

TEST(RedirectRules, LimitErrorEndsWithTheFixedText) {
  RedirectState state;
  state.FirstHost = "a.test";
  state.CurrentURL = "http://a.test/9";
  state.Method = "GET";
  state.RequestsSent = 10;
  HopDecision d = nextHop(state, 302, std::string("/10"), RedirectPolicy::FollowAndRecord);
  ASSERT_EQ(d.Verdict, HopDecision::Action::Fail);
  // The error names the URL that was about to be requested, /10, rather than the current /9, and
  // the method GET is written as "Get".
  std::string text = clientErrorText(clientError("GET", d.ErrorURL, d.Error));
  EXPECT_EQ(text, "Get \"http://a.test/10\": stopped after 10 redirects");
}

// Whether a hop counts as leaving is judged against FirstHost. A subdomain of it keeps the
// credentials, and neither letter case nor a different port matters.
TEST(RedirectRules, CredentialsDropOnceAHopLeavesTheFirstHost) {
  RedirectState state;
  state.FirstHost = "example.com";
  state.CurrentURL = "http://example.com/";
  state.Method = "GET";
  // Captures state by reference, so the StripSensitive flag set further down is seen by the last
  // call.
  auto to = [&](const char* location) {
    return nextHop(state, 302, std::string(location), RedirectPolicy::Follow).NextState;
  };
  EXPECT_FALSE(to("http://api.example.com/").StripSensitive);
  EXPECT_FALSE(to("http://EXAMPLE.com:8080/").StripSensitive);
  // The name ends in "example.com" but has no dot before it, so a plain suffix comparison would
  // wrongly keep the credentials here.
  EXPECT_TRUE(to("http://notexample.com/").StripSensitive);
  EXPECT_TRUE(to("http://other.test/").StripSensitive);
  // Once dropped, they stay dropped, even back on the first host.
  state.StripSensitive = true;
  EXPECT_TRUE(to("http://example.com/back").StripSensitive);
}

// The first flag removes the headers that describe a body, the second removes Authorization and
// Cookie, and the last argument is the Referer to add. An empty Referer adds no header.
TEST(RedirectRules, HeadersOfAFollowUpRequest) {
  const HeaderList first{{"Authorization", "Bearer t"},
                         {"Cookie", "a=1"},
                         {"Content-Type", "application/json"},
                         {"Content-Language", "en"},
                         {"X-Trace", "1"}};
  // Joins the names in order, so one comparison covers both which headers remain and their
  // sequence. Only Referer shows its value, since it is the one header that may be added.
  auto names = [](const HeaderList& headers) {
    std::string out;
    for (const auto& h : headers) {
      out += h.Name + (h.Name == "Referer" ? "=" + h.Value : "") + ";";
    }
    return out;
  };
  EXPECT_EQ(names(redirectHeaders(first, false, false, "")),
            "Authorization;Cookie;Content-Type;Content-Language;X-Trace;");
  EXPECT_EQ(names(redirectHeaders(first, true, false, "")), "Authorization;Cookie;X-Trace;");
  EXPECT_EQ(names(redirectHeaders(first, false, true, "http://a/")),
            "Content-Type;Content-Language;X-Trace;Referer=http://a/;");
  // A Referer already in the first request wins over the computed one.
  HeaderList withReferer{{"Referer", "page"}};
  EXPECT_EQ(names(redirectHeaders(withReferer, false, false, "http://a/")), "Referer=page;");
}

TEST(RedirectRules, Referer) {
  struct Case {
    const char* Previous;
    const char* Next;
    const char* Referer;
  };
  // Going from https to http gives an empty Referer, while the other direction keeps it. User name
  // and password are removed. The fragment is cut at the first '#', so in "a?q=1#x?y#z" the second
  // '?' belongs to the fragment and goes with it.
  const Case cases[] = {
      {"http://a.test/x?y", "http://b.test/", "http://a.test/x?y"},
      {"https://a.test/x", "https://b.test/", "https://a.test/x"},
      {"https://a.test/x", "http://b.test/", ""},
      {"http://a.test/x", "https://b.test/", "http://a.test/x"},
      {"http://user:pw@a.test/x", "http://a.test/y", "http://a.test/x"},
      // A Referer never carries a fragment, not even an empty one.
      {"http://a.test/a?q=1#", "http://a.test/b", "http://a.test/a?q=1"},
      {"http://a.test/a#part", "http://a.test/b", "http://a.test/a"},
      {"http://a.test/a?q=1#x?y#z", "http://a.test/b", "http://a.test/a?q=1"},
      {"http://user:pw@a.test/a#", "http://a.test/b", "http://a.test/a"},
      {"https://a.test/a#", "http://a.test/b", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refererFor(c.Previous, c.Next), c.Referer) << c.Previous << " -> " << c.Next;
  }
}

// The first argument is the candidate and the second the parent, so swapping them changes the
// answer. A match needs equality or a dot before the parent's name, and "::1" is no subdomain of
// "1" although it ends in it.
TEST(RedirectRules, DomainOrSubdomain) {
  EXPECT_TRUE(isDomainOrSubdomain("example.com", "example.com"));
  EXPECT_TRUE(isDomainOrSubdomain("a.b.Example.com", "example.com"));
  EXPECT_FALSE(isDomainOrSubdomain("badexample.com", "example.com"));
  EXPECT_FALSE(isDomainOrSubdomain("example.com", "a.example.com"));
  EXPECT_FALSE(isDomainOrSubdomain("::1", "1"));
}

// Lower case is accepted, but an empty method, a space or a line break is not: these would break
// up the request line.
TEST(RequestChecks, MethodIsAToken) {
  EXPECT_TRUE(isValidMethod("PATCH"));
  EXPECT_TRUE(isValidMethod("get"));
  EXPECT_FALSE(isValidMethod("GE T"));
  EXPECT_FALSE(isValidMethod(""));
  EXPECT_FALSE(isValidMethod("GET\r\n"));
}

}  // namespace
}  // namespace engine
