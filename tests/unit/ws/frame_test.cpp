/*
 * Checks the WebSocket frame layer: reading and writing frame headers, listing rule violations,
 * masking payloads, and building and reading close payloads. Expected values come from literal
 * bytes, from a plain restatement of the rule, or from a round trip in which one function undoes
 * the other. The functions that report faults return lists of texts that are compared whole, so
 * the wording, the order and the absence of further faults are all fixed here. Tables drive most
 * tests, with SCOPED_TRACE putting the current case into a failure message.
 */
#include "ws/frame.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine::ws {
namespace {

// Takes int so that values above 0x7F can stand in braces without a narrowing error; the cast then
// keeps the low eight bits. Zero bytes survive, whereas a string built from a C literal would end
// at the first one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) {
    out.push_back(static_cast<char>(v));
  }
  return out;
}

TEST(FrameHeader, ParsesLengthsMasksAndBits) {
  struct Case {
    const char* Name;
    std::string Input;
    bool Fin;
    // The three reserved bits as one number from 0 to 7: a first byte of 0xF1 has Fin on top, 7
    // here and opcode 1 below.
    std::uint8_t Rsv;
    std::uint8_t Opcode;
    bool Masked;
    std::uint64_t Length;
    std::size_t Size;
  };
  // The second byte holds the mask bit on top and a seven-bit length below: 0x05 is 5 unmasked,
  // 0x83 is 3 masked. The values 0x7E and 0x7F mean that the length follows in 2 or 8 bytes,
  // highest first, so 01 00 is 256. Size counts the header without its payload: 2 + 2 length bytes
  // + 4 key bytes = 8 for the masked 16-bit case.
  const Case cases[] = {
      {"short text", bytes({0x81, 0x05}), true, 0, 1, false, 5, 2},
      {"not final binary", bytes({0x02, 0x00}), false, 0, 2, false, 0, 2},
      {"rsv bits kept", bytes({0xF1, 0x00}), true, 7, 1, false, 0, 2},
      {"unknown opcode kept", bytes({0x83, 0x00}), true, 0, 3, false, 0, 2},
      {"16-bit length", bytes({0x82, 0x7E, 0x01, 0x00}), true, 0, 2, false, 256, 4},
      {"64-bit length", bytes({0x82, 0x7F, 0, 0, 0, 1, 0, 0, 0, 0}), true, 0, 2, false, 1ULL << 32,
       10},
      {"masked", bytes({0x81, 0x83, 1, 2, 3, 4}), true, 0, 1, true, 3, 6},
      {"masked 16-bit", bytes({0x81, 0xFE, 0x10, 0x00, 9, 8, 7, 6}), true, 0, 1, true, 4096, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every strict prefix is incomplete and asks for more bytes than it has.
    for (std::size_t n = 0; n < c.Size; ++n) {
      HeaderParse partial = parseFrameHeader(std::string_view(c.Input).substr(0, n));
      EXPECT_FALSE(partial.Complete);
      // A caller that waits until it holds Size bytes would make no progress if Size were n or
      // less.
      EXPECT_GT(partial.Size, n);
    }
    // Bytes after the header must not change the result: Size still marks where the payload
    // begins.
    HeaderParse p = parseFrameHeader(c.Input + "payload");
    ASSERT_TRUE(p.Complete);
    EXPECT_EQ(p.Size, c.Size);
    EXPECT_EQ(p.Header.Fin, c.Fin);
    EXPECT_EQ(p.Header.Rsv, c.Rsv);
    EXPECT_EQ(p.Header.Opcode, c.Opcode);
    EXPECT_EQ(p.Header.Masked, c.Masked);
    EXPECT_EQ(p.Header.PayloadLength, c.Length);
  }
  // The table has no column for the key, so its bytes and their order are checked here.
  HeaderParse masked = parseFrameHeader(bytes({0x81, 0x83, 1, 2, 3, 4}));
  EXPECT_EQ(masked.Header.Key, (MaskKey{1, 2, 3, 4}));
}

TEST(FrameHeader, WritesShortestLengthAndRoundTrips) {
  struct Case {
    std::uint64_t Length;
    std::size_t UnmaskedSize;
  };
  // The lengths sit on both sides of each change of form: 125 is the last to fit the second byte,
  // 126 to 65535 take two more bytes, and 65536 takes eight. The last value needs more than 32
  // bits and has low bits set, so a length cut at either end would show.
  const Case cases[] = {{0, 2},     {125, 2},    {126, 4},
                        {65535, 4}, {65536, 10}, {(1ULL << 40) + 3, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Length);
    for (bool masked : {false, true}) {
      // The largest header is 2 + 8 + 4 = 14 bytes, and the writer is given no buffer size, so the
      // array must be big enough for any header.
      char out[maxFrameHeaderSize];
      // The presence of a key is what asks for a masked header; there is no separate flag.
      std::optional<MaskKey> key;
      if (masked) {
        key = MaskKey{0xA1, 0xB2, 0xC3, 0xD4};
      }
      std::size_t size = writeFrameHeader(out, false, Opcode::Binary, c.Length, key);
      EXPECT_EQ(size, c.UnmaskedSize + (masked ? 4 : 0));
      // The view ends at the reported size, so a size that is too small leaves the header
      // incomplete instead of reading on into the rest of the array.
      HeaderParse p = parseFrameHeader(std::string_view(out, size));
      ASSERT_TRUE(p.Complete);
      EXPECT_EQ(p.Size, size);
      EXPECT_FALSE(p.Header.Fin);
      EXPECT_EQ(p.Header.Opcode, 2);
      EXPECT_EQ(p.Header.PayloadLength, c.Length);
      EXPECT_EQ(p.Header.Masked, masked);
      if (masked) {
        EXPECT_EQ(p.Header.Key, *key);
      }
    }
  }
  char out[maxFrameHeaderSize];
  // 0x88 is the Fin bit 0x80 plus opcode 8, and 0x02 is length 2 with the mask bit clear. Literal
  // bytes are needed because a round trip would not notice the same mistake made in both writer
  // and parser.
  std::size_t size = writeFrameHeader(out, true, Opcode::Close, 2, std::nullopt);
  EXPECT_EQ(std::string(out, size), bytes({0x88, 0x02}));
}

TEST(FrameFaults, ListsEveryViolation) {
  // The defaults describe a final, masked, empty frame without reserved bits, so a case spells out
  // only what differs from that.
  auto header = [](std::uint8_t opcode, bool fin = true, bool masked = true,
                   std::uint64_t length = 0, std::uint8_t rsv = 0) {
    FrameHeader h;
    h.Opcode = opcode;
    h.Fin = fin;
    h.Masked = masked;
    h.PayloadLength = length;
    h.Rsv = rsv;
    return h;
  };
  struct Case {
    const char* Name;
    FrameHeader H;
    Sender From;
    // True while a data message has begun and its final frame has not yet come; it decides whether
    // a continuation or a new text or binary frame is allowed.
    bool InMessage;
    std::vector<std::string> Faults;
  };
  // Client frames must be masked and server frames must not be. Control frames may come inside a
  // message, but must be final and hold at most 125 bytes. Faults add up in a fixed order, and an
  // unknown opcode is not also judged as a control frame: opcode 15 with Fin clear gives no
  // fragmentation fault.
  const Case cases[] = {
      {"good masked text from client", header(1), Sender::Client, false, {}},
      {"good unmasked binary from server", header(2, true, false), Sender::Server, false, {}},
      {"continuation inside a message", header(0, false), Sender::Client, true, {}},
      {"control frame inside a message", header(9, true, true, 125), Sender::Client, true, {}},
      {"rsv1", header(1, true, true, 0, 4), Sender::Client, false, {"reserved bits set"}},
      {"rsv3", header(1, true, true, 0, 1), Sender::Client, false, {"reserved bits set"}},
      {"opcode 3", header(3), Sender::Client, false, {"unknown opcode 3"}},
      {"opcode 0xB", header(0xB), Sender::Client, false, {"unknown opcode 11"}},
      {"long ping",
       header(9, true, true, 126),
       Sender::Client,
       false,
       {"control frame longer than 125 bytes"}},
      {"fragmented close", header(8, false), Sender::Client, false, {"fragmented control frame"}},
      {"stray continuation",
       header(0),
       Sender::Client,
       false,
       {"continuation frame without a message"}},
      {"text inside message",
       header(1),
       Sender::Client,
       true,
       {"new data message inside a fragmented message"}},
      {"binary inside message",
       header(2),
       Sender::Client,
       true,
       {"new data message inside a fragmented message"}},
      {"unmasked from client",
       header(1, true, false),
       Sender::Client,
       false,
       {"frame from client not masked"}},
      {"masked from server",
       header(1, true, true),
       Sender::Server,
       false,
       {"frame from server masked"}},
      {"length top bit",
       header(2, true, true, 1ULL << 63),
       Sender::Client,
       false,
       {"payload length out of range"}},
      {"several at once",
       header(0xF, false, false, 0, 2),
       Sender::Client,
       false,
       {"reserved bits set", "unknown opcode 15", "frame from client not masked"}},
      {"long fragmented pong",
       header(0xA, false, false, 200),
       Sender::Server,
       false,
       {"control frame longer than 125 bytes", "fragmented control frame"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(frameFaults(c.H, c.From, c.InMessage), c.Faults);
  }
}

// Holds applyMask, which works in place, and copyMasked, which writes elsewhere, to the plain
// rule: payload byte k is XORed with key[(offset + k) % 4]. With offset 3 the first byte takes
// key[3] and the second key[0].
TEST(Masking, MatchesBytewiseXorAtEveryOffsetAndLength) {
  const MaskKey key{0x37, 0xFA, 0x21, 0x3D};
  std::string original;
  // The step 7 shares no factor with 256, so the pattern repeats only after 256 bytes and a byte
  // taken from a nearby wrong place is noticed.
  for (int i = 0; i < 300; ++i) {
    original.push_back(static_cast<char>(i * 7 + 3));
  }
  // Lengths around the 16- and 64-byte blocks and their tails, at unaligned starts.
  const std::size_t lengths[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 91, 127, 128, 200, 291};
  // Offset 4 must act like offset 0. The furthest range ends at 8 + 291 = 299, inside the 300
  // bytes, which leaves one byte behind it to check.
  for (std::size_t offset = 0; offset < 5; ++offset) {
    for (std::size_t start = 0; start < 9; ++start) {
      for (std::size_t length : lengths) {
        std::string data = original;
        applyMask(data.data() + start, length, key, offset);
        std::string copied(original.size(), '\0');
        copyMasked(copied.data() + start, original.data() + start, length, key, offset);
        // Walks the whole buffer, not just the masked range, so that a block write running past
        // either end is caught.
        for (std::size_t i = 0; i < data.size(); ++i) {
          char expected = original[i];
          if (i >= start && i < start + length) {
            expected = static_cast<char>(expected ^ key[(offset + i - start) % 4]);
          }
          ASSERT_EQ(data[i], expected)
              << "offset " << offset << " start " << start << " length " << length;
          if (i >= start && i < start + length) {
            ASSERT_EQ(copied[i], expected)
                << "copy: offset " << offset << " start " << start << " length " << length;
          } else {
            ASSERT_EQ(copied[i], '\0') << "copy wrote outside: offset " << offset << " start "
                                       << start << " length " << length << " at " << i;
          }
        }
        // XOR with the same key and offset undoes itself, so masking and unmasking are one
        // operation.
        applyMask(data.data() + start, length, key, offset);
        ASSERT_EQ(data, original);
      }
    }
  }
}

TEST(Masking, SplitMaskingEqualsWholeMasking) {
  const MaskKey key{1, 2, 3, 4};
  std::string whole(1000, 'x');
  std::string split = whole;
  applyMask(whole.data(), whole.size(), key);
  applyMask(split.data(), 333, key, 0);
  // The second part begins at payload position 333, where the key is at 333 % 4 = 1. With offset 0
  // it would start again at key[0] and differ from the whole.
  applyMask(split.data() + 333, 667, key, 333);
  EXPECT_EQ(whole, split);
}

TEST(CloseCodes, AcceptsOnlyTheCodesAPeerMaySend) {
  for (int code = 0; code < 6000; ++code) {
    bool expected = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
                    (code >= 3000 && code <= 4999);
    ASSERT_EQ(isValidCloseCode(static_cast<std::uint16_t>(code)), expected) << code;
  }
  // The protocol reserves these three codes for reporting a closure locally, so they must not
  // appear in a close frame. Naming them guards against widening the ranges above over them.
  EXPECT_FALSE(isValidCloseCode(1005));
  EXPECT_FALSE(isValidCloseCode(1006));
  EXPECT_FALSE(isValidCloseCode(1015));
}

TEST(UTF8, ValidatesLikeTheStandard) {
  struct Case {
    std::string Text;
    bool Valid;
  };
  // Several cases sit on either side of a limit: ED 9F BF is the last character before the
  // surrogates and ED A0 80 encodes the first surrogate, U+D800.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xED\x9F\xBF", true},       // U+D7FF
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},  // lone continuation
      {"\xC3", false},  // cut short
      {"\xE2\x82", false},
      {"ok\xFF", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidUTF8(c.Text), c.Valid) << testing::PrintToString(c.Text);
  }
}

TEST(ClosePayload, FaultsAndParts) {
  struct Case {
    const char* Name;
    std::string Payload;
    std::vector<std::string> Faults;
  };
  // The first two bytes are the code, high byte first: 03 E8 is 3 * 256 + 232 = 1000. An empty
  // payload is valid because a close need not give a code. Code and reason are judged separately,
  // so both faults can be listed, the code's first.
  const Case cases[] = {
      {"empty", "", {}},
      {"code only", bytes({0x03, 0xE8}), {}},
      {"code and reason", bytes({0x03, 0xE9}) + "bye", {}},
      {"one byte", bytes({0x03}), {"close frame with a one-byte payload"}},
      {"code 1005", bytes({0x03, 0xED}), {"invalid close code 1005"}},
      {"code 999", bytes({0x03, 0xE7}), {"invalid close code 999"}},
      {"code 5000", bytes({0x13, 0x88}), {"invalid close code 5000"}},
      {"bad utf-8", bytes({0x03, 0xE8, 0xFF}), {"close reason not valid UTF-8"}},
      {"both",
       bytes({0x00, 0x00, 0xC0, 0xAF}),
       {"invalid close code 0", "close reason not valid UTF-8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(closePayloadFaults(c.Payload), c.Faults);
  }
  const std::string payload = bytes({0x0F, 0xA0}) + "why";  // the parsed reason points into it
  ClosePayload parsed = parseClosePayload(payload);
  EXPECT_EQ(parsed.Code, 4000);
  EXPECT_EQ(parsed.Reason, "why");
  // No code is distinct from code 0; this lets an empty payload be rebuilt as an empty one.
  EXPECT_FALSE(parseClosePayload("").Code);
}

TEST(ClosePayload, MakesCodeFirstAndCutsReasonTo125Bytes) {
  // A reason can only follow the two code bytes, so without a code it is dropped.
  EXPECT_EQ(makeClosePayload(std::nullopt, "ignored"), "");
  EXPECT_EQ(makeClosePayload(1011, "Target connection failed"),
            bytes({0x03, 0xF3}) + "Target connection failed");
  EXPECT_EQ(makeClosePayload(1011, "Target connection failed").size(), 26u);

  std::string longReason(200, 'r');
  // A control frame holds at most 125 bytes; the code takes 2, which leaves room for 123 of the
  // 200 letters.
  EXPECT_EQ(makeClosePayload(1002, longReason).size(), 125u);
  // A cut never splits a character: 61 two-byte characters fill 122 bytes, the 62nd would end at
  // 124, the 63rd does not fit.
  std::string wide;
  for (int i = 0; i < 70; ++i) {
    wide += "\xC3\xA9";
  }
  std::string payload = makeClosePayload(1002, wide);
  EXPECT_EQ(payload.size(), 2u + 122u);
  // A plain cut at 123 reason bytes would leave a lone C3 at the end and fail here.
  EXPECT_TRUE(isValidUTF8(payload.substr(2)));
}

TEST(ClosePayload, EveryValidPayloadIsPassedOnUnchanged) {
  // A tunnel that passes close frames on rebuilds each one from its parsed code and reason: the
  // other side must receive the very bytes the first side sent.
  std::string longest = bytes({0x0F, 0xA0});
  for (int i = 0; i < 41; ++i) {
    longest += "\xE2\x9C\xA8";  // 123 bytes of three-byte characters: the most that fits
  }
  const std::string cases[] = {
      "",
      bytes({0x03, 0xE8}),
      bytes({0x03, 0xE9}) + "going away",
      bytes({0x11, 0x30}) + "bad init",
      bytes({0x0B, 0xB8}) + "r\xC3\xA9sum\xC3\xA9",
      bytes({0x03, 0xF3}) + std::string(123, 'x'),
      longest,
  };
  for (const std::string& payload : cases) {
    SCOPED_TRACE(payload.size());
    // Makes sure the case is valid in the first place, since only valid payloads are promised to
    // come back unchanged.
    ASSERT_EQ(closePayloadFaults(payload), std::vector<std::string>{});
    ClosePayload parsed = parseClosePayload(payload);
    EXPECT_EQ(makeClosePayload(parsed.Code, parsed.Reason), payload);
  }
}

TEST(ClosePayload, JoinsFaults) {
  EXPECT_EQ(joinFaults({}), "");
  EXPECT_EQ(joinFaults({"a"}), "a");
  EXPECT_EQ(joinFaults({"reserved bits set", "unknown opcode 3"}),
            "reserved bits set, unknown opcode 3");
}

}  // namespace
}  // namespace engine::ws
