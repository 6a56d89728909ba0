// The libFuzzer target built by g++ as a plain function and run over deterministic inputs: random
// streams, and the reference conversation with bytes flipped and cut short. Its own checks trap
// on a broken invariant; here they run in every normal test run, without clang.
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "broker/tws_bytes.hpp"
#include "fuzz/tws_decoder_fuzz.cpp"

namespace bookglass::tws {
namespace {

using testing::aapl_contract_data;
using testing::frame;

int feed(const std::string& bytes) {
    return LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                  bytes.size());
}

// A server stream as the fuzzer's seeds hold it: version byte, reply, then messages.
std::string conversation() {
    std::string out(1, static_cast<char>(87));  // 100 + 87 = 187
    out += frame({"187", "20261215 09:29:58 EST"}) + frame({"15", "1", "DU1234567"})
           + frame({"9", "1", "1"})
           + frame({"13", "1", "1001", "0", "ARCA", "0", "1", "189.52", "300", "1"})
           + frame({"99", "2001", "2", "1797345001", "189.53", "100", "0", "NASDAQ", ""})
           + frame({"2", "6", "3001", "8", "12.5"}) + frame(aapl_contract_data(187))
           + frame({"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""});
    return out;
}

TEST(TwsDecoderFuzzTarget, SurvivesRandomAndMutatedStreams) {
    std::mt19937 random{20261215};
    std::uniform_int_distribution<int> byte{0, 255};
    for (int i = 0; i < 2000; ++i) {
        std::string bytes(static_cast<std::size_t>(random() % 512), '\0');
        for (auto& b : bytes) {
            b = static_cast<char>(byte(random));
        }
        ASSERT_EQ(feed(bytes), 0);
    }
    const auto valid = conversation();
    ASSERT_EQ(feed(valid), 0);
    for (int i = 0; i < 5000; ++i) {
        auto bytes = valid;
        for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
            bytes[1 + random() % (bytes.size() - 1)] = static_cast<char>(byte(random));
        }
        bytes.resize(1 + random() % bytes.size());
        ASSERT_EQ(feed(bytes), 0);
    }
}

}  // namespace
}  // namespace bookglass::tws
