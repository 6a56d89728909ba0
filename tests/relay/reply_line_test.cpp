// The relay's answer to the authentication line: JSON answers by their meaning, plain text by
// the quoted "ok" it holds.
#include "relay/reply_line.hpp"

#include <gtest/gtest.h>

namespace bookglass::relay {
namespace {

TEST(AuthReply, JsonByItsMeaningPlainTextByTheQuotedOk) {
    const struct {
        const char* reply;
        bool accepted;
    } cases[] = {
        {R"({"status":"ok"})", true},
        {R"({"status": "ok", "user": "x"})", true},
        {R"({"ok":true})", true},
        {R"({"status":"error","message":"ok"})", false},
        {R"({"status":"error","detail":"\"ok\""})", false},
        {R"({"ok":"true"})", false},
        {R"({"ok":false,"status":"okay"})", false},
        {R"({"status":"OK"})", false},
        {R"(["ok"])", false},
        {R"("ok")", false},
        {R"(auth "ok" user=x)", true},
        {"OK", false},
        {"", false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(auth_accepted(c.reply), c.accepted);
    }
}

}  // namespace
}  // namespace bookglass::relay
