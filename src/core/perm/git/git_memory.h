// What git said of a repository, remembered: where its folders are, the configuration it
// reads, where its submodules' git folders are, an index's submodule entries.
//
// Starting git costs more than all the rest of a decision, and agents run git in the same
// repository line after line. What git said of a repository (where its folders are, the
// configuration it reads, where its submodules' git folders are) is kept with everything
// that answer depends on, and used again while none of it changed:
// - the folder git runs in, its options and the whole environment, in the key;
// - by the identity of each file (device, inode, size, modification and change times,
//   links followed and not): every folder from where git runs up to the root and the
//   ".git" in each (discovery), each git folder with its "config", "config.worktree",
//   "commondir", "gitdir", "HEAD" (onbranch conditions), "objects" and "refs", the work
//   tree's ".git", the system and global files git would read if they existed, every file
//   git says it read, and every include and conditional include target named, whether it
//   exists or not.
// What is judged of a line (the keys against its subcommands, hooks, alternates, links,
// submodules) is worked out anew from the remembered answer each time. An answer is used
// again only once git gave it with every file it depends on unchanged from before the run
// to after it (so from the second decision on); an answer that is an error is never kept.

// An answer the check read from the files itself, without git, is not kept: reading
// them again costs no more than looking at each of them.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/perm/git/git_listing.h"
#include "core/perm/git/git_places.h"
#include "core/perm/git/git_run.h"
#include "core/perm/shell/environment.h"

namespace velmora::perm {

// The key of an answer: what it is of, the folder git runs in, its options, more words that
// tell answers apart, and the whole environment git runs with.
std::string memo_key(std::string_view kind, const std::string& folder,
                     const std::vector<std::string>& options, const Environment* environment,
                     const std::vector<std::string>& more = {});

// The files git reads, or would read if they existed, for the answers about a repository
// (see above): discovery from `folder` up, a git folder's own files, the configuration files
// of a listing and those it could read.
void add_discovery_inputs(const std::string& folder, std::vector<std::string>& paths);
void add_git_folder_inputs(const std::string& git_dir, std::vector<std::string>& paths);
void add_configuration_inputs(const std::string& folder, const std::vector<ListedKey>& entries,
                              const Environment* environment, std::vector<std::string>& paths);

// One remembered answer: a repository's places (none: git uses no repository there) and
// configuration, a level's submodule configurations, or submodules' git folders.
struct Memo {
  std::optional<RepositoryFacts> facts;
  std::vector<std::vector<ListedKey>> listings;
  std::vector<std::string> lines;
};

class AnswerMemory {
 public:
  // The remembered answer for `key` when every file it depends on is as it was. Else
  // nothing, and `before` gets the identities now of the files the last answer for the
  // key depended on: the answer about to be had from git can be kept only if none of them
  // changes while git reads them.
  std::optional<Memo> find(const std::string& key, std::vector<FileIdentity>& before);

  // Keeps git's answer for `key` with the files it depends on. It is used again only when
  // each of them was already known before git ran (`before`) and is as it was then: a file
  // changed while git read it could leave an answer that matches neither content.
  void keep(std::string key, std::vector<std::string> paths, Memo memo,
            const std::vector<FileIdentity>& before);

 private:
  // Answers kept at most, the oldest dropped first: more repositories than an agent works
  // in at once, and each answer a few kilobytes.
  static constexpr std::size_t kMaxKept = 256;
  struct Kept {
    std::string key;
    std::vector<FileIdentity> inputs;
    Memo memo;
    bool settled;
  };
  Mutex mutex_;  // no other lock is taken while it is held
  std::deque<Kept> kept_ VELMORA_GUARDED_BY(mutex_);
};

// The one memory of this process.
AnswerMemory& answer_memory();

}  // namespace velmora::perm
