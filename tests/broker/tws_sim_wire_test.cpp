// The simulator's TWS endpoint writes what the reference shows and what the client reads: the
// error and depth frames byte for byte, contract data at every version layout of the range.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/tws_bytes.hpp"
#include "broker/tws_codec.hpp"
#include "core/format.hpp"
#include "sim/tws_server.hpp"

namespace bookglass::sim {
namespace {

using tws::testing::from_hex;

TEST(TwsSimWire, DepthRowMatchesTheReferenceBytes) {
    const DepthUpdate bid{.exchange = "ARCA",
                          .price = 189.52,
                          .size = 300,
                          .position = 0,
                          .side = Side::Bid,
                          .operation = DepthOperation::Insert};
    EXPECT_EQ(tws_wire::depth_l2_frame(187, 1001, bid),
              from_hex("00 00 00 22 31 33 00 31 00 31 30 30 31 00 30 00"
                       "41 52 43 41 00 30 00 31 00 31 38 39 2e 35 32 00"
                       "33 30 30 00 31 00"));
    // Below SMART depth's version the row carries no isSmartDepth field.
    const auto old = tws::decode_message(tws_wire::depth_l2_frame(145, 7, bid).substr(4), 145);
    ASSERT_TRUE(old.ok()) << old.error().message();
    const auto& row = std::get<tws::MarketDepthL2>(*old);
    EXPECT_EQ(row.market_maker, "ARCA");
    EXPECT_EQ(row.side, 1);
    EXPECT_FALSE(row.is_smart_depth);
}

// The market's keyed rows served as the TWS serves depth: lists of the rows asked for, where a
// row pushed out of a full list is deleted first and a row pulled into view is inserted last.
TEST(TwsSimWire, KeyedRowsBecomeListOperationsWithinTheRowsAskedFor) {
    const auto keyed = [](DepthOperation op, int position, double price, std::int64_t size = 100) {
        return DepthUpdate{.exchange = "ARCA",
                           .price = price,
                           .size = size,
                           .position = position,
                           .side = Side::Bid,
                           .operation = op};
    };
    using enum DepthOperation;

    const struct {
        DepthUpdate change;
        std::vector<std::string> listed;
    } steps[] = {
        {keyed(Insert, 0, 10.00), {"insert 0 10.00"}},
        {keyed(Insert, 3, 9.98), {"insert 1 9.98"}},
        {keyed(Insert, 6, 9.96), {"insert 2 9.96"}},
        {keyed(Insert, 9, 9.94), {}},
        {keyed(Insert, 1, 9.99), {"delete 2", "insert 1 9.99"}},
        {keyed(Delete, 0, 0.0), {"delete 0", "insert 2 9.96"}},
        {keyed(Update, 9, 9.94, 500), {}},
        {keyed(Update, 3, 9.98, 0), {"delete 1", "insert 2 9.94"}},
        {keyed(Insert, 1, 9.97, 700), {"update 0 9.97"}},
    };

    tws_wire::DepthListView view{3};
    for (const auto& step : steps) {
        std::vector<DepthUpdate> out;
        view.apply(step.change, out);
        std::vector<std::string> listed;
        for (const auto& row : out) {
            listed.push_back(row.operation == Delete
                                 ? fmt::format("delete {}", row.position)
                                 : fmt::format("{} {} {:.2f}",
                                               row.operation == Insert ? "insert" : "update",
                                               row.position, row.price));
        }
        EXPECT_EQ(listed, step.listed) << "keyed position " << step.change.position;
    }
}

TEST(TwsSimWire, ClientIdRefusalMatchesTheReferenceBytes) {
    const auto frame = tws_wire::error_frame(
        187, -1, 326,
        "Unable to connect as the client id is already in use. Retry with a unique client id.");
    EXPECT_EQ(frame.substr(0, 16), from_hex("00 00 00 61 34 00 32 00 2d 31 00 33 32 36 00 55"));
    EXPECT_EQ(frame.substr(frame.size() - 5), from_hex("69 64 2e 00 00"));
    // Before version 166 the message ends with its text.
    const auto old = tws::decode_message(tws_wire::error_frame(165, -1, 326, "x").substr(4), 165);
    ASSERT_TRUE(old.ok()) << old.error().message();
    EXPECT_EQ(std::get<tws::ErrorMessage>(*old).code, 326);
}

TEST(TwsSimWire, ContractDataDecodesAtEveryLayout) {
    const CompanyInfo info{.long_name = "ACME CORP", .category = "Tools", .industry = "Industrial"};
    for (const int version : {100, 109, 110, 121, 126, 152, 153, 163, 164, 176, 182, 186, 187}) {
        SCOPED_TRACE(version);
        const auto frame = tws_wire::contract_data_frame(version, 4001, "ACME", info);
        const auto decoded = tws::decode_message(frame.substr(4), version);
        ASSERT_TRUE(decoded.ok()) << decoded.error().message();
        const auto& details = std::get<tws::ContractDetails>(*decoded);
        EXPECT_EQ(details.req_id, 4001);
        EXPECT_EQ(details.symbol, "ACME");
        EXPECT_EQ(details.long_name, "ACME CORP");
        // What the client reads as industry and category comes out as the market's category and
        // industry again.
        EXPECT_EQ(details.industry, "Tools");
        EXPECT_EQ(details.category, "Industrial");
    }
}

TEST(TwsSimWire, VersionRangeOfTheHello) {
    const struct {
        const char* text;
        int min;
        int max;
    } good[] = {{"v100..187", 100, 187}, {"v176", 176, 176}, {"v100..187 +PACEAPI", 100, 187}};

    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        const auto range = tws_wire::parse_version_range(c.text);
        ASSERT_TRUE(range.ok());
        EXPECT_EQ(range->min, c.min);
        EXPECT_EQ(range->max, c.max);
    }
    for (const char* bad : {"", "100..187", "v187..100", "vx", "v..187"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(tws_wire::parse_version_range(bad).ok());
    }
}

}  // namespace
}  // namespace bookglass::sim
