// Test-only program for the terminal interface's end-to-end tests: the real tui::run over cells
// filled by a scripted market, in the loop a runner would drive (new cells after a symbol switch,
// the settings hook applied on reload). Prints what happened after each run, once the terminal is
// back to normal. BOOKGLASS_HARNESS_FAULT=abort|terminate|segfault crashes the process from the
// settings hook, while the interface is active, to show the terminal is restored.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "core/market.hpp"
#include "tui/tui.hpp"

namespace {

using bookglass::DepthOperation;
using bookglass::DepthUpdate;
using bookglass::MarketCells;
using bookglass::Side;

// Feeds one symbol's cells: a fixed book, day figures and bands at once, then a trade and a
// book change every 200 ms until stopped, so the screen is live while the test drives it.
class ScriptedFeed {
public:
    explicit ScriptedFeed(MarketCells cells) : cells_(std::move(cells)) {
        fill();
        thread_ = std::thread([this] { run(); });
    }

    ~ScriptedFeed() {
        {
            std::lock_guard lock{mutex_};
            is_stopped_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void fill() {
        auto& book = *cells_.book_cell;
        const auto insert = [&](Side side, int position, const char* venue, double price,
                                std::int64_t size) {
            bookglass::apply_depth(
                book, DepthUpdate{venue, price, size, position, side, DepthOperation::Insert});
        };
        insert(Side::Bid, 0, "NSDQ", 10.00, 300);
        insert(Side::Bid, 1, "ARCA", 10.00, 200);
        insert(Side::Ask, 0, "ARCA", 10.01, 500);
        insert(Side::Ask, 1, "", 10.01, 100);
        for (int i = 2; i < 14; ++i) {
            insert(Side::Bid, i, "EDGX", 10.00 - 0.01 * (i - 1), 100 * i);
            insert(Side::Ask, i, "BATS", 10.01 + 0.01 * (i - 1), 90 * i);
        }
        for (int i = 0; i < 60; ++i) {
            trade(i);
        }
        bookglass::store_volume(*cells_.total_volume_cell, *cells_.vwap_cell,
                                {1'234'567.0, 10.005});
        bookglass::store_company_info(*cells_.company_info_cell,
                                      bookglass::CompanyInfo{"Test Corp", "Tech", "Software"});
        bookglass::store_luld_marked(*cells_.luld_received_flag, *cells_.limit_up_cell,
                                     *cells_.limit_down_cell, {10.50, 9.50});
    }

    void trade(int i) {
        const int second = i % 60;
        char time[16];
        std::snprintf(time, sizeof time, "10:00:%02d", second);
        const double price = 10.00 + 0.01 * ((i * 7) % 5) - 0.02;
        bookglass::store_trade(
            *cells_.price_history_cell, *cells_.trades_cell,
            bookglass::TradeUpdate{time, i % 2 ? "ARCA" : "NSDQ", price, 100 + i});
    }

    void run() {
        int i = 60;
        std::unique_lock lock{mutex_};
        while (
            !wake_.wait_for(lock, std::chrono::milliseconds{200}, [this] { return is_stopped_; })) {
            trade(i);
            bookglass::apply_depth(
                *cells_.book_cell,
                DepthUpdate{"EDGX", 9.98, 150 + i % 50, 2, Side::Bid, DepthOperation::Update});
            ++i;
        }
    }

    MarketCells cells_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool is_stopped_ = false;
    std::thread thread_;
};

void crash_if_asked() {
    const char* fault = std::getenv("BOOKGLASS_HARNESS_FAULT");
    if (fault == nullptr) {
        return;
    }
    const std::string_view kind{fault};
    if (kind == "abort") {
        std::abort();
    }
    if (kind == "terminate") {
        std::terminate();
    }
    if (kind == "segfault") {
        std::raise(SIGSEGV);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // BOOKGLASS_HARNESS_PID_FILE=PATH: the process id goes there, for tests that signal it.
    if (const char* pid_file = std::getenv("BOOKGLASS_HARNESS_PID_FILE")) {
        if (std::FILE* out = std::fopen(pid_file, "w")) {
            std::fprintf(out, "%d\n", static_cast<int>(::getpid()));
            std::fclose(out);
        }
    }
    std::string symbol = argc > 1 ? argv[1] : "TEST";
    bookglass::tui::SettingsEdit settings{"quic",      "wss://relay.test/ws", "relay.test:4433",
                                          "127.0.0.1", "key-12345678",        4001};
    while (true) {
        MarketCells cells =
            MarketCells::create(symbol, 10, false, false, bookglass::make_flag(true));
        ScriptedFeed feed{cells};
        std::string saved;
        bookglass::tui::TuiState state;
        state.host = settings.host;
        state.api_key = settings.api_key;
        state.protocol = settings.protocol;
        state.remote = settings.remote;
        state.quic_url = settings.quic_url;
        state.cells = cells;
        state.max_depth = 10;
        state.port = settings.port;
        state.save_settings = [&](const bookglass::tui::SettingsEdit& edit) {
            crash_if_asked();
            settings = edit;
            saved = "harness: saved protocol=" + edit.protocol + " host=" + edit.host
                    + " port=" + std::to_string(edit.port);
        };

        auto outcome = bookglass::tui::run(std::move(state));
        if (!outcome) {
            std::printf("harness: error: %s\n", outcome.error().message().c_str());
            return 1;
        }
        using Kind = bookglass::tui::TuiAction::Kind;
        switch (outcome->kind) {
            case Kind::Quit:
                std::printf("harness: quit\n");
                return 0;
            case Kind::SwitchSymbol:
                std::printf("harness: switch to %s\n", outcome->symbol.c_str());
                symbol = outcome->symbol;
                break;
            case Kind::ReloadSettings:
                std::printf("%s\nharness: reload\n", saved.c_str());
                break;
        }
        std::fflush(stdout);
    }
}
