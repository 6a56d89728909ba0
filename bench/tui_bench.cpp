// Frame cost of the terminal interface: composing the main screen into a buffer (and the depth
// map panel, and the book's lock held for one of its samples), gathering it from the cells, and
// putting it on a terminal (a pseudo-terminal whose output is counted) for an unchanged and a fully
// changed frame.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "core/format.hpp"
#include "core/market.hpp"
#include "tui/backend.hpp"
#include "tui/depth_map.hpp"
#include "tui/layout.hpp"
#include "tui/palette.hpp"
#include "tui/screen.hpp"

namespace {

using namespace bookglass;
using namespace bookglass::tui;

constexpr Rect screen{0, 0, 120, 40};

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Cells as a busy symbol has them: 14 rows a side (several venues per price), 200 trades, 300
// prices, company, volume and bands, chart on, depth 10.
MarketCells busy_cells() {
    MarketCells cells = MarketCells::create("BENCH", 10, true, true, make_flag(true));
    const char* venues[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX"};
    for (int i = 0; i < 14; ++i) {
        for (int v = 0; v < 3; ++v) {
            const std::int32_t position = i * 3 + v;
            apply_depth(*cells.book_cell,
                        DepthUpdate{venues[(i + v) % 6], 100.00 - 0.01 * i, 100 + 37 * position,
                                    position, Side::Bid, DepthOperation::Insert});
            apply_depth(*cells.book_cell,
                        DepthUpdate{venues[(i + v + 3) % 6], 100.01 + 0.01 * i, 120 + 29 * position,
                                    position, Side::Ask, DepthOperation::Insert});
        }
    }
    for (int i = 0; i < 300; ++i) {
        char time[16];
        std::snprintf(time, sizeof time, "10:%02d:%02d", (i / 60) % 60, i % 60);
        store_trade(*cells.price_history_cell, *cells.trades_cell,
                    TradeUpdate{time, venues[i % 6], 100.00 + 0.01 * ((i * 7) % 11), 100 + i});
    }
    store_volume(*cells.total_volume_cell, *cells.vwap_cell, {12'345'678.0, 100.02});
    store_company_info(*cells.company_info_cell, CompanyInfo{"Bench Corp", "Tech", "Software"});
    store_luld_marked(*cells.luld_received_flag, *cells.limit_up_cell, *cells.limit_down_cell,
                      {105.0, 95.0});
    return cells;
}

TuiState busy_state() {
    TuiState state;
    state.cells = busy_cells();
    state.max_depth = 10;
    return state;
}

// Rendering only: the frame's data is gathered once, outside the loop, just after the book was
// filled, so every size shows as just changed. With 1, the change column is on too (each level
// with a net change to show); with 2, the cursor too, on the fifth row with its sums line.
void BM_ComposeMainScreen(benchmark::State& bench) {
    TuiState state = busy_state();
    state.cells.changes_enabled_flag->store(bench.range(0) != 0);
    FrameState frame_state;
    gather_frame(state.cells, frame_state);
    FrameData& frame = frame_state.frame;
    frame.metrics = MetricsSnapshot{0.3, 1.1, 2.5, -1.0, 0.4, 3, 2};
    frame.depth_status = "Depth limited to 10 rows";
    frame.version = "0.9.271 (00000000)";
    if (bench.range(0) == 2) {
        frame.cursor_row = 4;
    }
    Buffer buf{screen};
    for (auto _ : bench) {
        buf.reset(screen);
        render_main(frame, screen, buf);
        benchmark::DoNotOptimize(buf);
    }
    bench.SetLabel(frame.cursor_row        ? "change column and cursor on"
                   : frame.changes_enabled ? "change column on"
                                           : "change column off");
}

BENCHMARK(BM_ComposeMainScreen)->Arg(0)->Arg(1)->Arg(2);

// Copying one frame out of the cells: the only part of a frame that takes cell locks, and so
// the longest a pump can wait on the frame (for the book: its share of this, the aggregation).
void BM_GatherFrame(benchmark::State& bench) {
    const bool is_book_changing = bench.range(0) != 0;
    TuiState state = busy_state();
    FrameState frame_state;
    std::int64_t size = 100;
    for (auto _ : bench) {
        if (is_book_changing) {
            apply_depth(*state.cells.book_cell,
                        DepthUpdate{"NSDQ", 99.99, ++size, 3, Side::Bid, DepthOperation::Update});
        }
        gather_frame(state.cells, frame_state);
        benchmark::DoNotOptimize(frame_state);
    }
    bench.SetLabel(is_book_changing ? "book changed every frame" : "book unchanged (idle)");
}

BENCHMARK(BM_GatherFrame)->Arg(0)->Arg(1);

// One frame as the UI loop draws it: the copy out of the cells (locks in order, aggregation of
// both sides, metrics only when the book changed), then composition from the copy.
void BM_DrawFrame(benchmark::State& bench) {
    const bool is_book_changing = bench.range(0) != 0;
    TuiState state = busy_state();
    FrameState frame_state;
    Buffer buf;
    const Mode mode = NormalMode{};
    std::int64_t size = 100;
    for (auto _ : bench) {
        if (is_book_changing) {
            apply_depth(*state.cells.book_cell,
                        DepthUpdate{"NSDQ", 99.99, ++size, 3, Side::Bid, DepthOperation::Update});
        }
        draw_frame(state, mode, frame_state, screen, "0.9.271 (00000000)", buf);
        benchmark::DoNotOptimize(buf);
    }
    bench.SetLabel(is_book_changing ? "book changed every frame" : "book unchanged (idle)");
}

BENCHMARK(BM_DrawFrame)->Arg(0)->Arg(1);

// A book 50 levels deep a side (three venues each, one cent apart around `mid`), as the map
// samples it at depth 50.
L2Book deep_book(double mid, std::int64_t salt) {
    L2Book book{"BENCH"};
    const char* venues[] = {"NSDQ", "ARCA", "EDGX"};
    std::int32_t position = 0;
    for (int i = 0; i < 50; ++i) {
        for (int v = 0; v < 3; ++v) {
            const std::int64_t size = 100 + (salt * 31 + i * 17 + v * 7) % 900;
            book.bids[position++] = BookRow{venues[v], mid - 0.01 * (i + 1), size};
            book.asks[position++] = BookRow{venues[v], mid + 0.01 * (i + 1), size + 50};
        }
    }
    return book;
}

// Ten minutes of samples: the mid wandering over a few dollars, a trade in every fifth sample.
DepthHistory full_history() {
    DepthHistory history;
    for (std::size_t n = 0; n < depth_history_samples; ++n) {
        const double mid = 100.0 + 0.01 * static_cast<double>((n / 8) % 60);
        if (n % 5 == 0) {
            history.note_trade(mid);
        }
        history.sample(deep_book(mid, static_cast<std::int64_t>(n)));
    }
    return history;
}

// Composing the depth map panel (the chart's place at 120x40: 42x20) from a full ring, at the
// finest bucket, the start's, and the widest (whose columns each look at 240 samples' trades).
void BM_ComposeDepthMap(benchmark::State& bench) {
    use_colors(256);
    const DepthHistory history = full_history();
    const auto bucket = static_cast<std::size_t>(bench.range(0));
    const Rect panel =
        split(split(screen, Direction::Horizontal, {65, 35})[1], Direction::Vertical, {50, 50})[0];
    Buffer buf{screen};
    for (auto _ : bench) {
        render_depth_map(history, bucket, panel, buf);
        benchmark::DoNotOptimize(buf);
    }
    bench.SetLabel(
        fmt::format("{}x{} panel, {} bucket", panel.width, panel.height, bucket_text(bucket)));
}

BENCHMARK(BM_ComposeDepthMap)->Arg(0)->Arg(1)->Arg(4);

// The whole main screen with the map shown, as the loop composes it once per bucket.
void BM_ComposeMainScreenWithDepthMap(benchmark::State& bench) {
    use_colors(256);
    TuiState state = busy_state();
    FrameState frame_state;
    gather_frame(state.cells, frame_state);
    const DepthHistory history = full_history();
    FrameData& frame = frame_state.frame;
    frame.map_enabled = true;
    frame.map_bucket = start_bucket;
    frame.depth_history = &history;
    Buffer buf{screen};
    for (auto _ : bench) {
        buf.reset(screen);
        render_main(frame, screen, buf);
        benchmark::DoNotOptimize(buf);
    }
}

BENCHMARK(BM_ComposeMainScreenWithDepthMap);

// What the book's lock is held for, at depth 50: one depth map sample (a pass over each side's
// rows into the ring, once every 0.25 s at most), against the frame's own aggregation of both
// sides to twice the display depth (every frame the book changed).
void BM_BookLockHeldDepth50(benchmark::State& bench) {
    const bool is_sample = bench.range(0) == 0;
    Locked<L2Book> book{deep_book(100.0, 1)};
    DepthHistory history;
    for (auto _ : bench) {
        if (is_sample) {
            history.sample(*book.lock());
        } else {
            const auto locked = book.lock();
            auto bids = aggregate(locked->bids, 100, true);
            auto asks = locked->aggregated_asks(100);
            benchmark::DoNotOptimize(bids);
            benchmark::DoNotOptimize(asks);
        }
        benchmark::DoNotOptimize(history);
    }
    bench.SetLabel(is_sample ? "depth map sample (ring full after 2,400)"
                             : "frame aggregation of both sides");
}

BENCHMARK(BM_BookLockHeldDepth50)->Arg(0)->Arg(1);

// A pseudo-terminal whose output is read and counted on another thread, so the program side
// never blocks on a full buffer.
class CountingPty {
public:
    CountingPty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(master_);
        ::unlockpt(master_);
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        winsize size{};
        size.ws_col = static_cast<unsigned short>(screen.width);
        size.ws_row = static_cast<unsigned short>(screen.height);
        ::ioctl(master_, TIOCSWINSZ, &size);
        out_ = ::fdopen(::dup(slave_), "w");
        in_ = ::fdopen(::dup(slave_), "r");
        reader_ = std::thread([this] { drain(); });
    }

    ~CountingPty() {
        is_stopping_ = true;
        reader_.join();
        std::fclose(out_);
        std::fclose(in_);
        ::close(slave_);
        ::close(master_);
    }

    FILE* out() const { return out_; }

    FILE* in() const { return in_; }

    // Bytes received so far, once everything written before this call has arrived.
    std::uint64_t settled_bytes() {
        constexpr std::string_view mark = "\x1b[0m@@BENCH@@";
        const std::uint64_t marks_before = marks_.load();
        (void)::write(slave_, mark.data(), mark.size());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        while (marks_.load() == marks_before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        mark_bytes_ += mark.size();
        return bytes_.load() - mark_bytes_;
    }

private:
    void drain() {
        std::string tail;
        char chunk[65536];
        while (!is_stopping_) {
            pollfd fd{master_, POLLIN, 0};
            if (::poll(&fd, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0) {
                continue;
            }
            bytes_ += static_cast<std::uint64_t>(n);
            tail.append(chunk, static_cast<std::size_t>(n));
            for (auto at = tail.find("@@BENCH@@"); at != std::string::npos;
                 at = tail.find("@@BENCH@@")) {
                ++marks_;
                tail.erase(0, at + 9);
            }
            if (tail.size() > 16) {
                tail.erase(0, tail.size() - 16);
            }
        }
    }

    int master_ = -1;
    int slave_ = -1;
    FILE* out_ = nullptr;
    FILE* in_ = nullptr;
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> marks_{0};
    std::uint64_t mark_bytes_ = 0;
    std::atomic<bool> is_stopping_{false};
    std::thread reader_;
};

// Two full screens of text differing in every cell, colours alternating too.
Buffer patterned(int shift) {
    Buffer buf{screen};
    const Color colors[] = {Color::Green, Color::Red, Color::White, Color::Cyan, Color::Gray};
    for (int y = 0; y < screen.height; ++y) {
        for (int x = 0; x < screen.width; ++x) {
            const char32_t ch = U'a' + static_cast<char32_t>((x + y + shift) % 26);
            buf.set_char(x, y, ch, Style{colors[(x / 8 + y + shift) % 5], (x + shift) % 7 == 0});
        }
    }
    return buf;
}

void backend_frames(benchmark::State& bench, bool is_changing) {
    CountingPty pty;
    auto terminal = Terminal::open(pty.out(), pty.in(), "xterm-256color");
    if (!terminal) {
        bench.SkipWithError(terminal.error().message().c_str());
        return;
    }
    const Buffer first = patterned(0);
    const Buffer second = patterned(1);
    (void)terminal->draw(first);
    const std::uint64_t before = pty.settled_bytes();
    std::uint64_t frames = 0;
    for (auto _ : bench) {
        (void)terminal->draw(is_changing && frames % 2 == 0 ? second : first);
        ++frames;
    }
    const std::uint64_t written = pty.settled_bytes() - before;
    bench.counters["bytes_per_frame"] = frames ? static_cast<double>(written) / frames : 0.0;
    (void)terminal->close();
}

void BM_BackendUnchangedFrame(benchmark::State& bench) {
    backend_frames(bench, false);
}

BENCHMARK(BM_BackendUnchangedFrame);

void BM_BackendFullyChangedFrame(benchmark::State& bench) {
    backend_frames(bench, true);
}

BENCHMARK(BM_BackendFullyChangedFrame);

// The whole idle frame of the UI loop: gather and compose from unchanged cells, then draw to the
// terminal. At 10 frames a second this per-frame time is the idle cost.
void BM_IdleFrameOnTerminal(benchmark::State& bench) {
    CountingPty pty;
    auto terminal = Terminal::open(pty.out(), pty.in(), "xterm-256color");
    if (!terminal) {
        bench.SkipWithError(terminal.error().message().c_str());
        return;
    }
    TuiState state = busy_state();
    FrameState frame_state;
    Buffer buf;
    const Mode mode = NormalMode{};
    draw_frame(state, mode, frame_state, terminal->size(), "0.9.271 (00000000)", buf);
    (void)terminal->draw(buf);
    const std::uint64_t before = pty.settled_bytes();
    std::uint64_t frames = 0;
    const double cpu_start = thread_cpu_seconds();
    for (auto _ : bench) {
        draw_frame(state, mode, frame_state, terminal->size(), "0.9.271 (00000000)", buf);
        (void)terminal->draw(buf);
        ++frames;
    }
    const double cpu_per_frame =
        frames ? (thread_cpu_seconds() - cpu_start) / static_cast<double>(frames) : 0.0;
    const std::uint64_t written = pty.settled_bytes() - before;
    bench.counters["bytes_per_frame"] = frames ? static_cast<double>(written) / frames : 0.0;
    // Percent of one core spent at 10 frames a second, the loop's redraw rate while idle.
    bench.counters["core_percent_at_10fps"] = cpu_per_frame * 10.0 * 100.0;
    (void)terminal->close();
}

BENCHMARK(BM_IdleFrameOnTerminal);

// One scroll of a shown depth map, as the loop draws it once per bucket while nothing else
// moves: a sample taken (the book changed), the screen recomposed, and put on the terminal,
// which gets only the cells that changed. At 0.25 s buckets this happens four times a second.
void BM_DepthMapScrollOnTerminal(benchmark::State& bench) {
    CountingPty pty;
    auto terminal = Terminal::open(pty.out(), pty.in(), "xterm-256color");
    if (!terminal) {
        bench.SkipWithError(terminal.error().message().c_str());
        return;
    }
    use_colors(terminal->color_count());
    TuiState state = busy_state();
    FrameState frame_state;
    gather_frame(state.cells, frame_state);
    DepthHistory history = full_history();
    FrameData& frame = frame_state.frame;
    frame.map_enabled = true;
    frame.map_bucket = 0;
    frame.depth_history = &history;
    Buffer buf;
    const Mode mode = NormalMode{};
    std::int64_t salt = 0;
    const L2Book books[] = {deep_book(100.0, 1), deep_book(100.0, 2)};
    std::uint64_t frames = 0;
    const std::uint64_t before = pty.settled_bytes();
    const double cpu_start = thread_cpu_seconds();
    for (auto _ : bench) {
        history.sample(books[++salt % 2]);
        render_frame(mode, frame_state, screen, "0.9.271 (00000000)", buf);
        (void)terminal->draw(buf);
        ++frames;
    }
    const double cpu_per_frame =
        frames ? (thread_cpu_seconds() - cpu_start) / static_cast<double>(frames) : 0.0;
    bench.counters["bytes_per_frame"] =
        frames ? static_cast<double>(pty.settled_bytes() - before) / frames : 0.0;
    bench.counters["core_percent_at_4_per_s"] = cpu_per_frame * 4.0 * 100.0;
    (void)terminal->close();
}

BENCHMARK(BM_DepthMapScrollOnTerminal);

}  // namespace
