/*
 * Checks the splash, help, settings and symbol prompt overlays cell by cell at fixed screen sizes.
 * Each drawing test fills a buffer with red x cells, renders over it and reads text and style back
 * at absolute coordinates, so a change of box size, line order or label width moves the expected
 * numbers. The settings tests start from form_with, change single fields, and also cover how
 * secrets are masked and how a long value scrolls.
 */
#include "tui/overlays.hpp"

#include <string>

#include <gtest/gtest.h>

#include "render_support.hpp"

namespace bookglass::tui {
namespace {

using testing::column_of;
using testing::dump;
using testing::has_style;
using testing::row_of;
using testing::text_at;

const Style white{Color::White};
const Style yellow{Color::Yellow};
const Style cyan{Color::Cyan};
const Style gray{Color::Gray};
const Style dark_gray{Color::DarkGray};

// A screen full of main-screen text, so a test can see what an overlay cleared.
Buffer busy_screen(int width, int height) {
    Buffer buf{Rect{0, 0, width, height}};
    for (int y = 0; y < height; ++y) {
        // The settings form has letters x of its own, as in "next field", so its tests compare
        // whole stretches of text instead of searching for a leftover x. The splash has none
        // inside its box, so a search works there.
        buf.set_string(0, y, std::string(static_cast<std::size_t>(width), 'x'), Style{Color::Red},
                       width);
    }
    return buf;
}

TEST(Splash, SmallTerminalShowsTheTopOfTheBoxAtTheCorner) {
    // The full box is 44 x 21, so here it shrinks to the whole screen: the borders take columns 0
    // and 39 and rows 0 and 9, which leaves 38 x 8 inside.
    Buffer buf = busy_screen(40, 10);
    render_splash(buf.area(), "1.2.3 (abcdef12)", buf);
    EXPECT_EQ(text_at(buf, 0, 0, 11), "┌ vantrel ─");
    EXPECT_TRUE(has_style(buf, 0, " vantrel ", bold(Color::Cyan)));
    EXPECT_EQ(buf.at(39, 0).symbol, U'┐');
    EXPECT_EQ(buf.at(0, 9).symbol, U'└');
    EXPECT_EQ(buf.at(39, 9).symbol, U'┘');
    EXPECT_EQ(buf.at(0, 3).style, cyan);
    // The first eight lines, the rest cut by the bottom border.
    const char* const lines[] = {
        "",
        "       Bookglass",
        "          v1.2.3 (abcdef12)",
        "",
        "    /  s    Change symbol",
        "    +  =    Increase depth",
        "    -       Decrease depth",
        "    l       Toggle LULD bands",
    };
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        std::string expected = lines[i];
        // Padding to all 38 inner columns makes a leftover x to the right of a short line fail the
        // comparison. The lines are ASCII, so resize counts columns as well as bytes.
        expected.resize(38, ' ');
        EXPECT_EQ(text_at(buf, 1, 1 + i, 38), expected) << dump(buf);
    }
    // This is the ninth line, the first that does not fit into eight rows. The full-size test
    // finds it at row 18, which is the first inner row 10 plus 8.
    EXPECT_EQ(row_of(buf, "Toggle price chart"), -1);
    EXPECT_EQ(buf.line_text(9).find('x'), std::string::npos);
    EXPECT_TRUE(has_style(buf, 2, "Bookglass", bold(Color::Cyan)));
    EXPECT_TRUE(has_style(buf, 3, "v1.2.3 (abcdef12)", dark_gray));
    EXPECT_TRUE(has_style(buf, 5, "    /  s", cyan));
    EXPECT_TRUE(has_style(buf, 5, "    Change symbol", white));
}

TEST(Splash, FullBoxCentredWithKeyListAndBottomTitle) {
    Buffer buf = busy_screen(120, 40);
    render_splash(buf.area(), "1.2.3 (abcdef12)", buf);
    // 44 x 21 at column 38, row 9.
    EXPECT_EQ(buf.at(38, 9).symbol, U'┌');
    // The origin is (120 - 44) / 2 = 38 and (40 - 21) / 2 = 9, rounded down so that the odd row is
    // left below the box. The far corner is then 38 + 44 - 1 = 81 and 9 + 21 - 1 = 29.
    EXPECT_EQ(buf.at(81, 29).symbol, U'┘');
    EXPECT_EQ(buf.at(37, 9).symbol, U'x');
    // The bottom title sits flush right: its 11 columns fill 70 to 80, directly before the corner
    // at 81.
    EXPECT_EQ(text_at(buf, 70, 29, 12), " Bookglass ┘");
    EXPECT_TRUE(has_style(buf, 29, " Bookglass ", bold(Color::Cyan)));
    EXPECT_EQ(text_at(buf, 39, 18, 30), "    c       Toggle price chart");
    EXPECT_EQ(text_at(buf, 39, 19, 20), "  Esc  o    Settings");
    EXPECT_EQ(text_at(buf, 39, 21, 20), "    q       Quit    ");
    EXPECT_EQ(text_at(buf, 39, 23, 30), "      Press any key to start  ");
    EXPECT_TRUE(has_style(buf, 23, "Press any key to start", dark_gray));
    // Everything inside the box was cleared first.
    for (int y = 10; y < 29; ++y) {
        EXPECT_EQ(text_at(buf, 39, y, 42).find('x'), std::string::npos) << y;
    }
}

// The box is 36 x 23, from (100 - 36) / 2 = 32 and (40 - 23) / 2 = 8, with 34 inner columns from
// 33 to 66. A binding inserted into the list shifts the rows expected after it.
TEST(Help, CentredAtColumns32To67AndRows8To30) {
    Buffer buf = busy_screen(100, 40);
    render_help(buf.area(), buf);
    EXPECT_EQ(buf.at(32, 8).symbol, U'┌');
    EXPECT_EQ(buf.at(67, 8).symbol, U'┐');
    EXPECT_EQ(buf.at(32, 30).symbol, U'└');
    EXPECT_EQ(buf.at(67, 30).symbol, U'┘');
    EXPECT_EQ(buf.at(31, 8).symbol, U'x');
    EXPECT_EQ(buf.at(68, 30).symbol, U'x');
    EXPECT_EQ(text_at(buf, 32, 8, 15), "┌ Keybindings ─");
    EXPECT_TRUE(has_style(buf, 8, " Keybindings ", bold(Color::Cyan)));
    EXPECT_EQ(buf.at(32, 14).style, cyan);
    EXPECT_EQ(text_at(buf, 33, 10, 23), "  /  s    Change symbol");
    EXPECT_EQ(text_at(buf, 33, 13, 30), "  1-5     Depth 5/10/20/50/max");
    // The arrows and the sigma take several bytes but one cell each; the width of 32 counts cells,
    // as text_at does.
    EXPECT_EQ(text_at(buf, 33, 14, 32), "  ↑↓ jk   Ladder cursor, Σ depth");
    EXPECT_EQ(text_at(buf, 33, 15, 25), "  0       Hide the cursor");
    EXPECT_EQ(text_at(buf, 33, 18, 29), "  d       Toggle size changes");
    EXPECT_TRUE(has_style(buf, 18, "  d   ", cyan));
    EXPECT_EQ(text_at(buf, 33, 19, 29), "  m       Depth map / chart  ");
    EXPECT_EQ(text_at(buf, 33, 20, 26), "  [  ]    Map bucket -/+  ");
    EXPECT_TRUE(has_style(buf, 20, "  [  ]", cyan));
    EXPECT_EQ(text_at(buf, 33, 21, 25), "  r       Resync the book");
    EXPECT_EQ(text_at(buf, 33, 22, 16), "  Esc o    Setti");
    EXPECT_EQ(text_at(buf, 33, 23, 19), "  ?  h    This help");
    EXPECT_EQ(text_at(buf, 33, 24, 30), "  ^Z      Suspend (fg resumes)");
    EXPECT_TRUE(has_style(buf, 24, "  ^Z  ", cyan));
    EXPECT_EQ(text_at(buf, 33, 25, 12), "  q       Qu");
    // The spacer line is compared over the full inner width, so the screen text behind it must be
    // gone too.
    EXPECT_EQ(text_at(buf, 33, 26, 34), std::string(34, ' '));
    EXPECT_EQ(text_at(buf, 33, 27, 26), "    Press any key to close");
    EXPECT_TRUE(has_style(buf, 27, "Press any key to close", gray));
    EXPECT_TRUE(has_style(buf, 10, "  /  s", cyan));
    EXPECT_TRUE(has_style(buf, 10, "    Change symbol", white));
}

// The values stand in the order that indexes such as QuicUrl and ApiKey select. They all differ,
// so a value drawn on the wrong row is noticed.
SettingsMode form_with(std::size_t selected) {
    SettingsMode form;
    form.fields = {
        "quic", "wss://relay.example/ws", "quic.example:4433", "127.0.0.1", "4001", "sk-123456789"};
    form.selected_field = selected;
    return form;
}

TEST(SettingsForm, ThirdFieldSelectedIsTheOnlyYellowOneWithACursor) {
    Buffer buf = busy_screen(120, 40);
    render_settings(form_with(QuicUrl), buf.area(), buf);
    // 64 x 17 at column 28, row 11.
    EXPECT_EQ(text_at(buf, 28, 11, 12), "┌ Settings ─");
    EXPECT_TRUE(has_style(buf, 11, " Settings ", bold(Color::Yellow)));
    EXPECT_EQ(buf.at(91, 27).symbol, U'┘');
    EXPECT_EQ(buf.at(28, 14).style, yellow);

    const struct {
        int row;
        std::string text;
        bool is_selected;
    } fields[] = {
        {13, "  Protocol   quic", false},
        {14, "  Remote URL wss://relay.example/ws", false},
        {15, "  QUIC URL   quic.example:4433_", true},
        {17, "  IBKR Host  127.0.0.1", false},
        {18, "  IBKR Port  4001", false},
        {20, "  API Key    ************", false},
    };

    for (const auto& f : fields) {
        SCOPED_TRACE(f.text);
        // One column past the text is read as well: a blank there proves that an unselected field
        // has no cursor after its value. On the Protocol row it is the first of the two blanks
        // that lead the hint.
        EXPECT_EQ(text_at(buf, 29, f.row, static_cast<int>(f.text.size()) + 1), f.text + " ")
            << dump(buf);
        // Labels are padded to 13 columns, so values start at column 29 + 13 = 42. On the selected
        // row the value includes the underscore, which must be yellow too.
        const std::string value = f.text.substr(13);
        EXPECT_TRUE(has_style(buf, f.row, value, f.is_selected ? yellow : white));
        EXPECT_TRUE(has_style(buf, f.row, f.text.substr(0, 13), gray));
    }
    // The hint follows the value directly: 13 label columns and the four of "quic" put it at
    // column 46, so a longer value moves it.
    EXPECT_EQ(text_at(buf, 29 + 17, 13, 18), "  (ws/quic/direct)");
    EXPECT_TRUE(has_style(buf, 13, "  (ws/quic/direct)", dark_gray));
    EXPECT_EQ(text_at(buf, 29, 22, 45), "  Tab: next field   Enter: save   Esc: cancel");
    EXPECT_TRUE(has_style(buf, 22, "Tab: next field", dark_gray));
}

TEST(SettingsForm, ApiKeyIsOnlyEverShownAsOneAsteriskPerCharacter) {
    // The mask counts characters, not bytes: the multi-byte key is four bytes long but gives two
    // asterisks.
    const struct {
        const char* name;
        std::string key;
        std::size_t selected;
        std::string shown;
    } cases[] = {
        {"twelve characters", "sk-123456789", Protocol, "************"},
        {"selected gets the cursor", "abc", ApiKey, "***_"},
        {"multi-byte characters count once", "\xc3\xa9\xc3\xa9", Protocol, "**"},
        {"empty", "", Protocol, ""},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsMode form = form_with(c.selected);
        form.fields[ApiKey] = c.key;
        Buffer buf = busy_screen(120, 40);
        render_settings(form, buf.area(), buf);
        // Comparing all 62 inner columns catches an asterisk too many as well as one too few, and
        // for the empty key demands a blank row after the label.
        std::string expected = "  API Key    " + c.shown;
        expected.resize(62, ' ');
        EXPECT_EQ(text_at(buf, 29, 20, 62), expected);
        // Of these keys only the empty one is skipped: row_of finds an empty needle in the first
        // row, so it could not return -1.
        if (c.key.size() > 2) {
            EXPECT_EQ(row_of(buf, c.key), -1);
        }
    }
}

TEST(SettingsForm, KeysAndPasswordsInTheUrlFieldsAreMasked) {
    // A masked value keeps its length, so s3cret becomes six asterisks. A key ends at the next &,
    // a password lies between the colon after the user name and the @, and the rest of the URL
    // stays as it was.
    const struct {
        const char* name;
        const char* url;
        const char* shown;
    } cases[] = {
        {"no secret", "wss://relay.example/api/ws/l2", "wss://relay.example/api/ws/l2"},
        {"key", "wss://h/l2?api_key=s3cret", "wss://h/l2?api_key=******"},
        {"key among others", "ws://h:1/l2?a=1&api_key=k3y&b=2#f",
         "ws://h:1/l2?a=1&api_key=***&b=2#f"},
        {"password", "ws://me:pw@h:1/l2", "ws://me:**@h:1/l2"},
        {"user without password", "quic://me@h:4433", "quic://me@h:4433"},
        {"a name ending in api_key is no key", "ws://h/l2?my_api_key=x", "ws://h/l2?my_api_key=x"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(url_with_secrets_masked(c.url), c.shown);
    }

    // With Protocol selected, both URLs are drawn from their beginning, and they are short enough
    // to show whole.
    SettingsMode form = form_with(Protocol);
    form.fields[RemoteUrl] = "wss://h/l2?api_key=s3cret";
    form.fields[QuicUrl] = "quic://u:s3cret@h:4433";
    Buffer buf = busy_screen(120, 40);
    render_settings(form, buf.area(), buf);
    EXPECT_EQ(row_of(buf, "s3cret"), -1);
    // The masked forms must be found as well, since a field that was not drawn at all would also
    // hide the secret.
    EXPECT_NE(row_of(buf, "wss://h/l2?api_key=******"), -1);
    EXPECT_NE(row_of(buf, "quic://u:******@h:4433"), -1);
}

TEST(SettingsForm, TheSelectedFieldScrollsToShowTheEndBeingTyped) {
    // At 120 x 40 the texts start at column 42 and have 49 columns up to the border; the
    // Protocol field leaves 18 of them to its hint.
    const std::string url = "wss://relay.example.com/api/ws/l2/some/long/path?depth=full&x=1";
    // Thirty of these make 60 columns but 90 bytes, which is why the expected text below is cut at
    // 3 bytes per character.
    const std::string wide = [] {
        std::string text;
        for (int i = 0; i < 30; ++i) {
            text += "\xe6\x97\xa5";  // one two-column character
        }
        return text;
    }();

    // A selected value too long for its space gives one column to the ellipsis and one to the
    // cursor, which leaves 47 for its end. The masked key part takes 15 of them, so 32 remain for
    // the URL before it. Protocol has 49 - 18 = 31 columns, hence 29 letters. Of the wide
    // characters 23 fill 46 columns, and the odd one stays blank after the cursor.
    const struct {
        const char* name;
        std::size_t field;
        std::string text;
        std::size_t selected;
        std::string shown;  // the 49 columns after the label
    } cases[] = {
        {"fits with its cursor", RemoteUrl, std::string(48, 'a'), RemoteUrl,
         std::string(48, 'a') + "_"},
        {"one column more", RemoteUrl, std::string(48, 'a') + "b", RemoteUrl,
         "\u2026" + std::string(46, 'a') + "b_"},
        {"long URL", QuicUrl, url, QuicUrl, "\u2026" + url.substr(url.size() - 47) + "_"},
        {"key in a long URL stays masked", RemoteUrl, url + "&api_key=s3cret", RemoteUrl,
         "\u2026" + url.substr(url.size() - 32) + "&api_key=******_"},
        {"API key", ApiKey, std::string(60, 'k'), ApiKey, "\u2026" + std::string(47, '*') + "_"},
        {"protocol keeps its hint", Protocol, std::string(40, 'p'), Protocol,
         "\u2026" + std::string(29, 'p') + "_  (ws/quic/direct)"},
        {"wide characters are never cut in half", IbkrHost, wide, IbkrHost,
         "\u2026" + wide.substr(wide.size() - 23 * 3) + "_ "},
        {"a field not selected shows its beginning", RemoteUrl, url, Protocol, url.substr(0, 49)},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsMode form = form_with(c.selected);
        form.fields[c.field] = c.text;
        Buffer buf = busy_screen(120, 40);
        render_settings(form, buf.area(), buf);
        const int row = row_of(buf, settings_form[c.field].label);
        // This has to end the test on failure, because the row is used as a coordinate below.
        ASSERT_NE(row, -1) << dump(buf);
        EXPECT_EQ(text_at(buf, 42, row, 49), c.shown) << dump(buf);
        // Column 42 + 49 = 91 is the border, which a value one column too long would overwrite.
        EXPECT_EQ(buf.at(91, row).symbol, U'\u2502');
        EXPECT_EQ(row_of(buf, "s3cret"), -1);
    }
}

TEST(SymbolPrompt, ShowsTheTypedTextWithCursorAndTrailingSpace) {
    Buffer buf = busy_screen(120, 40);
    render_symbol_input("ABC", buf.area(), buf);
    // 34 x 3 at column 43, row 18.
    EXPECT_EQ(text_at(buf, 43, 18, 17), "┌ Change Symbol ─");
    EXPECT_TRUE(has_style(buf, 18, " Change Symbol ", bold(Color::Yellow)));
    // The 34 columns are a border, 14 of prompt text, 18 blanks and the other border.
    EXPECT_EQ(text_at(buf, 43, 19, 34), "│ Symbol: ABC_ " + std::string(18, ' ') + "│");
    EXPECT_TRUE(has_style(buf, 19, " Symbol: ABC_ ", white));
    EXPECT_EQ(buf.at(43, 19).style, yellow);
    EXPECT_EQ(buf.at(42, 19).symbol, U'x');
}

TEST(Overlays, NormalModeDrawsNone) {
    Buffer buf = busy_screen(80, 24);
    const Buffer before = buf;
    render_overlay(NormalMode{}, buf.area(), "v", buf);
    EXPECT_TRUE(buf == before);
    // Drawing the help afterwards shows that the comparison does notice an overlay, so the
    // equality above means something.
    render_overlay(HelpMode{}, buf.area(), "v", buf);
    EXPECT_FALSE(buf == before);
}

}  // namespace
}  // namespace bookglass::tui
