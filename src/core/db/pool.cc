// The connection pool: at most N connections in use, a stack of idle ones reused last in,
// first out, and callers that wait a bounded time for a free slot.
#include <poll.h>
#include "core/db/libpq.h"

#include "core/db/database.h"

namespace velmora::core::db {
namespace {

std::string wait_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
  return std::to_string(wait.count()) + " ms";
}

// A healthy idle connection has nothing to read: the pool's connections subscribe to
// nothing, so input waiting on one means the server closed it or reported an error.
bool still_open(PGconn* connection) {
  if (libpq().PQstatus(connection) != CONNECTION_OK ||
      libpq().PQtransactionStatus(connection) != PQTRANS_IDLE) {
    return false;
  }
  pollfd watch{libpq().PQsocket(connection), POLLIN, 0};
  return watch.fd >= 0 && ::poll(&watch, 1, 0) == 0;
}

}  // namespace

// The connection returned last, if one is idle.
Connection take_idle(Database& database) {
  MutexLock lock(database.idle_mutex_);
  if (database.idle_.empty()) return nullptr;
  Connection top = std::move(database.idle_.back());
  database.idle_.pop_back();
  return top;
}

Result<PooledConnection> acquire_connection(Database& database) {
  {
    MutexLock lock(database.use_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + database.busy_wait();
    while (database.in_use_ >= database.max_connections()) {
      if (!database.slot_freed_.wait_until(lock, deadline)) break;
    }
    if (database.in_use_ >= database.max_connections()) {
      return fail("the database is busy: " + std::to_string(database.max_connections()) +
                  " connections are in use and none was freed within " +
                  wait_text(database.busy_wait()));
    }
    ++database.in_use_;
  }
  Connection idle = take_idle(database);
  if (idle && still_open(idle.get())) return PooledConnection(database, std::move(idle));
  idle.reset();
  Result<Connection> fresh = open_store_connection(database);
  if (!fresh) {
    release_connection(database);
    return fail(std::move(fresh).error());
  }
  return PooledConnection(database, std::move(fresh).value());
}

void release_connection(Database& database) {
  {
    MutexLock lock(database.use_mutex_);
    --database.in_use_;
  }
  database.slot_freed_.notify_one();
}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : database_(other.database_),
      connection_(std::move(other.connection_)),
      succeeded_(other.succeeded_) {
  other.database_ = nullptr;
}

PooledConnection::~PooledConnection() {
  if (database_ == nullptr) return;
  PGconn* raw = connection_.get();
  const bool reusable = succeeded_ && raw != nullptr && libpq().PQstatus(raw) == CONNECTION_OK &&
                        libpq().PQtransactionStatus(raw) == PQTRANS_IDLE;
  if (reusable) {
    MutexLock lock(database_->idle_mutex_);
    if (database_->idle_.size() < database_->max_connections()) {
      database_->idle_.push_back(std::move(connection_));
    }
  }
  connection_.reset();  // closes it unless it went back to the idle stack
  release_connection(*database_);
}

}  // namespace velmora::core::db
