// What the relay feed tests share, whichever transport they drive: a fixture with the workers,
// the log, the runner's shutdown watch, the feed on its test hook and the runner's own pumps on
// the feed's handles.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/pumps.hpp"
#include "core/book.hpp"
#include "core/format.hpp"
#include "core/market.hpp"
#include "integration/sim_client_support.hpp"
#include "net/resync_requests.hpp"
#include "net/runtime.hpp"
#include "net/watch.hpp"
#include "relay/l2_dispatch.hpp"
#include "relay/quic_client.hpp"
#include "relay/ws_client.hpp"
#include "sim/sim.hpp"

namespace bookglass::simtest {

class RelayFeedTest : public ::testing::Test {
protected:
    RelayFeedTest() : RelayFeedTest(net::make_watch(false)) {}

    std::unique_ptr<sim::Simulator> start_simulator(sim::Options options) {
        auto s = sim::Simulator::start(runtime_.executor(), std::move(options));
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().report());
        return s.ok() ? std::move(*s) : nullptr;
    }

    // A simulator whose certificate is trusted for the test, as a user of a private relay
    // trusts its CA. The QUIC endpoint always has one.
    std::unique_ptr<sim::Simulator> start_trusted_simulator(sim::Options options) {
        auto s = start_simulator(std::move(options));
        if (s) {
            trust_.emplace(s->ca_file());
        }
        return s;
    }

    // The feed's task for AAPL on its test hook; the timings pick the transport.
    template <typename Timings>
    relay::RelayFeedHandles start_feed(const std::string& url,
                                       bool luld_enabled,
                                       std::optional<std::string> key,
                                       Timings timings,
                                       Flag luld_switch = nullptr,
                                       net::ResyncRequests resync = {}) {
        return relay::detail::subscribe(runtime_.executor(), url, "AAPL", std::move(key),
                                        luld_enabled, shutdown_rx_, timings, std::move(luld_switch),
                                        std::move(resync));
    }

    // The runner's pumps on the handles, on the feed's worker, filling fresh cells.
    MarketCells pump(relay::RelayFeedHandles handles) {
        auto cells = MarketCells::create("AAPL", 10, true, false, handles.connected, handles.stale);
        spawn_pumps(runtime_.executor(), std::move(handles), cells, LuldForm::Relay);
        return cells;
    }

    // True once `rx` has closed (every sender gone), draining what is queued on the way.
    template <typename T>
    bool closes(net::Receiver<T>& rx, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (!recv_within(runtime_.executor(), rx, 100ms) && rx.is_finished()) {
                return true;
            }
        }
        return false;
    }

    // A fresh shutdown watch, for a test that runs a second feed after stopping the first.
    void renew_shutdown() {
        auto [tx, rx] = net::make_watch(false);
        shutdown_ = std::move(tx);
        shutdown_rx_ = std::move(rx);
    }

    LogLines log_;
    net::Runtime runtime_{2};
    net::WatchSender shutdown_;
    net::WatchReceiver shutdown_rx_;
    std::optional<TrustFile> trust_;

private:
    explicit RelayFeedTest(std::pair<net::WatchSender, net::WatchReceiver> watch)
        : shutdown_(std::move(watch.first)), shutdown_rx_(std::move(watch.second)) {}
};

}  // namespace bookglass::simtest
