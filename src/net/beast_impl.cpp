// Beast's non-template code, compiled once (BOOST_BEAST_SEPARATE_COMPILATION is set for every
// target): the parts this program uses, its core (errors, strings, tcp_stream's timeouts) and
// HTTP (the parser and fields behind net/ws_http), not all of <boost/beast/src.hpp>. Frames are
// our own (net/ws_frame.hpp), so Beast's WebSocket stream, its deflate and its test stream stay
// out; the tests' reference WebSocket server compiles those in tests/support. A Beast function
// used later without its part here fails at link time, naming the .ipp to add.
#define BOOST_BEAST_SOURCE  // as <boost/beast/src.hpp> does: the .ipp files then instantiate

#include <boost/beast/core/detail/config.hpp>
#include <boost/beast/core/detail/impl/temporary_buffer.ipp>
#include <boost/beast/core/impl/error.ipp>
#include <boost/beast/core/impl/string.ipp>
#include <boost/beast/http/detail/basic_parser.ipp>
#include <boost/beast/http/detail/rfc7230.ipp>
#include <boost/beast/http/impl/basic_parser.ipp>
#include <boost/beast/http/impl/error.ipp>
#include <boost/beast/http/impl/field.ipp>
#include <boost/beast/http/impl/fields.ipp>
#include <boost/beast/http/impl/rfc7230.ipp>
#include <boost/beast/http/impl/status.ipp>
#include <boost/beast/http/impl/verb.ipp>
