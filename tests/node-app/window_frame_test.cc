// The page drawn through the GUI toolkit without a window, for each fixture state: the
// toolkit's own checks (balanced Begin/End, ID stack, font use) abort on a fault.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <functional>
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

TEST_F(Frames, FontsHoldThePagesAndTheLogsCharacters) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  ASSERT_GE(atlas->Fonts.Size, 5);
  // The ellipsis, the replacement mark, and the arrow, middle dot and dash of log lines.
  for (ImFont* font : atlas->Fonts) {
    for (ImWchar c : {0x2026, 0xFFFD, 0x21B3, 0x00B7, 0x2014}) {
      EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << std::hex << c;
    }
  }
  EXPECT_EQ(ImGui::GetIO().IniFilename, nullptr);
}

// A character that the node's files bring later gets into the fonts before it is drawn.
TEST_F(Frames, FontsGrowWithWhatThePageShows) {
  NodeSnapshot view = enrolled_view();
  view.lines = {"10:00:03  INFO   job 7  \u21b3 ok \u0416\u2260"};
  Rig rig(view);
  ASSERT_TRUE(rig.started);
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  EXPECT_EQ(atlas->Fonts[0]->FindGlyphNoFallback(0x0416), nullptr);
  EXPECT_TRUE(update_fonts(*rig.app));
  for (ImFont* font : atlas->Fonts) {
    EXPECT_NE(font->FindGlyphNoFallback(0x0416), nullptr);
    EXPECT_NE(font->FindGlyphNoFallback(0x2260), nullptr);
  }
  EXPECT_FALSE(update_fonts(*rig.app)) << "nothing new the second time";
  draw(*rig.app);
}

// The same state lays out the same picture, so an idle window draws nothing; what the page
// shows differently gives another picture.
TEST_F(Frames, FingerprintFollowsWhatIsShown) {
  NodeSnapshot online = enrolled_view();
  online.live_state = core::State{1, 2, 3, 0};
  online.status = NodeStatus::Online;
  online.lines = {"10:00:01  INFO   connecting", "10:00:02  OK     connected"};
  Rig rig(online);
  ASSERT_TRUE(rig.started);
  update_fonts(*rig.app);
  auto fingerprint = [&] {
    draw(*rig.app);
    return frame_fingerprint();
  };
  const std::uint64_t idle = fingerprint();
  EXPECT_EQ(fingerprint(), idle);
  // A refresh that reads the same files changes nothing visible.
  rig.app->poll(rig.state().view.refreshed_at + 1501ms);
  EXPECT_EQ(fingerprint(), idle);

  struct Case {
    const char* name;
    std::function<void(Rig&)> change;
  };
  const Case cases[] = {
      {"new log line", [](Rig& r) { r.state().view.lines.push_back("10:00:05  INFO   job 1"); }},
      {"status", [](Rig& r) { r.state().view.status = NodeStatus::Problem; }},
      {"notice",
       [](Rig& r) {
         r.state().notice = Notice{false, "cannot start"};
       }},
      {"start option", [](Rig& r) { r.state().run_value_on = !r.state().run_value_on; }},
      {"job",
       [](Rig& r) {
         r.state().job = PendingJob{"Stopping\u2026", std::make_shared<JobSlot>(), std::thread()};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeSnapshot saved = rig.state().view;
    const bool run_value = rig.state().run_value_on;
    c.change(rig);
    EXPECT_NE(fingerprint(), idle);
    rig.state().view = saved;
    rig.state().notice.reset();
    rig.state().run_value_on = run_value;
    rig.state().job.reset();
    EXPECT_EQ(fingerprint(), idle) << "back as it was";
  }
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
       [](AppState& s) {
         s.notice = Notice{false, "unknown code"};
       }},
      {"not enrolled, connecting job", NodeSnapshot{}, busy},
      {"stopped", enrolled_view(), [](AppState&) {}},
      {"online", online,
       [](AppState& s) {
         s.notice = Notice{true, "Connected.\n\nline"};
       }},
      {"online, changing connection", online,
       [](AppState& s) { s.form = form_defaults(s.view.settings, "x"); }},
      {"online, busy form", online,
       [&](AppState& s) {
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
