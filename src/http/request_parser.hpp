#pragma once
// The request-head parser of the HTTP server: Beast's request parser with the header fields kept
// in a HeaderList, in the order received.
#include "http/message.hpp"

#include <string>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace engine {

/// Beast's own field store cannot hold a name or value of 64 KiB or more and throws from inside
/// the read, which would end the process; the server's head limit of 1 MiB allows such fields.
/// So the fields go into `Fields` instead; method, target and version stay in get().
class RequestParser final
    : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
 public:
  HeaderList Fields;

 private:
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    ec = {};
    Fields.push_back(Header{std::string(name), std::string(value)});
  }
};

}  // namespace engine
