#include "core/perm/confinement_profile.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/perm/confinement_refusal.h"
#include "core/perm/git_table.h"
#include "core/perm/git_words.h"
#include "core/perm/paths.h"
#include "platform/env.h"

namespace velmora::perm {
namespace {

// --- The tables --------------------------------------------------------------------------

// Toolchains people install in their own home rather than the system's folders. A build or
// test a person's rule allows runs them (make runs the compiler, npm test runs node), so
// they are readable and executable; none holds a secret. Not the whole of ~/.local: its
// share/ holds keyrings.
constexpr std::string_view kHomeToolchains[] = {".cargo/bin",
                                                ".rustup",
                                                ".nvm",
                                                ".pyenv",
                                                ".rbenv",
                                                ".local/bin",
                                                ".local/lib",
                                                ".volta",
                                                ".bun",
                                                ".deno",
                                                "go/bin",
                                                "go/pkg/tool",
                                                ".sdkman/candidates",
                                                ".dotnet",
                                                ".local/share/pnpm"};

// The caches those toolchains keep in the home: writable, since a build that cannot fill
// its cache fails or starts from nothing. Caches only, by name: ~/.cache as a whole also
// holds tokens some tools keep there.
constexpr std::string_view kHomeCaches[] = {".npm",
                                            ".cache/yarn",
                                            ".cache/pnpm",
                                            ".cache/node-gyp",
                                            ".cache/pip",
                                            ".cache/pypoetry",
                                            ".cache/uv",
                                            ".cache/pre-commit",
                                            ".cache/go-build",
                                            "go/pkg/mod",
                                            ".cargo/registry",
                                            ".cargo/git",
                                            ".cache/ccache",
                                            ".ccache",
                                            ".cache/sccache",
                                            ".cache/bazel",
                                            ".m2/repository",
                                            ".gradle/caches",
                                            ".gradle/wrapper",
                                            ".cache/deno",
                                            ".cache/ms-playwright"};

// Where the person keeps what logs them in to remote hosts and registries: readable only
// by a program whose job is the network.
constexpr std::string_view kCredentialStores[] = {".git-credentials",
                                                  ".config/git/credentials",
                                                  ".ssh",
                                                  ".netrc",
                                                  ".npmrc",
                                                  ".yarnrc",
                                                  ".yarnrc.yml",
                                                  ".pypirc",
                                                  ".config/pip",
                                                  ".pip",
                                                  ".cargo/credentials",
                                                  ".cargo/credentials.toml",
                                                  ".cargo/config.toml",
                                                  ".cargo/config",
                                                  ".docker/config.json"};

// Programs installed outside the system's folders for every user.
constexpr std::string_view kSharedToolchains[] = {"/opt"};

// The programs whose job is the network, and the subcommands that make it their job (none
// listed: the program's every use).
struct NetworkProgram {
  std::string_view program;
  std::array<std::string_view, 12> subcommands;
};

constexpr NetworkProgram kNetworkPrograms[] = {
    {"curl", {}},
    {"wget", {}},
    {"ssh", {}},
    {"scp", {}},
    {"sftp", {}},
    {"rsync", {}},
    {"npm",
     {"install", "i", "ci", "add", "update", "up", "upgrade", "outdated", "view", "info", "publish",
      "audit"}},
    {"yarn", {"install", "add", "upgrade", "up", "outdated", "info", "npm", "dlx"}},
    {"pnpm", {"install", "i", "add", "update", "up", "outdated", "fetch", "dlx"}},
    {"pip", {"install", "download", "index", "search"}},
    {"pip3", {"install", "download", "index", "search"}},
    {"cargo", {"fetch", "install", "update", "add", "search", "publish", "generate-lockfile"}},
    {"go", {"get", "install", "mod"}},
    {"gem", {"install", "update", "fetch"}},
    {"bundle", {"install", "update"}},
};

// The public part of a GnuPG home, which checking a signature reads: never the secret keys
// (private-keys-v1.d, secring.gpg) nor the agent's sockets.
constexpr std::string_view kPublicKeyring[] = {"pubring.kbx",     "pubring.gpg", "trustdb.gpg",
                                               "gpg.conf",        "common.conf", "trustedkeys.kbx",
                                               "trustedkeys.gpg", "tofu.db"};

// --- Reading pieces ----------------------------------------------------------------------

// The subcommand of a piece: its first word after the program that is not an option.
std::string_view subcommand_of(const std::vector<std::string>& words) {
  for (std::size_t i = 1; i < words.size(); ++i)
    if (!words[i].starts_with('-')) return words[i];
  return {};
}

// --- Building the sandbox's policy ---------------------------------------------------------

bool is_folder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// git-lfs's store in `git_folder`, writable where git-lfs made it in a real git folder (a
// link could lead anywhere): its filter writes the objects it cleans there even for a diff or
// a status. Where git-lfs has not made it yet, the line cannot make it either, and nothing is
// made for it outside the sandbox: git-lfs fails to write its object, and the failure is read
// as the confinement's refusal, so that the line asks next time.
void add_lfs_store(platform::Confinement& c, const std::string& git_folder) {
  const std::string lfs = joined_path(git_folder, "lfs");
  if (is_folder(git_folder) && is_folder(lfs)) c.writable.push_back(lfs);
}

template <std::size_t N>
void add_below(std::vector<std::string>& to, const std::string& home,
               const std::string_view (&names)[N]) {
  if (home.empty()) return;
  for (std::string_view name : names) to.push_back(joined_path(home, name));
}

// The person's git configuration: git dies on a configuration file it cannot read.
void add_git_configuration(platform::Confinement& c, const LineProfile& profile,
                           const LinePlace& place) {
  // The check lists only the files that set something; git opens the usual ones all the
  // same, and an empty one it cannot read would stop it too.
  c.readable.insert(c.readable.end(), profile.git_config_files.begin(),
                    profile.git_config_files.end());
  if (!place.home.empty()) c.readable.push_back(joined_path(place.home, ".gitconfig"));
  std::string config_home = place.config_home;
  if (config_home.empty() && !place.home.empty()) config_home = joined_path(place.home, ".config");
  if (config_home.empty()) return;
  for (std::string_view name : {"git/config", "git/ignore", "git/attributes"})
    c.readable.push_back(joined_path(config_home, name));
}

// Whether the piece's job is the network (its program, or its subcommand).
bool piece_reaches_network(const ShellPiece& piece) {
  const std::string_view name = program(piece);
  // git's own table says which of its subcommands reach a remote.
  if (name == "git") return git_reaches_network(git_subcommand_words(piece.words));
  for (const NetworkProgram& p : kNetworkPrograms) {
    if (p.program != name) continue;
    if (p.subcommands.front().empty()) return true;
    const std::string_view sub = subcommand_of(piece.words);
    // yarn alone installs.
    if (sub.empty()) return name == "yarn";
    return std::find(p.subcommands.begin(), p.subcommands.end(), sub) != p.subcommands.end();
  }
  // python -m pip install, and the like.
  if (name.starts_with("python") && piece.words.size() >= 4 && piece.words[1] == "-m" &&
      piece.words[2] == "pip")
    return piece.words[3] == "install" || piece.words[3] == "download";
  return false;
}

// Whether a git piece may check signatures: what its form says, or log and show, which
// log.showSignature (set anywhere git reads its configuration) makes check them.
bool piece_checks_signatures(const ShellPiece& piece) {
  if (program(piece) != "git") return false;
  const std::vector<std::string> words = git_subcommand_words(piece.words);
  if (words.size() < 2) return false;
  if (words[1] == "log" || words[1] == "show" || words[1] == "whatchanged") return true;
  return (git_key_groups(words) & (kGitSigningKeys | kGitVerifyingKeys)) != 0;
}

}  // namespace

LineProfile read_only_profile(const std::vector<ShellPiece>& pieces) {
  LineProfile profile;
  profile.kind = ProfileKind::kReadOnly;
  for (const ShellPiece& piece : pieces)
    profile.checks_signatures = profile.checks_signatures || piece_checks_signatures(piece);
  return profile;
}

LineProfile program_profile(const std::vector<ShellPiece>& pieces) {
  LineProfile profile;
  profile.kind = ProfileKind::kProgram;
  for (const ShellPiece& piece : pieces) {
    profile.checks_signatures = profile.checks_signatures || piece_checks_signatures(piece);
    profile.network = profile.network || piece_reaches_network(piece);
    profile.writes_git_state =
        profile.writes_git_state ||
        (program(piece) == "git" && git_writes_config_or_hooks(git_subcommand_words(piece.words)));
  }
  return profile;
}

// The git folders git keeps outside the workspace for the line's work tree (a linked
// worktree's, a submodule's checked out alone, a larger repository's): the line reads them
// as it reads the workspace's own .git. Under a person's rule git also writes there what it
// writes for the work tree: the work tree's own git folder, and the shared objects, refs
// and logs of the common folder (a commit in a linked worktree adds objects and moves a
// branch there). As for the workspace's .git, the hooks and configuration a later git
// command would run or obey stay as the person left them: a common folder is never
// writable as a whole, and where the git folder is the common one (a submodule's, a larger
// repository's) its hooks and configuration are kept read-only, and so are the git folders
// of its submodules and worktrees and its info folder, which belong to work the person
// does outside the workspace; a linked worktree's own configuration file too. In a folder of a
// larger repository, status and diff compare the larger repository's whole work tree with its
// index: that work tree is readable (only readable) to the line, as git itself reads it there for
// the person. git-lfs keeps its store in the common folder, a linked worktree's too: every
// line may write it, as it may the workspace's own.
void add_git_folders(platform::Confinement& c, const LineProfile& profile) {
  for (const GitFolders& folders : profile.git_folders) {
    if (!folders.work_tree.empty()) c.readable.push_back(folders.work_tree);
    c.readable.push_back(folders.common_dir);
    if (folders.git_dir != folders.common_dir) c.readable.push_back(folders.git_dir);
    if (profile.kind != ProfileKind::kProgram) {
      add_lfs_store(c, folders.common_dir);
      continue;
    }
    c.writable.push_back(folders.git_dir);
    if (folders.git_dir != folders.common_dir) {
      for (std::string_view name : {"objects", "refs", "logs"})
        c.writable.push_back(joined_path(folders.common_dir, name));
      add_lfs_store(c, folders.common_dir);
    }
    if (profile.writes_git_state) continue;
    for (std::string_view name : {"hooks", "config", "config.worktree"})
      c.kept_read_only.push_back(joined_path(folders.git_dir, name));
    if (folders.git_dir != folders.common_dir) continue;
    for (std::string_view name : {"modules", "worktrees", "info"})
      c.kept_read_only.push_back(joined_path(folders.git_dir, name));
  }
}

platform::Confinement confinement_of(const LineProfile& profile, const LinePlace& place) {
  platform::Confinement c;
  if (!place.private_tmp.empty()) c.writable.push_back(place.private_tmp);
  add_git_configuration(c, profile, place);
  add_git_folders(c, profile);
  if (profile.kind != ProfileKind::kProgram) {
    if (place.workspace.empty()) return c;
    c.readable.push_back(place.workspace);
    add_lfs_store(c, joined_path(place.workspace, ".git"));
    return c;
  }
  if (!place.workspace.empty()) {
    c.writable.push_back(place.workspace);
    c.executable.push_back(place.workspace);
    // What a later git command runs or obeys stays as the person left it, unless writing
    // it is the very job the rule allowed.
    const std::string git_dir = joined_path(place.workspace, ".git");
    if (!profile.writes_git_state && is_folder(git_dir)) {
      c.kept_read_only.push_back(joined_path(git_dir, "hooks"));
      c.kept_read_only.push_back(joined_path(git_dir, "config"));
    }
  }
  for (std::string_view folder : kSharedToolchains) c.executable.emplace_back(folder);
  add_below(c.executable, place.home, kHomeToolchains);
  add_below(c.writable, place.home, kHomeCaches);
  if (profile.network) {
    c.network = true;
    add_below(c.readable, place.home, kCredentialStores);
  }
  return c;
}

namespace {

// The person's GnuPG home for the line: GNUPGHOME as the line gets it, else the home's
// .gnupg.
std::string gnupg_home_of(const LinePlace& place, const platform::ProcessSpec& spec) {
  for (const auto& [name, value] : spec.set_environment)
    if (name == "GNUPGHOME") return value;
  if (!spec.clear_environment) {
    if (std::optional<std::string> home = platform::env_text("GNUPGHOME"); home && !home->empty())
      return *home;
  }
  return place.home.empty() ? std::string() : joined_path(place.home, ".gnupg");
}

// Copies the public part of the person's keyring into `scratch` and points the line's gpg
// at the copy: gpg updates its trust database and locks where it may write, so it prints
// what it prints unconfined, and nothing reaches the keyring itself.
void copy_public_keyring(const LinePlace& place, const std::string& scratch,
                         platform::ProcessSpec& spec) {
  const std::string source = gnupg_home_of(place, spec);
  if (source.empty() || !is_folder(source)) return;
  const std::string copy = joined_path(scratch, "gnupg");
  if (::mkdir(copy.c_str(), 0700) != 0) return;
  for (std::string_view name : kPublicKeyring) {
    const std::string from = joined_path(source, name);
    struct stat st;
    if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::error_code error;
    std::filesystem::copy_file(from, joined_path(copy, name), error);
  }
  std::erase_if(spec.set_environment, [](const auto& entry) { return entry.first == "GNUPGHOME"; });
  spec.set_environment.emplace_back("GNUPGHOME", copy);
}

}  // namespace

Result<ConfinedLine> confine_line(const LineProfile& profile, LinePlace place,
                                  platform::ProcessSpec& spec) {
  ConfinedLine line;
  if (profile.kind == ProfileKind::kUnconfined ||
      platform::confinement_kind() == platform::ConfinementKind::kNone)
    return line;
  Result<platform::PrivateTempFolder> scratch = platform::PrivateTempFolder::make();
  if (!scratch) return fail(scratch.error());
  place.private_tmp = scratch->path();
  spec.confinement = confinement_of(profile, place);
  // Where the machine forbids the namespace that keeps the git folder's hooks and
  // configuration read-only, the line still runs confined, and its note does not promise
  // them.
  bool kept = !spec.confinement->kept_read_only.empty();
  if (kept && !platform::can_keep_paths_read_only(platform::confinement_kind())) {
    spec.confinement->kept_read_only.clear();
    kept = false;
  }
  std::erase_if(spec.set_environment, [](const auto& entry) { return entry.first == "TMPDIR"; });
  spec.set_environment.emplace_back("TMPDIR", scratch->path());
  if (profile.checks_signatures) copy_public_keyring(place, scratch->path(), spec);
  line.scratch.emplace(std::move(*scratch));
  line.reading =
      reading_of(profile, spec, place.workspace, kept || profile.kind != ProfileKind::kProgram);
  return line;
}

}  // namespace velmora::perm
