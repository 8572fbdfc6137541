#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "ledger/ledger_fixture.h"
#include "support/run_command.h"

extern char** environ;

namespace kovrin::ledger {
namespace {

using testing::Backend;
using testing::LedgerFixture;

// Writer processes started together: each waits for its standard input to
// end, so closing the one gate pipe starts them all at the same instant.
class Writers {
 public:
  struct Output {
    int exit_code = -1;  // -1: killed, or ended by a signal
    std::string out;
  };

  Writers() {
    int gate[2];
    KOVRIN_CHECK(::pipe2(gate, O_CLOEXEC) == 0);
    gate_read_ = gate[0];
    gate_write_ = gate[1];
  }
  ~Writers() {
    for (Child& c : children_) {
      if (c.pid > 0) {
        ::kill(-c.pid, SIGKILL);
        ::waitpid(c.pid, nullptr, 0);
      }
      if (c.out >= 0) ::close(c.out);
    }
    if (gate_read_ >= 0) ::close(gate_read_);
    if (gate_write_ >= 0) ::close(gate_write_);
  }

  void Spawn(const std::vector<std::string>& argv) {
    int out[2];
    KOVRIN_CHECK(::pipe2(out, O_CLOEXEC) == 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, gate_read_, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);  // its own group, killed as one at the deadline
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    KOVRIN_CHECK(rc == 0);
    children_.push_back({pid, out[0], {}});
  }

  // Opens the gate and collects every writer's output until all have ended
  // or `deadline` has passed (the rest are killed).
  std::vector<Output> Run(std::chrono::seconds deadline) {
    ::close(gate_read_);
    gate_read_ = -1;
    ::close(gate_write_);
    gate_write_ = -1;
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      std::vector<pollfd> fds;
      for (const Child& c : children_) {
        if (c.out >= 0) fds.push_back({c.out, POLLIN, 0});
      }
      if (fds.empty()) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
      for (Child& c : children_) {
        if (c.out < 0) continue;
        for (const pollfd& p : fds) {
          if (p.fd != c.out || p.revents == 0) continue;
          char buf[8192];
          const ssize_t n = ::read(c.out, buf, sizeof(buf));
          if (n > 0) {
            c.text.append(buf, static_cast<size_t>(n));
          } else {
            ::close(c.out);
            c.out = -1;
          }
        }
      }
    }
    std::vector<Output> results;
    for (Child& c : children_) {
      if (c.out >= 0) ::kill(-c.pid, SIGKILL);  // still writing at the deadline
      int status = 0;
      ::waitpid(c.pid, &status, 0);
      c.pid = -1;
      results.push_back({WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::move(c.text)});
    }
    return results;
  }

 private:
  struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string text;
  };
  int gate_read_ = -1;
  int gate_write_ = -1;
  std::vector<Child> children_;
};

class LedgerProcesses : public LedgerFixture {};

// Three gateways' worth of appends from three processes at once on one
// database: every append a writer was told had been written is stored as
// told, nothing else is, the sequence has no gap and the chain holds, by the
// ledger's own validation and by an independent recomputation.
TEST_P(LedgerProcesses, ThreeWriterProcessesLoseNothing) {
  constexpr int kWriters = 3, kEach = 1000;
  const std::string conn = IsSQLite() ? SQLitePath() : pg_->conninfo();
  Writers writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.Spawn({KOVRIN_APPEND_WRITER, IsSQLite() ? "sqlite" : "postgres", conn, StrCat("w", w), StrCat(kEach)});
  }
  const auto results = writers.Run(std::chrono::seconds(240));

  struct Written {
    std::string id;
    std::string hash;
  };
  std::map<int64_t, Written> reported;
  int failures = 0;
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(StrCat("writer ", w));
    EXPECT_EQ(results[w].exit_code, 0);
    std::istringstream lines(results[w].out);
    std::string line;
    int ok = 0;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string word;
      f >> word;
      if (word != "ok") {
        ++failures;
        if (failures <= 5) ADD_FAILURE() << line;
        continue;
      }
      int64_t seq = 0;
      Written wr;
      f >> seq >> wr.id >> wr.hash;
      EXPECT_TRUE(reported.emplace(seq, wr).second) << "sequence " << seq << " reported twice";
      ++ok;
    }
    EXPECT_EQ(ok, kEach);
  }
  EXPECT_EQ(failures, 0);

  constexpr int64_t kTotal = kWriters * kEach;
  ASSERT_EQ(ledger_->Count().value(), kTotal);
  ASSERT_EQ(static_cast<int64_t>(reported.size()), kTotal);
  EXPECT_EQ(reported.begin()->first, 1);
  EXPECT_EQ(reported.rbegin()->first, kTotal);
  for (const auto& [seq, wr] : reported) {
    auto e = ledger_->GetBySequence(seq);
    ASSERT_TRUE(e && e->has_value()) << seq;
    ASSERT_EQ((*e)->ResourceID, wr.id) << seq;
    ASSERT_EQ(base::HexEncode((*e)->EntryHash), wr.hash) << seq;
  }
  const Status st = ledger_->ValidateAll();
  EXPECT_TRUE(st) << st.error().message();

  KOVRIN_REQUIRE_PYTHON();
  const auto verified = kovrin::testing::RunCommand({kovrin::testing::kSystemPython,
                                                     std::string(KOVRIN_SOURCE_DIR) + "/tests/ledger/verify_ledger.py",
                                                     IsSQLite() ? "sqlite" : "postgres", conn});
  EXPECT_EQ(verified.exit_code, 0) << verified.out;
  EXPECT_EQ(verified.out, StrCat(kTotal, " entries verified\n"));
}

// Three gateways of 8 appending threads each on one PostgreSQL database,
// whose connections the server ends under them again and again: every append
// a writer was told had been written is stored as told; one that failed is
// stored only when it lost its connection (it may have gone in), and no entry
// is stored twice; the sequence has no gap and the chain holds.
TEST_P(LedgerProcesses, ThreadedWritersLoseNothingWhileTheirConnectionsEnd) {
  if (IsSQLite()) GTEST_SKIP() << "the connections ended are PostgreSQL's";
  constexpr int kWriters = 3, kThreads = 8, kEach = 60;
  constexpr int64_t kTotal = int64_t{kWriters} * kThreads * kEach;
  const std::string conn = pg_->conninfo() + " application_name=ledger_append_writer";
  Writers writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.Spawn({KOVRIN_APPEND_WRITER, "postgres", conn, StrCat("w", w), StrCat(kEach), StrCat(kThreads)});
  }
  // Each time the ledger has grown by a step, every writer's connection ends.
  std::atomic<bool> done{false};
  std::atomic<int64_t> ended{0};
  std::thread ender([&] {
    auto admin = Connect();
    int64_t next = kTotal / 10;
    while (!done.load() && next < kTotal) {
      auto n = admin->QueryRow("SELECT COUNT(*) FROM ledger");
      if (!n || !n->has_value() || (*n)->As<int64_t>(0).value() < next) {
        std::this_thread::yield();
        continue;
      }
      auto rows = admin->Query(
          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'ledger_append_writer'");
      if (rows) ended += static_cast<int64_t>(rows->size());
      next += kTotal / 10;
    }
  });
  const auto results = writers.Run(std::chrono::seconds(240));
  done = true;
  ender.join();
  EXPECT_GT(ended.load(), 0) << "no connection was ended: the test did not test";

  struct Written {
    std::string id;
    std::string hash;
  };
  std::map<int64_t, Written> reported;
  std::set<std::string> lost;  // failed with a lost connection: may be in
  int lines = 0, refused = 0;
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(StrCat("writer ", w));
    EXPECT_TRUE(results[w].exit_code == 0 || results[w].exit_code == 1) << results[w].exit_code;
    std::istringstream in(results[w].out);
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      std::istringstream f(line);
      std::string word, id, kind;
      f >> word;
      if (word == "ok") {
        int64_t seq = 0;
        Written wr;
        f >> seq >> wr.id >> wr.hash;
        EXPECT_TRUE(reported.emplace(seq, wr).second) << "sequence " << seq << " reported twice";
        continue;
      }
      f >> id >> kind;
      if (kind == "connection") {
        lost.insert(id);
      } else if (++refused <= 5) {
        ADD_FAILURE() << line;
      }
    }
  }
  EXPECT_EQ(lines, kTotal);
  EXPECT_EQ(refused, 0);

  auto rows = db_->Query("SELECT sequence, resource_id, entry_hash FROM ledger ORDER BY sequence");
  ASSERT_TRUE(rows) << rows.error().message();
  std::set<std::string> stored_ids;
  int64_t expect_seq = 1, lost_but_in = 0;
  for (const dbx::Row& r : *rows) {
    const int64_t seq = r.As<int64_t>(0).value();
    const std::string id = r.As<std::string>(1).value();
    EXPECT_EQ(seq, expect_seq++);
    EXPECT_TRUE(stored_ids.insert(id).second) << id << " stored twice";
    if (auto it = reported.find(seq); it != reported.end()) {
      EXPECT_EQ(id, it->second.id) << seq;
      EXPECT_EQ(base::HexEncode(r.As<Bytes>(2).value()), it->second.hash) << seq;
    } else {
      EXPECT_TRUE(lost.contains(id)) << id << " at " << seq << " is in, but its writer was told otherwise";
      ++lost_but_in;
    }
  }
  EXPECT_EQ(static_cast<int64_t>(rows->size()), static_cast<int64_t>(reported.size()) + lost_but_in);
  const Status st = ledger_->ValidateAll();
  EXPECT_TRUE(st) << st.error().message();
  std::printf("%zu appends written, %zu lost with their connection (%lld of them in), %lld connections ended\n",
              reported.size(), lost.size(), static_cast<long long>(lost_but_in), static_cast<long long>(ended.load()));
}

INSTANTIATE_TEST_SUITE_P(Both, LedgerProcesses, ::testing::Values(Backend::kSQLite, Backend::kPostgres),
                         testing::BackendName);

}  // namespace
}  // namespace kovrin::ledger
