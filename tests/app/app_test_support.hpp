// Helpers of the application-shell tests: a private temporary folder, HOME pointed at one for
// the length of a test, file reading, and running the real binary with a deadline.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Gives tests a throwaway folder, a temporary change to the environment, small file helpers and a
// way to run a program under a deadline. TempDir and ScopedEnv undo their work in their
// destructors, so what is declared last is undone first: a folder declared before the variable
// that points at it outlives that setting. run_process forks, watches both output pipes and the
// child's exit in one poll loop, and reaps the child before it returns the ProcessResult.
extern char** environ;

namespace bookglass::test {

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string of our own.
        std::string pattern = (std::filesystem::temp_directory_path() / "bookglass-app-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }

    ~TempDir() {
        std::error_code ec;
        // A test may have taken its own rights away from the folder, which would stop remove_all
        // from emptying it. The error_code forms keep a file system error from throwing out of the
        // destructor.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and puts the old value back after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied at once, because a later setenv or unsetenv may invalidate the pointer getenv
            // returned.
            old_ = old;
        }
        set(value);
    }

    ~ScopedEnv() { set(old_); }

    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

    // Just the pointer is kept, so the name must outlive this object, as a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out << text;
}

// Drops the file type and keeps the permission, setuid, setgid and sticky bits: a plain file's
// 0100600 gives 0600. stat follows a symbolic link to its target.
inline unsigned mode_bits(const std::filesystem::path& path) {
    struct stat st {};

    if (::stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot stat " + path.string());
    }
    return st.st_mode & 07777;
}

// A final newline adds no empty line, but an empty line in the middle is kept: "a\n\nb\n" gives
// "a", "" and "b".
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            nl = text.size();
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

struct ProcessResult {
    int status = -1;  // the exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Runs `argv` with exactly `env` as its environment and /dev/null as its input, collects both
// outputs, and kills it when it is still running at the deadline.
inline ProcessResult run_process(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& env,
                                 std::chrono::milliseconds deadline = std::chrono::seconds{20}) {
    int out_pipe[2];
    int err_pipe[2];
    // The original descriptors close at execve, while the copies dup2 makes as 1 and 2 do not
    // inherit the flag and stay open for the program.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) {
        env_text.push_back(k + "=" + v);
    }
    std::vector<char*> c_argv;
    for (const auto& a : argv) {
        c_argv.push_back(const_cast<char*>(a.c_str()));
    }
    c_argv.push_back(nullptr);
    // These pointers are taken once env_text is complete; growing it later could move the strings
    // and leave them dangling.
    std::vector<char*> c_env;
    for (auto& e : env_text) {
        c_env.push_back(e.data());
    }
    c_env.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // execve searches no PATH, so argv[0] must name the file itself. When it cannot be run the
        // child ends with 127, through _exit so that the parent's exit handlers do not run twice.
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::execve(c_argv[0], c_argv.data(), c_env.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    // The pidfd turns "has it exited?" into one more descriptor to poll, so the final wait
    // has the same deadline as the reads.
    const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pid_fd < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("pidfd_open failed");
    }

    ProcessResult result;
    const auto end = std::chrono::steady_clock::now() + deadline;
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {pid_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    bool exited = false;
    // The exit alone does not end the loop, since output may still wait in the pipes.
    while (fds[0].fd >= 0 || fds[1].fd >= 0 || !exited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // The time left is cut to whole milliseconds, so less than one counts as none.
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 3, static_cast<int>(left.count())) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up also sets revents; reading then yields what is left, and after that 0,
            // which closes this side.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            const auto n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            exited = true;
            fds[2].fd = -1;  // poll ignores negative descriptors
        }
    }
    // A pipe is still open here only when the deadline cut the loop short.
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0) {
            ::close(fds[i].fd);
        }
    }
    ::close(pid_fd);
    // This wait is brief: the child has either been seen to exit or been sent SIGKILL.
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

}  // namespace bookglass::test
