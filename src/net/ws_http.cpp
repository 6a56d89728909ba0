/*
 * Reads HTTP heads and messages through a caller's read function and turns messages into text.
 * read_header and read_message differ only in the parser's direction and in the condition that
 * ends read_until, which does the work for both. Bytes flow from read_some into the flat buffer
 * and from there into the parser, and what the parser does not take stays in the buffer for
 * whoever reads next.
 */
#include "net/ws_http.hpp"

#include <sstream>

#include <boost/asio/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

namespace bookglass::net::ws_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// Beast's read loop (http/impl/read.hpp) over a plain socket read: parse what is buffered, read
// when the parser needs more, until `done` holds. A read asks for up to 64 KiB, as Beast's does.
template <bool isRequest>
asio::awaitable<error_code> read_until(http::basic_parser<isRequest>& parser,
                                       beast::flat_buffer& buffer,
                                       const ReadSome& read_some,
                                       bool (*done)(const http::basic_parser<isRequest>&)) {
    // A parser that is already done costs no read and gives an empty error.
    error_code ec;
    while (!done(parser)) {
        // An empty buffer goes straight to the read; leftover bytes are tried on the parser first.
        bool parse = buffer.size() != 0;
        for (;;) {
            if (parse) {
                const auto used = parser.put(buffer.data(), ec);
                buffer.consume(used);
                // need_more is the one result that leads to a read. Success leaves the inner loop
                // too, so that `done` is asked again before more is taken from the socket.
                if (ec != http::error::need_more) {
                    break;
                }
            }
            parse = true;
            // The size is 0 when the buffer has reached its maximum, which bounds how much a peer
            // can make it hold without completing what the parser wants.
            const auto size = beast::read_size(buffer, 65536);
            if (size == 0) {
                ec = http::error::buffer_overflow;
                break;
            }
            auto [read_ec, n] = co_await read_some(buffer.prepare(size));
            buffer.commit(n);
            ec = read_ec;
            if (ec == asio::error::eof) {
                if (parser.got_some()) {
                    // What came is all there is: a message without a length ends here.
                    ec = {};
                    // The parser decides whether the message may end here; if it was cut short,
                    // put_eof sets an error.
                    parser.put_eof(ec);
                } else {
                    ec = http::error::end_of_stream;
                }
                break;
            }
            if (ec) {
                break;
            }
        }
        if (ec) {
            co_return ec;
        }
    }
    co_return ec;
}

template <typename Message>
std::string serialized(const Message& message) {
    // The stream operator runs Beast's serializer over header and body, and str() on the moved
    // stream gives up its string without a copy.
    std::ostringstream out;
    out << message;
    return std::move(out).str();
}

}  // namespace

// The coroutine keeps references, so the parser, the buffer and read_some must outlive the
// returned awaitable. The lambda captures nothing, which lets it convert to the plain function
// pointer that read_until takes.
asio::awaitable<error_code> read_header(http::basic_parser<false>& parser,
                                        beast::flat_buffer& buffer,
                                        const ReadSome& read_some) {
    return read_until<false>(parser, buffer, read_some,
                             [](const http::basic_parser<false>& p) { return p.is_header_done(); });
}

asio::awaitable<error_code> read_message(http::basic_parser<true>& parser,
                                         beast::flat_buffer& buffer,
                                         const ReadSome& read_some) {
    return read_until<true>(parser, buffer, read_some,
                            [](const http::basic_parser<true>& p) { return p.is_done(); });
}

std::string to_text(const http::request<http::empty_body>& message) {
    return serialized(message);
}

std::string to_text(const http::response<http::empty_body>& message) {
    return serialized(message);
}

std::string to_text(const http::response<http::string_body>& message) {
    return serialized(message);
}

}  // namespace bookglass::net::ws_http
