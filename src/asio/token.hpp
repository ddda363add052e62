#pragma once
// The engine's one completion token for coroutine I/O.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace engine {

/// Completes an awaited operation with a tuple of its results (error code first) instead of
/// throwing: end of stream, reset, timeout and cancel are expected outcomes and are branched on
/// where they arise.
using Token = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;

/// The token to pass: `co_await socket.async_read_some(buffer, token)`.
inline constexpr Token token{};

}  // namespace engine
