// MB/s of parse_to_node on a 10 MiB `job` message, against nlohmann::json::parse of the
// same text (which neither checks duplicates, widths and depth nor builds the records).
// Two shapes: a text-heavy job (a long task and prompt with escapes and non-ASCII text)
// and a structure-heavy one (thousands of MCP server entries and SSH machines).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/strict_json.h"
#include "core/proto/to_node.h"

namespace {

// Each generator appends whole pieces until it reaches this size (10 << 20 = 10,485,760 bytes), so
// both documents end slightly above 10 MiB once the envelope is added.
constexpr std::size_t kTarget = 10u << 20;

std::string text_heavy_job() {
  const std::string line =
      "Refactor the module so that \\\"reader\\\" and writer share one buffer;\\n"
      "keep caf\xc3\xa9, \xe6\x97\xa5\xe6\x9c\xac and \\u00e9 intact\\t(see /src/x.cc). ";
  std::string task;
  while (task.size() < kTarget * 3 / 4) task += line;
  std::string prompt;
  while (prompt.size() < kTarget / 4) prompt += line;
  return R"({"type":"job","job_id":"j-1","run_id":"r-1","attempt":3,"spec":{"id":"coder",)"
         R"("prompt":")" +
         prompt +
         R"(","tools":["read","write","shell"],"max_steps":40,)"
         R"("temperature":0.2,"mcp_servers":{}},"task":")" +
         task +
         R"(","session":null,"workspace":"/w","raw_tool_output":false,)"
         R"("provider":{"id":"p","kind":"openai","api_key":"k","model":"m"}})";
}

std::string structure_heavy_job() {
  std::string mcp = "{";
  std::string ssh = "[";
  // The loop stops once the two growing containers together reach kTarget. The index makes every
  // server key and machine name distinct, so the object has no duplicate keys for the strict
  // reader to reject.
  for (int i = 0; mcp.size() + ssh.size() < kTarget; ++i) {
    std::string n = std::to_string(i);
    // A comma goes only before each entry after the first, keeping both the object and the array
    // valid JSON.
    if (i) {
      mcp += ",";
      ssh += ",";
    }
    // The args array mixes a string, an integer, a float, a bool and null, so each scalar kind is
    // parsed in every entry.
    mcp += "\"server" + n + R"(":{"command":"npx","args":["-y","@scope/pkg)" + n +
           R"(",1,2.5,true,null],"env":{"A":"b"},"timeout":30000})";
    ssh += R"({"name":"m)" + n + R"(","host":"10.0.)" + n +
           R"(.1","port":22,"user":"u",)"
           R"("auth":"key","identity_file":"/k/)" +
           n + R"(","description":"machine"})";
  }
  mcp += "}";
  ssh += "]";
  return R"({"type":"job","job_id":"j-1","run_id":"r-1","attempt":3,"spec":{"id":"coder",)"
         R"("mcp_servers":)" +
         mcp + R"(,"ssh_servers":)" + ssh +
         R"(},"task":"t","raw_tool_output":false,"provider":{}})";
}

// The function-local statics build each document once, on first use, so generating 10 MiB is never
// timed. Every argument other than 0 selects the structure-heavy shape.
const std::string& shape(int which) {
  static const std::string text = text_heavy_job();
  static const std::string structure = structure_heavy_job();
  return which == 0 ? text : structure;
}

void BM_parse_to_node(benchmark::State& state) {
  const std::string& text = shape(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto message = velmora::proto::parse_to_node(text);
    // A failed parse ends the run as an error rather than reporting a rate for work that was not
    // done.
    if (!message) {
      state.SkipWithError(message.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(message);
  }
  // Bytes are iterations times the document size, so the reported rate is input MB/s.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) == 0 ? "text-heavy job" : "structure-heavy job");
}

// The strict reader's value tree alone, without the records built from it.
void BM_strict_tree(benchmark::State& state) {
  const std::string& text = shape(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto tree = velmora::parse_strict_json(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) == 0 ? "text-heavy job" : "structure-heavy job");
}

void BM_nlohmann_parse(benchmark::State& state) {
  const std::string& text = shape(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    velmora::Json value = velmora::Json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) == 0 ? "text-heavy job" : "structure-heavy job");
}

// Arg(0) and Arg(1) register each benchmark once per shape, timed in milliseconds.
BENCHMARK(BM_parse_to_node)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_strict_tree)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nlohmann_parse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
