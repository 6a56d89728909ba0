/*
 * Checks the terminal backend from outside, by the bytes it writes and the terminal modes it
 * leaves behind. Most tests open a Terminal on the slave side of a pseudo-terminal, act as the
 * user on the master side, and compare what arrives there with the expected escape sequences.
 * Where the number of writes matters, a message socket takes the place of the output. The crash
 * tests run the backend in a forked child and read the shared pseudo-terminal from the parent.
 * Output is consumed as it is read, so a test first discards the opening sequence before it looks
 * at a frame.
 */
#include "tui/backend.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace bookglass::tui {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Key's namespace,
// outside the unnamed one. It makes a failed comparison show the key's parts. std::hex sticks to
// the stream, so std::dec has to follow before the modifiers are printed.
void PrintTo(const Key& key, std::ostream* os) {
    *os << "Key{kind " << static_cast<int>(key.code.kind) << ", ch U+" << std::hex
        << static_cast<std::uint32_t>(key.code.ch) << std::dec << ", modifiers "
        << static_cast<int>(key.modifiers) << "}";
}

namespace {

using namespace std::chrono_literals;

constexpr std::string_view enter_alternate = "\x1b[?1049h";
constexpr std::string_view leave_alternate = "\x1b[?1049l";
constexpr std::string_view show_cursor = "\x1b[?25h";
constexpr std::string_view hide_cursor = "\x1b[?25l";
// Must not occur in anything a test draws, because written_since cuts the output at its first
// appearance.
constexpr std::string_view marker = "@@MARK@@";

// A pseudo-terminal: the test plays the terminal on the master side, the backend runs on the
// slave side exactly as it would on a real terminal.
class Pty {
public:
    Pty(int columns, int rows) {
        // O_NOCTTY, here and for the slave, keeps the pseudo-terminal from becoming the
        // controlling terminal of the test process. The slave can be opened only after grantpt and
        // unlockpt.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(::grantpt(master_), 0);
        EXPECT_EQ(::unlockpt(master_), 0);
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        EXPECT_GE(slave_, 0);
        resize(columns, rows);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        // Each stream gets its own duplicate, because fclose closes the descriptor under it.
        // slave_ stays open by itself, so the modes can still be read and the marker written
        // whatever happens to the streams.
        out_ = ::fdopen(::dup(slave_), "w");
        in_ = ::fdopen(::dup(slave_), "r");
    }

    ~Pty() {
        std::fclose(out_);
        std::fclose(in_);
        ::close(slave_);
        // hang_up has already closed the master when this is negative; closing the old number
        // again could hit a descriptor opened since.
        if (master_ >= 0) {
            ::close(master_);
        }
    }

    void resize(int columns, int rows) {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = static_cast<unsigned short>(rows);
        ::ioctl(master_, TIOCSWINSZ, &size);
    }

    FILE* out() const { return out_; }

    FILE* in() const { return in_; }

    int slave() const { return slave_; }

    termios modes() const {
        termios t{};
        ::tcgetattr(slave_, &t);
        return t;
    }

    // Bytes typed on the terminal's keyboard.
    void type(std::string_view bytes) const {
        // One write for the whole input, so that a sequence such as ESC [ Z is not handed over in
        // pieces, where its first byte could pass for a lone Esc. The ASSERT macro needs a
        // function returning void.
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads what the program wrote until `until` has arrived (or the deadline passed).
    std::string read_until(std::string_view until, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The text is searched in everything collected so far, so it is found even when two reads
        // split it. On a timeout the caller gets whatever has come, and has to check for the text
        // itself.
        while (received_.find(until) == std::string::npos
               && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{master_, POLLIN, 0};
            // Waits in short slices so the deadline is looked at again at least about every 50 ms
            // when nothing arrives. The master is non-blocking, so the read cannot hang either.
            if (::poll(&fd, 1, 50) > 0) {
                char chunk[4096];
                const ssize_t n = ::read(master_, chunk, sizeof chunk);
                if (n > 0) {
                    received_.append(chunk, static_cast<std::size_t>(n));
                }
            }
        }
        std::string out;
        // Hands over all bytes and leaves the buffer empty, so no output is seen twice. Anything
        // that came after `until` is returned as well, not kept for the next call.
        out.swap(received_);
        return out;
    }

    // Everything the program wrote since the last read: a marker written behind it on the same
    // terminal arrives after it, so there is no need to guess when the output is complete.
    std::string written_since() {
        const std::string mark{marker};
        // Written straight to the descriptor, past any stdio buffer: only output the backend has
        // already flushed comes before the marker.
        EXPECT_EQ(::write(slave_, mark.data(), mark.size()), static_cast<ssize_t>(mark.size()));
        std::string out = read_until(marker);
        const auto at = out.find(marker);
        EXPECT_NE(at, std::string::npos) << "marker never arrived";
        return at == std::string::npos ? out : out.substr(0, at);
    }

    int master() const { return master_; }

    // The terminal goes away (its window or connection closed): the slave side is hung up.
    void hang_up() {
        ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    FILE* out_ = nullptr;
    FILE* in_ = nullptr;
    std::string received_;
};

// An output that keeps the boundaries of the writes made to it: each write(2) on the sending
// end arrives as one message, so a test can count how many writes a frame took.
class MessageOutput {
public:
    MessageOutput() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends_), 0);
        // A duplicate again, so that fclose in the destructor and the close of ends_[0] each have
        // a descriptor of their own.
        out_ = ::fdopen(::dup(ends_[0]), "w");
    }

    ~MessageOutput() {
        std::fclose(out_);
        ::close(ends_[0]);
        ::close(ends_[1]);
    }

    FILE* out() const { return out_; }

    // The writes received since the last call, one string each.
    std::vector<std::string> writes() {
        std::vector<std::string> out;
        // A message longer than the buffer would lose its tail, so this leaves 1 MiB of room, far
        // more than a test frame needs.
        std::vector<char> message(1 << 20);
        while (true) {
            // Does not wait: draw runs on the same thread and has finished its writes before this
            // is called. An empty queue gives an error, which ends the loop.
            const ssize_t n = ::recv(ends_[1], message.data(), message.size(), MSG_DONTWAIT);
            if (n < 0) {
                break;
            }
            out.emplace_back(message.data(), static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int ends_[2] = {-1, -1};
    FILE* out_ = nullptr;
};

// Compares the four flag words only; control characters and line speeds are left out.
bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag
           && a.c_lflag == b.c_lflag;
}

// Reads keys until one arrives or the deadline passes.
std::optional<Key> next_key_within(Terminal& terminal, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The result has two layers: an error means that reading failed, while an empty value
        // means that no key came within 50 ms and the loop goes on. An error fails the test at
        // once instead of using up the timeout.
        auto key = terminal.next_key(50ms);
        if (!key) {
            ADD_FAILURE() << key.error().message();
            return std::nullopt;
        }
        if (*key) {
            return *key;
        }
    }
    return std::nullopt;
}

TEST(Terminal, OpenTakesOverAndCloseRestoresTheTerminal) {
    Pty pty{80, 24};
    const termios original = pty.modes();
    auto terminal = Terminal::open(pty.out(), pty.in(), "xterm-256color");
    ASSERT_TRUE(terminal.ok()) << terminal.error().message();
    const std::string opening = pty.written_since();
    EXPECT_NE(opening.find(enter_alternate), std::string::npos);
    EXPECT_NE(opening.find(hide_cursor), std::string::npos);
    const termios raw = pty.modes();
    // With these flags off, typed bytes are not echoed, arrive without waiting for a whole line,
    // and Ctrl+C comes as a byte rather than as a signal.
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(terminal->size(), (Rect{0, 0, 80, 24}));
    EXPECT_GE(terminal->color_count(), 16);

    ASSERT_TRUE(terminal->close().ok());
    const std::string closing = pty.written_since();
    EXPECT_NE(closing.find(leave_alternate), std::string::npos);
    EXPECT_NE(closing.find(show_cursor), std::string::npos);
    // Compared with the modes taken before open, so the test does not depend on the system's
    // defaults for a new pseudo-terminal.
    EXPECT_TRUE(same_modes(pty.modes(), original));
    // A second close is harmless and a new terminal can be opened afterwards.
    EXPECT_TRUE(terminal->close().ok());
    auto again = Terminal::open(pty.out(), pty.in(), "xterm-256color");
    EXPECT_TRUE(again.ok());
}

TEST(Terminal, DestructorRestoresWhenCloseWasNotCalled) {
    Pty pty{80, 24};
    const termios original = pty.modes();
    {
        auto terminal = Terminal::open(pty.out(), pty.in(), "xterm-256color");
        ASSERT_TRUE(terminal.ok());
    }
    // Waits for the sequence itself and not for a marker: the terminal object is gone here, and
    // its last output is what is being tested.
    EXPECT_NE(pty.read_until(leave_alternate).find(leave_alternate), std::string::npos);
    EXPECT_TRUE(same_modes(pty.modes(), original));
}

// A terminal that hung up under the program has nothing left to restore: its loss is what ends
// the interface, not a failed restore that would hide it.
TEST(Terminal, AHungUpTerminalEndsTheInputAndLeavesNothingToRestore) {
    Pty pty{80, 24};
    auto terminal = Terminal::open(pty.out(), pty.in(), "xterm-256color");
    ASSERT_TRUE(terminal.ok()) << terminal.error().message();
    pty.hang_up();
    const auto key = terminal->next_key(1s);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), "Failed to read terminal input: the terminal was closed");
    const auto closed = terminal->close();
    EXPECT_TRUE(closed.ok()) << closed.error().one_line();
}

TEST(Terminal, RawModeFailureLeavesTheTerminalUntouched) {
    Pty pty{80, 24};
    FILE* not_a_terminal = std::fopen("/dev/null", "r");
    ASSERT_NE(not_a_terminal, nullptr);
    // The output is a real terminal and only the input is not, so the failure comes from setting
    // the input's modes.
    auto terminal = Terminal::open(pty.out(), not_a_terminal, "xterm-256color");
    std::fclose(not_a_terminal);
    ASSERT_FALSE(terminal.ok());
    EXPECT_EQ(terminal.error().message(), "Failed to enable raw mode");
    ASSERT_NE(terminal.error().cause(), nullptr);
    // Nothing may be written before raw mode is on, or a failed start would leave traces on the
    // user's screen.
    EXPECT_EQ(pty.written_since(), "");
}

TEST(Terminal, UnknownTerminalTypeSwitchesRawModeOffAgain) {
    Pty pty{80, 24};
    const termios original = pty.modes();
    // The name has no terminfo entry, so opening fails although both streams are terminals; the
    // modes must then be as they were at the start.
    auto terminal = Terminal::open(pty.out(), pty.in(), "no-such-terminal-type");
    ASSERT_FALSE(terminal.ok());
    EXPECT_EQ(terminal.error().message(), "Failed to create the terminal");
    EXPECT_TRUE(same_modes(pty.modes(), original));
}

TEST(Terminal, DrawsOnlyWhatChangedAndNothingForAnUnchangedFrame) {
    Pty pty{80, 24};
    auto terminal = Terminal::open(pty.out(), pty.in(), "xterm-256color");
    ASSERT_TRUE(terminal.ok());
    pty.written_since();

    Buffer frame{terminal->size()};
    frame.set_string(0, 0, "hello ladder", Style{Color::Green}, 80);
    // Three characters of three UTF-8 bytes each; the check below wants all nine bytes together,
    // with no cursor movement in between.
    frame.set_string(0, 1, "\xe4\xb8\x80\xe2\x96\x88\xe2\xa3\xbf", Style{Color::Cyan}, 80);
    // The last cell of an 80 by 24 screen. Writing there can make a terminal scroll, which makes
    // it a special case worth its own check.
    frame.set_char(79, 23, U'Z', Style{Color::White, true});
    ASSERT_TRUE(terminal->draw(frame).ok());
    const std::string first = pty.written_since();
    EXPECT_NE(first.find("hello ladder"), std::string::npos);
    EXPECT_NE(first.find("\xe4\xb8\x80\xe2\x96\x88\xe2\xa3\xbf"), std::string::npos);
    EXPECT_NE(first.find('Z'), std::string::npos) << "the bottom-right corner is written too";

    // An unchanged frame must cost no bytes at all, not even a cursor movement.
    ASSERT_TRUE(terminal->draw(frame).ok());
    EXPECT_EQ(pty.written_since(), "");

    Buffer changed = frame;
    changed.set_char(40, 12, U'J', Style{Color::Red});
    ASSERT_TRUE(terminal->draw(changed).ok());
    const std::string delta = pty.written_since();
    EXPECT_NE(delta.find('J'), std::string::npos);
    EXPECT_EQ(delta.find("hello"), std::string::npos);
    // One cell needs a cursor movement, a colour and the character. Redrawing all 80 * 24 = 1920
    // cells could not fit in 40 bytes.
    EXPECT_LT(delta.size(), 40u) << delta;
}

TEST(Terminal, AChangedFrameLeavesInOneWriteHoweverLarge) {
    Pty pty{80, 24};
    MessageOutput output;
    auto terminal = Terminal::open(output.out(), pty.in(), "xterm-256color");
    ASSERT_TRUE(terminal.ok()) << terminal.error().message();
    // Takes the opening writes out of the queue too, so the counts below are those of draw alone.
    EXPECT_FALSE(output.writes().empty());
    const Rect area = terminal->size();
    // What the terminal library buffers by itself before it writes: (rows + 2) x (columns + 6).
    const auto library_buffer = static_cast<std::size_t>((area.height + 2) * (area.width + 6));

    const Color colors[] = {Color::Green, Color::Red, Color::White, Color::Cyan};
    for (int shift = 0; shift < 3; ++shift) {
        SCOPED_TRACE(shift);
        Buffer frame{area};
        for (int y = 0; y < area.height; ++y) {
            for (int x = 0; x < area.width; ++x) {
                // Letter, colour and bold all depend on shift. The colour index moves on by one of
                // four each round, so every cell differs from the frame before: cell (1, 0) is a
                // green b at shift 0 and a red c at shift 1. The frequent colour changes also add
                // escape sequences that make the frame large.
                const auto letter = static_cast<char32_t>(U'a' + (x + y + shift) % 26);
                frame.set_char(x, y, (x + shift) % 9 == 0 ? U'█' : letter,
                               Style{colors[(x / 3 + y + shift) % 4], (x + shift) % 5 == 0});
            }
        }
        ASSERT_TRUE(terminal->draw(frame).ok());
        const auto writes = output.writes();
        ASSERT_EQ(writes.size(), 1u);
        // For an area of 80 by 24 the library's buffer is (24 + 2) * (80 + 6) = 2236 bytes. A
        // smaller frame would fit in it anyway and prove nothing about larger ones.
        EXPECT_GT(writes[0].size(), library_buffer);
        // The whole frame is in that write: every block of it.
        std::size_t blocks = 0;
        for (auto at = writes[0].find("\u2588"); at != std::string::npos;
             at = writes[0].find("\u2588", at + 1)) {
            ++blocks;
        }
        // Counted from the frame itself rather than written as a number, since it changes with
        // shift: in an 80 by 24 area, shift 0 puts blocks in columns 0, 9, up to 72, which is 9 *
        // 24 = 216.
        std::size_t drawn = 0;
        for (int y = 0; y < area.height; ++y) {
            for (int x = 0; x < area.width; ++x) {
                drawn += frame.at(x, y).symbol == U'\u2588' ? 1 : 0;
            }
        }
        EXPECT_EQ(blocks, drawn);

        // The same frame again sends nothing; one changed cell, one short write.
        ASSERT_TRUE(terminal->draw(frame).ok());
        EXPECT_TRUE(output.writes().empty());
        // The pattern above never produces this character, so finding it means that the changed
        // cell was sent.
        frame.set_char(area.width / 2, area.height / 2, U'#', Style{Color::Yellow});
        ASSERT_TRUE(terminal->draw(frame).ok());
        const auto one = output.writes();
        ASSERT_EQ(one.size(), 1u);
        EXPECT_NE(one[0].find('#'), std::string::npos);
        EXPECT_LT(one[0].size(), 40u);
    }
    // The output is no terminal, so the library cannot restore its modes and says so; what
    // matters here is that the restoring sequence is still written.
    (void)terminal->close();
    EXPECT_FALSE(output.writes().empty());
}

TEST(Terminal, DecodesKeysFromTerminalBytes) {
    Pty pty{80, 24};
    auto terminal = Terminal::open(pty.out(), pty.in(), "xterm-256color");
    ASSERT_TRUE(terminal.ok());

    const struct {
        const char* name;
        std::string bytes;
        Key key;
    } cases[] = {
        {"letter", "a", Key::character(U'a')},
        {"upper case", "Q", Key::character(U'Q')},
        {"ctrl+c", "\x03", Key::character(U'c', Control)},
        {"ctrl+q", "\x11", Key::character(U'q', Control)},
        {"enter", "\r", Key::special(KeyKind::Enter)},
        {"tab", "\t", Key::special(KeyKind::Tab)},
        {"shift+tab", "\x1b[Z", Key::special(KeyKind::BackTab, Shift)},
        {"backspace", "\x7f", Key::special(KeyKind::Backspace)},
        {"backspace as ^H", "\x08", Key::special(KeyKind::Backspace)},
        {"lone esc", "\x1b", Key::special(KeyKind::Esc)},
        {"alt+x", "\x1bx", Key::character(U'x', Alt)},
        {"two-byte character", "\xc3\xa9", Key::character(U'\u00e9')},
        {"up arrow", "\x1bOA", Key::special(KeyKind::Up)},
        {"down arrow", "\x1bOB", Key::special(KeyKind::Down)},
        {"left arrow", "\x1bOD", Key::special(KeyKind::Other)},
        {"unlisted sequence", "\x1b[1;5C", Key::special(KeyKind::Other)},
        {"after a swallowed sequence", "z", Key::character(U'z')},
    };

    // The cases share one terminal and run in order, so bytes left over from one would come out as
    // the next one's key. That is how the plain z at the end shows that the unlisted sequence
    // before it was taken whole.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The next input is typed only after the previous key has been read. Otherwise the lone
        // Esc would run into the ESC x that follows it.
        pty.type(c.bytes);
        EXPECT_EQ(next_key_within(*terminal), std::optional<Key>{c.key});
    }
}

TEST(Terminal, KeysTypedTogetherAreEachDelivered) {
    Pty pty{80, 24};
    auto terminal = Terminal::open(pty.out(), pty.in(), "xterm-256color");
    ASSERT_TRUE(terminal.ok());
    // Six bytes in one write that make four keys: a, b, the three bytes of Shift+Tab, and c.
    // Reading one key must not lose the bytes waiting behind it.
    pty.type("ab\x1b[Zc");
    EXPECT_EQ(next_key_within(*terminal), std::optional<Key>{Key::character(U'a')});
    EXPECT_EQ(next_key_within(*terminal), std::optional<Key>{Key::character(U'b')});
    EXPECT_EQ(next_key_within(*terminal),
              std::optional<Key>{Key::special(KeyKind::BackTab, Shift)});
    EXPECT_EQ(next_key_within(*terminal), std::optional<Key>{Key::character(U'c')});
}

TEST(Terminal, ResizeIsSeenAtTheNextRead) {
    Pty pty{80, 24};
    auto terminal = Terminal::open(pty.out(), pty.in(), "xterm-256color");
    ASSERT_TRUE(terminal.ok());
    pty.resize(100, 30);
    // The pty is not this process's controlling terminal, so deliver the signal by hand.
    std::raise(SIGWINCH);
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    // The new size is taken over while reading input, so the loop has to keep calling next_key;
    // looking at size() alone would not move it on.
    while (terminal->size() != Rect{0, 0, 100, 30} && std::chrono::steady_clock::now() < deadline) {
        auto key = terminal->next_key(20ms);
        ASSERT_TRUE(key.ok());
        EXPECT_FALSE(key->has_value()) << "a resize is not a key";
    }
    EXPECT_EQ(terminal->size(), (Rect{0, 0, 100, 30}));
    Buffer frame{terminal->size()};
    // The last cell of the new size lies outside the old 80 by 24, so it can be drawn only if the
    // new size is really in use.
    frame.set_char(99, 29, U'E', Style{});
    ASSERT_TRUE(terminal->draw(frame).ok());
    EXPECT_NE(pty.written_since().find('E'), std::string::npos);
}

TEST(Terminal, EightColourTerminalStillDraws) {
    Pty pty{80, 24};
    auto terminal = Terminal::open(pty.out(), pty.in(), "xterm");
    ASSERT_TRUE(terminal.ok());
    EXPECT_EQ(terminal->color_count(), 8);
    pty.written_since();
    Buffer frame{terminal->size()};
    frame.set_string(0, 0, "dim", Style{Color::DarkGray}, 10);
    frame.set_string(10, 0, "bright", Style{Color::White}, 10);
    ASSERT_TRUE(terminal->draw(frame).ok());
    const std::string out = pty.written_since();
    EXPECT_NE(out.find("dim"), std::string::npos);
    EXPECT_NE(out.find("bright"), std::string::npos);
    // Bright entries fall back to their normal colour in bold on 8 colours.
    EXPECT_NE(out.find(";1m\x1b[30mdim"), std::string::npos) << out;
    // The sixteen-colour test expects 90 for DarkGray and 97 for White, entries 8 and 15. With
    // eight colours they drop by 8 to entries 0 and 7, which gives 30 and 37.
    EXPECT_NE(out.find("\x1b[37mbright"), std::string::npos) << out;
}

// Roles by their colour's number in the basic palette; the depth map's heat by entry numbers,
// foreground and background.
TEST(Terminal, SixteenColourPaletteEntriesByNumber) {
    Pty pty{80, 24};
    auto terminal = Terminal::open(pty.out(), pty.in(), "xterm-256color");
    ASSERT_TRUE(terminal.ok());
    pty.written_since();
    Buffer frame{terminal->size()};

    const struct {
        Style style;
        const char* text;
        // Each is searched for by itself, so a style with both foreground and background does not
        // fix their order. Entries below 8 use 30 or 40 plus the number, 8 to 15 use 90 plus the
        // number less 8, so 11 gives 93, and larger ones the 38;5 and 48;5 forms.
        std::vector<std::string> sequences;
    } cases[] = {
        {{Color::Red}, "r", {"\x1b[31mr"}},
        {{Color::Green}, "g", {"\x1b[32mg"}},
        {{Color::Yellow}, "y", {"\x1b[33my"}},
        {{Color::Magenta}, "m", {"\x1b[35mm"}},
        {{Color::Cyan}, "c", {"\x1b[36mc"}},
        {{Color::Gray}, "a", {"\x1b[37ma"}},
        {{Color::DarkGray}, "d", {"\x1b[90md"}},
        {{Color::White}, "w", {"\x1b[97mw"}},
        {{.fg_entry = 196, .bg_entry = 22}, "h", {"\x1b[38;5;196m", "\x1b[48;5;22m"}},
        {{.fg_entry = 11}, "i", {"\x1b[93mi"}},
        {{.fg_entry = 3, .bg_entry = 4}, "j", {"\x1b[33m", "\x1b[44m"}},
    };

    int x = 0;
    for (const auto& c : cases) {
        frame.set_string(x, 0, c.text, c.style, 1);
        // Leaves a blank cell after each text, so the eleven texts stand in columns 0, 2, up to
        // 20.
        x += 2;
    }
    ASSERT_TRUE(terminal->draw(frame).ok());
    const std::string out = pty.written_since();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (const std::string& sequence : c.sequences) {
            EXPECT_NE(out.find(sequence), std::string::npos) << out;
        }
    }
}

TEST(DecodeKey, ControlBytesBecomeLettersWithControl) {
    // Values 1 to 26 map to a to z by adding 96, and 28 becomes 4, as terminals send it for
    // Ctrl+4. A newline is 10, which would be Ctrl+J by that rule but counts as Enter. The last
    // value needs more than 16 bits and must come through unchanged.
    const struct {
        std::uint32_t value;
        Key key;
    } cases[] = {
        {1, Key::character(U'a', Control)},       {26, Key::character(U'z', Control)},
        {0, Key::character(U' ', Control)},       {28, Key::character(U'4', Control)},
        {'\n', Key::special(KeyKind::Enter)},     {0x9b, Key::special(KeyKind::Other)},
        {0x1F600, Key::character(U'\U0001F600')},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(decode_key(false, c.value), std::optional<Key>{c.key});
    }
}

// Ends the process in the named way. An unknown name, or a signal that does not end the process,
// falls through to an exit status of 0, which the parent treats as a failure. _exit runs no
// destructors, so the terminal is not restored by an ordinary clean-up on that path.
void crash(const char* how) {
    const std::string_view kind{how};
    if (kind == "abort") {
        std::abort();
    }
    if (kind == "terminate") {
        std::terminate();
    }
    if (kind == "segfault") {
        std::raise(SIGSEGV);
    }
    if (kind == "sigterm") {
        std::raise(SIGTERM);
    }
    if (kind == "sigusr1") {
        std::raise(SIGUSR1);
    }
    if (kind == "sigalrm") {
        std::raise(SIGALRM);
    }
    ::_exit(0);
}

TEST(FailureHook, CrashWhileOpenRestoresTheTerminalBeforeTheReport) {
    const struct {
        const char* how;
        const char* report;  // printed by the previous handler, after the terminal is restored
    } cases[] = {
        {"abort", nullptr},
        {"terminate", "terminate called"},
        {"segfault", nullptr},
        {"sigterm", nullptr},
        // Signals nobody handles still end the program with their default action, but only
        // after the terminal is restored.
        {"sigusr1", nullptr},
        {"sigalrm", nullptr},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Pty pty{80, 24};
        const termios original = pty.modes();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child's standard error goes to the pseudo-terminal as well. Crash report and escape
        // sequences then arrive as one stream, and their positions show which came first.
        if (child == 0) {
            ::dup2(pty.slave(), STDERR_FILENO);
            install_failure_hook();
            auto terminal = Terminal::open(pty.out(), pty.in(), "xterm-256color");
            if (!terminal) {
                ::_exit(99);
            }
            crash(c.how);
        }
        std::string output;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        pid_t done = 0;
        while (done == 0 && std::chrono::steady_clock::now() < deadline) {
            // Keeps reading while the child runs, since a child blocked on a full terminal buffer
            // would never end. The byte 0x01 is not expected in the output, so each call simply
            // collects what comes within 50 ms.
            output += pty.read_until("\x01", 50ms);
            done = ::waitpid(child, &status, WNOHANG);
        }
        // Kills and reaps a child that hangs, so it does not outlive the test.
        if (done == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "the crashing child did not end";
        }
        // Picks up what the child wrote between the last read and its end.
        output += pty.read_until("\x01", 100ms);
        // Status 0 means that crash came back without ending the process, and 99 that the terminal
        // never opened. A death by signal is not an exit, so it passes both checks.
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 99);
        const auto entered = output.find(enter_alternate);
        // Searches from the end, so the report has to come after the last switch back to the
        // normal screen, not just after some earlier one.
        const auto left = output.rfind(leave_alternate);
        ASSERT_NE(entered, std::string::npos) << output;
        ASSERT_NE(left, std::string::npos) << output;
        EXPECT_LT(entered, left);
        EXPECT_NE(output.find(show_cursor, entered), std::string::npos);
        if (c.report) {
            const auto report = output.find(c.report);
            ASSERT_NE(report, std::string::npos) << output;
            EXPECT_GT(report, left) << "the crash report must come after the terminal is restored";
        }
        // The modes belong to the pseudo-terminal, not to a process. This side still holds the
        // slave open, so it sees the state in which the dead child left them.
        const termios after = pty.modes();
        EXPECT_TRUE(same_modes(after, original))
            << std::hex << "lflag " << after.c_lflag << " was " << original.c_lflag << ", iflag "
            << after.c_iflag << " was " << original.c_iflag << "\n"
            << output;
    }
}

}  // namespace
}  // namespace bookglass::tui
