// The desktop window titled "Velmora Node".
#pragma once

#include <cstdint>

namespace velmora::app {

class App;

// Opens the window and runs it until it is closed; the process exit code. Without a usable
// display it writes "Velmora Node: {error}" to standard error and returns 1.
int run_window(int argc, char** argv);

// For drawing without a window (a caller-made ImGui context): installs the page's style and
// builds its fonts into the context's atlas.
void install_style_and_fonts();

// Draws the whole page of one frame into the current ImGui frame.
void draw_frame(App& app);

// Builds the fonts' atlas again (on the CPU side) when the page now shows a character the
// fonts do not hold yet; true when it did, and the caller then uploads the new atlas.
// Called between frames.
bool update_fonts(App& app);

// A fingerprint of everything the last rendered frame draws (vertices, indices, clip
// rectangles, textures): equal fingerprints mean the same picture.
std::uint64_t frame_fingerprint();

}  // namespace velmora::app
