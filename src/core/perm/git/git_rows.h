// Git's subcommands as data, one row each (git_row.h says what a row holds): the readers and
// the writers that keep out of the configuration in git_rows.cc, those that may write it and
// those that always ask in git_rows_config.cc. git_table.cc reads them and is the only file
// that asks questions of a row; the test that holds every row against git's own option list
// reads them through here too.
#pragma once

#include <string_view>
#include <vector>

#include "core/perm/git/git_row.h"

namespace velmora::perm::git_rows {

// Every row, the table's order. A subcommand absent here asks.
const std::vector<Row>& rows();

// The row of `subcommand`, or null.
const Row* find_row(std::string_view subcommand);

// The option sets rows share (git_rows.cc): those of the commands that show commits and
// differences, and those of the commands that read a file of names or a pathspec list.
extern const Options kDiffOptions;
extern const Options kLogOptions;
extern const Options kPathspecFile;

// What the options that run a program on the other side in place of git's own do.
inline constexpr std::string_view kOwnProgram =
    "runs a program of its choosing in place of git's own";

// The rows of each part of the table (git_rows.cc, git_rows_config.cc): readers and writers
// that keep out of the configuration, then those that may write it and those that always ask.
std::vector<Row> reading_and_writing_rows();
std::vector<Row> configuring_and_asking_rows();

}  // namespace velmora::perm::git_rows
