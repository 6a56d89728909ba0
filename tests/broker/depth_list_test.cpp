// TWS depth rows as lists (insert pushes down, delete pulls up) turned into the keyed book: each
// sequence is applied through the keyed updates to a real book and compared, position by
// position, with the book worked out by hand.
#include "broker/depth_list.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/book.hpp"
#include "core/format.hpp"

namespace bookglass::ibkr {
namespace {

constexpr auto Ins = DepthOperation::Insert;
constexpr auto Upd = DepthOperation::Update;
constexpr auto Del = DepthOperation::Delete;

DepthUpdate bid(DepthOperation op,
                int position,
                std::string venue = {},
                double price = 0,
                std::int64_t size = 0) {
    return DepthUpdate{.exchange = std::move(venue),
                       .price = price,
                       .size = size,
                       .position = position,
                       .side = Side::Bid,
                       .operation = op};
}

DepthUpdate ask(DepthOperation op,
                int position,
                std::string venue = {},
                double price = 0,
                std::int64_t size = 0) {
    auto row = bid(op, position, std::move(venue), price, size);
    row.side = Side::Ask;
    return row;
}

// "position venue price size" for every keyed row of a side, in position order.
std::vector<std::string> rows_of(const BookSide& side) {
    const std::map<std::int32_t, BookRow> ordered(side.begin(), side.end());
    std::vector<std::string> out;
    for (const auto& [position, row] : ordered) {
        out.push_back(fmt::format("{} {} {:.2f} {}", position, row.exchange, row.price, row.size));
    }
    return out;
}

struct Case {
    const char* name;
    int max_rows;
    std::vector<DepthUpdate> rows;
    std::vector<std::string> bids;
    std::vector<std::string> asks;
    int refused = 0;  // rows apply() turned down
};

TEST(DepthLists, ListOperationsGiveTheBrokersBook) {
    const std::vector<Case> cases = {
        {"inserts at the front push the rows down",
         10,
         {bid(Ins, 0, "ARCA", 10.00, 100), bid(Ins, 0, "NSDQ", 10.01, 200),
          bid(Ins, 0, "BATS", 10.02, 300)},
         {"0 BATS 10.02 300", "1 NSDQ 10.01 200", "2 ARCA 10.00 100"},
         {}},
        {"an insert in the middle moves only the rows behind it",
         10,
         {bid(Ins, 0, "A", 10.03, 1), bid(Ins, 1, "B", 10.01, 2), bid(Ins, 2, "C", 10.00, 3),
          bid(Ins, 1, "D", 10.02, 4)},
         {"0 A 10.03 1", "1 D 10.02 4", "2 B 10.01 2", "3 C 10.00 3"},
         {}},
        {"a delete pulls the rows behind it up and the last position goes",
         10,
         {bid(Ins, 0, "A", 10.03, 1), bid(Ins, 1, "B", 10.02, 2), bid(Ins, 2, "C", 10.01, 3),
          bid(Ins, 3, "D", 10.00, 4), bid(Del, 1)},
         {"0 A 10.03 1", "1 C 10.01 3", "2 D 10.00 4"},
         {}},
        {"an update changes its own row only",
         10,
         {bid(Ins, 0, "A", 10.01, 1), bid(Ins, 1, "B", 10.00, 2), bid(Upd, 1, "E", 10.00, 9)},
         {"0 A 10.01 1", "1 E 10.00 9"},
         {}},
        {"sides are separate lists",
         10,
         {bid(Ins, 0, "A", 10.00, 1), ask(Ins, 0, "B", 10.02, 2), ask(Ins, 0, "C", 10.01, 3),
          bid(Del, 0)},
         {},
         {"0 C 10.01 3", "1 B 10.02 2"}},
        {"a full list drops the row an insert pushes out",
         3,
         {bid(Ins, 0, "A", 10.00, 1), bid(Ins, 0, "B", 10.01, 2), bid(Ins, 0, "C", 10.02, 3),
          bid(Ins, 0, "D", 10.03, 4), bid(Del, 3), bid(Ins, 3, "E", 9.99, 5)},
         {"0 D 10.03 4", "1 C 10.02 3", "2 B 10.01 2"},
         {},
         1},
        {"positions beyond the list are refused and change nothing",
         10,
         {bid(Ins, 0, "A", 10.00, 1), bid(Ins, 2, "B", 9.99, 2), bid(Upd, 1, "C", 9.98, 3),
          bid(Del, 1), bid(Del, -5)},
         {"0 A 10.00 1"},
         {},
         4},
        {"a zero size empties the keyed row until a shift fills it again",
         10,
         {bid(Ins, 0, "A", 10.01, 5), bid(Ins, 1, "B", 10.00, 6), bid(Upd, 0, "A", 10.01, 0),
          bid(Ins, 0, "C", 10.02, 7)},
         {"0 C 10.02 7", "2 B 10.00 6"},
         {}},
        {"delete, insert and update mixed at the last row",
         10,
         {bid(Ins, 0, "A", 10.02, 1), bid(Ins, 1, "B", 10.01, 2), bid(Ins, 2, "C", 10.00, 3),
          bid(Del, 2), bid(Ins, 2, "D", 9.99, 4), bid(Upd, 2, "D", 9.99, 8), bid(Del, 0)},
         {"0 B 10.01 2", "1 D 9.99 8"},
         {}},
    };
    for (const auto& c : cases) {
        DepthLists lists{c.max_rows};
        L2Book book{"AAPL"};
        std::vector<DepthUpdate> keyed;
        int refused = 0;
        for (const auto& row : c.rows) {
            keyed.clear();
            if (!lists.apply(row, keyed)) {
                ++refused;
                EXPECT_TRUE(keyed.empty()) << c.name;
            }
            for (auto& update : keyed) {
                book.apply_update(std::move(update));
            }
        }
        EXPECT_EQ(rows_of(book.bids), c.bids) << c.name;
        EXPECT_EQ(rows_of(book.asks), c.asks) << c.name;
        EXPECT_EQ(refused, c.refused) << c.name;
    }
}

// Rows that do not move are not sent again: at the opening, an insert near the top of a full
// list must not cost a keyed update per row when most rows keep their place.
TEST(DepthLists, SendsOnlyThePositionsThatChanged) {
    DepthLists lists{10};
    std::vector<DepthUpdate> keyed;
    ASSERT_TRUE(lists.apply(bid(Ins, 0, "A", 10.00, 100), keyed));
    for (int p = 1; p < 4; ++p) {
        ASSERT_TRUE(lists.apply(bid(Ins, p, "A", 9.99, 100), keyed));
    }
    keyed.clear();
    // An equal row put in at 1: positions 1 to 3 look the same as before; only 4 is new.
    ASSERT_TRUE(lists.apply(bid(Ins, 1, "A", 9.99, 100), keyed));
    ASSERT_EQ(keyed.size(), 1u);
    EXPECT_EQ(keyed[0].position, 4);
    keyed.clear();
    ASSERT_TRUE(lists.apply(bid(Upd, 2, "A", 9.99, 100), keyed));
    EXPECT_TRUE(keyed.empty()) << "an update that changes nothing";
    keyed.clear();
    ASSERT_TRUE(lists.apply(bid(Del, 4), keyed));
    ASSERT_EQ(keyed.size(), 1u);
    EXPECT_EQ(keyed[0].operation, Del);
    EXPECT_EQ(keyed[0].position, 4);

    lists.clear();
    EXPECT_EQ(lists.rows(Side::Bid), 0u);
    EXPECT_FALSE(lists.apply(bid(Upd, 0, "A", 10.0, 1), keyed)) << "cleared lists hold no row";
}

}  // namespace
}  // namespace bookglass::ibkr
