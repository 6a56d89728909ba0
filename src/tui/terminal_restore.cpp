#include "tui/terminal_restore.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include <unistd.h>

#include "tui/backend.hpp"

#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <ncursesw/curses.h>
#include <ncursesw/term.h>

namespace bookglass::tui {

namespace {

// What the failure hook needs to put the terminal back, kept where a signal handler can reach
// it without locks or allocation. Written by Terminal::open and close on the UI thread; the
// `armed` flag publishes it.
struct RestoreState {
    std::atomic<bool> armed{false};
    int input_fd = -1;
    int output_fd = -1;
    termios original{};
    char sequence[512] = {};  // attributes off, cursor shown, keypad off, alternate screen left
    std::size_t sequence_length = 0;
};

RestoreState restore_state;

// Async-signal-safe: only tcsetattr and write. Runs once per arming.
void restore_terminal_from_hook() noexcept {
    if (!restore_state.armed.exchange(false)) {
        return;
    }
    ::tcsetattr(restore_state.input_fd, TCSANOW, &restore_state.original);
    std::size_t written = 0;
    while (written < restore_state.sequence_length) {
        const ssize_t n = ::write(restore_state.output_fd, restore_state.sequence + written,
                                  restore_state.sequence_length - written);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        written += static_cast<std::size_t>(n);
    }
}

// Appends a terminfo string without its padding marks ("$<5>"), which only the library's own
// output routine understands.
void append_capability(std::string& out, const char* name) {
    const char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<const char*>(-1)) {
        return;
    }
    for (const char* p = value; *p != '\0'; ++p) {
        if (p[0] == '$' && p[1] == '<') {
            const char* end = std::strchr(p, '>');
            if (end != nullptr) {
                p = end;
                continue;
            }
        }
        out.push_back(*p);
    }
}

std::once_flag hook_once;
std::terminate_handler previous_terminate = nullptr;
struct sigaction previous_actions[NSIG];

[[noreturn]] void on_terminate() {
    restore_terminal_from_hook();
    std::fflush(stdout);
    if (previous_terminate != nullptr) {
        previous_terminate();
    }
    std::abort();
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
    restore_terminal_from_hook();
    const struct sigaction& previous = previous_actions[signal];
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signal, info, context);
        }
        return;
    }
    if (previous.sa_handler == SIG_IGN) {
        return;
    }
    if (previous.sa_handler == SIG_DFL) {
        // The signal is blocked while this handler runs: it is delivered again, with its default
        // action, as soon as the handler returns (a fault re-executes and faults again).
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    previous.sa_handler(signal);
}

// A stack overflow leaves no stack for the handler; give the UI thread a spare one.
void ensure_alternate_stack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    static char stack_memory[64 * 1024];
    stack_t spare{};
    spare.ss_sp = stack_memory;
    spare.ss_size = sizeof stack_memory;
    ::sigaltstack(&spare, nullptr);
}

void hook_signal(int signal, bool only_if_default) {
    struct sigaction current {};

    if (::sigaction(signal, nullptr, &current) != 0) {
        return;
    }
    // Someone else (the runtime, a sanitizer) already handles this one as part of normal
    // operation: leave it to them.
    if (only_if_default
        && ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL)) {
        return;
    }

    struct sigaction action {};

    action.sa_sigaction = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    if (::sigaction(signal, &action, &previous_actions[signal]) != 0) {
        return;
    }
}

}  // namespace

void arm_restore(int input_fd, int output_fd, const termios& original) {
    restore_state.armed.store(false);
    restore_state.input_fd = input_fd;
    restore_state.output_fd = output_fd;
    restore_state.original = original;
    restore_state.sequence_length = 0;
    restore_state.armed.store(true);
}

void arm_restore_sequence() {
    std::string sequence;
    append_capability(sequence, "sgr0");
    append_capability(sequence, "cnorm");
    append_capability(sequence, "rmkx");
    append_capability(sequence, "rmcup");
    if (sequence.size() > sizeof restore_state.sequence) {
        sequence.resize(sizeof restore_state.sequence);
    }
    const bool was_armed = restore_state.armed.exchange(false);
    std::memcpy(restore_state.sequence, sequence.data(), sequence.size());
    restore_state.sequence_length = sequence.size();
    restore_state.armed.store(was_armed);
}

void disarm_restore() {
    restore_state.armed.store(false);
}

void rearm_restore(const termios& original) {
    restore_state.armed.store(false);
    restore_state.original = original;
    restore_state.armed.store(true);
}

void install_failure_hook() {
    std::call_once(hook_once, [] {
        previous_terminate = std::set_terminate(on_terminate);
        ensure_alternate_stack();
        for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP}) {
            hook_signal(signal, false);
        }
        // Every other signal whose default action ends the process, so that none can leave the
        // terminal raw on the alternate screen. SIGPIPE is not among them: the program ignores
        // it, and a closed socket is reported by the write instead.
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                           SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGSTKFLT, SIGPWR}) {
            hook_signal(signal, true);
        }
        for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
            hook_signal(signal, true);
        }
    });
}

}  // namespace bookglass::tui
