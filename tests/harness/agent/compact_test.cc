/*
 * Tests the compaction step that keeps an agent's history within a token budget: the size
 * estimate, the choice of where to cut, clipping of oversized tool output, pruning of old tool
 * output, and model-written summaries. Small builders make user, tool-result and assistant
 * messages, and AgentBench supplies the scripted model and recording front end whose requests and
 * calls are checked after maybe_compact runs. Log records of kind "compact" are read from a mark
 * taken with log_next just before each call, so only that call's records count. These tests expect
 * no summary request when pruning reaches the budget.
 */
#include "harness/agent/compact.h"

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "base/file_io.h"
#include "base/utf8.h"

namespace velmora::harness {
namespace {

using testing::AgentBench;

Message user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
Message tool_results(const std::string& content) {
  return {{"role", "user"},
          {"content", Json::array({{{"type", "tool_result"},
                                    {"tool_use_id", "t"},
                                    {"content", content},
                                    {"is_error", false}}})}};
}
Message assistant(const std::string& text) {
  return {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
}

TEST(Estimate, CountsAQuarterPerAsciiCharacterAndOnePerOther) {
  EXPECT_EQ(estimate_tokens({}), 0u);
  // The written text is [{"content":"abcd","role":"user"}], 34 ASCII characters, and 34 / 4 rounds
  // down to 8.
  EXPECT_EQ(estimate_tokens({user("abcd")}), 8u);  // 34 ASCII characters
  // The two added characters take five bytes but add one token each: 8 + 2 = 10, so non-ASCII
  // counts per character, not per byte.
  EXPECT_EQ(estimate_tokens({user("abcd\xC3\xA9\xE2\x82\xAC")}), 10u);
  // Tails sized from cached counts equal a fresh serialisation.
  std::vector<Message> history = {user("one"), assistant("two \xC3\xA9"), tool_results("three"),
                                  user("four")};
  // TokenCounts keeps per-message sizes so tail(i) can size messages i onward without writing them
  // again; i equal to the size gives the empty tail, 0.
  TokenCounts counts(history);
  for (std::size_t i = 0; i <= history.size(); ++i) {
    std::vector<Message> tail(history.begin() + static_cast<long>(i), history.end());
    EXPECT_EQ(counts.tail(i), estimate_tokens(tail)) << i;
  }
}

// The estimate sizes a history without writing it: it must count what writing it gives,
// escapes, numbers and bytes that are not UTF-8 included.
TEST(Estimate, CountsTheCharactersOfTheWrittenText) {
  // Reference count from the written text itself: ASCII bytes divided by four, plus one per
  // remaining character as utf8_length counts them.
  auto written = [](const Message& m) {
    const std::string text = to_json_text(Json::array({m}));
    std::uint64_t ascii = 0;
    for (unsigned char c : text) ascii += c < 0x80;
    return ascii / 4 + (utf8_length(text) - ascii);
  };
  // Cases cover escapes, control bytes and a NUL, multi-byte and malformed UTF-8, empty
  // containers, odd keys, extreme and negative numbers, booleans, null and a long tool output.
  const std::vector<Message> table = {
      user(""),
      user("quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f"),
      user(std::string("ctl \x01 \x1f del \x7f nul ") + '\0'),
      user("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"),
      user("bad \xC3 bytes \xFF\xFE end \xE2\x82"),
      Json{{"role", "user"}, {"content", Json::array()}, {"e", Json::object()}},
      Json{{"k\n\xC3\xA9", 1}, {"bad\xFF", "x"}},
      Json{{"n", -12}, {"u", 18446744073709551615ull}, {"z", 0}, {"f", 1.5}, {"g", -2.5e-300}},
      Json{
          {"b", true}, {"c", false}, {"d", nullptr}, {"a", Json::array({1, "x", Json::array({})})}},
      tool_results(std::string(300, 'x') + "\xC3\xA9"),
  };
  for (const Message& m : table) {
    SCOPED_TRACE(to_json_text(m));
    EXPECT_EQ(estimate_tokens({m}), written(m));
  }
}

// Each message holds 400 bytes of output; with eight messages only the first two fall outside the
// six kept ones.
TEST(Compaction, PruningSparesTheLastSixMessages) {
  // Eight messages over budget: only the first two lose their output, and that is enough.
  AgentBench bench;
  Session& history = bench.agent.session;
  for (int i = 0; i < 8; ++i) history.append_message(tool_results(std::string(400, 'x')));
  std::vector<Message> expected = history.messages();
  for (int i = 0; i < 2; ++i) expected[i]["content"][0]["content"] = "[output pruned]";
  // The budget is exactly the size after pruning those two, so pruning alone meets it.
  std::uint64_t budget = estimate_tokens(expected);
  std::uint64_t mark = testing::log_next();
  ASSERT_TRUE(maybe_compact({*bench.model, *bench.ui, budget}, history));
  EXPECT_EQ(history.messages(), expected);
  // No model request means no summary was asked for.
  EXPECT_TRUE(bench.model->requests.empty());
  auto events = testing::log_since(mark, "compact");
  ASSERT_EQ(events.size(), 1u);
  // The logged "after" equals the budget, and the message reports before, after and budget.
  EXPECT_EQ(events[0]["after"], budget);
  EXPECT_EQ(events[0]["msg"], "pruned old tool output: \xE2\x89\x88" +
                                  std::to_string(events[0]["before"].get<std::uint64_t>()) +
                                  " \xE2\x86\x92 \xE2\x89\x88" + std::to_string(budget) +
                                  " tokens (budget " + std::to_string(budget) + ")");
}

// Six messages leave nothing old enough to prune, so a budget one below the size goes on to the
// summary path with the first record showing no change.
TEST(Compaction, SixMessagesAreNeverPruned) {
  AgentBench bench;
  Session& history = bench.agent.session;
  for (int i = 0; i < 6; ++i) history.append_message(tool_results(std::string(400, 'x')));
  std::uint64_t budget = estimate_tokens(history.messages()) - 1;
  bench.model->text_reply("summary");
  std::uint64_t mark = testing::log_next();
  (void)maybe_compact({*bench.model, *bench.ui, budget}, history);
  auto events = testing::log_since(mark, "compact");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["before"], events[0]["after"]);
}

// Under budget, compaction succeeds without writing any compact record.
TEST(Compaction, UnderBudgetDoesNothing) {
  AgentBench bench;
  bench.agent.session.save({user("small")});
  std::uint64_t mark = testing::log_next();
  EXPECT_TRUE(maybe_compact({*bench.model, *bench.ui, 1000}, bench.agent.session));
  EXPECT_TRUE(testing::log_since(mark, "compact").empty());
}

TEST(Compaction, FindCutNeverStartsWithToolResults) {
  std::vector<Message> history = {user(std::string(400, 'a')), assistant("b"), tool_results("c"),
                                  user("d")};
  // With a roomy budget the cut is 1: only the first message is summarised and the rest kept.
  EXPECT_EQ(find_cut(history, 1000), 1u);
  // At budget 8 the tail from 1 is too large, the tail from 2 would open with tool results, so the
  // cut moves to 3, keeping only d.
  EXPECT_EQ(find_cut(history, 8), 3u);  // the tail [tool results, d] is skipped
  EXPECT_EQ(find_cut(history, 2), std::nullopt);
  // A single message gives no cut even under a large budget.
  EXPECT_EQ(find_cut({user("only")}, 1000), std::nullopt);
}

// The clip limit allows 200 bytes of slack: 1200 is within 1000 + 200 and kept whole, 1201 is cut
// to 1000 bytes plus a note.
TEST(Compaction, ClipLeavesOutputsWithinTheMarginAlone) {
  Session history;
  history.save({tool_results(std::string(1200, 'a')), tool_results(std::string(1201, 'b'))});
  clip_tool_results(history, 1000);
  const std::vector<Message>& messages = history.messages();
  EXPECT_EQ(messages[0]["content"][0]["content"].get<std::string>().size(), 1200u);
  EXPECT_EQ(
      messages[1]["content"][0]["content"],
      std::string(1000, 'b') +
          "\n[output clipped to fit the model's context window: first 1000 of 1201 bytes shown]");
  // Clipping must also refresh the session's cached estimate.
  EXPECT_EQ(history.estimate_tokens(), estimate_tokens(messages));
  // largest_tool_result gives the longest output in bytes, 0 when no message has one.
  EXPECT_EQ(largest_tool_result(messages), 1200u);
  EXPECT_EQ(largest_tool_result({user("x")}), 0u);
}

TEST(Compaction, SummaryReplacesOlderMessagesAndRewritesTheSession) {
  AgentBench bench;
  // The session comes from file "7" so the test can check that compaction rewrites it on disk.
  std::string path = session_file_path(bench.root, "7");
  auto loaded = load_session_file(path);
  ASSERT_TRUE(loaded);
  bench.agent.session = std::move(loaded).value();
  Session& history = bench.agent.session;
  history.append_message(user("goal: " + std::string(3000, 'g')));
  history.append_message(
      {{"role", "assistant"},
       {"content", Json::array({{{"type", "tool_use"},
                                 {"id", "t"},
                                 {"name", "read"},
                                 {"input", {{"path", std::string(300, 'p')}}}}})}});
  history.append_message(tool_results(std::string(3000, 'r')));
  history.append_message(assistant("recent"));
  bench.model->text_reply("the summary");
  std::uint64_t mark = testing::log_next();
  // The 3000-byte goal alone is far over 1000 tokens, so a summary is needed.
  ASSERT_TRUE(maybe_compact({*bench.model, *bench.ui, 1000}, history));

  ASSERT_EQ(bench.model->requests.size(), 1u);
  const auto& request = bench.model->requests[0];
  EXPECT_EQ(request.system, "You write concise, faithful work summaries.");
  EXPECT_EQ(request.tools, Json::array());
  // The summary request has its own system prompt, no tools and a 1500-token cap.
  EXPECT_EQ(request.max_tokens, 1500u);
  std::string asked = request.messages[0]["content"];
  EXPECT_NE(asked.find("[tool_use] read {\"path\":\"ppp"), std::string::npos);
  // Tool output in the transcript sent for summary is shortened to its first 500 characters.
  EXPECT_NE(asked.find("[tool_result] " + std::string(500, 'r') + "\n"), std::string::npos);

  // The three older messages become one user message carrying the summary; the recent assistant
  // message stays as it was.
  ASSERT_EQ(history.messages().size(), 2u);
  EXPECT_EQ(history.messages()[0]["content"],
            "Summary of earlier work in this session:\nthe summary");
  EXPECT_EQ(history.messages()[1], assistant("recent"));
  auto reloaded = load_session_file(path);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->messages(), history.messages());
  EXPECT_EQ(bench.ui->calls.back(), "note [compacted: 3 messages summarized]");
  auto events = testing::log_since(mark, "compact");
  // Three records: the second announces the summary, the third gives the number of messages
  // summarised.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["msg"], "summarizing 3 older messages with the model\xE2\x80\xA6");
  EXPECT_EQ(events[2]["messages"], 3);
}

TEST(Compaction, FailsWhenNothingFitsOrTheSummaryFails) {
  AgentBench bench;
  // Neither 8000-byte message fits the budget alone, so no cut exists and nothing is sent to the
  // model.
  bench.agent.session.save({user(std::string(8000, 'a')), user(std::string(8000, 'b'))});
  Status s = maybe_compact({*bench.model, *bench.ui, 1000}, bench.agent.session);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Context too large to compact");

  bench.agent.session.save({user(std::string(8000, 'a')), user("b")});
  bench.model->error_reply("HTTP 500: boom");
  // Here the tail "b" fits, but the failed summary request passes its error through and the
  // session keeps both messages.
  s = maybe_compact({*bench.model, *bench.ui, 1000}, bench.agent.session);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "HTTP 500: boom");
  EXPECT_EQ(bench.agent.session.messages().size(), 2u);
}

// Pruning looks only at what changed since its last pass; over a long session, with clips
// and outputs that read like pruned ones, it must prune exactly what a pass over the whole
// history prunes.
TEST(Compaction, PruningTheChangedPartEqualsPruningTheWhole) {
  // Whole-history reference: when over budget with more than six messages, every tool result but
  // those in the last six becomes "[output pruned]".
  auto prune_whole = [](std::vector<Message>& messages, std::uint64_t budget) {
    if (estimate_tokens(messages) <= budget || messages.size() <= 6) return;
    for (std::size_t i = 0; i < messages.size() - 6; ++i) {
      Json& content = messages[i]["content"];
      if (!content.is_array()) continue;
      for (Json& block : content)
        if (block["type"] == "tool_result") block["content"] = "[output pruned]";
    }
  };
  // Whole-history reference clip with the same 200-byte slack and note as clip_tool_results.
  auto clip_whole = [](std::vector<Message>& messages, std::size_t limit) {
    for (Message& message : messages) {
      Json& content = message["content"];
      if (!content.is_array()) continue;
      for (Json& block : content) {
        if (block["type"] != "tool_result") continue;
        const std::string text = block["content"];
        if (text.size() <= limit + 200) continue;
        block["content"] =
            text.substr(0, limit) + "\n[output clipped to fit the model's context window: first " +
            std::to_string(limit) + " of " + std::to_string(text.size()) + " bytes shown]";
      }
    }
  };
  AgentBench bench;
  Session& history = bench.agent.session;
  std::vector<Message> reference;
  // 300 steps of one tool call and its result each, giving 600 messages by the end.
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE(step);
    const std::string id = "t" + std::to_string(step);
    // Output sizes run from 200 to 1099 bytes, step 1 giving 200 + 97 = 297; steps 5, 42, 79 and
    // so on send text that already reads "[output pruned]".
    const std::string output =
        step % 37 == 5 ? "[output pruned]" : std::string(200 + (step * 97) % 900, 'x');
    for (const Message& m : {Message{{"role", "assistant"},
                                     {"content", Json::array({{{"type", "tool_use"},
                                                               {"id", id},
                                                               {"name", "read"},
                                                               {"input", Json::object()}}})}},
                             tool_results(output)}) {
      history.append_message(m);
      reference.push_back(m);
    }
    // Steps 11, 34, 57 and so on clip both histories at 300 bytes.
    if (step % 23 == 11) {
      clip_tool_results(history, 300);
      clip_whole(reference, 300);
    }
    if (step % 50 == 49) {  // an old output put back: the next pass must see it
      const Json restored = std::string(700, 'r');
      // Message 1 is the first tool result, long since pruned, so a pass that only looks at recent
      // messages would miss the restored text.
      history.edit_message(1, [&](Message& m) {
        m["content"][0]["content"] = restored;
        return true;
      });
      reference[1]["content"][0]["content"] = restored;
    }
    // Most steps prune, to exactly the budget; every fourth lets output pile up.
    std::vector<Message> pruned = reference;
    // Pruning a copy with budget 0 gives the fully pruned size, used as the budget on three steps
    // out of four.
    prune_whole(pruned, 0);
    const std::uint64_t budget = step % 4 == 0 ? 1000000 : estimate_tokens(pruned);
    ASSERT_TRUE(maybe_compact({*bench.model, *bench.ui, budget}, history));
    // The reference is pruned against the same budget; at 1000000 it is left as is.
    prune_whole(reference, budget);
    ASSERT_EQ(history.messages(), reference);
    // The session's running estimate must equal a fresh count of the reference.
    ASSERT_EQ(history.estimate_tokens(), estimate_tokens(reference));
  }
  EXPECT_TRUE(bench.model->requests.empty());  // pruning was always enough
}

}  // namespace
}  // namespace velmora::harness
