// The client WebSocket against a scripted server on loopback that writes raw bytes: frames that
// arrive with the handshake answer, fragmented messages with a ping in between, large messages,
// protocol errors, declined upgrades and both closing handshakes.
#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <gtest/gtest.h>

#include "net/ws_connect.hpp"
#include "net/ws_frame.hpp"

namespace bookglass::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// An unmasked server frame; `b0` carries FIN, RSV and the opcode.
std::string frame(int b0, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(b0));
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
        }
    }
    return out + payload;
}

struct ClientFrame {
    int opcode = -1;
    bool masked = false;
    std::string payload;
};

// A server on 127.0.0.1 that answers one connection's handshake with `answer(key)` and then
// records what the client sends until it closes or `after_answer` returns.
class ScriptedServer {
public:
    using Answer = std::function<std::string(const std::string& accept)>;

    explicit ScriptedServer(Answer answer) : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        thread_ = std::thread([this, answer = std::move(answer)] { serve(answer); });
    }

    ~ScriptedServer() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    WsUrl url() const {
        return WsUrl{.host = "127.0.0.1",
                     .port = std::to_string(acceptor_.local_endpoint().port()),
                     .target = "/l2"};
    }

    // Frames the client sent, complete once it closed its side or went quiet for `quiet`.
    std::vector<ClientFrame> client_frames() {
        if (thread_.joinable()) {
            thread_.join();
        }
        return frames_;
    }

    void stay_silent_after_close() { silent_ = true; }

    void answer_close() { answer_close_ = true; }

private:
    void serve(const Answer& answer) {
        boost::system::error_code ec;
        tcp::socket socket{io_};
        acceptor_.accept(socket, ec);
        if (ec) {
            return;
        }
        std::string request;
        asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
        if (ec) {
            return;
        }
        std::string key;
        const std::string name = "Sec-WebSocket-Key: ";
        if (const auto at = request.find(name); at != std::string::npos) {
            key = request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
        }
        asio::write(socket, asio::buffer(answer(ws::websocket_accept(key))), ec);
        // The rest of `request` beyond the header would be client frames; a client sends none
        // before the answer.
        for (;;) {
            std::array<std::uint8_t, 2> h{};
            asio::read(socket, asio::buffer(h), ec);
            if (ec) {
                return;
            }
            ClientFrame f;
            f.opcode = h[0] & 0x0F;
            f.masked = (h[1] & 0x80) != 0;
            std::uint64_t n = h[1] & 0x7F;
            if (n == 126) {
                std::array<std::uint8_t, 2> ext{};
                asio::read(socket, asio::buffer(ext), ec);
                n = (ext[0] << 8) | ext[1];
            }
            std::array<std::uint8_t, 4> mask{};
            if (f.masked) {
                asio::read(socket, asio::buffer(mask), ec);
            }
            f.payload.resize(n);
            asio::read(socket, asio::buffer(f.payload), ec);
            if (ec) {
                return;
            }
            for (std::size_t i = 0; i < n; ++i) {
                f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
            }
            frames_.push_back(f);
            if (f.opcode == 0x8) {
                if (answer_close_) {
                    asio::write(socket, asio::buffer(frame(0x88, "")), ec);
                }
                if (silent_) {
                    std::this_thread::sleep_for(2s);
                }
                return;
            }
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::vector<ClientFrame> frames_;
    bool silent_ = false;
    bool answer_close_ = false;
};

std::string upgrade(const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: "
           + accept + "\r\n\r\n";
}

struct Message {
    WsReadKind kind;
    std::string data;
    std::string error;
};

// Connects, reads `count` messages (stopping early at Closed or Error), then closes when asked.
struct Session {
    std::string connect_error;
    std::vector<Message> messages;
};

Session run_client(const WsUrl& url,
                   std::size_t count,
                   bool close_at_end,
                   std::chrono::milliseconds answer_wait = 1000ms) {
    asio::io_context io;
    auto body = [&]() -> asio::awaitable<Session> {
        Session s;
        auto opened = co_await ws_connect(url, WsConnectOptions{.handshake_timeout = 5s});
        if (!opened) {
            s.connect_error = opened.error().report();
            co_return s;
        }
        auto& conn = **opened;
        for (std::size_t i = 0; i < count; ++i) {
            boost::beast::flat_buffer buffer;
            auto got = co_await conn.read(buffer);
            s.messages.push_back(Message{got.kind, boost::beast::buffers_to_string(buffer.data()),
                                         got.kind == WsReadKind::Error ? got.error.message() : ""});
            if (got.kind == WsReadKind::Closed || got.kind == WsReadKind::Error) {
                break;
            }
        }
        if (close_at_end) {
            co_await conn.close(answer_wait);
        }
        co_return s;
    };
    auto done = asio::co_spawn(io, body(), asio::use_future);
    io.run();
    return done.get();
}

TEST(WsConnection, HandsOutFramesThatArriveWithTheHandshakeAnswer) {
    const std::string big(70000, 'x');
    ScriptedServer server{[&](const std::string& accept) {
        return upgrade(accept) + frame(0x82, "abc") + frame(0x01, "he") + frame(0x89, "p1")
               + frame(0x00, "ll") + frame(0x80, "o") + frame(0x82, big)
               + frame(0x88, std::string{"\x03\xe8", 2});
    }};
    const auto s = run_client(server.url(), 10, false);
    ASSERT_EQ(s.connect_error, "");
    ASSERT_EQ(s.messages.size(), 4u);
    EXPECT_EQ(s.messages[0].kind, WsReadKind::Binary);
    EXPECT_EQ(s.messages[0].data, "abc");
    EXPECT_EQ(s.messages[1].kind, WsReadKind::Text);
    EXPECT_EQ(s.messages[1].data, "hello");
    EXPECT_EQ(s.messages[2].kind, WsReadKind::Binary);
    EXPECT_EQ(s.messages[2].data, big);
    EXPECT_EQ(s.messages[3].kind, WsReadKind::Closed);

    const auto sent = server.client_frames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].opcode, 0xA);  // the ping answered with its payload
    EXPECT_EQ(sent[0].payload, "p1");
    EXPECT_EQ(sent[1].opcode, 0x8);  // the server's close answered, its code echoed
    EXPECT_EQ(sent[1].payload, std::string("\x03\xe8", 2));
    for (const auto& f : sent) {
        EXPECT_TRUE(f.masked);
    }
}

TEST(WsConnection, ProtocolErrorsFailTheRead) {
    const struct {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"masked frame", std::string{"\x82\x81\x01\x02\x03\x04\x05", 7}, "masked frame"},
        {"reserved bit", frame(0xC2, "a"), "reserved bits"},
        {"unknown opcode", frame(0x83, "a"), "unknown WebSocket opcode"},
        {"text not UTF-8", frame(0x81, "\xff\xfe"), "not valid UTF-8"},
        {"fragmented text not UTF-8", frame(0x01, "\xc3") + frame(0x80, "("), "not valid UTF-8"},
        {"stray continuation", frame(0x80, "a"), "continuation frame without a message"},
        {"message inside a message", frame(0x02, "a") + frame(0x82, "b"),
         "new message inside a fragmented one"},
        {"fragmented ping", frame(0x09, ""), "control frame"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server{[&](const std::string& accept) {
            return upgrade(accept) + c.bytes;
        }};
        const auto s = run_client(server.url(), 3, false);
        ASSERT_EQ(s.connect_error, "");
        ASSERT_EQ(s.messages.size(), 1u);
        EXPECT_EQ(s.messages[0].kind, WsReadKind::Error);
        EXPECT_NE(s.messages[0].error.find(c.error), std::string::npos) << s.messages[0].error;
    }
}

TEST(WsConnection, RefusesAnAnswerThatIsNotAnUpgrade) {
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> answer;
        const char* error;
    } cases[] = {
        {"declined",
         [](const std::string&) {
             return std::string{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"};
         },
         "declined by the remote peer (HTTP 401)"},
        {"wrong accept key", [](const std::string&) { return upgrade("bm90IHRoZSBrZXk="); },
         "not a valid WebSocket upgrade"},
        {"no upgrade header",
         [](const std::string& accept) {
             return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: "
                    + accept + "\r\n\r\n";
         },
         "not a valid WebSocket upgrade"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server{c.answer};
        const auto s = run_client(server.url(), 1, false);
        EXPECT_NE(s.connect_error.find("WebSocket handshake with 127.0.0.1:"), std::string::npos)
            << s.connect_error;
        EXPECT_NE(s.connect_error.find(c.error), std::string::npos) << s.connect_error;
    }
}

TEST(WsConnection, CloseSendsAnEmptyCloseFrameAndTakesTheAnswer) {
    ScriptedServer server{[](const std::string& accept) {
        return upgrade(accept);
    }};
    server.answer_close();
    const auto s = run_client(server.url(), 0, true);
    ASSERT_EQ(s.connect_error, "");
    const auto sent = server.client_frames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode, 0x8);
    EXPECT_TRUE(sent[0].masked);
    EXPECT_EQ(sent[0].payload, "");
}

TEST(WsConnection, CloseGivesUpOnAPeerThatNeverAnswers) {
    ScriptedServer server{[](const std::string& accept) {
        return upgrade(accept);
    }};
    server.stay_silent_after_close();
    // run_client returning at all is the check: without the bound it would wait for the peer,
    // which holds the connection open for two seconds after the close frame and then drops it.
    const auto started = std::chrono::steady_clock::now();
    const auto s = run_client(server.url(), 0, true, 100ms);
    ASSERT_EQ(s.connect_error, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1900ms)
        << "close waited for the peer instead of its own bound";
    EXPECT_EQ(server.client_frames().size(), 1u);
}

// After a read, what the same socket read brought is taken without waiting: messages in a row
// by try_read(), until something read() must handle (a ping between fragments, a close) or the
// bytes run out. Nothing is lost or reordered on the way, and the ping is still answered.
TEST(WsConnection, TryReadHandsOutWhatIsBufferedAndLeavesTheRestToRead) {
    const std::string big(70000, 'x');
    ScriptedServer server{[&](const std::string& accept) {
        return upgrade(accept) + frame(0x82, "a") + frame(0x82, "b") + frame(0x81, "c")
               + frame(0x01, "he") + frame(0x89, "p1") + frame(0x00, "ll") + frame(0x80, "o")
               + frame(0x82, big) + frame(0x88, std::string{"\x03\xe8", 2});
    }};
    asio::io_context io;

    struct Got {
        WsReadKind kind;
        std::string data;
        bool waited;  // by read(), not try_read()
    };

    auto body = [&]() -> asio::awaitable<std::vector<Got>> {
        std::vector<Got> out;
        auto opened = co_await ws_connect(server.url(), WsConnectOptions{.handshake_timeout = 5s});
        EXPECT_TRUE(opened.ok());
        if (!opened) {
            co_return out;
        }
        auto& conn = **opened;
        boost::beast::flat_buffer buffer;
        while (out.empty() || out.back().kind != WsReadKind::Closed) {
            buffer.clear();
            const auto read = co_await conn.read(buffer);
            out.push_back(Got{read.kind, boost::beast::buffers_to_string(buffer.data()), true});
            if (read.kind != WsReadKind::Text && read.kind != WsReadKind::Binary) {
                break;
            }
            buffer.clear();
            while (const auto next = conn.try_read(buffer)) {
                out.push_back(Got{*next, boost::beast::buffers_to_string(buffer.data()), false});
                buffer.clear();
            }
        }
        co_return out;
    };
    auto done = asio::co_spawn(io, body(), asio::use_future);
    io.run();
    const auto got = done.get();
    ASSERT_EQ(got.size(), 6u);
    const std::vector<std::pair<WsReadKind, std::string>> expected = {
        {WsReadKind::Binary, "a"},   {WsReadKind::Binary, "b"}, {WsReadKind::Text, "c"},
        {WsReadKind::Text, "hello"}, {WsReadKind::Binary, big}, {WsReadKind::Closed, ""}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].kind, expected[i].first);
        EXPECT_EQ(got[i].data, expected[i].second);
    }
    // One write of a few bytes arrives whole on loopback: the two after "a" need no wait, and
    // the ping inside "hello" is left to read(), which answers it.
    EXPECT_TRUE(got[0].waited);
    EXPECT_FALSE(got[1].waited);
    EXPECT_FALSE(got[2].waited);
    EXPECT_TRUE(got[3].waited);
    const auto sent = server.client_frames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].opcode, 0xA);
    EXPECT_EQ(sent[0].payload, "p1");
    EXPECT_EQ(sent[1].opcode, 0x8);
}

// How a stop reaches a reader: a pending read returns Interrupted at once, a message already
// buffered is not handed out first, and the connection stays usable (the message is still
// there for a later read, and close() works).
TEST(WsConnection, InterruptEndsAPendingReadAndLeavesTheConnectionUsable) {
    ScriptedServer server{[](const std::string& accept) {
        return upgrade(accept) + frame(0x82, "a") + frame(0x82, "b");
    }};
    server.answer_close();
    asio::io_context io;
    auto body = [&]() -> asio::awaitable<std::vector<Message>> {
        std::vector<Message> out;
        auto opened = co_await ws_connect(server.url(), WsConnectOptions{.handshake_timeout = 5s});
        EXPECT_TRUE(opened.ok());
        if (!opened) {
            co_return out;
        }
        auto& conn = **opened;
        auto read_one = [&]() -> asio::awaitable<void> {
            boost::beast::flat_buffer buffer;
            auto got = co_await conn.read(buffer);
            out.push_back(Message{got.kind, boost::beast::buffers_to_string(buffer.data()), ""});
        };
        co_await read_one();  // "a"; "b" stays buffered
        conn.interrupt();
        co_await read_one();  // interrupted before "b"
        co_await read_one();  // "b"
        // Nothing more comes: the read waits on the socket until interrupted from elsewhere.
        asio::steady_timer later{io, 50ms};
        later.async_wait([&conn](boost::system::error_code) { conn.interrupt(); });
        co_await read_one();
        co_await conn.close();
        co_return out;
    };
    auto done = asio::co_spawn(io, body(), asio::use_future);
    io.run();
    const auto messages = done.get();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].kind, WsReadKind::Binary);
    EXPECT_EQ(messages[0].data, "a");
    EXPECT_EQ(messages[1].kind, WsReadKind::Interrupted);
    EXPECT_EQ(messages[1].data, "");
    EXPECT_EQ(messages[2].kind, WsReadKind::Binary);
    EXPECT_EQ(messages[2].data, "b");
    EXPECT_EQ(messages[3].kind, WsReadKind::Interrupted);
    const auto sent = server.client_frames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode, 0x8);
}

}  // namespace
}  // namespace bookglass::net
