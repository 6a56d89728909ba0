// Any byte stream from a TWS, after the hello: the frame splitter and the decoder must yield
// messages or errors, never crash, hang, read outside the input or allocate beyond what arrived.
// The first input byte picks the negotiated server version, so every version's layout is
// explored; the stream is fed in two parts, so frames split across reads are too. A decoded size
// must survive its own text form unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "broker/tws_codec.hpp"

namespace {

void check_decimal(const bookglass::tws::Decimal& d) {
    const auto again = bookglass::tws::Decimal::parse(d.to_string());
    if (!again.ok() || !(*again == d)) {
        __builtin_trap();
    }
    (void)d.shares();
    (void)d.to_double();
}

void check(const bookglass::tws::Incoming& message) {
    using namespace bookglass::tws;
    if (const auto* l2 = std::get_if<MarketDepthL2>(&message)) {
        check_decimal(l2->size);
    } else if (const auto* row = std::get_if<MarketDepth>(&message)) {
        check_decimal(row->size);
    } else if (const auto* trade = std::get_if<TickByTickLast>(&message)) {
        check_decimal(trade->size);
    } else if (const auto* size = std::get_if<TickSize>(&message)) {
        check_decimal(size->size);
    } else if (const auto* error = std::get_if<ErrorMessage>(&message)) {
        (void)render(*error);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace bookglass::tws;
    if (size == 0) {
        return 0;
    }
    const int sv = min_server_version + data[0] % (max_server_version - min_server_version + 1);
    const std::string_view stream{reinterpret_cast<const char*>(data) + 1, size - 1};
    const auto half = stream.size() / 2;

    FrameSplitter splitter;
    bool first = true;
    for (const auto part : {stream.substr(0, half), stream.substr(half)}) {
        splitter.feed(part);
        for (;;) {
            auto next = splitter.next();
            if (!next) {
                if (next.error().message().empty()) {
                    __builtin_trap();
                }
                return 0;  // framing cannot recover
            }
            if (!*next) {
                break;
            }
            if (first) {
                first = false;
                (void)decode_server_hello(**next);
                continue;
            }
            auto message = decode_message(**next, sv);
            if (!message) {
                if (message.error().message().empty()) {
                    __builtin_trap();
                }
                continue;
            }
            check(*message);
        }
    }
    if (splitter.buffered() > stream.size()) {
        __builtin_trap();
    }
    return 0;
}
