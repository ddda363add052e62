#include "relay/answer_body.hpp"

#include "engine/worker_pool.hpp"
#include "relay/envelope.hpp"
#include "relay/relay_client.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace engine {

namespace asio = boost::asio;

namespace {

/// Largest part of an answer encoded on the event loop in one go. Between two such slices the
/// loop runs whatever else is ready: escaping 64 KiB of the worst text (control characters, six
/// bytes each) takes well under a millisecond.
constexpr std::size_t encodeSliceBytes = std::size_t{64} * 1024;

/// Raw answer bytes gathered before they are encoded. A batch this large goes to the worker pool
/// (escaping a MiB of text takes a few milliseconds, far more than the hop there and back);
/// smaller answers, most of them, are encoded on the loop in slices when they end.
constexpr std::size_t encodeBatchBytes = std::size_t{1} << 20;

/// Encodes `batch` into the envelope: on the worker pool when it is a whole batch, else on the
/// calling executor in slices. The relay waits meanwhile and nothing else touches `encoder`.
asio::awaitable<void> encodeBatch(EnvelopeEncoder* encoder, std::string batch) {
  if (batch.size() >= encodeBatchBytes) {
    auto encode = [encoder, batch = std::move(batch)]() mutable {
      encoder->add(batch);
      std::string().swap(batch);
      return encoder->bodyTextSize();
    };
    co_await sharedWorkerPool().run(std::move(encode));
    co_return;
  }
  std::string_view rest = batch;
  while (!rest.empty()) {
    const std::string_view slice = rest.substr(0, encodeSliceBytes);
    encoder->add(slice);
    rest.remove_prefix(slice.size());
    if (!rest.empty()) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

}  // namespace

asio::awaitable<WholeBody> readWholeBody(Exchange* exchange, std::size_t limit,
                                         EnvelopeEncoder* encoder, bool countEscapedText) {
  WholeBody out;
  const auto tooLarge = [&]() -> WholeBody {
    out.TooLarge = true;
    return std::move(out);
  };
  std::string batch;
  for (;;) {
    BodyPiece piece = co_await exchange->read();
    if (piece.End) {
      out.Error = std::move(piece.Error);
      if (!out.Error.empty()) {
        co_return out;
      }
      co_await encodeBatch(encoder, std::move(batch));
      encoder->closeBody();
      if (countEscapedText && encoder->bodyTextSize() > limit) {
        co_return tooLarge();
      }
      co_return out;
    }
    if (piece.Data.size() > limit - std::min(limit, out.Size)) {
      co_return tooLarge();
    }
    out.Size += piece.Data.size();
    if (batch.empty()) {
      batch = std::move(piece.Data);
    } else {
      batch += piece.Data;
    }
    if (batch.size() >= encodeBatchBytes) {
      co_await encodeBatch(encoder, std::move(batch));
      batch = std::string();
      if (countEscapedText && encoder->bodyTextSize() > limit) {
        co_return tooLarge();
      }
    }
  }
}

}  // namespace engine
