// The check remembers what git said of a repository and starts no git while nothing it
// depends on changed: each kind of input changing makes the next decision git's again.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/perm/git/git_run.h"
#include "core/perm/git/repository_check.h"
#include "core/perm/git_repo_fixture.h"

namespace velmora::perm {
namespace {

// The fixture's temporary folder is HOME and the ceiling of repository discovery, so git reads
// only what each case plants there.
class GitRemembered : public GitConfigRepo {};

TEST_F(GitRemembered, EachChangedInputChangesTheDecision) {
  const std::string upstream = dir_.file("upstream");
  make_repo(upstream);
  // setup leaves the command allowed; change must make the next decision ask. Cases that give no
  // command run "git status".
  struct Case {
    const char* name;
    std::function<void(const std::string& ws)> setup;   // a repository where it is allowed
    std::function<void(const std::string& ws)> change;  // after which it asks
    const char* command = "git status";
  };
  // Config text that names the marker-writing script as the fsmonitor, so any case that lets git
  // read it would run a program.
  const std::string fsmonitor = "[core]\n\tfsmonitor = " + script_ + "\n";
  const Case cases[] = {
      {"the repository's configuration file", [](const std::string&) {},
       [&](const std::string& ws) { append(ws + "/.git/config", fsmonitor); }},
      {"an included file's content",
       [&](const std::string& ws) {
         // The included file already exists with harmless content, so only a change to its content
         // separates the two decisions.
         put(ws + "/extra.cfg", "[color]\n\tui = never\n");
         append(ws + "/.git/config", "[include]\n\tpath = ../extra.cfg\n");
       },
       [&](const std::string& ws) { append(ws + "/extra.cfg", fsmonitor); }},
      {"an include target appearing",
       [&](const std::string& ws) {
         // The include points at a file that is not there yet, so the first decisions see nothing
         // to run.
         append(ws + "/.git/config", "[include]\n\tpath = ../later.cfg\n");
       },
       [&](const std::string& ws) { put(ws + "/later.cfg", fsmonitor); }},
      {"a new hook", [](const std::string&) {},
       [&](const std::string& ws) {
         plant_hook(ws + "/.git/hooks/post-index-change", std::filesystem::perms::owner_all);
       }},
      {"HEAD moving to a branch with an onbranch include",
       [&](const std::string& ws) {
         put(ws + "/evil.cfg", fsmonitor);
         // The include applies only while HEAD is on branch "evil", and setup stays on the first
         // branch.
         append(ws + "/.git/config", "[includeIf \"onbranch:evil\"]\n\tpath = ../evil.cfg\n");
       },
       [&](const std::string& ws) {
         git(ws, {"checkout", "-q", "-b", "evil"});
       }},
      {"a repository appearing between the folder and the top level",
       [&](const std::string& ws) { std::filesystem::create_directories(ws + "/sub"); },
       [&](const std::string& ws) {
         // A second repository nested inside the workspace; the case's command runs from it with
         // "cd sub".
         git(ws + "/sub", {"init", "-q"});
         append(ws + "/sub/.git/config", fsmonitor);
       },
       "cd sub && git log -1"},
      {"a submodule's configuration",
       [&](const std::string& ws) {
         // protocol.file.allow=always lets submodule add clone the local upstream over the file
         // transport, which git restricts by default.
         git(ws, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", upstream, "inner"});
         git(ws, {"commit", "-q", "-m", "with inner"});
       },
       [&](const std::string& ws) { append(ws + "/.git/modules/inner/config", fsmonitor); }},
      {"an environment variable git reads", [](const std::string&) {},
       [&](const std::string&) {
         // GIT_CONFIG_COUNT with its KEY_0 and VALUE_0 hands git a config entry through the
         // environment alone.
         env_.set("GIT_CONFIG_COUNT", "1");
         env_.set("GIT_CONFIG_KEY_0", "core.fsmonitor");
         env_.set("GIT_CONFIG_VALUE_0", script_);
       },
       "git log -1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh repository (remembered-1, remembered-2, …) so no decision remembered
    // for one case is reused by the next.
    const std::string ws = dir_.file("remembered-" + std::to_string(++n));
    make_repo(ws);
    c.setup(ws);
    // The first answer is git's; the second, with nothing changed while git read, is kept;
    // the third starts no git.
    ASSERT_EQ(find_git_command_risk(ws, c.command), std::nullopt);
    ASSERT_EQ(find_git_command_risk(ws, c.command), std::nullopt);
    // Taken after the second decision; the third must leave this count unchanged.
    const std::size_t runs = git_runs_started();
    ASSERT_EQ(find_git_command_risk(ws, c.command), std::nullopt);
    EXPECT_EQ(git_runs_started(), runs) << "a repeated decision started git";
    c.change(ws);
    const std::optional<std::string> why = find_git_command_risk(ws, c.command);
    EXPECT_TRUE(why) << "the change went unseen";
    // The risk must be found without git ever running the planted script.
    EXPECT_FALSE(program_ran());
    // Cleared after every case so the environment case cannot leak into a later one.
    for (const char* name : {"GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"})
      env_.unset(name);
  }
}

}  // namespace
}  // namespace velmora::perm
