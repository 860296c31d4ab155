// 10,000 providers through the store's pool from 8 threads: upserts, then whole-list reads,
// as statements per second, and the time callers spend waiting for a pooled connection.
// Usage: pg_store_bench CONNECTION_STRING [pool size N, default 4]
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/db/database.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmora::Json;
namespace db = velmora::core::db;

constexpr int kProviders = 10000;
constexpr int kThreads = 8;
constexpr int kListsPerThread = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Derives every field from `i`, so the second pass writes the same ids and documents that the
// first pass wrote.
Json provider_doc(int i) {
  return Json{{"id", "p" + std::to_string(i)},
              {"kind", i % 2 ? "openai" : "anthropic"},
              {"base_url", "https://llm.example/v" + std::to_string(i % 7)},
              {"model", "model-" + std::to_string(i % 13)}};
}

// Runs `work(thread, i)` for i in [0, count) split over the threads; false on any failure.
template <class Work>
bool spread(int count, Work work) {
  // One flag for all threads: the loop condition reads it, so after a failure or an exception the
  // other threads stop at their next index.
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        // Striped by index: thread t takes t, t+8, t+16, …; with 40 lists each thread does 5.
        for (int i = t; i < count && ok; i += kThreads) {
          if (!work(t, i)) ok = false;
        }
      } catch (...) {
        ok = false;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return ok;
}

// The same upsert statement with the acquire timed: the pool's wait per statement.
bool timed_upsert(db::Database& database, int i, std::vector<double>& waits) {
  // The wait covers only the acquire and is recorded in microseconds even when acquiring fails;
  // each thread appends to its own vector, so no lock is needed.
  const Clock::time_point asked = Clock::now();
  velmora::Result<db::PooledConnection> pooled = db::acquire_connection(database);
  waits.push_back(seconds_since(asked) * 1e6);
  if (!pooled) return false;
  const std::string id = "p" + std::to_string(i);
  const std::string doc = velmora::to_json_text(provider_doc(i));
  const char* values[2] = {id.c_str(), doc.c_str()};
  PGresult* result = PQexecParams(pooled->get(),
                                  "INSERT INTO providers (id, doc) VALUES ($1, $2::jsonb) ON "
                                  "CONFLICT (id) DO UPDATE SET doc = EXCLUDED.doc",
                                  2, nullptr, values, nullptr, nullptr, 0);
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  PQclear(result);
  if (ok) pooled->succeeded();
  return ok;
}

void print_waits(std::vector<double> all) {
  std::sort(all.begin(), all.end());
  double sum = 0;
  for (double w : all) sum += w;
  // Nearest rank, as floor(q·n) clamped to the last element; with 10,000 waits, p99 is index
  // 9,900.
  auto at = [&](double q) { return all[std::min(all.size() - 1, std::size_t(q * all.size()))]; };
  std::printf("pool wait per statement: mean %.1f us, p50 %.1f us, p99 %.1f us, max %.1f us\n",
              sum / all.size(), at(0.5), at(0.99), all.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CONNECTION_STRING [N]\n", argv[0]);
    return 2;
  }
  // Pool size from the second argument, 4 by default; strtoul gives 0 for text that is not a
  // number.
  const std::size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4;
  db::Database database(argv[1], "bench_" + std::to_string(::getpid()), n);
  // Statements run only after the migration has succeeded.
  velmora::Status migrated = db::migration_outcome(database);
  if (!migrated) {
    std::fprintf(stderr, "%s\n", migrated.error().c_str());
    return 1;
  }

  Clock::time_point start = Clock::now();
  if (!spread(kProviders, [&](int, int i) {
        return static_cast<bool>(
            db::upsert_provider_db(database, "p" + std::to_string(i), provider_doc(i)));
      })) {
    std::fprintf(stderr, "an upsert failed\n");
    return 1;
  }
  double took = seconds_since(start);
  std::printf(
      "upsert_provider_db: %d statements from %d threads, N=%zu: %.3f s, %.0f statements/s\n",
      kProviders, kThreads, n, took, kProviders / took);

  std::vector<std::vector<double>> waits(kThreads);
  start = Clock::now();
  // Same ids as the first pass, so each statement here takes the ON CONFLICT update path.
  if (!spread(kProviders, [&](int t, int i) { return timed_upsert(database, i, waits[t]); })) {
    std::fprintf(stderr, "a timed upsert failed\n");
    return 1;
  }
  took = seconds_since(start);
  std::printf("upsert with timed acquire: %.0f statements/s; ", kProviders / took);
  std::vector<double> all;
  for (auto& w : waits) all.insert(all.end(), w.begin(), w.end());
  print_waits(all);

  // 8 threads × 5 = 40 lists, each reading all 10,000 rows, so `rows` should end at 400,000.
  const int lists = kThreads * kListsPerThread;
  std::atomic<std::size_t> rows{0};
  start = Clock::now();
  if (!spread(lists, [&](int, int) {
        velmora::Result<std::vector<Json>> listed = db::list_providers_db(database);
        if (listed) rows += listed->size();
        return static_cast<bool>(listed);
      })) {
    std::fprintf(stderr, "a list failed\n");
    return 1;
  }
  took = seconds_since(start);
  std::printf(
      "list_providers_db: %d lists of %d rows from %d threads: %.3f s, %.1f statements/s, %.0f "
      "rows/s\n",
      lists, kProviders, kThreads, took, lists / took, rows / took);

  // Leave nothing behind.
  velmora::Result<db::PooledConnection> pooled = db::acquire_connection(database);
  if (pooled) {
    // Drops the database's own schema with CASCADE so its tables go too; the result is cleared
    // without being checked.
    PGresult* dropped =
        PQexec(pooled->get(), ("DROP SCHEMA \"" + database.schema() + "\" CASCADE").c_str());
    PQclear(dropped);
  }
  return 0;
}
