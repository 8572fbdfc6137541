// A gateway's worth of ledger appends in a process of its own, for the tests
// of several processes writing one ledger at once.
//
// usage: ledger_append_writer sqlite|postgres CONN NAME COUNT
//
// Waits until its standard input ends (the test's start signal, given to all
// writers at once), then appends COUNT entries with the resource ids
// NAME-0 .. NAME-(COUNT-1) and prints one line per append:
// "ok SEQUENCE RESOURCE_ID ENTRY_HASH_HEX" or "fail INDEX ERROR". Exits 0 when
// every append was written, 1 when one failed, 2 on bad arguments.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/bytes.h"
#include "base/strings.h"
#include "dbx/db.h"
#include "ledger/ledger.h"

int main(int argc, char** argv) {
  using namespace kovrin;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s sqlite|postgres CONN NAME COUNT\n", argv[0]);
    return 2;
  }
  const std::string driver = argv[1];
  const std::string conn = driver == "sqlite" ? dbx::SQLiteDSN(argv[2]) : std::string(argv[2]);
  const std::string name = argv[3];
  const auto count = base::ParseInt64(argv[4]);
  if (!count || *count < 0) return 2;

  auto db = dbx::Open(driver, conn);
  if (!db) {
    std::printf("fail open %s\n", db.error().message().c_str());
    return 1;
  }
  auto ledger = ledger::Ledger::OpenWithDB(**db);
  if (!ledger) {
    std::printf("fail open %s\n", ledger.error().message().c_str());
    return 1;
  }
  char gate;
  while (::read(0, &gate, 1) > 0) {
  }

  bool failed = false;
  for (int64_t i = 0; i < *count; ++i) {
    core::ledger::NewEntryParams p;
    p.Action = "CREATE";
    p.ResourceType = "session";
    p.ResourceID = StrCat(name, "-", i);
    p.Payload = StrCat(R"({"writer":")", name, R"(","i":)", i, "}");
    p.ActorKeyID = name;
    p.ActorRole = "admin";
    auto e = (*ledger)->Append(p);
    if (!e) {
      failed = true;
      std::printf("fail %lld %s\n", static_cast<long long>(i), e.error().message().c_str());
      continue;
    }
    std::printf("ok %lld %s %s\n", static_cast<long long>(e->Sequence), e->ResourceID.c_str(),
                base::HexEncode(e->EntryHash).c_str());
  }
  std::fflush(stdout);
  return failed ? 1 : 0;
}
