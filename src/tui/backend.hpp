// The terminal backend: raw mode, the alternate screen, colours, putting a Buffer on screen and
// turning input into Keys, over ncursesw. The only code that talks to the terminal. Knows nothing
// of markets. One Terminal may be open at a time in a process; use it from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "tui/buffer.hpp"
#include "tui/keys.hpp"

namespace bookglass::tui {

// Turns one result of the terminal library's wide-character read into a Key: `is_key_code` is
// true for its function-key codes (Enter on the keypad, back-tab, backspace, resize...), false for
// characters. Ctrl+letters arrive as control bytes and become the letter with Control; Enter,
// Tab, Esc and Backspace keep their own kinds. Resize and other non-key codes give nothing.
std::optional<Key> decode_key(bool is_key_code, std::uint32_t value);

class Terminal {
public:
    // Takes over the terminal on `output`/`input`, in the order a failure can undo: raw mode on
    // the input's terminal first (a failure leaves the terminal untouched), then the alternate
    // screen with the terminal object, hidden cursor, colours and a cleared screen (a failure
    // switches raw mode off again). `term_type` null means $TERM. Makes LC_CTYPE a UTF-8 locale
    // (the environment's, else C.UTF-8) so wide characters reach the terminal.
    static Result<Terminal> open(FILE* output, FILE* input, const char* term_type = nullptr);

    Terminal(Terminal&& other) noexcept;
    Terminal& operator=(Terminal&& other) noexcept;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Restores the terminal if close() was not called (errors ignored).
    ~Terminal();

    // The screen size now; it follows resizes once a key read has seen the resize.
    Rect size() const;

    // True when what the terminal shows is no longer known (a resize, a return from suspend, a
    // failed draw): the next draw repaints everything, and must happen even for the same frame.
    bool needs_redraw() const;

    // Puts the buffer on screen. Only cells that differ from the last frame are handed to the
    // library, which sends only what changed: an unchanged frame writes nothing, a changed one
    // reaches the terminal in a single write, whatever its size. A buffer of a different size
    // (after a resize) repaints everything.
    Result<void> draw(const Buffer& buf);

    // Waits up to `timeout` for input and returns the key read, or nothing when the time passed
    // or the input was not a key (a resize, a partial sequence). A closed or failed input is an
    // error.
    // With `also_fd`, a wait that descriptor ends (readable) returns no key too.
    Result<std::optional<Key>> next_key(std::chrono::milliseconds timeout, int also_fd = -1);

    // Whether the last next_key's wait found `also_fd` readable.
    bool also_fd_ready() const;

    // Suspends the program as Ctrl+Z does in a shell: puts the terminal back as close() does,
    // stops the process group, and once continued takes the terminal over again (raw mode, the
    // alternate screen at the next draw, which repaints everything). Does nothing when the stop
    // signal was ignored at open (nothing would resume the program). A stop signal sent from
    // elsewhere while the terminal is open does the same at the next key read, which then
    // returns no key.
    Result<void> suspend();

    // Leaves the alternate screen (showing the cursor again) and switches raw mode off. The
    // first failure is returned; the terminal is left as restored as it could be.
    Result<void> close();

    // Colours the terminal offers (8, 16, 256...); 0 when it has none.
    int color_count() const;

private:
    struct Impl;
    explicit Terminal(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

// Installs, once per process, a std::terminate handler and handlers for the fatal signals
// (segmentation fault, bus error, floating-point error, illegal instruction, abort, and
// interrupt, termination, hang-up and quit where nobody else handles them). While a Terminal is
// open, they switch raw mode off and leave the alternate screen, then hand over to the handler
// that was installed before. While none is open they only hand over.
void install_failure_hook();

}  // namespace bookglass::tui
