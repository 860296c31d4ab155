/*
 * Keeps the characters the fonts are built with: a fixed base of ranges plus up to kMaxExtra
 * single code points gathered from UTF-8 text, turned into the toolkit's zero-terminated list of
 * 16-bit range pairs. add only records new extras and marks the cached list stale; ranges rebuilds
 * that list lazily by merging the base with the extras. add_shown_texts passes every shown text of
 * the state through add and reports whether the fonts need rebuilding.
 */
#include "node-app/window/glyphs.h"

#include <algorithm>
#include <iterator>

#include "base/utf8.h"

namespace velmora::app {
namespace {

struct Range {
  char32_t first, last;
};

// The page's own texts (Latin-1, the ellipsis, the replacement mark) and the punctuation and
// arrows of the node's log lines ("↳" before a tool's result, "·", "—").
constexpr Range kBase[] = {
    {0x0020, 0x007E}, {0x00A0, 0x00FF}, {0x2000, 0x206F}, {0x2190, 0x21FF}, {0xFFFD, 0xFFFD},
};

bool in_base(char32_t c) {
  return std::any_of(std::begin(kBase), std::end(kBase),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// Ranges are stored as 16-bit values, so only that range is kept, without controls and without the
// surrogate block; a character such as 0x1F600 is skipped.
bool holdable(char32_t c) { return c >= 0x20 && c <= 0xFFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

bool GlyphSet::add(std::string_view text) {
  bool added = false;
  std::size_t at = 0;
  while (at < text.size()) {
    // Most of what the page shows is ASCII, which the base set holds.
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    Utf8Char decoded = decode_utf8_char(text.substr(at));
    // Advancing by at least one byte keeps a malformed sequence from stalling the loop.
    at += std::max<std::size_t>(decoded.length, 1);
    // An invalid sequence counts as the replacement mark, which the base already holds, so it adds
    // nothing.
    char32_t c = decoded.valid ? decoded.code_point : 0xFFFD;
    // Once kMaxExtra extras are held, further new characters are dropped; the set never shrinks.
    if (!holdable(c) || in_base(c) || extra_.count(c) || extra_.size() >= kMaxExtra) continue;
    extra_.insert(c);
    added = true;
  }
  if (added) ranges_stale_ = true;
  return added;
}

bool GlyphSet::contains(char32_t c) const { return in_base(c) || extra_.count(c) > 0; }

const std::vector<std::uint16_t>& GlyphSet::ranges() {
  if (!ranges_stale_) return ranges_;
  std::vector<Range> merged;
  for (const Range& r : kBase) merged.push_back(r);
  for (char32_t c : extra_) merged.push_back({c, c});
  std::sort(merged.begin(), merged.end(),
            [](const Range& a, const Range& b) { return a.first < b.first; });
  ranges_.clear();
  for (std::size_t i = 0; i < merged.size();) {
    Range r = merged[i++];
    // Overlapping or adjacent ranges merge: an extra 0x0100 after the base range 0x00A0–0x00FF
    // gives 0x0100 <= 0x00FF + 1, so the range becomes 0x00A0–0x0100.
    while (i < merged.size() && merged[i].first <= r.last + 1) {
      r.last = std::max(r.last, merged[i].last);
      ++i;
    }
    // The casts keep every value, because holdable limits extras to 0xFFFF and the base ends below
    // that.
    ranges_.push_back(static_cast<std::uint16_t>(r.first));
    ranges_.push_back(static_cast<std::uint16_t>(r.last));
  }
  ranges_.push_back(0);
  ranges_stale_ = false;
  return ranges_;
}

bool add_shown_texts(GlyphSet& glyphs, const AppState& state, const std::string& home) {
  bool added = false;
  // glyphs.add runs before the `||`, so every text is still added after an earlier one returned
  // true.
  auto add = [&](std::string_view text) { added = glyphs.add(text) || added; };
  const NodeSnapshot& view = state.view;
  for (const std::string& line : view.lines) add(line);
  add(view.status_message);
  add(view.settings.server);
  add(view.settings.node_id);
  for (const std::string& label : view.settings.labels) add(label);
  if (state.notice) add(state.notice->text);
  if (state.form) {
    add(state.form->server);
    add(state.form->node_id);
    add(state.form->labels);
    add(state.form->code);
  }
  if (state.job) add(state.job->label);
  add(home);
  return added;
}

}  // namespace velmora::app
