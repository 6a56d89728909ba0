// The one translation unit that compiles Asio's, Asio SSL's and Beast's non-template code. With
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION set for every target,
// no other file recompiles it, which keeps builds on two cores short.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
