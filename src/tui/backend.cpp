#include "tui/backend.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include "tui/terminal_restore.hpp"

#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>
#include <ncursesw/term.h>

namespace bookglass::tui {

namespace {

// ncurses waits this long after a lone Esc for the rest of an escape sequence. Long enough for a
// sequence from a local or ssh terminal to arrive whole, short enough that Esc feels immediate.
constexpr int esc_delay_ms = 25;

Error errno_error(const char* what) {
    return Error::from(std::error_code{errno, std::generic_category()}).context(what);
}

std::atomic<bool> terminal_open{false};

using SignalAction = struct sigaction;

// Set by the resize signal while a Terminal is open; the next key read applies the new size.
std::atomic<bool> resize_pending{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_resize(int /*signal*/) {
    resize_pending.store(true);
}

// Set by a stop request from outside (kill -TSTP) while a Terminal is open; the next key read
// suspends, on the UI thread, where the terminal may be touched. The handler itself only sets
// the flag: putting the terminal back is not async-signal-safe through the library.
std::atomic<bool> suspend_pending{false};

void on_stop_request(int /*signal*/) {
    suspend_pending.store(true);
}

// Writes all of `bytes`, in one write(2) unless the kernel takes less.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, -1);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// How each palette entry is shown: a colour number and any attribute that makes it bright.
struct ColorMapping {
    short number;
    attr_t extra;
};

// Palette entries 8 and 15 exist only from 16 colours up; below that the bright entries are the
// normal ones in bold, which is how 8-colour terminals show bright text.
ColorMapping map_color(Color color, int colors) {
    const bool has_bright = colors >= 16;
    switch (color) {
        case Color::Red:
            return {COLOR_RED, 0};
        case Color::Green:
            return {COLOR_GREEN, 0};
        case Color::Yellow:
            return {COLOR_YELLOW, 0};
        case Color::Magenta:
            return {COLOR_MAGENTA, 0};
        case Color::Cyan:
            return {COLOR_CYAN, 0};
        case Color::Gray:
            return {COLOR_WHITE, 0};
        case Color::DarkGray:
            return has_bright ? ColorMapping{8, 0} : ColorMapping{COLOR_BLACK, A_BOLD};
        case Color::White:
            return has_bright ? ColorMapping{15, 0} : ColorMapping{COLOR_WHITE, A_BOLD};
        case Color::Black:
            return {COLOR_BLACK, 0};
        case Color::Blue:
            return {COLOR_BLUE, 0};
        case Color::Default:
            break;
    }
    return {-1, 0};
}

void ensure_utf8_locale() {
    const char* set = std::setlocale(LC_CTYPE, "");
    const std::string_view codeset = set ? nl_langinfo(CODESET) : "";
    if (codeset != "UTF-8" && codeset != "utf8") {
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
}

std::optional<Key> decode_function_key(std::uint32_t code) {
    switch (static_cast<int>(code)) {
        case KEY_ENTER:
            return Key::special(KeyKind::Enter);
        case KEY_BACKSPACE:
            return Key::special(KeyKind::Backspace);
        case KEY_BTAB:
            return Key::special(KeyKind::BackTab, Shift);
        case KEY_UP:
            return Key::special(KeyKind::Up);
        case KEY_DOWN:
            return Key::special(KeyKind::Down);
        case KEY_RESIZE:
        case KEY_MOUSE:
            return std::nullopt;
        default:
            return Key::special(KeyKind::Other);
    }
}

}  // namespace

std::optional<Key> decode_key(bool is_key_code, std::uint32_t value) {
    if (is_key_code) {
        return decode_function_key(value);
    }
    switch (value) {
        case 27:
            return Key::special(KeyKind::Esc);
        case '\r':
        case '\n':
            return Key::special(KeyKind::Enter);
        case '\t':
            return Key::special(KeyKind::Tab);
        case 127:
        case 8:  // many terminals send ^H for the backspace key
            return Key::special(KeyKind::Backspace);
        case 0:
            return Key::character(U' ', Control);
        default:
            break;
    }
    if (value >= 1 && value <= 26) {
        return Key::character(U'a' + (value - 1), Control);
    }
    if (value >= 28 && value <= 31) {
        return Key::character(U'4' + (value - 28), Control);
    }
    if ((value >= 0x80 && value < 0xA0) || value > 0x10FFFF
        || (value >= 0xD800 && value <= 0xDFFF)) {
        return Key::special(KeyKind::Other);
    }
    return Key::character(static_cast<char32_t>(value));
}

struct Terminal::Impl {
    SCREEN* screen = nullptr;
    FILE* output = nullptr;
    FILE* input = nullptr;
    int input_fd = -1;
    int output_fd = -1;
    // The library writes through a descriptor of its own on the output. While a frame is updated
    // that descriptor is pointed at `capture_fd`, a memory file, and what the library wrote then
    // leaves for the terminal in one write (-1: no memory file, the library writes directly).
    FILE* library_output = nullptr;
    int library_fd = -1;
    int capture_fd = -1;
    std::string frame_bytes;  // one frame's output, read back from the memory file
    SignalAction previous_resize{};
    bool owns_resize = false;  // the resize signal is ours, not the library's
    SignalAction previous_stop_request{};
    // The stop signal is ours (so Ctrl+Z suspends). Not when it was ignored at open: then no job
    // control waits to resume the program, and the terminal's own Ctrl+Z would do nothing.
    bool owns_stop_request = false;
    termios original{};
    bool is_open = false;
    int colors = 0;
    short pairs[palette_size] = {};
    attr_t extras[palette_size] = {};
    // Pairs of palette entries (foreground, background) made as styles first use them: a
    // scale of a few dozen colours needs a few hundred at most. When the terminal has no more
    // pairs, the terminal's own colours stand in.
    std::unordered_map<std::int32_t, short> entry_pairs;
    int next_entry_pair = palette_size;
    char32_t fallback = U'?';  // shown for a character the library would lay out differently
    Buffer previous;
    bool has_previous = false;
    // Whether the library may hold input that poll cannot see (the rest of a burst it read ahead,
    // a character put back, the resize event it queues). Once a read finds nothing it holds
    // nothing, and a quiet wait is the one poll.
    bool may_hold_input = true;
    bool also_ready = false;  // the last wait ended with `also_fd` readable

    void put_cell(int x, int y, const Cell& cell) {
        char32_t symbol = cell.symbol;
        const int width = char_width(symbol);
        if (symbol >= 0x80 && ::wcwidth(static_cast<wchar_t>(symbol)) != width) {
            symbol = fallback;
            if (width == 2) {
                put_raw(x + 1, y, U' ', cell.style);
            }
        }
        put_raw(x, y, symbol, cell.style);
    }

    short entry_pair(std::int16_t fg, std::int16_t bg) {
        const auto key = static_cast<std::int32_t>(fg) * 512 + bg;
        if (const auto it = entry_pairs.find(key); it != entry_pairs.end()) {
            return it->second;
        }
        short pair = 0;
        const auto usable = [this](std::int16_t entry) {
            return entry < colors ? entry : static_cast<std::int16_t>(-1);
        };
        if (next_entry_pair < COLOR_PAIRS && next_entry_pair <= SHRT_MAX
            && init_pair(static_cast<short>(next_entry_pair), usable(fg), usable(bg)) == OK) {
            pair = static_cast<short>(next_entry_pair++);
        }
        entry_pairs.emplace(key, pair);
        return pair;
    }

    void put_raw(int x, int y, char32_t symbol, Style style) {
        const auto index = static_cast<std::size_t>(style.fg);
        const bool by_entry = style.fg_entry != no_entry || style.bg_entry != no_entry;
        const wchar_t text[2] = {static_cast<wchar_t>(symbol), L'\0'};
        cchar_t cell{};
        const attr_t attributes =
            (style.bold ? A_BOLD : A_NORMAL) | (style.reverse ? A_REVERSE : A_NORMAL)
            | (style.dim ? A_DIM : A_NORMAL) | (by_entry ? A_NORMAL : extras[index]);
        const short pair = !by_entry     ? pairs[index]
                           : colors == 0 ? short{0}
                                         : entry_pair(style.fg_entry, style.bg_entry);
        setcchar(&cell, text, attributes, pair, nullptr);
        // Copies the cell without moving the cursor or wrapping, so the bottom-right corner can
        // be written like any other.
        mvwadd_wchnstr(stdscr, y, x, &cell, 1);
    }

    // Points the library's output at the memory file. False when frames go out directly.
    bool begin_capture() { return capture_fd >= 0 && ::dup2(capture_fd, library_fd) >= 0; }

    // Points the library's output back at the terminal and returns what it wrote meanwhile.
    Result<std::string_view> end_capture() {
        if (::dup2(output_fd, library_fd) < 0) {
            return errno_error("Failed to draw the screen");
        }
        const off_t length = ::lseek(capture_fd, 0, SEEK_CUR);
        frame_bytes.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        std::size_t done = 0;
        while (done < frame_bytes.size()) {
            const ssize_t n = ::pread(capture_fd, frame_bytes.data() + done,
                                      frame_bytes.size() - done, static_cast<off_t>(done));
            if (n <= 0 && !(n < 0 && errno == EINTR)) {
                break;
            }
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        frame_bytes.resize(done);
        if (length > 0
            && (::ftruncate(capture_fd, 0) != 0 || ::lseek(capture_fd, 0, SEEK_SET) != 0)) {
            return errno_error("Failed to draw the screen");
        }
        return std::string_view{frame_bytes};
    }

    // Applies a resize signalled since the last call: the library learns the new size (and
    // queues KEY_RESIZE, repainting everything at the next frame).
    void follow_resize() {
        if (!owns_resize || !resize_pending.exchange(false)) {
            return;
        }
        winsize size{};
        if (::ioctl(output_fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
            return;
        }
        if (size.ws_row != getmaxy(stdscr) || size.ws_col != getmaxx(stdscr)) {
            resizeterm(size.ws_row, size.ws_col);
            may_hold_input = true;
        }
    }

    // Releases what open() set up around the library's screen, in reverse order.
    void release_output() {
        if (owns_resize) {
            ::sigaction(SIGWINCH, &previous_resize, nullptr);
            owns_resize = false;
        }
        if (owns_stop_request) {
            ::sigaction(SIGTSTP, &previous_stop_request, nullptr);
            owns_stop_request = false;
        }
        if (library_output != nullptr) {
            std::fclose(library_output);
            library_output = nullptr;
            library_fd = -1;
        }
        if (capture_fd >= 0) {
            ::close(capture_fd);
            capture_fd = -1;
        }
    }

    // Saves the terminal's modes and puts it in raw mode; yields the raw modes.
    Result<termios> enter_raw_mode() {
        if (::tcgetattr(input_fd, &original) != 0) {
            return errno_error("Failed to enable raw mode");
        }
        termios raw_mode = original;
        ::cfmakeraw(&raw_mode);
        if (::tcsetattr(input_fd, TCSANOW, &raw_mode) != 0) {
            return errno_error("Failed to enable raw mode");
        }
        arm_restore(input_fd, output_fd, original);
        return raw_mode;
    }

    // Everything after raw mode failed: back to the modes found, and the terminal free again.
    Error undo_raw(Error error) {
        release_output();
        disarm_restore();
        ::tcsetattr(input_fd, TCSANOW, &original);
        terminal_open.store(false);
        return error;
    }

    void drop_screen() {
        endwin();
        delscreen(screen);
        is_open = false;
    }

    static Error unknown_terminal(const char* term_type) {
        const char* name = term_type ? term_type : std::getenv("TERM");
        return Error{std::string{"Unknown terminal type \""} + (name ? name : "") + "\""}.context(
            "Failed to create the terminal");
    }

    // The library's screen on a descriptor of its own, with the resize and stop signals ours.
    Result<void> open_screen(const char* term_type, const termios& raw_mode) {
        // A failed newterm leaks its half-built screen inside the library; look the terminal
        // type up first, which fails cleanly.
        {
            TERMINAL* const previous_terminal = cur_term;
            int lookup_error = 0;
            if (setupterm(term_type, output_fd, &lookup_error) != OK) {
                return unknown_terminal(term_type);
            }
            del_curterm(set_curterm(previous_terminal));
        }

        ensure_utf8_locale();
        // The size at start must be the terminal's even when LINES and COLUMNS are exported.
        use_env(TRUE);
        use_tioctl(TRUE);
        const int duplicate = ::fcntl(output_fd, F_DUPFD_CLOEXEC, 0);
        library_output = duplicate >= 0 ? ::fdopen(duplicate, "w") : nullptr;
        if (library_output == nullptr) {
            if (duplicate >= 0) {
                ::close(duplicate);
            }
            return errno_error("Failed to create the terminal");
        }
        library_fd = duplicate;
        // Without a memory file (a kernel without memfd) frames still work, in several writes.
        capture_fd = ::memfd_create("bookglass-frame", MFD_CLOEXEC);
        // The resize signal is handled here rather than by the library (which takes it only
        // when nobody does): the library would ask its output descriptor for the new size in
        // the middle of a captured frame, when that descriptor is the memory file.
        SignalAction on_resize_action{};
        on_resize_action.sa_handler = on_resize;
        sigemptyset(&on_resize_action.sa_mask);
        resize_pending.store(false);
        owns_resize = ::sigaction(SIGWINCH, &on_resize_action, &previous_resize) == 0;
        own_stop_request();
        if (!owns_resize && capture_fd >= 0) {
            ::close(capture_fd);
            capture_fd = -1;
        }
        screen = newterm(term_type, library_output, input);
        if (screen == nullptr) {
            return unknown_terminal(term_type);
        }
        is_open = true;
        // Until a screen has been through endwin() once, the library takes its program for a
        // low-level terminfo user and sends its output after every cursor movement: a frame
        // would leave in dozens of writes. So go through endwin() now, into the memory file:
        // nothing of the screen has reached the terminal yet, the bytes are dropped, and the
        // first refresh sends the set-up again. (endwin() here also tries to restore the
        // terminal modes, on the memory file, where it does nothing.)
        if (begin_capture()) {
            endwin();
            if (auto dropped = end_capture(); !dropped) {
                drop_screen();
                return std::move(dropped).error().context("Failed to create the terminal");
            }
        }
        arm_restore_sequence();
        // ncurses saved the modes it found (raw already) as the ones to restore at endwin and in
        // its own signal clean-up; tell it the modes the terminal really had before.
        ::tcsetattr(input_fd, TCSANOW, &original);
        def_shell_mode();
        ::tcsetattr(input_fd, TCSANOW, &raw_mode);
        return {};
    }

    static void set_input_modes() {
        raw();
        noecho();
        nonl();
        intrflush(stdscr, FALSE);
        keypad(stdscr, TRUE);
        leaveok(stdscr, TRUE);
        wtimeout(stdscr, 0);
        set_escdelay(esc_delay_ms);
        // The library would stop a screen update half-way when a key is waiting; a frame goes
        // out whole, and the key is read right after.
        typeahead(-1);
        curs_set(0);
    }

    void set_up_colors() {
        if (has_colors() && start_color() == OK) {
            colors = COLORS;
            const short background = use_default_colors() == OK ? -1 : COLOR_BLACK;
            for (int i = 1; i < palette_size && i < COLOR_PAIRS; ++i) {
                const ColorMapping mapping = map_color(static_cast<Color>(i), COLORS);
                if (init_pair(static_cast<short>(i), mapping.number, background) == OK) {
                    pairs[i] = static_cast<short>(i);
                    extras[i] = mapping.extra;
                }
            }
        }
        fallback = ::wcwidth(static_cast<wchar_t>(replacement_char)) == 1 ? replacement_char : U'?';
    }

    std::optional<Key> read_pending() {
        wint_t ch = 0;
        const int status = wget_wch(stdscr, &ch);
        may_hold_input = status != ERR;
        if (status == ERR) {
            return std::nullopt;
        }
        if (status == KEY_CODE_YES) {
            if (ch == KEY_RESIZE) {
                has_previous = false;
            }
            return decode_key(true, static_cast<std::uint32_t>(ch));
        }
        auto key = decode_key(false, static_cast<std::uint32_t>(ch));
        if (key && key->code.kind == KeyKind::Esc) {
            // Esc directly followed by a character that is no known sequence is Alt+character.
            wint_t next = 0;
            const int next_status = wget_wch(stdscr, &next);
            if (next_status == OK && (next == L'[' || next == L'O')) {
                // An escape sequence the terminal description does not list (a modified arrow
                // key, a focus report): swallow it whole so its bytes do not arrive as keys.
                skip_sequence(next == L'[');
                return Key::special(KeyKind::Other);
            }
            if (next_status == OK) {
                auto alt = decode_key(false, static_cast<std::uint32_t>(next));
                if (alt && alt->code.kind == KeyKind::Char) {
                    alt->modifiers |= Alt;
                    return alt;
                }
                unget_wch(static_cast<wchar_t>(next));
            } else if (next_status == KEY_CODE_YES) {
                ungetch(static_cast<int>(next));
            }
        }
        return key;
    }

    // Reads the rest of an escape sequence already received: up to the final byte of a control
    // sequence (ESC [ ... final), or the one character after ESC O.
    void skip_sequence(bool is_control_sequence) {
        wint_t ch = 0;
        while (wget_wch(stdscr, &ch) == OK) {
            if (!is_control_sequence || (ch >= 0x40 && ch <= 0x7E)) {
                return;
            }
        }
    }

    // Takes the stop signal from the library, which would otherwise install a handler of its own
    // that redraws from inside the signal. Must come before the first screen is created: the
    // library looks at the signal only then, once per process.
    void own_stop_request() {
        SignalAction current{};
        if (::sigaction(SIGTSTP, nullptr, &current) != 0
            || ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN)) {
            return;
        }
        SignalAction action{};
        action.sa_handler = on_stop_request;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        suspend_pending.store(false);
        owns_stop_request = ::sigaction(SIGTSTP, &action, &previous_stop_request) == 0;
    }

    // What the terminal's own Ctrl+Z does to a program in cooked mode, with the terminal put back
    // first: the main screen, the cursor and the shell's modes, as at exit. Then the whole process
    // group stops (so a script that started the program stops with it and the shell sees the job
    // stopped); once continued, raw mode comes back and the next frame repaints everything.
    Result<void> suspend() {
        suspend_pending.store(false);
        if (!owns_stop_request) {
            return {};
        }
        disarm_restore();
        const bool has_left = endwin() != ERR;
        if (::tcsetattr(input_fd, TCSANOW, &original) != 0) {
            return errno_error("Failed to disable raw mode");
        }
        if (!has_left) {
            return Error{"Failed to leave the alternate screen"};
        }
        SignalAction stop{};
        stop.sa_handler = SIG_DFL;
        sigemptyset(&stop.sa_mask);
        SignalAction ours{};
        ::sigaction(SIGTSTP, &stop, &ours);
        ::kill(0, SIGTSTP);
        // Stopped here until SIGCONT (at once when the group is orphaned: nobody could resume
        // it, so the kernel drops the signal).
        ::sigaction(SIGTSTP, &ours, nullptr);
        return resume();
    }

    Result<void> resume() {
        // The user may have changed the modes in the shell meanwhile (stty): those are now the
        // ones to give back at exit.
        termios now{};
        if (::tcgetattr(input_fd, &now) == 0) {
            original = now;
        }
        def_shell_mode();
        termios raw_mode = original;
        ::cfmakeraw(&raw_mode);
        if (::tcsetattr(input_fd, TCSANOW, &raw_mode) != 0) {
            return errno_error("Failed to enable raw mode");
        }
        rearm_restore(original);
        // The size may have changed while another program had the terminal.
        resize_pending.store(true);
        has_previous = false;
        may_hold_input = true;
        clearok(curscr, TRUE);
        return {};
    }

    Result<void> shut() {
        if (!is_open) {
            return {};
        }
        is_open = false;
        disarm_restore();
        // endwin leaves the alternate screen and puts back the modes saved at open; setting the
        // original modes once more makes the result independent of what the library restored.
        Result<void> result;
        const bool has_left = endwin() != ERR;
        delscreen(screen);
        screen = nullptr;
        release_output();
        if (::tcsetattr(input_fd, TCSANOW, &original) != 0) {
            // EIO: the terminal is no longer this program's: it hung up (its window or
            // connection closed) or the shell took it back for good. Nothing is left to restore
            // (the library's writes failed with it), and whatever ended the interface is the
            // error worth reporting.
            if (errno != EIO) {
                result = errno_error("Failed to disable raw mode");
            }
        } else if (!has_left) {
            result = Error{"Failed to leave the alternate screen"};
        }
        terminal_open.store(false);
        return result;
    }
};

Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Terminal::Terminal(Terminal&& other) noexcept = default;

Terminal& Terminal::operator=(Terminal&& other) noexcept {
    if (this != &other) {
        if (impl_) {
            (void)impl_->shut();
        }
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Terminal::~Terminal() {
    if (impl_) {
        (void)impl_->shut();
    }
}

Result<Terminal> Terminal::open(FILE* output, FILE* input, const char* term_type) {
    if (terminal_open.exchange(true)) {
        return Error{"Failed to open the terminal: it is already in use"};
    }
    auto impl = std::make_unique<Impl>();
    impl->output = output;
    impl->input = input;
    impl->input_fd = ::fileno(input);
    impl->output_fd = ::fileno(output);

    // Raw mode first: when it fails, nothing about the terminal has changed yet.
    auto raw_mode = impl->enter_raw_mode();
    if (!raw_mode) {
        terminal_open.store(false);
        return std::move(raw_mode).error();
    }
    if (auto opened = impl->open_screen(term_type, *raw_mode); !opened) {
        return impl->undo_raw(std::move(opened).error());
    }
    impl->set_input_modes();
    impl->set_up_colors();
    if (werase(stdscr) == ERR || wrefresh(stdscr) == ERR) {
        impl->drop_screen();
        return impl->undo_raw(Error{"Failed to clear the terminal"});
    }
    return Terminal{std::move(impl)};
}

Rect Terminal::size() const {
    return Rect{0, 0, getmaxx(stdscr), getmaxy(stdscr)};
}

int Terminal::color_count() const {
    return impl_->colors;
}

Result<void> Terminal::draw(const Buffer& buf) {
    Impl& impl = *impl_;
    const Rect area = buf.area();
    const bool is_full = !impl.has_previous || impl.previous.area() != area;
    if (is_full && impl.has_previous) {
        clearok(curscr, TRUE);
    }
    std::size_t changed = 0;
    for (int y = area.y; y < area.bottom(); ++y) {
        for (int x = area.x; x < area.right(); ++x) {
            const Cell& cell = buf.at(x, y);
            if (cell.symbol == continuation) {
                continue;
            }
            bool is_changed = is_full || cell != impl.previous.at(x, y);
            if (!is_changed && x + 1 < area.right() && char_width(cell.symbol) == 2) {
                is_changed = buf.at(x + 1, y) != impl.previous.at(x + 1, y);
            }
            if (is_changed) {
                impl.put_cell(x, y, cell);
                ++changed;
            }
        }
    }
    impl.previous = buf;
    impl.has_previous = true;
    // An unchanged frame sends nothing: no need to capture it.
    const bool is_captured = (is_full || changed > 0) && impl.begin_capture();
    const bool is_updated = wnoutrefresh(stdscr) != ERR && doupdate() != ERR;
    bool is_sent = true;
    if (is_captured) {
        auto frame = impl.end_capture();
        if (!frame) {
            impl.has_previous = false;
            return std::move(frame).error();
        }
        is_sent = write_all(impl.output_fd, *frame);
    }
    if (!is_updated || !is_sent) {
        impl.has_previous = false;
        return Error{"Failed to draw the screen"};
    }
    return {};
}

bool Terminal::needs_redraw() const {
    return !impl_->has_previous;
}

bool Terminal::also_fd_ready() const {
    return impl_->also_ready;
}

Result<void> Terminal::suspend() {
    return impl_->suspend();
}

Result<std::optional<Key>> Terminal::next_key(std::chrono::milliseconds timeout, int also_fd) {
    Impl& impl = *impl_;
    impl.follow_resize();
    impl.also_ready = false;
    // Input the library already read ahead (the rest of a burst) is not seen by poll.
    if (impl.may_hold_input) {
        if (auto key = impl.read_pending()) {
            return std::optional<Key>{key};
        }
    }
    std::array<pollfd, 2> fds{pollfd{impl.input_fd, POLLIN, 0}, pollfd{also_fd, POLLIN, 0}};
    const int ready = ::poll(fds.data(), also_fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    const pollfd& fd = fds[0];
    impl.also_ready = ready > 0 && (fds[1].revents & POLLIN) != 0;
    if (ready < 0 && errno != EINTR) {
        return errno_error("Failed to wait for terminal input");
    }
    // A stop request interrupts the wait when it lands on this thread, else the wait's end
    // (within the timeout) finds it.
    if (suspend_pending.load()) {
        if (auto suspended = impl.suspend(); !suspended) {
            return std::move(suspended).error();
        }
        return std::optional<Key>{};
    }
    if (ready >= 0 && fd.revents == 0) {  // a timeout, or only `also_fd`
        return std::optional<Key>{};
    }
    if (ready > 0 && (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return Error{"Failed to read terminal input: the terminal was closed"};
    }
    // Also after an interruption: a resize signal is turned into its event by the read.
    impl.follow_resize();
    return std::optional<Key>{impl.read_pending()};
}

Result<void> Terminal::close() {
    if (!impl_) {
        return {};
    }
    return impl_->shut();
}

}  // namespace bookglass::tui
