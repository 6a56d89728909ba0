// Captures every log line of the process into a file for the life of the object, the way the
// program's own file sink would, so a test can read back exactly what reached the log.
// One capture at a time; it restores the discarding default when destroyed.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <unistd.h>

#include "core/log.hpp"

namespace bookglass::test {

class LogCapture {
public:
    LogCapture() {
        static std::atomic<int> serial{0};
        path_ = std::filesystem::temp_directory_path()
                / ("bookglass-log-" + std::to_string(::getpid()) + "-"
                   + std::to_string(serial.fetch_add(1)) + ".log");
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path_.string(), true);
        sink->set_pattern("%l %n: %v");
        log::install(sink, [](std::string_view) { return spdlog::level::trace; });
    }

    ~LogCapture() {
        log::uninstall();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The whole file as written so far ("<level> <source>: <message>" per line).
    std::string text() const {
        std::ifstream in{path_};
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in{text()};
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    // Lines containing `needle`.
    std::vector<std::string> matching(std::string_view needle) const {
        std::vector<std::string> out;
        for (auto& line : lines()) {
            if (line.find(needle) != std::string::npos) {
                out.push_back(std::move(line));
            }
        }
        return out;
    }

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace bookglass::test
