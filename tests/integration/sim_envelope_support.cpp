/*
 * Turns MessagePack bytes into an Mp tree, checks that tree against the keys and value types of
 * each envelope type, and converts depth messages into DepthUpdate rows that a book can apply. The
 * order of calls matters: decode_mp yields the tree, is_valid_envelope vouches for its shape, and
 * only then may depth_rows run, because it dereferences its lookups without checking them. The
 * comparison helpers at the end work on books and ladders and report through gtest. The only state
 * kept between calls is a constant key table.
 */
#include "integration/sim_envelope_support.hpp"

#include <map>

#include <msgpuck.h>

namespace bookglass::simtest {

namespace {

// Reads one value at p and leaves p just past it, so containers recurse over the same cursor. On
// false, p and out may be half advanced and half filled, and callers discard both. The outermost
// value has depth 0, so a value at depth 16 is still read and one at depth 17 is refused, which
// bounds the recursion.
bool read_mp(const char*& p, const char* end, Mp& out, int depth = 0) {
    if (p >= end || depth > 16) {
        return false;
    }
    const auto byte = static_cast<unsigned char>(*p);
    // 0xc1 is the one lead byte MessagePack never assigns, so no value can begin with it.
    if (byte == 0xc1) {
        return false;
    }
    // mp_check moves the pointer it is given, so it gets a copy and p stays at the start of the
    // value. The mp_decode calls below take no end pointer; this check is what keeps them inside
    // the buffer.
    const char* probe = p;
    if (mp_check(&probe, end) != 0) {
        return false;
    }
    switch (mp_typeof(*p)) {
        case MP_NIL:
            mp_decode_nil(&p);
            out.type = Mp::Type::Nil;
            return true;
        case MP_BOOL:
            out.type = Mp::Type::Bool;
            out.b = mp_decode_bool(&p);
            return true;
        case MP_UINT:
            out.type = Mp::Type::Uint;
            out.u = mp_decode_uint(&p);
            return true;
        case MP_INT:
            out.type = Mp::Type::Int;
            out.i = mp_decode_int(&p);
            return true;
        case MP_FLOAT:
            out.type = Mp::Type::Float;
            out.f = mp_decode_float(&p);
            return true;
        // Both float widths become Type::Float, so later checks cannot tell a 4-byte value from an
        // 8-byte one.
        case MP_DOUBLE:
            out.type = Mp::Type::Float;
            out.f = mp_decode_double(&p);
            return true;
        case MP_STR: {
            std::uint32_t len = 0;
            // s points into the input. Copying by length keeps embedded zero bytes and lets the
            // result outlive the buffer.
            const char* s = mp_decode_str(&p, &len);
            out.type = Mp::Type::Str;
            out.s.assign(s, len);
            return true;
        }
        case MP_ARRAY: {
            const auto n = mp_decode_array(&p);
            out.type = Mp::Type::Array;
            for (std::uint32_t k = 0; k < n; ++k) {
                Mp item;
                if (!read_mp(p, end, item, depth + 1)) {
                    return false;
                }
                out.items.push_back(std::move(item));
            }
            return true;
        }
        case MP_MAP: {
            const auto n = mp_decode_map(&p);
            out.type = Mp::Type::Map;
            for (std::uint32_t k = 0; k < n; ++k) {
                Mp key;
                Mp value;
                // The || order reads the key before the value, as they lie on the wire. A key that
                // is not a string fails the whole decode. Duplicate keys are all kept in members,
                // so keys() shows them although get() returns only the first.
                if (!read_mp(p, end, key, depth + 1) || key.type != Mp::Type::Str
                    || !read_mp(p, end, value, depth + 1)) {
                    return false;
                }
                out.members.emplace_back(key.s, std::move(value));
            }
            return true;
        }
        // Extension values end up here and are refused.
        default:
            return false;
    }
}

}  // namespace

// The p != end test refuses trailing bytes: two nils in a row (0xc0 0xc0) decode one value, leave
// one byte over and give nullopt. Empty input gives nullopt too.
std::optional<Mp> decode_mp(std::string_view bytes) {
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    Mp out;
    if (!read_mp(p, end, out) || p != end) {
        return std::nullopt;
    }
    return out;
}

namespace {

// Built on the first call and returned by reference, so the find() and end() iterators compared in
// is_valid_envelope belong to the same map. The order inside each vector is part of the rule, not
// just its contents.
const std::map<std::string, std::vector<std::string>>& envelope_keys() {
    static const std::map<std::string, std::vector<std::string>> keys = {
        {"depth",
         {"seq", "type", "symbol", "position", "operation", "side", "price", "size", "exchange"}},
        {"trade", {"seq", "type", "symbol", "time", "price", "size", "exchange"}},
        {"rt_volume", {"seq", "type", "symbol", "total_volume", "vwap"}},
        {"contract_info", {"seq", "type", "symbol", "long_name", "category", "industry"}},
        {"snapshot", {"seq", "type", "symbol", "bids", "asks"}},
        {"depth_status", {"seq", "type", "symbol", "message"}},
        {"luld", {"seq", "type", "symbol", "limit_up", "limit_down", "indicator"}},
    };
    return keys;
}

}  // namespace

::testing::AssertionResult is_valid_envelope(const Mp& env) {
    if (env.type != Mp::Type::Map) {
        return ::testing::AssertionFailure() << "not a map";
    }
    const auto* type = env.get("type");
    if (type == nullptr || type->type != Mp::Type::Str) {
        return ::testing::AssertionFailure() << "no type";
    }
    const auto expected = envelope_keys().find(type->s);
    if (expected == envelope_keys().end()) {
        return ::testing::AssertionFailure() << "unknown type " << type->s;
    }
    // Vector equality catches a missing, extra, repeated or reordered key at once. Past this point
    // each key listed for the type is known to be present.
    if (env.keys() != expected->second) {
        return ::testing::AssertionFailure() << "keys out of order for " << type->s;
    }
    // Testing for null first lets the result of get() be passed in directly.
    const auto is = [](const Mp* v, Mp::Type t) {
        return v != nullptr && v->type == t;
    };
    if (!is(env.get("seq"), Mp::Type::Uint) || !is(env.get("symbol"), Mp::Type::Str)) {
        return ::testing::AssertionFailure() << "bad seq or symbol";
    }
    // Shared by a depth envelope and a snapshot row, which carry these five members alike. The
    // position limit is the largest int32, so the cast in row_of keeps the value.
    auto row_ok = [&](const Mp& row) {
        const auto* position = row.get("position");
        const auto* side = row.get("side");
        return is(position, Mp::Type::Uint) && position->u <= 0x7fffffff && is(side, Mp::Type::Str)
               && (side->s == "bid" || side->s == "ask") && is(row.get("price"), Mp::Type::Float)
               && is(row.get("size"), Mp::Type::Uint) && is(row.get("exchange"), Mp::Type::Str);
    };
    if (type->s == "depth") {
        const auto* op = env.get("operation");
        if (!row_ok(env) || !is(op, Mp::Type::Uint) || op->u > 2) {
            return ::testing::AssertionFailure() << "bad depth members";
        }
    } else if (type->s == "snapshot") {
        for (const char* side : {"bids", "asks"}) {
            const auto* rows = env.get(side);
            if (!is(rows, Mp::Type::Array)) {
                return ::testing::AssertionFailure() << "bad snapshot side";
            }
            for (const auto& row : rows->items) {
                // Snapshot rows have no operation, since depth_rows treats each as an insert. A
                // side with no rows passes.
                const std::vector<std::string> entry_keys = {"position", "side", "price", "size",
                                                             "exchange"};
                if (row.type != Mp::Type::Map || row.keys() != entry_keys || !row_ok(row)) {
                    return ::testing::AssertionFailure() << "bad snapshot entry";
                }
            }
        }
    } else if (type->s == "trade") {
        const auto* time = env.get("time");
        // The length is tested before the indexing, so positions 2 and 5 exist: "09:30:00" has 8
        // characters with colons at both.
        if (!is(time, Mp::Type::Str) || time->s.size() != 8 || time->s[2] != ':'
            || time->s[5] != ':' || !is(env.get("price"), Mp::Type::Float)
            || !is(env.get("size"), Mp::Type::Uint) || !is(env.get("exchange"), Mp::Type::Str)) {
            return ::testing::AssertionFailure() << "bad trade members";
        }
    } else if (type->s == "rt_volume") {
        if (!is(env.get("total_volume"), Mp::Type::Float)
            || !is(env.get("vwap"), Mp::Type::Float)) {
            return ::testing::AssertionFailure() << "bad volume members";
        }
    } else if (type->s == "contract_info") {
        for (const char* key : {"long_name", "category", "industry"}) {
            if (!is(env.get(key), Mp::Type::Str) || env.get(key)->s.empty()) {
                return ::testing::AssertionFailure() << "bad contract member";
            }
        }
    } else if (type->s == "depth_status") {
        // An empty message is accepted, because that is how a raised status is cleared.
        if (!is(env.get("message"), Mp::Type::Str)) {
            return ::testing::AssertionFailure() << "bad status";
        }
    } else if (type->s == "luld") {
        if (!is(env.get("limit_up"), Mp::Type::Float) || !is(env.get("limit_down"), Mp::Type::Float)
            || !is(env.get("indicator"), Mp::Type::Nil)) {
            return ::testing::AssertionFailure() << "bad luld members";
        }
    }
    return ::testing::AssertionSuccess();
}

namespace {

// Needs a row that is_valid_envelope has accepted: a missing member would be a null dereference
// here.
DepthUpdate row_of(const Mp& row, DepthOperation op) {
    DepthUpdate u;
    u.exchange = row.get("exchange")->s;
    u.price = row.get("price")->f;
    u.size = static_cast<std::int64_t>(row.get("size")->u);
    u.position = static_cast<std::int32_t>(row.get("position")->u);
    u.side = row.get("side")->s == "bid" ? Side::Bid : Side::Ask;
    u.operation = op;
    return u;
}

}  // namespace

// Expects a validated envelope. Snapshot rows come out bids first, each side in wire order; types
// other than depth and snapshot give an empty vector.
std::vector<DepthUpdate> depth_rows(const Mp& env) {
    std::vector<DepthUpdate> out;
    const auto& type = env.get("type")->s;
    if (type == "depth") {
        const auto op = env.get("operation")->u;
        // Validation limits the operation to 0, 1 or 2, so the final branch stands for 1.
        out.push_back(row_of(env, op == 0   ? DepthOperation::Insert
                                  : op == 2 ? DepthOperation::Delete
                                            : DepthOperation::Update));
    } else if (type == "snapshot") {
        for (const char* side : {"bids", "asks"}) {
            for (const auto& row : env.get(side)->items) {
                out.push_back(row_of(row, DepthOperation::Insert));
            }
        }
    }
    return out;
}

// Equal sizes plus a match for each expected position mean that actual has no extra rows. A failed
// ASSERT leaves only this helper, and the calling test goes on.
void expect_same_rows(const BookSide& actual, const BookSide& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto& [position, row] : expected) {
        SCOPED_TRACE(position);
        const auto it = actual.find(position);
        ASSERT_NE(it, actual.end());
        EXPECT_EQ(it->second.exchange, row.exchange);
        EXPECT_EQ(it->second.price, row.price);
        EXPECT_EQ(it->second.size, row.size);
    }
}

void expect_same_ladder(const std::vector<AggregatedLevel>& a,
                        const std::vector<AggregatedLevel>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].price, b[k].price);
        EXPECT_EQ(a[k].total_size, b[k].total_size);
        // Venues of equal size may come in either order; compare them as sets.
        auto va = a[k].venues;
        auto vb = b[k].venues;
        std::sort(va.begin(), va.end());
        std::sort(vb.begin(), vb.end());
        EXPECT_EQ(va, vb);
    }
}

// Rows are keyed by position rather than price, so the whole side is scanned. Asks of 10.02 and
// 10.01 with highest false give 10.01; an empty side gives nullopt.
std::optional<double> best(const BookSide& rows, bool highest) {
    std::optional<double> out;
    for (const auto& [p, row] : rows) {
        if (!out || (highest ? row.price > *out : row.price < *out)) {
            out = row.price;
        }
    }
    return out;
}

}  // namespace bookglass::simtest
