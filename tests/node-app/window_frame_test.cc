// The page drawn through the GUI toolkit without a window, for each fixture state: the
// toolkit's own checks (balanced Begin/End, ID stack, font use) abort on a fault.
#include <gtest/gtest.h>
#include <imgui.h>

#include <thread>

#include "node-app/window/window.h"
#include "node-app/window_fakes.h"

namespace velmora::app {
namespace {

class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    install_style_and_fonts();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(620, 720);
    io.DeltaTime = 1.0f / 30.0f;
  }
  void TearDown() override { ImGui::DestroyContext(); }

  // Two frames: tables and scroll areas settle their sizes in the second.
  void draw(App& app) {
    for (int frame = 0; frame < 2; ++frame) {
      ImGui::NewFrame();
      draw_frame(app);
      ImGui::Render();
      ASSERT_NE(ImGui::GetDrawData(), nullptr);
      EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
    }
  }
};

TEST_F(Frames, FontsHoldTheEllipsisAndTheReplacementCharacter) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  ASSERT_GE(atlas->Fonts.Size, 5);
  for (ImFont* font : atlas->Fonts) {
    EXPECT_NE(font->FindGlyphNoFallback(0x2026), nullptr);
    EXPECT_NE(font->FindGlyphNoFallback(0xFFFD), nullptr);
  }
  EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
}

TEST_F(Frames, EveryFixtureStateDraws) {
  std::vector<std::string> many_lines;
  for (int i = 0; i < 300; ++i) {
    many_lines.push_back(std::to_string(i) + (i % 3 == 0 ? "  ERROR  x" : "  WARN   y"));
  }
  struct Case {
    const char* name;
    NodeSnapshot view;
    std::function<void(AppState&)> tweak;
  };
  NodeSnapshot online = enrolled_view();
  online.live_state = core::State{1, 2, 3, 4};
  online.status = NodeStatus::Online;
  online.lines = many_lines;
  NodeSnapshot problem = online;
  problem.status = NodeStatus::Problem;
  problem.status_message = "cannot reach the server \xef\xbf\xbd";
  NodeSnapshot connecting = online;
  connecting.status = NodeStatus::Connecting;
  connecting.lines = {"a line much longer than the window is wide " + std::string(300, 'x')};
  auto busy = [](AppState& s) {
    s.job = PendingJob{"Connecting\u2026", std::make_shared<JobSlot>(), std::thread()};
  };
  const Case cases[] = {
      {"not enrolled", NodeSnapshot{}, [](AppState&) {}},
      {"not enrolled, red notice", NodeSnapshot{},
       [](AppState& s) { s.notice = Notice{false, "unknown code"}; }},
      {"not enrolled, connecting job", NodeSnapshot{}, busy},
      {"stopped", enrolled_view(), [](AppState&) {}},
      {"online", online, [](AppState& s) { s.notice = Notice{true, "Connected.\n\nline"}; }},
      {"online, changing connection", online, [](AppState& s) {
         s.form = form_defaults(s.view.settings, "x");
       }},
      {"online, busy form", online, [&](AppState& s) {
         s.form = form_defaults(s.view.settings, "x");
         busy(s);
       }},
      {"problem", problem, [](AppState&) {}},
      {"connecting", connecting, [](AppState&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.view);
    ASSERT_TRUE(rig.started);
    c.tweak(rig.state());
    draw(*rig.app);
    // A job that was only drawn has no thread to wait for.
    rig.state().job.reset();
  }
}

}  // namespace
}  // namespace velmora::app
