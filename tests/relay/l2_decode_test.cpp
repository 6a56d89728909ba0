/*
 * Feeds hand-built MessagePack to decode_l2_envelope and checks the decoded fields or the text of
 * the error. Cases about a single member start from a valid member list, change that member with
 * with() or without(), and pack the list with map(), so an error points to the change. raw()
 * supplies encodings written byte by byte, such as small numbers in signed forms or lengths that
 * exceed the input. The last test confirms that a failed call does not affect the next one.
 */
#include "relay/l2_decode.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/l2_members.hpp"
#include "support/msgpack_builder.hpp"

namespace bookglass::relay {
namespace {

using namespace bookglass::test;

Result<L2Envelope> decode(const Packed& p) {
    return decode_l2_envelope(p.bytes);
}

// One valid message kind together with the members it cannot do without. members is a function,
// not a list, so each case gets a fresh copy to alter.
struct VariantBase {
    const char* name;
    Members (*members)();
    std::vector<std::string_view> required;  // besides "seq" and "type"
};

// exchange in depth and trade and indicator in luld are not listed, because a message without them
// still decodes. A new required member has to be added here by hand to be covered, whereas the
// repeated-member test takes its keys from the member functions.
const VariantBase variant_bases[] = {
    {"depth", depth_members, {"symbol", "position", "operation", "side", "price", "size"}},
    {"trade", trade_members, {"symbol", "time", "price", "size"}},
    {"rt_volume", rt_volume_members, {"symbol", "total_volume", "vwap"}},
    {"contract_info", contract_info_members, {"symbol", "long_name", "category", "industry"}},
    {"snapshot", snapshot_members, {"symbol", "bids", "asks"}},
    {"depth_status", depth_status_members, {"symbol", "message"}},
    {"luld", luld_members, {"symbol", "limit_up", "limit_down"}},
};

// Gives a fixed text on success, so a comparison with an expected error fails readably instead of
// asking a successful result for its error.
std::string error_of(const Result<L2Envelope>& r) {
    return r.ok() ? std::string{"(decoded)"} : r.error().message();
}

// The fatal ok() check comes first in each block because the lines after it dereference the
// result. std::get then throws if the tag led to another variant, so the choice of variant is
// tested without a line of its own.
TEST(L2Envelope, DecodesEveryVariant) {
    {
        auto r = decode(map(depth_members()));
        ASSERT_TRUE(r.ok()) << error_of(r);
        EXPECT_EQ(r->seq, 7u);
        const auto& d = std::get<relay::DepthMessage>(r->message);
        EXPECT_EQ(d.symbol, "AAPL");
        EXPECT_EQ(d.position, 3);
        EXPECT_EQ(d.operation, 1);
        EXPECT_EQ(d.side, "bid");
        EXPECT_EQ(d.price, 189.25);
        EXPECT_EQ(d.size, 300);
        EXPECT_EQ(d.exchange, "NSDQ");
    }
    {
        auto r = decode(map(trade_members()));
        ASSERT_TRUE(r.ok()) << error_of(r);
        const auto& t = std::get<relay::TradeMessage>(r->message);
        EXPECT_EQ(t.time, "14:30:01");
        EXPECT_EQ(t.price, 189.5);
        EXPECT_EQ(t.size, 100);
        EXPECT_EQ(t.exchange, "ARCA");
    }
    {
        auto r = decode(map(rt_volume_members()));
        ASSERT_TRUE(r.ok()) << error_of(r);
        const auto& v = std::get<relay::RtVolumeMessage>(r->message);
        EXPECT_EQ(v.total_volume, 1.5e6);
        EXPECT_EQ(v.vwap, 188.75);
    }
    {
        auto r = decode(map(contract_info_members()));
        ASSERT_TRUE(r.ok()) << error_of(r);
        const auto& c = std::get<relay::ContractInfoMessage>(r->message);
        EXPECT_EQ(c.long_name, "Apple Inc");
        EXPECT_EQ(c.category, "Technology");
        EXPECT_EQ(c.industry, "Computers");
    }
    {
        auto r = decode(map(snapshot_members()));
        ASSERT_TRUE(r.ok()) << error_of(r);
        const auto& s = std::get<relay::SnapshotMessage>(r->message);
        ASSERT_EQ(s.bids.size(), 2u);
        ASSERT_EQ(s.asks.size(), 1u);
        EXPECT_EQ(s.bids[1].position, 1);
        // 188.99 has no exact binary form, so this equality holds only if the price comes through
        // as the same double, with no trip through a float.
        EXPECT_EQ(s.bids[1].price, 188.99);
        EXPECT_EQ(s.bids[1].size, 200);
        EXPECT_EQ(s.asks[0].side, "ask");
        EXPECT_EQ(s.asks[0].exchange, "EDGX");
    }
    {
        auto r = decode(map(depth_status_members()));
        ASSERT_TRUE(r.ok()) << error_of(r);
        EXPECT_EQ(std::get<relay::DepthStatusMessage>(r->message).message,
                  "Depth subscription refused");
    }
    {
        auto r = decode(map(luld_members()));
        ASSERT_TRUE(r.ok()) << error_of(r);
        const auto& l = std::get<relay::LuldMessage>(r->message);
        EXPECT_EQ(l.limit_up, 200.5);
        EXPECT_EQ(l.limit_down, 180.25);
        EXPECT_EQ(l.indicator, std::optional<std::string>{"A"});
    }
}

TEST(L2Envelope, MemberOrderDoesNotMatter) {
    // The tag may come last: members are collected before the variant is known.
    auto members = depth_members();
    std::reverse(members.begin(), members.end());
    auto r = decode(map(members));
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(std::get<relay::DepthMessage>(r->message).size, 300);
}

// Takes out one member at a time and expects the whole text to match. Leaving out "type" has to be
// reported as a missing field too, although the decoder then cannot know which variant it has.
TEST(L2Envelope, EveryRequiredMemberIsNamedWhenMissing) {
    for (const auto& base : variant_bases) {
        std::vector<std::string_view> required = base.required;
        required.push_back("seq");
        required.push_back("type");
        for (const auto key : required) {
            SCOPED_TRACE(std::string{base.name} + " without " + std::string{key});
            auto r = decode(map(without(base.members(), key)));
            EXPECT_EQ(error_of(r), "missing field `" + std::string{key} + "`");
        }
    }
}

// The repeat carries the same value as the first, so duplicates are refused for being there, not
// for disagreeing. Optional members and "type" are covered as well, since the loop walks the full
// member list.
TEST(L2Envelope, EveryRepeatedMemberIsNamed) {
    for (const auto& base : variant_bases) {
        for (const auto& [key, value] : base.members()) {
            SCOPED_TRACE(std::string{base.name} + " repeating " + std::string{key});
            auto members = base.members();
            members.emplace_back(key, value);
            EXPECT_EQ(error_of(decode(map(members))), "duplicate field `" + std::string{key} + "`");
        }
    }
}

TEST(L2Envelope, OptionalMembersMayBeAbsent) {
    {
        auto r = decode(map(without(depth_members(), "exchange")));
        ASSERT_TRUE(r.ok()) << error_of(r);
        EXPECT_EQ(std::get<relay::DepthMessage>(r->message).exchange, "");
    }
    {
        auto r = decode(map(without(trade_members(), "exchange")));
        ASSERT_TRUE(r.ok()) << error_of(r);
        EXPECT_EQ(std::get<relay::TradeMessage>(r->message).exchange, "");
    }
    // nil stands for absent here, but ValueRules shows it refused for exchange, whose absent form
    // is an empty string.
    for (const auto* label : {"absent", "nil"}) {
        SCOPED_TRACE(label);
        auto members = std::string_view{label} == "nil" ? with(luld_members(), "indicator", nil())
                                                        : without(luld_members(), "indicator");
        auto r = decode(map(members));
        ASSERT_TRUE(r.ok()) << error_of(r);
        EXPECT_FALSE(std::get<relay::LuldMessage>(r->message).indicator.has_value());
    }
}

// A value of the wrong kind gives "invalid type", one of the right kind that does not fit gives
// "invalid value". The encoding's width and sign do not matter, only the number: 5 sent as a
// signed 64-bit integer is a good size. Integer members refuse floats even when whole, such as
// 100.0, while price takes integers.
TEST(L2Envelope, ValueRules) {
    constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();

    // Limits come as the last value that fits and the first that does not: position takes
    // 2147483647 and refuses 2147483648. The size limit is cast to unsigned before 1 is added,
    // because the sum would overflow a signed 64-bit integer.
    const struct {
        const char* name;
        std::string_view key;
        Packed value;
        const char* error;  // nullptr: accepted
    } cases[] = {
        // number
        {"integer price becomes a float", "price", u64(12), nullptr},
        {"negative integer price", "price", i64(-3), nullptr},
        {"float32 price", "price", f32(1.5f), nullptr},
        {"string price", "price", str("12.5"), "invalid type for field `price`: expected a number"},
        {"nil price", "price", nil(), "invalid type for field `price`"},
        {"boolean price", "price", boolean(true), "invalid type for field `price`"},
        // signed 64-bit
        {"float size", "size", f64(100.0), "invalid type for field `size`: expected an integer"},
        {"float32 size", "size", f32(100.0f), "invalid type for field `size`"},
        {"largest size", "size", u64(static_cast<std::uint64_t>(i64_max)), nullptr},
        {"size above int64", "size", u64(static_cast<std::uint64_t>(i64_max) + 1),
         "invalid value for field `size`: integer 9223372036854775808 out of range"},
        {"most negative size", "size", i64(i64_min), nullptr},
        {"positive size in a signed encoding", "size", raw({0xd3, 0, 0, 0, 0, 0, 0, 0, 5}),
         nullptr},
        {"string size", "size", str("1"), "invalid type for field `size`"},
        // signed 32-bit
        {"largest position", "position", u64(2147483647), nullptr},
        {"position above int32", "position", u64(2147483648),
         "invalid value for field `position`: integer 2147483648 out of range"},
        {"most negative position", "position", i64(-2147483648LL), nullptr},
        {"position below int32", "position", i64(-2147483649LL),
         "invalid value for field `position`: integer -2147483649 out of range"},
        {"float position", "position", f64(1.0), "invalid type for field `position`"},
        {"operation above int32", "operation", u64(1ULL << 40),
         "invalid value for field `operation`"},
        // unsigned 64-bit
        {"largest seq", "seq", u64(std::numeric_limits<std::uint64_t>::max()), nullptr},
        {"seq in a signed encoding", "seq", raw({0xd0, 0x05}), nullptr},
        {"negative seq", "seq", i64(-1),
         "invalid value for field `seq`: negative integer -1, expected an unsigned integer"},
        {"float seq", "seq", f64(5.0), "invalid type for field `seq`"},
        // text
        {"binary text", "side", bin("bid"), nullptr},
        {"binary with bad UTF-8", "side", bin("\xff\xfe"), "invalid UTF-8 in field `side`"},
        {"string with bad UTF-8", "exchange", str("N\xc3"), "invalid UTF-8 in field `exchange`"},
        {"overlong UTF-8", "symbol", str("\xc0\xaf"), "invalid UTF-8 in field `symbol`"},
        {"multi-byte UTF-8", "exchange", str("B\xc3\xb6rse"), nullptr},
        {"integer text", "side", u64(0), "invalid type for field `side`: expected a string"},
        {"nil exchange", "exchange", nil(), "invalid type for field `exchange`"},
        {"binary tag", "type", bin("depth"), nullptr},
        {"integer tag", "type", u64(0), "invalid type for field `type`"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode(map(with(depth_members(), c.key, c.value)));
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << error_of(r);
        } else {
            EXPECT_NE(error_of(r).find(c.error), std::string::npos) << error_of(r);
        }
    }
}

// ValueRules only asks whether a value is accepted. Here the results are compared, at the lowest
// values of both signed widths, where a narrowed or wrongly signed conversion would show.
TEST(L2Envelope, ConvertedValuesAreExact) {
    auto r = decode(map(with(with(with(depth_members(), "price", u64(12)), "size",
                                  i64(std::numeric_limits<std::int64_t>::min())),
                             "position", i64(-2147483648LL))));
    ASSERT_TRUE(r.ok()) << error_of(r);
    const auto& d = std::get<relay::DepthMessage>(r->message);
    EXPECT_EQ(d.price, 12.0);
    EXPECT_EQ(d.size, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(d.position, std::numeric_limits<std::int32_t>::min());

    auto seq = decode(map(with(depth_members(), "seq", raw({0xd0, 0x05}))));
    ASSERT_TRUE(seq.ok()) << error_of(seq);
    EXPECT_EQ(seq->seq, 5u);
}

// Unknown members are stepped over without being interpreted, so bad UTF-8 in one is no error.
// long_name belongs to contract_info and counts as unknown in a depth message.
TEST(L2Envelope, UnknownKeysAreIgnored) {
    const struct {
        const char* name;
        Packed key;
        Packed value;
    } cases[] = {
        {"unknown name", str("venue_id"), u64(4)},
        {"another variant's member", str("long_name"), str("ignored")},
        {"nested containers", str("extra"),
         map({{"a", array({u64(1), str("x"), map({{"b", nil()}})})}})},
        {"integer key", u64(5), str("x")},
        {"array key", array({u64(1)}), u64(2)},
        {"extension value", str("ext"), raw({0xd4, 0x01, 0x02})},
        {"ext8 value", str("ext"), raw({0xc7, 0x02, 0x01, 0xaa, 0xbb})},
        {"bad UTF-8 in an ignored value", str("note"), str("\xff")},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<Packed, Packed>> entries;
        for (const auto& [k, v] : depth_members()) {
            entries.emplace_back(str(k), v);
        }
        // The ignored pair goes in last and twice, so skipping it by a wrong length would run into
        // the second pair or the end of the input.
        entries.emplace_back(c.key, c.value);
        entries.emplace_back(c.key, c.value);  // repeating an ignored key is no error either
        auto r = decode(map_of(entries));
        ASSERT_TRUE(r.ok()) << error_of(r);
        EXPECT_EQ(std::get<relay::DepthMessage>(r->message).price, 189.25);
    }
}

// Tags are compared exactly: "Depth" with a capital is unknown, and so is an empty tag.
TEST(L2Envelope, UnknownTagNamesTheSevenVariants) {
    for (const auto* tag : {"Depth", "quote", ""}) {
        SCOPED_TRACE(tag);
        auto r = decode(map(with(depth_members(), "type", str(tag))));
        EXPECT_EQ(error_of(r), "unknown variant `" + std::string{tag}
                                   + "`, expected one of `depth`, `trade`, `rt_volume`, "
                                     "`contract_info`, `snapshot`, `depth_status`, `luld`");
    }
    // A hostile tag is echoed only in part.
    auto r = decode(map(with(depth_members(), "type", str(std::string(5000, 'x')))));
    // The fixed text of the message above is 118 characters long, so the bound leaves room for
    // fewer than 200 of the tag's 5,000.
    EXPECT_LT(error_of(r).size(), 300u);
}

// Only bids is replaced and asks stays valid, so an error must come from the value given here. An
// entry is held to the rules of a depth message: exchange may be absent, an integer price is
// taken, unknown keys are ignored and repeats are refused.
TEST(L2Envelope, SnapshotEntriesFollowTheSameRules) {
    const struct {
        const char* name;
        Packed bids;
        const char* error;
    } cases[] = {
        {"empty", array({}), nullptr},
        {"entry without exchange",
         array({map(
             {{"position", u64(0)}, {"side", str("bid")}, {"price", u64(10)}, {"size", u64(1)}})}),
         nullptr},
        {"entry with an extra key",
         array({map({{"position", u64(0)},
                     {"side", str("bid")},
                     {"price", f64(1)},
                     {"size", u64(1)},
                     {"venue_id", u64(3)}})}),
         nullptr},
        {"entry without size",
         array({map({{"position", u64(0)}, {"side", str("bid")}, {"price", f64(1)}})}),
         "missing field `size`"},
        {"entry with a float size",
         array({map(
             {{"position", u64(0)}, {"side", str("bid")}, {"price", f64(1)}, {"size", f64(1)}})}),
         "invalid type for field `size`"},
        {"entry with a repeated side",
         array({map({{"position", u64(0)},
                     {"side", str("bid")},
                     {"side", str("ask")},
                     {"price", f64(1)},
                     {"size", u64(1)}})}),
         "duplicate field `side`"},
        {"entry that is not a map", array({u64(1)}), "expected a map for a snapshot entry"},
        {"bids that are not an array", map({{"position", u64(0)}}),
         "invalid type for field `bids`: expected an array"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode(map(with(snapshot_members(), "bids", c.bids)));
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << error_of(r);
        } else {
            EXPECT_NE(error_of(r).find(c.error), std::string::npos) << error_of(r);
        }
    }
}

// An extra member holding `levels` arrays one inside the other; the envelope itself is level 1.
Packed nested_arrays(std::size_t levels) {
    Packed p;
    // 0x91 opens an array of one element, and the 0x00 at the end is the integer 0, which adds no
    // level: two levels give 91 91 00.
    for (std::size_t i = 0; i < levels; ++i) {
        p.bytes.push_back(0x91);
    }
    p.bytes.push_back(0x00);
    return p;
}

// 0x81 opens a map of one entry and 0xa1 announces a key of one letter, so the nesting runs
// through the values. Two levels give 81 a1 6b 81 a1 6b 00.
Packed nested_maps(std::size_t levels) {
    Packed p;
    for (std::size_t i = 0; i < levels; ++i) {
        p.bytes.insert(p.bytes.end(), {0x81, 0xa1, 'k'});
    }
    p.bytes.push_back(0x00);
    return p;
}

// The envelope takes level 1, so 1023 nested containers reach level 1024 and pass, while 1024 of
// them reach 1025 and fail. The million levels could run a decoder out of stack if it recursed for
// each level without checking the limit on the way down.
TEST(L2Envelope, NestingIsLimitedTo1024Levels) {
    const struct {
        const char* name;
        Packed value;
        bool accepted;
    } cases[] = {
        {"arrays reaching level 1024", nested_arrays(max_l2_nesting - 1), true},
        {"arrays reaching level 1025", nested_arrays(max_l2_nesting), false},
        {"maps reaching level 1024", nested_maps(max_l2_nesting - 1), true},
        {"maps reaching level 1025", nested_maps(max_l2_nesting), false},
        {"a million levels", nested_arrays(1'000'000), false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // extra is not a member of a depth message, so the limit has to hold in skipped values
        // too.
        auto r = decode(map(with(depth_members(), "extra", c.value)));
        EXPECT_EQ(r.ok(), c.accepted) << error_of(r);
        if (!c.accepted) {
            EXPECT_EQ(error_of(r), "nesting deeper than 1024 levels");
        }
    }
}

TEST(L2Envelope, MalformedInputIsRefusedWithoutOverRead) {
    const auto valid = map(snapshot_members()).bytes;
    // Every strict prefix is truncated somewhere; each prefix is copied to its own allocation
    // so a sanitizer build catches any read past its end.
    for (std::size_t len = 0; len < valid.size(); ++len) {
        SCOPED_TRACE(len);
        std::vector<std::uint8_t> prefix(valid.begin(), valid.begin() + len);
        EXPECT_FALSE(decode_l2_envelope(prefix).ok());
    }

    // The huge counts and lengths have almost no data behind them. 0xdf followed by four 0xff
    // bytes announces 4,294,967,295 entries, and the decoder has to report the end of the input
    // rather than reserve room for them.
    const struct {
        const char* name;
        Packed bytes;
        const char* error;
    } cases[] = {
        {"not a map", array({u64(1)}), "expected a map for the envelope"},
        {"a bare string", str("depth"), "expected a map for the envelope"},
        {"map of 4 billion entries", raw({0xdf, 0xff, 0xff, 0xff, 0xff, 0xa3}),
         "unexpected end of input"},
        {"array of 4 billion values as a member",
         map({{"seq", u64(1)}, {"x", raw({0xdd, 0xff, 0xff, 0xff, 0xff})}}),
         "unexpected end of input"},
        {"string longer than the input", raw({0x81, 0xdb, 0xff, 0xff, 0xff, 0xff, 'a'}),
         "unexpected end of input"},
        {"reserved byte", map({{"seq", u64(1)}, {"x", raw({0xc1})}}), "reserved byte 0xc1"},
        {"ext32 longer than the input", map({{"x", raw({0xc9, 0xff, 0xff, 0xff, 0xff, 1})}}),
         "unexpected end of input"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(error_of(decode(c.bytes)).find(c.error), std::string::npos)
            << error_of(decode(c.bytes));
    }
    auto trailing = map(depth_members());
    // 0xc0 is nil, a complete value by itself, yet the envelope has to be the whole input.
    trailing.bytes.push_back(0xc0);
    EXPECT_EQ(error_of(decode(trailing)), "1 trailing bytes after the envelope");
}

TEST(L2Envelope, ADecodeErrorLeavesTheNextEnvelopeUnaffected) {
    // Everything but the tag is valid here, so a decoder that kept collected members between calls
    // would report duplicates or carry old values into the second decode.
    auto bad = map(with(depth_members(), "type", str("quote")));
    EXPECT_FALSE(decode(bad).ok());
    auto good = decode(map(depth_members()));
    ASSERT_TRUE(good.ok()) << error_of(good);
    EXPECT_EQ(good->seq, 7u);
}

}  // namespace
}  // namespace bookglass::relay
