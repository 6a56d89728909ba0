// The TWS wire codec against the reference's byte-level conversations and field orders: hello,
// startApi, every request at the chosen and at older server versions, every response the client
// reads, exact decimal sizes, the frame splitter on split and hostile input.
#include "broker/tws_codec.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/tws_bytes.hpp"

namespace bookglass::tws {
namespace {

using testing::aapl_contract_data;
using testing::fields_of;
using testing::frame;
using testing::from_hex;
using testing::payload;

// ---- requests ----

TEST(TwsRequests, HandshakeMatchesTheReferenceBytes) {
    // The length prefix counts the version range alone: 00 00 00 09 covers the nine characters of
    // "v100..187", while the four bytes of "API" and its NUL stand before it uncounted.
    EXPECT_EQ(encode_hello(),
              from_hex("41 50 49 00 00 00 00 09 76 31 30 30 2e 2e 31 38 37"));  // API\0 v100..187
    const auto start = encode_start_api(17);
    ASSERT_TRUE(start.ok());
    // Each field ends in a NUL, so the payload is "71" (3 bytes), "2" (2), "17" (3) and an empty
    // last field (1), which makes the 9 in the prefix. Dropping the empty field would change both
    // the length and the layout.
    EXPECT_EQ(*start, from_hex("00 00 00 09 37 31 00 32 00 31 37 00 00"));
}

// Compares whole frames, length prefix included, so a wrong field, a missing NUL or a miscounted
// length fails here. The two requests built with frame() are pinned by fields first and by their
// byte counts at the end.
TEST(TwsRequests, EncodeAsTheReferenceConversationsAtVersion187) {
    const auto aapl = stock_contract("AAPL");

    const struct {
        const char* name;
        // Held as a Result rather than unwrapped in the table, so an encoder that refuses is
        // reported in the loop under its case name.
        Result<std::string> frame;
        std::string expected;
    } cases[] = {
        {"reqMktDepth SMART, 10 rows", encode_req_mkt_depth(187, 1001, aapl, 10, true),
         from_hex("00 00 00 2f 31 30 00 35 00 31 30 30 31 00 30 00 41 41 50 4c 00 53 54 4b 00 00 "
                  "30 2e 30 00 00 00 53 4d 41 52 54 00 00 55 53 44 00 00 00 31 30 00 31 00 00")},
        {"cancelMktDepth", encode_cancel_mkt_depth(187, 1001, true),
         from_hex("00 00 00 0c 31 31 00 31 00 31 30 30 31 00 31 00")},
        {"reqTickByTickData AllLast", encode_req_tick_by_tick(187, 2001, aapl, "AllLast", 0, false),
         from_hex("00 00 00 33 39 37 00 32 30 30 31 00 30 00 41 41 50 4c 00 53 54 4b 00 00 30 2e "
                  "30 00 00 00 53 4d 41 52 54 00 00 55 53 44 00 00 00 41 6c 6c 4c 61 73 74 00 30 "
                  "00 30 00")},
        {"cancelTickByTickData", encode_cancel_tick_by_tick(2001),
         from_hex("00 00 00 08 39 38 00 32 30 30 31 00")},
        {"reqMktData RT Volume", encode_req_mkt_data(187, 3001, aapl, "233", false, false),
         frame({"1",     "11", "3001", "0", "AAPL", "STK", "",    "0.0", "",  "",
                "SMART", "",   "USD",  "",  "",     "0",   "233", "0",   "0", ""})},
        {"cancelMktData", encode_cancel_mkt_data(3001), frame({"2", "1", "3001"})},
        {"reqContractDetails", encode_req_contract_details(187, 4001, aapl),
         frame({"9", "8", "4001", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "", "USD", "", "",
                "0", "", "", ""})},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to be fatal: the next line dereferences the result, which holds no frame after an
        // error.
        ASSERT_TRUE(c.frame.ok()) << c.frame.error().message();
        EXPECT_EQ(*c.frame, c.expected);
    }
    // The lengths the reference gives for the two requests it lists as fields only.
    EXPECT_EQ(cases[4].expected.size() - 4, 0x34u);
    // The indexes 4 and 6 follow the order of the table, so a row inserted above them must shift
    // them. Subtracting 4 removes the length prefix: the fields of reqContractDetails with their
    // NULs add up to 45 bytes, which is 0x2d.
    EXPECT_EQ(cases[6].expected.size() - 4, 0x2du);
}

// Each row uses the last server version before a layout change, such as 148 where the field
// arrives at 149, so a gate that is off by one shows up as an extra field. The 139 row stops after
// "AllLast", where the frame at 187 goes on with two more "0" fields.
TEST(TwsRequests, FieldsFollowTheServerVersion) {
    const auto aapl = stock_contract("AAPL");
    using Fields = std::vector<std::string>;

    // Expected values are field lists, not bytes, because only the presence and order of fields
    // differ between versions. An empty string is a real field on the wire and has to be listed.
    const struct {
        const char* name;
        Result<std::string> frame;
        Fields expected;
    } cases[] = {
        {"depth below 149: no primaryExchange",
         encode_req_mkt_depth(148, 7, aapl, 5, true),
         {"10", "5", "7", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "USD", "", "", "5", "1",
          ""}},
        {"depth below 146: no isSmartDepth",
         encode_req_mkt_depth(145, 7, aapl, 5, false),
         {"10", "5", "7", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "USD", "", "", "5", ""}},
        {"cancel depth below 146",
         Result<std::string>{encode_cancel_mkt_depth(145, 7, false)},
         {"11", "1", "7"}},
        {"tick-by-tick below 140",
         encode_req_tick_by_tick(139, 8, aapl, "AllLast", 0, false),
         {"97", "8", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "", "USD", "", "", "AllLast"}},
        {"market data below 114",
         encode_req_mkt_data(113, 9, aapl, "233", false, false),
         {"1", "11", "9", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "", "USD", "", "", "0",
          "233", "0", ""}},
        {"contract details below 176",
         encode_req_contract_details(175, 10, aapl),
         {"9", "8", "10", "0", "AAPL", "STK", "", "0.0", "", "", "SMART", "", "USD", "", "", "0",
          "", ""}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.frame.ok()) << c.frame.error().message();
        // Comparing the vectors checks the number of fields as well as their values, so an added
        // empty field at the end also fails.
        EXPECT_EQ(fields_of(*c.frame), c.expected);
    }
}

// These requests must come back as errors instead of frames. The refusal of SMART depth at 145
// depends on the flag: the same version with the flag false is encoded in the test above.
// Tick-by-tick is refused at 136 but accepted at 139.
TEST(TwsRequests, RefuseWhatTheServerOrTheWireCannotTake) {
    const struct {
        const char* name;
        Result<std::string> frame;
        const char* message;
    } cases[] = {
        {"SMART depth below 146", encode_req_mkt_depth(145, 1, stock_contract("AAPL"), 10, true),
         "The TWS (server version 145) does not offer SMART depth"},
        {"tick-by-tick below 137",
         encode_req_tick_by_tick(136, 1, stock_contract("AAPL"), "AllLast", 0, false),
         "The TWS (server version 136) does not offer tick-by-tick data"},
        {"NUL in a symbol",
         encode_req_mkt_data(187, 1, stock_contract(std::string{"AA\0PL", 5}), "233", false, false),
         "Field 'AA?PL' holds a character the TWS API cannot carry (printable ASCII only)"},
        {"non-ASCII symbol", encode_req_contract_details(187, 1, stock_contract("N\xC3\x89")),
         "Field 'N?"
         "?' holds a character the TWS API cannot carry (printable ASCII only)"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.frame.ok());
        EXPECT_EQ(c.frame.error().message(), c.message);
    }
}

// Whole numbers keep a ".0", so zero is "0.0" and not "0". The same form appears as the "0.0"
// field in the request tables above.
TEST(TwsRequests, DoublesAsTheJavaClientWritesThem) {
    EXPECT_EQ(format_double(0.0), "0.0");
    EXPECT_EQ(format_double(189.52), "189.52");
    EXPECT_EQ(format_double(-3.0), "-3.0");
}

// ---- framing ----

// The reference's handshake replies and depth rows, as one server byte stream.
std::string reference_server_stream() {
    // Four complete frames of 19, 10, 38 and 38 bytes, 105 in all, joined without separators. Only
    // the length prefixes show where one ends: here 0x0f is 15, made of "15" (3), "1" (2) and the
    // account (10), each with its NUL.
    return from_hex("00 00 00 0f 31 35 00 31 00 44 55 31 32 33 34 35 36 37 00")  // managedAccounts
           + from_hex("00 00 00 06 39 00 31 00 31 00")                           // nextValidId 1
           + from_hex(
               "00 00 00 22 31 33 00 31 00 31 30 30 31 00 30 00 41 52 43 41 00 30 00 31 "
               "00 31 38 39 2e 35 32 00 33 30 30 00 31 00")  // L2 bid ARCA
           + from_hex(
               "00 00 00 22 31 33 00 31 00 31 30 30 31 00 30 00 42 41 54 53 00 30 00 30 "
               "00 31 38 39 2e 35 34 00 32 30 30 00 31 00");  // L2 ask BATS
}

// Drains the splitter until it has no complete frame left. next() has three outcomes: an error, an
// empty value meaning more bytes are needed, or one payload without its length prefix.
std::vector<std::string> split_all(FrameSplitter& splitter) {
    std::vector<std::string> out;
    for (;;) {
        auto next = splitter.next();
        // Non-fatal because ASSERT macros need a function that returns void. The check below then
        // ends the loop on an error, which would otherwise repeat forever.
        EXPECT_TRUE(next.ok());
        if (!next.ok() || !*next) {
            return out;
        }
        // Stores a copy of the payload, so the returned list stays valid when the caller feeds the
        // splitter again.
        out.emplace_back(**next);
    }
}

// Feeds the same 105 bytes once as a whole and then in pieces. The whole-stream result is the
// yardstick, so its count and its second payload are checked first.
TEST(FrameSplitter, SameMessagesWhateverTheReadBoundaries) {
    const auto stream = reference_server_stream();
    FrameSplitter whole;
    whole.feed(stream);
    const auto expected = split_all(whole);
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(expected[1], payload({"9", "1", "1"}));

    // Pieces of 1 and 3 bytes cut through the 4-byte length prefix, 5 can hold a prefix and the
    // first byte of its payload, and 37 is one byte short of a 38-byte depth frame.
    for (const std::size_t chunk : {1u, 3u, 5u, 37u}) {
        SCOPED_TRACE(chunk);
        FrameSplitter splitter;
        std::vector<std::string> got;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            // substr clamps at the end of the stream, so the last piece may be shorter: with 37
            // the pieces are 37, 37 and 31 bytes.
            splitter.feed(std::string_view{stream}.substr(at, chunk));
            // Draining after every piece makes the splitter answer "not yet" in the middle of a
            // frame and resume from what it kept.
            for (auto& p : split_all(splitter)) {
                got.push_back(std::move(p));
            }
        }
        EXPECT_EQ(got, expected);
        // An empty buffer shows that every byte was consumed with its frame and nothing was left
        // behind.
        EXPECT_EQ(splitter.buffered(), 0u);
    }
}

TEST(FrameSplitter, HostileLengthIsAnErrorNotAnAllocation) {
    FrameSplitter splitter;
    // A good frame and a bad length arrive in one feed. The good one must still be delivered,
    // since the error belongs to the bytes after it. The prefix ff ff ff f0 is 4294967280 when
    // read as unsigned.
    splitter.feed(from_hex("00 00 00 06 39 00 31 00 31 00") + from_hex("ff ff ff f0 31"));
    auto first = splitter.next();
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(first->has_value());
    for (int attempt = 0; attempt < 2; ++attempt) {  // the stream cannot be resynchronised
        const auto next = splitter.next();
        ASSERT_FALSE(next.ok());
        EXPECT_EQ(next.error().message(),
                  "TWS message length 4294967280 exceeds the limit of 16777215 bytes");
    }
    // The failed calls consume nothing: the four prefix bytes and the one byte after them are
    // still buffered, which is why the second attempt reports the same error.
    EXPECT_EQ(splitter.buffered(), 5u);

    // With a limit of 16, the prefix 0x11 announces 17 bytes. The error comes from the prefix
    // alone, before any payload byte has arrived.
    FrameSplitter small{16};
    small.feed(from_hex("00 00 00 11"));
    EXPECT_FALSE(small.next().ok());
}

// ---- responses ----

TEST(TwsDecode, ServerHelloIsCheckedAgainstTheAdvertisedRange) {
    const auto reply = from_hex(
        "00 00 00 1a 31 38 37 00 32 30 32 36 31 32 31 35 20 30 39 3a 32 39 3a 35 38 20 45 53 54 "
        "00");
    // The decoder takes a payload, so the 4-byte length prefix is cut off first, as the splitter
    // does for later messages.
    const auto hello = decode_server_hello(std::string_view{reply}.substr(4));
    ASSERT_TRUE(hello.ok()) << hello.error().message();
    EXPECT_EQ(hello->server_version, 187);
    EXPECT_EQ(hello->connection_time, "20261215 09:29:58 EST");

    // 99 sits just below the supported range. A version of -1 is also outside it but has its own
    // meaning, so it must give the redirect message, with the second field read as the target
    // instead of a connection time.
    const struct {
        std::vector<std::string> fields;
        const char* message;
    } refused[] = {
        {{"99", "t"}, "TWS server version 99 is outside the supported range 100..187"},
        {{"201", "t"}, "TWS server version 201 is outside the supported range 100..187"},
        {{"-1", "h:1"},
         "The TWS asked to redirect the connection to 'h:1', which is not supported"},
        {{"187"},
         "server version reply field 1 (connection time): missing, the message ends "
         "before it"},
    };

    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        const auto got = decode_server_hello(payload(c.fields));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), c.message);
    }
}

// Decodes one payload and returns it as the expected message type. On a decoding error or another
// type it records a failure and returns a default T, so the caller's field checks fail too instead
// of crashing the test run.
template <typename T>
T decoded_as(std::string_view bytes, int sv = 187) {
    auto got = decode_message(bytes, sv);
    EXPECT_TRUE(got.ok()) << got.error().message();
    if (!got.ok()) {
        return T{};
    }
    // get_if yields null when the variant holds another type, and the index printed below tells
    // which one was decoded. The value is returned as a copy because the variant dies with this
    // function.
    const auto* value = std::get_if<T>(&*got);
    EXPECT_NE(value, nullptr) << "decoded as alternative " << got->index();
    return value != nullptr ? *value : T{};
}

TEST(TwsDecode, ReferenceConversationMessages) {
    FrameSplitter splitter;
    splitter.feed(reference_server_stream());
    // This feed and the next add a message with code 2104 and a trade behind the four frames
    // already buffered, so all six are split from one continuous stream.
    splitter.feed(from_hex(
        "00 00 00 36 34 00 32 00 2d 31 00 32 31 30 34 00 4d 61 72 6b 65 74 20 64 61 74 61 20 66 "
        "61 72 6d 20 63 6f 6e 6e 65 63 74 69 6f 6e 20 69 73 20 4f 4b 3a 75 73 66 61 72 6d 00 00"));
    splitter.feed(
        from_hex("00 00 00 2a 39 39 00 32 30 30 31 00 32 00 31 37 39 37 33 34 35 30 30 "
                 "31 00 31 38 39 2e 35 33 00 31 30 30 00 30 00 4e 41 53 44 41 51 00 00"));
    const auto messages = split_all(splitter);
    // Fatal, because the checks below index the list up to 5.
    ASSERT_EQ(messages.size(), 6u);

    EXPECT_EQ(decoded_as<ManagedAccounts>(messages[0]).accounts, "DU1234567");
    EXPECT_EQ(decoded_as<NextValidId>(messages[1]).order_id, 1);

    const auto bid = decoded_as<MarketDepthL2>(messages[2]);
    EXPECT_EQ(bid.req_id, 1001);
    EXPECT_EQ(bid.position, 0);
    EXPECT_EQ(bid.market_maker, "ARCA");
    EXPECT_EQ(bid.operation, 0);
    // Side 1 is the bid and side 0 the ask, as the pair of rows in the stream shows. Swapping them
    // would turn the book around.
    EXPECT_EQ(bid.side, 1);
    EXPECT_EQ(bid.price, 189.52);
    EXPECT_EQ(bid.size, Decimal::of(300));
    EXPECT_EQ(bid.size.shares(), 300);
    EXPECT_TRUE(bid.is_smart_depth);
    const auto ask = decoded_as<MarketDepthL2>(messages[3]);
    EXPECT_EQ(ask.market_maker, "BATS");
    EXPECT_EQ(ask.side, 0);
    EXPECT_EQ(ask.price, 189.54);
    EXPECT_EQ(ask.size.shares(), 200);

    const auto notice = decoded_as<ErrorMessage>(messages[4]);
    EXPECT_EQ(notice.id, -1);
    EXPECT_EQ(notice.code, 2104);
    // render words the line by code: 2104 comes out as a "notice", while 326 in the next test
    // comes out as an "error".
    EXPECT_EQ(render(notice), "TWS notice 2104: Market data farm connection is OK:usfarm");

    const auto trade = decoded_as<TickByTickLast>(messages[5]);
    EXPECT_EQ(trade.req_id, 2001);
    EXPECT_EQ(trade.tick_type, 2);
    EXPECT_EQ(trade.time, 1797345001);
    EXPECT_EQ(trade.price, 189.53);
    EXPECT_EQ(trade.size.shares(), 100);
    EXPECT_EQ(trade.attributes, 0);
    EXPECT_EQ(trade.exchange, "NASDAQ");
    // The frame ends in two NULs, one closing "NASDAQ" and one that is the whole empty last field.
    // It must decode as an empty string, not as a missing field.
    EXPECT_EQ(trade.special_conditions, "");
}

TEST(TwsDecode, ClientIdInUseAtEachErrorLayout) {
    const std::string text =
        "Unable to connect as the client id is already in use. Retry with a unique client id.";
    // At 187 the message has one more field after the text, empty here. The total is 0x61, or 97
    // bytes: 11 for the first four fields, 85 for the text and 1 for the empty field.
    const auto at_187 = frame({"4", "2", "-1", "326", text, ""});
    // The reference's length and visible bytes of the same frame.
    EXPECT_EQ(at_187.substr(0, 15), from_hex("00 00 00 61 34 00 32 00 2d 31 00 33 32 36 00"));
    EXPECT_EQ(at_187.substr(at_187.size() - 5), from_hex("69 64 2e 00 00"));
    // The frame for 165 stops after the text. Decoding has to follow the version passed in:
    // reading the extra field there would run past the end of the message.
    for (const auto& [sv, bytes] :
         {std::pair{187, at_187}, std::pair{165, frame({"4", "2", "-1", "326", text})}}) {
        SCOPED_TRACE(sv);
        const auto e = decoded_as<ErrorMessage>(std::string_view{bytes}.substr(4), sv);
        EXPECT_EQ(e.id, -1);
        EXPECT_EQ(e.code, 326);
        EXPECT_EQ(render(e), "TWS error 326: " + text);
    }
}

// Neighbouring fields mostly carry different values, so that reading two of them in the wrong
// order fails a check.
TEST(TwsDecode, ResponsesAtTheirFieldOrder) {
    const auto tick_price =
        decoded_as<TickPrice>(payload({"1", "6", "3001", "4", "189.53", "100", "3"}));
    EXPECT_EQ(tick_price.req_id, 3001);
    EXPECT_EQ(tick_price.tick_type, 4);
    EXPECT_EQ(tick_price.price, 189.53);
    EXPECT_EQ(tick_price.size.shares(), 100);
    EXPECT_EQ(tick_price.attributes, 3);

    const auto tick_size = decoded_as<TickSize>(payload({"2", "6", "3001", "8", "12345.0001"}));
    EXPECT_EQ(tick_size.tick_type, 8);
    // Compared as 123450001 times 10 to the power of -4, which proves that the size was kept as an
    // exact decimal and not passed through a double.
    EXPECT_EQ(tick_size.size, Decimal::of(123450001, -4));

    const auto rt = decoded_as<TickString>(
        payload({"46", "6", "3001", "48", "189.53;100;1797345001123;12345678;189.1;false"}));
    EXPECT_EQ(rt.tick_type, 48);
    // The semicolon-separated value stays one string; the codec does not take it apart.
    EXPECT_EQ(rt.value, "189.53;100;1797345001123;12345678;189.1;false");

    const auto generic = decoded_as<TickGeneric>(payload({"45", "6", "3001", "49", "0.0"}));
    EXPECT_EQ(generic.tick_type, 49);
    EXPECT_EQ(generic.value, 0.0);

    EXPECT_EQ(decoded_as<MarketDataType>(payload({"58", "1", "3001", "1"})).market_data_type, 1);

    const auto params = decoded_as<TickReqParams>(payload({"81", "3001", "0.01", "9c0001", "3"}));
    EXPECT_EQ(params.req_id, 3001);
    EXPECT_EQ(params.min_tick, 0.01);
    EXPECT_EQ(params.bbo_exchange, "9c0001");
    EXPECT_EQ(params.snapshot_permissions, 3);

    const auto depth =
        decoded_as<MarketDepth>(payload({"12", "1", "1001", "2", "1", "0", "10.5", "7"}));
    EXPECT_EQ(depth.position, 2);
    EXPECT_EQ(depth.operation, 1);
    EXPECT_EQ(depth.side, 0);
    EXPECT_EQ(depth.price, 10.5);
    EXPECT_EQ(depth.size.shares(), 7);

    // Version 145 sends no smart-depth field, so the flag must be false without anything being
    // read for it. The size 0.5 gives 0 whole shares, yet to_double still returns 0.5.
    const auto l2_old = decoded_as<MarketDepthL2>(
        payload({"13", "1", "1001", "0", "NSDQ", "2", "1", "1.25", "0.5"}), 145);
    EXPECT_EQ(l2_old.market_maker, "NSDQ");
    EXPECT_FALSE(l2_old.is_smart_depth);
    EXPECT_EQ(l2_old.size.shares(), 0);
    EXPECT_EQ(l2_old.size.to_double(), 0.5);

    EXPECT_EQ(decoded_as<ContractDataEnd>(payload({"52", "1", "4001"})).req_id, 4001);
    const auto reroute =
        decoded_as<RerouteMktDepthReq>(payload({"92", "1001", "12087792", "IDEALPRO"}));
    EXPECT_EQ(reroute.con_id, 12087792);
    EXPECT_EQ(reroute.exchange, "IDEALPRO");

    const auto escaped = decoded_as<ErrorMessage>(
        payload({"4", "2", "5", "10189", "Failed \\u00e9t\\ud83d\\ude00", "{}"}));
    EXPECT_EQ(escaped.text, "Failed \xC3\xA9t\xF0\x9F\x98\x80");
    EXPECT_EQ(escaped.advanced_order_reject_json, "{}");

    // Unknown and unread messages are skipped whole.
    EXPECT_EQ(decoded_as<Unhandled>(payload({"5", "x", "y"})).message_id, 5);
    EXPECT_EQ(decoded_as<Unhandled>(payload({"777"})).message_id, 777);
    // The same message id 99 decodes as TickByTickLast in the conversation test, where the tick
    // type is 2. With type 3 the layout differs, so the message is passed over and only its id is
    // kept.
    EXPECT_EQ(
        decoded_as<Unhandled>(payload({"99", "2001", "3", "1797345001", "1", "2", "3", "4", "0"}))
            .message_id,
        99);
}

// Runs one contract through several layouts and expects the same values from each. A field read or
// skipped at the wrong version shifts everything after it, so the later checks, such as
// stock_type, catch mistakes made earlier in the message.
TEST(TwsDecode, ContractDataAtEachVersionLayout) {
    EXPECT_EQ(aapl_contract_data(187).size(), 44u);
    for (const int sv : {187, 185, 170, 163, 155}) {
        SCOPED_TRACE(sv);
        const auto c = decoded_as<ContractDetails>(payload(aapl_contract_data(sv)), sv);
        EXPECT_EQ(c.req_id, 4001);
        EXPECT_EQ(c.symbol, "AAPL");
        EXPECT_EQ(c.con_id, 265598);
        EXPECT_EQ(c.min_tick, 0.01);
        EXPECT_EQ(c.long_name, "APPLE INC");
        EXPECT_EQ(c.primary_exchange, "NASDAQ");
        EXPECT_EQ(c.industry, "Technology");
        EXPECT_EQ(c.category, "Computers");
        EXPECT_EQ(c.liquid_hours, "20261215:0930-20261215:1600");
        // Fatal, because the next line reads the first entry.
        ASSERT_EQ(c.sec_ids.size(), 1u);
        EXPECT_EQ(c.sec_ids[0].second, "US0378331005");
        EXPECT_EQ(c.stock_type, "COMMON");
        // The size increment is filled from version 164 on. 163 lies just below that and must
        // leave the Decimal unset, which is different from a zero.
        EXPECT_EQ(c.suggested_size_increment, sv >= 164 ? Decimal::of(100) : Decimal{});
    }
}

// Field numbers in the messages start at 0 with the message id, so "abc" in the depth row is field
// 7. In the contract row, field 31 claims 2147483647 list entries but nothing follows; decoding
// must stop at the first missing tag, field 32, however large the count is.
TEST(TwsDecode, MalformedMessagesNameTheField) {
    const struct {
        // The unterminated case needs an explicit length of 6 to leave out the literal's own NUL.
        // Its text is in separate pieces because "\0" followed directly by a digit would be read
        // as a longer octal escape.
        std::string bytes;
        const char* message;
    } cases[] = {
        {payload({"13", "1", "1001", "0", "ARCA", "0", "1", "abc", "300", "1"}),
         "updateMktDepthL2 field 7 (price): 'abc' is not a number"},
        {payload({"13", "1", "1001", "0", "ARCA", "0", "1", "1.5", "3x", "1"}),
         "updateMktDepthL2 field 8 (size): '3x' is not a decimal number"},
        {payload({"13", "1", "1001", "0", "ARCA", "0", "1"}),
         "updateMktDepthL2 field 7 (price): missing, the message ends before it"},
        {std::string{"9\0"
                     "1\0"
                     "12",
                     6},
         "nextValidId field 2 (orderId): not terminated by a NUL byte"},
        {payload({"x"}), "TWS message field 0 (message id): 'x' is not a 32-bit integer"},
        {"", "TWS message field 0 (message id): missing, the message ends before it"},
        {payload({"10",  "4001", "AAPL",   "STK",  "",  "", "0", "",  "SMART", "USD",       "AAPL",
                  "NMS", "NMS",  "265598", "0.01", "",  "", "",  "1", "0",     "A",         "N",
                  "",    "T",    "C",      "C",    "U", "", "",  "",  "",      "2147483647"}),
         "contractData field 32 (secIdList tag): missing, the message ends before it"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto got = decode_message(c.bytes, 187);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), c.message);
    }
}

// ---- decimals and text ----

TEST(Decimal, ParsesExactlyAndGivesSaturatedShareCounts) {
    // The bounds that shares() stops at. A value such as 9.3e18 is above the largest 64-bit
    // integer, about 9.22e18, so it gives max instead of wrapping round.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();

    const struct {
        const char* text;
        // An empty field and the largest 32-bit, 64-bit and double values all mean "no value".
        // They parse without error but are unset, with an empty text and zero for both numbers.
        bool is_set;
        // The canonical text drops leading zeros and trailing decimal zeros and writes exponents
        // out: "007" becomes "7", "2.90" becomes "2.9" and "1.5E3" becomes "1500".
        const char* canonical;
        // Whole shares are cut towards zero, not rounded or floored: 1.5 gives 1 and -2.9 gives
        // -2.
        std::int64_t shares;
        double value;
    } cases[] = {
        {"300", true, "300", 300, 300.0},
        {"0.0001", true, "0.0001", 0, 0.0001},
        {"1.5", true, "1.5", 1, 1.5},
        {"-2.9", true, "-2.9", -2, -2.9},
        {"2.90", true, "2.9", 2, 2.9},
        {"007", true, "7", 7, 7.0},
        {"1.5E3", true, "1500", 1500, 1500.0},
        {"+25e-1", true, "2.5", 2, 2.5},
        {"0", true, "0", 0, 0.0},
        {"123456789012345678", true, "123456789012345678", 123456789012345678,
         123456789012345678.0},
        {"1e30", true, "1e30", max, 1e30},
        {"-1e30", true, "-1e30", min, -1e30},
        {"9.3e18", true, "9300000000000000000", max, 9.3e18},
        {"9223372036854775800", true, "9223372036854775800", 9223372036854775800,
         9223372036854775800.0},
        {"", false, "", 0, 0.0},
        {"2147483647", false, "", 0, 0.0},
        {"9223372036854775807", false, "", 0, 0.0},
        {"1.7976931348623157E308", false, "", 0, 0.0},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto d = Decimal::parse(c.text);
        ASSERT_TRUE(d.ok()) << d.error().message();
        EXPECT_EQ(d->is_set(), c.is_set);
        EXPECT_EQ(d->to_string(), c.canonical);
        EXPECT_EQ(d->shares(), c.shares);
        // Exact equality is intended: the conversion must give the same double as the compiler
        // does for the literal.
        EXPECT_EQ(d->to_double(), c.value);
    }
    // The whole text has to be a number, so a trailing space or an exponent without digits is
    // refused. The last entry has 19 significant digits and fails, while 18 pass above;
    // 9223372036854775800 also passes, as only 17 of its digits remain without the trailing zeros.
    for (const char* bad :
         {"-", ".", "1.2.3", "1e", "1e+", "abc", "nan", "1 ", "1234567890123456789"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Decimal::parse(bad).ok());
    }
}

// A lone surrogate has no UTF-8 form and becomes U+FFFD, the bytes EF BF BD, with the "!" after it
// kept. Sequences with too few digits or with non-hex digits are no escapes and pass through
// unchanged.
TEST(TwsText, UnicodeEscapesBecomeUtf8AndMalformedOnesStay) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"APPLE INC", "APPLE INC"},
        {"Soci\\u00e9t\\u00e9", "Soci\xC3\xA9t\xC3\xA9"},
        {"\\u20ac", "\xE2\x82\xAC"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        {"lone \\ud83d!", "lone \xEF\xBF\xBD!"},
        {"\\u12", "\\u12"},
        {"\\uZZZZ", "\\uZZZZ"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(unescape_unicode(c.in), c.out);
    }
}

}  // namespace
}  // namespace bookglass::tws
