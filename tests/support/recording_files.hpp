// Files for the recording tests: a private folder per test, reading a recording back whole, and
// the raw zstd frames of a file for tests that damage one on purpose.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <zstd.h>

#include "record/recording.hpp"

namespace bookglass::test {

class TempFolder {
public:
    TempFolder() {
        static std::atomic<int> serial{0};
        path_ = std::filesystem::temp_directory_path()
                / ("bookglass-rec-" + std::to_string(::getpid()) + "-"
                   + std::to_string(serial.fetch_add(1)));
        std::filesystem::create_directories(path_);
    }

    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    return std::string{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out << bytes;
}

// The complete zstd frames at the start of `bytes`, each as its compressed bytes.
inline std::vector<std::string> zstd_frames(const std::string& bytes) {
    std::vector<std::string> frames;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto size = ZSTD_findFrameCompressedSize(bytes.data() + pos, bytes.size() - pos);
        if (ZSTD_isError(size)) {
            break;
        }
        frames.push_back(bytes.substr(pos, size));
        pos += size;
    }
    return frames;
}

inline std::string decompress_frame(const std::string& frame) {
    const auto size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
        throw std::runtime_error{"not a zstd frame with its size"};
    }
    std::string out(size, '\0');
    const auto got = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(got)) {
        throw std::runtime_error{ZSTD_getErrorName(got)};
    }
    out.resize(got);
    return out;
}

inline std::string compress_frame(const std::string& bytes) {
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1));
    return out;
}

// Everything the file holds once decompressed: what a leak of a secret would show up in.
inline std::string decompressed_file(const std::filesystem::path& path) {
    std::string all;
    for (const auto& frame : zstd_frames(file_bytes(path))) {
        all += decompress_frame(frame);
    }
    return all;
}

// Every item of a recording, failing the test's expectation by throwing on a read error.
inline std::vector<record::Item> read_items(record::Reader& reader) {
    std::vector<record::Item> items;
    for (;;) {
        auto item = reader.next();
        if (!item) {
            throw std::runtime_error{item.error().one_line()};
        }
        if (!*item) {
            return items;
        }
        items.push_back(std::move(**item));
    }
}

inline std::vector<record::Message> messages_of(const std::vector<record::Item>& items) {
    std::vector<record::Message> messages;
    for (const auto& item : items) {
        if (const auto* message = std::get_if<record::Message>(&item)) {
            messages.push_back(*message);
        }
    }
    return messages;
}

// Waits (up to a generous bound, only so a broken writer cannot hang the suite) until the file
// holds at least `count` complete frames.
inline bool wait_for_frames(const std::filesystem::path& path, std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    while (std::chrono::steady_clock::now() < give_up) {
        if (zstd_frames(file_bytes(path)).size() >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    return false;
}

// Waits the same way until the complete frames hold `text`.
inline bool wait_for_text(const std::filesystem::path& path, const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    while (std::chrono::steady_clock::now() < give_up) {
        if (decompressed_file(path).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    return false;
}

}  // namespace bookglass::test
