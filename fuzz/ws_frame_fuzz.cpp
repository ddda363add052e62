// Fuzz target for the WebSocket frame layer: reads the input as a stream of frames the way a
// connection does (header, faults, payload, unmasking, close payload checks, message assembly),
// once as frames from a client and once as frames from a server, and checks that written headers
// parse back to what was written and that a parsed header written again gives the bytes it was
// read from (reserved bits clear, length in its shortest encoding).
#include "ws/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace engine::ws;

void readStream(std::string_view input, Sender sender) {
  bool inMessage = false;
  std::string message;
  while (!input.empty()) {
    HeaderParse parse = parseFrameHeader(input);
    if (!parse.Complete) {
      return;
    }
    input.remove_prefix(parse.Size);
    const FrameHeader& h = parse.Header;
    if (!frameFaults(h, sender, inMessage).empty()) {
      return;  // a connection closes here
    }
    std::size_t length =
        h.PayloadLength < input.size() ? static_cast<std::size_t>(h.PayloadLength) : input.size();
    std::string payload(input.substr(0, length));
    input.remove_prefix(length);
    if (h.Masked) {
      applyMask(payload.data(), payload.size(), h.Key);
    }
    if (isControlOpcode(h.Opcode)) {
      if (h.Opcode == static_cast<std::uint8_t>(Opcode::Close)) {
        if (!closePayloadFaults(payload).empty()) {
          return;
        }
        ClosePayload close = parseClosePayload(payload);
        std::string answer = makeClosePayload(close.Code, {});
        if (answer.size() > maxControlPayload) {
          std::abort();
        }
        return;
      }
      continue;
    }
    message += payload;
    inMessage = !h.Fin;
    if (h.Fin) {
      message.clear();
    }
  }
}

void reserialise(std::string_view input) {
  HeaderParse parse = parseFrameHeader(input);
  if (!parse.Complete) {
    if (parse.Size <= input.size()) {
      std::abort();  // more bytes were asked for than are missing
    }
    return;
  }
  const FrameHeader& h = parse.Header;
  if (parse.Size > input.size() || parse.Size > maxFrameHeaderSize) {
    std::abort();
  }
  std::uint8_t len7 = static_cast<std::uint8_t>(input[1]) & 0x7F;
  bool shortest = len7 < 126 || (len7 == 126 && h.PayloadLength > 125) ||
                  (len7 == 127 && h.PayloadLength > 0xFFFF);
  if (h.Rsv != 0 || !shortest) {
    return;
  }
  char out[maxFrameHeaderSize];
  std::size_t size = writeFrameHeader(out, h.Fin, static_cast<Opcode>(h.Opcode), h.PayloadLength,
                                      h.Masked ? std::optional<MaskKey>(h.Key) : std::nullopt);
  if (std::string_view(out, size) != input.substr(0, parse.Size)) {
    std::abort();
  }
}

void roundTrip(std::string_view input) {
  if (input.size() < 13) {
    return;
  }
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    length = (length << 8) | static_cast<std::uint8_t>(input[i]);
  }
  length >>= 1;  // lengths must keep the top bit clear
  bool fin = (input[8] & 1) != 0;
  bool masked = (input[8] & 2) != 0;
  MaskKey key{static_cast<std::uint8_t>(input[9]), static_cast<std::uint8_t>(input[10]),
              static_cast<std::uint8_t>(input[11]), static_cast<std::uint8_t>(input[12])};
  char out[maxFrameHeaderSize];
  std::size_t size = writeFrameHeader(out, fin, Opcode::Binary, length,
                                      masked ? std::optional<MaskKey>(key) : std::nullopt);
  HeaderParse parse = parseFrameHeader(std::string_view(out, size));
  if (!parse.Complete || parse.Size != size || parse.Header.PayloadLength != length ||
      parse.Header.Fin != fin || parse.Header.Masked != masked ||
      (masked && parse.Header.Key != key)) {
    std::abort();
  }
  // Masking twice restores the data, at any offset.
  std::string data(input.substr(13));
  std::string copy = data;
  applyMask(copy.data(), copy.size(), key, static_cast<std::size_t>(input[8]) & 3);
  applyMask(copy.data(), copy.size(), key, static_cast<std::size_t>(input[8]) & 3);
  if (copy != data) {
    std::abort();
  }
  (void)makeClosePayload(1002, data);
  (void)isValidUTF8(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) noexcept {
  try {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    readStream(input, Sender::Client);
    readStream(input, Sender::Server);
    reserialise(input);
    roundTrip(input);
  } catch (...) {
    std::abort();  // the frame layer never throws
  }
  return 0;
}
