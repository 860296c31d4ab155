// The mounts a confined child's own namespace holds of its policy: a pinned folder stays
// where it is (writable inside, but not renamed, removed or replaced), a kept path below it
// stays read-only, and a layered folder takes the child's writes into its layer while the
// folder itself stays as it was. Under each kind, started here and through the tree guard.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "platform/confinement.h"
#include "platform/process.h"
#include "platform/run_child.h"
#include "platform/tree_guard.h"
#include "support/forked_program.h"
#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

struct Mode {
  ConfinementKind kind;
  bool guarded;
  std::string name() const {
    return std::string(kind == ConfinementKind::kLandlock ? "Landlock" : "bubblewrap") +
           (guarded ? " through the guard" : "");
  }
};

std::vector<Mode> modes() {
  std::vector<Mode> out;
  for (ConfinementKind kind : {ConfinementKind::kLandlock, ConfinementKind::kBubblewrap}) {
    if (!testing::confinement_works(kind)) {
      std::printf("[  SKIPPED ] kind %d cannot confine a child on this machine\n",
                  static_cast<int>(kind));
      continue;
    }
    out.push_back({kind, false});
    out.push_back({kind, true});
  }
  return out;
}

void in_program(const Mode& mode, const std::function<void()>& body) {
  velmora::testing::in_forked_program(mode.name(), [&] {
    if (mode.guarded) guard_children();
    testing::force_confinement_kind(mode.kind);
    body();
  });
}

// A workspace holding a folder to pin (with a file kept read-only in it), a home holding a
// cache, and a layer's folders outside both. Not below /tmp: a child without the network
// has the places sockets live covered, and what is shown again there is what it is granted.
struct Stage {
  TempDir root{"velmora-mounts", VELMORA_BINARY_DIR};
  std::string ws = root.file("ws");
  std::string cache = root.file("home/.cache/go-build");
  std::string upper = root.file("layers/l/0/upper");
  std::string work = root.file("layers/l/0/work");

  Stage() {
    for (const std::string& folder : {ws + "/pinned/hooks", cache, upper, work})
      fs::create_directories(folder);
    EXPECT_TRUE(write_file_atomic(ws + "/pinned/config", "kept\n"));
    EXPECT_TRUE(write_file_atomic(cache + "/entry", "the person's\n"));
  }

  Confinement policy(bool layered) const {
    Confinement c;
    c.writable = {ws};
    c.pinned = {ws + "/pinned"};
    c.kept_read_only = {ws + "/pinned/config", ws + "/pinned/hooks"};
    c.layered = {{cache, layered ? upper : "", layered ? work : ""}};
    return c;
  }

  RunChildResult run(const std::string& line, const Confinement& c) const {
    ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", line};
    spec.working_dir = ws;
    spec.stdin_mode = Stream::kNull;
    spec.stdout_mode = Stream::kPipe;
    spec.merge_stderr = true;
    spec.set_environment = {{"CACHE", cache}, {"LC_ALL", "C"}};
    spec.confinement = c;
    RunChildOptions options;
    options.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    options.merge_stderr = true;
    Result<RunChildResult> result = run_program(spec, options);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : RunChildResult{};
  }
};

std::string text(const std::string& path) { return read_file(path).value_or("<missing>"); }

// Each attempt on the pinned folder fails; a write inside it is the child's to make.
TEST(ConfinedMounts, APinnedFolderStaysInPlaceAndItsKeptPathsReadOnly) {
  struct Attempt {
    const char* name;
    const char* line;
  };
  const Attempt attempts[] = {
      {"renamed", "mv pinned moved"},
      {"removed", "rm -rf pinned"},
      {"replaced by a copy", "cp -r pinned copy && mv -T copy pinned"},
      {"replaced by a link",
       "mkdir -p elsewhere && ln -sfn elsewhere pinned.new && "
       "mv -T pinned.new pinned"},
      {"its kept file rewritten", "echo planted > pinned/config"},
      {"its kept file replaced", "echo planted > c && mv c pinned/config"},
      {"a hook made in its kept folder", "echo planted > pinned/hooks/post-checkout"},
  };
  for (const Mode& mode : modes()) {
    in_program(mode, [&] {
      for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(mode.name() + ": " + attempt.name);
        Stage stage;
        struct stat before {};
        ASSERT_EQ(::stat((stage.ws + "/pinned").c_str(), &before), 0);
        const RunChildResult r = stage.run(attempt.line, stage.policy(false));
        ASSERT_TRUE(r.confinement && r.confinement->kind == mode.kind) << r.output;
        EXPECT_FALSE(r.status && r.status->code == 0) << "the attempt succeeded: " << r.output;
        struct stat after {};
        ASSERT_EQ(::lstat((stage.ws + "/pinned").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << r.output;
        EXPECT_EQ(text(stage.ws + "/pinned/config"), "kept\n");
        EXPECT_FALSE(fs::exists(stage.ws + "/pinned/hooks/post-checkout"));
      }
      // What is not kept inside it stays the child's to write.
      Stage stage;
      const RunChildResult r =
          stage.run("echo mine > pinned/index && mkdir pinned/refs", stage.policy(false));
      EXPECT_TRUE(r.status && r.status->code == 0) << r.output;
      EXPECT_EQ(text(stage.ws + "/pinned/index"), "mine\n");
    });
  }
}

// Under Landlock the child writes the cache through its layer and reads its own writes; the
// cache itself is unchanged, and the layer holds what it wrote. Where no layer is given (and
// under bubblewrap, which mounts none) the cache is read, and its writes are refused.
TEST(ConfinedMounts, ALayeredFolderTakesTheWritesAndStaysAsItWas) {
  const std::string line =
      "cat \"$CACHE/entry\" && echo planted > \"$CACHE/ab-planted\" && "
      "echo changed > \"$CACHE/entry\" && cat \"$CACHE/ab-planted\" \"$CACHE/entry\"";
  for (const Mode& mode : modes()) {
    in_program(mode, [&] {
      for (bool layered : {true, false}) {
        SCOPED_TRACE(mode.name() + (layered ? " with a layer" : " without a layer"));
        Stage stage;
        const RunChildResult r = stage.run(line, stage.policy(layered));
        const bool layers = layered && can_layer_folders(mode.kind);
        if (layers) {
          EXPECT_TRUE(r.status && r.status->code == 0) << r.output;
          EXPECT_EQ(r.output, "the person's\nplanted\nchanged\n");
          EXPECT_EQ(text(stage.upper + "/ab-planted"), "planted\n");
          EXPECT_EQ(text(stage.upper + "/entry"), "changed\n");
        } else {
          EXPECT_FALSE(r.status && r.status->code == 0) << r.output;
          EXPECT_TRUE(r.output.starts_with("the person's\n")) << r.output;
        }
        EXPECT_EQ(text(stage.cache + "/entry"), "the person's\n");
        EXPECT_FALSE(fs::exists(stage.cache + "/ab-planted"));
      }
    });
  }
}

}  // namespace
}  // namespace velmora::platform
