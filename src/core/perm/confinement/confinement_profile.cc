#include "core/perm/confinement/confinement_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "base/file_io.h"
#include "core/perm/confinement/confinement_refusal.h"
#include "core/perm/git/git_table.h"
#include "core/perm/git/git_words.h"
#include "core/perm/paths.h"
#include "core/perm/programs/network_pieces.h"
#include "core/perm/programs/program_record.h"
#include "core/perm/shell/environment.h"
#include "platform/deadline.h"
#include "platform/env.h"
#include "platform/run_child.h"

namespace velmora::perm {
namespace {

// --- The tables --------------------------------------------------------------------------

// Programs installed outside the system's folders for every user.
constexpr std::string_view kSharedToolchains[] = {"/opt"};

// The public part of a GnuPG home, which checking a signature reads: never the secret keys
// (private-keys-v1.d, secring.gpg) nor the agent's sockets.
constexpr std::string_view kPublicKeyring[] = {"pubring.kbx",     "pubring.gpg", "trustdb.gpg",
                                               "gpg.conf",        "common.conf", "trustedkeys.kbx",
                                               "trustedkeys.gpg", "tofu.db"};

// --- Reading pieces ----------------------------------------------------------------------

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

// A record's place in the home as the line's profile carries it.
HomePath home_path(const HomePlace& place) {
  HomePath path{place.config ? HomePath::Base::kConfigHome : HomePath::Base::kHome,
                std::string(place.path)};
  for (const PlaceVariable& v : place.moved)
    path.moved.emplace_back(std::string(v.variable), std::string(v.below));
  return path;
}

void add_places(std::vector<HomePath>& to, const HomePlaces& places) {
  for (const HomePlace& place : places) {
    HomePath path = home_path(place);
    if (std::find(to.begin(), to.end(), path) == to.end()) to.push_back(std::move(path));
  }
}

// What the program of a piece reads and keeps in the home, as its record names it, and for
// a network piece the credentials and agent of the program whose network job it does.
void note_home_paths(LineProfile& profile, const ShellPiece& piece) {
  const std::string_view name = program(piece);
  if (!name.empty() && piece.words.front().find('/') == std::string::npos &&
      std::find(profile.named_programs.begin(), profile.named_programs.end(), name) ==
          profile.named_programs.end())
    profile.named_programs.emplace_back(name);
  if (const ProgramRecord* record = record_of(piece)) {
    add_places(profile.home_reads, record->home_files);
    add_places(profile.home_caches, record->home_caches);
  }
  if (const ProgramRecord* network = network_record(piece)) {
    profile.network = true;
    add_places(profile.home_reads, network->credentials);
    profile.ssh_agent = profile.ssh_agent || network->ssh_agent;
  }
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

// The home's configuration folder: XDG_CONFIG_HOME where it is an absolute path (the
// programs that honour it ignore or refuse a relative one), else the home's .config.
std::string config_home_of(const LinePlace& place) {
  if (place.config_home.starts_with('/')) return place.config_home;
  if (!place.config_home.empty() || place.home.empty()) return {};
  return joined_path(place.home, ".config");
}

// Where `pattern` (an absolute path whose parts may be "*") leads: each "*" stands for every
// entry of its folder whose real path stays in that folder (a version that is a link to
// another version, never a link out of it).
std::vector<std::string> expand_stars(const std::string& pattern) {
  const std::size_t star = pattern.find("/*");
  if (star == std::string::npos) return {pattern};
  const std::string folder = pattern.substr(0, star);
  const std::string rest = pattern.substr(star + 2);
  std::vector<std::string> out;
  std::error_code error;
  const std::optional<std::string> real_folder = real_path(folder);
  if (!real_folder) return out;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string entry = joined_path(folder, name);
    const std::optional<std::string> real = real_path(entry);
    if (!real || !under_folder(*real, *real_folder)) continue;
    for (std::string& path : expand_stars(entry + rest)) out.push_back(std::move(path));
  }
  return out;
}

// Where a home path lies for the line (several where a part is "*"): the folder the first
// variable set to an absolute path names (its first entry for a list: GOPATH), with the
// rest of the path below it, else below the home or its configuration folder; nothing
// where it has no home to lie in.
std::vector<std::string> home_paths_of(const HomePath& path, const LinePlace& place) {
  for (const auto& [variable, below] : path.moved) {
    std::optional<std::string> value = environment_value(&place.environment, variable);
    if (!value) continue;
    const std::string first = value->substr(0, value->find(':'));
    if (!first.starts_with('/')) continue;
    return expand_stars(below.empty() ? first : joined_path(first, below));
  }
  if (path.path.empty()) return {};
  const std::string base = path.base == HomePath::Base::kHome ? place.home : config_home_of(place);
  if (base.empty() || !base.starts_with('/')) return {};
  return expand_stars(joined_path(base, path.path));
}

void add_home_paths(std::vector<std::string>& to, const std::vector<HomePath>& paths,
                    const LinePlace& place) {
  for (const HomePath& path : paths)
    for (std::string& at : home_paths_of(path, place)) to.push_back(std::move(at));
}

std::vector<HomePath> home_paths(const HomePlaces& places) {
  std::vector<HomePath> out;
  add_places(out, places);
  return out;
}

// The programs the pieces name that lie in ~/.local/bin, and only those: scripts people
// keep there may hold a key.
void add_local_programs(std::vector<std::string>& to, const LineProfile& profile,
                        const LinePlace& place) {
  if (!place.home.starts_with('/')) return;
  const std::string folder = joined_path(place.home, ".local/bin");
  for (const std::string& name : profile.named_programs) {
    const std::string at = joined_path(folder, name);
    struct stat st;
    if (::stat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode)) to.push_back(at);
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

// Whether a git piece may check signatures: what its form says, or log and show, which
// log.showSignature (set anywhere git reads its configuration) makes check them.
bool piece_checks_signatures(const ShellPiece& piece) {
  if (program(piece) != "git") return false;
  const std::shared_ptr<const GitPiece> git = git_piece_of(piece);
  const std::vector<std::string>& words = git->command().words();
  if (words.size() < 2) return false;
  if (words[1] == "log" || words[1] == "show" || words[1] == "whatchanged") return true;
  return (git->command().key_groups() & (kGitSigningKeys | kGitVerifyingKeys)) != 0;
}

}  // namespace

LineProfile read_only_profile(const std::vector<ShellPiece>& pieces) {
  LineProfile profile;
  profile.kind = ProfileKind::kReadOnly;
  for (const ShellPiece& piece : pieces)
    profile.checks_signatures = profile.checks_signatures || piece_checks_signatures(piece);
  return profile;
}

LineProfile program_profile(std::span<const ShellPiece> pieces) {
  LineProfile profile;
  profile.kind = ProfileKind::kProgram;
  for (const ShellPiece& piece : pieces) {
    profile.checks_signatures = profile.checks_signatures || piece_checks_signatures(piece);
    note_home_paths(profile, piece);
    if (program(piece) != "git") continue;
    const std::shared_ptr<const GitPiece> git = git_piece_of(piece);
    const GitCommand& command = git->command();
    profile.writes_git_state = profile.writes_git_state || command.writes_config_or_hooks();
    if ((command.key_groups() & kGitSigningKeys) == 0) continue;
    profile.may_sign = true;
    profile.signs_by_option = profile.signs_by_option || signs_by_option(command.words());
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
    keep_git_control(c, {folders.git_dir, folders.git_dir == folders.common_dir});
  }
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The caches toolchains keep in the home, which the person's other projects run from (a
// dependency's build script, a wrapper's program, a build cache's entries): written through
// a layer of the line's own, never in place. confine_line gives each its layer.
void add_shared_caches(platform::Confinement& c, const LineProfile& profile,
                       const LinePlace& place) {
  std::vector<std::string> caches;
  add_home_paths(caches, home_paths(toolchain_caches()), place);
  add_home_paths(caches, profile.home_caches, place);
  for (std::string& cache : caches) {
    const bool listed =
        std::any_of(c.layered.begin(), c.layered.end(),
                    [&](const platform::LayeredFolder& l) { return l.path == cache; });
    if (!listed) c.layered.push_back({std::move(cache), "", ""});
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
      keep_git_control(c, {git_dir, true});
    } else if (!profile.writes_git_state && exists(git_dir)) {
      // The .git file of a linked worktree or a submodule: the link to its git folder.
      c.kept_read_only.push_back(git_dir);
    }
  }
  for (std::string_view folder : kSharedToolchains) c.executable.emplace_back(folder);
  add_home_paths(c.executable, home_paths(home_toolchains()), place);
  add_local_programs(c.executable, profile, place);
  add_home_paths(c.readable, profile.home_reads, place);
  add_shared_caches(c, profile, place);
  c.network = profile.network;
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

// Gives each shared cache of `c` that exists a layer of its own in a new folder below
// `layers` (made 0700 where missing): its upper and work folders. Where the machine offers
// no layer, or the folder cannot be made, the caches stay readable only.
std::optional<platform::PrivateTempFolder> make_layers(platform::Confinement& c,
                                                       const std::string& layers) {
  if (c.layered.empty() || !layers.starts_with('/') ||
      !platform::can_layer_folders(platform::confinement_kind()))
    return std::nullopt;
  if (!velmora::create_directories(layers, 0700)) return std::nullopt;
  Result<platform::PrivateTempFolder> folder = platform::PrivateTempFolder::make_in(layers);
  if (!folder) return std::nullopt;
  int made = 0;
  for (platform::LayeredFolder& layer : c.layered) {
    if (!is_folder(layer.path)) continue;
    const std::string at = joined_path(folder->path(), std::to_string(made++));
    const std::string upper = joined_path(at, "upper"), work = joined_path(at, "work");
    if (::mkdir(at.c_str(), 0700) != 0 || ::mkdir(upper.c_str(), 0700) != 0 ||
        ::mkdir(work.c_str(), 0700) != 0)
      continue;
    layer.upper = upper;
    layer.work = work;
  }
  return std::move(folder).value();
}

// Git's control state before a line under a person's rule whose job is not to write it: the
// workspace's git folder (or its .git file) and those the git check found outside it. A
// workspace inside a larger repository without a .git of its own keeps that it has none: a
// .git made there would be what the person's next git command there obeys.
std::optional<GitControlSnapshot> git_control_before(const LineProfile& profile,
                                                     const LinePlace& place) {
  if (profile.kind != ProfileKind::kProgram || profile.writes_git_state) return std::nullopt;
  std::vector<GitControlRoot> roots;
  std::vector<std::string> files;
  if (!place.workspace.empty()) {
    const std::string git_dir = joined_path(place.workspace, ".git");
    if (is_folder(git_dir)) {
      roots.push_back({git_dir, true});
    } else if (exists(git_dir) || !profile.git_folders.empty()) {
      files.push_back(git_dir);
    }
  }
  for (const GitFolders& folders : profile.git_folders)
    roots.push_back({folders.git_dir, folders.git_dir == folders.common_dir});
  if (roots.empty() && files.empty()) return std::nullopt;
  return GitControlSnapshot::take(roots, files);
}

// The variables of the line's environment that move the places its profile names in the
// home, as the line gets them.
void note_line_variables(LinePlace& place, const LineProfile& profile,
                         const platform::ProcessSpec& spec) {
  std::vector<std::string> names;
  const auto note = [&](const std::vector<HomePath>& paths) {
    for (const HomePath& path : paths)
      for (const auto& moved : path.moved) names.push_back(moved.first);
  };
  note(profile.home_reads);
  note(profile.home_caches);
  note(home_paths(home_toolchains()));
  note(home_paths(toolchain_caches()));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& name : names) {
    if (environment_value(&place.environment, name)) continue;
    if (std::optional<std::string> value = line_variable(spec, name.c_str()))
      place.environment.emplace_back(name, std::move(*value));
  }
}

// The ssh agent is reached by the lines whose network pieces log in over ssh, and by a
// line whose git signs with ssh (reach_signing_agent); no other line is told where it
// listens: a program the line runs (a package's install script) would otherwise find it
// in its environment and have the person's keys sign for it.
void reach_ssh_agent(const LineProfile& profile, platform::ProcessSpec& spec) {
  if (line_signs(profile) && profile.git_signing.ssh) return;
  if (!profile.ssh_agent) {
    std::erase_if(spec.set_environment,
                  [](const auto& entry) { return entry.first == "SSH_AUTH_SOCK"; });
    if (!spec.clear_environment) spec.remove_environment.emplace_back("SSH_AUTH_SOCK");
    return;
  }
  const std::optional<std::string> agent = line_variable(spec, "SSH_AUTH_SOCK");
  if (agent && agent->starts_with('/')) spec.confinement->reachable_sockets.push_back(*agent);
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
  note_line_variables(place, profile, spec);
  // The first use of a toolchain finds its caches as the second does.
  for (const HomePath& cache : profile.home_caches)
    for (const std::string& at : home_paths_of(cache, place))
      if (!place.home.empty() && under_folder(at, place.home) && at != place.home)
        make_home_folder(place.home, std::string_view(at).substr(place.home.size() + 1));
  spec.confinement = confinement_of(profile, place);
  reach_ssh_agent(profile, spec);
  // Where the machine forbids the namespace that keeps the git folder's hooks and
  // configuration read-only, the line still runs confined, and its note does not promise
  // them: what it changes there is put back after it.
  bool kept = !spec.confinement->kept_read_only.empty();
  if (kept && !platform::can_keep_paths_read_only(platform::confinement_kind())) {
    spec.confinement->kept_read_only.clear();
    spec.confinement->pinned.clear();
    kept = false;
  }
  line.layers = make_layers(*spec.confinement, place.layers);
  line.git_control = git_control_before(profile, place);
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
