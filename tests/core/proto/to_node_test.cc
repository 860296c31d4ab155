#include "core/proto/to_node.h"

#include <optional>
#include <string>

#include "base/json.h"
#include "core/proto/helpers.h"

namespace velmora::proto {
namespace {

using testing::expect_error;

const char kJobKeys[] =
    R"("job_id":"j1","run_id":"r1","attempt":0,"spec":{},"task":"t","raw_tool_output":false,"provider":{})";

// The variant held by a read message, by value (the message is a temporary).
template <class T>
T as(const Result<ToNode>& m) {
  if (!m) {
    ADD_FAILURE() << m.error();
    return T{};
  }
  const T* v = std::get_if<T>(&m->message);
  EXPECT_NE(v, nullptr);
  return v ? *v : T{};
}

TEST(ToNode, EveryVariantInObjectForm) {
  const auto w = as<ToNode::Welcome>(parse_to_node(
      R"({"type":"welcome","session_id":"s","heartbeat_ms":18446744073709551615,"min_version":1,)"
      R"("max_version":4294967295,"acks":[{"run_id":"a","next_seq":-1,"finished":true},["b",7,false]],)"
      R"("forget":["x","y"]})"));
  EXPECT_EQ(w.session_id, "s");
  EXPECT_EQ(w.heartbeat_ms, 18446744073709551615u);
  EXPECT_EQ(w.max_version, 4294967295u);
  ASSERT_EQ(w.acks.size(), 2u);
  EXPECT_EQ(w.acks[0], (RunAck{"a", -1, true}));
  EXPECT_EQ(w.acks[1], (RunAck{"b", 7, false}));
  EXPECT_EQ(w.forget, (std::vector<std::string>{"x", "y"}));

  const auto r = as<ToNode::Reject>(
      parse_to_node(R"({"type":"reject","reason":"no","min_version":2,"max_version":3})"));
  EXPECT_EQ(r, (ToNode::Reject{"no", 2, 3}));

  const auto job =
      as<ToNode::Job>(parse_to_node(std::string(R"({"type":"job",)") + kJobKeys + "}"));
  EXPECT_EQ(job.job.run_id, "r1");

  const auto sj = as<ToNode::SignedJob>(
      parse_to_node(R"({"type":"signed_job","payload":" {\"a\" :1}\n","signature":"c2ln"})"));
  EXPECT_EQ(sj.payload, " {\"a\" :1}\n");  // the signed bytes, untouched
  EXPECT_EQ(sj.signature, "c2ln");

  EXPECT_EQ(as<ToNode::Ack>(parse_to_node(
                R"({"type":"ack","run_id":"r","next_seq":-9223372036854775808,"finished":false})")),
            (RunAck{"r", INT64_MIN, false}));
  EXPECT_EQ(
      as<ToNode::Approve>(parse_to_node(R"({"type":"approve","run_id":"r","reply":"Always?"})")),
      (ToNode::Approve{"r", "Always?"}));
  EXPECT_EQ(as<ToNode::Cancel>(parse_to_node(R"({"type":"cancel","run_id":"r"})")),
            (ToNode::Cancel{"r"}));
  EXPECT_EQ(as<ToNode::SignedTool>(
                parse_to_node(R"({"type":"signed_tool","payload":"p","signature":"s"})")),
            (ToNode::SignedTool{"p", "s"}));
}

TEST(ToNode, TypeMayStandLast) {
  Result<ToNode> first = parse_to_node(R"({"type":"cancel","run_id":"r"})");
  Result<ToNode> last = parse_to_node(R"({"run_id":"r","type":"cancel"})");
  ASSERT_TRUE(first && last);
  EXPECT_EQ(*first, *last);
  Result<ToNode> job = parse_to_node(std::string("{") + kJobKeys + R"(,"type":"job"})");
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(std::get<ToNode::Job>(job->message).job.task, "t");
}

TEST(ToNode, ArrayForms) {
  EXPECT_EQ(as<ToNode::Cancel>(parse_to_node(R"(["cancel","r"])")), (ToNode::Cancel{"r"}));
  EXPECT_EQ(as<ToNode::Ack>(parse_to_node(R"(["ack","r",3,true])")), (RunAck{"r", 3, true}));
  const auto w = as<ToNode::Welcome>(parse_to_node(R"(["welcome","s",5,1,1,[],[]])"));
  EXPECT_EQ(w.heartbeat_ms, 5u);
  const auto j = as<ToNode::Job>(parse_to_node(R"(["job","j","r",1,{},"t",null,"w",false,{}])"));
  EXPECT_EQ(j.job.workspace, std::string("w"));
  expect_error(parse_to_node(R"(["cancel","r","extra"])"), "cancel+1",
               {"invalid length 3, expected 2 elements"});
  expect_error(parse_to_node(R"(["ack","r",3])"), "ack-1", {"invalid length 3, expected 4"});
  expect_error(parse_to_node(R"(["job","j","r",1,{},"t",null,"w",false])"), "job-1",
               {"invalid length 9, expected 10"});
  expect_error(parse_to_node("[]"), "[]", {"missing field `type`"});
  expect_error(parse_to_node("[5]"), "[5]", {"invalid type: number `5`"});
}

TEST(ToNode, Refusals) {
  struct Case {
    std::string text;
    std::string piece;
  };
  const Case cases[] = {
      {"", "unexpected end of text"},
      {"  \n ", "unexpected end of text"},
      {"null", "invalid type: null, expected a protocol message"},
      {R"("welcome")", "invalid type: string"},
      {"5", "invalid type: number"},
      {"true", "invalid type: boolean"},
      {R"({"run_id":"r"})", "missing field `type` at line 1 column 14"},
      {R"({"type":"Welcome"})",
       "unknown variant `Welcome`, expected one of `welcome`, `reject`, `job`, `signed_job`, "
       "`ack`, `approve`, `cancel`, `signed_tool` at line 1 column 9"},
      {R"({"type":5,"run_id":"r"})", "invalid type: number `5`, expected a message type string"},
      {R"({"type":"cancel","type":"cancel","run_id":"r"})",
       "duplicate field `type` at line 1 column 18"},
      {R"({"type":"cancel","run_id":"r","run_id":"r"})", "duplicate field `run_id`"},
      {R"({"type":"cancel","run_id":"r"}{"type":"cancel","run_id":"r"})", "trailing characters"},
      {R"({"type":"cancel","run_id":"r"} x)", "trailing characters"},
      {R"({"type":"welcome","session_id":"s","heartbeat_ms":1,"min_version":1,"max_version":1,"acks":[]})",
       "missing field `forget`"},
      {R"({"type":"welcome","heartbeat_ms":1,"min_version":1,"max_version":1})",
       "missing field `session_id`"},
      {R"({"type":"welcome","session_id":"s","heartbeat_ms":5000.0,"min_version":1,"max_version":1,"acks":[],"forget":[]})",
       "5000.0"},
      {R"({"type":"welcome","session_id":"s","heartbeat_ms":-1,"min_version":1,"max_version":1,"acks":[],"forget":[]})",
       "-1"},
      {R"({"type":"welcome","session_id":"s","heartbeat_ms":18446744073709551616,"min_version":1,"max_version":1,"acks":[],"forget":[]})",
       "18446744073709551616"},
      {R"({"type":"welcome","session_id":"s","heartbeat_ms":1,"min_version":4294967296,"max_version":1,"acks":[],"forget":[]})",
       "4294967296"},
      {R"({"type":"welcome","session_id":"s","heartbeat_ms":1,"min_version":1,"max_version":1,"acks":null,"forget":[]})",
       "invalid type: null"},
      {R"({"type":"welcome","session_id":"s","heartbeat_ms":1,"min_version":1,"max_version":1,"acks":[],"forget":[1]})",
       "invalid type: number `1`"},
      {R"({"type":"welcome","session_id":"s","heartbeat_ms":1,"min_version":1,"max_version":1,"acks":["r"],"forget":[]})",
       "expected a run acknowledgment"},
      {R"({"type":"ack","run_id":"r","next_seq":9223372036854775808,"finished":true})",
       "9223372036854775808"},
      {R"({"type":"ack","run_id":"r","next_seq":1,"finished":"true"})", "invalid type: string"},
      {R"({"type":"ack","run_id":null,"next_seq":1,"finished":true})", "invalid type: null"},
      {R"({"type":"approve","run_id":"r","reply":null})", "invalid type: null"},
      {R"({"type":"signed_job","payload":{},"signature":"s"})", "invalid type: object"},
      {R"({"type":"job","job":{"job_id":"j"}})", "missing field `job_id`"},
      {std::string(R"({"type":"job",)") + kJobKeys + R"(,"attempt":1})",
       "duplicate field `attempt`"},
      {R"({"type":"cancel","run_id":"r","x":)" + std::string(127, '[') + std::string(127, ']') +
           "}",
       "nest deeper than 127 levels"},
  };
  for (const Case& c : cases) {
    Result<ToNode> m = parse_to_node(c.text);
    expect_error(m, c.text, {"bad protocol message: ", c.piece});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().rfind("bad protocol message: ", 0), 0u);
    Result<ToNode> d = decode_to_node(c.text);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), m.error());
  }
}

TEST(ToNode, DepthLimitCountsTheMessage) {
  // The message is level 1, so 126 more levels inside it read and 127 more do not.
  std::string ok =
      R"({"type":"cancel","run_id":"r","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(parse_to_node(ok));
}

TEST(ToNode, IgnoresUnknownKeysAndTrailingWhiteSpace) {
  Result<ToNode> m = parse_to_node(
      R"({"type":"ack","extra":{"deep":[1,{"type":"x"}]},"run_id":"r","next_seq":0,"finished":true,"Type":"z"})"
      "\n");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(std::get<ToNode::Ack>(m->message), (RunAck{"r", 0, true}));
}

TEST(ToNode, ErrorsGiveLineAndColumn) {
  Result<ToNode> m = parse_to_node("{\n  \"type\": \"cancel\",\n  \"run_id\": 7\n}");
  ASSERT_FALSE(m);
  EXPECT_EQ(
      m.error(),
      "bad protocol message: invalid type: number `7`, expected a string at line 3 column 13");
}

// A refused signed job says what it is and which run it names, from what the one strict
// reading got before its fault, so that its sender gets an answer.
TEST(ToNode, ARefusedSignedJobNamesItsRun) {
  const std::string payload =
      R"({"job":{)" + std::string(kJobKeys) + R"(},"node_id":"n","expires_at":1})";
  const std::string quoted = to_json_text(Json(payload));
  const std::string fields = R"("payload":)" + quoted + R"(,"signature":"c2ln")";
  const std::string good = R"({"type":"signed_job",)" + fields + "}";
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    const char* what;
    std::string text;
    bool signed_job;
    std::optional<std::string> run_id;
  };
  const Case cases[] = {
      {"two tags, the job's first", R"({"type":"signed_job",)" + fields + R"(,"type":"job"})", true,
       "r1"},
      {"two tags, the job's last", R"({"type":"cancel",)" + fields + R"(,"type":"signed_job"})",
       true, "r1"},
      {"the same tag twice", R"({"type":"signed_job","type":"signed_job",)" + fields + "}", true,
       "r1"},
      {"a second value after it", good + " {}", true, "r1"},
      {"text after it", good + "x", true, "r1"},
      {"nested too deep after the payload",
       R"({"type":"signed_job",)" + fields + R"(,"x":)" + deep + "}", true, "r1"},
      {"cut in its signature",
       R"({"type":"signed_job","payload":)" + quoted + R"(,"signature":"c2)", true, "r1"},
      {"no signature", R"({"type":"signed_job","payload":)" + quoted + "}", true, "r1"},
      {"the payload as the object itself", R"(["signed_job",)" + payload + R"(,"c2ln"])", true,
       "r1"},
      {"a payload with a second value",
       R"(["signed_job",)" + to_json_text(Json(payload + "[]")) + "]", true, "r1"},
      {"two payloads of one run",
       R"({"type":"signed_job","payload":)" + quoted + "," + fields + "}", true, "r1"},
      {"two payloads of two runs",
       R"({"type":"signed_job","payload":"{"job":{"run_id":"r2"}}",)" + fields + "}", true,
       std::nullopt},
      {"nested too deep before the payload",
       R"({"type":"signed_job","x":)" + deep + "," + fields + "}", true, std::nullopt},
      {"cut in its payload", R"({"type":"signed_job","payload":)" + quoted.substr(0, 30), true,
       std::nullopt},
      {"tagged as another message", R"({"type":"job","type":"cancel",)" + fields + "}", false,
       std::nullopt},
      {"no tag", "{" + fields + "}", false, std::nullopt},
  };
  for (const Case& c : cases) {
    RefusedMessage refused;
    Result<ToNode> m = parse_to_node(c.text, refused);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().rfind("bad protocol message: ", 0), 0u) << c.what << ": " << m.error();
    EXPECT_EQ(refused.signed_job, c.signed_job) << c.what;
    EXPECT_EQ(refused.run_id, c.run_id) << c.what;
  }
  // A message that reads says nothing of itself.
  RefusedMessage refused;
  refused.signed_job = true;
  ASSERT_TRUE(parse_to_node(good, refused));
  EXPECT_FALSE(refused.signed_job);
}

}  // namespace
}  // namespace velmora::proto
