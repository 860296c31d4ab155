/*
 * Tests the Ed25519 checks a node applies to signed jobs and signed tool calls. A Signer makes a
 * fresh libsodium key pair and signs payload strings built by the helpers below. It also hands its
 * base64 public key to verify_signature, verify_signed_job_at and verify_signed_tool_call_at.
 * Table-driven cases pin the exact error texts and the order of checks: signature first, then
 * payload parsing, then node, then expiry. The _at variants take fixed seconds around kNow, while
 * verify_signed_job is checked against the real clock.
 */
#include "node/session/signing.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"

namespace velmora::node {
namespace {

// Fixed current second for the _at variants. Payloads expire at this value, so kNow itself is
// still accepted and kNow + 1 is not.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr const char* kNode = "node-1";

// Job body embedded under "job". The accepted cases check that its run_id and task come back
// parsed.
const char kJob[] =
    R"({"job_id":"j1","run_id":"r1","attempt":1,"spec":{"id":"coder"},"task":"fix it",)"
    R"("raw_tool_output":false,"provider":{"kind":"openai"}})";

// expires is spliced in as raw text, not as a number, so cases can inject "-1" or "1700000000.5".
// node is inserted without escaping.
std::string signed_job_payload(const std::string& node, const std::string& expires) {
  return R"({"node_id":")" + node + R"(","expires_at":)" + expires + R"(,"job":)" + kJob + "}";
}

// Tool-call payload expiring at the given second. The accepted cases expect call_id c1, command
// "echo hi" and timeout 5 back.
std::string tool_payload(const std::string& node, std::uint64_t expires) {
  return R"({"call_id":"c1","node_id":")" + node + R"(","expires_at":)" + std::to_string(expires) +
         R"(,"kind":"command","command":"echo hi","timeout_secs":5})";
}

// A fresh key pair; signs with the secret half and hands out the public half as base64.
class Signer {
 public:
  // sodium_init must not fail before keys are made. A negative result is an error, while 1 only
  // means it was already initialised. Each Signer gets a new random pair, so a temporary Signer()
  // in a case stands for an unrelated key.
  Signer() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key_, secret_key_);
  }
  std::string key_text() const {
    return base64_encode(
        std::string_view(reinterpret_cast<const char*>(public_key_), sizeof public_key_));
  }
  // Raw detached signature of crypto_sign_BYTES (64) bytes, exposed so cases can cut or extend it
  // before encoding.
  std::string signature_bytes(std::string_view message) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_key_);
    return std::string(reinterpret_cast<const char*>(signature), sizeof signature);
  }
  std::string sign(std::string_view message) const {
    return base64_encode(signature_bytes(message));
  }

 private:
  unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
};

TEST(VerifySignature, AcceptsTheExactBytesAndRefusesAnyChange) {
  Signer signer;
  const std::string payload = signed_job_payload(kNode, std::to_string(kNow));
  const std::string signature = signer.sign(payload);
  EXPECT_TRUE(verify_signature(signer.key_text(), payload, signature));

  // Raw 32 key bytes, used to build keys one byte short and one byte long.
  std::string key_bytes = *base64_decode(signer.key_text());
  struct Case {
    std::string name;
    std::string key;
    std::string message;
    std::string signature;
    std::string error;  // empty: accepted
  };
  // A changed node, an added space and reordered keys must all fail, so the check covers the exact
  // bytes with no JSON normalising. Surrounding blanks and a line break in the key text are the
  // only change expected to pass.
  const std::vector<Case> cases = {
      {"one byte changed", signer.key_text(), signed_job_payload("node-2", std::to_string(kNow)),
       signature, "the job signature does not match the server key"},
      {"white space added", signer.key_text(), payload + " ", signature,
       "the job signature does not match the server key"},
      {"key order changed", signer.key_text(),
       R"({"expires_at":)" + std::to_string(kNow) + R"(,"node_id":"node-1","job":)" + kJob + "}",
       signature, "the job signature does not match the server key"},
      {"key with blanks and a line break", "  " + signer.key_text() + "\n", payload, signature, ""},
      {"key of 31 bytes", base64_encode(key_bytes.substr(0, 31)), payload, signature,
       "the pinned server key is malformed"},
      {"key of 33 bytes", base64_encode(key_bytes + "x"), payload, signature,
       "the pinned server key is malformed"},
      {"key not base64", "not base64!", payload, signature, "the pinned server key is malformed"},
      {"key not on the curve", base64_encode(std::string(1, '\x02') + std::string(31, '\0')),
       payload, signature, "the pinned server key is not a valid Ed25519 key"},
      {"signature of 63 bytes", signer.key_text(), payload,
       base64_encode(signer.signature_bytes(payload).substr(0, 63)),
       "the job signature is malformed"},
      {"signature of 65 bytes", signer.key_text(), payload,
       base64_encode(signer.signature_bytes(payload) + "x"), "the job signature is malformed"},
      {"signature not base64", signer.key_text(), payload, "@@@@",
       "the job signature is malformed"},
      {"signature by another key", signer.key_text(), payload, Signer().sign(payload),
       "the job signature does not match the server key"},
  };
  // ASSERT_FALSE ends the test at the first case wrongly accepted, so error() is read only on a
  // failed Status.
  for (const Case& c : cases) {
    Status s = verify_signature(c.key, c.message, c.signature);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error(), c.error) << c.name;
    }
  }
}

TEST(VerifySignedJob, ChecksSignatureThenPayloadThenNodeThenExpiry) {
  Signer signer;
  struct Case {
    std::string name;
    std::string payload;
    std::uint64_t now;
    std::string error;  // empty: accepted; else the start of the error
  };
  const std::string at = std::to_string(kNow);
  // Expiry is inclusive: now equal to expires_at passes. A wrong node is reported even when the
  // job is also expired. A positional array form ["node", expiry, job] is accepted like the object
  // form. A missing, negative or fractional expires_at, or any trailing value, is a parse error.
  const std::vector<Case> cases = {
      {"valid", signed_job_payload(kNode, at), kNow - 100, ""},
      {"expiry equal to the current second", signed_job_payload(kNode, at), kNow, ""},
      {"one second late", signed_job_payload(kNode, at), kNow + 1, "the signed job has expired"},
      {"wrong node", signed_job_payload("node-2", at), kNow,
       "this job is signed for node 'node-2', not 'node-1'"},
      {"wrong node and expired: node first", signed_job_payload("node-2", at), kNow + 5,
       "this job is signed for node 'node-2', not 'node-1'"},
      {"missing expires_at", R"({"node_id":"node-1","job":)" + std::string(kJob) + "}", kNow,
       "bad signed payload: "},
      {"negative expires_at", signed_job_payload(kNode, "-1"), 0, "bad signed payload: "},
      {"fractional expires_at", signed_job_payload(kNode, at + ".5"), kNow, "bad signed payload: "},
      {"second value after the payload", signed_job_payload(kNode, at) + " {}", kNow,
       "bad signed payload: "},
      {"array form", R"(["node-1",)" + at + "," + kJob + "]", kNow, ""},
      {"not JSON", "hello", kNow, "bad signed payload: "},
  };
  for (const Case& c : cases) {
    Result<proto::JobSpec> job =
        verify_signed_job_at(signer.key_text(), kNode, c.payload, signer.sign(c.payload), c.now);
    if (c.error.empty()) {
      ASSERT_TRUE(job) << c.name << ": " << job.error();
      EXPECT_EQ(job->run_id, "r1") << c.name;
      EXPECT_EQ(job->task, "fix it") << c.name;
    } else {
      ASSERT_FALSE(job) << c.name;
      // rfind(prefix, 0) == 0 checks that the error starts with the expected text. For the "bad
      // signed payload: " prefixes, the next check also requires some parser detail after it.
      EXPECT_EQ(job.error().rfind(c.error, 0), 0u) << c.name << ": " << job.error();
      if (c.error.ends_with(": ")) {
        EXPECT_GT(job.error().size(), c.error.size()) << c.name;
      }
    }
  }
}

// A payload signed by another key that is also not JSON yields the signature error, so parsing
// only happens after the signature is verified.
TEST(VerifySignedJob, BadSignatureWinsOverABadPayload) {
  Signer signer;
  Result<proto::JobSpec> job =
      verify_signed_job_at(signer.key_text(), kNode, "not json", Signer().sign("not json"), kNow);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "the job signature does not match the server key");
}

TEST(VerifySignedJob, UsesTheClockWhenNoTimeIsGiven) {
  Signer signer;
  // Expiring 600 seconds after unix_now keeps the job valid however slowly the test runs. The
  // stale payload's expiry of second 1 is long past.
  const std::string fresh = signed_job_payload(kNode, std::to_string(unix_now() + 600));
  EXPECT_TRUE(verify_signed_job(signer.key_text(), kNode, fresh, signer.sign(fresh)));
  const std::string stale = signed_job_payload(kNode, "1");
  Result<proto::JobSpec> job =
      verify_signed_job(signer.key_text(), kNode, stale, signer.sign(stale));
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "the signed job has expired");
}

TEST(VerifySignedToolCall, ChecksTheSameWayWithItsOwnTexts) {
  Signer signer;
  struct Case {
    std::string name;
    std::string payload;
    std::string signature;  // empty: a correct signature
    std::uint64_t now;
    std::string error;
  };
  const std::string good = tool_payload(kNode, kNow);
  // Same pattern for tool calls with their own wording, except that a missing expires_at counts as
  // expired even at now = 1, where a job reports a parse error instead. Signature failures reuse
  // the job signature texts.
  const std::vector<Case> cases = {
      {"valid", good, "", kNow, ""},
      {"expiry equal to now", good, "", kNow, ""},
      {"expired", good, "", kNow + 1, "the signed tool call has expired"},
      {"wrong node", tool_payload("other", kNow), "", kNow,
       "this tool call is signed for node 'other', not 'node-1'"},
      {"no expires_at is already expired", R"({"node_id":"node-1","kind":"command"})", "", 1,
       "the signed tool call has expired"},
      {"trailing value", good + "[]", "", kNow, "bad signed tool call: "},
      {"signature of 63 bytes", good, base64_encode(signer.signature_bytes(good).substr(0, 63)),
       kNow, "the job signature is malformed"},
      {"changed payload", good + "\n", signer.sign(good), kNow,
       "the job signature does not match the server key"},
  };
  for (const Case& c : cases) {
    // An empty signature field means signing the case's own payload. "changed payload" instead
    // sends good + "\n" with the signature of good.
    const std::string signature = c.signature.empty() ? signer.sign(c.payload) : c.signature;
    Result<proto::ToolSpec> spec =
        verify_signed_tool_call_at(signer.key_text(), kNode, c.payload, signature, c.now);
    if (c.error.empty()) {
      ASSERT_TRUE(spec) << c.name << ": " << spec.error();
      EXPECT_EQ(spec->call_id, "c1");
      EXPECT_EQ(spec->command, "echo hi");
      EXPECT_EQ(spec->timeout_secs, 5u);
    } else {
      ASSERT_FALSE(spec) << c.name;
      EXPECT_EQ(spec.error().rfind(c.error, 0), 0u) << c.name << ": " << spec.error();
    }
  }
}

}  // namespace
}  // namespace velmora::node
