#pragma once
// Reading a /proxy answer's whole body into its envelope: the bytes are encoded into the
// envelope in batches as they arrive (large batches on the worker pool, the rest on the event
// loop in slices), so the raw answer is never held whole; only its size is kept.
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace engine {

class EnvelopeEncoder;
class Exchange;

/// The size of the answer body read (its text went into the envelope), or why it could not be
/// read.
struct WholeBody {
  std::size_t Size = 0;
  bool TooLarge = false;  ///< the body, or its escaped text, passed the limit
  std::string Error;      ///< the read failed: the exchange's reason
};

/// Reads the rest of `exchange`'s answer into `encoder` (begun, not yet closed) and closes the
/// body. The limit bounds the envelope: the raw bytes read, and when `countEscapedText` also the
/// escaped text (up to six times as long), may not exceed it; the escaped text is checked after
/// each batch, so it passes the limit by a batch's text at most before the read stops. On
/// TooLarge or Error the exchange is left to the caller to cancel. The relay waits meanwhile and
/// nothing else touches `encoder`.
boost::asio::awaitable<WholeBody> readWholeBody(Exchange* exchange, std::size_t limit,
                                                EnvelopeEncoder* encoder, bool countEscapedText);

}  // namespace engine
