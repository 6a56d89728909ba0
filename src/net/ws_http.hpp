// The HTTP half of a WebSocket opening handshake, for both ends: reading a request or response
// head with Beast's parser, and a message turned into the bytes that go on the wire. The caller
// brings its own socket read and write, the ones its frames already use.
//
// Beast's asynchronous HTTP operations, instantiated once per stream type and per completion
// token, were most of the machine code (and of the compile time) of the client connection and
// of the simulator's server, for a few hundred bytes exchanged once per connection. Here the
// parser and the serializer are compiled once, in this module's translation unit, and the
// handshake's reads go through one non-template coroutine.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

namespace bookglass::net::ws_http {

// One socket read into `room`: its error and the bytes it brought.
using ReadSome =
    std::function<boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>>(
        boost::asio::mutable_buffer room)>;

// Feeds `parser` from `buffer` and, when that is not enough, from `read_some`, until it holds a
// whole head (read_header) or a whole message (read_message). Behaves as Beast's
// http::async_read_header and http::async_read do, errors included (end_of_stream when the peer
// closed before sending anything). Bytes after the message stay in `buffer`.
boost::asio::awaitable<boost::system::error_code> read_header(
    boost::beast::http::basic_parser<false>& parser,
    boost::beast::flat_buffer& buffer,
    const ReadSome& read_some);
boost::asio::awaitable<boost::system::error_code> read_message(
    boost::beast::http::basic_parser<true>& parser,
    boost::beast::flat_buffer& buffer,
    const ReadSome& read_some);

// The message as Beast's serializer writes it.
std::string to_text(const boost::beast::http::request<boost::beast::http::empty_body>& message);
std::string to_text(const boost::beast::http::response<boost::beast::http::empty_body>& message);
std::string to_text(const boost::beast::http::response<boost::beast::http::string_body>& message);

}  // namespace bookglass::net::ws_http
