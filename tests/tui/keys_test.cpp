/*
 * Feeds hand-made keys to handle_key and checks everything a key can do: replace the mode, write
 * the depth and flags in the shared cells, move the ladder cursor, call a hook in the state, or
 * return an action for the caller to carry out. Tables cover the single keys, and longer sequences
 * cover what builds up, such as typed text, cursor moves and the settings form. The mode is passed
 * by reference and carries the text being typed, so a sequence has to keep using the same mode and
 * state. No terminal is involved. The cursor's own clamping and the suspend key are tested
 * directly, without going through handle_key.
 */
#include "tui/keys.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/market.hpp"

namespace bookglass::tui {
namespace {

// These are the positions of the alternatives in the Mode variant, compared with mode.index()
// below. They have to follow the order in which the variant lists its modes; reordering it without
// changing these makes the tables check the wrong mode.
constexpr std::size_t splash = 0;
constexpr std::size_t normal = 1;
constexpr std::size_t help = 2;
constexpr std::size_t symbol_input = 3;
constexpr std::size_t settings = 4;

const Key enter = Key::special(KeyKind::Enter);
const Key esc = Key::special(KeyKind::Esc);
const Key tab = Key::special(KeyKind::Tab);
// Unlike Tab, this key is built with its Shift modifier set, so the form has to accept it with the
// modifier present.
const Key back_tab = Key::special(KeyKind::BackTab, Shift);
const Key backspace = Key::special(KeyKind::Backspace);

Key ch(char32_t c, std::uint8_t modifiers = NoModifier) {
    return Key::character(c, modifiers);
}

// The expected action for every quitting key. Its text is empty, and the comparison covers the
// text as well as the kind.
const TuiAction quit{TuiAction::Kind::Quit, {}};

// A state with fresh cells; saving records every edit it is handed.
struct Harness {
    TuiState state;
    std::vector<SettingsEdit> saved;

    // The defaults leave room to move the depth both ways: 5 can go down to 1 and up to the
    // maximum of 10. The chart and the bands start off, so a toggle shows as true.
    explicit Harness(std::size_t depth = 5, std::size_t max_depth = 10) {
        state.cells = MarketCells::create("TEST", depth, false, false, make_flag(true));
        state.max_depth = max_depth;
        // Every connection text is different, so a form that puts one into the wrong field, or an
        // edit that swaps two, fails a comparison.
        state.protocol = "quic";
        state.remote = "wss://relay.example/ws";
        state.quic_url = "relay.example:4433";
        state.host = "127.0.0.1";
        state.port = 4001;
        state.api_key = "secret";
        // The hook captures this, so a Harness must stay where it was built. A copy's hook would
        // still append to the saved list of the original.
        state.save_settings = [this](const SettingsEdit& edit) {
            saved.push_back(edit);
        };
    }

    // Read from the shared cell and not from a remembered value, so the tests see what a drawing
    // thread would see.
    std::size_t depth() const { return state.cells.display_depth->load(); }

    bool chart() const { return state.cells.chart_enabled_flag->load(); }

    bool luld() const { return state.cells.luld_enabled_flag->load(); }
};

// Builds each mode empty, as if just entered. The normal index has no case of its own: it falls to
// the default, as would any number outside the five. A settings mode made here is not filled from
// the state, unlike one from open_settings.
Mode mode_at(std::size_t index) {
    switch (index) {
        case splash:
            return SplashMode{};
        case help:
            return HelpMode{};
        case symbol_input:
            return SymbolInputMode{};
        case settings:
            return SettingsMode{};
        default:
            return NormalMode{};
    }
}

TEST(HandleKey, EveryModeAndKeyAsTheTableSays) {
    // mode and next_mode use the indexes above, and an empty action means that the key asks
    // nothing of the caller. Each row also states the depth and both toggles afterwards, so a key
    // that is text or only closes an overlay is shown to have no side effect on the main screen.
    const struct {
        const char* name;
        std::size_t mode;
        Key key;
        std::size_t depth_before;
        std::size_t next_mode;
        std::optional<TuiAction> action;
        std::size_t depth_after;
        bool chart_after;
        bool luld_after;
    } cases[] = {
        {"plus deepens", normal, ch('+'), 5, normal, {}, 6, false, false},
        {"equals deepens", normal, ch('='), 5, normal, {}, 6, false, false},
        {"plus stops at max depth", normal, ch('+'), 10, normal, {}, 10, false, false},
        {"minus shallows", normal, ch('-'), 5, normal, {}, 4, false, false},
        {"minus stops at one", normal, ch('-'), 1, normal, {}, 1, false, false},
        {"slash opens the prompt", normal, ch('/'), 5, symbol_input, {}, 5, false, false},
        {"s opens the prompt", normal, ch('s'), 5, symbol_input, {}, 5, false, false},
        {"question mark opens help", normal, ch('?'), 5, help, {}, 5, false, false},
        {"h opens help", normal, ch('h'), 5, help, {}, 5, false, false},
        {"ctrl+c quits", normal, ch('c', Control), 5, normal, quit, 5, false, false},
        {"ctrl+shift+c does nothing",
         normal,
         ch('c', Control | Shift),
         5,
         normal,
         {},
         5,
         false,
         false},
        {"ctrl+alt+c does nothing", normal, ch('c', Control | Alt), 5, normal, {}, 5, false, false},
        {"c toggles the chart", normal, ch('c'), 5, normal, {}, 5, true, false},
        {"alt+c toggles the chart", normal, ch('c', Alt), 5, normal, {}, 5, true, false},
        {"upper-case C does nothing", normal, ch('C'), 5, normal, {}, 5, false, false},
        {"l toggles luld", normal, ch('l'), 5, normal, {}, 5, false, true},
        {"ctrl+l toggles luld", normal, ch('l', Control), 5, normal, {}, 5, false, true},
        {"o opens settings", normal, ch('o'), 5, settings, {}, 5, false, false},
        {"esc opens settings", normal, esc, 5, settings, {}, 5, false, false},
        {"q quits", normal, ch('q'), 5, normal, quit, 5, false, false},
        {"alt+q quits", normal, ch('q', Alt), 5, normal, quit, 5, false, false},
        {"ctrl+q does nothing", normal, ch('q', Control), 5, normal, {}, 5, false, false},
        {"upper-case Q does nothing", normal, ch('Q'), 5, normal, {}, 5, false, false},
        {"1 sets depth 5", normal, ch('1'), 8, normal, {}, 5, false, false},
        {"2 sets depth 10", normal, ch('2'), 5, normal, {}, 10, false, false},
        {"3 caps depth 20 at max depth", normal, ch('3'), 5, normal, {}, 10, false, false},
        {"5 sets max depth", normal, ch('5'), 5, normal, {}, 10, false, false},
        {"6 does nothing", normal, ch('6'), 5, normal, {}, 5, false, false},
        {"other character does nothing", normal, ch('x'), 5, normal, {}, 5, false, false},
        {"enter does nothing", normal, enter, 5, normal, {}, 5, false, false},
        {"tab does nothing", normal, tab, 5, normal, {}, 5, false, false},
        {"splash: q only closes it", splash, ch('q'), 5, normal, {}, 5, false, false},
        {"splash: ctrl+c quits", splash, ch('c', Control), 5, splash, quit, 5, false, false},
        {"help: ctrl+c quits", help, ch('c', Control), 5, help, quit, 5, false, false},
        {"prompt: ctrl+c quits", symbol_input, ch('c', Control), 5, symbol_input, quit, 5, false,
         false},
        {"settings: ctrl+c quits", settings, ch('c', Control), 5, settings, quit, 5, false, false},
        {"prompt: ctrl+a is not text",
         symbol_input,
         ch('a', Control),
         5,
         symbol_input,
         {},
         5,
         false,
         false},
        {"splash: plus only closes it", splash, ch('+'), 5, normal, {}, 5, false, false},
        {"splash: esc closes it", splash, esc, 5, normal, {}, 5, false, false},
        {"help: c only closes it", help, ch('c'), 5, normal, {}, 5, false, false},
        {"help: enter closes it", help, enter, 5, normal, {}, 5, false, false},
        {"prompt: esc cancels", symbol_input, esc, 5, normal, {}, 5, false, false},
        {"prompt: empty enter returns", symbol_input, enter, 5, normal, {}, 5, false, false},
        {"prompt: q is text", symbol_input, ch('q'), 5, symbol_input, {}, 5, false, false},
        {"prompt: minus is text", symbol_input, ch('-'), 5, symbol_input, {}, 5, false, false},
        {"prompt: 3 is text", symbol_input, ch('3'), 5, symbol_input, {}, 5, false, false},
        {"settings: 1 is text", settings, ch('1'), 5, settings, {}, 5, false, false},
        {"help: 2 only closes it", help, ch('2'), 5, normal, {}, 5, false, false},
        {"settings: esc cancels", settings, esc, 5, normal, {}, 5, false, false},
        {"settings: q is text", settings, ch('q'), 5, settings, {}, 5, false, false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state per row, with the maximum depth left at 10. That is why preset 3, which
        // stands for 20, ends at 10, and why the row for preset 1 starts at 8: from the usual 5 it
        // would show no change.
        Harness h{c.depth_before};
        Mode mode = mode_at(c.mode);
        const auto action = handle_key(mode, c.key, h.state);
        // Only the kind of mode is compared here. What was typed into a prompt is checked by the
        // tests further down.
        EXPECT_EQ(mode.index(), c.next_mode);
        EXPECT_EQ(action, c.action);
        EXPECT_EQ(h.depth(), c.depth_after);
        EXPECT_EQ(h.chart(), c.chart_after);
        EXPECT_EQ(h.luld(), c.luld_after);
        // No key in the table may save settings; only Enter in the settings form does that.
        EXPECT_TRUE(h.saved.empty());
    }
}

TEST(HandleKey, PresetsReachFiftyAndTheMaximumWhenAllowed) {
    // A maximum of 60 lets the presets for 20 and 50 through uncapped, and gives preset 5, the
    // maximum itself, a value that no other preset has.
    Harness h{5, 60};
    Mode mode = NormalMode{};
    // Preset 2 comes last on purpose: it leaves the depth at 10, from which the plus key below
    // must reach 11.
    const std::pair<char32_t, std::size_t> presets[] = {
        {U'3', 20}, {U'4', 50}, {U'5', 60}, {U'1', 5}, {U'2', 10}};
    for (const auto& [key, depth] : presets) {
        handle_key(mode, ch(key), h.state);
        // Narrowed to char so that a failure prints the digit of the key; all the keys here are
        // ASCII.
        EXPECT_EQ(h.depth(), depth) << static_cast<char>(key);
    }
    // The usual keys go on from a preset.
    handle_key(mode, ch('+'), h.state);
    EXPECT_EQ(h.depth(), 11u);
}

TEST(LadderCursor, ShowsOnTheInsideMovesOneRowStopsAtTheLastAndZeroHidesIt) {
    const Key up = Key::special(KeyKind::Up);
    const Key down = Key::special(KeyKind::Down);

    // The steps build on each other. Down brings the hidden cursor to row 0, then moves it to 1; j
    // takes it to 2 and a second j stops there. Going up ends at 0 in the same way. After a 0 has
    // hidden it, up and k also bring it back on row 0, not on the row it had before.
    const struct {
        Key key;
        std::optional<std::size_t> row;
    } steps[] = {
        {down, 0},    {down, 1},
        {ch('j'), 2}, {ch('j'), 2},
        {up, 1},      {ch('k'), 0},
        {ch('k'), 0}, {ch('0'), std::nullopt},
        {up, 0},      {ch('0'), std::nullopt},
        {ch('k'), 0},
    };

    Harness h;
    // No frame is drawn here, so the number of rows is set by hand. With three rows the last one
    // the cursor may reach is 2.
    h.state.cursor.rows_shown = 3;
    Mode mode = NormalMode{};
    // One state and one mode go through all the steps, and the mode must stay normal: moving the
    // cursor is not a mode of its own.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        handle_key(mode, steps[i].key, h.state);
        EXPECT_EQ(h.state.cursor.row, steps[i].row) << "step " << i;
        EXPECT_TRUE(std::holds_alternative<NormalMode>(mode));
    }
    // In the prompt j and k are text and the arrows do nothing to the cursor.
    Mode prompt = SymbolInputMode{};
    // The last step above left the cursor on row 0. In the prompt, down is ignored, j is typed as
    // J, and 0 becomes text instead of hiding the cursor, so the row is still 0 and the text is
    // J0.
    for (const Key& key : {down, ch('j'), ch('0')}) {
        handle_key(prompt, key, h.state);
    }
    EXPECT_EQ(h.state.cursor.row, 0u);
    EXPECT_EQ(std::get<SymbolInputMode>(prompt).text, "J0");
}

TEST(LadderCursor, StaysOnARowThatExistsWhenTheLadderShrinks) {
    LadderCursor cursor;
    cursor.fit(5);
    cursor.fit(2);
    EXPECT_FALSE(cursor.row.has_value());  // hidden stays hidden
    cursor.rows_shown = 5;
    // The last of five rows. Fitting to two rows pulls it back to 1, the new last row. Fitting to
    // zero leaves it alone, as there is no row to clamp to, and growing to six does not return it
    // to 4: the old position is not remembered.
    cursor.row = 4;
    cursor.fit(2);
    EXPECT_EQ(cursor.row, 1u);
    cursor.fit(0);  // an empty ladder keeps the row for when levels come back
    EXPECT_EQ(cursor.row, 1u);
    cursor.fit(6);
    EXPECT_EQ(cursor.row, 1u);
}

// The big table starts every row with both toggles off, so it only shows them going on. This
// covers the way back, with the two keys interleaved.
TEST(HandleKey, TogglesTwiceComeBack) {
    Harness h;
    Mode mode = NormalMode{};
    handle_key(mode, ch('c'), h.state);
    handle_key(mode, ch('l'), h.state);
    handle_key(mode, ch('c'), h.state);
    handle_key(mode, ch('l'), h.state);
    EXPECT_FALSE(h.chart());
    EXPECT_FALSE(h.luld());
}

TEST(HandleKey, RAsksTheFeedForAFreshBookOnlyOnTheMainScreen) {
    Harness h;
    int asked = 0;
    // The request goes through a hook in the state and not through a returned action, so the count
    // shows whether the feed was asked.
    h.state.request_resync = [&asked] {
        ++asked;
    };
    Mode mode = NormalMode{};
    EXPECT_FALSE(handle_key(mode, ch('r'), h.state).has_value());
    EXPECT_TRUE(std::holds_alternative<NormalMode>(mode));
    handle_key(mode, ch('r', Control), h.state);
    // Still one after two presses: the plain r asked, and the one with Control did not.
    EXPECT_EQ(asked, 1);
    Mode help = HelpMode{};
    handle_key(help, ch('r'), h.state);  // closes the help, asks nothing
    EXPECT_EQ(asked, 1);
    // A runner without a feed to ask (none installed) ignores the key.
    h.state.request_resync = nullptr;
    handle_key(mode, ch('r'), h.state);
    EXPECT_EQ(asked, 1);
}

TEST(HandleKey, DTogglesTheChangeColumnOnlyOnTheMainScreen) {
    // prompt_after is compared only when the row ends in the symbol prompt; elsewhere it is just a
    // filler. In the prompt the same key must arrive as text, upper-cased to D.
    const struct {
        const char* name;
        std::size_t mode;
        Key key;
        std::size_t next_mode;
        bool changes_after;
        std::string prompt_after;
    } cases[] = {
        {"d toggles the change column", normal, ch('d'), normal, true, ""},
        {"alt+d toggles it", normal, ch('d', Alt), normal, true, ""},
        {"ctrl+d does nothing", normal, ch('d', Control), normal, false, ""},
        {"upper-case D does nothing", normal, ch('D'), normal, false, ""},
        {"help: d only closes it", help, ch('d'), normal, false, ""},
        {"splash: d only closes it", splash, ch('d'), normal, false, ""},
        {"prompt: d is text", symbol_input, ch('d'), symbol_input, false, "D"},
        {"settings: d is text", settings, ch('d'), settings, false, ""},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        Mode mode = mode_at(c.mode);
        EXPECT_EQ(handle_key(mode, c.key, h.state), std::nullopt);
        EXPECT_EQ(mode.index(), c.next_mode);
        EXPECT_EQ(h.state.cells.changes_enabled_flag->load(), c.changes_after);
        // get_if gives null in every other mode, so the text is looked at only where there is a
        // prompt to hold it.
        if (const auto* prompt = std::get_if<SymbolInputMode>(&mode)) {
            EXPECT_EQ(prompt->text, c.prompt_after);
        }
        // The depth, chart and bands must still have their starting values: d may touch the change
        // column and nothing else.
        EXPECT_EQ(h.depth(), 5u);
        EXPECT_FALSE(h.chart());
        EXPECT_FALSE(h.luld());
    }
    // A second press switches it off again.
    Harness h;
    Mode mode = NormalMode{};
    handle_key(mode, ch('d'), h.state);
    handle_key(mode, ch('d'), h.state);
    EXPECT_FALSE(h.state.cells.changes_enabled_flag->load());
}

TEST(HandleKey, MSwitchesTheChartPanelToTheDepthMapAndBracketsStepItsBucket) {
    // keys is pressed from left to right in one state. The bucket is an index, not a time: it
    // starts at 1, and the brackets move it between 0 and 4 without wrapping. Opening the panel
    // and choosing what it shows are two flags. In "mcc", m turns both on, the first c closes the
    // panel but leaves the map chosen, and the second c opens it on the map again.
    const struct {
        const char* name;
        bool chart_before;
        std::size_t mode;
        std::u32string keys;
        bool chart_after;
        bool map_after;
        std::size_t bucket_after;
    } cases[] = {
        {"m with the panel off opens it on the map", false, normal, U"m", true, true, 1},
        {"m with the chart shown shows the map", true, normal, U"m", true, true, 1},
        {"m again shows the chart", true, normal, U"mm", true, false, 1},
        {"c hides the panel and keeps the choice", false, normal, U"mc", false, true, 1},
        {"c brings the map back", false, normal, U"mcc", true, true, 1},
        {"] widens the bucket", false, normal, U"]", false, false, 2},
        {"] stops at the widest", false, normal, U"]]]]]]", false, false, 4},
        {"[ narrows it", false, normal, U"[", false, false, 0},
        {"[ stops at the finest", false, normal, U"[[", false, false, 0},
        {"help: m only closes it", false, help, U"m", false, false, 1},
        {"prompt: m is text", false, symbol_input, U"m]", false, false, 1},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.state.cells.chart_enabled_flag->store(c.chart_before);
        Mode mode = mode_at(c.mode);
        for (const char32_t key : c.keys) {
            // None of these keys returns an action, whatever the mode: the effects are all in the
            // state or in the mode.
            EXPECT_EQ(handle_key(mode, ch(key), h.state), std::nullopt);
        }
        EXPECT_EQ(h.chart(), c.chart_after);
        EXPECT_EQ(h.state.cells.map_enabled_flag->load(), c.map_after);
        EXPECT_EQ(h.state.map_bucket, c.bucket_after);
    }
}

// Types the keys into a fresh prompt; returns the text and the last action.
std::pair<std::string, std::optional<TuiAction>> type_symbol(const std::vector<Key>& keys,
                                                             Mode* end_mode = nullptr) {
    Harness h;
    Mode mode = SymbolInputMode{};
    std::optional<TuiAction> action;
    for (const Key& key : keys) {
        // Overwritten on each key, so only the last key's action comes back. A caller interested
        // in Enter or Esc has to put it at the end.
        action = handle_key(mode, key, h.state);
    }
    if (end_mode) {
        *end_mode = mode;
    }
    // Once Enter or Esc has closed the prompt there is no text left to read, and the returned
    // string is empty. Such callers look at the action or at end_mode instead.
    const auto* prompt = std::get_if<SymbolInputMode>(&mode);
    return {prompt ? prompt->text : std::string{}, action};
}

// Makes one key without modifiers for each code point. The text is UTF-32, so an accented letter
// is a single key, as it would be when typed.
std::vector<Key> chars(std::u32string_view text) {
    std::vector<Key> keys;
    for (char32_t c : text) {
        keys.push_back(ch(c));
    }
    return keys;
}

TEST(SymbolPrompt, TypesTickerCharactersUpperCasedUpToTen) {
    EXPECT_EQ(type_symbol(chars(U"abc1")).first, "ABC1");
    EXPECT_EQ(type_symbol(chars(U"brk.b")).first, "BRK.B");
    EXPECT_EQ(type_symbol(chars(U"bf-b brk/a")).first, "BF-BBRK/A");
    // Twelve letters are typed and the first ten stay. Characters past the limit are dropped, and
    // the text does not shift to make room.
    EXPECT_EQ(type_symbol(chars(U"abcdefghijkl")).first, "ABCDEFGHIJ");
    // What no symbol holds is not typed: spaces, bars, accents, anything beyond ASCII.
    EXPECT_EQ(type_symbol(chars(U"a|b c\u00e9\u202ed")).first, "ABCD");
    // Backspace removes the last character, then typing resumes.
    auto keys = chars(U"abx");
    keys.push_back(backspace);
    keys.push_back(ch('c'));
    EXPECT_EQ(type_symbol(keys).first, "ABC");
    // Backspace on an empty prompt must do nothing, and typing must still work afterwards.
    EXPECT_EQ(type_symbol({backspace, backspace, ch('z')}).first, "Z");
    // Control characters never enter the text.
    EXPECT_EQ(type_symbol({ch('a'), ch(U'\x1b'), ch(U'\x9b'), ch('b')}).first, "AB");
}

// Ctrl+A, Ctrl+U and the like are commands: in the prompt and the form they never type, so
// Ctrl+A, Ctrl+U, Enter subscribes to nothing new.
TEST(SymbolPrompt, ControlChordsNeverType) {
    Harness h;
    Mode mode = SymbolInputMode{};
    for (const Key& key : {ch('a', Control), ch('u', Control), ch('x', Control | Shift)}) {
        // A chord gives no action and, as the check after the loop shows, leaves no character
        // behind.
        EXPECT_FALSE(handle_key(mode, key, h.state));
    }
    EXPECT_EQ(std::get<SymbolInputMode>(mode).text, "");
    // Because the chords left the prompt empty, Enter only closes it. Had they typed anything,
    // this would have asked for a switch to a symbol like AUX.
    EXPECT_FALSE(handle_key(mode, enter, h.state));
    EXPECT_TRUE(std::holds_alternative<NormalMode>(mode));

    Mode form = open_settings(h.state);
    // A copy of all the fields, so the comparison after the chords covers the whole form and not
    // just the selected field.
    const auto before = std::get<SettingsMode>(form).fields;
    handle_key(form, ch('a', Control), h.state);
    handle_key(form, ch('k', Control), h.state);
    EXPECT_EQ(std::get<SettingsMode>(form).fields, before);
}

TEST(SymbolPrompt, EnterTrimsAndSwitchesOrReturnsWhenBlank) {
    auto keys = chars(U"  msft ");
    keys.push_back(enter);
    EXPECT_EQ(type_symbol(keys).second, (TuiAction{TuiAction::Kind::SwitchSymbol, "MSFT"}));

    // Starts as a prompt, so finding the normal mode below shows that the helper really wrote the
    // final mode here.
    Mode end = SymbolInputMode{};
    auto blank = chars(U"   ");
    blank.push_back(enter);
    // Blanks alone leave no symbol, so Enter goes back to the main screen without asking for a
    // switch.
    EXPECT_EQ(type_symbol(blank, &end).second, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<NormalMode>(end));

    auto cancelled = chars(U"ibm");
    cancelled.push_back(esc);
    EXPECT_EQ(type_symbol(cancelled, &end).second, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<NormalMode>(end));
}

TEST(SettingsForm, OpensWithTheStateTextsAndCyclesFields) {
    Harness h;
    Mode mode = NormalMode{};
    handle_key(mode, ch('o'), h.state);
    const auto& form = std::get<SettingsMode>(mode);
    EXPECT_EQ(form.fields[Protocol], "quic");
    EXPECT_EQ(form.fields[RemoteUrl], "wss://relay.example/ws");
    EXPECT_EQ(form.fields[QuicUrl], "relay.example:4433");
    EXPECT_EQ(form.fields[IbkrHost], "127.0.0.1");
    // The state holds the port as a number and the form shows it as text, ready to be edited like
    // the other fields.
    EXPECT_EQ(form.fields[IbkrPort], "4001");
    EXPECT_EQ(form.fields[ApiKey], "secret");
    EXPECT_EQ(form.selected_field, 0u);

    // The steps continue from one another, starting at the first field. Going back from Protocol
    // wraps to ApiKey, the last field, and going forward from ApiKey wraps to Protocol; the
    // remaining tabs then walk the fields in order.
    const struct {
        Key key;
        std::size_t selected;
    } steps[] = {{back_tab, ApiKey}, {back_tab, IbkrPort}, {tab, ApiKey},   {tab, Protocol},
                 {tab, RemoteUrl},   {tab, QuicUrl},       {tab, IbkrHost}, {tab, IbkrPort}};

    for (const auto& step : steps) {
        handle_key(mode, step.key, h.state);
        EXPECT_EQ(std::get<SettingsMode>(mode).selected_field, step.selected);
    }
}

TEST(SettingsForm, EditsTheSelectedFieldUpToAKilobyte) {
    Harness h;
    Mode mode = open_settings(h.state);
    auto& form = std::get<SettingsMode>(mode);
    form.selected_field = IbkrHost;
    // Filled directly to one character below the limit of 1024. The x still fits and the y is
    // dropped. Two backspaces then remove the x and one h, leaving 1022; had the y been taken,
    // 1023 characters would remain.
    form.fields[IbkrHost] = std::string(1023, 'h');
    handle_key(mode, ch('x'), h.state);
    EXPECT_EQ(form.fields[IbkrHost], std::string(1023, 'h') + "x");
    handle_key(mode, ch('y'), h.state);
    EXPECT_EQ(form.fields[IbkrHost].size(), 1024u);
    handle_key(mode, backspace, h.state);
    handle_key(mode, backspace, h.state);
    EXPECT_EQ(form.fields[IbkrHost], std::string(1022, 'h'));
    // Characters go in unchanged (no upper-casing), other fields untouched.
    form.selected_field = Protocol;
    // Emptied first, so that the field holds only what is typed next and the mixed case of Ws can
    // be compared exactly.
    form.fields[Protocol].clear();
    for (const Key& key : chars(U"Ws")) {
        handle_key(mode, key, h.state);
    }
    EXPECT_EQ(form.fields[Protocol], "Ws");
    EXPECT_EQ(form.fields[ApiKey], "secret");
}

TEST(SettingsForm, EscDiscardsEdits) {
    Harness h;
    Mode mode = open_settings(h.state);
    // Shortens the selected first field, Protocol, to "qui" in the form only. After Esc, the
    // reopened form is filled from the state again, which still says "quic".
    handle_key(mode, backspace, h.state);
    handle_key(mode, esc, h.state);
    EXPECT_TRUE(std::holds_alternative<NormalMode>(mode));
    handle_key(mode, ch('o'), h.state);
    EXPECT_EQ(std::get<SettingsMode>(mode).fields[Protocol], "quic");
    EXPECT_TRUE(h.saved.empty());
}

TEST(SettingsForm, EnterSavesOnlyAValidPort) {
    // An empty result means that Enter must refuse the text. One leading plus and leading zeros
    // are accepted, so "004002" is 4002. Spaces, a second sign, a hexadecimal prefix and a sign
    // with no digits are not. The range is that of a 16-bit port: 65535 passes, 65536 fails, and 0
    // is allowed.
    const struct {
        const char* port;
        std::optional<std::uint16_t> saved;
    } cases[] = {
        {"70000", std::nullopt}, {"", std::nullopt},
        {"-1", std::nullopt},    {"+", std::nullopt},
        {"-", std::nullopt},     {"65536", std::nullopt},
        {" 4001", std::nullopt}, {"40 01", std::nullopt},
        {"0x10", std::nullopt},  {"++1", std::nullopt},
        {"+4001", 4001},         {"4001", 4001},
        {"65535", 65535},        {"0", 0},
        {"004002", 4002},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{"port \""} + c.port + "\"");
        Harness h;
        Mode mode = open_settings(h.state);
        auto& form = std::get<SettingsMode>(mode);
        form.fields[IbkrPort] = c.port;
        // The other fields are not checked. This empty address and the padded host below must be
        // saved exactly as they stand, neither refused nor trimmed.
        form.fields[RemoteUrl] = "";
        form.fields[IbkrHost] = "  10.0.0.5 ";
        const auto action = handle_key(mode, enter, h.state);
        // A refused port keeps the form open with the text as typed, so that it can be corrected,
        // and nothing is saved, not even the fields that were fine.
        if (!c.saved) {
            EXPECT_EQ(action, std::nullopt);
            ASSERT_TRUE(std::holds_alternative<SettingsMode>(mode));
            EXPECT_EQ(std::get<SettingsMode>(mode).fields[IbkrPort], c.port);
            EXPECT_TRUE(h.saved.empty());
            continue;
        }
        // The hook has already run, exactly once, by the time this action is returned, so a caller
        // that reloads the settings on it finds the edit saved.
        EXPECT_EQ(action, (TuiAction{TuiAction::Kind::ReloadSettings, {}}));
        ASSERT_EQ(h.saved.size(), 1u);
        const SettingsEdit& edit = h.saved[0];
        EXPECT_EQ(edit.port, *c.saved);
        EXPECT_EQ(edit.protocol, "quic");
        EXPECT_EQ(edit.remote, "");
        EXPECT_EQ(edit.quic_url, "relay.example:4433");
        EXPECT_EQ(edit.host, "  10.0.0.5 ");
        EXPECT_EQ(edit.api_key, "secret");
    }
}

TEST(SettingsForm, SavesEvenWithoutAHookInstalled) {
    Harness h;
    // With no hook to call, Enter must still return the reload action instead of failing on the
    // empty function.
    h.state.save_settings = nullptr;
    Mode mode = open_settings(h.state);
    EXPECT_EQ(handle_key(mode, enter, h.state), (TuiAction{TuiAction::Kind::ReloadSettings, {}}));
}

TEST(SuspendKey, OnlyCtrlZExactly) {
    // The modifiers must be exactly Control: with Alt added it is another key. The check takes the
    // key alone, without mode or state, so the answer is the same on every screen.
    const struct {
        const char* name;
        Key key;
        bool is_suspend;
    } cases[] = {
        {"Ctrl+Z", ch(U'z', Control), true},
        {"z", ch(U'z'), false},
        {"Z", ch(U'Z'), false},
        {"Ctrl+Alt+Z", ch(U'z', Control | Alt), false},
        {"Ctrl+C", ch(U'c', Control), false},
        {"Esc", esc, false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_suspend_key(c.key), c.is_suspend);
    }
}

}  // namespace
}  // namespace bookglass::tui
