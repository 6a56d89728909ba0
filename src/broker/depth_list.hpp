// The TWS's depth rows as the TWS means them: each side a list, where an insert at a position
// pushes the rows behind it down one and a delete pulls them up one. The book on screen is keyed
// by position (the relay's rows never move), so each list change becomes the keyed updates that
// make that book equal to the lists. Pure; one per depth subscription.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/records.hpp"

namespace bookglass::ibkr {

class DepthLists {
public:
    // A list never grows past `max_rows` (at least 1): the TWS sends that many rows per side, and
    // a row pushed beyond by an insert has left its book, whether or not a delete follows.
    explicit DepthLists(int max_rows);

    // Applies one TWS row (its position is the list index) and appends to `out` the keyed updates
    // it implies, skipping positions whose row did not change. False, with nothing appended, when
    // the position lies beyond the list (an insert past its end, an update or delete of a row
    // that is not there): such a row cannot be placed.
    bool apply(const DepthUpdate& row, std::vector<DepthUpdate>& out);

    // Both lists emptied, as at a new subscription or the TWS's depth reset.
    void clear();

    std::size_t rows(Side side) const { return list(side).size(); }

private:
    struct Row {
        std::string exchange;
        double price = 0.0;
        std::int64_t size = 0;

        bool operator==(const Row&) const = default;
    };

    std::vector<Row>& list(Side side) { return side == Side::Bid ? bids_ : asks_; }

    const std::vector<Row>& list(Side side) const { return side == Side::Bid ? bids_ : asks_; }

    std::size_t max_rows_;
    std::vector<Row> bids_;
    std::vector<Row> asks_;
};

}  // namespace bookglass::ibkr
