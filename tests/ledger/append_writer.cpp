// A gateway's worth of ledger appends in a process of its own, for the tests
// of several processes writing one ledger at once.
//
// usage: ledger_append_writer sqlite|postgres CONN NAME COUNT [THREADS]
//
// Waits until its standard input ends (the test's start signal, given to all
// writers at once), then appends COUNT entries from each of THREADS threads
// (default 1) with the resource ids NAME-0 .. NAME-(COUNT-1) (with threads:
// NAME-T-0 .., T the thread), and prints one line per append:
// "ok SEQUENCE RESOURCE_ID ENTRY_HASH_HEX" or
// "fail RESOURCE_ID connection|other ERROR" (connection: the connection was
// lost, and the entry may be in; the error's line breaks become spaces). Exits 0 when every append was written, 1
// when one failed, 2 on bad arguments.

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/strings.h"
#include "dbx/db.h"
#include "ledger/ledger.h"

int main(int argc, char** argv) {
  using namespace kovrin;
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s sqlite|postgres CONN NAME COUNT [THREADS]\n", argv[0]);
    return 2;
  }
  const std::string driver = argv[1];
  const std::string conn = driver == "sqlite" ? dbx::SQLiteDSN(argv[2]) : std::string(argv[2]);
  const std::string name = argv[3];
  const auto count = base::ParseInt64(argv[4]);
  const auto threads = argc == 6 ? base::ParseInt64(argv[5]) : std::optional<int64_t>(1);
  if (!count || *count < 0 || !threads || *threads < 1) return 2;

  auto db = dbx::Open(driver, conn);
  if (!db) {
    std::printf("fail open %s\n", db.error().message().c_str());
    return 1;
  }
  // The schema's connection may be ended by a test before the writer starts:
  // opening again is what a gateway's next start would do.
  auto ledger = ledger::Ledger::OpenWithDB(**db);
  for (int again = 0; again < 5 && !ledger && dbx::KindOf(ledger.error()) == dbx::ErrorKind::kConnection; ++again) {
    ledger = ledger::Ledger::OpenWithDB(**db);
  }
  if (!ledger) {
    std::printf("fail open %s\n", ledger.error().message().c_str());
    return 1;
  }
  char gate;
  while (::read(0, &gate, 1) > 0) {
  }

  std::mutex out_mu;
  bool failed = false;  // guarded by out_mu
  auto append = [&](const std::string& prefix) {
    for (int64_t i = 0; i < *count; ++i) {
      core::ledger::NewEntryParams p;
      p.Action = "CREATE";
      p.ResourceType = "session";
      p.ResourceID = StrCat(prefix, "-", i);
      p.Payload = StrCat(R"({"writer":")", name, R"(","i":)", i, "}");
      p.ActorKeyID = name;
      p.ActorRole = "admin";
      auto e = (*ledger)->Append(p);
      std::lock_guard lock(out_mu);
      if (!e) {
        failed = true;
        std::string message = e.error().message();  // on one line
        for (char& c : message) {
          if (c == '\n' || c == '\r') c = ' ';
        }
        std::printf("fail %s %s %s\n", p.ResourceID.c_str(),
                    dbx::KindOf(e.error()) == dbx::ErrorKind::kConnection ? "connection" : "other", message.c_str());
        continue;
      }
      std::printf("ok %lld %s %s\n", static_cast<long long>(e->Sequence), e->ResourceID.c_str(),
                  base::HexEncode(e->EntryHash).c_str());
    }
  };
  if (*threads == 1) {
    append(name);
  } else {
    std::vector<std::thread> pool;
    for (int64_t t = 0; t < *threads; ++t) pool.emplace_back(append, StrCat(name, "-", t));
    for (auto& th : pool) th.join();
  }
  std::fflush(stdout);
  return failed ? 1 : 0;
}
