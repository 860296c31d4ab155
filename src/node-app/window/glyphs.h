// The characters the window's fonts are built with. The toolkit rasterises a fixed set of
// characters when it builds its fonts and draws every other one as the replacement mark,
// so the set starts with what the page itself and the node's log lines use (Latin-1,
// punctuation such as the ellipsis, the arrows of tool results) and grows when the node's
// files bring a character that is not in it yet: a name, a path, a line of tool output.
// Free of the toolkit, so that what is asked for can be tested without a display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "node-app/window/app.h"

namespace velmora::app {

class GlyphSet {
 public:
  // At most this many characters beyond the base set: a log full of ever new characters
  // must not grow the fonts without end.
  static constexpr std::size_t kMaxExtra = 2048;

  // Adds the characters of the text (UTF-8); true when one of them was new, which means
  // the fonts have to be built again. Characters the toolkit cannot hold (controls,
  // beyond the 16-bit range) are skipped.
  bool add(std::string_view text);

  bool contains(char32_t c) const;

  // The ranges in the toolkit's form: pairs of first and last character, ending with 0.
  // Valid until the next call to add.
  const std::vector<std::uint16_t>& ranges();

 private:
  std::set<char32_t> extra_;
  std::vector<std::uint16_t> ranges_;
  bool ranges_stale_ = true;
};

// Adds every text of the state that the page shows and that can hold any character: the
// log lines, the status message, the notice, the settings, the form, the job's label and
// the data folder `home`. True when the fonts have to be built again.
bool add_shown_texts(GlyphSet& glyphs, const AppState& state, const std::string& home);

}  // namespace velmora::app
