#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "base/strings.h"
#include "dbx/db.h"
#include "support/break_connection.h"
#include "support/db_backend.h"
#include "support/pg_test_db.h"
#include "support/small_tmpfs.h"
#include "support/test_env.h"

namespace kovrin::dbx {
namespace {

TEST(Normalize, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "postgres"},        {" PostgreSQL ", "postgres"}, {"pg", "postgres"}, {"postgres", "postgres"},
      {"SQLite3", "sqlite"},   {"sqlite", "sqlite"},         {" MySQL ", "mysql"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Normalize(in), want) << Quote(in);
}

TEST(SQLiteDSN, AddsSettingsUnlessTheTextHasAQuery) {
  EXPECT_EQ(SQLiteDSN(""),
            "gateway.db?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)&_pragma=foreign_keys(on)");
  EXPECT_EQ(SQLiteDSN("/var/lib/k/g.db"),
            "/var/lib/k/g.db?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)&_pragma=foreign_keys(on)");
  EXPECT_EQ(SQLiteDSN("g.db?_pragma=busy_timeout(100)"), "g.db?_pragma=busy_timeout(100)");
}

TEST(Open, RefusesOtherDriversQuotingTheName) {
  auto db = Open(" MySQL ", "x");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), R"(dbx: unsupported database driver " MySQL " (use "postgres" or "sqlite"))");
  EXPECT_EQ(db.error().Kind(), base::ErrorKind::kInvalid);
}

TEST(QuoteConnValue, EscapesQuotesAndBackslashes) {
  EXPECT_EQ(QuoteConnValue(""), "''");
  EXPECT_EQ(QuoteConnValue("plain"), "'plain'");
  EXPECT_EQ(QuoteConnValue(R"(a b' dbname='x\)"), R"('a b\' dbname=\'x\\')");
}

TEST(Open, MalformedConninfoDoesNotEchoIt) {
  auto db = Open("postgres", "host=x password='s3cret");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message().find("s3cret"), std::string::npos);
  EXPECT_EQ(db.error().Kind(), base::ErrorKind::kInvalid);
}

// Several hosts always ask for a server that takes writes; one host is left
// as it is.
TEST(PostgresConnText, SeveralHostsAskForAServerThatTakesWrites) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"host=db port=5432 user=gw password=s3cret", "host=db port=5432 user=gw password=s3cret"},
      {"postgresql://gw@db/kovrin", "postgresql://gw@db/kovrin"},
      {"host=a,b port=5432,5433 user=gw password='s 3'",
       "user='gw' password='s 3' host='a,b' port='5432,5433' target_session_attrs=read-write"},
      {"postgresql://gw:pw@a:5432,b:5433/kovrin?sslmode=disable",
       "user='gw' password='pw' dbname='kovrin' host='a,b' port='5432,5433' sslmode='disable' "
       "target_session_attrs=read-write"},
      {"hostaddr=127.0.0.1,127.0.0.2 port=5432",
       "hostaddr='127.0.0.1,127.0.0.2' port='5432' target_session_attrs=read-write"},
      {"host=a,b target_session_attrs=read-write", "host=a,b target_session_attrs=read-write"},
      {"host=a,b target_session_attrs=primary", "host=a,b target_session_attrs=primary"},
      {"host=a,b password=s3cret target_session_attrs=any", ""},
      {"host=a,b password=s3cret target_session_attrs=prefer-standby", ""},
  };
  for (const Case& c : cases) {
    auto got = PostgresConnText(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Kind(), base::ErrorKind::kInvalid);
      EXPECT_EQ(got.error().message().find("s3cret"), std::string::npos);
      EXPECT_NE(got.error().message().find("use read-write"), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_FALSE(Open("postgres", "host=a,b target_session_attrs=standby"));
}

// A server that takes every connection and closes it at once, counting them:
// to libpq, a server that cannot be reached.
class RefusingServer {
 public:
  RefusingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 512) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        ::close(c);
      }
    });
  }
  ~RefusingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// While the server cannot be reached, calls are answered at once with the
// failure and the pool tries again one at a time, after pauses that double;
// once a pause has passed a call tries again.
TEST(PostgresPoolDown, CallsFailAtOnceAndTheServerIsTriedOneAtATime) {
  RefusingServer server;
  auto db = Open("postgres", StrCat("host=127.0.0.1 port=", server.port(),
                                    " user=gw dbname=gw sslmode=disable gssencmode=disable connect_timeout=2"));
  ASSERT_TRUE(db) << db.error().message();
  std::atomic<int> calls{0}, other{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        auto n = (*db)->Exec("SELECT 1");
        ++calls;
        if (n || KindOf(n.error()) != ErrorKind::kConnection) ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(other.load(), 0) << "every call failed as a connection failure";
  EXPECT_GT(calls.load(), 200) << "calls were answered without waiting for a connection each";
  // The first callers may all try at once; after that, a handful of tries
  // in the second (pauses of 50, 100, 200, 400 ms).
  const int tried = server.accepted();
  EXPECT_LE(tried, 8 + 8) << "of " << calls.load() << " calls";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE((*db)->Exec("SELECT 1"));
  EXPECT_GT(server.accepted(), tried) << "tried again once the pause had passed";
}

// ---- SQLite specifics

class SQLiteTest : public ::testing::Test {
 protected:
  std::unique_ptr<DB> OpenFile(const std::string& dsn) {
    auto db = Open("sqlite", dsn);
    EXPECT_TRUE(db) << db.error().message();
    return std::move(*db);
  }
  static std::string Pragma(DB& db, std::string_view name) {
    auto row = db.QueryRow(StrCat("PRAGMA ", name));
    EXPECT_TRUE(row && row->has_value());
    return (*row)->As<std::string>(0).value();
  }
  testing::TempDir dir_;
};

TEST_F(SQLiteTest, SettingsHoldEvenWhenThePathHoldsAQuestionMark) {
  // Such a path comes back from SQLiteDSN unchanged, without the settings.
  for (const std::string& path : {dir_.Sub("plain.db"), dir_.Sub("what?.db"), dir_.Sub("a?b=c.db")}) {
    auto db = OpenFile(SQLiteDSN(path));
    ASSERT_TRUE(db->Ping()) << path;
    EXPECT_EQ(Pragma(*db, "journal_mode"), "wal") << path;
    EXPECT_EQ(Pragma(*db, "foreign_keys"), "1") << path;
    EXPECT_EQ(Pragma(*db, "busy_timeout"), "5000") << path;
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
  }
}

// A transaction far larger than the usual ones (or a checkpoint held back,
// as on a full disk) grows the write-ahead log; once it has been
// checkpointed the next write starts the log again and cuts it back, so a
// small volume gets its space back.
TEST_F(SQLiteTest, TheWriteAheadLogShrinksBackAfterALargeTransaction) {
  const std::string path = dir_.Sub("wal.db");
  auto db = OpenFile(SQLiteDSN(path));
  ASSERT_TRUE(db->ExecScript("CREATE TABLE wal_t (k INTEGER PRIMARY KEY, v BLOB)"));
  ASSERT_TRUE(db->WithTx([](Tx& tx) -> Status {
    for (int i = 0; i < 60; ++i) {
      auto n = tx.Exec("INSERT INTO wal_t (v) VALUES (zeroblob(100000))");
      if (!n) return n.error();
    }
    return Ok();
  }));
  const std::string wal = path + "-wal";
  EXPECT_GT(std::filesystem::file_size(wal), uintmax_t{4} << 20) << "the transaction went through the log";
  ASSERT_TRUE(db->Exec("INSERT INTO wal_t (v) VALUES (zeroblob(10))"));
  ASSERT_TRUE(db->Exec("INSERT INTO wal_t (v) VALUES (zeroblob(10))"));
  EXPECT_LE(std::filesystem::file_size(wal), uintmax_t{1} << 20);
  EXPECT_EQ(Pragma(*db, "journal_size_limit"), "1048576");
}

TEST_F(SQLiteTest, PragmasOfTheTextOverrideAndBadOnesAreRefused) {
  auto db = OpenFile(dir_.Sub("o.db") + "?_pragma=busy_timeout(250)");
  ASSERT_TRUE(db->Ping());
  EXPECT_EQ(Pragma(*db, "busy_timeout"), "250");
  EXPECT_EQ(Pragma(*db, "journal_mode"), "wal");

  for (std::string bad : {"?_pragma=busy_timeout(1);DROP", "?_pragma=x", "?_pragma=a(b c)"}) {
    EXPECT_FALSE(Open("sqlite", dir_.Sub("b.db") + bad)) << bad;
  }
}

TEST_F(SQLiteTest, ParametersBindByNameNotByPosition) {
  auto db = OpenFile(SQLiteDSN(dir_.Sub("p.db")));
  // SQLite numbers $2 first here, as it appears first.
  auto row = db->QueryRow("SELECT CASE WHEN $2 = 1 THEN 'two' END, $1", {"first", 1});
  ASSERT_TRUE(row && row->has_value()) << (row ? "" : row.error().message());
  EXPECT_EQ((*row)->As<std::string>(0).value(), "two");
  EXPECT_EQ((*row)->As<std::string>(1).value(), "first");
}

TEST_F(SQLiteTest, OneStatementPerCall) {
  auto db = OpenFile(SQLiteDSN(dir_.Sub("m.db")));
  ASSERT_TRUE(db->ExecScript("CREATE TABLE t (a INTEGER); CREATE TABLE u (b INTEGER);"));
  EXPECT_FALSE(db->Exec("INSERT INTO t VALUES (1); DROP TABLE u"));
  EXPECT_TRUE(db->Exec("INSERT INTO t VALUES (1); -- trailing comment"));
  EXPECT_TRUE(db->Query("SELECT b FROM u"));
}

TEST_F(SQLiteTest, TwoHandlesOnOneFileSeeEachOther) {
  const std::string dsn = SQLiteDSN(dir_.Sub("shared.db"));
  auto a = OpenFile(dsn);
  auto b = OpenFile(dsn);
  ASSERT_TRUE(a->ExecScript("CREATE TABLE t (v INTEGER)"));
  ASSERT_TRUE(b->Exec("INSERT INTO t VALUES ($1)", {7}));
  auto row = a->QueryRow("SELECT v FROM t");
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->As<int64_t>(0).value(), 7);
}

// A handle that waits out its busy time-out behind another handle's write
// transaction says so in the error's kind, so callers know nothing was done
// and may try again.
// A full disk: a savepoint whose statement SQLite could not write, or whose
// whole transaction SQLite rolled back itself, never leaves a transaction
// that commits what it did not say; once the space is back, writes go on.
TEST_F(SQLiteTest, AFullDiskInASavepointNeverCommitsHalf) {
  KOVRIN_REQUIRE_TMPFS(fs, 2 << 20);
  auto db = OpenFile(SQLiteDSN(fs->Sub("full.db")));
  ASSERT_TRUE(db->ExecScript("CREATE TABLE full_t (k TEXT PRIMARY KEY, v BLOB)"));
  ASSERT_TRUE(db->Exec("INSERT INTO full_t (k, v) VALUES ('before', zeroblob(10))"));
  ASSERT_TRUE(fs->Fill());
  for (const int64_t size : {int64_t{4} << 20, int64_t{64} << 10}) {
    SCOPED_TRACE(size);
    bool first_stood = false, second_stood = false;
    Status st = db->WithTx([&](Tx& tx) -> Status {
      first_stood = second_stood = false;
      auto small = tx.InSavepoint([&](Executor& x) -> Status {
        auto n = x.Exec("INSERT INTO full_t (k, v) VALUES ('small', zeroblob(10))");
        return n ? Ok() : Status(n.error());
      });
      if (!small) return small.error();
      first_stood = bool(*small);
      auto big = tx.InSavepoint([&](Executor& x) -> Status {
        auto n = x.Exec("INSERT INTO full_t (k, v) VALUES ('big', zeroblob($1))", {size});
        return n ? Ok() : Status(n.error());
      });
      if (!big) return big.error();
      second_stood = bool(*big);
      return Ok();
    });
    fs->Free();
    auto rows = db->Query("SELECT k FROM full_t ORDER BY k");
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::string> keys;
    for (const Row& r : *rows) keys.push_back(r.As<std::string>(0).value());
    std::vector<std::string> want = {"before"};
    if (st && second_stood) want.insert(want.begin(), "big");
    if (st && first_stood) want.push_back("small");
    EXPECT_EQ(keys, want) << (st ? "committed" : st.error().message());
    EXPECT_FALSE(st && second_stood) << "the disk was full";
    ASSERT_TRUE(db->Exec("DELETE FROM full_t WHERE k <> 'before'"));
    ASSERT_TRUE(fs->Fill());
  }
  fs->Free();
  EXPECT_TRUE(db->Exec("INSERT INTO full_t (k, v) VALUES ('after', zeroblob(10))"));
}

TEST_F(SQLiteTest, LockHeldPastTheBusyTimeOutIsBusy) {
  const std::string path = dir_.Sub("busy.db");
  auto holder = OpenFile(SQLiteDSN(path));
  auto waiter = OpenFile(path + "?_pragma=busy_timeout(50)");
  ASSERT_TRUE(holder->ExecScript("CREATE TABLE t (v INTEGER)"));
  Status inside = holder->WithTx([&](Tx& tx) -> Status {
    if (auto n = tx.Exec("INSERT INTO t VALUES (1)"); !n) return n.error();
    auto blocked = waiter->Exec("INSERT INTO t VALUES (2)");
    EXPECT_FALSE(blocked);
    if (!blocked) {
      EXPECT_EQ(KindOf(blocked.error()), ErrorKind::kBusy) << blocked.error().message();
    }
    auto in_tx = waiter->WithTx([](Tx& t) -> Status {
      if (auto n = t.Exec("INSERT INTO t VALUES (3)"); !n) return n.error();
      return Ok();
    });
    EXPECT_FALSE(in_tx);
    if (!in_tx) {
      EXPECT_EQ(KindOf(in_tx.error()), ErrorKind::kBusy) << in_tx.error().message();
    }
    return Ok();
  });
  ASSERT_TRUE(inside);
  auto row = waiter->QueryRow("SELECT count(*) FROM t");
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->As<int64_t>(0).value(), 1);
}

// ---- one contract for both databases

using testing::Backend;

class DBContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kSQLite) {
      auto db = Open("sqlite", SQLiteDSN(dir_.Sub("c.db")));
      ASSERT_TRUE(db);
      db_ = std::move(*db);
      return;
    }
    KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_PG", server);
    auto pg = testing::TestPostgresDatabase::Create(server);
    ASSERT_TRUE(pg) << pg.error().message();
    pg_ = std::move(*pg);
    db_ = Connect();
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
    db_.reset();
    pg_.reset();
  }
  std::unique_ptr<DB> Connect(const PoolOptions& opts = {}) {
    auto db = Open("postgres", pg_->conninfo(), opts);
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }
  std::string BlobType() const { return GetParam() == Backend::kSQLite ? "BLOB" : "BYTEA"; }

  testing::TempDir dir_;
  std::unique_ptr<testing::TestPostgresDatabase> pg_;
  std::unique_ptr<DB> db_;
};

TEST_P(DBContract, ValuesKeepTheirTypes) {
  ASSERT_TRUE(db_->Ping());
  ASSERT_TRUE(db_->ExecScript(
      "CREATE TABLE v (id TEXT PRIMARY KEY, n INTEGER, big BIGINT, d DOUBLE PRECISION, t TEXT, b BYTEA, "
      "o BYTEA)"));
  const Bytes digits = base::ToBytes("0123");  // BYTEA has numeric affinity in SQLite
  const Bytes binary = {0x00, 0xff, 0x10, 0x00};
  auto n = db_->Exec("INSERT INTO v (id, n, big, d, t, b, o) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                     {"a", true, int64_t{1} << 53, 2.5, "héllo 'x'", digits, Bytes{}});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(db_->Exec("INSERT INTO v (id, n, big, d, t, b, o) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                        {"b", 0, nullptr, nullptr, std::optional<std::string>(), binary, nullptr}));

  auto rows = db_->Query("SELECT id, n, big, d, t, b, o FROM v ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->Columns()[5], "b");
  const Row& a = (*rows)[0];
  std::string id, t;
  bool flag = false;
  int64_t big = 0;
  double d = 0;
  Bytes b, o;
  ASSERT_TRUE(a.Scan(id, flag, big, d, t, b, o));
  EXPECT_TRUE(flag);
  EXPECT_EQ(big, int64_t{1} << 53);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(t, "héllo 'x'");
  EXPECT_EQ(b, digits);
  EXPECT_TRUE(o.empty());
  EXPECT_FALSE(a.IsNull(6)) << "empty bytes stay a value";

  const Row& r2 = (*rows)[1];
  EXPECT_TRUE(r2.IsNull(2));
  EXPECT_TRUE(r2.IsNull(4));
  EXPECT_EQ(r2.As<Bytes>(5).value(), binary);
  EXPECT_FALSE(r2.As<std::string>(4)) << "NULL is no text";
  EXPECT_EQ(r2.As<std::optional<std::string>>(4).value(), std::nullopt);
  EXPECT_EQ(r2.As<Bytes>(6).value(), Bytes{}) << "NULL bytes read as empty";
}

TEST_P(DBContract, UpsertRowsAffectedAndExists) {
  ASSERT_TRUE(db_->ExecScript("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT NOT NULL, flag INTEGER NOT NULL DEFAULT 0)"));
  const std::string upsert = "INSERT INTO kv (k, v) VALUES ($1, $2) ON CONFLICT (k) DO UPDATE SET v = excluded.v";
  ASSERT_TRUE(db_->Exec(upsert, {"a", "1"}));
  ASSERT_TRUE(db_->Exec(upsert, {"a", "2"}));
  ASSERT_TRUE(db_->Exec(upsert, {"b", "3"}));
  EXPECT_EQ(db_->Exec("UPDATE kv SET flag = $1 WHERE k <> $2", {1, "zzz"}).value(), 2);
  EXPECT_EQ(db_->Exec("DELETE FROM kv WHERE k = $1", {"nope"}).value(), 0);
  auto row = db_->QueryRow("SELECT v FROM kv WHERE k = $1", {"a"});
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->As<std::string>(0).value(), "2");
  EXPECT_FALSE(db_->QueryRow("SELECT v FROM kv WHERE k = $1", {"none"}).value().has_value());
  auto exists = db_->QueryRow("SELECT EXISTS(SELECT 1 FROM kv WHERE flag = 1)");
  ASSERT_TRUE(exists && exists->has_value());
  EXPECT_TRUE((*exists)->As<bool>(0).value());
  auto cast = db_->QueryRow("SELECT CASE WHEN CAST($1 AS INTEGER) = 1 THEN 'one' ELSE 'other' END", {1});
  ASSERT_TRUE(cast && cast->has_value()) << (cast ? "" : cast.error().message());
  EXPECT_EQ((*cast)->As<std::string>(0).value(), "one");
}

TEST_P(DBContract, ColumnMigrationCanSeeColumns) {
  ASSERT_TRUE(db_->ExecScript("CREATE TABLE m (id TEXT PRIMARY KEY)"));
  auto has_column = [&](std::string_view col) {
    if (db_->Dialect() == Dialect::kSQLite) {
      auto rows = db_->Query("PRAGMA table_info(m)");
      EXPECT_TRUE(rows);
      for (const Row& r : *rows) {
        if (r.As<std::string>(1).value() == col) return true;
      }
      return false;
    }
    auto row = db_->QueryRow(
        "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = current_schema() AND "
        "table_name = $1 AND column_name = $2",
        {"m", col});
    EXPECT_TRUE(row && row->has_value());
    return (*row)->As<int64_t>(0).value() == 1;
  };
  EXPECT_FALSE(has_column("extra"));
  ASSERT_TRUE(db_->Exec("ALTER TABLE m ADD COLUMN extra BYTEA"));
  EXPECT_TRUE(has_column("extra"));
  EXPECT_TRUE(has_column("id"));
}

TEST_P(DBContract, ErrorsAreTypedAndArgumentsChecked) {
  ASSERT_TRUE(db_->ExecScript("CREATE TABLE u (k TEXT PRIMARY KEY, n INTEGER NOT NULL)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO u (k, n) VALUES ($1, $2)", {"a", 1}));
  auto dup = db_->Exec("INSERT INTO u (k, n) VALUES ($1, $2)", {"a", 2});
  ASSERT_FALSE(dup);
  EXPECT_EQ(KindOf(dup.error()), ErrorKind::kUniqueViolation) << dup.error().message();
  auto null = db_->Exec("INSERT INTO u (k, n) VALUES ($1, $2)", {"b", nullptr});
  ASSERT_FALSE(null);
  EXPECT_EQ(KindOf(null.error()), ErrorKind::kConstraint) << null.error().message();

  const Result<int64_t> refused[] = {
      dup,
      null,
      db_->Exec("INSERT INTO u (k, n) VALUES ($1, $2)", {"c"}),        // missing argument
      db_->Exec("INSERT INTO u (k, n) VALUES ($1, $2)", {"c", 1, 2}),  // extra argument
      db_->Exec("INSERT INTO u (k, n) VALUES ($1, $2)", {std::string("n\0ul", 4), 1}),
      db_->Exec("INSERT INTO u (k, n) VALUES ($1, $2)", {std::string("\xff\xfe"), 1}),
  };
  for (const auto& r : refused) {
    ASSERT_FALSE(r);
    // Whatever the database says, to the caller a failed statement is a
    // failed store write; the finer class stays in KindOf.
    EXPECT_EQ(r.error().Wrap("save signer").Kind(), base::ErrorKind::kInternal) << r.error().message();
  }
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM u").value()->As<int64_t>(0).value(), 1);
}

TEST_P(DBContract, CloseIsIdempotentAndLaterCallsFail) {
  ASSERT_TRUE(db_->Ping());
  ASSERT_TRUE(db_->Close());
  ASSERT_TRUE(db_->Close());
  auto r = db_->Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed()));
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kInternal);
  EXPECT_TRUE(db_->Query("SELECT 1").ok() == false);
  EXPECT_FALSE(db_->Ping());
}

// Several threads on one handle: SQLite serialises them, PostgreSQL gives
// each its own connection.
TEST_P(DBContract, ConcurrentCallsOnOneHandle) {
  ASSERT_TRUE(db_->ExecScript("CREATE TABLE c (k TEXT PRIMARY KEY, n INTEGER NOT NULL)"));
  std::unique_ptr<DB> small;
  DB* db = db_.get();
  if (GetParam() == Backend::kPostgres) {
    small = Connect({.MaxOpenConns = 3, .MaxIdleConns = 2});
    db = small.get();
  }
  constexpr int kThreads = 6, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!db->Exec("INSERT INTO c (k, n) VALUES ($1, $2)", {StrCat(t, "-", i), i})) ++failures;
        auto row = db->QueryRow("SELECT n FROM c WHERE k = $1", {StrCat(t, "-", i)});
        if (!row || !row->has_value() || (*row)->As<int64_t>(0).value() != i) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM c").value()->As<int64_t>(0).value(), kThreads * kEach);
}

TEST_P(DBContract, TransactionsCommitWholeOrNotAtAll) {
  ASSERT_TRUE(db_->ExecScript("CREATE TABLE tx (k TEXT PRIMARY KEY)"));
  auto count = [&] { return db_->QueryRow("SELECT COUNT(*) FROM tx").value()->As<int64_t>(0).value(); };
  auto insert = [](Tx& tx, const char* k) -> Status {
    auto n = tx.Exec("INSERT INTO tx (k) VALUES ($1)", {k});
    if (!n) return n.error();
    return Ok();
  };

  EXPECT_TRUE(db_->WithTx([&](Tx& tx) -> Status {
    if (auto st = insert(tx, "a"); !st) return st;
    auto seen = tx.QueryRow("SELECT COUNT(*) FROM tx");  // its own writes are visible inside
    EXPECT_EQ((*seen)->As<int64_t>(0).value(), 1);
    return insert(tx, "b");
  }));
  EXPECT_EQ(count(), 2);

  const Status refused = db_->WithTx([&](Tx& tx) -> Status {
    if (auto st = insert(tx, "c"); !st) return st;
    return Error("changed my mind");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "changed my mind");
  EXPECT_EQ(count(), 2);

  // A statement that failed takes the transaction with it, even when the
  // callback carries on.
  const Status aborted = db_->WithTx([&](Tx& tx) -> Status {
    (void)insert(tx, "d");
    (void)insert(tx, "a");  // duplicate key
    return Ok();
  });
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().message(), "dbx: commit: transaction aborted by a failed statement");
  EXPECT_EQ(count(), 2);

  // The connection comes back usable after each of them.
  EXPECT_TRUE(db_->Exec("INSERT INTO tx (k) VALUES ($1)", {"e"}));
  EXPECT_EQ(count(), 3);
}

// Each statement in a savepoint of its own: the one that fails is undone
// alone, those before it stand, those after it are not run, and the
// transaction goes on and commits.
TEST_P(DBContract, ExecEachUndoesTheFailedStatementAlone) {
  ASSERT_TRUE(db_->ExecScript("CREATE TABLE each_t (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO each_t (k) VALUES ($1)", {"a"}));
  constexpr std::string_view kInsert = "INSERT INTO each_t (k) VALUES ($1)";
  struct Case {
    std::vector<std::string> keys;
    size_t done;
    std::string failure;  // a part of the failure's text, empty for none
  };
  const Case cases[] = {
      {{"b", "c"}, 2, ""},
      {{"d", "a", "e"}, 1, ""},               // duplicate key: d stands, e is not run
      {{"e", "\xff\xfe", "f"}, 1, "invalid UTF-8"},  // refused before it reaches the database
      {{"a"}, 0, ""},
      {{}, 0, ""},
  };
  const Status st = db_->WithTx([&](Tx& tx) -> Status {
    for (const Case& c : cases) {
      std::vector<Arg> args(c.keys.begin(), c.keys.end());
      std::vector<Statement> statements;
      for (const Arg& a : args) statements.push_back({kInsert, std::span<const Arg>(&a, 1)});
      auto ran = tx.ExecEach(statements);
      if (!ran) return ran.error();
      EXPECT_EQ(ran->done, c.done) << c.keys.size();
      EXPECT_EQ(ran->failed.has_value(), c.done < c.keys.size());
      if (ran->failed && !c.failure.empty()) {
        EXPECT_NE(ran->failed->message().find(c.failure), std::string::npos) << ran->failed->message();
      }
      if (ran->failed && c.failure.empty()) {
        EXPECT_EQ(KindOf(*ran->failed), ErrorKind::kUniqueViolation) << ran->failed->message();
      }
    }
    // The transaction is sound after them: a plain statement still runs.
    auto n = tx.Exec(kInsert, {"g"});
    if (!n) return n.error();
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  auto rows = db_->Query("SELECT k FROM each_t ORDER BY k");
  ASSERT_TRUE(rows);
  std::vector<std::string> keys;
  for (const Row& r : *rows) keys.push_back(r.As<std::string>(0).value());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "e", "g"}));
}

// A callback in a savepoint: what a failed one did is undone alone, a
// statement that failed inside fails it even when it went on, and the
// transaction goes on and commits what the others did.
TEST_P(DBContract, InSavepointUndoesAFailedCallbackAlone) {
  ASSERT_TRUE(db_->ExecScript("CREATE TABLE sp_t (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO sp_t (k) VALUES ($1)", {"a"}));
  constexpr std::string_view kInsert = "INSERT INTO sp_t (k) VALUES ($1)";
  struct Case {
    std::string what;
    std::function<Status(Executor&)> fn;
    std::string inner;  // a part of the callback's failure, empty when it stands
    ErrorKind kind = ErrorKind::kOther;
  };
  const std::vector<Case> cases = {
      {"writes that succeed stand", [&](Executor& x) -> Status {
         if (auto n = x.Exec(kInsert, {"b"}); !n) return n.error();
         return x.Exec(kInsert, {"c"}) ? Ok() : Status(Error("insert c"));
       }, ""},
      {"a refusal after a write undoes the write", [&](Executor& x) -> Status {
         if (auto n = x.Exec(kInsert, {"d"}); !n) return n.error();
         return Error("refused by the caller");
       }, "refused by the caller"},
      {"a failed statement returned keeps its kind", [&](Executor& x) -> Status {
         if (auto n = x.Exec(kInsert, {"e"}); !n) return n.error();
         auto dup = x.Exec(kInsert, {"a"});
         return dup ? Ok() : Status(dup.error());
       }, "", ErrorKind::kUniqueViolation},
      {"a failed statement ignored still fails the callback", [&](Executor& x) -> Status {
         (void)x.Exec(kInsert, {"a"});
         return Ok();
       }, "dbx: savepoint: a statement failed inside"},
  };
  const Status st = db_->WithTx([&](Tx& tx) -> Status {
    for (const Case& c : cases) {
      auto r = tx.InSavepoint(c.fn);
      if (!r) return r.error();
      const bool stands = c.inner.empty() && c.kind == ErrorKind::kOther;
      EXPECT_EQ(bool(*r), stands) << c.what;
      if (!*r && !c.inner.empty()) {
        EXPECT_NE(r->error().message().find(c.inner), std::string::npos) << c.what << ": " << r->error().message();
      }
      if (!*r && c.kind != ErrorKind::kOther) {
        EXPECT_EQ(KindOf(r->error()), c.kind) << c.what;
      }
    }
    // The transaction is sound after them.
    auto n = tx.Exec(kInsert, {"z"});
    if (!n) return n.error();
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  auto rows = db_->Query("SELECT k FROM sp_t ORDER BY k");
  ASSERT_TRUE(rows);
  std::vector<std::string> keys;
  for (const Row& r : *rows) keys.push_back(r.As<std::string>(0).value());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "z"}));
}

// ExecEach asked to commit: when every statement ran through, PostgreSQL
// commits with them and the transaction is over (later statements refused,
// the body not run again); after a failure it goes on and commits at the end.
TEST_P(DBContract, ExecEachThenCommit) {
  ASSERT_TRUE(db_->ExecScript("CREATE TABLE ec (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO ec (k) VALUES ($1)", {"a"}));
  const bool pg = GetParam() == Backend::kPostgres;
  auto keys = [&] {
    std::vector<std::string> out;
    const Rows rows = db_->Query("SELECT k FROM ec ORDER BY k").value();
    for (const Row& r : rows) out.push_back(r.As<std::string>(0).value());
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    bool committed;  // on PostgreSQL
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"all ran", {"b", "c"}, true, {"a", "b", "c"}},
      {"one refused", {"d", "a", "e"}, false, {"a", "b", "c", "d", "z"}},
      {"nothing to run", {}, true, {"a", "b", "c", "d", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    const Status st = db_->WithTx([&](Tx& tx) -> Status {
      ++runs;
      std::vector<Arg> args(c.keys.begin(), c.keys.end());
      std::vector<Statement> statements;
      for (const Arg& a : args) statements.push_back({"INSERT INTO ec (k) VALUES ($1)", std::span<const Arg>(&a, 1)});
      auto ran = tx.ExecEach(statements, EachThen::kCommit);
      if (!ran) return ran.error();
      EXPECT_EQ(ran->committed, pg && c.committed);
      if (ran->committed) {
        EXPECT_FALSE(tx.Exec("INSERT INTO ec (k) VALUES ('y')")) << "a statement after the commit";
      } else if (ran->failed) {
        // The transaction goes on after the refused statement.
        if (auto more = tx.Exec("INSERT INTO ec (k) VALUES ('z')"); !more) return more.error();
      }
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(keys(), c.after);
  }
}

// Read, change and write back under Tx::Lock from several handles at once,
// as gateways sharing the database would: no update is lost. Every other
// transaction takes the lock and reads in one call (LockAndQueryRow), whose
// read must see what the lock's last holder committed.
TEST_P(DBContract, TransactionLockSerialisesWriters) {
  ASSERT_TRUE(db_->ExecScript("CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL); "
                              "INSERT INTO counter (id, n) VALUES (1, 0)"));
  constexpr int kWriters = 3, kEach = 40;
  std::vector<std::unique_ptr<DB>> handles;
  for (int i = 0; i < kWriters; ++i) {
    handles.push_back(GetParam() == Backend::kSQLite ? std::move(*Open("sqlite", SQLiteDSN(dir_.Sub("c.db"))))
                                                     : Connect());
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const Status st = handles[w]->WithTx([&](Tx& tx) -> Status {
          Result<std::optional<Row>> row = std::optional<Row>();
          if (i % 2 == 0) {
            if (auto l = tx.Lock(77); !l) return l;
            row = tx.QueryRow("SELECT n FROM counter WHERE id = 1");
          } else {
            const std::vector<Arg> id = {1};
            row = tx.LockAndQueryRow(77, "SELECT n FROM counter WHERE id = $1", id);
          }
          if (!row) return row.error();
          if (!row->has_value()) return Error("no counter row");
          const int64_t n = (*row)->As<int64_t>(0).value();
          auto w2 = tx.Exec("UPDATE counter SET n = $1 WHERE id = 1", {n + 1});
          if (!w2) return w2.error();
          return Ok();
        });
        if (!st) {
          ++failures;
          ADD_FAILURE() << st.error().message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db_->QueryRow("SELECT n FROM counter").value()->As<int64_t>(0).value(), kWriters * kEach);
}

TEST_P(DBContract, SchemaLockRunsOneAtATimeAndKeepsWhatSucceeded) {
  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<DB>> handles;
  for (int i = 0; i < kThreads; ++i) {
    handles.push_back(GetParam() == Backend::kSQLite ? std::move(*Open("sqlite", SQLiteDSN(dir_.Sub("c.db"))))
                                                     : Connect());
  }
  std::atomic<int> inside{0}, most{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Status st = handles[t]->WithSchemaLock([&](Executor& x) -> Status {
        const int now = ++inside;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        if (auto created = x.ExecScript("CREATE TABLE IF NOT EXISTS s (id INTEGER PRIMARY KEY)"); !created) {
          return created;
        }
        for (const char* col : {"a", "b", "c"}) {
          if (auto added = AddColumnIfMissing(x, "s", col, "TEXT NOT NULL DEFAULT ''"); !added) return added;
        }
        --inside;
        return Ok();
      });
      if (!st) {
        ++failures;
        ADD_FAILURE() << st.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(most.load(), 1);

  // A failed statement inside leaves the others standing; the lock is given
  // back after a failure too.
  const Status st = db_->WithSchemaLock([&](Executor& x) -> Status {
    EXPECT_TRUE(x.ExecScript("CREATE TABLE s2 (id INTEGER PRIMARY KEY)"));
    EXPECT_FALSE(x.Exec("ALTER TABLE missing ADD COLUMN x TEXT"));
    EXPECT_TRUE(x.ExecScript("CREATE TABLE s3 (id INTEGER PRIMARY KEY)"));
    return Ok();
  });
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(db_->Exec("INSERT INTO s2 (id) VALUES (1)"));
  EXPECT_TRUE(db_->Exec("INSERT INTO s3 (id) VALUES (1)"));
  EXPECT_FALSE(db_->WithSchemaLock([](Executor&) -> Status { return Error("no"); }));
  EXPECT_TRUE(handles[0]->WithSchemaLock([](Executor& x) -> Status { return x.ExecScript("SELECT 1"); }));
  if (GetParam() == Backend::kPostgres) {
    auto held = db_->QueryRow("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                                "(SELECT oid FROM pg_database WHERE datname = current_database())");
    EXPECT_EQ((*held)->As<int64_t>(0).value(), 0);
  }
}

TEST_P(DBContract, AddColumnIfMissing) {
  ASSERT_TRUE(db_->ExecScript("CREATE TABLE m2 (id TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO m2 (id) VALUES ('old')"));
  for (int i = 0; i < 2; ++i) {
    const Status st = AddColumnIfMissing(*db_, "m2", "extra", "TEXT NOT NULL DEFAULT 'x'");
    EXPECT_TRUE(st) << st.error().message();
  }
  auto row = db_->QueryRow("SELECT extra FROM m2 WHERE id = 'old'");
  ASSERT_TRUE(row && row->has_value()) << (row ? "" : row.error().message());
  EXPECT_EQ((*row)->As<std::string>(0).value(), "x");
  EXPECT_FALSE(AddColumnIfMissing(*db_, "absent", "extra", "TEXT"));
  const Status bad = AddColumnIfMissing(*db_, "m2; DROP TABLE m2", "x", "TEXT");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(dbx: add column "x" to "m2; DROP TABLE m2": not a plain name)");
  EXPECT_FALSE(AddColumnIfMissing(*db_, "m2", "", "TEXT"));
  EXPECT_TRUE(db_->QueryRow("SELECT id FROM m2").value().has_value());
}

INSTANTIATE_TEST_SUITE_P(Both, DBContract, ::testing::Values(Backend::kSQLite, Backend::kPostgres),
                         testing::BackendName);

// ---- the PostgreSQL pool

class PostgresPool : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRIN_REQUIRE_SERVER("KOVRIN_TEST_PG", server);
    auto pg = testing::TestPostgresDatabase::Create(server);
    ASSERT_TRUE(pg) << pg.error().message();
    pg_ = std::move(*pg);
  }
  std::unique_ptr<DB> Connect(const PoolOptions& opts, const std::string& extra = "") {
    auto db = Open("postgres", pg_->conninfo() + extra, opts);
    EXPECT_TRUE(db) << db.error().message();
    return std::move(*db);
  }
  static int64_t BackendPID(DB& db) {
    auto row = db.QueryRow("SELECT pg_backend_pid()");
    EXPECT_TRUE(row && row->has_value());
    return (*row)->As<int64_t>(0).value();
  }
  std::unique_ptr<testing::TestPostgresDatabase> pg_;
};

using kovrin::testing::BreakOnce;

// What a lost answer leaves: a COMMIT or an autocommit statement whose answer
// was lost after it went out is in doubt (and may stand: the COMMIT did);
// a transaction whose connection broke before its COMMIT ran again whole;
// a connection that could not be made is no doubt.
TEST_F(PostgresPool, LostAnswersAreInDoubtOnlyOnceSent) {
  auto db = Connect({});
  ASSERT_TRUE(db->ExecScript("CREATE TABLE doubt_t (k TEXT PRIMARY KEY)"));
  constexpr int64_t kKey = 4711;
  // Once this lock is granted, a transaction that held it has ended.
  auto stands = [&](const std::string& k) {
    bool found = false;
    auto st = db->WithTx([&](Tx& tx) -> Status {
      if (auto l = tx.Lock(kKey); !l) return l;
      auto row = tx.QueryRow("SELECT COUNT(*) FROM doubt_t WHERE k = $1", {k});
      if (!row) return row.error();
      found = (*row)->As<int64_t>(0).value() == 1;
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().message();
    return found;
  };
  auto insert_in_tx = [&](const std::string& k) {
    return db->WithTx([&](Tx& tx) -> Status {
      if (auto l = tx.Lock(kKey); !l) return l;
      auto n = tx.Exec("INSERT INTO doubt_t (k) VALUES ($1)", {k});
      return n ? Ok() : Status(n.error());
    });
  };
  {
    BreakOnce brk("COMMIT", SendPoint::kAfter);
    Status st = insert_in_tx("committed");
    ASSERT_TRUE(brk.fired());
    ASSERT_FALSE(st);
    EXPECT_TRUE(InDoubt(st.error())) << st.error().message();
    EXPECT_EQ(KindOf(st.error()), ErrorKind::kConnection);
    EXPECT_NE(st.error().message().find("dbx: commit"), std::string::npos) << st.error().message();
    EXPECT_TRUE(stands("committed")) << "the server had the COMMIT";
  }
  {
    BreakOnce brk("COMMIT", SendPoint::kBefore);
    Status st = insert_in_tx("never");
    ASSERT_TRUE(brk.fired());
    ASSERT_FALSE(st);
    EXPECT_TRUE(InDoubt(st.error())) << "whether it went out is not known: " << st.error().message();
    EXPECT_FALSE(stands("never"));
  }
  {
    BreakOnce brk("INSERT INTO doubt_t", SendPoint::kAfter);
    Status st = insert_in_tx("again");
    ASSERT_TRUE(brk.fired());
    EXPECT_TRUE(st) << "run again on a fresh connection: " << st.error().message();
    EXPECT_TRUE(stands("again"));
  }
  {
    BreakOnce brk("INSERT INTO doubt_t", SendPoint::kAfter);
    auto n = db->Exec("INSERT INTO doubt_t (k) VALUES ($1)", {"alone"});
    ASSERT_TRUE(brk.fired());
    ASSERT_FALSE(n);
    EXPECT_TRUE(InDoubt(n.error())) << n.error().message();
    (void)stands("alone");  // either way; never sent again
    EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM doubt_t WHERE k = 'alone'").value()->As<int64_t>(0).value() <= 1,
              true);
  }
  auto nowhere = Open("postgres", "host=127.0.0.1 port=1 dbname=x connect_timeout=2", {});
  ASSERT_TRUE(nowhere);
  auto n = (*nowhere)->Exec("SELECT 1");
  ASSERT_FALSE(n);
  EXPECT_EQ(KindOf(n.error()), ErrorKind::kConnection);
  EXPECT_FALSE(InDoubt(n.error()));
  Status tx = (*nowhere)->WithTx([](Tx& t) { return t.Exec("SELECT 1") ? Ok() : Status(Error("select")); });
  ASSERT_FALSE(tx);
  EXPECT_FALSE(InDoubt(tx.error())) << tx.error().message();
}

// A statement whose answer was lost may not have run yet: here it waits in
// the server for a lock on its table (which readers do not wait for) and
// would commit once granted. The in-doubt error comes back only once the
// statement's session has ended, so that what another connection reads
// then is the outcome for good.
TEST_F(PostgresPool, ALostAnswerComesBackOnlyOnceItsSessionHasEnded) {
  // One connection, so that the statement is prepared on the one that
  // breaks before the table is locked (a preparation would wait for the
  // lock in this thread).
  auto db = Connect({.MaxOpenConns = 1, .MaxIdleConns = 1});
  ASSERT_TRUE(db->ExecScript("CREATE TABLE waiting_t (k TEXT PRIMARY KEY)"));
  auto blocker = Connect({});
  auto sessions = [&](int64_t pid) {
    return blocker->QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = $1", {pid})
        .value()
        ->As<int64_t>(0)
        .value();
  };
  const std::vector<std::pair<std::string, std::function<Status()>>> cases = {
      {"a statement",
       [&]() -> Status {
         auto n = db->Exec("INSERT INTO waiting_t (k) VALUES ($1)", {"exec"});
         return n ? Ok() : Status(n.error());
       }},
      {"a script", [&] { return db->ExecScript("INSERT INTO waiting_t (k) VALUES ('script')"); }},
  };
  ASSERT_TRUE(db->Exec("INSERT INTO waiting_t (k) VALUES ($1)", {"prepared"}));
  for (const auto& [what, run] : cases) {
    SCOPED_TRACE(what);
    const int64_t pid = BackendPID(*db);
    const Status held = blocker->WithTx([&](Tx& tx) -> Status {
      if (auto st = tx.ExecScript("LOCK TABLE waiting_t IN SHARE MODE"); !st) return st;
      BreakOnce brk("INSERT INTO waiting_t", SendPoint::kAfter);
      const Status st = run();
      EXPECT_TRUE(brk.fired());
      EXPECT_FALSE(st);
      if (!st) {
        EXPECT_TRUE(InDoubt(st.error())) << st.error().message();
        EXPECT_EQ(st.error().message().find("not seen to end"), std::string::npos) << st.error().message();
      }
      // Answered while the lock still holds: the session is gone already.
      auto row = tx.QueryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = $1", {pid});
      if (!row) return row.error();
      EXPECT_EQ((*row)->As<int64_t>(0).value(), 0) << "the lost statement's session still runs";
      return Ok();
    });
    ASSERT_TRUE(held) << held.error().message();
    // Whatever that session would still do is done once it is gone: it
    // never ran the statement.
    EXPECT_TRUE(kovrin::testing::Eventually([&] { return sessions(pid) == 0; }));
  }
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM waiting_t").value()->As<int64_t>(0).value(), 1);
}

TEST_F(PostgresPool, BrokenConnectionIsDroppedNotReused) {
  auto db = Connect({.MaxOpenConns = 1, .MaxIdleConns = 1});
  const int64_t pid = BackendPID(*db);
  EXPECT_EQ(BackendPID(*db), pid) << "an idle connection is reused";
  EXPECT_FALSE(db->Exec("SELECT pg_terminate_backend(pg_backend_pid())"));
  EXPECT_NE(BackendPID(*db), pid);
}

TEST_F(PostgresPool, ConnectionsOutlivingTheirLifetimeAreReplaced) {
  auto db = Connect({.MaxOpenConns = 1, .MaxIdleConns = 1, .ConnMaxLifetime = Duration::Nanoseconds(1)});
  const int64_t pid = BackendPID(*db);
  EXPECT_NE(BackendPID(*db), pid);
}

TEST_F(PostgresPool, CheckoutWaitsWithABound) {
  // `holder` keeps a session lock on its idle connection; the pool's only
  // connection then blocks on the same lock inside the server.
  auto holder = Connect({.MaxOpenConns = 1, .MaxIdleConns = 1});
  ASSERT_TRUE(holder->Exec("SELECT pg_advisory_lock(4242)"));
  auto db = Connect({.MaxOpenConns = 1, .MaxIdleConns = 1, .AcquireTimeout = Duration::Milliseconds(200)},
                    " application_name=pool_bound_test");
  std::thread blocked([&] { EXPECT_TRUE(db->Exec("SELECT pg_advisory_lock(4242)")); });
  bool waiting = false;
  for (int i = 0; i < 50000 && !waiting; ++i) {
    auto row = holder->QueryRow(
        "SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = 'pool_bound_test' AND wait_event_type = "
        "'Lock'");
    waiting = row && row->has_value() && (*row)->As<int64_t>(0).value() == 1;
    if (!waiting) std::this_thread::yield();
  }
  ASSERT_TRUE(waiting);
  auto r = db->Exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no database connection free"), std::string::npos) << r.error().message();
  ASSERT_TRUE(holder->Exec("SELECT pg_advisory_unlock(4242)"));
  blocked.join();
  EXPECT_TRUE(db->Exec("SELECT 1"));
}

TEST_F(PostgresPool, QuotedValuesCannotAddParameters) {
  const std::string evil = "x' dbname='postgres";
  auto db = Connect({}, " application_name=" + QuoteConnValue(evil));
  auto row = db->QueryRow("SELECT current_database(), current_setting('application_name')");
  ASSERT_TRUE(row && row->has_value()) << (row ? "" : row.error().message());
  EXPECT_EQ((*row)->As<std::string>(0).value(), pg_->name());
  EXPECT_EQ((*row)->As<std::string>(1).value(), evil);
}

TEST_F(PostgresPool, ConnectionLeftInATransactionIsNotReused) {
  auto db = Connect({.MaxOpenConns = 1, .MaxIdleConns = 1});
  ASSERT_TRUE(db->ExecScript("CREATE TABLE t (v INTEGER)"));
  const int64_t pid = BackendPID(*db);
  ASSERT_TRUE(db->ExecScript("BEGIN; INSERT INTO t VALUES (1)"));
  EXPECT_NE(BackendPID(*db), pid);
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM t").value()->As<int64_t>(0).value(), 0);
}

// Statements run prepared on their connection: one text with different kinds
// of arguments is prepared once per kind, a plan a migration made stale is
// prepared afresh, and statements beyond the connection's bound still run.
TEST_F(PostgresPool, PreparedStatementsFollowArgumentKindsAndMigrations) {
  auto db = Connect({.MaxOpenConns = 1, .MaxIdleConns = 1});
  // Bytes after text: bytes go as bytea and come back as bytes.
  const std::vector<Arg> inputs = {Arg("abc"), Arg(Bytes{0xff, 0x00, 0x01}), Arg(), Arg("t\xc3\xa9")};
  for (int round = 0; round < 2; ++round) {
    for (const Arg& in : inputs) {
      auto row = db->QueryRow("SELECT $1", std::vector<Arg>{in});
      ASSERT_TRUE(row && row->has_value()) << (row ? "" : row.error().message());
      Value want = std::visit([](const auto& v) -> Value { return v; }, in.value());
      if (std::holds_alternative<int64_t>(want)) want = StrCat(std::get<int64_t>(want));
      EXPECT_EQ((**row)[0], want) << round;
    }
  }

  ASSERT_TRUE(db->ExecScript("CREATE TABLE m (a INTEGER); INSERT INTO m VALUES (1)"));
  constexpr std::string_view kAll = "SELECT * FROM m";
  ASSERT_EQ(db->Query(kAll).value().Columns().size(), 1u);
  ASSERT_TRUE(AddColumnIfMissing(*db, "m", "b", "TEXT NOT NULL DEFAULT 'x'"));
  auto wide = db->Query(kAll);
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_EQ(wide->Columns().size(), 2u);
  // Inside a transaction the stale plan fails it once; the next one runs.
  ASSERT_TRUE(AddColumnIfMissing(*db, "m", "c", "TEXT NOT NULL DEFAULT 'y'"));
  auto in_tx = [&] {
    return db->WithTx([&](Tx& tx) -> Status {
      auto rows = tx.Query(kAll);
      if (!rows) return rows.error();
      EXPECT_EQ(rows->Columns().size(), 3u);
      return Ok();
    });
  };
  if (!in_tx()) {
    EXPECT_TRUE(in_tx());
  }

  // Many more distinct statements than a connection keeps prepared.
  for (int i = 0; i < 260; ++i) {
    auto row = db->QueryRow(StrCat("SELECT $1::INTEGER + ", i), {1});
    ASSERT_TRUE(row && row->has_value()) << i;
    EXPECT_EQ((*row)->As<int64_t>(0).value(), i + 1);
  }
  auto count = db->QueryRow("SELECT COUNT(*) FROM pg_prepared_statements");
  ASSERT_TRUE(count && count->has_value());
  EXPECT_LE((*count)->As<int64_t>(0).value(), 200);
}

// ---- broken connections: dropped, and retried only where nothing was applied

// Ends every backend of the pool that `app` names from another handle, and
// waits until they are gone.
void TerminateBackends(DB& admin, std::string_view app) {
  auto rows =
      admin.Query("SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE application_name = $1", {app});
  ASSERT_TRUE(rows) << rows.error().message();
  for (const Row& r : *rows) EXPECT_EQ(r.As<bool>(0).value(), true);
}

TEST_F(PostgresPool, IdleConnectionsTheServerEndedAreDroppedBeforeUse) {
  auto admin = Connect({});
  auto db = Connect({.MaxOpenConns = 4, .MaxIdleConns = 4}, " application_name=idle_drop_test");
  ASSERT_TRUE(db->ExecScript("CREATE TABLE t (v INTEGER)"));
  // Several idle connections in the pool, as a busy gateway has.
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { EXPECT_TRUE(db->Exec("SELECT pg_sleep(0.05)")); });
    for (auto& t : ts) t.join();
  }
  TerminateBackends(*admin, "idle_drop_test");
  // Each statement goes to a live connection: none is sent on one the server closed.
  for (int i = 0; i < 6; ++i) {
    auto n = db->Exec("INSERT INTO t VALUES ($1)", {i});
    ASSERT_TRUE(n) << "insert " << i << ": " << n.error().message();
  }
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM t").value()->As<int64_t>(0).value(), 6);
  auto tx = db->WithTx([](Tx& t) -> Status {
    if (auto n = t.Exec("INSERT INTO t VALUES (99)"); !n) return n.error();
    return Ok();
  });
  EXPECT_TRUE(tx) << tx.error().message();
}

TEST_F(PostgresPool, TransactionWhoseConnectionEndsBeforeCommitRunsAgainWhole) {
  auto admin = Connect({});
  auto db = Connect({.MaxOpenConns = 2, .MaxIdleConns = 2}, " application_name=tx_retry_test");
  ASSERT_TRUE(db->ExecScript("CREATE TABLE t (run INTEGER, v INTEGER)"));
  // Where in the body the first run loses its connection.
  enum class Cut { kBeforeFirstStatement, kAfterAWrite, kAfterTheLastStatement };
  for (Cut cut : {Cut::kBeforeFirstStatement, Cut::kAfterAWrite, Cut::kAfterTheLastStatement}) {
    SCOPED_TRACE(static_cast<int>(cut));
    ASSERT_TRUE(db->Exec("DELETE FROM t"));
    int runs = 0;
    int64_t read_back = -1;  // what the body hands out: set afresh on each run
    auto st = db->WithTx([&](Tx& tx) -> Status {
      ++runs;
      auto kill = [&] {
        auto pid = tx.QueryRow("SELECT pg_backend_pid()");
        if (!pid || !pid->has_value()) return;
        (void)admin->Exec("SELECT pg_terminate_backend(CAST($1 AS INTEGER), 10000)", {(*pid)->As<int64_t>(0).value()});
      };
      if (runs == 1 && cut == Cut::kBeforeFirstStatement) kill();
      if (auto n = tx.Exec("INSERT INTO t VALUES ($1, 1)", {runs}); !n) return n.error();
      if (runs == 1 && cut == Cut::kAfterAWrite) kill();
      auto row = tx.QueryRow("SELECT COUNT(*) FROM t");
      if (!row) return row.error();
      read_back = (*row)->As<int64_t>(0).value();
      if (runs == 1 && cut == Cut::kAfterTheLastStatement) kill();
      return Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(read_back, 1);
    auto rows = db->Query("SELECT run FROM t");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u) << "the first run left nothing";
    EXPECT_EQ((*rows)[0].As<int64_t>(0).value(), 2);
  }
}

TEST_F(PostgresPool, TransactionsAreNotRunAgainForTheirOwnFailuresOrAtCommit) {
  auto db = Connect({.MaxOpenConns = 2, .MaxIdleConns = 2});
  ASSERT_TRUE(db->ExecScript(R"(
    CREATE TABLE t (v INTEGER PRIMARY KEY);
    CREATE TABLE doomed (v INTEGER);
    CREATE FUNCTION end_own_backend() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$;
    CREATE CONSTRAINT TRIGGER at_commit AFTER INSERT ON doomed DEFERRABLE INITIALLY DEFERRED
      FOR EACH ROW EXECUTE FUNCTION end_own_backend();
    INSERT INTO t VALUES (1))"));
  struct Case {
    const char* name;
    const char* sql;
    ErrorKind kind;
  };
  const Case cases[] = {
      // The body's own failure on a sound connection.
      {"unique violation", "INSERT INTO t VALUES (1)", ErrorKind::kUniqueViolation},
      // The connection ends while COMMIT runs: it may have been applied, so
      // it is reported, not run again.
      {"lost at commit", "INSERT INTO doomed VALUES (1)", ErrorKind::kConnection},
  };
  for (const Case& c : cases) {
    for (bool each : {false, true}) {
      SCOPED_TRACE(StrCat(c.name, each ? ", the COMMIT sent with the statement" : ""));
      int runs = 0;
      auto st = db->WithTx([&](Tx& tx) -> Status {
        ++runs;
        if (each) {
          const Statement s{c.sql, {}};
          auto ran = tx.ExecEach(std::span<const Statement>(&s, 1), EachThen::kCommit);
          if (!ran) return ran.error();
          if (ran->failed) return *ran->failed;
          return Ok();
        }
        if (auto n = tx.Exec(c.sql); !n) return n.error();
        return Ok();
      });
      ASSERT_FALSE(st);
      EXPECT_EQ(KindOf(st.error()), c.kind) << st.error().message();
      EXPECT_EQ(st.error().Kind(), base::ErrorKind::kInternal) << st.error().message();
      EXPECT_EQ(runs, 1);
    }
  }
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM doomed").value()->As<int64_t>(0).value(), 0);
  EXPECT_TRUE(db->Exec("SELECT 1")) << "the pool recovers";
}

// ---- array texts

// An array's text stands for exactly its elements, however they read.
TEST_F(PostgresPool, ArrayTextStandsForItsElements) {
  auto db = Connect({});
  const std::vector<std::string> texts = {"",
                                          "NULL",
                                          "null",
                                          "a,b",
                                          "{x}",
                                          "\"quoted\"",
                                          "back\\slash",
                                          "  spaced  ",
                                          "\\\"",
                                          "Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac",
                                          std::string(10000, 'z')};
  ArrayText a;
  for (const std::string& t : texts) a.Add(t);
  auto rows = db->Query("SELECT e FROM unnest(CAST($1 AS TEXT[])) WITH ORDINALITY AS u(e, n) ORDER BY n", {a.Take()});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_FALSE((*rows)[i].IsNull(0)) << i;
    EXPECT_EQ((*rows)[i].As<std::string>(0).value(), texts[i]) << i;
  }
  const std::vector<int64_t> numbers = {0, -1, INT64_MIN, INT64_MAX};
  for (int64_t n : numbers) a.Add(n);
  auto ints = db->Query("SELECT e FROM unnest(CAST($1 AS BIGINT[])) WITH ORDINALITY AS u(e, n) ORDER BY n", {a.Take()});
  ASSERT_TRUE(ints) << ints.error().message();
  ASSERT_EQ(ints->size(), numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ((*ints)[i].As<int64_t>(0).value(), numbers[i]);
  auto empty = db->QueryRow("SELECT cardinality(CAST($1 AS TEXT[]))", {a.Take()});
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ((*empty)->As<int64_t>(0).value(), 0);
}

// A statement outside a transaction that ran but whose commit failed (a
// deferred constraint) fails as a failed commit, with the constraint's kind,
// whether it answers rows or a count; nothing of it stands, and the
// connection goes on.
TEST_F(PostgresPool, AStatementWhoseCommitFailsFailsAsTheCommit) {
  auto db = Connect({.MaxOpenConns = 1, .MaxIdleConns = 1});
  ASSERT_TRUE(db->ExecScript("CREATE TABLE d (v INTEGER UNIQUE DEFERRABLE INITIALLY DEFERRED)"));
  const int64_t pid = BackendPID(*db);
  for (int round = 0; round < 2; ++round) {  // the second runs prepared
    SCOPED_TRACE(round);
    auto rows = db->Query("INSERT INTO d VALUES ($1), ($1) RETURNING v", {5});
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().message().starts_with("dbx: commit: duplicate key")) << rows.error().message();
    EXPECT_EQ(KindOf(rows.error()), ErrorKind::kUniqueViolation);
    auto n = db->Exec("INSERT INTO d VALUES ($1), ($1)", {6});
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().message().starts_with("dbx: commit: duplicate key")) << n.error().message();
    EXPECT_EQ(KindOf(n.error()), ErrorKind::kUniqueViolation);
  }
  ASSERT_TRUE(db->Exec("INSERT INTO d VALUES ($1)", {7}));
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM d").value()->As<int64_t>(0).value(), 1);
  EXPECT_EQ(BackendPID(*db), pid) << "the connection stayed";
}

// A statement whose connection ends while it runs fails as lost and is never
// sent again (it may have been applied); the next one goes on a fresh
// connection, and an idle one the server ended is replaced before use.
TEST_F(PostgresPool, AStatementIsNeverSentTwice) {
  auto admin = Connect({});
  auto db = Connect({.MaxOpenConns = 2, .MaxIdleConns = 2}, " application_name=resend_test");
  // A sequence counts the runs: nextval is not undone with the statement.
  ASSERT_TRUE(db->ExecScript("CREATE TABLE t (v INTEGER); CREATE SEQUENCE runs"));
  constexpr std::string_view kEndsItsFirstRun =
      "INSERT INTO t SELECT CASE WHEN nextval('runs') = 1 THEN "
      "CAST(pg_terminate_backend(pg_backend_pid()) AS INTEGER) ELSE 1 END";
  for (bool rows : {false, true}) {
    SCOPED_TRACE(rows ? "query" : "exec");
    ASSERT_TRUE(admin->Exec("SELECT setval('runs', 1, false)"));
    Status st = Ok();
    if (rows) {
      if (auto r = db->Query(kEndsItsFirstRun); !r) st = r.error();
    } else if (auto n = db->Exec(kEndsItsFirstRun); !n) {
      st = n.error();
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(KindOf(st.error()), ErrorKind::kConnection) << st.error().message();
    EXPECT_EQ(admin->QueryRow("SELECT last_value FROM runs").value()->As<int64_t>(0).value(), 1) << "sent once";
  }
  EXPECT_EQ(admin->QueryRow("SELECT COUNT(*) FROM t").value()->As<int64_t>(0).value(), 0);

  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES ($1)", {3}));
  // The connection it used is idle in the pool now; the server ends it.
  TerminateBackends(*admin, "resend_test");
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES ($1)", {4}));
  auto got = admin->Query("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].As<int64_t>(0).value(), 3);
  EXPECT_EQ((*got)[1].As<int64_t>(0).value(), 4);
}

}  // namespace
}  // namespace kovrin::dbx
