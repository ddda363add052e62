/*
 * Translates between raw bytes and WebSocket frame headers, masks payloads and judges what a peer
 * sent, keeping no state between calls. Parsing and judging are separate steps: parseFrameHeader
 * takes any bit pattern, and frameFaults then judges the completed header; closePayloadFaults does
 * the same for the body of a close frame. Their fault texts can be merged by joinFaults into one
 * close reason. For sending, writeFrameHeader and copyMasked must be given the same key, or the
 * receiver unmasks to garbage. The caller has to remember whether a message is in progress and how
 * far into a payload it is.
 */
#include "ws/frame.hpp"

#include <cstring>

namespace engine::ws {

namespace {

// Where char is signed, a byte such as 0x81 would widen to a negative number and spoil the shifts
// and range checks that use this, hence the cast to unsigned.
std::uint8_t byteAt(std::string_view bytes, std::size_t i) {
  return static_cast<std::uint8_t>(bytes[i]);
}

bool isKnownOpcode(std::uint8_t opcode) {
  switch (opcode) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x8:
    case 0x9:
    case 0xA:
      return true;
    default:
      return false;
  }
}

// Length of the UTF-8 sequence that starts at text[i] when it is valid there, else 0.
std::size_t validSequenceLength(std::string_view text, std::size_t i) {
  std::uint8_t b0 = byteAt(text, i);
  if (b0 < 0x80) {
    return 1;
  }
  std::size_t n = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms. Example: E2 82 AC
  // gives n = 3, 0x82 lies within lo..hi, 0xAC is a continuation byte, so the result is 3.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) {
      lo = 0xA0;  // no overlong forms
    } else if (b0 == 0xED) {
      hi = 0x9F;  // no surrogates
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) {
      lo = 0x90;
    } else if (b0 == 0xF4) {
      hi = 0x8F;  // nothing past U+10FFFF
    }
  } else {
    return 0;
  }
  // Must come before the reads below, which are unchecked. A sequence cut off by the end of the
  // text counts as invalid: E2 82 alone needs 3 bytes but has 2.
  if (i + n > text.size()) {
    return 0;
  }
  // Just the second byte has a narrowed range; the later ones may be anything from 0x80 to 0xBF.
  std::uint8_t b1 = byteAt(text, i + 1);
  if (b1 < lo || b1 > hi) {
    return 0;
  }
  for (std::size_t k = 2; k < n; ++k) {
    std::uint8_t b = byteAt(text, i + k);
    if (b < 0x80 || b > 0xBF) {
      return 0;
    }
  }
  return n;
}

}  // namespace

HeaderParse parseFrameHeader(std::string_view bytes) {
  HeaderParse result;
  if (bytes.size() < 2) {
    result.Size = 2;
    return result;
  }
  std::uint8_t b0 = byteAt(bytes, 0);
  std::uint8_t b1 = byteAt(bytes, 1);
  FrameHeader& h = result.Header;
  h.Fin = (b0 & 0x80) != 0;
  h.Rsv = static_cast<std::uint8_t>((b0 >> 4) & 0x7);
  h.Opcode = static_cast<std::uint8_t>(b0 & 0x0F);
  h.Masked = (b1 & 0x80) != 0;
  std::uint8_t len7 = b1 & 0x7F;
  // Example: a second byte of 0xFE means masked with len7 = 126, so the header takes 2 + 2 + 4 = 8
  // bytes; 0xFF gives 2 + 8 + 4 = 14, which is maxFrameHeaderSize.
  std::size_t lengthBytes = len7 == 126 ? 2 : (len7 == 127 ? 8 : 0);
  std::size_t size = 2 + lengthBytes + (h.Masked ? 4 : 0);
  // Header is half filled at this point, with PayloadLength still 0, so it must not be used until
  // Complete is true.
  if (bytes.size() < size) {
    result.Size = size;
    return result;
  }
  if (lengthBytes == 0) {
    h.PayloadLength = len7;
  } else {
    std::uint64_t length = 0;
    // The length is in network byte order: bytes 01 2C become (1 << 8) | 0x2C = 300.
    for (std::size_t i = 0; i < lengthBytes; ++i) {
      length = (length << 8) | byteAt(bytes, 2 + i);
    }
    h.PayloadLength = length;
  }
  if (h.Masked) {
    for (std::size_t i = 0; i < 4; ++i) {
      h.Key[i] = byteAt(bytes, 2 + lengthBytes + i);
    }
  }
  result.Complete = true;
  result.Size = size;
  return result;
}

// Goes through the whole list instead of stopping at the first fault. An unmasked client frame
// with opcode 3 yields both "unknown opcode 3" and "frame from client not masked".
std::vector<std::string> frameFaults(const FrameHeader& header, Sender sender,
                                     bool messageInProgress) {
  std::vector<std::string> faults;
  if (header.Rsv != 0) {
    faults.push_back("reserved bits set");
  }
  bool known = isKnownOpcode(header.Opcode);
  if (!known) {
    faults.push_back("unknown opcode " + std::to_string(header.Opcode));
  }
  // isControlOpcode looks at one bit, so the reserved opcode 0xB would pass it too; requiring a
  // known opcode keeps such a frame from collecting control-frame faults as well.
  if (known && isControlOpcode(header.Opcode)) {
    if (header.PayloadLength > maxControlPayload) {
      faults.push_back("control frame longer than 125 bytes");
    }
    if (!header.Fin) {
      faults.push_back("fragmented control frame");
    }
  }
  if (known && header.Opcode == static_cast<std::uint8_t>(Opcode::Continuation) &&
      !messageInProgress) {
    faults.push_back("continuation frame without a message");
  }
  // Control frames are allowed between the fragments of a message, so this names Text and Binary
  // rather than everything but Continuation.
  if (messageInProgress && (header.Opcode == static_cast<std::uint8_t>(Opcode::Text) ||
                            header.Opcode == static_cast<std::uint8_t>(Opcode::Binary))) {
    faults.push_back("new data message inside a fragmented message");
  }
  if (sender == Sender::Client && !header.Masked) {
    faults.push_back("frame from client not masked");
  }
  if (sender == Sender::Server && header.Masked) {
    faults.push_back("frame from server masked");
  }
  if ((header.PayloadLength >> 63) != 0) {
    faults.push_back("payload length out of range");
  }
  return faults;
}

// Example: a final Binary frame of 300 bytes with a key becomes 82 FE 01 2C plus the four key
// bytes, and 8 is returned. The size of out is not checked here.
std::size_t writeFrameHeader(char* out, bool fin, Opcode opcode, std::uint64_t payloadLength,
                             const std::optional<MaskKey>& key) {
  std::size_t n = 0;
  out[n++] = static_cast<char>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
  std::uint8_t maskBit = key ? 0x80 : 0x00;
  if (payloadLength <= 125) {
    out[n++] = static_cast<char>(maskBit | payloadLength);
  } else if (payloadLength <= 0xFFFF) {
    out[n++] = static_cast<char>(maskBit | 126);
    out[n++] = static_cast<char>((payloadLength >> 8) & 0xFF);
    out[n++] = static_cast<char>(payloadLength & 0xFF);
  } else {
    out[n++] = static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out[n++] = static_cast<char>((payloadLength >> shift) & 0xFF);
    }
  }
  if (key) {
    for (std::uint8_t b : *key) {
      out[n++] = static_cast<char>(b);
    }
  }
  return n;
}

void copyMasked(char* out, const char* in, std::size_t size, MaskKey key, std::size_t offset) {
  // Sixteen bytes at a time (SSE2, which every x86-64 has; other targets get the same code in
  // plain words), four blocks per round: a message is masked at close to memory speed.
  using Block = std::uint8_t __attribute__((vector_size(16)));
  std::uint8_t rotated[16];
  // Turns the key so that rotated[0] belongs to in[0]: with offset 5 the pattern starts at key[1].
  // As 16 is a multiple of 4, the same block fits at each later step.
  for (std::size_t i = 0; i < 16; ++i) {
    rotated[i] = key[(offset + i) % 4];
  }
  Block mask;
  std::memcpy(&mask, rotated, 16);
  std::size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    // Loads and stores go through memcpy because neither pointer has to be aligned to 16 bytes.
    // Each block is read before it is written, which is what makes out equal to in work.
    Block a, b, c, d;
    std::memcpy(&a, in + i, 16);
    std::memcpy(&b, in + i + 16, 16);
    std::memcpy(&c, in + i + 32, 16);
    std::memcpy(&d, in + i + 48, 16);
    a ^= mask;
    b ^= mask;
    c ^= mask;
    d ^= mask;
    std::memcpy(out + i, &a, 16);
    std::memcpy(out + i + 16, &b, 16);
    std::memcpy(out + i + 32, &c, 16);
    std::memcpy(out + i + 48, &d, 16);
  }
  for (; i + 16 <= size; i += 16) {
    Block a;
    std::memcpy(&a, in + i, 16);
    a ^= mask;
    std::memcpy(out + i, &a, 16);
  }
  // i is a multiple of 16 on entry, so the pattern carries on unbroken. For size 100 the loops
  // handle 64, then 32, then these last 4 bytes.
  for (; i < size; ++i) {
    out[i] = static_cast<char>(static_cast<std::uint8_t>(in[i]) ^ rotated[i % 16]);
  }
}

void applyMask(char* data, std::size_t size, MaskKey key, std::size_t offset) {
  copyMasked(data, data, size, key, offset);
}

// 1005 and 1006 stand for "no code" and "connection lost" in local reports and may not appear in a
// frame, so the first range stops short of them.
bool isValidCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Skip ASCII quickly.
    if (byteAt(text, i) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = validSequenceLength(text, i);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

ClosePayload parseClosePayload(std::string_view payload) {
  ClosePayload result;
  if (payload.size() >= 2) {
    result.Code = static_cast<std::uint16_t>((byteAt(payload, 0) << 8) | byteAt(payload, 1));
    result.Reason = payload.substr(2);
  }
  return result;
}

std::vector<std::string> closePayloadFaults(std::string_view payload) {
  std::vector<std::string> faults;
  // parseClosePayload would treat a single byte like an empty payload, without code or reason, so
  // this case has to be caught first.
  if (payload.size() == 1) {
    faults.push_back("close frame with a one-byte payload");
    return faults;
  }
  ClosePayload close = parseClosePayload(payload);
  if (close.Code && !isValidCloseCode(*close.Code)) {
    faults.push_back("invalid close code " + std::to_string(*close.Code));
  }
  if (!isValidUTF8(close.Reason)) {
    faults.push_back("close reason not valid UTF-8");
  }
  return faults;
}

std::string makeClosePayload(std::optional<std::uint16_t> code, std::string_view reason) {
  std::string payload;
  // The reason is dropped as well: the first two payload bytes are read as the code, so a reason
  // cannot stand alone.
  if (!code) {
    return payload;
  }
  payload.push_back(static_cast<char>((*code >> 8) & 0xFF));
  payload.push_back(static_cast<char>(*code & 0xFF));
  std::size_t room = maxControlPayload - 2;
  if (reason.size() > room) {
    // reason[cut] is the first byte dropped. With room = 123 and a three-byte character at 122 to
    // 124, reason[123] is a continuation byte, so cut moves back to 122 and the whole character
    // goes.
    std::size_t cut = room;
    // Do not split a UTF-8 sequence: back up to the start of the character at the cut.
    while (cut > 0 && (static_cast<std::uint8_t>(reason[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    reason = reason.substr(0, cut);
  }
  payload.append(reason);
  return payload;
}

std::string joinFaults(const std::vector<std::string>& faults) {
  std::string joined;
  for (const std::string& fault : faults) {
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += fault;
  }
  return joined;
}

}  // namespace engine::ws
