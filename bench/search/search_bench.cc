// Times the grep and glob tools against ripgrep (one thread), GNU grep and fd on a generated
// tree of about 20,000 source-like files, and prints the ratios.
//
//   search_bench [--keep DIR]          (DIR: reuse or keep the generated tree there)
//   search_bench --real [--keep DIR]   (a copy of real files: /usr/include and /usr/lib/python3*)
//   search_bench --folders [--keep DIR] (folder-heavy trees: a 10k-file sample of /usr with
//                                        at most two files per folder, and a copy of this
//                                        project's tracked files)
//
// The real-tree mode copies the system's headers and Python library into a temporary folder
// and trims the copy to the files one grep call reads (under the walk limit, none above the
// size limit, no links), so that ripgrep searches exactly the same files. Its queries find
// fewer than 100 lines, so every one of them scans the whole tree; a capped query would
// stop early and flatter the tool. Tool and ripgrep runs alternate, and the medians of wall
// time and of CPU time (user and system, steadier on a loaded machine) count.
//
// In the generated-tree mode every command runs once to warm the page cache, then the best
// of several runs counts.
// Reference commands write into a pipe that is drained (GNU grep stops early when its
// output is /dev/null).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/file_io.h"
#include "base/json.h"
#include "harness/tools/search/search.h"

namespace {

using velmora::Json;
using namespace velmora::harness;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;
constexpr int kRuns = 5;

double cpu_ms_of(const struct rusage& usage) {
  return (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3) +
         (static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
}

double own_cpu_ms() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpu_ms_of(usage);
}

void generate_tree(const std::string& root) {
  std::mt19937 rng(42);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const std::vector<std::string> words = {
      "let",    "fn",     "value", "result", "config", "handle", "request", "response",
      "buffer", "index",  "count", "error",  "return", "match",  "struct",  "impl",
      "self",   "data",   "items", "parse",  "write",  "read",   "offset",  "length",
      "state",  "update", "query", "table",  "cache",  "token",  "stream",  "event"};
  for (int d = 0; d < kFolders; ++d) {
    std::string folder = root + "/mod" + std::to_string(d / 20) + "/part" + std::to_string(d);
    if (!velmora::create_directories(folder, 0755)) std::exit(1);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::string body;
      int lines = 20 + static_cast<int>(pick(120));
      for (int l = 0; l < lines; ++l) {
        body.append(pick(4) * 4, ' ');
        int n = 3 + static_cast<int>(pick(8));
        for (int w = 0; w < n; ++w) {
          if (w) body += ' ';
          body += words[pick(words.size())];
          if (pick(7) == 0) body += "_" + words[pick(words.size())];
        }
        std::size_t rare = pick(4000);
        if (rare == 0) body += " retry";
        if (rare == 1) body += " fn process_handler(ctx)";
        if (rare == 2) body += " needle_in_haystack";
        body += pick(3) == 0 ? ";\n" : "\n";
      }
      std::string name = folder + "/file" + std::to_string(f) + (f % 4 == 0 ? ".rs" : ".txt");
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || !velmora::write_all(fd, body)) std::exit(1);
      ::close(fd);
    }
  }
}

// Runs a command in `cwd`, draining its output; returns the bytes it wrote, and the CPU time
// it used (user and system) in `cpu_ms` when asked.
std::size_t run_command(const std::vector<std::string>& args, const std::string& cwd,
                        double* cpu_ms = nullptr) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string locale = "LC_ALL=C.UTF-8";
  std::string path = "PATH=/usr/local/bin:/usr/bin:/bin";
  char* envp[] = {locale.data(), path.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::size_t total = 0;
  if (rc == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) total += static_cast<std::size_t>(n);
    int status;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (cpu_ms != nullptr) *cpu_ms = cpu_ms_of(usage);
  }
  ::close(out[0]);
  return total;
}

double time_once(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double best_ms(const std::function<void()>& fn) {
  fn();  // warm-up
  double best = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ms < best) best = ms;
  }
  return best;
}

bool have(const char* program) {
  for (const char* dir : {"/usr/local/bin/", "/usr/bin/", "/bin/"}) {
    if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// ---- Real-tree mode ---------------------------------------------------------------------

constexpr int kRealRuns = 7;
// Room under the walk limit, so that the trimmed copy is searched whole.
constexpr std::size_t kRealFileBudget = kWalkFileLimit - 100;

// The files a grep call below `folder` would read, in walk order: listed by the tool's own
// walk and no larger than its size limit.
std::vector<std::string> grep_files_below(const std::string& root, const std::string& folder) {
  WalkState state = gitignore_patterns(root);
  walk_workspace(state, folder);
  std::vector<std::string> out;
  for (const std::string& file : state.files) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) <= kGrepMaxFileBytes) {
      out.push_back(file);
    }
  }
  return out;
}

std::unordered_set<std::string>* g_keep = nullptr;

int prune_entry(const char* path, const struct stat*, int kind, struct FTW*) {
  if (kind == FTW_DP) {
    ::rmdir(path);  // fails, as it should, while the folder still holds kept files
  } else if (kind != FTW_D && g_keep->count(path) == 0) {
    ::unlink(path);
  }
  return 0;
}

// Copies the real folders below `root` and removes everything a grep call would not read,
// keeping every Python file and the first headers in walk order up to the file budget.
bool build_real_tree(const std::string& root) {
  std::vector<std::string> python_sources;
  glob_t found{};
  if (::glob("/usr/lib/python3*", 0, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) python_sources.push_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  if (!velmora::create_directories(root + "/python", 0755)) return false;
  std::vector<std::string> copy = {"cp", "-a", "/usr/include", root + "/include"};
  run_command(copy, "/");
  for (const std::string& source : python_sources) {
    run_command({"cp", "-a", source, root + "/python/"}, "/");
  }
  std::vector<std::string> kept = grep_files_below(root, root + "/python");
  std::vector<std::string> headers = grep_files_below(root, root + "/include");
  for (std::size_t i = 0; i < headers.size() && kept.size() < kRealFileBudget; ++i) {
    kept.push_back(headers[i]);
  }
  std::unordered_set<std::string> keep(kept.begin(), kept.end());
  g_keep = &keep;
  ::nftw(root.c_str(), prune_entry, 64, FTW_PHYS | FTW_DEPTH);
  g_keep = nullptr;
  std::printf("real tree: %zu files in %s\n", kept.size(), root.c_str());
  return !kept.empty();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct RealQuery {
  const char* label;
  const char* pattern;  // what the tool is given
  bool literal;
  std::vector<std::string> rg_args;  // the reference's own options and pattern
  double target;                     // largest tool/rg ratio aimed at
};

std::size_t result_lines(const ToolOutput& out) {
  if (out.text.rfind("No matches", 0) == 0) return 0;
  return 1 + static_cast<std::size_t>(std::count(out.text.begin(), out.text.end(), '\n'));
}

// Medians of kRealRuns alternating pairs (so that a change of load meets both alike) of the
// tool and of the reference command run in `cwd`: wall and CPU milliseconds, after one
// warm-up run of each.
struct PairTimes {
  double tool_ms, reference_ms, tool_cpu, reference_cpu;
};
PairTimes time_pairs(const std::function<void()>& tool, const std::vector<std::string>& reference,
                     const std::string& cwd) {
  double reference_cpu = 0;
  auto run_reference = [&] { run_command(reference, cwd, &reference_cpu); };
  tool();
  run_reference();
  std::vector<double> tool_ms, reference_ms, tool_cpu, reference_cpus;
  for (int i = 0; i < kRealRuns; ++i) {
    const double cpu_before = own_cpu_ms();
    tool_ms.push_back(time_once(tool));
    tool_cpu.push_back(own_cpu_ms() - cpu_before);
    reference_ms.push_back(time_once(run_reference));
    reference_cpus.push_back(reference_cpu);
  }
  return {median(tool_ms), median(reference_ms), median(tool_cpu), median(reference_cpus)};
}

void run_real_queries(const std::string& root) {
  const std::vector<RealQuery> queries = {
      {"literal, rare", "sched_setaffinity", true, {"-F", "-e", "sched_setaffinity"}, 1.0},
      {"literal, rare 2", "inotify_add_watch", true, {"-F", "-e", "inotify_add_watch"}, 1.0},
      {"literal, no match", "zqxjv_nothing", true, {"-F", "-e", "zqxjv_nothing"}, 1.0},
      {"regex literal, rare",
       "PyUnicode_AsUTF8AndSize",
       false,
       {"-e", "PyUnicode_AsUTF8AndSize"},
       1.0},
      {"class ci, epoll_ctl",
       "[Ee][Pp][Oo][Ll][Ll]_[Cc][Tt][Ll]",
       false,
       {"-i", "-F", "-e", "epoll_ctl"},
       1.5},
      {"class ci, O_CLOEXEC",
       "O_[Cc][Ll][Oo][Ee][Xx][Ee][Cc]",
       false,
       {"-i", "-F", "-e", "o_cloexec"},
       1.5},
      {"class ci, no match",
       "[Zz][Qq][Xx][Jj][Vv]_[Nn][Oo]",
       false,
       {"-i", "-F", "-e", "zqxjv_no"},
       1.5},
      {"regex \\b(a|b)\\(, rare",
       "\\bepoll_(ctl|wait)\\(",
       false,
       {"-e", "\\bepoll_(ctl|wait)\\("},
       0},
      {"regex \\s classes, rare",
       "struct\\s+sigaction\\s*\\{",
       false,
       {"-e", "struct\\s+sigaction\\s*\\{"},
       0},
  };
  std::printf("\n%-24s %8s %8s %7s %8s %8s %7s %7s %6s  %s\n", "grep query (whole tree)", "tool ms",
              "rg ms", "tool/rg", "tool cpu", "rg cpu", "cpu/cpu", "target", "lines",
              "reference (rg -j1 -uu -n and)");
  for (const RealQuery& q : queries) {
    Json args = {{"pattern", q.pattern}, {"literal", q.literal}};
    std::vector<std::string> cmd = {"rg", "-j1", "-uu", "-n", "--no-heading"};
    cmd.insert(cmd.end(), q.rg_args.begin(), q.rg_args.end());
    std::size_t lines = 0;
    const PairTimes times =
        time_pairs([&] { lines = result_lines(grep_files(root, args, SearchHooks{})); }, cmd, root);
    const double t = times.tool_ms, r = times.reference_ms;
    const double tc = times.tool_cpu, rc = times.reference_cpu;
    std::string reference_text;
    for (const std::string& a : q.rg_args) reference_text += " " + a;
    char target[16] = "-";
    if (q.target > 0) std::snprintf(target, sizeof target, "<= %.1f", q.target);
    std::printf("%-24s %8.1f %8.1f %7.2f %8.1f %8.1f %7.2f %7s %6zu %s\n", q.label, t, r, t / r, tc,
                rc, tc / rc, target, lines, reference_text.c_str());
  }
}

// ---- Folder-heavy mode ------------------------------------------------------------------

constexpr std::size_t kSampleFiles = 10000;

// A sample of /usr: walking it in order, the first two regular files of each folder (none
// larger than the grep limit) until there are kSampleFiles, copied with their folders.
bool build_usr_sample(const std::string& root) {
  namespace fs = std::filesystem;
  std::size_t files = 0;
  std::unordered_set<std::string> folders;
  std::error_code ec;
  fs::recursive_directory_iterator it("/usr", fs::directory_options::skip_permission_denied, ec);
  std::string last_parent;
  int in_parent = 0;
  for (; !ec && it != fs::recursive_directory_iterator() && files < kSampleFiles;
       it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) continue;
    if (entry.file_size(ec) > kGrepMaxFileBytes || ec) continue;
    const std::string parent = entry.path().parent_path().string();
    if (parent != last_parent) {
      last_parent = parent;
      in_parent = 0;
    }
    if (++in_parent > 2) continue;
    const std::string target = root + entry.path().string();
    fs::create_directories(fs::path(target).parent_path(), ec);
    if (ec || !fs::copy_file(entry.path(), target, ec) || ec) {
      ec.clear();
      continue;
    }
    ++files;
  }
  std::size_t folder_count = 0;
  for (auto f = fs::recursive_directory_iterator(root + "/usr");
       f != fs::recursive_directory_iterator(); ++f)
    folder_count += f->is_directory();
  std::printf("/usr sample: %zu files in %zu folders (%.2f files per folder)\n", files,
              folder_count + 1, static_cast<double>(files) / static_cast<double>(folder_count + 1));
  return files > 0;
}

bool copy_project(const std::string& root) {
  const std::string folder = root + "/project";
  if (!velmora::create_directories(folder, 0755)) return false;
  run_command(
      {"sh", "-c", "git -C '" VELMORA_SOURCE_DIR "' archive HEAD | tar -x -C '" + folder + "'"},
      "/");
  std::size_t files = 0, folder_count = 0;
  for (auto f = std::filesystem::recursive_directory_iterator(folder);
       f != std::filesystem::recursive_directory_iterator(); ++f) {
    files += f->is_regular_file();
    folder_count += f->is_directory();
  }
  std::printf("project copy: %zu files in %zu folders\n", files, folder_count + 1);
  return files > 0;
}

void run_folder_queries(const std::string& label, const std::string& tree) {
  struct Literal {
    const char* label;
    const char* pattern;
  };
  const Literal queries[] = {{"literal, rare", "sched_setaffinity"},
                             {"literal, no match", "zqxjv_nothing"}};
  std::printf("\n%-36s %8s %8s %7s %8s %8s %7s %7s\n", ("grep on " + label).c_str(), "tool ms",
              "rg ms", "tool/rg", "tool cpu", "rg cpu", "cpu/cpu", "target");
  for (const Literal& q : queries) {
    Json args = {{"pattern", q.pattern}, {"literal", true}};
    std::vector<std::string> cmd = {"rg",           "-j1", "-uu", "-n",
                                    "--no-heading", "-F",  "-e",  q.pattern};
    const PairTimes times =
        time_pairs([&] { (void)grep_files(tree, args, SearchHooks{}); }, cmd, tree);
    const double t = times.tool_ms, r = times.reference_ms;
    const double tc = times.tool_cpu, rc = times.reference_cpu;
    std::printf("%-36s %8.1f %8.1f %7.2f %8.1f %8.1f %7.2f %7s\n", q.label, t, r, t / r, tc, rc,
                tc / rc, "<= 1.0");
  }
}

struct GrepQuery {
  const char* label;
  const char* pattern;
  bool literal;
};

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  bool keep = false;
  bool real_tree = false;
  bool folder_trees = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--real") {
      real_tree = true;
    } else if (arg == "--folders") {
      folder_trees = true;
    } else if (arg == "--keep" && i + 1 < argc) {
      root = argv[++i];
      keep = true;
    } else {
      std::fprintf(stderr, "usage: search_bench [--real | --folders] [--keep DIR]\n");
      return 2;
    }
  }
  if ((real_tree || folder_trees) && !have("rg")) {
    std::fprintf(stderr, "search_bench --real and --folders need rg (ripgrep) on PATH\n");
    return 1;
  }
  if (root.empty()) {
    char tmpl[] = "/tmp/velmora-search-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    root = tmpl;
  }
  char real[PATH_MAX];
  if (::realpath(root.c_str(), real) == nullptr) {
    if (!velmora::create_directories(root, 0755) || ::realpath(root.c_str(), real) == nullptr) {
      return 1;
    }
  }
  root = real;
  struct stat st {};
  if (folder_trees) {
    const bool sample = ::stat((root + "/usr").c_str(), &st) == 0 || build_usr_sample(root);
    const bool project = ::stat((root + "/project").c_str(), &st) == 0 || copy_project(root);
    std::printf("load: %s", velmora::read_file("/proc/loadavg").value_or("?\n").c_str());
    if (sample) run_folder_queries("the /usr sample", root + "/usr");
    if (project) run_folder_queries("the project's tree", root + "/project");
    if (!keep) run_command({"rm", "-rf", root}, "/");
    return sample && project ? 0 : 1;
  }
  if (real_tree) {
    bool ready = ::stat((root + "/include").c_str(), &st) == 0 || build_real_tree(root);
    if (ready) run_real_queries(root);
    if (!keep) run_command({"rm", "-rf", root}, "/");
    return ready ? 0 : 1;
  }
  if (::stat((root + "/mod0").c_str(), &st) != 0) {
    std::printf("generating %d files in %s ...\n", kFolders * kFilesPerFolder, root.c_str());
    generate_tree(root);
  }

  const GrepQuery queries[] = {
      {"literal, many matches", "value_count", true},
      {"literal, rare", "needle_in_haystack", true},
      {"literal, no match", "zqxjv_nothing", true},
      {"regex, rare", "fn \\w+_handler\\(", false},
      {"regex, no match", "zq[xy]+jv\\d", false},
      {"alternation, no match", "TODO|FIXME", false},
      {"classes, no literal", "[A-Z][a-z]+\\d{2}", false},
      {"\\bword\\b, rare", "\\bretry\\b", false},
      {"\\bword\\b, many", "\\bcache\\b", false},
  };
  const bool have_rg = have("rg");
  std::printf("\n%-24s %10s %10s %10s %9s %9s\n", "grep query", "tool ms", "rg -j1 ms",
              "grep -rn ms", "tool/rg", "tool/grep");
  for (const GrepQuery& q : queries) {
    Json args = {{"pattern", q.pattern}, {"literal", q.literal}};
    std::size_t lines = 0;
    double tool = best_ms([&] {
      ToolOutput out = grep_files(root, args, SearchHooks{});
      lines = out.text.rfind("No matches", 0) == 0
                  ? 0
                  : 1 + std::count(out.text.begin(), out.text.end(), '\n');
    });
    double rg = 0;
    if (have_rg) {
      std::vector<std::string> cmd = {"rg", "-j1", "-uu", "-n", "--no-heading"};
      if (q.literal) cmd.push_back("-F");
      cmd.insert(cmd.end(), {"-e", q.pattern});
      rg = best_ms([&] { run_command(cmd, root); });
    }
    double gnu = best_ms([&] {
      run_command({"grep", "-rn", q.literal ? "-F" : "-P", "-e", q.pattern}, root);
    });
    std::printf("%-24s %10.1f %10.1f %10.1f %9.2f %9.2f   (%zu result lines)\n", q.label, tool, rg,
                gnu, rg > 0 ? tool / rg : 0.0, tool / gnu, lines);
  }

  std::printf("\n%-24s %10s %10s %10s %9s %9s\n", "glob pattern", "tool ms", "fd -j1 ms", "fd ms",
              "tool/fd1", "tool/fd");
  const bool have_fd = have("fdfind");
  for (const char* pattern : {"**/*.rs", "mod3/**/file7.txt", "**"}) {
    Json args = {{"pattern", pattern}};
    double tool = best_ms([&] { (void)glob_files(root, args, SearchHooks{}); });
    double fd1 = 0, fd = 0;
    if (have_fd) {
      std::string glob = std::string(pattern);
      std::vector<std::string> base = {"fdfind", "-uu", "--type", "f", "--glob", "--full-path"};
      // fd matches a full-path glob against the absolute path.
      std::string full = root + "/" + glob;
      std::vector<std::string> one = base;
      one.insert(one.begin() + 1, {"-j1"});
      one.push_back(full);
      std::vector<std::string> many = base;
      many.push_back(full);
      fd1 = best_ms([&] { run_command(one, root); });
      fd = best_ms([&] { run_command(many, root); });
    }
    std::printf("%-24s %10.1f %10.1f %10.1f %9.2f %9.2f\n", pattern, tool, fd1, fd,
                fd1 > 0 ? tool / fd1 : 0.0, fd > 0 ? tool / fd : 0.0);
  }
  if (!keep) {
    run_command({"rm", "-rf", root}, "/");
  }
  benchmark::DoNotOptimize(root);
  return 0;
}
