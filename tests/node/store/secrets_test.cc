// The master key's form, sealing and opening "enc:v1:" values, and a cross-check against
// an independent AES-GCM implementation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "node/store/secrets.h"
#include "support/env_guard.h"
#include "support/patience.h"
#include "support/run_program.h"

namespace velmora::node {
namespace {

// The key bytes run from 0x00 up to 0x1f, which MasterKeyForms checks at indexes 0 and 31.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Differs from kKeyHex only in its first byte, so a value sealed under one must fail to open under
// the other.
const std::string kOtherHex = "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kKeyError =
    "VELMORA_MASTER_KEY must be 64 hex characters (32 bytes); create one with `velmora keygen`";
const std::string kWrongKey =
    "cannot decrypt a stored secret: VELMORA_MASTER_KEY is not the key it was encrypted with";

// A failed parse is recorded by EXPECT_TRUE, but a default MasterKey is still returned so the
// calling test runs on and reports its own failures too.
MasterKey key_of(const std::string& hex) {
  MasterKeyOutcome outcome = parse_master_key(hex);
  EXPECT_TRUE(outcome.key.has_value()) << outcome.error;
  return outcome.key.value_or(MasterKey{});
}

// Same pattern as key_of: a failed seal is recorded and yields an empty string instead of ending
// the test.
std::string seal(const MasterKey& key, std::string_view plain) {
  Result<std::string> sealed = encrypt_secret(key, plain);
  EXPECT_TRUE(sealed) << (sealed ? "" : sealed.error());
  return sealed.value_or("");
}

TEST(Secrets, MasterKeyForms) {
  struct Case {
    std::string text;
    enum { kNone, kKey, kError } expected;
  };
  // Blank or all-white-space text means no key and no error; surrounding white space and
  // upper-case digits are accepted; 62, 63 or 66 characters, a non-hex digit, or a space in place
  // of one of the 64 characters are errors.
  const std::vector<Case> cases = {
      {kKeyHex, Case::kKey},
      {"  " + kKeyHex + " ", Case::kKey},
      {kKeyHex + "\n", Case::kKey},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", Case::kKey},
      {"", Case::kNone},
      {"  \t\n", Case::kNone},
      {kKeyHex.substr(0, 62), Case::kError},
      {kKeyHex + "20", Case::kError},
      {kKeyHex.substr(0, 63) + "g", Case::kError},
      {kKeyHex.substr(0, 30) + " " + kKeyHex.substr(31), Case::kError},
      {kKeyHex.substr(0, 63), Case::kError},
  };
  for (const Case& c : cases) {
    const MasterKeyOutcome outcome = parse_master_key(c.text);
    switch (c.expected) {
      case Case::kNone:
        EXPECT_FALSE(outcome.key.has_value()) << c.text;
        EXPECT_FALSE(outcome.has_error()) << c.text;
        break;
      case Case::kKey:
        ASSERT_TRUE(outcome.key.has_value()) << c.text << ": " << outcome.error;
        EXPECT_EQ((*outcome.key)[0], 0);
        EXPECT_EQ((*outcome.key)[31], 0x1f);
        break;
      case Case::kError:
        EXPECT_FALSE(outcome.key.has_value()) << c.text;
        EXPECT_EQ(outcome.error, kKeyError) << c.text;
        break;
    }
  }
}

TEST(Secrets, LoadReadsTheVariable) {
  testing::EnvGuard env;
  env.unset("VELMORA_MASTER_KEY");
  EXPECT_FALSE(load_master_key().key.has_value());
  EXPECT_FALSE(load_master_key().has_error());
  env.set("VELMORA_MASTER_KEY", "   ");
  EXPECT_FALSE(load_master_key().key.has_value());
  EXPECT_FALSE(load_master_key().has_error());
  // A lone byte that is not valid text still reports no error; the key itself is not checked in
  // that case.
  env.set("VELMORA_MASTER_KEY", std::string("\xff", 1));
  EXPECT_FALSE(load_master_key().has_error());
  env.set("VELMORA_MASTER_KEY", "abc");
  EXPECT_EQ(load_master_key().error, kKeyError);
  env.set("VELMORA_MASTER_KEY", kKeyHex);
  EXPECT_TRUE(load_master_key().key.has_value());
}

TEST(Secrets, SealingUsesAFreshNonceAndOpensAgain) {
  const MasterKey key = key_of(kKeyHex);
  const std::string plain = "sk-\xC3\xA9t\xC3\xA9";
  const std::string a = seal(key, plain);
  const std::string b = seal(key, plain);
  // Sealing the same text twice gives different values, which holds only if each call draws its
  // own nonce.
  EXPECT_NE(a, b);
  for (const std::string& sealed : {a, b}) {
    ASSERT_TRUE(is_sealed(sealed));
    // substr(7) drops the 7-character "enc:v1:" prefix; besides ciphertext as long as the plain
    // bytes, the payload holds a 12-byte nonce and a 16-byte tag, so this 8-byte secret decodes to
    // 12 + 8 + 16 = 36 bytes.
    EXPECT_EQ(base64_decode(sealed.substr(7))->size(), 12 + plain.size() + 16);
    EXPECT_EQ(decrypt_secret(key, sealed).value_or("?"), plain);
  }
  const std::string empty = seal(key, "");
  // An empty secret still seals to 12 + 0 + 16 = 28 payload bytes and opens back to an empty
  // string.
  EXPECT_EQ(base64_decode(empty.substr(7))->size(), 28u);
  EXPECT_EQ(decrypt_secret(key, empty).value_or("?"), "");
}

TEST(Secrets, OpeningFailuresHaveTheirTexts) {
  const MasterKey key = key_of(kKeyHex);
  const std::string sealed = seal(key, "secret");
  // The 6-byte secret gives a 34-byte payload; flipping the low bit of byte 14 must fail
  // authentication, and that failure is reported with the same text as a wrong key.
  std::string flipped = *base64_decode(sealed.substr(7));
  flipped[14] ^= 1;
  struct Case {
    std::string value;
    std::string error;
  };
  // Payloads of 12 bytes or fewer are malformed; from 13 bytes on, the value is tried and fails as
  // a wrong key, even at 27 bytes, below the 28 an empty secret seals to. Text without the prefix
  // is malformed.
  const std::vector<Case> cases = {
      {"enc:v1:", "malformed encrypted value"},
      {"enc:v1:not base64!", "malformed encrypted value"},
      {"enc:v1:" + base64_encode(std::string(12, 'a')), "malformed encrypted value"},
      {"enc:v1:" + base64_encode(std::string(13, 'a')), kWrongKey},
      {"enc:v1:" + base64_encode(std::string(27, 'a')), kWrongKey},
      {"enc:v1:" + base64_encode(flipped), kWrongKey},
      {"plain", "malformed encrypted value"},
  };
  for (const Case& c : cases) {
    Result<std::string> opened = decrypt_secret(key, c.value);
    ASSERT_FALSE(opened) << c.value;
    EXPECT_EQ(opened.error(), c.error) << c.value;
  }
  Result<std::string> other = decrypt_secret(key_of(kOtherHex), sealed);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kWrongKey);
}

TEST(Secrets, DecryptedBytesMustBeUtf8) {
  // Built by hand: sealing takes text, but a stored value could hold any bytes.
  const MasterKey key = key_of(kKeyHex);
  const std::string sealed = seal(key,
                                  "ab\xFF"
                                  "c");
  Result<std::string> opened = decrypt_secret(key, sealed);
  ASSERT_FALSE(opened);
  // The invalid byte 0xFF is the third byte of the text, so the error names offset 2, counting
  // from zero.
  EXPECT_NE(opened.error().find("offset 2"), std::string::npos) << opened.error();
}

TEST(Secrets, SealIfKeyedAndOpenIfSealed) {
  const std::optional<MasterKey> key = key_of(kKeyHex);
  const std::optional<MasterKey> other = key_of(kOtherHex);
  const std::optional<MasterKey> none;
  // An empty value is never sealed, and with no key a value stays plain.
  EXPECT_EQ(seal_if_keyed(key, "").value_or("?"), "");
  EXPECT_EQ(seal_if_keyed(none, "plain").value_or("?"), "plain");
  const std::string sealed = seal_if_keyed(key, "plain").value_or("");
  ASSERT_TRUE(is_sealed(sealed));
  // A value already carrying the prefix is left as it is, even when the key given is not the one
  // it was sealed with.
  EXPECT_EQ(seal_if_keyed(key, sealed).value_or("?"), sealed);
  EXPECT_EQ(seal_if_keyed(other, sealed).value_or("?"), sealed);

  EXPECT_EQ(open_if_sealed(key, sealed).value_or("?"), "plain");
  // The prefix must match exactly, in lower case and complete; anything else passes through
  // open_if_sealed unchanged, with or without a key.
  for (const char* plain : {"", "enc:v", "ENC:V1:abc", "plain"}) {
    EXPECT_FALSE(is_sealed(plain)) << plain;
    EXPECT_EQ(open_if_sealed(key, plain).value_or("?"), plain);
    EXPECT_EQ(open_if_sealed(none, plain).value_or("?"), plain);
  }
  Result<std::string> without = open_if_sealed(none, sealed);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "a stored secret is encrypted but VELMORA_MASTER_KEY is not set");

  // What load_master_key found: a malformed key is named as such, never as a missing one.
  const MasterKeyOutcome malformed = parse_master_key("abc");
  ASSERT_TRUE(malformed.has_error());
  // open_if_sealed is also given a MasterKeyOutcome directly, so a parse error gets its own text,
  // while plain values still pass through and a good outcome opens normally.
  Result<std::string> shut = open_if_sealed(malformed, sealed);
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error(),
            "cannot decrypt a stored secret: VELMORA_MASTER_KEY is set but is not a valid key");
  EXPECT_EQ(open_if_sealed(malformed, "plain").value_or("?"), "plain");
  EXPECT_EQ(open_if_sealed(parse_master_key(kKeyHex), sealed).value_or("?"), "plain");
}

TEST(Secrets, RandomBytesGivesExactlyTheCount) {
  // Zero is included: that request succeeds with an empty string.
  for (std::size_t n : {0u, 1u, 12u, 4096u}) {
    Result<std::string> bytes = random_bytes(n);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), n);
  }
  EXPECT_NE(random_bytes(32).value_or(""), random_bytes(32).value_or(""));
}

// Runs the independent peer with the test key.
testing::ProgramRun run_peer(const std::string& mode, const std::string& value) {
  // The peer gets the mode ("open" or "seal"), the key in hex and the value as separate arguments,
  // and is stopped after kEventWait.
  testing::ProgramSpec spec;
  spec.argv = {"/usr/bin/python3", VELMORA_SOURCE_DIR "/tests/node/store/aesgcm_peer.py", mode,
               kKeyHex, value};
  spec.limit = velmora::testing::kEventWait;
  return testing::run_program(spec);
}

TEST(Secrets, SealedValuesOpenInAnIndependentImplementationAndBack) {
  if (::access("/usr/bin/python3", X_OK) != 0) {
    GTEST_SKIP() << "/usr/bin/python3 is not installed";
  }
  const std::string plain = "sk-live \xC3\xA9\xE2\x82\xAC";
  const MasterKey key = key_of(kKeyHex);

  const testing::ProgramRun opened = run_peer("open", seal(key, plain));
  // Exit code 3 is taken to mean the peer lacks its AES-GCM library, so the test is skipped, not
  // failed; only the first run checks for it.
  if (opened.exit_code == 3) GTEST_SKIP() << "python3-cryptography is not installed";
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(opened.out, plain);

  // The other direction: the peer seals, and its output must carry the prefix and open here to the
  // same text.
  const testing::ProgramRun sealed = run_peer("seal", plain);
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  ASSERT_TRUE(is_sealed(sealed.out)) << sealed.out;
  EXPECT_EQ(decrypt_secret(key, sealed.out).value_or("?"), plain);
}

}  // namespace
}  // namespace velmora::node
