/*
 * Writes feed messages to a compressed recording and reads them back in order. On the writing
 * side, append_item adds timed items to filling_ under mutex_, and the writer thread swaps that
 * buffer out and writes it as one complete zstd frame, so callers do not wait for the disk. On the
 * reading side, Stream decompresses a frame into `ready` and cuts items from it, and Reader::next
 * moves on to another frame when one is used up. Both sides add up time differences from zero, so
 * items must be read from the start and in order. Reader::open runs through the whole recording
 * once, then rewinds.
 */
#include "record/recording.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include "version.hpp"

namespace bookglass::record {

namespace {

using namespace std::chrono_literals;

// The first byte of an item tells its kind: this one, a Source value, or an extension from 0x80
// up. A new Source value has to stay between the two constants for the reader to tell them apart.
constexpr std::uint8_t section_tag = 0x00;
constexpr std::uint8_t first_extension_tag = 0x80;  // a minor version's additions: skippable
// The writer ends a frame at least this often, and sooner when this much is waiting.
constexpr auto flush_interval = 1s;
constexpr std::size_t flush_bytes = 4 * 1024 * 1024;
// Level 1 keeps the writer's share of a core small; the envelopes repeat their keys, so even
// the fastest level finds most of what there is to find.
constexpr int compression_level = 1;
// Above any frame the writer makes: a damaged size field cannot make the reader allocate
// without end.
constexpr std::size_t max_frame_bytes = 256 * 1024 * 1024;
constexpr std::array<unsigned char, 4> zstd_magic{0x28, 0xB5, 0x2F, 0xFD};

Error system_error(int error) {
    return Error::from(std::error_code{error, std::generic_category()});
}

// 64 bits at seven a byte need ten bytes, the last one carrying a single bit.
constexpr std::size_t max_varint_bytes = 10;

// LEB128: seven bits a byte, low first, the top bit set on every byte but the last.
std::size_t encode_varint(char* out, std::uint64_t value) {
    // 300 becomes AC 02: its low seven bits, 2C, with the top bit set, then the remaining 2. Zero
    // still takes one byte. `out` must have room for max_varint_bytes.
    std::size_t size = 0;
    while (value >= 0x80) {
        out[size++] = static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out[size++] = static_cast<char>(value);
    return size;
}

void put_varint(std::string& out, std::uint64_t value) {
    std::array<char, max_varint_bytes> bytes{};
    out.append(bytes.data(), encode_varint(bytes.data(), value));
}

// The length goes first, so the text may hold arbitrary bytes, NUL included. Cursor::text is the
// reading counterpart.
void put_text(std::string& out, std::string_view text) {
    put_varint(out, text.size());
    out.append(text);
}

// Reads the decompressed stream; every read fails softly (nullopt) at the end of its bytes.
class Cursor {
public:
    explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

    std::optional<std::uint8_t> byte() {
        if (pos_ >= bytes_.size()) {
            return std::nullopt;
        }
        return static_cast<std::uint8_t>(bytes_[pos_++]);
    }

    // The low group comes first, so each byte lands seven bits higher than the one before: AC 02
    // gives 2C plus 2 shifted by seven, which is 300.
    std::optional<std::uint64_t> varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const auto b = byte();
            if (!b) {
                return std::nullopt;
            }
            value |= static_cast<std::uint64_t>(*b & 0x7F) << shift;
            if ((*b & 0x80) == 0) {
                return value;
            }
        }
        return std::nullopt;  // more than ten bytes: not a number this format writes
    }

    // Compared with what is left, because pos_ + count could wrap when a damaged length is close
    // to the 64-bit maximum. The result is a view and lasts only as long as the bytes the cursor
    // was given.
    std::optional<std::string_view> take(std::uint64_t count) {
        if (count > bytes_.size() - pos_) {
            return std::nullopt;
        }
        const auto taken = bytes_.substr(pos_, count);
        pos_ += count;
        return taken;
    }

    std::optional<std::string_view> text() {
        const auto size = varint();
        return size ? take(*size) : std::nullopt;
    }

    std::size_t pos() const { return pos_; }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

struct CctxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

using Cctx = std::unique_ptr<ZSTD_CCtx, CctxFree>;

Cctx make_cctx() {
    Cctx cctx{ZSTD_createCCtx()};
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, compression_level);
    // A damaged frame is then found by its checksum rather than read as other numbers.
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    return cctx;
}

// write() may take fewer bytes than asked, so the rest is offered again until none is left. After
// an error, the part already written stays in the file.
Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return system_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// One whole frame, so a reader never needs what a later write brings to use this one.
Result<void> write_frame(ZSTD_CCtx* cctx, std::string& out, std::string_view items, int fd) {
    // ZSTD_compressBound is the worst case for this input, so the frame fits in one call. `out`
    // belongs to the caller and keeps its allocation from one frame to the next.
    out.resize(ZSTD_compressBound(items.size()));
    const auto size = ZSTD_compress2(cctx, out.data(), out.size(), items.data(), items.size());
    if (ZSTD_isError(size)) {
        return Error{ZSTD_getErrorName(size)};
    }
    return write_all(fd, std::string_view{out.data(), size});
}

// A length goes in front of the fields, so a reader can step over ones it does not know. The order
// here has to match Stream::read_header.
std::string header_bytes(std::int64_t wall_start_ns) {
    std::string body;
    put_text(body, format_name);
    put_varint(body, format_major);
    put_varint(body, format_minor);
    put_text(body, version_text);
    // Eight bytes, lowest first, whatever the machine's own byte order. The cast to unsigned keeps
    // the bits of a negative time.
    for (int i = 0; i < 8; ++i) {
        body.push_back(static_cast<char>(static_cast<std::uint64_t>(wall_start_ns) >> (8 * i)));
    }
    std::string header;
    put_varint(header, body.size());
    header += body;
    return header;
}

Error reading_error(const std::filesystem::path& path, std::string why) {
    return Error{std::move(why)}.context("Cannot read the recording " + path.string());
}

}  // namespace

std::string_view source_name(Source source) {
    switch (source) {
        case Source::RelayL2:
            return "relay L2";
        case Source::RelayLuld:
            return "relay LULD";
        case Source::Tws:
            return "TWS";
    }
    // Reached when a number outside the enumerators was cast to Source.
    return "unknown";
}

// ---- Recorder ----------------------------------------------------------------------------

Recorder::Recorder(std::filesystem::path path, int fd)
    : path_(std::move(path)), fd_(fd), start_(std::chrono::steady_clock::now()) {
    // The spare quarter takes what arrives between the signal at flush_bytes and the writer's
    // swap, usually without growing the buffer under the lock.
    filling_.reserve(flush_bytes + flush_bytes / 4);
    // Started in the constructor's body, when the members are initialised, because run_writer uses
    // them at once.
    writer_ = std::thread{[this] {
        run_writer();
    }};
}

Result<std::unique_ptr<Recorder>> Recorder::open(const std::filesystem::path& file) {
    const auto failed = [&file](Error why) {
        return std::move(why).context("Cannot record to " + file.string());
    };
    // Non-blocking, so a FIFO with no reader fails here rather than holding the start-up.
    constexpr int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // O_EXCL tells a new file from one that was there before. give_up depends on this: it deletes
    // a file made by this call but leaves an older one in place.
    bool created = true;
    int fd = ::open(file.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(file.c_str(), flags);
    }
    if (fd < 0) {
        return failed(system_error(errno));
    }
    // Callers build the error from errno before this runs, so close() and remove() cannot
    // overwrite the reason.
    const auto give_up = [&](Error why) {
        ::close(fd);
        if (created) {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        }
        return failed(std::move(why));
    };

    struct stat info {};

    if (::fstat(fd, &info) != 0) {
        return give_up(system_error(errno));
    }
    // Checked before the truncation below, so a device or a FIFO is turned away untouched.
    if (!S_ISREG(info.st_mode)) {
        return give_up(Error{"not a regular file"});
    }
    // An existing recording keeps its contents up to this point and loses them here.
    if (::ftruncate(fd, 0) != 0) {
        return give_up(system_error(errno));
    }
    // The header goes out at once, in a frame of its own: a file that exists is readable.
    const auto wall_start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    const auto cctx = make_cctx();
    std::string out;
    if (auto written = write_frame(cctx.get(), out, header_bytes(wall_start_ns), fd); !written) {
        return give_up(std::move(written).error());
    }
    // The Recorder owns the descriptor from here on and closes it in close(). Its steady clock
    // starts in the constructor, a little after the wall time in the header was taken.
    return std::unique_ptr<Recorder>{new Recorder{file, fd}};
}

Recorder::~Recorder() {
    close();
}

// Tag, time, head and body go in under one lock, so items from different threads cannot mix. Once
// closing_ is set, an item is dropped without an error.
void Recorder::append_item(std::uint8_t tag,
                           std::string_view head,
                           std::span<const std::byte> body) {
    bool wake = false;
    {
        const std::lock_guard lock{mutex_};
        if (closing_) {
            return;
        }
        // Taken under the lock, so the times in the file never go backwards.
        const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - start_)
                                .count();
        // Only the difference from the previous item is stored: at 1500 ns after one at 1000, that
        // is 500. The floor of 0 matters because a negative value would become a huge unsigned
        // varint.
        const auto delta = std::max<std::int64_t>(0, now_ns - last_ns_);
        // Adding the stored difference, rather than assigning now_ns, keeps this sum equal to the
        // one the reader builds.
        last_ns_ += delta;
        filling_.push_back(static_cast<char>(tag));
        put_varint(filling_, static_cast<std::uint64_t>(delta));
        filling_.append(head);
        filling_.append(reinterpret_cast<const char*>(body.data()), body.size());
        // full_signalled_ stops further items from waking the writer again until it has taken the
        // buffer.
        if (filling_.size() >= flush_bytes && !full_signalled_) {
            full_signalled_ = true;
            wake = true;
        }
    }
    // Notified after the lock is released, so the writer does not wake up only to wait for the
    // mutex.
    if (wake) {
        wake_.notify_one();
    }
}

void Recorder::begin_section(std::string symbol, std::string transport) {
    std::string head;
    put_text(head, symbol);
    put_text(head, transport);
    // A section has no body: both texts are in the head, each with its own length.
    append_item(section_tag, head, {});
}

void Recorder::record(Source source, std::uint32_t connection, std::span<const std::byte> bytes) {
    // Two varints on the stack: the feed's worker allocates nothing here.
    std::array<char, 2 * max_varint_bytes> head{};
    // The byte count ends the head and the bytes follow as the body, so the reader can take the
    // two together as one text.
    std::size_t size = encode_varint(head.data(), connection);
    size += encode_varint(head.data() + size, bytes.size());
    // The enumerator's number is what the file holds, so renumbering Source would change the
    // meaning of recordings already made.
    append_item(static_cast<std::uint8_t>(source), std::string_view{head.data(), size}, bytes);
}

void Recorder::run_writer() {
    const auto cctx = make_cctx();
    std::string taken;
    taken.reserve(filling_.capacity());
    std::string out;
    std::unique_lock lock{mutex_};
    auto next_flush = std::chrono::steady_clock::now() + flush_interval;
    for (;;) {
        // Wakes for a full buffer, for closing or at the deadline, whichever comes first. The
        // predicate also catches a signal sent while the writer was busy with the previous frame.
        wake_.wait_until(lock, next_flush, [this] { return closing_ || full_signalled_; });
        next_flush = std::chrono::steady_clock::now() + flush_interval;
        // `taken` was emptied at the end of the last round, so the callers get an empty buffer
        // that still has its capacity, and the two buffers take turns.
        taken.swap(filling_);
        full_signalled_ = false;
        // Read under the same lock as the swap. append_item refuses items once closing_ is set, so
        // this batch is then the last one and nothing can follow it.
        const bool is_last = closing_;
        const bool has_failed = failure_.has_value();
        lock.unlock();
        // After a failed write later batches are thrown away, since they would follow a possibly
        // half-written frame. The loop keeps running so that filling_ is still emptied.
        if (!taken.empty() && !has_failed) {
            auto written = write_frame(cctx.get(), out, taken, fd_);
            if (!written) {
                // The lock was given up for the compression and the write; failure() may be
                // reading from another thread, so it is taken again here.
                const std::lock_guard failed_lock{mutex_};
                failure_ = std::move(written).error().context("Failed to write the recording "
                                                              + path_.string());
            }
        }
        taken.clear();
        if (is_last) {
            return;
        }
        lock.lock();
    }
}

// Sets closing_ under the lock, wakes the writer and waits until it has written what was left. The
// destructor calls this as well, so a repeated call returns at once instead of joining the thread
// twice.
void Recorder::close() {
    {
        const std::lock_guard lock{mutex_};
        if (closing_) {
            return;
        }
        closing_ = true;
    }
    wake_.notify_one();
    // The descriptor may be closed only after the join, as the writer's last frame still goes
    // through it.
    writer_.join();
    ::close(fd_);
}

std::optional<Error> Recorder::failure() const {
    const std::lock_guard lock{mutex_};
    return failure_;
}

// ---- Reader ------------------------------------------------------------------------------

struct Reader::Stream {
    std::filesystem::path path;
    int fd = -1;
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::string in;                      // compressed bytes read from the file
    std::size_t in_pos = 0;              // how many of them zstd has taken
    bool output_was_full = false;        // zstd may hold more of the frame without further input
    std::string frame;                   // the frame being decompressed
    std::uint64_t frame_compressed = 0;  // the compressed bytes it has taken so far
    std::uint64_t frame_offset = 0;      // where it starts in the file
    std::string ready;                   // the last complete frame's bytes
    std::size_t ready_pos = 0;
    // The sum of the time differences read so far, which is the time of the last item returned.
    std::int64_t last_ns = 0;

    ~Stream() {
        ZSTD_freeDCtx(dctx);
        if (fd >= 0) {
            ::close(fd);
        }
    }

    Error corrupted(std::string_view what) const {
        return reading_error(
            path, fmt::format("it is corrupted: {} (in the frame at byte {})", what, frame_offset));
    }

    // True when `ready` holds the next complete frame; false when the file has no more yet
    // (frame_compressed then says how much of a started frame there is).
    Result<bool> next_frame() {
        for (;;) {
            // With input used up but the output filled last time, zstd may still hold decoded
            // bytes. Reading first could then meet the end of the file and report a complete frame
            // as missing its end.
            if (in_pos == in.size() && !output_was_full) {
                in.resize(64 * 1024);
                const auto n = ::read(fd, in.data(), in.size());
                if (n < 0) {
                    // resize() above made `in` look full of data. Emptying it means that a retry
                    // reads again instead of decompressing bytes that never came.
                    in.clear();
                    in_pos = 0;
                    if (errno == EINTR) {
                        continue;
                    }
                    return reading_error(path, system_error(errno).message());
                }
                in.resize(static_cast<std::size_t>(n));
                in_pos = 0;
                // Leaves frame_compressed as it is: zero when the file ends between frames, more
                // when it ends inside one. truncation() relies on that.
                if (n == 0) {
                    return false;
                }
            }
            const auto chunk = ZSTD_DStreamOutSize();
            // Checked before growing, so the frame buffer stays within the limit whatever size the
            // compressed data leads to.
            if (frame.size() + chunk > max_frame_bytes) {
                return corrupted("a frame larger than any this program writes");
            }
            const auto old_size = frame.size();
            frame.resize(old_size + chunk);
            ZSTD_outBuffer output{frame.data() + old_size, chunk, 0};
            ZSTD_inBuffer input{in.data(), in.size(), in_pos};
            const auto left = ZSTD_decompressStream(dctx, &output, &input);
            // Cuts the buffer back to what was really produced; the next round appends from there.
            frame.resize(old_size + output.pos);
            frame_compressed += input.pos - in_pos;
            in_pos = input.pos;
            output_was_full = output.pos == output.size;
            if (ZSTD_isError(left)) {
                return corrupted(ZSTD_getErrorName(left));
            }
            // Zero means that the frame is fully decoded and handed over. zstd stops taking input
            // at that point, so bytes of the following frame stay in `in` from in_pos on. The swap
            // lets the two strings reuse each other's memory.
            if (left == 0) {
                ready.swap(frame);
                frame.clear();
                ready_pos = 0;
                // A frame that began at byte 0 and took 120 compressed bytes puts the start of the
                // next one at 120.
                frame_offset += frame_compressed;
                frame_compressed = 0;
                output_was_full = false;
                return true;
            }
        }
    }

    Result<FileHeader> read_header() {
        auto got = next_frame();
        if (!got) {
            return std::move(got).error();
        }
        if (!*got) {
            return reading_error(path, "it ends inside its header (truncated)");
        }
        Cursor cursor{ready};
        const auto size = cursor.varint();
        // Fields are read through a second cursor limited to the header's declared length, so a
        // damaged field cannot reach into what follows. If the length itself is bad, that cursor
        // is empty and the format check below fails.
        const auto body = size ? cursor.take(*size) : std::nullopt;
        Cursor fields{body.value_or("")};
        const auto format = fields.text();
        if (!body || !format || *format != format_name) {
            return reading_error(path,
                                 "it is not a bookglass recording (a zstd file of another "
                                 "kind)");
        }
        FileHeader header;
        header.format = std::string{*format};
        const auto major = fields.varint();
        const auto minor = fields.varint();
        if (!major || !minor || *major > std::numeric_limits<std::uint32_t>::max()
            || *minor > std::numeric_limits<std::uint32_t>::max()) {
            return corrupted("its header has no version");
        }
        header.major = static_cast<std::uint32_t>(*major);
        header.minor = static_cast<std::uint32_t>(*minor);
        // Only the major number can rule a file out. A higher minor number is accepted, because
        // its additions are header fields past the known ones or items with skippable tags.
        if (header.major > format_major) {
            return reading_error(
                path, fmt::format("it is in recording format {}.{}, newer than this program reads "
                                  "({}.x); a newer bookglass-tui reads it",
                                  header.major, header.minor, format_major));
        }
        const auto version = fields.text();
        const auto wall = fields.take(8);
        if (!version || !wall) {
            return corrupted("its header is cut short");
        }
        header.program_version = std::string{*version};
        std::uint64_t wall_bits = 0;
        // header_bytes stores the lowest byte first, so going from the last byte down shifts each
        // one into its place.
        for (int i = 7; i >= 0; --i) {
            wall_bits = (wall_bits << 8) | static_cast<unsigned char>((*wall)[i]);
        }
        header.wall_start_ns = static_cast<std::int64_t>(wall_bits);
        // Fields a later minor version adds sit after these, inside the header's length.
        ready_pos = cursor.pos();
        return header;
    }

    // Puts the reading state back to where it was at opening and keeps the path, the descriptor
    // and the zstd context. The header's frame comes first again, so read_header has to run before
    // items are parsed.
    void rewind() {
        ::lseek(fd, 0, SEEK_SET);
        ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
        in.clear();
        in_pos = 0;
        output_was_full = false;
        frame.clear();
        frame_compressed = 0;
        frame_offset = 0;
        ready.clear();
        ready_pos = 0;
        // Left as it was, the second pass would add its differences to the end time of the first.
        last_ns = 0;
    }

    std::optional<std::string> truncation() const {
        if (frame_compressed == 0) {
            return std::nullopt;
        }
        return fmt::format("{}: the last frame is truncated; skipped its {} bytes", path.string(),
                           frame_compressed);
    }

    // The next item of the current frame; nullopt when the frame is used up.
    Result<std::optional<Item>> parse_item() {
        while (ready_pos < ready.size()) {
            // Works on the rest of the frame from its own position; ready_pos moves on only when
            // an item has been read or skipped as a whole.
            Cursor cursor{std::string_view{ready}.substr(ready_pos)};
            // The loop condition guarantees at least one byte, so this cannot be empty.
            const auto tag = *cursor.byte();
            // An extension is a tag, a length and that many bytes, with no time of its own, so
            // skipping one leaves last_ns alone.
            if (tag >= first_extension_tag) {
                const auto skipped = cursor.text();
                if (!skipped) {
                    return corrupted("an item runs past the end of its frame");
                }
                ready_pos += cursor.pos();
                continue;
            }
            // The limit is what can still be added to last_ns without passing the signed 64-bit
            // maximum, so the sum below cannot overflow and times cannot go backwards.
            const auto delta = cursor.varint();
            if (!delta
                || *delta > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()
                                                       - last_ns)) {
                return corrupted("an item's time is out of range");
            }
            const auto time_ns = last_ns + static_cast<std::int64_t>(*delta);
            Item item;
            if (tag == section_tag) {
                const auto symbol = cursor.text();
                const auto transport = cursor.text();
                if (!symbol || !transport) {
                    return corrupted("an item runs past the end of its frame");
                }
                // The texts are copied because the cursor's views point into `ready`, which the
                // next frame replaces.
                item = Section{std::string{*symbol}, std::string{*transport}, time_ns};
            } else if (tag >= static_cast<std::uint8_t>(Source::RelayL2)
                       && tag <= static_cast<std::uint8_t>(Source::Tws)) {
                const auto connection = cursor.varint();
                const auto bytes = cursor.text();
                if (!connection || !bytes
                    || *connection > std::numeric_limits<std::uint32_t>::max()) {
                    return corrupted("an item runs past the end of its frame");
                }
                item = Message{time_ns, static_cast<Source>(tag),
                               static_cast<std::uint32_t>(*connection), std::string{*bytes}};
            } else {
                return corrupted(fmt::format("an item of unknown kind {:#04x}", tag));
            }
            // Time and position move together, after the item has passed its checks.
            last_ns = time_ns;
            ready_pos += cursor.pos();
            return std::optional<Item>{std::move(item)};
        }
        return std::optional<Item>{};
    }
};

Reader::Reader(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

// Defaulted here rather than in the class, because destroying the unique_ptr needs the complete
// Stream type.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

const std::filesystem::path& Reader::path() const {
    return stream_->path;
}

// Checks what kind of file this is, reads it to the end once, then returns a Reader placed at its
// first item. Opening therefore takes time in proportion to the recording's length. On a failure
// the Stream's destructor closes the descriptor.
Result<Reader> Reader::open(const std::filesystem::path& file) {
    auto stream = std::make_unique<Stream>();
    stream->path = file;
    // Non-blocking, so a FIFO at the path cannot hold the start-up.
    stream->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (stream->fd < 0) {
        return reading_error(file, system_error(errno).message());
    }

    struct stat info {};

    // Asks about the open descriptor, so the answer holds for the file that is read even if the
    // path changes meanwhile.
    if (::fstat(stream->fd, &info) != 0) {
        return reading_error(file, system_error(errno).message());
    }
    if (S_ISDIR(info.st_mode)) {
        return reading_error(file, "it is a directory");
    }
    if (!S_ISREG(info.st_mode)) {
        return reading_error(file, "it is not a regular file");
    }
    if (info.st_size == 0) {
        return reading_error(file, "it is empty");
    }
    std::array<unsigned char, 4> magic{};
    // pread leaves the file position alone, so read_header still starts at byte 0.
    if (::pread(stream->fd, magic.data(), magic.size(), 0) != static_cast<ssize_t>(magic.size())
        || magic != zstd_magic) {
        return reading_error(file, "it is not a bookglass recording (not zstd-compressed)");
    }
    if (!stream->dctx) {
        return reading_error(file, "out of memory");
    }

    // One pass over everything now, so a damaged file is refused before anything uses it.
    Reader reader{std::move(stream)};
    auto header = reader.stream_->read_header();
    if (!header) {
        return std::move(header).error();
    }
    // Decodes and drops each item, which brings out checksum errors and malformed items. A last
    // frame that is cut short is no error here: next() notes it in warning_ and reports the end,
    // so the warning is there as soon as open returns.
    for (;;) {
        auto item = reader.next();
        if (!item) {
            return std::move(item).error();
        }
        if (!*item) {
            break;
        }
    }
    reader.stream_->rewind();
    // Read again to move past the header's frame, so that the first next() yields the first item.
    header = reader.stream_->read_header();
    if (!header) {
        return std::move(header).error();
    }
    reader.header_ = std::move(*header);
    return reader;
}

// Three outcomes: an error, an item, or an empty optional at the end. A frame that holds no
// further items, as the header's own frame does, sends the loop on to fetch the next one.
Result<std::optional<Item>> Reader::next() {
    for (;;) {
        auto item = stream_->parse_item();
        // Returns on an error or an item; an empty optional only means that this frame is used up.
        if (!item || *item) {
            return item;
        }
        auto got = stream_->next_frame();
        if (!got) {
            return std::move(got).error();
        }
        if (!*got) {
            warning_ = stream_->truncation();
            return std::optional<Item>{};
        }
    }
}

}  // namespace bookglass::record
