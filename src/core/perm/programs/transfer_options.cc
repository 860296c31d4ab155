#include "core/perm/programs/transfer_options.h"

#include <algorithm>
#include <utility>

#include "core/perm/git/git_table.h"
#include "core/perm/git/git_words.h"

namespace velmora::perm {
namespace {

bool listed(const Names& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The ssh configuration keys that make it run a program, load code, or take further
// configuration of the file's choosing.
bool ssh_key_runs(std::string_view setting) {
  const std::size_t end = setting.find_first_of(" \t=");
  std::string key(setting.substr(0, end));
  for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static const Names keys = {"proxycommand",      "localcommand",   "permitlocalcommand",
                             "knownhostscommand", "pkcs11provider", "securitykeyprovider",
                             "include",           "match",          "proxyusefdpass",
                             "sshaskpass"};
  return listed(keys, key);
}

// One option found on the line: the table's entry, the option as written and its value.
struct Found {
  const ValuedOption* option = nullptr;
  std::string written;
  std::string_view value;
};

// Reads the piece's options against the table: the options that take a value, with their
// values; an option the table does not know is the risk.
class TransferScan {
 public:
  TransferScan(std::string_view program, const TransferOptions& table)
      : program_(program), table_(table) {}

  std::optional<Risk> scan(const std::vector<std::string>& w, std::vector<Found>& found,
                           std::vector<std::string_view>& operands) {
    for (std::size_t i = 1; i < w.size(); ++i) {
      const std::string_view word = w[i];
      if (word == "--") {
        for (++i; i < w.size(); ++i) operands.push_back(w[i]);
        break;
      }
      if (word.size() < 2 || word.front() != '-') {
        operands.push_back(word);
        continue;
      }
      std::optional<Risk> risk =
          word.starts_with("--") ? long_option(w, i, found) : short_group(w, i, found);
      if (risk) return risk;
    }
    return std::nullopt;
  }

 private:
  Risk unknown(std::string_view option) const {
    return Risk{
        std::string(program_) + "'s option " + std::string(option) + " is not one the gate knows",
        ""};
  }

  // The long option at w[i]; its value glued after "=" or the next word.
  std::optional<Risk> long_option(const std::vector<std::string>& w, std::size_t& i,
                                  std::vector<Found>& found) {
    const std::string_view word = w[i];
    const std::size_t eq = word.find('=');
    const std::string_view name = word.substr(2, eq == std::string_view::npos ? eq : eq - 2);
    const ValuedOption* valued = nullptr;
    bool flag = false;
    for (const ValuedOption& o : table_.valued)
      if (!o.name.empty() && o.name == name) valued = &o;
    flag = valued == nullptr &&
           (listed(table_.long_flags, name) || (table_.negated_flags && name.starts_with("no-") &&
                                                listed(table_.long_flags, name.substr(3))));
    if (valued == nullptr && !flag && table_.prefixes && !name.empty()) {
      // getopt's unique prefix: one name it can stand for, flag or valued.
      std::size_t matches = 0;
      const ValuedOption* match = nullptr;
      for (const ValuedOption& o : table_.valued) {
        if (!o.name.empty() && o.name.starts_with(name)) {
          ++matches;
          match = &o;
        }
      }
      for (std::string_view f : table_.long_flags) matches += f.starts_with(name) ? 1 : 0;
      if (matches == 1) {
        valued = match;
        flag = match == nullptr;
      }
    }
    if (valued == nullptr && !flag) return unknown(word.substr(0, eq));
    if (valued == nullptr) return std::nullopt;
    const std::string written = "--" + std::string(valued->name);
    if (eq != std::string_view::npos) {
      found.push_back({valued, written, word.substr(eq + 1)});
    } else if (i + 1 < w.size()) {
      found.push_back({valued, written, w[++i]});
    } else {
      found.push_back({valued, written, {}});
    }
    return std::nullopt;
  }

  // A group of single letters at w[i]; a letter that takes a value ends it, its value glued
  // or the next word.
  std::optional<Risk> short_group(const std::vector<std::string>& w, std::size_t& i,
                                  std::vector<Found>& found) {
    const std::string_view word = w[i];
    for (std::size_t j = 1; j < word.size(); ++j) {
      const char c = word[j];
      const ValuedOption* valued = nullptr;
      for (const ValuedOption& o : table_.valued)
        if (o.letter != 0 && o.letter == c) valued = &o;
      if (valued == nullptr) {
        if (table_.short_flags.find(c) != std::string_view::npos) continue;
        return unknown(std::string("-") + c);
      }
      const std::string written = std::string("-") + c;
      if (j + 1 < word.size()) {
        found.push_back({valued, written, word.substr(j + 1)});
      } else if (i + 1 < w.size()) {
        found.push_back({valued, written, w[++i]});
      } else {
        found.push_back({valued, written, {}});
      }
      break;
    }
    return std::nullopt;
  }

  std::string_view program_;
  const TransferOptions& table_;
};

// The file a form field sends or reads: CONTENT "@FILE" or "<FILE" after the name, the
// file's name up to its ";type=..." (quoted, to the closing quote).
std::optional<std::string> form_file(std::string_view field) {
  const std::size_t eq = field.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view content = field.substr(eq + 1);
  if (content.empty() || (content.front() != '@' && content.front() != '<')) return std::nullopt;
  content.remove_prefix(1);
  if (content.starts_with('"')) {
    std::string name;
    for (std::size_t i = 1; i < content.size() && content[i] != '"'; ++i) {
      if (content[i] == '\\' && i + 1 < content.size()) ++i;
      name.push_back(content[i]);
    }
    return name;
  }
  return std::string(content.substr(0, content.find(';')));
}

// The path a file: URL names ("file:///p", "file://localhost/p", "file:p").
std::string file_url_path(std::string_view url) {
  url.remove_prefix(5);
  if (!url.starts_with("//")) return std::string(url);
  url.remove_prefix(2);
  const std::size_t slash = url.find('/');
  return slash == std::string_view::npos ? std::string("/") : std::string(url.substr(slash));
}

// The unix socket paths of an ssh forwarding ("9000:/run/docker.sock", "/tmp/s:host:22").
std::vector<std::string> forwarded_sockets(std::string_view value) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= value.size()) {
    const std::size_t colon = value.find(':', from);
    const std::string_view part =
        value.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
    if (part.find('/') != std::string_view::npos) out.emplace_back(part);
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  return out;
}

// Whether sftp is given a place to fetch (host:path, or an sftp:// URL with a path), and so
// reads no commands from its input.
bool names_a_remote_file(const std::vector<std::string_view>& operands) {
  for (std::string_view operand : operands) {
    if (operand.starts_with("sftp://")) {
      const std::string_view rest = operand.substr(7);
      const std::size_t slash = rest.find('/');
      if (slash != std::string_view::npos && slash + 1 < rest.size()) return true;
      continue;
    }
    const std::size_t colon = operand.find(':');
    if (colon != std::string_view::npos && colon > 0 && operand.find('/') > colon) return true;
  }
  return false;
}

}  // namespace

std::optional<Risk> transfer_risk(const ProgramRecord& rec, const ShellPiece& piece,
                                  std::vector<std::string>& reads) {
  if (rec.transfer == nullptr) return std::nullopt;
  const std::string name(program(piece));
  std::vector<Found> found;
  std::vector<std::string_view> operands;
  if (std::optional<Risk> risk =
          TransferScan(name, *rec.transfer).scan(piece.words, found, operands))
    return risk;
  for (const Found& f : found) {
    const std::string said = name + "'s option " + f.written;
    switch (f.option->role) {
      case ValueRole::kText:
      case ValueRole::kPath:  // a word of its own, or after "=": the gate's checks see it
        break;
      case ValueRole::kDataOrFile:
        if (f.value.starts_with('@') && f.value != "@-") reads.emplace_back(f.value.substr(1));
        break;
      case ValueRole::kUrlencoded: {
        // "@FILE" or "NAME@FILE": an "@" before any "=".
        const std::size_t at = f.value.find('@');
        if (at != std::string_view::npos && at < f.value.find('=') && f.value.substr(at) != "@-")
          reads.emplace_back(f.value.substr(at + 1));
        break;
      }
      case ValueRole::kUrl:
        operands.push_back(f.value);  // read below as the URLs written as operands are
        break;
      case ValueRole::kMachineSocket:
        return Risk{said + " connects to a socket of the machine's, outside any folder", f.written};
      case ValueRole::kFormField:
        if (std::optional<std::string> file = form_file(f.value); file && *file != "-")
          reads.push_back(std::move(*file));
        break;
      case ValueRole::kSshSetting:
        if (ssh_key_runs(f.value)) {
          const std::string key(f.value.substr(0, f.value.find_first_of(" \t=")));
          return Risk{name + "'s option -o " + key + " runs a program or loads code", key};
        }
        break;
      case ValueRole::kForwarding:
        for (std::string& socket : forwarded_sockets(f.value)) reads.push_back(std::move(socket));
        break;
      case ValueRole::kRuns:
        return Risk{said + " runs a program or loads code it names", f.written};
      case ValueRole::kOptionsFile:
        return Risk{said + " obeys options or commands read from " +
                        (f.value.empty() || f.value == "-" ? std::string("its input")
                                                           : std::string(f.value)) +
                        ", which may make it run a program or send any file it can read",
                    f.written};
    }
  }
  // A file: URL (in any case of its scheme) reads the file it names.
  for (std::string_view operand : operands) {
    std::string scheme(operand.substr(0, 5));
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme == "file:") reads.push_back(file_url_path(operand));
  }
  if (rec.transfer->commands_from_input && !names_a_remote_file(operands))
    return Risk{name + " obeys commands read from its input, which may send any file it can read",
                ""};
  return std::nullopt;
}

bool git_piece_reaches_network(const ShellPiece& piece) {
  return git_reaches_network(git_subcommand_words(piece.words));
}

bool rsync_reaches_network(const ShellPiece& piece) {
  for (std::size_t i = 1; i < piece.words.size(); ++i) {
    const std::string_view word = piece.words[i];
    if (word.starts_with("rsync://")) return true;
    if (word.starts_with('-')) continue;
    const std::size_t colon = word.find(':');
    if (colon != std::string_view::npos && colon > 0 && colon < word.find('/')) return true;
  }
  return false;
}

const ProgramRecord* python_module_record(const ShellPiece& piece) {
  if (!program(piece).starts_with("python") || piece.words.size() < 3 || piece.words[1] != "-m")
    return nullptr;
  return program_record(piece.words[2]);
}

}  // namespace velmora::perm
