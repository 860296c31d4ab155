// The options of the programs that send and fetch files (curl, wget, ssh, scp, sftp), read
// one by one: each option the gate knows says what its value is, so that a file the program
// would read and send, a program it would run and a file of further options are seen
// whatever form the line writes them in ("-d @FILE", "-F name=<FILE", "-H @FILE",
// "--post-file=FILE", "-oProxyCommand=..."). An option it does not know asks.
//
// The files named by a value are handed back as reads for the gate's path checks (inside
// the workspace, not through a link out); a value the gate's checks of words already see
// as a path (-o FILE, --netrc-file FILE, -i KEY) needs nothing more. What runs a program,
// and a file of further options (curl -K, wget --config and -e, ssh -F, sftp -b), asks: any
// option may be in it, the upload of a secret too, and the gate cannot read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/perm/programs/program_record.h"
#include "core/perm/shell/shell_piece.h"

namespace velmora::perm {

// What the value of an option is.
enum class ValueRole : std::uint8_t {
  kText,           // names no file (a header, a host, a number)
  kPath,           // a file or folder it reads or writes, a socket it connects to
  kDataOrFile,     // text, or "@FILE": the file's content ("@-": its input)
  kUrlencoded,     // text, "=text", "NAME=text", "@FILE" or "NAME@FILE" (curl)
  kFormField,      // NAME=CONTENT; CONTENT "@FILE" sends the file, "<FILE" its content
  kUrl,            // a URL; a file: URL names a file it reads
  kMachineSocket,  // an abstract socket of the machine, by name
  kSshSetting,     // KEY=VALUE of ssh's configuration
  kForwarding,     // [bind:]port:host:port, or a part naming a unix socket by its path
  kRuns,           // a program, command or library it runs or loads
  kOptionsFile,    // a file (or input) of further options or commands, obeyed unseen
};

// An option that takes a value: its letter (0: none) and long name ("": none).
struct ValuedOption {
  char letter = 0;
  std::string_view name = {};
  ValueRole role = ValueRole::kText;
};

struct TransferOptions {
  std::string_view short_flags = {};
  Names long_flags = {};
  std::vector<ValuedOption> valued = {};
  // "--no-NAME" turns flag NAME off (curl, wget).
  bool negated_flags = false;
  // A unique prefix stands for a long name (wget reads its options with getopt).
  bool prefixes = false;
  // Reads its commands from its input unless given a place to fetch (sftp without
  // host:path): those commands may put any file it can read.
  bool commands_from_input = false;
};

// The option tables of curl, wget, ssh, scp and sftp, which their records point at
// (transfer_tables.cc).
const TransferOptions& curl_options();
const TransferOptions& wget_options();
const TransferOptions& ssh_options();
const TransferOptions& scp_options();
const TransferOptions& sftp_options();

// What a transfer program's options run or make it read, as its record's table says (the
// record's RiskCheck): the files it reads through a value's form go to `reads`.
std::optional<Risk> transfer_risk(const ProgramRecord& rec, const ShellPiece& piece,
                                  std::vector<std::string>& reads);

// Whether a git piece's job is the network (its remote subcommands, as git's table says).
bool git_piece_reaches_network(const ShellPiece& piece);

// Whether an rsync piece reaches a remote place (host:path, host::module, rsync://), rather
// than copying between folders of this machine.
bool rsync_reaches_network(const ShellPiece& piece);

// The record of the module an interpreter runs ("python3 -m pip" runs pip's), or null.
const ProgramRecord* python_module_record(const ShellPiece& piece);

}  // namespace velmora::perm
