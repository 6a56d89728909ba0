// The one translation unit that compiles Asio's and Asio SSL's non-template code. With
// BOOST_ASIO_SEPARATE_COMPILATION set for every target no other file recompiles it, which keeps
// builds on two cores short. Beast's part is in beast_impl.cpp, so the two compile side by side.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
