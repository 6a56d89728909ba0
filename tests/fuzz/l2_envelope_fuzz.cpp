// Any byte sequence in a binary frame: decoding must either produce an envelope or an error,
// never crash, hang or read outside the input. A decoded message is also turned into its
// records, as the feed would, so the conversion runs over whatever the decoder lets through.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "relay/l2_dispatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace bookglass;
    using namespace bookglass::relay;
    auto decoded = decode_l2_envelope(std::span<const std::uint8_t>{data, size});
    if (!decoded) {
        // Every refusal carries a reason for the debug line.
        if (decoded.error().message().empty()) {
            __builtin_trap();
        }
        return 0;
    }
    auto& message = decoded->message;
    if (auto* depth = std::get_if<relay::DepthMessage>(&message)) {
        const auto update = to_depth_update(*depth);
        if (update.operation > DepthOperation::Delete || update.side > Side::Ask) {
            __builtin_trap();
        }
    } else if (auto* trade = std::get_if<relay::TradeMessage>(&message)) {
        (void)to_trade_update(*trade);
    } else if (auto* snapshot = std::get_if<relay::SnapshotMessage>(&message)) {
        for (auto& entry : snapshot->bids) {
            if (to_depth_update(std::move(entry)).operation != DepthOperation::Insert) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
