#include "node/session/machine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace velmora::node {
namespace {

// 2^20 = 1,048,576 bytes; kGiB is 2^30. The case table below is built from these.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Below 1 GiB the size is shown in whole, rounded MB: 3*kMiB/2 is 1.5 MB and shows as "2 MB", and
// kGiB-1 rounds up to "1024 MB" without switching unit. From 1 GiB up to just under 100 GiB it has
// one decimal, so 100*kGiB-1 shows as "100.0 GB". From 100 GiB on it has none. UINT64_MAX is just
// under 2^64 = 2^34 GiB, and it shows as 17179869184 GB.
TEST(FormatSize, PicksUnitAndDecimalsByRange) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 MB"},
      {536'870'912, "512 MB"},
      {kGiB - 1, "1024 MB"},
      {kGiB, "1.0 GB"},
      {1'610'612'736, "1.5 GB"},
      {100 * kGiB - 1, "100.0 GB"},
      {100 * kGiB, "100 GB"},
      {214'748'364'800, "200 GB"},
      {3 * kMiB / 2, "2 MB"},
      {UINT64_MAX, "17179869184 GB"},
  };
  // Streaming the byte count names the failing case in the assertion message.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

bool is_loopback_or_unspecified(const std::string& address) {
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  const std::uint32_t host = ntohl(a.s_addr);
  return host == 0 || (host >> 24) == 127;
}

// An empty answer is allowed for any host, since there may be no route. A non-empty one must parse
// as IPv4 and must not be loopback or unspecified. The host list covers an empty host, loopback, a
// literal address, an unresolvable name and IPv6 loopback text.
TEST(PrimaryAddress, NeverGivesLoopbackOrGarbage) {
  const std::vector<std::string> hosts = {
      "", "127.0.0.1", "localhost", "192.0.2.1", "no-such-host.invalid", "::1"};
  for (const std::string& host : hosts) {
    const std::string address = primary_address(host);
    if (address.empty()) continue;
    in_addr parsed{};
    EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &parsed), 1) << host << " gave " << address;
    EXPECT_FALSE(is_loopback_or_unspecified(address)) << host << " gave " << address;
  }
  // Toward the machine itself the route is the loopback device.
  EXPECT_EQ(primary_address("127.0.0.1"), "");
  EXPECT_EQ(primary_address("127.5.6.7"), "");
}

// A name that cannot resolve must fall back to the same probe that an empty host uses, so both
// give the same answer.
TEST(PrimaryAddress, AnUnresolvableHostProbesLikeAnEmptyOne) {
  EXPECT_EQ(primary_address("no-such-host.invalid"), primary_address(""));
}

// These bounds hold on any real machine. At most one address is reported, and it is never
// loopback.
TEST(CollectMachine, FillsTheFactsOfThisMachine) {
  testing::TempDir home;
  const proto::MachineInfo info = collect_machine(home.path(), "");
  EXPECT_FALSE(info.hostname.empty());
  EXPECT_FALSE(info.kernel.empty());
  EXPECT_FALSE(info.arch.empty());
  EXPECT_GT(info.cpu_cores, 0u);
  EXPECT_GT(info.mem_total, 0u);
  EXPECT_LE(info.mem_available, info.mem_total);
  EXPECT_GT(info.disk_total, 0u);
  EXPECT_LE(info.disk_free, info.disk_total);
  EXPECT_EQ(info.disk_path, home.path());
  EXPECT_GT(info.uptime_secs, 0u);
  EXPECT_LE(info.ips.size(), 1u);
  for (const std::string& ip : info.ips) EXPECT_FALSE(is_loopback_or_unspecified(ip)) << ip;
}

TEST(CollectMachine, AFolderThatCannotBeQueriedGivesNoDiskButKeepsThePath) {
  testing::TempDir dir;
  const std::string missing = dir.file("does/not/exist");
  const proto::MachineInfo info = collect_machine(missing, "127.0.0.1");
  EXPECT_EQ(info.disk_total, 0u);
  EXPECT_EQ(info.disk_free, 0u);
  EXPECT_EQ(info.disk_path, missing);
  EXPECT_TRUE(info.ips.empty());
}

// After the variables are cleared, the names must still be non-empty. LOGNAME is cleared too, so
// no variable named here can supply the user.
TEST(CollectMachine, NamesComeFromTheEnvironmentWhenSet) {
  testing::EnvGuard env;
  env.set("HOSTNAME", "build-box");
  env.set("USER", "jo");
  testing::TempDir home;
  proto::MachineInfo info = collect_machine(home.path(), "");
  EXPECT_EQ(info.hostname, "build-box");
  EXPECT_EQ(info.user, "jo");

  // Without them the system's own answers are used; neither becomes empty.
  env.unset("HOSTNAME");
  env.unset("USER");
  env.unset("LOGNAME");
  info = collect_machine(home.path(), "");
  EXPECT_FALSE(info.hostname.empty());
  EXPECT_FALSE(info.user.empty());
}

}  // namespace
}  // namespace velmora::node
