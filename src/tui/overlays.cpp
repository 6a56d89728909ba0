#include "tui/overlays.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/layout.hpp"
#include "tui/palette.hpp"
#include "tui/widgets.hpp"

namespace bookglass::tui {

namespace {

struct KeyRow {
    const char* key;
    const char* description;
};

constexpr KeyRow splash_keys[] = {
    {"    /  s", "    Change symbol"},
    {"    +  =", "    Increase depth"},
    {"    -   ", "    Decrease depth"},
    {"    l   ", "    Toggle LULD bands"},
    {"    c   ", "    Toggle price chart"},
    {"  Esc  o", "    Settings"},
    {"    ?  h", "    Help"},
    {"    q   ", "    Quit"},
};

constexpr KeyRow help_keys[] = {
    {"  /  s", "    Change symbol"},
    {"  +  =", "    Increase depth"},
    {"  -   ", "    Decrease depth"},
    {"  1-5 ", "    Depth 5/10/20/50/max"},
    {"  ↑↓ jk", "   Ladder cursor, Σ depth"},
    {"  0   ", "    Hide the cursor"},
    {"  l   ", "    Toggle LULD bands"},
    {"  c   ", "    Toggle price chart"},
    {"  d   ", "    Toggle size changes"},
    {"  m   ", "    Depth map / chart"},
    {"  [  ]", "    Map bucket -/+"},
    {"  r   ", "    Resync the book"},
    {"  Esc o", "    Settings"},
    {"  ?  h", "    This help"},
    {"  ^Z  ", "    Suspend (fg resumes)"},
    {"  q   ", "    Quit"},
};

// Clears the box, draws its border and titles and writes the lines inside it.
void render_box(Rect screen,
                int width,
                int height,
                const Block& block,
                const std::vector<Line>& lines,
                Buffer& buf) {
    const Rect box = centered_box(screen, width, height);
    Clear{}.render(box, buf);
    block.render(box, buf);
    const Rect inner = box.inner();
    const int rows = std::min(inner.height, static_cast<int>(lines.size()));
    for (int i = 0; i < rows; ++i) {
        render_line(lines[static_cast<std::size_t>(i)], inner.x, inner.y + i, inner.width, buf);
    }
}

// Marks the start of a field whose beginning is scrolled out of view.
constexpr char32_t scrolled_mark = U'\u2026';

// The end of `text` that fits in `width` columns, after a mark saying more lies to the left; the
// whole text when it fits. Measured as drawn (sanitised), so a wide character counts twice.
std::string tail_in_width(std::string_view text, int width) {
    if (text_width(text) <= width || width < 2) {
        return std::string{text};
    }
    const std::u32string shown = sanitize(text);
    int used = 1;
    auto start = shown.size();
    while (start > 0 && used + char_width(shown[start - 1]) <= width) {
        used += char_width(shown[--start]);
    }
    std::string out;
    append_utf8(out, scrolled_mark);
    for (auto i = start; i < shown.size(); ++i) {
        append_utf8(out, shown[i]);
    }
    return out;
}

// `room` is the columns the field's text may take on its line. The selected field is being typed
// at its end, so when it is longer than its room it scrolls to show that end and the cursor;
// the others show their beginning.
Line field_line(const SettingsMode& form, std::size_t field, int room) {
    const SettingsFormField& row = settings_form[field];
    std::string text;
    if (row.is_masked) {
        text = asterisks(form.fields[field]);
    } else if (row.is_url) {
        text = url_with_secrets_masked(form.fields[field]);
    } else {
        text = form.fields[field];
    }
    const bool is_selected = form.selected_field == field;
    if (is_selected) {
        text.push_back('_');
        text = tail_in_width(text, room - text_width(row.hint));
    }
    Line line{{std::string{row.label}, role().label},
              {std::move(text), is_selected ? role().selected_field : role().neutral}};
    if (!row.hint.empty()) {
        line.push_back({std::string{row.hint}, role().hint});
    }
    return line;
}

}  // namespace

std::string asterisks(std::string_view secret) {
    // One asterisk per character (not per byte).
    std::string stars;
    for (const char c : secret) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            stars.push_back('*');
        }
    }
    return stars;
}

std::string url_with_secrets_masked(std::string_view url) {
    std::string out;
    out.reserve(url.size());
    std::size_t done = 0;
    const auto mask_until = [&](std::size_t from, std::size_t to) {
        out.append(url.substr(done, from - done));
        out += asterisks(url.substr(from, to - from));
        done = to;
    };
    // The password of "scheme://user:password@host".
    if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
        const auto authority = scheme_end + 3;
        const auto authority_end = std::min(url.find_first_of("/?#", authority), url.size());
        const auto at = url.rfind('@', authority_end);
        const auto colon = url.find(':', authority);
        if (at != std::string_view::npos && at >= authority && colon < at) {
            mask_until(colon + 1, at);
        }
    }
    // Every api_key parameter's value.
    if (const auto q = url.find('?', done); q != std::string_view::npos) {
        const auto query_end = std::min(url.find('#', q), url.size());
        for (auto start = q + 1; start < query_end;) {
            const auto amp = std::min(url.find('&', start), query_end);
            if (url.substr(start, amp - start).starts_with("api_key=")) {
                mask_until(start + 8, amp);
            }
            start = amp + 1;
        }
    }
    out.append(url.substr(done));
    return out;
}

void render_splash(Rect screen, std::string_view version, Buffer& buf) {
    std::vector<Line> lines;
    lines.reserve(15);
    lines.push_back({});
    lines.push_back({{"       Bookglass", role().info_title}});
    lines.push_back({{"          v" + std::string{version}, role().version}});
    lines.push_back({});
    for (const KeyRow& row : splash_keys) {
        lines.push_back({{row.key, role().key_name}, {row.description, role().neutral}});
    }
    lines.push_back({});
    lines.push_back({{"      Press any key to start", role().hint}});
    lines.push_back({});
    const Block block{role().info_border,
                      {{" vantrel ", role().info_title}},
                      {{" Bookglass ", role().info_title}}};
    render_box(screen, splash_width, splash_height, block, lines, buf);
}

void render_help(Rect screen, Buffer& buf) {
    std::vector<Line> lines;
    lines.reserve(20);
    lines.push_back({});
    for (const KeyRow& row : help_keys) {
        lines.push_back({{row.key, role().key_name}, {row.description, role().neutral}});
    }
    lines.push_back({});
    lines.push_back({{"    Press any key to close", role().label}});
    lines.push_back({});
    const Block block{role().info_border, {{" Keybindings ", role().info_title}}, {}};
    render_box(screen, help_width, help_height, block, lines, buf);
}

void render_settings(const SettingsMode& form, Rect screen, Buffer& buf) {
    std::vector<Line> lines;
    lines.reserve(12);
    lines.push_back({});
    const int inner_width = centered_box(screen, settings_width, settings_height).inner().width;
    for (std::size_t field = 0; field < settings_field_count; ++field) {
        const SettingsFormField& row = settings_form[field];
        if (row.has_gap_before) {
            lines.push_back({});
        }
        lines.push_back(field_line(form, field, inner_width - text_width(row.label)));
    }
    lines.push_back({});
    lines.push_back({{"  Tab: next field   Enter: save   Esc: cancel", role().hint}});
    lines.push_back({});
    const Block block{role().edit_border, {{" Settings ", role().edit_title}}, {}};
    render_box(screen, settings_width, settings_height, block, lines, buf);
}

void render_symbol_input(std::string_view text, Rect screen, Buffer& buf) {
    const std::vector<Line> lines{{{" Symbol: " + std::string{text} + "_ ", role().neutral}}};
    const Block block{role().edit_border, {{" Change Symbol ", role().edit_title}}, {}};
    render_box(screen, prompt_width, prompt_height, block, lines, buf);
}

void render_overlay(const Mode& mode, Rect screen, std::string_view version, Buffer& buf) {
    if (std::holds_alternative<SplashMode>(mode)) {
        render_splash(screen, version, buf);
    } else if (std::holds_alternative<HelpMode>(mode)) {
        render_help(screen, buf);
    } else if (const auto* form = std::get_if<SettingsMode>(&mode)) {
        render_settings(*form, screen, buf);
    } else if (const auto* prompt = std::get_if<SymbolInputMode>(&mode)) {
        render_symbol_input(prompt->text, screen, buf);
    }
}

}  // namespace bookglass::tui
