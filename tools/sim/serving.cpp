#include "sim/serving.hpp"

#include "core/format.hpp"

namespace bookglass::sim {

using boost::asio::ip::tcp;

Result<std::unique_ptr<tcp::acceptor>> open_listener(const boost::asio::any_io_executor& strand,
                                                     const std::string& bind_address,
                                                     std::uint16_t port) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(bind_address, ec);
    if (ec) {
        return Error{fmt::format("Invalid bind address: {}", bind_address)};
    }
    const tcp::endpoint endpoint{address, port};
    auto acceptor = std::make_unique<tcp::acceptor>(strand);
    const auto fail = [&](const boost::system::error_code& e) {
        return Error::from(e).context(fmt::format("Failed to listen on {}:{}", bind_address, port));
    };
    if (acceptor->open(endpoint.protocol(), ec); ec) {
        return fail(ec);
    }
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor->bind(endpoint, ec); ec) {
        return fail(ec);
    }
    if (acceptor->listen(boost::asio::socket_base::max_listen_connections, ec); ec) {
        return fail(ec);
    }
    return acceptor;
}

}  // namespace bookglass::sim
