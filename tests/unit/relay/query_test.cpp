#include "relay/query.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

struct Case {
  std::string Url;
  std::string Key;
  std::string Value;
  std::string Want;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(setQueryParameter(c.Url, c.Key, c.Value), c.Want)
        << c.Url << " + " << c.Key << "=" << c.Value;
  }
}

TEST(SetQueryParameter, SortsAndReplaces) {
  check({
      {"http://x/p?b=2&a=1", "k", "v", "http://x/p?a=1&b=2&k=v"},
      {"http://x/p?k=old&a=1", "k", "v", "http://x/p?a=1&k=v"},
      {"http://x/p?k=1&k=2&k", "k", "v", "http://x/p?k=v"},
      {"http://x/p?%6B=old", "k", "v", "http://x/p?k=v"},  // compared after decoding
      {"http://x/p?b=2&a=3&b=1", "k", "v", "http://x/p?a=3&b=2&b=1&k=v"},
      {"http://x/p?~=4&a=2&_=3&B=1", "k", "v", "http://x/p?B=1&_=3&a=2&k=v&~=4"},
      {"http://x/p?ab=1&a=2", "k", "v", "http://x/p?a=2&ab=1&k=v"},
      {"http://x/p?a=1", "", "v", "http://x/p?=v&a=1"},
      {"http://x/p?a=1", "k", "", "http://x/p?a=1&k="},
  });
}

TEST(SetQueryParameter, AddsAQueryWhereThereIsNone) {
  check({
      {"http://x/p", "k", "v", "http://x/p?k=v"},
      {"http://x", "k", "v", "http://x?k=v"},
      {"http://x/p?", "k", "v", "http://x/p?k=v"},
      {"http://x/p#frag", "k", "v", "http://x/p?k=v#frag"},
      {"http://x/p#f?a=1", "k", "v", "http://x/p?k=v#f?a=1"},
      {"http://x/p?a=1#frag?b", "k", "v", "http://x/p?a=1&k=v#frag?b"},
      {"example.com/api?a=1", "k", "v", "example.com/api?a=1&k=v"},
  });
}

TEST(SetQueryParameter, ReadsAndWritesFormEscaping) {
  check({
      {"http://x/p?q=a+b&r=a%20b", "k", "v", "http://x/p?k=v&q=a+b&r=a+b"},
      {"http://x/p?a=%2f", "k", "v", "http://x/p?a=%2F&k=v"},
      {"http://x/p?a=b c", "k", "v", "http://x/p?a=b+c&k=v"},
      {"http://x/p?a=\xC3\xBC", "k", "v", "http://x/p?a=%C3%BC&k=v"},
      {"http://x/p?flag&a=1", "k", "v", "http://x/p?a=1&flag=&k=v"},
      {"http://x/p?a==1", "k", "v", "http://x/p?a=%3D1&k=v"},
      {"http://x/p", "api key", "x/y&z=\xC3\xBC*'()",
       "http://x/p?api+key=x%2Fy%26z%3D%C3%BC%2A%27%28%29"},
      {"http://x/p", "k", "-_.~AZaz09!$,:@/?", "http://x/p?k=-_.~AZaz09%21%24%2C%3A%40%2F%3F"},
  });
}

TEST(SetQueryParameter, DropsPairsThatCannotBeRead) {
  check({
      {"http://x/p?a=%zz&b=1", "k", "v", "http://x/p?b=1&k=v"},
      {"http://x/p?a=%4&b=1", "k", "v", "http://x/p?b=1&k=v"},
      {"http://x/p?b=1&a=%", "k", "v", "http://x/p?b=1&k=v"},
      {"http://x/p?%zz=1&b=1", "k", "v", "http://x/p?b=1&k=v"},
      {"http://x/p?a=1;b=2&c=3", "k", "v", "http://x/p?c=3&k=v"},
      {"http://x/p?;&c=3", "k", "v", "http://x/p?c=3&k=v"},
      {"http://x/p?a=1&&b=2&", "k", "v", "http://x/p?a=1&b=2&k=v"},
  });
}

TEST(SetQueryParameter, KeepsEveryOtherPartByteForByte) {
  check({
      {"https://u:p%40ss@Ex.COM:8443/a%2Fb/./c/../d?x=1#f%20g", "k", "v",
       "https://u:p%40ss@Ex.COM:8443/a%2Fb/./c/../d?k=v&x=1#f%20g"},
      {"HTTP://[::1]:80/?x=1", "k", "v", "HTTP://[::1]:80/?k=v&x=1"},
  });
}

TEST(SetQueryParameter, LeavesUnparsableUrlsAlone) {
  check({
      {"http://x:abc/p?a=1", "k", "v", "http://x:abc/p?a=1"},
      {"http://x:-1/?a=1", "k", "v", "http://x:-1/?a=1"},
      {"http://x:8a?a=1", "k", "v", "http://x:8a?a=1"},
      {"http://[::1/p?a=1", "k", "v", "http://[::1/p?a=1"},
      {"http://x/p q?a=1", "k", "v", "http://x/p q?a=1"},
      {"http://x/%zz?a=1", "k", "v", "http://x/%zz?a=1"},
      {"http://x/p?a=1#%zz", "k", "v", "http://x/p?a=1#%zz"},
      {"http://x/p?a=1\n", "k", "v", "http://x/p?a=1\n"},
      {"http://x/p?a=\x7F", "k", "v", "http://x/p?a=\x7F"},
  });
}

}  // namespace
}  // namespace engine
