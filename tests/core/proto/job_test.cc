#include "core/proto/job.h"

#include <optional>
#include <string>
#include <vector>

#include "core/proto/helpers.h"

namespace velmora::proto {
namespace {

using testing::expect_error;
using testing::read_text;

// A job object whose members can be replaced or dropped by name.
std::string job_object(const std::string& extra = "", const std::string& skip = "") {
  const std::pair<const char*, const char*> members[] = {
      {"job_id", R"("j1")"},
      {"run_id", R"("r1")"},
      {"attempt", "2"},
      {"spec", R"({"id":"coder"})"},
      {"task", R"("fix it")"},
      {"raw_tool_output", "false"},
      {"provider", R"({"kind":"openai"})"},
  };
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (skip == key) continue;
    if (out.size() > 1) out += ",";
    out += std::string("\"") + key + "\":" + value;
  }
  if (!extra.empty()) out += (out.size() > 1 ? "," : "") + extra;
  return out + "}";
}

TEST(JobSpec, ReadsTheObjectForm) {
  Result<JobSpec> job = read_text(job_object(), read_job_spec);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->job_id, "j1");
  EXPECT_EQ(job->run_id, "r1");
  EXPECT_EQ(job->attempt, 2u);
  EXPECT_EQ(job->spec.id, "coder");
  EXPECT_EQ(job->spec.max_steps, 30u);
  EXPECT_EQ(job->task, "fix it");
  EXPECT_FALSE(job->session);
  EXPECT_FALSE(job->workspace);
  EXPECT_FALSE(job->raw_tool_output);
  EXPECT_EQ(job->provider.kind, "openai");
  EXPECT_FALSE(job->provider.from_server);
}

TEST(JobSpec, OptionalTexts) {
  struct Case {
    std::string extra;
    std::optional<std::string> session;
    std::optional<std::string> workspace;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {R"("session":null,"workspace":null)", std::nullopt, std::nullopt},
      {R"("session":"","workspace":"/w")", std::string(), std::string("/w")},
      {R"("unknown":{"deep":[{"x":null}]},"session":"s")", std::string("s"), std::nullopt},
  };
  for (const Case& c : cases) {
    Result<JobSpec> job = read_text(job_object(c.extra), read_job_spec);
    ASSERT_TRUE(job) << c.extra << ": " << job.error();
    EXPECT_EQ(job->session, c.session) << c.extra;
    EXPECT_EQ(job->workspace, c.workspace) << c.extra;
  }
}

TEST(JobSpec, Refusals) {
  struct Case {
    std::string text;
    const char* piece;
  };
  const Case cases[] = {
      {job_object("", "attempt"), "missing field `attempt`"},
      {job_object("", "raw_tool_output"), "missing field `raw_tool_output`"},
      {job_object("", "provider"), "missing field `provider`"},
      {job_object("", "job_id"), "missing field `job_id`"},
      {job_object(R"("task":"again")"), "duplicate field `task`"},
      {job_object(R"("spec":null)", "spec"), "expected an agent definition"},
      {job_object(R"("provider":null)", "provider"), "expected a provider record"},
      {job_object(R"("attempt":1.0)", "attempt"), "1.0"},
      {job_object(R"("attempt":-1)", "attempt"), "-1"},
      {job_object(R"("attempt":4294967296)", "attempt"), "4294967296"},
      {job_object(R"("session":5)"), "expected a string or null"},
      {job_object(R"("raw_tool_output":null)", "raw_tool_output"), "invalid type: null"},
      {R"(["j","r",1,{},"t",null,null,false])", "invalid length 8, expected 9"},
      {R"(["j","r",1,{},"t",null,null,false,{},1])", "invalid length 10, expected 9"},
      {R"(["j","r",1,{},"t","s",false,{}])", "invalid length 8"},
  };
  for (const Case& c : cases) {
    expect_error(read_text(c.text, read_job_spec), c.text, {c.piece, "at line 1 column"});
  }
  Result<JobSpec> at_max =
      read_text(job_object(R"("attempt":4294967295)", "attempt"), read_job_spec);
  ASSERT_TRUE(at_max) << at_max.error();
  EXPECT_EQ(at_max->attempt, 4294967295u);
}

TEST(JobSpec, MissingFieldIsReportedAtTheClosingBrace) {
  Result<JobSpec> job = read_text("{\"job_id\":\"j\"\n}", read_job_spec);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "missing field `run_id` at line 2 column 1");
}

TEST(JobSpec, ArrayForm) {
  Result<JobSpec> job =
      read_text(R"(["j","r",1,["a"],"t",null,"",true,["p","openai"]])", read_job_spec);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->spec.id, "a");
  EXPECT_FALSE(job->session);
  EXPECT_EQ(job->workspace, std::string());
  EXPECT_TRUE(job->raw_tool_output);
  EXPECT_EQ(job->provider.id, "p");
}

TEST(SignedPayload, KeyOrderAndArrayOrder) {
  std::string job = job_object();
  for (const std::string& text : {
           R"({"node_id":"n1","expires_at":18446744073709551615,"job":)" + job + "}",
           R"({"job":)" + job + R"(,"expires_at":18446744073709551615,"node_id":"n1"})",
           R"(["n1",18446744073709551615,)" + job + "]",
           R"(["n1",18446744073709551615,)" + job + "]\n \t\r\n",
       }) {
    Result<SignedPayload> p = parse_signed_payload(text);
    ASSERT_TRUE(p) << text << ": " << p.error();
    EXPECT_EQ(p->node_id, "n1");
    EXPECT_EQ(p->expires_at, 18446744073709551615u);
    EXPECT_EQ(p->job.run_id, "r1");
  }
}

TEST(SignedPayload, Refusals) {
  std::string job = job_object();
  struct Case {
    std::string text;
    const char* piece;
  };
  const Case cases[] = {
      {"[" + job + R"(,"n1",5])", "expected a string"},
      {R"({"node_id":"n1","expires_at":5,"job":)" + job + "} x", "trailing characters"},
      {R"({"node_id":"n1","expires_at":5,"job":)" + job + "}{}", "trailing characters"},
      {R"({"node_id":"n1","expires_at":5})", "missing field `job`"},
      {R"({"node_id":"n1","job":)" + job + "}", "missing field `expires_at`"},
      {R"({"node_id":"n1","expires_at":-5,"job":)" + job + "}", "-5"},
      {R"({"node_id":"n1","expires_at":1e3,"job":)" + job + "}", "1e3"},
      {R"({"node_id":"n1","expires_at":18446744073709551616,"job":)" + job + "}",
       "18446744073709551616"},
      {R"({"node_id":"n1","node_id":"n1","expires_at":5,"job":)" + job + "}",
       "duplicate field `node_id`"},
      {R"(["n1",5])", "invalid length 2, expected 3"},
      {"", "unexpected end of text"},
      {" {\"node_id\":", "unexpected end of text"},
  };
  for (const Case& c : cases) {
    expect_error(parse_signed_payload(c.text), c.text, {c.piece, "at line"});
  }
}

// A refused payload is answered to the run it names: read from what stood before the
// fault, and only when exactly one run is named.
TEST(SignedPayload, NamesItsRunWhateverIsWrongWithIt) {
  const std::string job = job_object();
  const std::string other = job_object(R"("run_id":"r2")");
  const std::string valid = R"({"node_id":"n1","expires_at":5,"job":)" + job + "}";
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> run_id;
  };
  const Case cases[] = {
      {"valid", valid, "r1"},
      {"a second value after it", valid + " {}", "r1"},
      {"text after it", valid + " x", "r1"},
      {"array forms", R"(["n1",5,["j1","r1",2,{},"t",null,null,false,{}]])", "r1"},
      {"the job given twice, the same run", R"({"job":)" + job + R"(,"job":)" + job + "}", "r1"},
      {"a repeated run id of the same value", R"({"job":)" + job_object(R"("run_id":"r1")") + "}",
       "r1"},
      {"cut after the job", R"({"job":)" + job + R"(,"node_id":"n)", "r1"},
      {"a fault after the job", R"({"job":)" + job + R"(,"node_id":-)", "r1"},
      {"nested too deep after the job",
       R"({"job":)" + job + R"(,"x":)" + std::string(200, '[') + std::string(200, ']') + "}", "r1"},
      {"two runs named", R"({"job":)" + other + "}", std::nullopt},
      {"the job given twice, two runs", R"({"job":)" + job + R"(,"job":{"run_id":"r3"}})",
       std::nullopt},
      {"the run id cut", R"({"job":{"run_id":"r1)", std::nullopt},
      {"the run id broken", "{\"job\":{\"run_id\":\"r1\xff\"}}", std::nullopt},
      {"a run id that is no text", R"({"job":{"run_id":7}})", std::nullopt},
      {"no job", R"({"node_id":"n1"})", std::nullopt},
      {"no JSON", "run_id r1", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> named;
    (void)parse_signed_payload(c.text, named);
    EXPECT_EQ(named, c.run_id) << c.what;
    std::vector<std::string> ids;
    add_named_run_ids(std::string_view(c.text), ids);
    EXPECT_EQ(one_run_id(ids), c.run_id) << c.what;
  }
}

}  // namespace
}  // namespace velmora::proto
