#include "relay/gzip_inflater.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zlib.h>

namespace engine {
namespace {

/// `text` compressed by zlib with `windowBits` (31: gzip, 15: zlib, -15: raw deflate).
std::string compressed(const std::string& text, int windowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string gzip(const std::string& text) {
  return compressed(text, 31);
}

/// Everything `pieces` inflate to, `maxBytes` at a most per step, and the first error.
struct Inflated {
  std::string Body;
  std::string Error;
  std::size_t LargestStep = 0;
};

Inflated inflateAll(const std::vector<std::string>& pieces, std::size_t maxBytes) {
  GzipInflater inflater;
  Inflated out;
  for (const std::string& piece : pieces) {
    inflater.feed(piece);
    while (inflater.hasWork()) {
      InflateStep step = inflater.inflate(maxBytes);
      out.LargestStep = std::max(out.LargestStep, step.Output.size());
      if (!step.Error.empty()) {
        out.Error = step.Error;
        return out;
      }
      out.Body += step.Output;
    }
  }
  return out;
}

/// `body` cut into pieces of `size` bytes.
std::vector<std::string> cut(const std::string& body, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < body.size(); at += size) {
    pieces.push_back(body.substr(at, size));
  }
  return pieces;
}

TEST(GzipInflater, InflatesWhateverThePiecesAndSteps) {
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    text += "line " + std::to_string(i * 7919 % 10007) + "\n";
  }
  const std::string zeros(3 << 20, '\0');
  struct Case {
    const char* Name;
    std::string Plain;
    std::string Body;
    std::size_t PieceBytes;
    std::size_t StepBytes;
  };
  const Case cases[] = {
      {"whole, one step", text, gzip(text), 1 << 20, 1 << 20},
      {"byte by byte", text, gzip(text), 1, 4096},
      {"small steps", text, gzip(text), 1000, 7},
      {"zlib-wrapped", text, compressed(text, 15), 4096, 4096},
      {"empty body", "", gzip(""), 5, 16},
      // Three megabytes from a few kilobytes: no step gives more than asked.
      {"zeros", zeros, gzip(zeros), 1 << 20, 64 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Inflated got = inflateAll(cut(c.Body, c.PieceBytes), c.StepBytes);
    EXPECT_EQ(got.Error, "");
    EXPECT_EQ(got.Body.size(), c.Plain.size());
    EXPECT_TRUE(got.Body == c.Plain);
    EXPECT_LE(got.LargestStep, c.StepBytes);
  }
}

TEST(GzipInflater, BodiesThatAreNotGzipFail) {
  const std::string good = gzip("hello gzip");
  std::string corrupt = good;
  corrupt[12] = static_cast<char>(corrupt[12] ^ 0x5a);
  struct Case {
    const char* Name;
    std::string Body;
    const char* Error;
  };
  const Case cases[] = {
      {"plain text", "hello, not compressed",
       "Error while processing content unencoding: incorrect header check"},
      {"raw deflate", compressed("hello", -15),
       "Error while processing content unencoding: incorrect header check"},
      {"bytes after the end", good + "tail",
       "Error while processing content unencoding: data after the end of the gzip stream"},
      {"a second member", good + good,
       "Error while processing content unencoding: data after the end of the gzip stream"},
      {"a damaged block", corrupt, "Error while processing content unencoding: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (std::size_t pieceBytes : {std::size_t{1}, c.Body.size()}) {
      Inflated got = inflateAll(cut(c.Body, pieceBytes), 4096);
      EXPECT_TRUE(got.Error.starts_with(c.Error)) << got.Error;
    }
  }
}

TEST(GzipInflater, AFailureStaysAndABodyCutShortIsNotOne) {
  GzipInflater inflater;
  inflater.feed("not gzip at all");
  EXPECT_NE(inflater.inflate(16).Error, "");
  EXPECT_FALSE(inflater.hasWork());
  inflater.feed(gzip("x"));
  EXPECT_NE(inflater.inflate(16).Error, "");

  const std::string body = gzip(std::string(1000, 'a'));
  Inflated cutShort = inflateAll({body.substr(0, body.size() - 6)}, 4096);
  EXPECT_EQ(cutShort.Error, "");
  EXPECT_EQ(cutShort.Body, std::string(1000, 'a'));
}

}  // namespace
}  // namespace engine
