#include "base/stop_token.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>
#include <utility>

namespace velmora {
namespace {

bool readable(const StopToken& token, int wait_ms) {
  pollfd entry{token.fd(), POLLIN, 0};
  return ::poll(&entry, 1, wait_ms) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(StopToken, RequestFromAnotherThreadWakesAWaitOnACopy) {
  StopToken token;
  ASSERT_GE(token.fd(), 0) << "no eventfd on this system";
  const StopToken copy = token;
  EXPECT_FALSE(copy.requested());
  EXPECT_FALSE(readable(copy, 0));
  std::thread requester([token] { token.request(); });
  // Sleeps in the wait until the request comes: the bound is only there for a failure.
  EXPECT_TRUE(readable(copy, 60000));
  requester.join();
  EXPECT_TRUE(copy.requested());
  token.request();  // a second request changes nothing
  EXPECT_TRUE(readable(copy, 0));

  copy.reset();
  EXPECT_FALSE(token.requested());
  EXPECT_FALSE(readable(token, 0));
  token.request();
  EXPECT_TRUE(token.requested() && readable(token, 0));
}

TEST(StopToken, NewTokensAreIndependent) {
  StopToken a, b;
  a.request();
  EXPECT_TRUE(a.requested());
  EXPECT_FALSE(b.requested());
  EXPECT_FALSE(readable(b, 0));
}

TEST(StopToken, AMovedFromTokenStillSharesTheRequest) {
  StopToken token;
  StopToken moved(std::move(token));
  token.request();  // NOLINT(bugprone-use-after-move): a moved-from token stays usable
  EXPECT_TRUE(moved.requested());
  StopToken assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(moved.requested() && assigned.requested());  // NOLINT(bugprone-use-after-move)
}

TEST(StopToken, AParentRequestReachesEveryChildAndNotTheOtherWay) {
  StopToken parent;
  StopToken first = parent.child();
  StopToken grandchild = first.child();
  StopToken second = parent.child();

  second.request();
  EXPECT_TRUE(second.requested());
  EXPECT_FALSE(parent.requested() || first.requested() || grandchild.requested());

  std::thread requester([parent] { parent.request(); });
  EXPECT_TRUE(readable(grandchild, 60000));
  requester.join();
  EXPECT_TRUE(first.requested() && grandchild.requested() && readable(first, 0));

  // A child made after the request starts requested.
  StopToken late = parent.child();
  EXPECT_TRUE(late.requested() && readable(late, 0));
}

TEST(StopToken, AChildDoesNotOutliveItsHoldersThroughItsParent) {
  StopToken parent;
  for (int i = 0; i < 100; ++i) (void)parent.child();  // each dropped at once
  parent.request();                                    // must not touch the freed children
  EXPECT_TRUE(parent.requested());
}

TEST(StopToken, WaitForReturnsAtTheRequestOrAtItsLimit) {
  StopToken token;
  EXPECT_FALSE(token.wait_for(std::chrono::milliseconds(1)));
  std::thread requester([token] { token.request(); });
  // The bound is only there for a failure: the request ends the wait.
  EXPECT_TRUE(token.wait_for(std::chrono::minutes(1)));
  requester.join();
  EXPECT_TRUE(token.wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace velmora
