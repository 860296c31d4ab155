#include "core/perm/confinement/confinement_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/perm/confinement/confinement_refusal.h"
#include "core/perm/git/git_table.h"
#include "core/perm/git/git_words.h"
#include "core/perm/paths.h"
#include "core/perm/programs/program_record.h"
#include "platform/deadline.h"
#include "platform/env.h"
#include "platform/run_child.h"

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

// Whether a git command's own options ask it to sign (`words` from git_subcommand_words):
// -S or --gpg-sign of the commands that commit, -s, -u, --sign or --local-user of tag,
// --signed of push; a "--no-" form asks for nothing. A letter inside a group of single
// letters counts too: "-aS" is -a -S.
bool signs_by_option(const std::vector<std::string>& words) {
  if (words.size() < 2) return false;
  const bool tag = words[1] == "tag";
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") break;
    if (word.starts_with("--")) {
      if (word.starts_with("--gpg-sign") || word.starts_with("--signed") ||
          (tag && (word == "--sign" || word.starts_with("--local-user"))))
        return true;
      continue;
    }
    if (word.size() < 2 || word[0] != '-') continue;
    if (word.find_first_of(tag ? "su" : "S") != std::string::npos) return true;
  }
  return false;
}

// What the programs of the pieces read and keep in the home, as their records name it.
void note_home_paths(LineProfile& profile, const ShellPiece& piece) {
  const ProgramRecord* record = program_record(program(piece));
  if (record == nullptr) return;
  const auto add = [](std::vector<HomePath>& to, HomePath::Base base, const Names& names) {
    for (std::string_view name : names) {
      HomePath path{base, std::string(name)};
      if (std::find(to.begin(), to.end(), path) == to.end()) to.push_back(std::move(path));
    }
  };
  add(profile.home_reads, HomePath::Base::kHome, record->home_files);
  add(profile.home_reads, HomePath::Base::kConfigHome, record->config_home_files);
  add(profile.home_caches, HomePath::Base::kHome, record->home_caches);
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

// The home's configuration folder: XDG_CONFIG_HOME where it is an absolute path (the
// programs that honour it ignore or refuse a relative one), else the home's .config.
std::string config_home_of(const LinePlace& place) {
  if (place.config_home.starts_with('/')) return place.config_home;
  if (!place.config_home.empty() || place.home.empty()) return {};
  return joined_path(place.home, ".config");
}

// Where a home path of a record lies for the line; "" where it has no home to lie in.
std::string home_path_of(const HomePath& path, const LinePlace& place) {
  const std::string base = path.base == HomePath::Base::kHome ? place.home : config_home_of(place);
  if (base.empty() || !base.starts_with('/')) return {};
  return joined_path(base, path.path);
}

void add_home_paths(std::vector<std::string>& to, const std::vector<HomePath>& paths,
                    const LinePlace& place) {
  for (const HomePath& path : paths) {
    std::string at = home_path_of(path, place);
    if (!at.empty()) to.push_back(std::move(at));
  }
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

// Whether the piece only asks its program for help (`npm info --help`, `pip install -h`),
// which prints text and reaches nothing.
bool asks_for_help(const ShellPiece& piece, bool subcommands) {
  for (std::size_t i = 1; i < piece.words.size(); ++i) {
    if (piece.words[i] == "--") return false;
    if (piece.words[i] == "--help" || (subcommands && piece.words[i] == "-h")) return true;
  }
  return false;
}

// Whether the piece's job is the network (its program, or its subcommand): judged by what
// the piece does, so that asking for help is none.
bool piece_reaches_network(const ShellPiece& piece) {
  const std::string_view name = program(piece);
  // git's own table says which of its subcommands reach a remote.
  if (name == "git") return git_reaches_network(git_subcommand_words(piece.words));
  for (const NetworkProgram& p : kNetworkPrograms) {
    if (p.program != name) continue;
    if (asks_for_help(piece, !p.subcommands.front().empty())) return false;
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
    note_home_paths(profile, piece);
    if (program(piece) != "git") continue;
    const std::vector<std::string> words = git_subcommand_words(piece.words);
    profile.writes_git_state = profile.writes_git_state || git_writes_config_or_hooks(words);
    if ((git_key_groups(words) & kGitSigningKeys) == 0) continue;
    profile.may_sign = true;
    profile.signs_by_option = profile.signs_by_option || signs_by_option(words);
  }
  return profile;
}

bool line_signs(const LineProfile& profile) {
  return profile.kind == ProfileKind::kProgram && profile.may_sign &&
         (profile.signs_by_option || profile.git_signing.configured);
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
  if (!place.private_tmp.empty()) {
    c.writable.push_back(place.private_tmp);
    // The line's own folder, removed after it: a toolchain that builds and runs there (go
    // test, go run, a test running a helper it wrote) runs only what the line made.
    if (profile.kind == ProfileKind::kProgram) c.executable.push_back(place.private_tmp);
  }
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
  add_home_paths(c.readable, profile.home_reads, place);
  add_home_paths(c.writable, profile.home_caches, place);
  if (profile.network) {
    c.network = true;
    add_below(c.readable, place.home, kCredentialStores);
  }
  return c;
}

namespace {

// The value of `name` in the line's environment: as its spec sets it, else ours unless the
// spec starts from nothing or takes it out.
std::optional<std::string> line_variable(const platform::ProcessSpec& spec, const char* name) {
  for (auto at = spec.set_environment.rbegin(); at != spec.set_environment.rend(); ++at)
    if (at->first == name) return at->second;
  if (spec.clear_environment ||
      std::find(spec.remove_environment.begin(), spec.remove_environment.end(), name) !=
          spec.remove_environment.end())
    return std::nullopt;
  return platform::env_text(name);
}

// The person's GnuPG home for the line: GNUPGHOME as the line gets it, else the home's
// .gnupg.
std::string gnupg_home_of(const LinePlace& place, const platform::ProcessSpec& spec) {
  if (std::optional<std::string> home = line_variable(spec, "GNUPGHOME"); home && !home->empty())
    return *home;
  return place.home.empty() ? std::string() : joined_path(place.home, ".gnupg");
}

// Makes `relative` (a record's cache) below the home where it does not exist yet, each new
// folder 0700, as the toolchain would make it on its first use, which the confined line
// cannot: its home is not writable. Nothing is made through a link below the home, nor
// anywhere the home cannot be opened as a folder; what cannot be made is left for the line
// to fail at as it would.
void make_home_folder(const std::string& home, std::string_view relative) {
  if (!home.starts_with('/')) return;
  int at = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (at >= 0 && !relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    relative.remove_prefix(slash == std::string_view::npos ? relative.size() : slash + 1);
    if (name.empty() || name == "." || name == "..") break;
    if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) break;
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  if (at >= 0) ::close(at);
}

// Writes a new file in a folder of the line's own (nothing can be planted there).
bool write_new_file(const std::string& path, std::string_view text, int flags = O_EXCL) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Copies the public part of the person's keyring (`source`) into `scratch` and points the
// line's gpg at the copy: gpg updates its trust database and locks where it may write, so it
// prints what it prints unconfined, and nothing reaches the keyring itself. The copy's
// path, or "" where there is no keyring to copy.
std::string copy_public_keyring(const std::string& source, const std::string& scratch,
                                platform::ProcessSpec& spec) {
  if (source.empty() || !is_folder(source)) return {};
  const std::string copy = joined_path(scratch, "gnupg");
  if (::mkdir(copy.c_str(), 0700) != 0) return {};
  for (std::string_view name : kPublicKeyring) {
    const std::string from = joined_path(source, name);
    struct stat st;
    if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::error_code error;
    std::filesystem::copy_file(from, joined_path(copy, name), error);
  }
  std::erase_if(spec.set_environment, [](const auto& entry) { return entry.first == "GNUPGHOME"; });
  spec.set_environment.emplace_back("GNUPGHOME", copy);
  return copy;
}

// Only a hang guard for gpgconf: it answers at once, or starts the agent and waits for it.
constexpr std::uint64_t kGpgconfGuardMillis = 60000;

// What gpgconf prints when run with `arguments` in the line's environment, its GnuPG home
// the person's; nothing where it cannot run or fails.
std::optional<std::string> run_gpgconf(std::vector<std::string> arguments,
                                       const std::string& gnupg_home,
                                       const platform::ProcessSpec& line) {
  platform::ProcessSpec spec;
  spec.argv = {"gpgconf"};
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  spec.clear_environment = line.clear_environment;
  spec.remove_environment = line.remove_environment;
  spec.set_environment = line.set_environment;
  std::erase_if(spec.set_environment, [](const auto& entry) { return entry.first == "GNUPGHOME"; });
  spec.set_environment.emplace_back("GNUPGHOME", gnupg_home);
  spec.stdin_mode = platform::Stream::kNull;
  spec.stdout_mode = platform::Stream::kPipe;
  spec.stderr_mode = platform::Stream::kNull;
  platform::RunChildOptions options;
  options.deadline =
      platform::saturating_deadline(std::chrono::steady_clock::now(), kGpgconfGuardMillis);
  options.capture_cap = 1 << 16;
  Result<platform::RunChildResult> ran = platform::run_program(spec, options);
  if (!ran || !ran->status || ran->status->signaled || ran->status->code != 0) return std::nullopt;
  return ran->output;
}

bool is_socket(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Where the person's gpg-agent listens; started first where it is not running yet, as gpg
// itself starts it unconfined (the line's gpg cannot: the agent it would start would hold
// none of the person's keys). "" where it cannot be had.
std::string gpg_agent_socket(const std::string& gnupg_home, const platform::ProcessSpec& line) {
  std::optional<std::string> listed =
      run_gpgconf({"--list-dirs", "agent-socket"}, gnupg_home, line);
  if (!listed) return {};
  std::string socket = listed->substr(0, listed->find('\n'));
  // gpgconf escapes a few bytes of a path as %XX; such a path is not followed.
  if (!socket.starts_with('/') || socket.find('%') != std::string::npos) return {};
  if (!is_socket(socket)) (void)run_gpgconf({"--launch", "gpg-agent"}, gnupg_home, line);
  return is_socket(socket) ? socket : std::string();
}

// Lets a line that signs under the rule allowing it reach the person's signing agent, and
// only the agent: the keys stay in the agent, out of the line's reach. For ssh signing the
// agent of SSH_AUTH_SOCK (ssh-keygen reads the public key the configuration names, which
// the git check made readable). For gpg the agent's socket, found from a copy of the public
// keyring that points at it: libassuan follows a socket file holding a redirect, and the
// copy's gpg.conf keeps gpg from starting an agent of its own, which would have no keys.
void reach_signing_agent(const LineProfile& profile, const std::string& gnupg_home,
                         const std::string& keyring_copy, platform::ProcessSpec& spec) {
  if (profile.git_signing.ssh) {
    const std::optional<std::string> agent = line_variable(spec, "SSH_AUTH_SOCK");
    if (agent && agent->starts_with('/')) spec.confinement->reachable_sockets.push_back(*agent);
    return;
  }
  if (keyring_copy.empty()) return;
  const std::string socket = gpg_agent_socket(gnupg_home, spec);
  if (socket.empty()) return;
  if (!write_new_file(joined_path(keyring_copy, "S.gpg-agent"),
                      "%Assuan%\nsocket=" + socket + "\n"))
    return;
  (void)write_new_file(joined_path(keyring_copy, "gpg.conf"), "\nno-autostart\n", O_APPEND);
  spec.confinement->reachable_sockets.push_back(socket);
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
  // The first use of a toolchain finds its caches as the second does.
  for (const HomePath& cache : profile.home_caches)
    if (cache.base == HomePath::Base::kHome) make_home_folder(place.home, cache.path);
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
  const bool signs = line_signs(profile);
  std::string gnupg_home, keyring_copy;
  if (profile.checks_signatures || (signs && !profile.git_signing.ssh)) {
    gnupg_home = gnupg_home_of(place, spec);
    keyring_copy = copy_public_keyring(gnupg_home, scratch->path(), spec);
  }
  if (signs) reach_signing_agent(profile, gnupg_home, keyring_copy, spec);
  line.scratch.emplace(std::move(*scratch));
  line.reading =
      reading_of(profile, spec, place.workspace, kept || profile.kind != ProfileKind::kProgram);
  return line;
}

}  // namespace velmora::perm
