// The connection pool against a real server: the busy text, waiters, last-in-first-out
// reuse, idle connections the server closed, and connections after a failed statement.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <future>
#include <optional>

#include "core/db/database.h"
#include "core/db/pg_cluster.h"

namespace velmora::core::db {
namespace {

using namespace std::chrono_literals;
using velmora::testing::fresh_schema;
using velmora::testing::pg_cluster;
using velmora::testing::query_column;

// pg_backend_pid names the server process behind a connection, so equal pids mean the pool handed
// back the same connection; the result is empty if the query gave no row.
std::string backend_pid(PGconn* connection) {
  auto pid = query_column(connection, "SELECT pg_backend_pid()");
  return pid.empty() ? "" : pid[0];
}

// Takes one connection, marks its statement as worked or not, gives it back; its backend.
std::string use_once(Database& database, bool worked) {
  // The pid is read before taken is destroyed at return; succeeded() decides, as the tests below
  // check, whether the pool keeps the connection when it is given back.
  Result<PooledConnection> taken = acquire_connection(database);
  if (!taken) {
    ADD_FAILURE() << taken.error();
    return "";
  }
  const std::string pid = backend_pid(taken->get());
  if (worked) taken->succeeded();
  return pid;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PG_CLUSTER(); }
  // Each database gets its own schema so tests do not see each other's tables; the migration is
  // expected to have succeeded before use.
  std::unique_ptr<Database> make(std::size_t n, std::chrono::milliseconds wait = 30s) {
    auto database =
        std::make_unique<Database>(pg_cluster().connection_string(), fresh_schema("pool"), n, wait);
    EXPECT_TRUE(migration_outcome(*database));
    return database;
  }
};

TEST_F(PoolTest, FullPoolGivesTheBusyText) {
  struct Case {
    std::size_t n;
    std::chrono::milliseconds wait;
    std::string expected;
  };
  // Per the expected texts, 50 ms is shown in milliseconds and 1000 ms as "1 s".
  const Case cases[] = {
      {1, 50ms, "the database is busy: 1 connections are in use and none was freed within 50 ms"},
      {3, 1000ms, "the database is busy: 3 connections are in use and none was freed within 1 s"},
  };
  for (const Case& test : cases) {
    auto database = make(test.n, test.wait);
    std::vector<PooledConnection> held;
    for (std::size_t i = 0; i < test.n; ++i) {
      Result<PooledConnection> taken = acquire_connection(*database);
      ASSERT_TRUE(taken) << taken.error();
      held.push_back(std::move(taken).value());
    }
    Result<PooledConnection> extra = acquire_connection(*database);
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error(), test.expected);
    // Destroying the last held connection frees a slot, so the next acquire must succeed without
    // waiting.
    held.pop_back();  // one slot free again
    Result<PooledConnection> again = acquire_connection(*database);
    EXPECT_TRUE(again) << again.error();
  }
}

TEST_F(PoolTest, WaiterTakesTheFreedSlot) {
  auto database = make(1);
  std::optional<PooledConnection> held;
  {
    Result<PooledConnection> taken = acquire_connection(*database);
    ASSERT_TRUE(taken) << taken.error();
    // succeeded() makes the connection reusable, so releasing it puts it back idle for the waiter.
    held.emplace(std::move(taken).value());
    held->succeeded();
  }
  const std::string first = backend_pid(held->get());
  // The waiter blocks in acquire_connection because the only slot is held; the try/catch turns an
  // exception into a value, so get() never rethrows into the test.
  std::future<std::string> waiter = std::async(std::launch::async, [&]() -> std::string {
    try {
      Result<PooledConnection> taken = acquire_connection(*database);
      if (!taken) return "error: " + taken.error();
      return backend_pid(taken->get());
    } catch (...) {
      return "exception";
    }
  });
  // If the waiter has not reached acquire yet, it simply finds the idle connection, so the same
  // pid is expected either way.
  held.reset();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), first);  // the idle connection it returned
}

TEST_F(PoolTest, IdleConnectionsAreReusedLastInFirstOut) {
  auto database = make(3);
  std::vector<std::string> pids;
  {
    std::vector<std::optional<PooledConnection>> held(3);
    for (auto& slot : held) {
      Result<PooledConnection> taken = acquire_connection(*database);
      ASSERT_TRUE(taken) << taken.error();
      pids.push_back(backend_pid(taken->get()));
      // Marked before the move so that each connection goes back to the idle stack on reset.
      taken->succeeded();
      slot.emplace(std::move(taken).value());
    }
    // Returned in the order taken: the third is on top of the idle stack.
    for (auto& slot : held) slot.reset();
  }
  Result<PooledConnection> top = acquire_connection(*database);
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(backend_pid(top->get()), pids[2]);
  // With the top taken, the second one returned is next on the stack.
  Result<PooledConnection> next = acquire_connection(*database);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(backend_pid(next->get()), pids[1]);
}

TEST_F(PoolTest, IdleConnectionClosedByTheServerIsReplaced) {
  auto database = make(2);
  // The connection is back in the pool idle; its pid lets the admin side end that backend.
  const std::string first = use_once(*database, true);
  auto admin = velmora::testing::admin_connection();
  // Waits until that backend has ended.
  ASSERT_EQ(query_column(admin.get(), "SELECT pg_terminate_backend(" + first + ", 30000)"),
            std::vector<std::string>{"t"});
  // This store call takes the dead idle connection and must still succeed, so the pool has to
  // notice the closed connection and open another.
  Result<std::vector<Json>> listed = list_providers_db(*database);
  ASSERT_TRUE(listed) << listed.error();
  Result<PooledConnection> taken = acquire_connection(*database);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_NE(backend_pid(taken->get()), first);
}

TEST_F(PoolTest, OnlyConnectionsOfSuccessfulStatementsGoBack) {
  struct Case {
    bool statement_worked;
    bool same_connection_next;
  };
  // A connection given back without succeeded() is dropped, so with one slot the next acquire
  // opens a new backend.
  for (const Case test : {Case{true, true}, Case{false, false}}) {
    auto database = make(1);
    const std::string first = use_once(*database, test.statement_worked);
    Result<PooledConnection> taken = acquire_connection(*database);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(backend_pid(taken->get()) == first, test.same_connection_next)
        << test.statement_worked;
  }
}

TEST_F(PoolTest, FailedStatementThroughTheStoreClosesItsConnection) {
  auto database = make(1);
  const std::string first = use_once(*database, true);
  // A document the table refuses makes the statement fail on that same connection.
  auto admin = velmora::testing::admin_connection();
  // Adds a check that every doc has the key id; the admin connection runs it outside the pool, and
  // an empty result means it succeeded.
  ASSERT_EQ(query_column(admin.get(), "ALTER TABLE \"" + database->schema() +
                                          "\".providers ADD CHECK (doc ? 'id')"),
            std::vector<std::string>{});
  // An empty object has no id key, so the insert fails on the pooled connection that first belongs
  // to.
  Status refused = upsert_provider_db(*database, "x", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind(
                "database: new row for relation \"providers\" violates check constraint", 0),
            0u)
      << refused.error();
  // The message carries SQLSTATE 23514, the check-violation code.
  EXPECT_NE(refused.error().find("(23514)"), std::string::npos) << refused.error();
  Result<PooledConnection> taken = acquire_connection(*database);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_NE(backend_pid(taken->get()), first);
}

TEST_F(PoolTest, FailedConnectGivesTheSlotBack) {
  // A wrong password makes every connect fail; with one slot, three failures in a row show the
  // slot is given back each time, or later tries would wait and report the pool busy.
  Database database(pg_cluster().connection_string("sslmode=disable") + " password=wrong",
                    fresh_schema("refused"), 1, 30s);
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<PooledConnection> taken = acquire_connection(database);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().rfind("cannot connect to PostgreSQL: ", 0), 0u) << taken.error();
    // The error must not echo the password from the connection string.
    EXPECT_EQ(taken.error().find("wrong"), std::string::npos) << taken.error();
  }
}

}  // namespace
}  // namespace velmora::core::db
