// Loading the trust anchors of a CA file.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/file_io.h"
#include "node/link/fake_server.h"
#include "node/link/tls.h"

namespace velmora::test {
namespace {

// Counts every object in the context's certificate store, so a test can compare that count with
// the number of certificates in a loaded CA file. X509_STORE_get0_objects returns the store's own
// stack, so nothing here needs to be freed.
int anchors(const node::TlsClientConfig& config) {
  X509_STORE* store = SSL_CTX_get_cert_store(config.context());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  return sk_X509_OBJECT_num(objects);
}

class CaFiles : public ::testing::Test {
 protected:
  // GTEST_SKIP inside SetUp skips the test body, giving the reason that test_pki returned.
  void SetUp() override {
    std::string why;
    pki_ = test_pki(&why);
    if (!pki_) GTEST_SKIP() << why;
  }
  // Writes into the PKI folder. A failed write marks the test as failed but still returns the
  // path.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = pki_->folder + "/" + name;
    EXPECT_TRUE(write_file_atomic(path, content));
    return path;
  }
  const TestPki* pki_ = nullptr;
};

// A key section before the CA shows that non-certificate PEM sections are skipped, which leaves
// one anchor. ca_file keeps the path exactly as it was given.
TEST_F(CaFiles, CertificateSectionsAreTrustedAndOtherSectionsSkipped) {
  std::string key = *read_file(pki_->server_key);
  std::string ca = *read_file(pki_->ca_file);
  std::string other = *read_file(pki_->other_ca_file);
  auto one = node::tls_config_from_ca(write("key-then-ca.pem", key + ca));
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(*one);
  EXPECT_EQ(anchors(**one), 1);
  EXPECT_EQ((*one)->ca_file(), pki_->folder + "/key-then-ca.pem");
  auto two = node::tls_config_from_ca(write("two.pem", ca + "\n" + other));
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(anchors(**two), 2);
}

TEST_F(CaFiles, FaultyFilesNameThePath) {
  std::string key = *read_file(pki_->server_key);
  std::string ca = *read_file(pki_->ca_file);
  // Cuts the text just before the END marker, so the certificate section never closes.
  std::string no_end = ca.substr(0, ca.find("-----END"));
  struct Case {
    const char* name;
    std::string content;
    bool holds_none;  // "{path} holds no certificate" rather than "{path}: {error}"
  };
  // Contents with no certificate section at all expect the "holds no certificate" text. Contents
  // with a certificate section that fails to load expect the path followed by ": " and an error.
  const Case cases[] = {
      {"only-key.pem", key, true},
      {"empty.pem", "", true},
      {"binary.der", std::string("\x30\x82\x01\x0a\x02\x82\x01\x01\x00", 9), true},
      {"not-a-cert.pem",
       "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n", false},
      {"no-end.pem", no_end, false},
      {"bad-base64.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write(c.name, c.content);
    auto config = node::tls_config_from_ca(path);
    ASSERT_FALSE(config);
    if (c.holds_none)
      EXPECT_EQ(config.error(), path + " holds no certificate");
    else
      EXPECT_EQ(config.error().rfind(path + ": ", 0), 0u) << config.error();
  }
  // A missing file reports the path as given, followed by the system error text.
  auto missing = node::tls_config_from_ca("relative/missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "relative/missing.pem: No such file or directory");
}

// An empty path succeeds with a null config. default_tls_config builds a system-store config from
// null and returns an existing config unchanged.
TEST(TlsConfig, EmptyPathGivesNothingAndDefaultsToTheSystemStore) {
  auto none = node::tls_config_from_ca("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  node::TlsConfigPtr system = node::default_tls_config(nullptr);
  ASSERT_TRUE(system);
  EXPECT_TRUE(system->ca_file().empty());
  EXPECT_EQ(node::default_tls_config(system), system);
}

// Bare IPv6 addresses and underscores are accepted. Bracketed addresses, empty labels, spaces and
// '!' are refused.
TEST(TlsConfig, HostsThatCanBeVerified) {
  for (const char* ok : {"velmora.example", "127.0.0.1", "::1", "a-b.c_d.example", "localhost"}) {
    EXPECT_TRUE(node::is_valid_tls_host(ok)) << ok;
  }
  for (const char* bad : {"", "bad host", "a..b", "ex!ample", "[::1]"}) {
    EXPECT_FALSE(node::is_valid_tls_host(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmora::test
