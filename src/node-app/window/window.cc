// The only file that speaks to the GUI toolkit and the window system: it lays out what the
// view model decided and turns clicks into App actions.
#include "node-app/window/window.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/embedded.h"
#include "base/version.h"
#include "embedded/window_fonts.h"
#include "node-app/window/app.h"
#include "node-app/window/glyphs.h"
#include "node-app/window/local_control.h"
#include "node-app/window/redraw.h"

namespace velmora::app {
namespace {

// The window opens at this size in screen coordinates. open_glfw_window then lets the user shrink
// it only down to 440 by 480.
constexpr int kWidth = 620;
constexpr int kHeight = 720;
// Idle, the loop wakes at least every 1.5 seconds, so state polled by App shows up within that
// time even with no input.
constexpr double kIdleWait = 1.5;
// While App reports busy the wait is about 33 ms, which gives the spinner about 30 frames a
// second.
constexpr double kSpinnerWait = 1.0 / 30.0;
// The number of frames laid out back to back by polling instead of waiting, used at start and
// after any early wake-up.
constexpr int kFramesAfterInput = 3;
// Darker than the page, so the log reads as a box of its own.
constexpr ImU32 kLogBackground = IM_COL32(10, 10, 10, 255);

// The pointers point into the ImGui font atlas and are set again by each build_fonts. A null
// pointer means the embedded font was missing; font_text, button and draw_status then fall back to
// the current font.
struct Fonts {
  ImFont* body = nullptr;
  ImFont* title = nullptr;    // bold 22
  ImFont* heading = nullptr;  // bold 15
  ImFont* status = nullptr;   // bold 16
  ImFont* bold = nullptr;     // bold body size
  ImFont* mono = nullptr;
  ImFont* log = nullptr;  // mono 11.5
  ImFont* small = nullptr;
};
Fonts g_fonts;

// The characters the fonts are built with; grows with what the page shows.
GlyphSet g_glyphs;
// g_glyphs.ranges() is handed to ImGui as its glyph range array, so the element types must match.
static_assert(std::is_same_v<ImWchar, std::uint16_t>, "glyph ranges are 16-bit");

// Returns null when the named font is not embedded. Only the characters in g_glyphs are
// rasterised, which keeps the atlas small and is why update_fonts must rebuild it when new
// characters appear.
ImFont* add_font(const char* name, float size) {
  const EmbeddedFile* file = find_embedded(embedded::window_fonts(), name);
  if (file == nullptr) return nullptr;
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes live in the program's read-only data
  // AddFontFromMemoryTTF takes a non-const pointer; with FontDataOwnedByAtlas false the atlas does
  // not free these bytes.
  return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<char*>(file->data.data()),
                                                    static_cast<int>(file->data.size()), size,
                                                    &config, g_glyphs.ranges().data());
}

// (Re)builds every font of the page into an empty atlas.
void build_fonts() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  // Clear removes the fonts of the previous build, so every field of g_fonts is assigned again
  // below.
  atlas->Clear();
  g_fonts.body = add_font("DejaVuSans.ttf", 15.0f);
  g_fonts.title = add_font("DejaVuSans-Bold.ttf", 22.0f);
  g_fonts.heading = add_font("DejaVuSans-Bold.ttf", 15.0f);
  g_fonts.status = add_font("DejaVuSans-Bold.ttf", 16.0f);
  // Bold text uses the heading font, which has the same file and size, rather than a second copy
  // in the atlas.
  g_fonts.bold = g_fonts.heading;
  g_fonts.mono = add_font("DejaVuSansMono.ttf", 15.0f);
  g_fonts.log = add_font("DejaVuSansMono.ttf", 11.5f);
  g_fonts.small = add_font("DejaVuSans.ttf", 12.5f);
  // Builds the atlas pixels on the CPU only; upload_fonts or the first device-object creation must
  // follow before they appear on screen.
  atlas->Build();
}

// Hands the atlas to the graphics card and frees its pixels on this side.
void upload_fonts() {
  // The old texture is destroyed first, then one is created from the rebuilt atlas.
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
  // Frees the CPU copy; the atlas can only be uploaded again after the next build_fonts.
  ImGui::GetIO().Fonts->ClearTexData();
}

// A hash of byte runs: each run through the standard library's byte hash (fast over the
// vertices of a whole frame), the runs chained in order.
class Fingerprint {
 public:
  // Each run is hashed whole, then folded into the running state by xor, multiply and a shift of
  // the high half into the low. Because of this, the order of runs changes the result.
  void add(const void* data, std::size_t size) {
    const std::size_t run =
        std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(data), size));
    hash_ = (hash_ ^ run) * 0x100000001b3ULL;
    hash_ ^= hash_ >> 32;
  }
  // Hashes the raw bytes of the value, so bitwise-equal values contribute the same.
  template <class T>
  void add_value(const T& value) {
    add(&value, sizeof value);
  }
  std::uint64_t value() const { return hash_; }

 private:
  // The fixed start value is also what a fingerprint with no runs returns, for example when there
  // is no draw data.
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// What the window system lost (an exposed or resized window) is drawn again.
RedrawGate* g_gate = nullptr;
// Marks the picture stale so the next frame is drawn even if its fingerprint is unchanged. g_gate
// is null outside run_loop, so callbacks then do nothing.
void picture_lost(GLFWwindow*) {
  if (g_gate) g_gate->invalidate();
}
// A framebuffer resize is treated like a lost picture.
void picture_resized(GLFWwindow* window, int, int) { picture_lost(window); }

// kText follows the style's current text colour. Other colours are converted from 0–255 to 0–1 and
// are always opaque, so 128 becomes about 0.502.
ImVec4 colour_of(Colour colour) {
  if (colour == Colour::kText) return ImGui::GetStyleColorVec4(ImGuiCol_Text);
  Rgb rgb = colour_rgb(colour);
  return ImVec4(rgb.r / 255.0f, rgb.g / 255.0f, rgb.b / 255.0f, 1.0f);
}

void grey_text(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour_of(Colour::kGrey));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

// Font and colour are both optional, and each push is undone in reverse order.
void font_text(ImFont* font, const std::string& text, std::optional<Colour> colour = {}) {
  if (font) ImGui::PushFont(font);
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, colour_of(*colour));
  ImGui::TextUnformatted(text.c_str());
  if (colour) ImGui::PopStyleColor();
  if (font) ImGui::PopFont();
}

void vspace(float points) { ImGui::Dummy(ImVec2(0, points)); }

// Reports a click only when the button is enabled as well.
bool button(const char* label, bool enabled, ImFont* font = nullptr) {
  ImGui::BeginDisabled(!enabled);
  if (font) ImGui::PushFont(font);
  bool clicked = ImGui::Button(label);
  if (font) ImGui::PopFont();
  ImGui::EndDisabled();
  return clicked && enabled;
}

// A section: outline box with a 12-point margin around its heading and body.
template <class Body>
void section(const char* name, Body body) {
  // The box spans the available width at the cursor. The heading and body sit inside it, 12 points
  // from every edge, so a 596-point width leaves 572 for the body.
  constexpr float kMargin = 12.0f;
  vspace(6);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  ImVec2 top_left = ImGui::GetCursorScreenPos();
  float width = ImGui::GetContentRegionAvail().x;
  ImGui::Indent(kMargin);
  // Indent moves x only; the top margin is added to y by hand.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + kMargin);
  // The group makes GetItemRectMax below cover the heading and body together.
  ImGui::BeginGroup();
  ImGui::PushItemWidth(width - 2 * kMargin);
  // Long texts wrap at the box's inner edge, not at the window's.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * kMargin);
  // A zero-height dummy of full inner width makes the group, and so the box's inner area, always
  // that wide even when the body is narrow.
  ImGui::Dummy(ImVec2(width - 2 * kMargin, 0));
  font_text(g_fonts.heading, name);
  vspace(4);
  body();
  ImGui::PopTextWrapPos();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  ImGui::Unindent(kMargin);
  // The box's bottom lies 12 points under the lowest item of the body.
  float bottom = ImGui::GetItemRectMax().y + kMargin;
  // The cursor goes back to the box's left edge at its bottom. A zero-height full-width dummy then
  // records the box's extent in the layout, so what follows starts below it.
  ImGui::SetCursorScreenPos(ImVec2(top_left.x, bottom));
  ImGui::Dummy(ImVec2(width, 0));
  // The outline is drawn only after the body, when its height is known, with a rounding radius of
  // 6.
  draw->AddRect(top_left, ImVec2(top_left.x + width, bottom), ImGui::GetColorU32(ImGuiCol_Border),
                6.0f, 0, 1.0f);
}

void draw_spinner() {
  // The spinner is a square as tall as a button, and the dummy reserves that square in the layout.
  float size = ImGui::GetFrameHeight();
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  float t = static_cast<float>(ImGui::GetTime());
  ImVec2 centre(at.x + size / 2, at.y + size / 2);
  float radius = size / 2 - 3;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The arc spans 4 radians and turns at 6 radians a second. Because it moves with time, each
  // frame's fingerprint differs and every frame is drawn while a job row is shown.
  draw->PathArcTo(centre, radius, t * 6.0f, t * 6.0f + 4.0f, 24);
  draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.5f);
}

void draw_job_row(const PendingJob& job) {
  draw_spinner();
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(job.label.c_str());
}

void draw_status(App& app, bool busy) {
  const AppState& state = app.state();
  StatusCard card = status_card(state.view);
  ImVec2 at = ImGui::GetCursorScreenPos();
  // The dot is centred on the title line: with the 16-point status font, (16 − 12) / 2 = 2 points
  // down. A font shorter than 12 points gives 0.
  float title_height = g_fonts.status ? g_fonts.status->FontSize : ImGui::GetTextLineHeight();
  float dot_top = std::max(0.0f, (title_height - 12.0f) / 2);
  ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + dot_top));
  ImGui::Dummy(ImVec2(12, 12));
  // The circle is only drawn when its space is on screen.
  if (ImGui::IsItemVisible()) {
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 6, at.y + dot_top + 6), 6.0f,
                                                ImGui::GetColorU32(colour_of(card.colour)), 24);
  }
  ImGui::SameLine();
  // SameLine keeps the dot's lowered y, so y is set back to the line top for the title.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y));
  font_text(g_fonts.status, card.title, card.colour);
  if (!card.detail.empty()) ImGui::TextUnformatted(card.detail.c_str());
  if (std::optional<std::string> line = restart_line(state.view)) grey_text(*line);
  vspace(4);
  bool enrolled = is_enrolled(state.view.settings);
  // Stop needs only an idle app. Restart and Start also need the node to be enrolled.
  if (state.view.live_state) {
    if (button("Stop", !busy)) app.stop_node();
    ImGui::SameLine();
    if (button("Restart", enrolled && !busy)) app.restart_node();
  } else if (button("Start", enrolled && !busy)) {
    app.start_node();
  }
}

void draw_summary_grid(const core::Settings& settings) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 3));
  if (ImGui::BeginTable("conn", 2, ImGuiTableFlags_SizingFixedFit)) {
    for (const SummaryRow& row : summary_rows(settings)) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      grey_text(row.label);
      ImGui::TableNextColumn();
      font_text(row.monospace ? g_fonts.mono : nullptr, row.value);
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

// Runs filter_node_id on the single typed character, and a nonzero return drops it. Characters
// above 0x7F are always dropped. Otherwise the first character of the filtered result replaces the
// typed one.
int node_id_filter(ImGuiInputTextCallbackData* data) {
  std::string filtered = filter_node_id(std::string(1, static_cast<char>(data->EventChar)));
  if (data->EventChar > 0x7F || filtered.empty()) return 1;
  data->EventChar = static_cast<ImWchar>(filtered[0]);
  return 0;
}

void draw_form(App& app, bool busy) {
  AppState& state = app.state();
  // Callers must only call this with a form present; draw_connection checks this.
  ConnectionForm& form = *state.form;
  bool enrolled = is_enrolled(state.view.settings);
  ImGui::BeginDisabled(busy);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(6, 4));
  // The table takes the item width pushed by section, so it ends at the box's inner edge.
  if (ImGui::BeginTable("form", 2, ImGuiTableFlags_SizingFixedFit,
                        ImVec2(ImGui::CalcItemWidth(), 0))) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, 110.0f);
    ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthStretch);
    // Each row puts a label in the fixed 110-point column and makes the next widget fill the
    // stretching field column.
    auto row = [](const char* label) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::AlignTextToFramePadding();
      ImGui::TextUnformatted(label);
      ImGui::TableNextColumn();
      ImGui::SetNextItemWidth(-1);
    };
    row("Server");
    ImGui::InputTextWithHint("##server", kDefaultServer, &form.server);
    row("Node id");
    ImGui::InputTextWithHint("##node_id", "my-pc", &form.node_id,
                             ImGuiInputTextFlags_CallbackCharFilter, node_id_filter);
    row("Labels");
    ImGui::InputTextWithHint("##labels", "optional, e.g. gpu,build", &form.labels);
    row("Jobs at once");
    // The stored value is shown clamped to 1–32 and written back only when the drag changes it. A
    // stored 0 is shown as 1 but stays 0 until the user drags.
    int slots = static_cast<int>(std::clamp<std::uint32_t>(form.slots, 1, 32));
    if (ImGui::DragInt("##slots", &slots, 0.25f, 1, 32, "%d", ImGuiSliderFlags_AlwaysClamp)) {
      form.slots = static_cast<std::uint32_t>(slots);
    }
    row("Enrolment code");
    ImGui::InputTextWithHint("##code", kCodePrefixHint, &form.code);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  ImGui::EndDisabled();
  // Pasted text passes no character filter: the field is cleaned every frame as well.
  form.node_id = filter_node_id(form.node_id);
  grey_text(enrolled ? "A new code is needed only when the server or the node id changes; labels "
                       "and jobs at once change without one."
                     : "Get the one-time code on your Velmora server: Nodes, then add a node. The "
                       "code works once and expires.");
  if (!enrolled) {
    ImGui::BeginDisabled(busy);
    ImGui::Checkbox("Start the node automatically when I log in", &state.autostart_on_connect);
    ImGui::EndDisabled();
  }
  if (button("Connect", connect_enabled(form, busy), g_fonts.bold)) {
    // After a click the frame ends here, so Cancel is not drawn in the frame that connects.
    app.connect();
    return;
  }
  if (enrolled) {
    ImGui::SameLine();
    if (button("Cancel", !busy)) app.cancel_form();
  }
}

void draw_connection(App& app, bool busy) {
  AppState& state = app.state();
  bool enrolled = is_enrolled(state.view.settings);
  if (enrolled) {
    draw_summary_grid(state.view.settings);
    // The change button is offered only while no form is open.
    if (!state.form && button("Change connection\u2026", !busy)) app.open_form();
  }
  if (state.form) {
    if (enrolled) ImGui::Separator();
    draw_form(app, busy);
  }
  if (state.job) draw_job_row(*state.job);
  // A notice that is still waiting is not shown. Otherwise it is green when ok and red when not.
  if (state.notice && !state.notice->waiting) {
    vspace(4);
    ImGui::PushStyleColor(ImGuiCol_Text,
                          colour_of(state.notice->ok ? Colour::kGreen : Colour::kRed));
    ImGui::TextUnformatted(state.notice->text.c_str());
    ImGui::PopStyleColor();
  }
}

void draw_autostart(App& app, bool busy) {
  AppState& state = app.state();
  ImGui::BeginDisabled(busy);
  // The checkbox edits a local copy, and the change reaches state only through App.
  bool run_value = state.run_value_on;
  if (ImGui::Checkbox("When I log in", &run_value) && !busy) app.change_run_value(run_value);
  ImGui::EndDisabled();
  grey_text("No administrator rights needed. The node runs in the background, without a window.");
  ImGui::BeginDisabled(busy);
  bool boot = state.boot_task_on;
  if (ImGui::Checkbox("Also when the computer starts, before anyone logs in (administrator)",
                      &boot) &&
      !busy) {
    app.change_boot_task(boot);
  }
  ImGui::EndDisabled();
  grey_text(
      "Your system asks for administrator rights once. The node still runs as you, never "
      "as the system account.");
}

void draw_log(App& app) {
  const std::vector<std::string>& lines = app.state().view.lines;
  if (button("Open log folder", true)) app.open_log_folder();
  ImGui::SameLine();
  if (button("Copy", true)) ImGui::SetClipboardText(joined_lines(lines).c_str());
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  font_text(g_fonts.small, "node.log, in the data folder below", Colour::kGrey);

  constexpr float kMargin = 8.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The log box's height is known only after its child window ends. The background rectangle is
  // therefore drawn afterwards on channel 0, which the merge places beneath channel 1.
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImVec2 top_left = ImGui::GetCursorScreenPos();
  float width = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(top_left.x + kMargin, top_left.y + kMargin));
  if (g_fonts.log) ImGui::PushFont(g_fonts.log);
  float line_height = ImGui::GetTextLineHeightWithSpacing();
  // The box is as tall as its lines, at most 220 points: about 16-point lines give 80 for five
  // lines, while thirty lines are capped at 220 and scroll. An empty log keeps one line for the
  // placeholder.
  float content = lines.empty() ? line_height : line_height * static_cast<float>(lines.size());
  float height = std::min(220.0f, content);
  if (ImGui::BeginChild("log", ImVec2(width - 2 * kMargin, height), false,
                        ImGuiWindowFlags_HorizontalScrollbar)) {
    // Checked before this frame's lines are added. A view already at the bottom follows new lines,
    // and one scrolled up stays where it is.
    bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
    if (lines.empty()) {
      grey_text("Nothing yet: the node writes here once it runs.");
    } else {
      for (const std::string& line : lines) {
        ImGui::PushStyleColor(ImGuiCol_Text, colour_of(log_line_colour(line)));
        ImGui::TextUnformatted(line.c_str());
        ImGui::PopStyleColor();
      }
    }
    if (at_end) ImGui::SetScrollHereY(1.0f);
  }
  ImGui::EndChild();
  if (g_fonts.log) ImGui::PopFont();
  // The rectangle of the child just ended, plus the margin, gives the bottom of the background.
  float bottom = ImGui::GetItemRectMax().y + kMargin;
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(top_left, ImVec2(top_left.x + width, bottom), kLogBackground, 4.0f);
  draw->ChannelsMerge();
  // As in section, a zero-width-height dummy records the box's extent so the page continues below
  // it.
  ImGui::SetCursorScreenPos(ImVec2(top_left.x, bottom));
  ImGui::Dummy(ImVec2(width, 0));
}

void draw_page(App& app, bool busy) {
  font_text(g_fonts.title, "Velmora Node");
  ImGui::SameLine();
  grey_text(std::string("v") + kVersion);
  grey_text("Runs your Velmora agents on this computer.");
  section("Status", [&] { draw_status(app, busy); });
  section("Connection", [&] { draw_connection(app, busy); });
  section("Start automatically", [&] { draw_autostart(app, busy); });
  section("Log", [&] { draw_log(app); });
  vspace(6);
  grey_text("Settings and data: " + app.control().node_home());
}

// Holds the last GLFW error description, which run_window reports when the window cannot be
// opened.
std::string g_glfw_error;

void remember_glfw_error(int, const char* description) {
  g_glfw_error = description ? description : "unknown window system error";
}

int fail_to_start(const std::string& error) {
  std::cerr << "Velmora Node: " << error << "\n";
  return 1;
}

GLFWwindow* open_glfw_window() {
  // The callback is set before glfwInit, so failures during initialisation are recorded too.
  glfwSetErrorCallback(remember_glfw_error);
  if (!glfwInit()) return nullptr;
  // A 3.0 context, matching the "#version 130" shaders asked of the OpenGL backend in run_window.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  // Shown only once placed: without a window manager nothing else would place it.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(kWidth, kHeight, "Velmora Node", nullptr, nullptr);
  if (window == nullptr) {
    glfwTerminate();
    return nullptr;
  }
  glfwSetWindowSizeLimits(window, 440, 480, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwSetWindowPos(window, 0, 0);
  glfwShowWindow(window);
  // The context must be current before the OpenGL backend is initialised.
  glfwMakeContextCurrent(window);
  // Swaps wait for one vertical refresh.
  glfwSwapInterval(1);
  return window;
}

void render(GLFWwindow* window) {
  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  // Framebuffer size, not window size, so the viewport is correct on scaled displays.
  glViewport(0, 0, width, height);
  ImVec4 clear = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
  glClearColor(clear.x, clear.y, clear.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // Draws the data of the last ImGui::Render; run_loop calls this only after Render.
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

void run_loop(GLFWwindow* window, App& app) {
  // App is created before the first frame lays out its state.
  app.create();
  RedrawGate gate;
  // Set before the callbacks are installed, and cleared at the end before gate goes out of scope.
  g_gate = &gate;
  glfwSetWindowRefreshCallback(window, picture_lost);
  glfwSetFramebufferSizeCallback(window, picture_resized);
  int owed_frames = kFramesAfterInput;  // the first frames are laid out at once
  while (!glfwWindowShouldClose(window)) {
    // Idle, the window sleeps until input or the next refresh; the spinner needs ~30 frames/s.
    // A press and its release often arrive in one wake-up, and the toolkit sees a click only
    // over two frames: after input, a few frames follow at once instead of after the time-out.
    double wait = app.busy() ? kSpinnerWait : kIdleWait;
    if (owed_frames > 0) {
      glfwPollEvents();
      --owed_frames;
    } else {
      double before = glfwGetTime();
      glfwWaitEventsTimeout(wait);
      // A wait that ends before 90% of its time-out is taken as input or a posted event, and the
      // next frames are laid out at once. With the 1.5-second idle wait, waking after 0.2 s owes 3
      // frames, while waking after 1.5 s owes none.
      if (glfwGetTime() - before < wait * 0.9) owed_frames = kFramesAfterInput;
    }
    app.poll(std::chrono::steady_clock::now());
    // Fonts change only between frames, before NewFrame, and a changed atlas forces a draw.
    if (update_fonts(app)) {
      upload_fonts();
      gate.invalidate();
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    draw_frame(app);
    ImGui::Render();
    // Laid out every time (cheap, and how input takes effect); drawn only when it changed.
    if (gate.should_draw(frame_fingerprint())) render(window);
  }
  // Cleared before gate is destroyed, so late window callbacks cannot reach it.
  g_gate = nullptr;
  // The window disappears, and the hide is processed, before app.finish runs.
  glfwHideWindow(window);
  glfwPollEvents();
  app.finish();
}

}  // namespace

void install_style_and_fonts() {
  ImGuiIO& io = ImGui::GetIO();
  // No settings file or log file is read or written by ImGui.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGuiStyle& style = ImGui::GetStyle();
  style.ItemSpacing = ImVec2(8, 7);
  style.FramePadding = ImVec2(10, 4);
  style.WindowPadding = ImVec2(12, 12);
  // A blinking cursor would change the picture without any change of state.
  io.ConfigInputTextCursorBlink = false;
  // Resetting the glyphs drops characters gathered for an earlier context before building the
  // fonts.
  g_glyphs = GlyphSet();  // a new context starts from the base set
  build_fonts();
}

bool update_fonts(App& app) {
  // add_shown_texts returns false when every character shown is already held, and then nothing is
  // rebuilt.
  if (!add_shown_texts(g_glyphs, app.state(), app.control().node_home())) return false;
  build_fonts();
  return true;
}

std::uint64_t frame_fingerprint() {
  Fingerprint print;
  const ImDrawData* data = ImGui::GetDrawData();
  // Before the first Render there is no draw data, and the start value is returned.
  if (data == nullptr) return print.value();
  // Size and scale are included, so a resize alone changes the fingerprint.
  print.add_value(data->DisplaySize);
  print.add_value(data->FramebufferScale);
  for (int i = 0; i < data->CmdListsCount; ++i) {
    const ImDrawList* list = data->CmdLists[i];
    print.add(list->VtxBuffer.Data,
              static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    print.add(list->IdxBuffer.Data,
              static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    // Clip rectangles, textures and index ranges are included, so a change of scrolling or font
    // texture differs even when the vertex bytes repeat.
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      print.add_value(cmd.ClipRect);
      print.add_value(cmd.TextureId);
      print.add_value(cmd.VtxOffset);
      print.add_value(cmd.IdxOffset);
      print.add_value(cmd.ElemCount);
    }
  }
  return print.value();
}

void draw_frame(App& app) {
  bool busy = app.busy();
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // The page fills the viewport's work area every frame and cannot be moved or brought to front.
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                           ImGuiWindowFlags_NoSavedSettings |
                           ImGuiWindowFlags_NoBringToFrontOnFocus;
  // NoDecoration includes NoScrollbar; clearing it lets the page scroll when it is taller than the
  // window.
  flags &= ~ImGuiWindowFlags_NoScrollbar;
  if (ImGui::Begin("page", nullptr, flags)) draw_page(app, busy);
  ImGui::End();
}

int run_window(int, char**) {
  GLFWwindow* window = open_glfw_window();
  if (window == nullptr)
    return fail_to_start(g_glfw_error.empty() ? "cannot open a window" : g_glfw_error);
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  install_style_and_fonts();
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  // Made here rather than by the first frame, so that the atlas's pixels can go at once.
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  ImGui::GetIO().Fonts->ClearTexData();
  // control is declared first, so it outlives app, and app's block ends before ImGui and the
  // window are shut down.
  std::unique_ptr<NodeControl> control = make_local_control();
  {
    // glfwPostEmptyEvent wakes glfwWaitEventsTimeout in run_loop, so App can get a frame laid out
    // without waiting for the time-out.
    App app(*control, [] { glfwPostEmptyEvent(); });
    run_loop(window, app);
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}

}  // namespace velmora::app
