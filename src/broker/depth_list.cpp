/*
 * Turns list-style depth rows into updates for a book keyed by position. Each call edits one
 * side's list first, then compares every shifted position with what it held before and reports
 * only the differences. The lists carry over between calls, so rows must be applied in the order
 * they arrive.
 */
#include "broker/depth_list.hpp"

#include <algorithm>
#include <optional>

namespace bookglass::ibkr {

namespace {

// Row is private to DepthLists, so this free function can only take it through auto.
DepthUpdate keyed(const auto& row, std::size_t position, Side side, DepthOperation operation) {
    return DepthUpdate{
        .exchange = row.exchange,
        .price = row.price,
        .size = row.size,
        .position = static_cast<std::int32_t>(position),
        .side = side,
        .operation = operation,
    };
}

}  // namespace

DepthLists::DepthLists(int max_rows) : max_rows_(static_cast<std::size_t>(std::max(max_rows, 1))) {
    // One spare slot, because an insert into a full list holds max_rows_ + 1 rows until the last
    // is dropped.
    bids_.reserve(max_rows_ + 1);
    asks_.reserve(max_rows_ + 1);
}

void DepthLists::clear() {
    bids_.clear();
    asks_.clear();
}

bool DepthLists::apply(const DepthUpdate& update, std::vector<DepthUpdate>& out) {
    auto& rows = list(update.side);
    // Tested before the cast below, which would turn a negative position into a huge index.
    if (update.position < 0) {
        return false;
    }
    const auto at = static_cast<std::size_t>(update.position);
    const Side side = update.side;
    switch (update.operation) {
        case DepthOperation::Insert: {
            if (at > rows.size()) {
                return false;
            }
            rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at),
                        Row{update.exchange, update.price, update.size});
            // Kept for the comparison below as the old content of the last position. With three
            // rows at most, X inserted at 1 into A B C leaves A X B and drops C; positions 1 and 2
            // are reported.
            std::optional<Row> dropped;
            if (rows.size() > max_rows_) {
                dropped = std::move(rows.back());
                rows.pop_back();
            }
            // Before the insert, position k (k >= at) held what now sits at k + 1.
            const std::size_t old_size = dropped ? rows.size() : rows.size() - 1;
            for (std::size_t k = at; k < rows.size(); ++k) {
                const Row* old = nullptr;
                if (k < old_size) {
                    old = k + 1 < rows.size() ? &rows[k + 1] : &*dropped;
                }
                if (old == nullptr || *old != rows[k]) {
                    out.push_back(keyed(rows[k], k, side, DepthOperation::Insert));
                }
            }
            return true;
        }
        case DepthOperation::Update: {
            if (at >= rows.size()) {
                return false;
            }
            Row row{update.exchange, update.price, update.size};
            if (row != rows[at]) {
                rows[at] = std::move(row);
                out.push_back(keyed(rows[at], at, side, DepthOperation::Update));
            }
            return true;
        }
        case DepthOperation::Delete: {
            if (at >= rows.size()) {
                return false;
            }
            // Saved before the erase overwrites its slot.
            Row removed = std::move(rows[at]);
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at));
            // Before the delete, position k (k >= at) held what now sits at k - 1 (or the
            // removed row, at `at`).
            for (std::size_t k = at; k < rows.size(); ++k) {
                const Row& old = k == at ? removed : rows[k - 1];
                if (old != rows[k]) {
                    out.push_back(keyed(rows[k], k, side, DepthOperation::Update));
                }
            }
            // The list is one shorter, so its old last position is now vacant: deleting 0 from A B
            // C reports B at 0, C at 1, then a delete at 2.
            out.push_back(DepthUpdate{.position = static_cast<std::int32_t>(rows.size()),
                                      .side = side,
                                      .operation = DepthOperation::Delete});
            return true;
        }
        // Empties both sides whatever the update's side, and appends nothing to `out`.
        case DepthOperation::Reset:
            clear();
            return true;
    }
    return false;
}

}  // namespace bookglass::ibkr
