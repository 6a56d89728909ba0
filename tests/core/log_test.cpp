/*
 * Checks that redact_url drops the api_key parameter and the user part of a URL while the rest
 * stays readable in the log.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

namespace bookglass {
namespace {

// The user part runs to the last @ before the path: stopping at the first one in u:p@ss@h would
// leave ss in the log. Without a scheme the text passes through unchanged.
TEST(RedactUrl, LeavesNoCredentialInALoggedUrl) {
    const struct {
        const char* name;
        const char* url;
        const char* logged;
    } cases[] = {
        {"plain", "ws://h:1/api/ws/l2", "ws://h:1/api/ws/l2"},
        {"only the key", "wss://h/l2?api_key=k", "wss://h/l2"},
        {"key among others", "ws://h:1/l2?a=1&api_key=k&b=2", "ws://h:1/l2?a=1&b=2"},
        {"fragment kept", "ws://h/l2?api_key=k#top", "ws://h/l2#top"},
        {"user and password", "ws://user:pass@h:1/l2", "ws://h:1/l2"},
        {"user only, no path", "quic://me@h:4433", "quic://h:4433"},
        {"at sign in the password", "wss://u:p@ss@h/l2?api_key=k", "wss://h/l2"},
        {"at sign after the host is no user", "ws://h/l2?q=a@b", "ws://h/l2?q=a@b"},
        {"no scheme", "user@h:1", "user@h:1"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log::redact_url(c.url), c.logged);
    }
}

}  // namespace
}  // namespace bookglass
