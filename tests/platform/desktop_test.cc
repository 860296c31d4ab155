// Opening a folder and showing a message, against recording stubs of xdg-open and zenity.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "platform/desktop_tools.h"
#include "support/env_guard.h"

namespace velmora::platform {
namespace {

using velmora::testing::EnvGuard;
using velmora::testing::StubDesktop;

TEST(OpenFolder, HandsTheAbsoluteFolderToXdgOpen) {
  StubDesktop desktop;
  std::filesystem::create_directories(desktop.home() + "/with blank");
  // The working folder is switched to the temporary home so that the relative name "with blank"
  // resolves there, and it is restored before any assertion so a failure cannot leave it changed.
  std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(desktop.home());
  Status opened = open_folder("with blank");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(opened) << opened.error();
  // xdg-open is started detached, so the test polls the call log; the bracketed argument shows one
  // absolute path with the blank kept inside it.
  EXPECT_TRUE(desktop.wait_for_call("xdg-open [" + desktop.home() + "/with blank]"))
      << desktop.calls();

  Status missing = open_folder(desktop.home() + "/none");
  ASSERT_FALSE(missing);
  // The expected error joins the given path with the system's text for a missing file.
  EXPECT_EQ(missing.error(), "cannot open " + desktop.home() + "/none: No such file or directory");
}

TEST(MessageBox, ZenityShowsTheTextWithoutMarkup) {
  StubDesktop desktop;
  const std::string text = "<b>node</b> & \"friends\"";
  struct Case {
    MessageKind kind;
    const char* zenity_exit;
    bool expected;
    const char* flag;
  } cases[] = {
      {MessageKind::question, "0", true, "--question"},
      {MessageKind::question, "1", false, "--question"},
      {MessageKind::error, "1", true, "--error"},
      {MessageKind::info, "0", true, "--info"},
  };
  // Each case rewrites the zenity-exit mark before its call; an error box still answers true on
  // exit 1.
  for (const Case& c : cases) {
    desktop.mark("zenity-exit", c.zenity_exit);
    EXPECT_EQ(message_box_via(MessageRoute::zenity, "Velmora Node", text, c.kind), c.expected)
        << c.flag << " exit " << c.zenity_exit;
  }
  // The full call is checked once, for the question: --no-markup comes before the title and the
  // text, and the text arrives unescaped.
  EXPECT_NE(
      desktop.calls().find("zenity [--question] [--no-markup] [--title] [Velmora Node] [--text] [" +
                           text + "]"),
      std::string::npos)
      << desktop.calls();
}

TEST(MessageBox, StandardErrorAnswersNoToAQuestion) {
  // Over standard error nothing can answer, so a question yields false while info yields true.
  EXPECT_FALSE(message_box_via(MessageRoute::standard_error, "Velmora Node", "Remove?",
                               MessageKind::question));
  EXPECT_TRUE(
      message_box_via(MessageRoute::standard_error, "Velmora Node", "Done.", MessageKind::info));
}

TEST(MessageBox, RouteFollowsTheDisplayAndZenity) {
  if (::isatty(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal, which always wins";
  StubDesktop desktop;
  // Declared after StubDesktop, so it is destroyed first and puts back the stub's own values.
  EnvGuard env;
  env.unset("WAYLAND_DISPLAY");
  env.set("DISPLAY", ":97");
  EXPECT_EQ(message_route(), MessageRoute::zenity);
  env.unset("DISPLAY");
  EXPECT_EQ(message_route(), MessageRoute::standard_error) << "no display, no box";
  env.set("DISPLAY", ":97");
  // PATH now lacks the stub folder, so zenity is not found even though DISPLAY is set.
  env.set("PATH", "/nonexistent");
  EXPECT_EQ(message_route(), MessageRoute::standard_error) << "no zenity, no box";
}

}  // namespace
}  // namespace velmora::platform
