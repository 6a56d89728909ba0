/*
 * Turns requests into TWS frames and TWS payloads into typed values, holding no connection state
 * outside the objects the caller owns. Outgoing calls fill a writer field by field and seal it
 * with a length prefix. Incoming bytes go through the splitter, which yields payload views, and
 * then through a reader that takes fields strictly in wire order. Nothing on the wire labels a
 * field, so one read skipped or added shifts the ones after it; server and message versions decide
 * which reads and writes happen. Reader errors stick, which lets a decoder read straight through
 * and check once at the end.
 */
#include "broker/tws_codec.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/format.hpp"

namespace bookglass::tws {

namespace {

// NUL is among the refused bytes, and that matters most here: it ends a field, so one inside a
// text would split it in two and shift the fields after it. An empty text passes.
bool is_sendable(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 || c > 0x7E) && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    return true;
}

// Picks the shortest UTF-8 form by range and spreads the bits six at a time over the trailing
// bytes. For example 0x20AC takes the three-byte branch and gives E2 82 AC. Surrogates are not
// filtered here; unescape_unicode replaces them before calling.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The four hex digits of a \uXXXX escape starting at `at`, if there is one.
std::optional<std::uint32_t> escape_at(std::string_view text, std::size_t at) {
    // The length test comes first so that the two index reads behind it stay inside the text; an
    // escape cut off at the end counts as no escape.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto* first = text.data() + at + 2;
    const auto [end, ec] = std::from_chars(first, first + 4, value, 16);
    if (ec != std::errc{} || end != first + 4) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// ---- FrameSplitter ----

void FrameSplitter::compact() {
    if (start_ == 0) {
        return;
    }
    // With nothing unread, both offsets go back to zero without copying a byte.
    if (start_ == end_) {
        start_ = end_ = 0;
        return;
    }
    // Waiting until half the buffer is consumed keeps the copying cheap relative to the bytes
    // handed out. With a buffer of 100, start_ 60 and end_ 90, the 30 unread bytes move to the
    // front, leaving start_ 0 and end_ 30. The two regions can overlap when the size is odd, hence
    // memmove.
    if (start_ >= buffer_.size() / 2) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
}

// Compacting comes first, since it lowers end_ and may spare the resize. Either step can move the
// bytes, which is why views from next() end here. The buffer grows when needed and is not shrunk
// again.
std::span<char> FrameSplitter::prepare(std::size_t size) {
    compact();
    if (buffer_.size() < end_ + size) {
        buffer_.resize(end_ + size);
    }
    return {buffer_.data() + end_, size};
}

void FrameSplitter::commit(std::size_t size) {
    // The count is capped at the space that exists after end_, so end_ cannot pass the end of the
    // buffer and the subtraction in the next call cannot wrap.
    end_ += std::min(size, buffer_.size() - end_);
}

// The bytes must not point into this splitter's own buffer, such as a payload from next(), because
// prepare() may move or reallocate it before the copy.
void FrameSplitter::feed(std::string_view bytes) {
    auto room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

Result<std::optional<std::string_view>> FrameSplitter::next() {
    // Once a length was refused, start_ still points at that header, so the stored error is
    // returned again without another look at the bytes.
    if (failure_) {
        return *failure_;
    }
    if (end_ - start_ < frame_header_bytes) {
        return std::optional<std::string_view>{};
    }
    const std::size_t length = frame_length(buffer_.data() + start_);
    // The limit is checked as soon as the header is there, before waiting for the body; otherwise
    // a huge length would keep the caller feeding the buffer for a message that is going to be
    // refused anyway.
    if (length > max_payload_) {
        failure_ = Error{fmt::format("TWS message length {} exceeds the limit of {} bytes", length,
                                     max_payload_)};
        return *failure_;
    }
    // start_ stays on the header, so the next call reads the same length again once more bytes
    // have arrived.
    if (end_ - start_ < frame_header_bytes + length) {
        return std::optional<std::string_view>{};
    }
    // A length of zero gives an engaged optional with an empty view, which callers must tell apart
    // from the empty optional that asks for more bytes.
    const std::string_view payload{buffer_.data() + start_ + frame_header_bytes, length};
    // Only the offset moves, the bytes stay where they are; that keeps the returned view valid
    // while further payloads are taken from the same buffer.
    start_ += frame_header_bytes + length;
    return std::optional<std::string_view>{payload};
}

// ---- MessageWriter ----

MessageWriter::MessageWriter() : frame_(frame_header_bytes, '\0') {}

MessageWriter& MessageWriter::add(std::string_view text) {
    // Only the first bad field is kept, already quoted for the message. The text is still appended
    // below, which does no harm because finish() then returns the error in place of the frame.
    if (!bad_field_ && !is_sendable(text)) {
        bad_field_ = quote_field(text);
    }
    frame_.append(text);
    frame_.push_back('\0');
    return *this;
}

MessageWriter& MessageWriter::add(std::int64_t value) {
    // The longest 64-bit value, with its minus sign, takes 20 characters, so the conversion has
    // room and its error code can be ignored.
    std::array<char, 24> digits{};
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    (void)ec;
    frame_.append(digits.data(), end);
    frame_.push_back('\0');
    return *this;
}

MessageWriter& MessageWriter::add(double value) {
    frame_.append(format_double(value));
    frame_.push_back('\0');
    return *this;
}

MessageWriter& MessageWriter::add(bool value) {
    frame_.append(value ? "1" : "0");
    frame_.push_back('\0');
    return *this;
}

// Callable only on an rvalue because it moves the frame out; a writer is used for one message and
// then dropped.
Result<std::string> MessageWriter::finish() && {
    if (bad_field_) {
        return Error{fmt::format(
            "Field {} holds a character the TWS API cannot carry (printable ASCII only)",
            *bad_field_)};
    }
    // The constructor put placeholder bytes for the header at the front, and the prefix must not
    // count them.
    const auto length = frame_.size() - frame_header_bytes;
    if (length > max_frame_bytes) {
        return Error{fmt::format("TWS message of {} bytes exceeds the limit of {} bytes", length,
                                 max_frame_bytes)};
    }
    // The length is known only now, so the placeholder is overwritten last. startApi for client 7
    // holds "71", "2", "7" and "", each with its NUL: 3 + 2 + 2 + 1 makes a prefix of 8.
    put_frame_length(frame_.data(), static_cast<std::uint32_t>(length));
    return std::move(frame_);
}

// Folds a refusal into an empty string, so the reason is lost; messages that carry caller-supplied
// text use finish() instead.
std::string MessageWriter::finish_trusted() && {
    auto frame = std::move(*this).finish();
    return frame ? std::move(*frame) : std::string{};
}

std::string format_double(double value) {
    std::array<char, 32> text{};
    const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value);
    (void)ec;
    std::string out{text.data(), end};
    // Only a text made of digits and a minus sign gets the suffix: 190 becomes "190.0", while
    // "189.52", "1e+22" or "nan" contain some other character and stay as they are.
    if (out.find_first_not_of("-0123456789") == std::string::npos) {
        out += ".0";
    }
    return out;
}

// ---- requests ----

void add_contract(MessageWriter& w, const Contract& c, bool with_primary_exchange) {
    // This order is the wire order and read_contract mirrors it; change one and the other must
    // follow. Unset texts still go out as empty fields, so the positions hold.
    w.add(c.con_id)
        .add(c.symbol)
        .add(c.sec_type)
        .add(c.last_trade_date_or_contract_month)
        .add(c.strike)
        .add(c.right)
        .add(c.multiplier)
        .add(c.exchange);
    if (with_primary_exchange) {
        w.add(c.primary_exchange);
    }
    w.add(c.currency).add(c.local_symbol).add(c.trading_class);
}

// The flag must equal the one the fields were written with; if it is true for a contract written
// without the field, the currency lands in primary_exchange and the rest shift by one. Errors stay
// in the reader, so the caller has to check it before using the result.
Contract read_contract(FieldReader& r, bool with_primary_exchange) {
    Contract c;
    c.con_id = r.int32("conId");
    c.symbol = r.string("symbol");
    c.sec_type = r.string("secType");
    c.last_trade_date_or_contract_month = r.string("lastTradeDateOrContractMonth");
    c.strike = r.real("strike");
    c.right = r.string("right");
    c.multiplier = r.string("multiplier");
    c.exchange = r.string("exchange");
    if (with_primary_exchange) {
        c.primary_exchange = r.string("primaryExchange");
    }
    c.currency = r.string("currency");
    c.local_symbol = r.string("localSymbol");
    c.trading_class = r.string("tradingClass");
    return c;
}

Contract stock_contract(std::string symbol) {
    Contract c;
    c.symbol = std::move(symbol);
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
}

// Built by hand rather than with MessageWriter, because the prefix comes first, outside the
// counted length, and the version text has no NUL. For 100 and 187 the text is "v100..187" and the
// length 9; equal bounds give the single form "v187".
std::string encode_hello(int min_version, int max_version) {
    const auto version = min_version == max_version
                             ? fmt::format("v{}", min_version)
                             : fmt::format("v{}..{}", min_version, max_version);
    std::string out{api_prefix};
    std::array<char, frame_header_bytes> length{};
    put_frame_length(length.data(), static_cast<std::uint32_t>(version.size()));
    out.append(length.data(), length.size());
    out += version;
    return out;
}

Result<std::string> encode_start_api(int client_id) {
    MessageWriter w;
    // The empty literal relies on the const char* overload of add(); without it a pointer would
    // convert to bool before string_view and be sent as "1" instead of an empty field.
    w.add(OutMsg::StartApi).add(2).add(client_id).add("");
    return std::move(w).finish();
}

Result<std::string> encode_req_mkt_depth(
    int server_version, int req_id, const Contract& contract, int rows, bool is_smart_depth) {
    // The parameter and the namespace share a name: in front of :: the compiler looks up only
    // namespaces and types, so the bare name is the number and the qualified one the threshold.
    if (is_smart_depth && server_version < server_version::smart_depth) {
        return Error{
            fmt::format("The TWS (server version {}) does not offer SMART depth", server_version)};
    }
    MessageWriter w;
    w.add(OutMsg::ReqMktDepth).add(5).add(req_id);
    // The two thresholds differ: at server version 147, say, the message carries the SMART flag
    // but no primary exchange.
    add_contract(w, contract, server_version >= server_version::depth_primary_exchange);
    w.add(rows);
    if (server_version >= server_version::smart_depth) {
        w.add(is_smart_depth);
    }
    w.add("");  // mktDepthOptions: "internal use only"
    return std::move(w).finish();
}

// Below the threshold the flag is left out without an error. The frame holds only numbers and a
// bool, which is_sendable never has to judge, so finish_trusted() fits.
std::string encode_cancel_mkt_depth(int server_version, int req_id, bool is_smart_depth) {
    MessageWriter w;
    w.add(OutMsg::CancelMktDepth).add(1).add(req_id);
    if (server_version >= server_version::smart_depth) {
        w.add(is_smart_depth);
    }
    return std::move(w).finish_trusted();
}

Result<std::string> encode_req_tick_by_tick(int server_version,
                                            int req_id,
                                            const Contract& contract,
                                            std::string_view tick_type,
                                            int number_of_ticks,
                                            bool ignore_size) {
    if (server_version < server_version::tick_by_tick) {
        return Error{fmt::format("The TWS (server version {}) does not offer tick-by-tick data",
                                 server_version)};
    }
    MessageWriter w;
    w.add(OutMsg::ReqTickByTickData).add(req_id);
    add_contract(w, contract);
    w.add(tick_type);
    // On a server from 137 to 139 the request still goes out, but number_of_ticks and ignore_size
    // are dropped without notice.
    if (server_version >= server_version::tick_by_tick_ignore_size) {
        w.add(number_of_ticks).add(ignore_size);
    }
    return std::move(w).finish();
}

// Like its request, this message has no version field after the id.
std::string encode_cancel_tick_by_tick(int req_id) {
    MessageWriter w;
    w.add(OutMsg::CancelTickByTickData).add(req_id);
    return std::move(w).finish_trusted();
}

Result<std::string> encode_req_mkt_data(int server_version,
                                        int req_id,
                                        const Contract& contract,
                                        std::string_view generic_ticks,
                                        bool snapshot,
                                        bool regulatory_snapshot) {
    MessageWriter w;
    w.add(OutMsg::ReqMktData).add(11).add(req_id);
    add_contract(w, contract);
    w.add(false);  // no delta-neutral contract
    w.add(generic_ticks).add(snapshot);
    // On an older server a requested regulatory snapshot is dropped rather than refused.
    if (server_version >= server_version::regulatory_snapshot) {
        w.add(regulatory_snapshot);
    }
    w.add("");  // mktDataOptions: "internal use only"
    return std::move(w).finish();
}

std::string encode_cancel_mkt_data(int req_id) {
    MessageWriter w;
    w.add(OutMsg::CancelMktData).add(1).add(req_id);
    return std::move(w).finish_trusted();
}

Result<std::string> encode_req_contract_details(int server_version,
                                                int req_id,
                                                const Contract& contract) {
    // A text in the contract that cannot be sent, such as a symbol with an accented letter,
    // surfaces at finish(), not at add_contract().
    MessageWriter w;
    w.add(OutMsg::ReqContractDetails).add(8).add(req_id);
    add_contract(w, contract);
    w.add(false).add("").add("");  // includeExpired, secIdType, secId
    if (server_version >= server_version::bond_issuer_id) {
        w.add("");  // issuerId
    }
    return std::move(w).finish();
}

// ---- FieldReader ----

void FieldReader::fail(const char* name, std::string_view problem) {
    // Only the first failure is recorded; later ones would merely be its consequences and would
    // name the wrong field.
    if (!error_) {
        error_ =
            Error{fmt::format("{} field {} ({}): {}", message_name_, position_, name, problem)};
    }
    // Dropping the remaining bytes also makes at_end() true after a failure, so that alone does
    // not mean the message was read completely; ok() tells the two apart.
    rest_ = {};
}

// The returned view points into the payload and shares its lifetime. An empty view can be an empty
// field or a failure, and only the error state tells which. From "4", NUL, "2", NUL the first call
// returns "4" and leaves "2" with its NUL.
std::string_view FieldReader::text(const char* name) {
    if (error_) {
        return {};
    }
    if (rest_.empty()) {
        fail(name, "missing, the message ends before it");
        return {};
    }
    // A final field without its NUL is refused rather than accepted as text, since it may have
    // been cut short.
    const auto nul = rest_.find('\0');
    if (nul == std::string_view::npos) {
        fail(name, "not terminated by a NUL byte");
        return {};
    }
    const auto field = rest_.substr(0, nul);
    rest_.remove_prefix(nul + 1);
    ++position_;
    return field;
}

template <typename Number>
Number FieldReader::number(const char* name, const char* kind) {
    const auto field = text(name);
    // This also catches a failed text() call, which returns an empty view with the error already
    // set.
    if (field.empty()) {
        return Number{};  // the official readers take an empty field as zero
    }
    Number value{};
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    // Both tests are needed: ec reports a value out of range or no number at all, while the end
    // pointer catches leftovers, as in "12abc", where from_chars succeeds after "12".
    if (ec != std::errc{} || end != field.data() + field.size()) {
        // text() has already counted the field, so the position steps back to let the error name
        // the field that was bad, not the one after it.
        --position_;
        fail(name, fmt::format("{} is not {}", quote_field(field), kind));
        return Number{};
    }
    return value;
}

std::int64_t FieldReader::int64(const char* name) {
    return number<std::int64_t>(name, "an integer");
}

int FieldReader::int32(const char* name) {
    return number<int>(name, "a 32-bit integer");
}

double FieldReader::real(const char* name) {
    return number<double>(name, "a number");
}

Decimal FieldReader::decimal(const char* name) {
    const auto field = text(name);
    // Tests the error rather than emptiness, unlike number(): an empty field goes on to
    // Decimal::parse, which decides what it means.
    if (error_) {
        return {};
    }
    auto value = Decimal::parse(field);
    if (!value) {
        --position_;
        fail(name, value.error().message());
        return {};
    }
    return *value;
}

// ---- responses ----

Result<ServerHello> decode_server_hello(std::string_view payload) {
    FieldReader r{payload, "server version reply"};
    ServerHello hello;
    hello.server_version = r.int32("server version");
    if (r.ok() && hello.server_version == -1) {
        // The historical redirect: a normal API port never sends it.
        const auto to = r.text("redirect address");
        return Error{
            fmt::format("The TWS asked to redirect the connection to {}, which is not "
                        "supported",
                        quote_field(to))};
    }
    hello.connection_time = r.string("connection time");
    if (!r.ok()) {
        return *r.error();
    }
    // Both bounds are accepted. The check follows the field checks, so a malformed reply is
    // reported as such and not as version 0.
    if (hello.server_version < min_server_version || hello.server_version > max_server_version) {
        return Error{fmt::format("TWS server version {} is outside the supported range {}..{}",
                                 hello.server_version, min_server_version, max_server_version)};
    }
    return hello;
}

namespace {

// The common exit of the decoders: a reader error wins over the partly filled value, and so
// decoders need no check after each read. Fields left over at the end are not an error, so a
// message with extra trailing fields still decodes.
template <typename T>
Result<Incoming> done(const FieldReader& r, T&& value) {
    if (!r.ok()) {
        return *r.error();
    }
    return Incoming{std::forward<T>(value)};
}

Result<Incoming> decode_tick_price(FieldReader& r) {
    r.rename("tickPrice");
    const int version = r.int32("version");
    TickPrice t;
    t.req_id = r.int32("reqId");
    t.tick_type = r.int32("tickType");
    t.price = r.real("price");
    // The message's own version, not the server's, says whether size and attributes follow;
    // without them the defaults of TickPrice remain.
    if (version >= 2) {
        t.size = r.decimal("size");
    }
    if (version >= 3) {
        t.attributes = r.int32("attrMask");
    }
    return done(r, std::move(t));
}

Result<Incoming> decode_tick_size(FieldReader& r) {
    r.rename("tickSize");
    // The value is not used, but the read must stay: it steps over the field, and without it the
    // version would be taken for the request id.
    r.int32("version");
    TickSize t;
    t.req_id = r.int32("reqId");
    t.tick_type = r.int32("tickType");
    t.size = r.decimal("size");
    return done(r, std::move(t));
}

Result<Incoming> decode_error(FieldReader& r, int sv) {
    r.rename("errMsg");
    const int version = r.int32("version");
    ErrorMessage e;
    // A failed version read gives 0 and also lands here; the text then reads as empty and done()
    // returns the error. In this layout the id keeps its default of -1.
    if (version < 2) {
        e.text = r.string("text");  // the legacy layout: one text, no id or code
        return done(r, std::move(e));
    }
    e.id = r.int32("id");
    e.code = r.int32("code");
    const auto text = r.text("text");
    e.text = sv >= server_version::encode_ascii7 ? unescape_unicode(text) : std::string{text};
    // Read only when present: a server that leaves it out still gets its 326 understood.
    if (sv >= server_version::advanced_order_reject && !r.at_end()) {
        e.advanced_order_reject_json = r.string("advancedOrderRejectJson");
    }
    return done(r, std::move(e));
}

// Two kinds of version steer this decoder: the message version adds whole blocks, the server
// version single fields. Fields the viewer has no use for are read and dropped to keep the place.
// The order of the reads is the wire order and must not be tidied up.
Result<Incoming> decode_contract_data(FieldReader& r, int sv) {
    r.rename("contractData");
    // From 164 the version field is gone and every block of version 8 is present.
    const int version = sv < server_version::size_rules ? r.int32("version") : 8;
    ContractDetails c;
    if (version >= 3) {
        c.req_id = r.int32("reqId");
    }
    c.symbol = r.string("symbol");
    c.sec_type = r.string("secType");
    c.last_trade_date_or_contract_month = r.string("lastTradeDateOrContractMonth");
    if (sv >= server_version::last_trade_date) {
        r.text("lastTradeDate");
    }
    c.strike = r.real("strike");
    c.right = r.string("right");
    c.exchange = r.string("exchange");
    c.currency = r.string("currency");
    c.local_symbol = r.string("localSymbol");
    c.market_name = r.string("marketName");
    c.trading_class = r.string("tradingClass");
    c.con_id = r.int32("conId");
    c.min_tick = r.real("minTick");
    // This field exists only between the two thresholds, so a server at or past the upper one must
    // not have it read.
    if (sv >= server_version::md_size_multiplier && sv < server_version::size_rules) {
        r.int32("mdSizeMultiplier");
    }
    c.multiplier = r.string("multiplier");
    c.order_types = r.string("orderTypes");
    c.valid_exchanges = r.string("validExchanges");
    if (version >= 2) {
        r.int32("priceMagnifier");
    }
    if (version >= 4) {
        r.int32("underConId");
    }
    if (version >= 5) {
        const auto long_name = r.text("longName");
        c.long_name = sv >= server_version::encode_ascii7 ? unescape_unicode(long_name)
                                                          : std::string{long_name};
        c.primary_exchange = r.string("primaryExchange");
    }
    if (version >= 6) {
        r.text("contractMonth");
        c.industry = r.string("industry");
        c.category = r.string("category");
        c.subcategory = r.string("subcategory");
        c.time_zone_id = r.string("timeZoneId");
        c.trading_hours = r.string("tradingHours");
        c.liquid_hours = r.string("liquidHours");
    }
    // The version 8 block really comes before the version 7 one on the wire; sorting these two
    // tests by number would read evRule as the count of security ids.
    if (version >= 8) {
        r.text("evRule");
        r.real("evMultiplier");
    }
    if (version >= 7) {
        // Each entry is read before the next is counted, so a hostile count costs nothing: the
        // message runs out of fields first.
        const auto count = r.int32("secIdListCount");
        for (int i = 0; i < count && r.ok(); ++i) {
            auto tag = r.string("secIdList tag");
            auto value = r.string("secIdList value");
            // A pair cut off by the end of the message is not stored. A zero or negative count
            // skips the loop.
            if (r.ok()) {
                c.sec_ids.emplace_back(std::move(tag), std::move(value));
            }
        }
    }
    if (sv >= server_version::agg_group) {
        r.int32("aggGroup");
    }
    if (sv >= server_version::underlying_info) {
        r.text("underSymbol");
        r.text("underSecType");
    }
    if (sv >= server_version::market_rules) {
        r.text("marketRuleIds");
    }
    if (sv >= server_version::real_expiration_date) {
        r.text("realExpirationDate");
    }
    if (sv >= server_version::stock_type) {
        c.stock_type = r.string("stockType");
    }
    // An equality on purpose: from size_rules on, the three size fields below take the place of
    // this one.
    if (sv == server_version::fractional_size) {
        r.decimal("sizeMinTick");
    }
    if (sv >= server_version::size_rules) {
        c.min_size = r.decimal("minSize");
        c.size_increment = r.decimal("sizeIncrement");
        c.suggested_size_increment = r.decimal("suggestedSizeIncrement");
    }
    // Depends on sec_type read far above. The loop needs no ok() test because its length is fixed
    // and reads after a failure return at once.
    if (sv >= server_version::fund_data_fields && c.sec_type == "FUND") {
        constexpr int fund_fields = 17;
        for (int i = 0; i < fund_fields; ++i) {
            r.text("fund field");
        }
    }
    if (sv >= server_version::ineligibility_reasons) {
        const auto count = r.int32("ineligibilityReasonCount");
        // The ok() test bounds the loop by the fields present: a count of two billion with one
        // pair in the message stops during the second round.
        for (int i = 0; i < count && r.ok(); ++i) {
            r.text("ineligibility reason id");
            r.text("ineligibility reason description");
        }
    }
    return done(r, std::move(c));
}

// Position, operation and side are passed on as the numbers received, without a range check, so
// code that indexes a book with them has to check first.
Result<Incoming> decode_depth(FieldReader& r) {
    r.rename("updateMktDepth");
    r.int32("version");
    MarketDepth d;
    d.req_id = r.int32("reqId");
    d.position = r.int32("position");
    d.operation = r.int32("operation");
    d.side = r.int32("side");
    d.price = r.real("price");
    d.size = r.decimal("size");
    return done(r, std::move(d));
}

Result<Incoming> decode_depth_l2(FieldReader& r, int sv) {
    r.rename("updateMktDepthL2");
    r.int32("version");
    MarketDepthL2 d;
    d.req_id = r.int32("reqId");
    d.position = r.int32("position");
    d.market_maker = r.string("marketMaker");
    d.operation = r.int32("operation");
    d.side = r.int32("side");
    d.price = r.real("price");
    d.size = r.decimal("size");
    // When the flag is not on the wire, it keeps its default of false.
    if (sv >= server_version::smart_depth) {
        d.is_smart_depth = r.boolean("isSmartDepth");
    }
    return done(r, std::move(d));
}

Result<Incoming> decode_tick_by_tick(FieldReader& r) {
    r.rename("tickByTick");
    TickByTickLast t;
    t.req_id = r.int32("reqId");
    t.tick_type = r.int32("tickType");
    t.time = r.int64("time");
    // The ok() test keeps errors visible: after a failed read tick_type is 0, which matches
    // neither kind, and a broken message would be returned as merely unhandled.
    if (r.ok() && t.tick_type != tick_type::last && t.tick_type != tick_type::all_last) {
        return Incoming{Unhandled{static_cast<int>(
            InMsg::TickByTick)}};  // bid/ask and midpoint ticks: never requested here
    }
    t.price = r.real("price");
    t.size = r.decimal("size");
    t.attributes = r.int32("attrMask");
    t.exchange = r.string("exchange");
    t.special_conditions = r.string("specialConditions");
    return done(r, std::move(t));
}

}  // namespace

Result<Incoming> decode_message(std::string_view payload, int sv) {
    FieldReader r{payload, "TWS message"};
    const int id = r.int32("message id");
    // Checked before the switch because a failed read yields 0, which would otherwise be
    // dispatched like a real id. The decoders get the reader already past the id, and rename()
    // replaces the generic name used up to here.
    if (!r.ok()) {
        return *r.error();
    }
    switch (static_cast<InMsg>(id)) {
        case InMsg::TickPrice:
            return decode_tick_price(r);
        case InMsg::TickSize:
            return decode_tick_size(r);
        case InMsg::ErrMsg:
            return decode_error(r, sv);
        case InMsg::NextValidId: {
            r.rename("nextValidId");
            r.int32("version");
            NextValidId n;
            // Read as 64 bits, unlike the request ids, to match the width of order_id.
            n.order_id = r.int64("orderId");
            return done(r, n);
        }
        case InMsg::ContractData:
            return decode_contract_data(r, sv);
        case InMsg::MarketDepth:
            return decode_depth(r);
        case InMsg::MarketDepthL2:
            return decode_depth_l2(r, sv);
        case InMsg::ManagedAccounts: {
            r.rename("managedAccounts");
            r.int32("version");
            ManagedAccounts m;
            m.accounts = r.string("accountsList");
            return done(r, std::move(m));
        }
        case InMsg::TickGeneric: {
            r.rename("tickGeneric");
            r.int32("version");
            TickGeneric t;
            t.req_id = r.int32("reqId");
            t.tick_type = r.int32("tickType");
            t.value = r.real("value");
            return done(r, t);
        }
        case InMsg::TickString: {
            r.rename("tickString");
            r.int32("version");
            TickString t;
            t.req_id = r.int32("reqId");
            t.tick_type = r.int32("tickType");
            t.value = r.string("value");
            return done(r, std::move(t));
        }
        case InMsg::ContractDataEnd: {
            r.rename("contractDataEnd");
            r.int32("version");
            ContractDataEnd e;
            e.req_id = r.int32("reqId");
            return done(r, e);
        }
        case InMsg::MarketDataType: {
            r.rename("marketDataType");
            r.int32("version");
            MarketDataType m;
            m.req_id = r.int32("reqId");
            m.market_data_type = r.int32("marketDataType");
            return done(r, m);
        }
        case InMsg::TickReqParams: {
            r.rename("tickReqParams");
            // No version field here or in the reroute message below, so the request id follows the
            // message id directly.
            TickReqParams p;
            p.req_id = r.int32("reqId");
            p.min_tick = r.real("minTick");
            p.bbo_exchange = r.string("bboExchange");
            p.snapshot_permissions = r.int32("snapshotPermissions");
            return done(r, std::move(p));
        }
        case InMsg::RerouteMktDepthReq: {
            r.rename("rerouteMktDepthReq");
            RerouteMktDepthReq m;
            m.req_id = r.int32("reqId");
            m.con_id = r.int32("conId");
            m.exchange = r.string("exchange");
            return done(r, std::move(m));
        }
        case InMsg::TickByTick:
            return decode_tick_by_tick(r);
        // An unknown id is a normal result, not an error; its remaining fields are left unread,
        // and the frame boundary already separates it from the next message.
        default:
            return Incoming{Unhandled{id}};
    }
}

// ---- error codes ----

bool is_notice_code(int code) {
    if (code >= error_code::warnings_first && code <= error_code::warnings_last) {
        return true;
    }
    // These codes lie outside the warning range and are listed one by one; a code not named here
    // counts as an error.
    switch (code) {
        case error_code::depth_reset:  // clear the book, the stream goes on
        case error_code::connectivity_lost:
        case error_code::connectivity_restored_data_lost:
        case error_code::connectivity_restored:
        case error_code::delayed_data_available:
        case error_code::partial_permissions:  // the rest flows
        case error_code::delayed_data_displayed:
            return true;
        default:
            return false;
    }
}

std::string render(int code, std::string_view text) {
    return fmt::format("TWS {} {}: {}", is_notice_code(code) ? "notice" : "error", code, text);
}

std::string unescape_unicode(std::string_view text) {
    // Most of the work is skipped for a text without any escape, which is simply copied.
    if (text.find("\\u") == std::string_view::npos) {
        return std::string{text};
    }
    std::string out;
    // The result cannot outgrow the input: six characters of one escape become at most three
    // bytes, and the twelve of a pair become four.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto unit = escape_at(text, i);
        if (!unit) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        // Steps past this escape before looking for a low surrogate, so i is where the second half
        // would have to start.
        i += 6;
        std::uint32_t cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            const auto low = escape_at(text, i);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                i += 6;
            } else {
                cp = 0xFFFD;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace bookglass::tws
