// A scripted QUIC relay on loopback, for the tests that need exact bytes (reply lengths, stream
// announcements, sequence numbers across reconnects) or a peer that vanishes.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/format.hpp"
#include "net/quic.hpp"
#include "sim/cert.hpp"

namespace bookglass::test {

// Accepts one client per script, in turn, says `reply` to its authentication line, reads its
// subscribe line, then runs that client's script on the connection. After the last script the
// connection is held open for 30 s; an earlier script's connection ends when the script lets go
// of it (the script closes it when the client is to see a close).
class QuicScriptedRelay {
public:
    using Script =
        std::function<boost::asio::awaitable<void>(net::QuicConnection&, net::QuicServer&)>;

    QuicScriptedRelay(const boost::asio::any_io_executor& ex,
                      Script script,
                      std::string reply = "{\"status\":\"ok\"}\n")
        : QuicScriptedRelay(ex, std::vector<Script>{std::move(script)}, std::move(reply)) {}

    QuicScriptedRelay(const boost::asio::any_io_executor& ex,
                      std::vector<Script> scripts,
                      std::string reply = "{\"status\":\"ok\"}\n")
        : served_(std::make_shared<std::atomic<std::size_t>>(0)) {
        auto certs = sim::generate_certificates("IP:127.0.0.1");
        if (!certs) {
            ADD_FAILURE() << certs.error().report();
            return;
        }
        ca_file_ = ::testing::TempDir() + "quic-scripted-ca.pem";
        FILE* f = std::fopen(ca_file_.c_str(), "w");
        std::fputs(certs->ca_pem.c_str(), f);
        std::fclose(f);
        std::promise<std::uint16_t> port;
        auto listening = port.get_future();
        boost::asio::co_spawn(
            ex, run(ex, *certs, std::move(scripts), std::move(reply), served_, std::move(port)),
            boost::asio::detached);
        port_ = listening.get();
    }

    std::string url() const { return fmt::format("quic://127.0.0.1:{}", port_); }

    const std::string& ca_file() const { return ca_file_; }

    // Clients that got as far as their script.
    std::size_t served() const { return served_->load(); }

private:
    // Owns all it uses: it outlives the object, held until the executor goes.
    static boost::asio::awaitable<void> run(boost::asio::any_io_executor ex,
                                            sim::Certificates certs,
                                            std::vector<Script> scripts,
                                            std::string reply,
                                            std::shared_ptr<std::atomic<std::size_t>> served,
                                            std::promise<std::uint16_t> port) {
        namespace asio = boost::asio;
        auto server = net::quic_server(ex, net::QuicServerConfig{
                                               .bind = {asio::ip::make_address("127.0.0.1"), 0},
                                               .cert_pem = certs.server_cert_pem,
                                               .key_pem = certs.server_key_pem,
                                               .alpns = {"vantrel-l2"},
                                           });
        if (!server) {
            port.set_value(0);
            co_return;
        }
        port.set_value((*server)->local_endpoint().port());
        // Every connection is kept until the end, so that only a script ends one.
        std::vector<std::shared_ptr<net::QuicConnection>> conns;
        std::vector<net::QuicStream> controls;
        for (auto& script : scripts) {
            auto accepting = (*server)->accept();
            auto conn = co_await std::move(accepting);
            if (!conn) {
                co_return;
            }
            auto control_accepting = (*conn)->accept_stream();
            auto control = co_await std::move(control_accepting);
            if (!control) {
                co_return;
            }
            for (int line = 0; line < 2; ++line) {  // auth and subscribe
                auto reading = control->read_line(4096);
                if (!co_await std::move(reading)) {
                    co_return;
                }
                if (line == 0) {
                    auto replying = control->write(reply);
                    (void)co_await std::move(replying);
                }
            }
            ++*served;
            conns.push_back(*conn);
            controls.push_back(std::move(*control));
            auto scripted = script(*conns.back(), **server);
            co_await std::move(scripted);
        }
        asio::steady_timer hold{ex, std::chrono::seconds{30}};
        auto [ignored] = co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ignored;
    }

    std::shared_ptr<std::atomic<std::size_t>> served_;
    std::string ca_file_;
    std::uint16_t port_ = 0;
};

}  // namespace bookglass::test
