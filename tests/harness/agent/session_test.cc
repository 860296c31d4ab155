/*
 * Checks the session store: a conversation history kept in memory and mirrored as one JSON object
 * per line in a file under the workspace's session folder. Each test makes a fresh TempDir
 * workspace and gets a session from new_session, new_session_path or load_session_file. It then
 * drives the session with append_message, save or the edit calls, and compares both the messages
 * in memory and the file as read back through file_lines. The rules covered are id naming and
 * counting up on collision, repair of unanswered tool calls, skipping of unreadable lines,
 * owner-only permissions, redaction of secrets in the file, and per-message stamps and token
 * counts.
 */
#include "harness/session/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "base/file_io.h"
#include "harness/log.h"
#include "support/temp_dir.h"

namespace velmora::harness {
namespace {

using velmora::testing::TempDir;

// Splits a file on '\n' only, so a '\r' stays in its line and a final newline adds no empty entry.
// A missing file reads as "" and gives an empty vector. Example: "a\nb\n" gives {"a","b"}, and
// "a\nb" gives the same.
std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = read_file(path).value_or("");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    // With no newline left, the substr above already took the rest of the text, because npos - at
    // runs past the end.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

TEST(Sessions, NewIdsWithinOneSecondCountUp) {
  TempDir dir;
  std::string a = new_session_path(dir.path());
  std::string b = new_session_path(dir.path());
  std::string c = new_session_path(dir.path());
  // Dropping the six characters of ".jsonl" leaves the first id, for example "100.jsonl" becomes
  // "100".
  std::string stem = file_name(a).substr(0, file_name(a).size() - 6);
  // The second may tick between the calls; then the counter starts again.
  if (file_name(c).starts_with(stem)) {
    EXPECT_EQ(file_name(b), stem + "-1.jsonl");
    EXPECT_EQ(file_name(c), stem + "-2.jsonl");
  }
  // new_session_path makes the file at once and leaves it empty, unlike new_session further down,
  // which waits for the first message.
  EXPECT_TRUE(std::filesystem::exists(a));
  EXPECT_EQ(std::filesystem::file_size(a), 0u);
}

// The last assistant turn has two tool_use blocks and no tool_result after them. Loading appends a
// user message that answers each one, in block order, with an error result, and passes over the
// text block between them.
TEST(Sessions, LoadRepairsAnInterruptedStep) {
  TempDir dir;
  std::string path = session_file_path(dir.path(), "100");
  ASSERT_TRUE(write_file_atomic(
      path,
      R"({"role":"user","content":"go"})"
      "\n"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"read","input":{}},{"type":"text","text":"x"},{"type":"tool_use","id":"b","name":"read","input":{}}]})"
      "\n"));
  auto session = load_session_file(path);
  ASSERT_TRUE(session);
  // Two lines from the file plus the added repair message make 3.
  ASSERT_EQ(session->messages().size(), 3u);
  Json repair = session->messages().back();
  EXPECT_EQ(repair["role"], "user");
  ASSERT_EQ(repair["content"].size(), 2u);
  EXPECT_EQ(repair["content"][0], (Json{{"type", "tool_result"},
                                        {"tool_use_id", "a"},
                                        {"content", "Interrupted before the tool ran."},
                                        {"is_error", true}}));
  EXPECT_EQ(repair["content"][1]["tool_use_id"], "b");
  // The repair is also appended to the file, so the next load finds a complete history.
  EXPECT_EQ(Json::parse(file_lines(path).back()), repair);
}

// Every tool_use already has a matching tool_result, so loading adds nothing.
TEST(Sessions, LoadLeavesCompleteHistoriesAlone) {
  TempDir dir;
  std::string path = session_file_path(dir.path(), "100");
  std::string text =
      R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"read","input":{}}]})"
      "\n"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"x","is_error":false}]})"
      "\n";
  ASSERT_TRUE(write_file_atomic(path, text));
  auto session = load_session_file(path);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->messages().size(), 2u);
  // The bytes are unchanged. The file lists "role" before "content" while written lines sort their
  // keys, so any rewrite would show here.
  EXPECT_EQ(read_file(path).value(), text);
}

// The file mixes a "\r\n" ending, a blank line, a line with a byte that is not UTF-8, a line that
// is not JSON, and a final object cut off mid-key.
TEST(Sessions, BadLinesAreSkippedAndATruncatedEndIsClosedBeforeAppending) {
  TempDir dir;
  std::string path = session_file_path(dir.path(), "100");
  ASSERT_TRUE(write_file_atomic(path,
                                "{\"role\":\"user\",\"content\":\"one\"}\r\n"
                                "\n"
                                "{\"role\":\"user\",\"content\":\"bad \xFF byte\"}\n"
                                "not json\n"
                                "{\"role\":\"user\",\"content\":\"two\"}\n"
                                "{\"role\":\"assis"));
  auto session = load_session_file(path);
  ASSERT_TRUE(session);
  // Only "one" and "two" survive. The "\r\n" line still parses, and the four bad lines are
  // dropped.
  ASSERT_EQ(session->messages().size(), 2u);
  EXPECT_EQ(session->messages()[1]["content"], "two");
  // The cut-off fragment has to be ended with a newline first; otherwise "three" would join its
  // line and be dropped as unreadable on reload.
  session->append_message({{"role", "user"}, {"content", "three"}});
  auto reloaded = load_session_file(path);
  ASSERT_TRUE(reloaded);
  ASSERT_EQ(reloaded->messages().size(), 3u);
  EXPECT_EQ(reloaded->messages()[2]["content"], "three");
}

TEST(Sessions, SaveRewritesTheFileAndLaterAppendsReachTheNewFile) {
  TempDir dir;
  std::string path = session_file_path(dir.path(), "100");
  // A path with no file yet loads as an empty history.
  auto session = load_session_file(path);
  ASSERT_TRUE(session);
  for (const char* text : {"a", "b", "c"})
    session->append_message({{"role", "user"}, {"content", text}});
  save_session_file(*session, {Json{{"role", "user"}, {"content", "summary"}}});
  session->append_message({{"role", "user"}, {"content", "after"}});
  // save replaced the three earlier messages with the summary, and the later append follows it.
  // Keys come out sorted, "content" before "role".
  EXPECT_EQ(file_lines(path), (std::vector<std::string>{R"({"content":"summary","role":"user"})",
                                                        R"({"content":"after","role":"user"})"}));
  // Nothing but the session file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(parent_path(path)),
                          std::filesystem::directory_iterator()),
            1);
}

// Returns the permission bits of path, masked with 07777 so the special bits count. A failed stat
// records a failure and yields 0 from the zeroed struct.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sessions hold the whole conversation and tool output: however a file comes to be, only
// its owner can read it, in a folder only its owner can enter.
TEST(Sessions, FilesAreOwnerOnlyInAnOwnerOnlyFolder) {
  // Each case makes a session file in its own way under a fresh root and returns that file's path.
  struct Case {
    const char* name;
    std::string (*make)(const std::string& root);
  } cases[] = {
      {"new id", [](const std::string& root) { return new_session_path(root); }},
      {"loaded fresh",
       [](const std::string& root) {
         std::string path = session_file_path(root, "7");
         auto session = load_session_file(path);
         EXPECT_TRUE(session);
         if (session) session->append_message({{"role", "user"}, {"content", "m"}});
         return path;
       }},
      {"new session",
       [](const std::string& root) {
         auto session = new_session(root);
         EXPECT_TRUE(session);
         if (!session) return std::string();
         session->append_message({{"role", "user"}, {"content", "m"}});
         return *session->path();
       }},
      {"rewritten by save",
       [](const std::string& root) {
         std::string path = session_file_path(root, "8");
         auto session = load_session_file(path);
         EXPECT_TRUE(session);
         if (session) save_session_file(*session, {Json{{"role", "user"}, {"content", "s"}}});
         return path;
       }},
      {"older readable file",
       [](const std::string& root) {
         std::string path = session_file_path(root, "9");
         // The file exists as 0644 in a 0755 folder before the session code sees it, so loading
         // has to narrow the file to 0600.
         EXPECT_TRUE(write_file_atomic(path, "", {.mode = 0644, .folder_mode = 0755}));
         EXPECT_TRUE(load_session_file(path));
         return path;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = c.make(dir.path());
    EXPECT_EQ(mode_of(path), 0600u);
    // A folder made by other code keeps its mode, so for that case only the file is checked.
    if (std::string(c.name) != "older readable file") {
      EXPECT_EQ(mode_of(parent_path(path)), 0700u);
    }
  }
}

// A default-constructed Session has no path, so append and save stay in memory and its id reads
// "ephemeral".
TEST(Sessions, EphemeralSessionsWriteNothing) {
  TempDir dir;
  Session session;
  session.append_message({{"role", "user"}, {"content", "x"}});
  save_session_file(session, {});
  EXPECT_EQ(session_id(session), "ephemeral");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/.kelmharness"));
}

TEST(Sessions, ListingIsNewestFirstAndSkipsOtherFiles) {
  TempDir dir;
  std::string folder = dir.path() + "/.kelmharness/sessions";
  // Only names with a usable id stem are listed; "notes.txt", "abc.jsonl" and ".jsonl" do not
  // appear.
  for (const char* name : {"notes.txt", "abc.jsonl", "100.jsonl", "101-1.jsonl", "101.jsonl",
                           "101-9.jsonl", "101-10.jsonl", ".jsonl"}) {
    ASSERT_TRUE(write_file_atomic(folder + "/" + name, ""));
  }
  // The order is descending by string comparison, so "101-9" comes before "101-10", and "101-1"
  // before "101".
  EXPECT_EQ(list_session_ids(dir.path()),
            (std::vector<std::string>{"101-9", "101-10", "101-1", "101", "100"}));
  TempDir empty;
  // A workspace with no session folder lists nothing and has no latest path.
  EXPECT_TRUE(list_session_ids(empty.path()).empty());
  EXPECT_FALSE(latest_session_path(empty.path()));
}

// Session "1" opens with a user message that holds only a tool result and no text, so its preview
// comes from the second user message.
TEST(Sessions, PreviewIsTheFirst70CharactersOfTheFirstUserText) {
  TempDir dir;
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "\xC3\xA9";  // é, two bytes each
  Json tool_results = {{"role", "user"}, {"content", Json::array({{{"type", "tool_result"}}})}};
  ASSERT_TRUE(write_file_atomic(session_file_path(dir.path(), "1"),
                                to_json_text(tool_results) + "\n" +
                                    to_json_text(Json{{"role", "user"}, {"content", long_text}}) +
                                    "\n"));
  ASSERT_TRUE(
      write_file_atomic(session_file_path(dir.path(), "2"), to_json_text(tool_results) + "\n"));
  // Seventy two-byte characters are 140 bytes, so the cut counts characters, not bytes.
  EXPECT_EQ(read_session_preview(dir.path(), "1"), long_text.substr(0, 140));
  // With no user text at all, the preview is empty, just as it is for an id with no file.
  EXPECT_EQ(read_session_preview(dir.path(), "2"), "");
  EXPECT_EQ(read_session_preview(dir.path(), "missing"), "");
  // Entries run newest first, so "2" comes before "1". Each entry has the keys current, id and
  // preview, and only the id passed in is marked current.
  Json list = session_list_json(dir.path(), "1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Json{{"current", false}, {"id", "2"}, {"preview", ""}}));
  EXPECT_EQ(list[1]["current"], true);
}

// The cases accept letters, digits, '_' and '-', and reject an empty id, path separators, a dot
// and a leading space.
TEST(Sessions, OnlyPlainIdsAreAccepted) {
  struct Case {
    const char* id;
    bool valid;
  } cases[] = {{"1797189196", true}, {"abc_DEF-1", true}, {"", false},  {"../x", false},
               {"a/b", false},       {"a.b", false},      {" a", false}};
  for (const Case& c : cases) EXPECT_EQ(valid_session_id(c.id), c.valid) << c.id;
  // Sixty-four characters is the longest id accepted.
  EXPECT_TRUE(valid_session_id(std::string(64, 'a')));
  EXPECT_FALSE(valid_session_id(std::string(65, 'a')));
}

TEST(Sessions, IdIsTheFileStem) {
  TempDir dir;
  // The id is the file name without ".jsonl", counter part included.
  auto session = load_session_file(session_file_path(dir.path(), "123-4"));
  ASSERT_TRUE(session);
  EXPECT_EQ(session_id(*session), "123-4");
}

// What --continue resumes: the newest session that holds a message. Files that a start
// which ended at once left empty (or with nothing readable) are passed over, not removed.
TEST(Sessions, TheLatestSessionIsTheNewestWithAMessage) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> latest;
  } cases[] = {
      {"newest holds a message",
       {{"100", "{\"role\":\"user\",\"content\":\"a\"}\n"}, {"101-9", "[1]\n"}},
       "101-9"},
      {"empty files passed over",
       {{"100", "{\"role\":\"user\",\"content\":\"a\"}\n"},
        {"200", ""},
        {"300", "\n\nnot json\n"},
        {"300-1", ""}},
       "100"},
      {"only empty files", {{"100", ""}, {"200", "\n"}}, std::nullopt},
      {"no files", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [id, text] : c.files) {
      ASSERT_TRUE(write_file_atomic(session_file_path(dir.path(), id), text));
    }
    std::optional<std::string> expected;
    // Only cases that name a latest id expect a path; the rest expect nothing.
    if (c.latest) expected = session_file_path(dir.path(), *c.latest);
    EXPECT_EQ(latest_session_path(dir.path()), expected);
    // Files that were passed over are still listed, which shows they were not deleted.
    EXPECT_EQ(list_session_ids(dir.path()).size(), c.files.size());
  }
}

// new_session picks a path but makes no file until the first append.
TEST(Sessions, ANewSessionMakesItsFileWithTheFirstMessage) {
  TempDir dir;
  auto first = new_session(dir.path());
  ASSERT_TRUE(first);
  std::string path = first->path().value();
  // Until the first message there is no file, and the id is not listed.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(list_session_ids(dir.path()).empty());
  EXPECT_TRUE(first->messages().empty());

  first->append_message({{"role", "user"}, {"content", "one"}});
  EXPECT_EQ(first->path(), path);
  EXPECT_EQ(file_lines(path), std::vector<std::string>{R"({"content":"one","role":"user"})"});
  EXPECT_EQ(list_session_ids(dir.path()), std::vector<std::string>{session_id(*first)});

  // The next new session of the same second counts up from the one that now exists.
  auto second = new_session(dir.path());
  ASSERT_TRUE(second);
  std::string stem = session_id(*first);
  if (session_id(*second).starts_with(stem)) {
    EXPECT_EQ(session_id(*second), stem + "-1");
  }
  // The second session has not written anything yet either.
  EXPECT_FALSE(std::filesystem::exists(second->path().value()));
}

// Two processes may choose the same id within one second; the one that writes second takes
// the next free id instead of mixing its conversation into the other's file or replacing it.
TEST(Sessions, AnIdTakenMeanwhileIsPassedOver) {
  struct Case {
    const char* name;
    void (*write)(Session& session);
  } cases[] = {
      {"append",
       [](Session& session) {
         session.append_message({{"role", "user"}, {"content", "mine"}});
       }},
      {"save",
       [](Session& session) {
         session.save({Json{{"role", "user"}, {"content", "mine"}}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto session = new_session(dir.path());
    ASSERT_TRUE(session);
    std::string chosen = session->path().value();
    std::string id = session_id(*session);
    const std::string theirs = "{\"role\":\"user\",\"content\":\"theirs\"}\n";
    // Stands in for another process that takes both the chosen id and the next one, "-1", between
    // new_session and the first write.
    ASSERT_TRUE(write_file_atomic(chosen, theirs));
    ASSERT_TRUE(write_file_atomic(session_file_path(dir.path(), id + "-1"), theirs));
    c.write(*session);
    // The other process's file keeps its contents.
    EXPECT_EQ(read_file(chosen).value(), theirs);
    // The session moved to "-2", the first id that was still free.
    EXPECT_EQ(session_id(*session), id + "-2");
    EXPECT_EQ(file_lines(session->path().value()),
              std::vector<std::string>{R"({"content":"mine","role":"user"})"});
  }
}

// A session named by its user that has no file yet gets one with its first message.
TEST(Sessions, LoadingAMissingFileMakesItWithTheFirstMessage) {
  TempDir dir;
  std::string path = session_file_path(dir.path(), "named");
  auto session = load_session_file(path);
  ASSERT_TRUE(session);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(session_id(*session), "named");
  save_session_file(*session, {});  // nothing to keep: still no file
  EXPECT_FALSE(std::filesystem::exists(path));
  session->append_message({{"role", "user"}, {"content", "x"}});
  EXPECT_EQ(file_lines(path).size(), 1u);
}

// Messages added while the file could not be made reach it once it can be: the file never
// holds a conversation without its beginning.
TEST(Sessions, MessagesFromBeforeTheFileCouldBeMadeAreWrittenFirst) {
  TempDir dir;
  auto session = new_session(dir.path());
  ASSERT_TRUE(session);
  std::string folder = parent_path(session->path().value());
  // With the folder gone, the next append cannot make the file.
  std::filesystem::remove(folder);
  session->append_message({{"role", "user"}, {"content", "early"}});
  // The message is kept in memory even though writing it failed.
  EXPECT_EQ(session->messages().size(), 1u);
  // Once the folder exists again, the next append writes the earlier message first, then the new
  // one.
  ASSERT_TRUE(create_directories(folder, 0700));
  session->append_message({{"role", "assistant"}, {"content", "later"}});
  EXPECT_EQ(file_lines(session->path().value()),
            (std::vector<std::string>{R"({"content":"early","role":"user"})",
                                      R"({"content":"later","role":"assistant"})"}));
}

TEST(Sessions, AFolderThatCannotBeMadeFailsTheStart) {
  TempDir dir;
  // A regular file stands where the folder belongs, so making the folder fails, and both ways of
  // starting a session return nothing.
  ASSERT_TRUE(write_file_atomic(dir.file(".kelmharness"), "a file, not a folder"));
  EXPECT_FALSE(new_session(dir.path()));
  EXPECT_FALSE(load_session_file(session_file_path(dir.path(), "1")));
}

// Registered secrets (an MCP server's header or environment value that the server echoed
// back, a provider key) never reach the file, at any depth of a message and however JSON
// spells them; the history in memory keeps the message as it came.
TEST(Sessions, RegisteredSecretsStayOutOfTheFile) {
  // The secret holds a quote and a backslash, which JSON escapes, so the file check has to look
  // for the escaped spelling.
  const std::string secret = "sess-secret-\"q\\-8812";
  register_secret(secret);
  Json message = {{"role", "user"},
                  {"content", Json::array({{{"type", "tool_result"},
                                            {"tool_use_id", "t1"},
                                            {"content", "token " + secret + " and " + secret}}})}};
  Json expected = message;
  expected["content"][0]["content"] = "token [redacted] and [redacted]";
  TempDir dir;
  auto session = new_session(dir.path());
  ASSERT_TRUE(session);
  std::string spelled = to_json_text(Json(secret));
  // Removes the quotes around the JSON string literal, leaving the secret as it would appear
  // inside a written line.
  spelled = spelled.substr(1, spelled.size() - 2);

  session->append_message(message);
  std::string text = read_file(session->path().value()).value();
  EXPECT_EQ(text.find(spelled), std::string::npos) << text;
  EXPECT_EQ(Json::parse(file_lines(session->path().value()).at(0)), expected);
  // The copy in memory still holds the secret.
  EXPECT_EQ(session->messages().at(0), message);

  // save redacts in the same way and writes a message with no secret unchanged.
  session->save({message, Json{{"role", "assistant"}, {"content", "no secret here"}}});
  std::vector<std::string> lines = file_lines(session->path().value());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Json::parse(lines[0]), expected);
  EXPECT_EQ(lines[1], R"({"content":"no secret here","role":"assistant"})");
}

// What is kept per message (its stamp, its count) follows every change of the history, so
// that a request built from kept texts and the token estimate never see a stale message.
TEST(Sessions, EachNewOrChangedMessageGetsANewStampAndCount) {
  // Collects each message's stamp from the session's message list.
  auto stamps = [](const Session& session) {
    std::vector<std::uint64_t> out;
    MessageList list = session.message_list();
    for (std::size_t i = 0; i < list.size(); ++i) out.push_back(list.stamp(i));
    return out;
  };
  auto user = [](const std::string& text) { return Message{{"role", "user"}, {"content", text}}; };
  // The session's kept estimate and counts must equal values computed afresh from its current
  // messages.
  auto check_counts = [](const Session& session) {
    EXPECT_EQ(session.estimate_tokens(), estimate_tokens(session.messages()));
    EXPECT_EQ(session.token_counts().tail(1), TokenCounts(session.messages()).tail(1));
  };

  Session session;
  session.append_message(user("one"));
  session.append_message(user("two Ã©"));
  session.append_message(user("three"));
  const std::vector<std::uint64_t> first = stamps(session);
  // Three appends give three distinct stamps, none of them zero.
  EXPECT_EQ(std::set<std::uint64_t>(first.begin(), first.end()).size(), 3u);
  EXPECT_EQ(std::count(first.begin(), first.end(), 0u), 0);
  check_counts(session);

  // An edit callback that returns false counts as no change, so every stamp stays the same.
  session.edit_message(1, [](Message&) { return false; });
  EXPECT_EQ(stamps(session), first);
  session.edit_message(1, [](Message& m) {
    m["content"] = "a longer second message";
    return true;
  });
  std::vector<std::uint64_t> edited = stamps(session);
  EXPECT_EQ(edited[0], first[0]);
  EXPECT_EQ(edited[2], first[2]);
  // The changed message gets a stamp above every earlier one, while its neighbours keep theirs.
  EXPECT_GT(edited[1], first[2]);
  check_counts(session);

  session.set_settled(3);
  session.edit_message(2, [](Message& m) {
    m["content"] = "3";
    return true;
  });
  // With 3 settled, editing message 2 brings settled down to 2, the index that changed.
  EXPECT_EQ(session.settled(), 2u);
  const std::uint64_t third = stamps(session)[2];

  // The two oldest messages become one summary. Message "3" keeps its stamp, the summary gets a
  // newer one, and settled drops to 0.
  session.replace_older(2, user("summary"));
  ASSERT_EQ(session.messages().size(), 2u);
  EXPECT_EQ(session.messages()[1]["content"], "3");
  EXPECT_EQ(stamps(session)[1], third);
  EXPECT_GT(stamps(session)[0], third);
  EXPECT_EQ(session.settled(), 0u);
  check_counts(session);

  const std::uint64_t kept = stamps(session)[1];
  session.save({user("x"), user("y")});
  // Messages given to save get fresh stamps, newer than any kept before.
  EXPECT_GT(stamps(session)[0], kept);
  check_counts(session);

  // A loaded history is counted as it is read.
  TempDir dir;
  const std::string path = session_file_path(dir.path(), "s");
  {
    auto saved = load_session_file(path);
    ASSERT_TRUE(saved);
    saved->append_message(user("kept â¬"));
    saved->append_message(user("and counted"));
  }
  auto loaded = load_session_file(path);
  ASSERT_TRUE(loaded);
  check_counts(*loaded);
}

}  // namespace
}  // namespace velmora::harness
