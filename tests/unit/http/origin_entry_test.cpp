/*
 * Tests how one entry of an origin setting is turned into the form browsers send, together with a
 * note on what happened to it. readOriginEntry returns both, and each case checks the text and the
 * note, since an unchanged text can carry either AsWritten or NoScheme.
 */
#include "http/origin_entry.hpp"

#include <array>
#include <string_view>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(OriginEntry, ReadsEntriesAsBrowsersWriteOrigins) {
  struct Case {
    std::string_view Entry;
    std::string_view Origin;
    OriginEntryNote Note;
  };
  const auto cases = std::to_array<Case>({
      {"https://app.example", "https://app.example", OriginEntryNote::AsWritten},
      {"http://127.0.0.1:21080", "http://127.0.0.1:21080", OriginEntryNote::AsWritten},
      {"http://[::1]:5173", "http://[::1]:5173", OriginEntryNote::AsWritten},
      {"null", "null", OriginEntryNote::AsWritten},
      // A trailing slash, a path, a query or a fragment: never part of an origin.
      {"http://127.0.0.1:21080/", "http://127.0.0.1:21080", OriginEntryNote::Normalised},
      {"https://app.example/ui/index.html", "https://app.example", OriginEntryNote::Normalised},
      {"https://app.example?x=1", "https://app.example", OriginEntryNote::Normalised},
      {"https://app.example#top", "https://app.example", OriginEntryNote::Normalised},
      // Capitals and default ports are not written by browsers.
      {"HTTPS://App.Example", "https://app.example", OriginEntryNote::Normalised},
      {"https://app.example:443", "https://app.example", OriginEntryNote::Normalised},
      {"http://app.example:80/", "http://app.example", OriginEntryNote::Normalised},
      {"http://[::1]:80", "http://[::1]", OriginEntryNote::Normalised},
      {"https://app.example:80", "https://app.example:80", OriginEntryNote::AsWritten},
      // No scheme: kept as written, it can never match.
      {"app.example", "app.example", OriginEntryNote::NoScheme},
      {"localhost:5173", "localhost:5173", OriginEntryNote::NoScheme},
      {"://app.example", "://app.example", OriginEntryNote::NoScheme},
  });
  for (const auto& c : cases) {
    const OriginEntry read = readOriginEntry(c.Entry);
    EXPECT_EQ(read.Origin, c.Origin) << c.Entry;
    EXPECT_EQ(read.Note, c.Note) << c.Entry;
  }
}

}  // namespace
}  // namespace engine
