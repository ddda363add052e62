#pragma once
// The watch for the page going away while a handler works on its request: the page closing,
// half-closing or resetting its connection. Internal to the server.
//
// The watch peeks at one byte, so nothing is taken from the socket: a page that sends its next
// request early (pipelining) finds it there, and so does a connection that is taken over.
//
// Thread safety: the connection's strand only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace engine {

class PeerWatch {
 public:
  /// Starts watching `socket`, unless a watch was started and not stopped since. When the page
  /// ends its side, `onEnd(current)` runs, with `current` false when the watch was stopped in the
  /// meantime (its exchange is over). The start of a pipelined request ends the watch quietly.
  /// The peek uses this watch's byte and cancellation slot until it completes, so `onEnd` must
  /// keep the watch's owner alive (hold a shared_ptr to it).
  template <class OnEnd>
  void start(boost::asio::ip::tcp::socket& socket, OnEnd onEnd) {
    if (Watching) {
      return;
    }
    Watching = true;
    const std::uint64_t generation = ++Generation;
    auto completion = [this, generation, onEnd = std::move(onEnd)](boost::system::error_code ec,
                                                                   std::size_t n) mutable {
      if (ec == boost::asio::error::operation_aborted || (!ec && n > 0)) {
        return;  // stopped, or the start of a pipelined request has arrived
      }
      onEnd(generation == Generation);
    };
    socket.async_receive(boost::asio::buffer(Byte), boost::asio::socket_base::message_peek,
                         boost::asio::bind_cancellation_slot(Cancel.slot(), std::move(completion)));
  }

  /// Stops the watch: a peek still under way is cancelled, and a late completion of it counts as
  /// not current.
  void stop() {
    if (!Watching) {
      return;
    }
    Watching = false;
    ++Generation;
    Cancel.emit(boost::asio::cancellation_type::all);
  }

 private:
  bool Watching = false;
  // A watch whose generation is not the current one has been stopped.
  std::uint64_t Generation = 0;
  boost::asio::cancellation_signal Cancel;
  std::array<char, 1> Byte{};
};

}  // namespace engine
