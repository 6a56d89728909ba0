// The pure conversions of the TWS feed: RT Volume texts (every rule, in two time zones), depth
// rows, tick-by-tick trades, and the saturating size rule they share.
#include "broker/ibkr.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace bookglass::ibkr {
namespace {

constexpr auto max_size = std::numeric_limits<std::int64_t>::max();
constexpr auto min_size = std::numeric_limits<std::int64_t>::min();

// Sets the process's local time zone for one test and restores it after.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            saved_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }

    ~TimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    std::optional<std::string> saved_;
};

struct Print {
    std::string time;
    double price;
    std::int64_t size;
    double vwap;
};

TEST(ParseRtVolume, FollowsEveryRule) {
    const TimeZone utc{"UTC0"};

    const struct {
        const char* name;
        const char* text;
        std::optional<Print> expected;
    } cases[] = {
        {"the reference example", "701.28;1;1348075471534;67854;701.46918464;true",
         Print{"17:24:31", 701.28, 1, 701.46918464}},
        {"five fields are enough", "1;2;0;4;5", Print{"00:00:00", 1, 2, 5}},
        {"fields past the fifth are not read", "1;2;0;4;5;x;y", Print{"00:00:00", 1, 2, 5}},
        {"four fields", "1;2;3;4", std::nullopt},
        {"empty text", "", std::nullopt},
        {"empty time", "1;2;;4;5", Print{"", 1, 2, 5}},
        {"non-numeric time", "1;2;x;4;5", Print{"", 1, 2, 5}},
        {"lone sign as time", "1;2;-;4;5", Print{"", 1, 2, 5}},
        {"time with a fraction", "1;2;1.5;4;5", Print{"", 1, 2, 5}},
        {"time beyond the 64-bit range", "1;2;99999999999999999999;4;5", Print{"", 1, 2, 5}},
        {"two signs", "1;2;+-1;4;5", Print{"", 1, 2, 5}},
        {"a millisecond before the epoch", "1;2;-1;4;5", Print{"23:59:59", 1, 2, 5}},
        {"leading plus", "1;2;+1000;4;5", Print{"00:00:01", 1, 2, 5}},
        {"a time no calendar holds", "1;2;9223372036854775807;4;5", std::nullopt},
        {"non-numeric price", "abc;2;0;4;5", std::nullopt},
        {"empty size", "1;;0;4;5", std::nullopt},
        {"empty vwap", "1;2;0;4;", std::nullopt},
        {"space before a number", "1; 2;0;4;5", std::nullopt},
        {"exponent and sign", "-1.5e2;2;0;4;+5E-1", Print{"00:00:00", -150, 2, 0.5}},
        {"size truncated towards zero", "1;2.9;0;4;5", Print{"00:00:00", 1, 2, 5}},
        {"negative size truncated towards zero", "1;-2.9;0;4;5", Print{"00:00:00", 1, -2, 5}},
        {"nan size", "1;nan;0;4;5", Print{"00:00:00", 1, 0, 5}},
        {"size beyond the range", "1;1e30;0;4;5", Print{"00:00:00", 1, max_size, 5}},
        {"size below the range", "1;-1e30;0;4;5", Print{"00:00:00", 1, min_size, 5}},
        {"infinite size in any case", "1;InFiNiTy;0;4;5", Print{"00:00:00", 1, max_size, 5}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse_rtvolume(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) {
            continue;
        }
        const auto& [trade, vwap] = *got;
        EXPECT_EQ(trade.time, c.expected->time);
        EXPECT_EQ(trade.exchange, "");
        EXPECT_DOUBLE_EQ(trade.price, c.expected->price);
        EXPECT_EQ(trade.size, c.expected->size);
        EXPECT_DOUBLE_EQ(vwap, c.expected->vwap);
    }
}

TEST(ParseRtVolume, TimeIsTheLocalTimeOfDay) {
    const struct {
        const char* zone;
        const char* text;
        const char* time;
    } cases[] = {
        {"<-03>3", "701.28;1;1348075471534;67854;701.46918464;true", "14:24:31"},
        {"<+0530>-5:30", "701.28;1;1348075471534;67854;701.46918464;true", "22:54:31"},
        {"<-03>3", "1;2;-1;4;5", "20:59:59"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        const TimeZone zone{c.zone};
        const auto got = parse_rtvolume(c.text);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->first.time, c.time);
    }
}

TEST(ConvertDepthL2, MapsSideOperationAndSize) {
    const struct {
        const char* name;
        int side;
        int operation;
        const char* size;
        Side expected_side;
        DepthOperation expected_operation;
        std::int64_t expected_size;
    } cases[] = {
        {"bid update", 1, 1, "300", Side::Bid, DepthOperation::Update, 300},
        {"ask insert", 0, 0, "200", Side::Ask, DepthOperation::Insert, 200},
        {"delete", 1, 2, "0", Side::Bid, DepthOperation::Delete, 0},
        {"unknown operation updates", 0, 7, "1", Side::Ask, DepthOperation::Update, 1},
        {"unknown side is ask", 5, 0, "1", Side::Ask, DepthOperation::Insert, 1},
        {"fractional size truncated", 1, 0, "2.9", Side::Bid, DepthOperation::Insert, 2},
        {"size beyond the range", 1, 0, "1E30", Side::Bid, DepthOperation::Insert, max_size},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto size = tws::Decimal::parse(c.size);
        ASSERT_TRUE(size.ok());
        const tws::MarketDepthL2 row{.req_id = 1001,
                                     .position = 4,
                                     .market_maker = "ARCA",
                                     .operation = c.operation,
                                     .side = c.side,
                                     .price = 189.52,
                                     .size = *size,
                                     .is_smart_depth = true};
        const auto got = convert_depth_l2(row);
        EXPECT_EQ(got.exchange, "ARCA");
        EXPECT_DOUBLE_EQ(got.price, 189.52);
        EXPECT_EQ(got.size, c.expected_size);
        EXPECT_EQ(got.position, 4);
        EXPECT_EQ(got.side, c.expected_side);
        EXPECT_EQ(got.operation, c.expected_operation);
    }
}

TEST(DepthRowFault, RowsTheLadderCannotShowAreNamed) {
    constexpr double inf = std::numeric_limits<double>::infinity();

    const struct {
        int position;
        int operation;
        int side;
        double price;
        double size;
        const char* fault;  // nullptr: a good row
    } cases[] = {
        {0, 0, 1, 189.52, 300, nullptr},
        {9, 1, 0, 0.0001, 0, nullptr},
        {3, 2, 1, 0.0, 0, nullptr},   // a delete's price and size mean nothing
        {3, 2, 1, inf, -5, nullptr},  // even when they are nonsense
        {-5, 0, 1, 189.52, 300, "negative position"},
        {0, 9, 1, 189.52, 300, "unknown operation"},
        {0, -1, 1, 189.52, 300, "unknown operation"},
        {0, 0, 2, 189.52, 300, "unknown side"},
        {0, 0, 1, inf, 300, "price not a positive number"},
        {0, 1, 0, -inf, 300, "price not a positive number"},
        {0, 1, 0, std::nan(""), 300, "price not a positive number"},
        {0, 0, 1, 0.0, 300, "price not a positive number"},
        {0, 0, 1, -1.5, 300, "price not a positive number"},
        {0, 0, 1, 189.52, -1, "size not a count"},
        {0, 0, 1, 189.52, 1e300, "size not a count"},
        {0, 0, 1, 189.52, std::nan(""), "size not a count"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.position << " " << c.operation << " " << c.side
                                          << " " << c.price << " " << c.size);
        const auto fault = depth_row_fault(c.position, c.operation, c.side, c.price, c.size);
        if (c.fault == nullptr) {
            EXPECT_FALSE(fault.has_value()) << *fault;
        } else {
            ASSERT_TRUE(fault.has_value());
            EXPECT_EQ(*fault, c.fault);
        }
    }
}

TEST(ConvertTrade, TimeIsTheUtcTimeOfDay) {
    const TimeZone elsewhere{"<-03>3"};  // the local zone must not matter

    const struct {
        std::int64_t time;
        const char* expected;
    } cases[] = {
        {1797345001, "14:30:01"},  // 2026-12-15 14:30:01 UTC
        {0, "00:00:00"},
        {-1, "23:59:59"},
        {86'399, "23:59:59"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        const tws::TickByTickLast trade{.req_id = 2001,
                                        .tick_type = 2,
                                        .time = c.time,
                                        .price = 189.53,
                                        .size = tws::Decimal::of(1005, -1),
                                        .attributes = 0,
                                        .exchange = "NASDAQ",
                                        .special_conditions = ""};
        const auto got = convert_trade(trade);
        EXPECT_EQ(got.time, c.expected);
        EXPECT_EQ(got.exchange, "NASDAQ");
        EXPECT_DOUBLE_EQ(got.price, 189.53);
        EXPECT_EQ(got.size, 100);  // 100.5 shares, the fraction dropped
    }
}

}  // namespace
}  // namespace bookglass::ibkr
