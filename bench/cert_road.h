// What the certificate-road benchmarks share: the peers of the client and
// phone API (an enrolled Ed25519 key that signs its requests), the signed
// requests they send, the ledger entries a road writes as the bare
// baselines append them, and the fresh database of one run.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "core/ledger/entry.h"
#include "core/sig/sig.h"
#include "crypto/digest.h"
#include "crypto/keys.h"
#include "dbx/db.h"
#include "json/writer.h"

namespace kovrin::bench {

// A workstation client or a phone: its id and enrolled Ed25519 key.
struct Peer {
  std::string id;
  Bytes pub;
  crypto::Ed25519Signer signer;

  // The peer with the key of the 32-byte seed `seed` repeated.
  static Peer FromSeed(std::string id, uint8_t seed) {
    const crypto::Key key = *crypto::Ed25519PrivateKeyFromSeed(Bytes(32, seed));
    return Peer{std::move(id), *crypto::Ed25519PublicBytes(key), *crypto::Ed25519Signer::New(key)};
  }
  Bytes Sign(ByteView data) const { return *signer.Sign(data); }
};

// The whole request text of `method` `target` with `body`, signed by `peer`
// at `ts` with `nonce` (the X-Sig headers of the client and phone API);
// `client` is the X-ZOR-Client header, left out when empty.
inline std::string SignedRequest(const Peer& peer, std::string_view method, std::string_view target,
                                 std::string_view body, int64_t ts, std::string_view nonce,
                                 std::string_view client = "") {
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string text = core::sig::NativeRequest(peer.id, method, path, base::AsBytes(body), ts, nonce);
  return StrCat(method, " ", target, " HTTP/1.1\r\nHost: bench\r\n",
                body.empty() ? "" : "Content-Type: application/json\r\n",
                client.empty() ? std::string() : StrCat("X-ZOR-Client: ", client, "\r\n"), "X-Device-Key-ID: ", peer.id,
                "\r\nX-Sig-Ts: ", ts, "\r\nX-Sig-Nonce: ", nonce,
                "\r\nX-Sig: ", base::Base64Encode(peer.Sign(base::AsBytes(text))), "\r\nContent-Length: ", body.size(),
                "\r\n\r\n", body);
}

// The client version the benchmarks' workstation clients report.
inline constexpr std::string_view kBenchClient = "zor-cli/9.0.0";

// The body of a certificate request of `device` for the fresh key `eph`.
inline std::string CertRequestBody(const Peer& device, ByteView eph, std::string_view host, std::string_view user) {
  json::Writer w;
  w.BeginObject();
  w.Field("type", "cert_request");
  w.Field("public_key", base::Base64Encode(eph));
  w.Field("target_host", host);
  w.Field("target_user", user);
  w.Field("device_key_id", device.id);
  w.Field("signature", base::Base64Encode(device.Sign(eph)));
  w.EndObject();
  return w.Take();
}

// The ledger entry a certificate request writes (CREATE of the session), as
// a bare baseline appends it.
inline core::ledger::NewEntryParams SessionEntry(const std::string& device_id) {
  core::ledger::NewEntryParams p;
  p.Action = "CREATE";
  p.ResourceType = "session";
  p.ResourceID = *crypto::NewUUID();  // as the request's id
  p.Payload = StrCat(R"({"device_key":")", device_id,
                     R"(","server_group":"g1","target_host":"db-1.example","target_user":"deploy"})");
  p.ActorKeyID = device_id;
  p.ActorRole = "user";
  p.Signatures.push_back({device_id, "user", Bytes(64, 0xab), Time::Now()});
  return p;
}

// The ledger entry an approver's decision writes (UPDATE of the approval).
inline core::ledger::NewEntryParams DecisionEntry(const std::string& approver_id) {
  core::ledger::NewEntryParams p;
  p.Action = "UPDATE";
  p.ResourceType = "approval";
  p.ResourceID = *crypto::NewUUID();
  p.Payload = R"({"decision":"approve","signer_name":"Approver","step":1})";
  p.ActorKeyID = approver_id;
  p.ActorRole = "admin";
  p.Signatures.push_back({approver_id, "admin", Bytes(64, 0xcd), Time::Now()});
  return p;
}

// The database of one run: a fresh SQLite file, or a fresh PostgreSQL
// database on KOVRIN_TEST_PG; dropped with it. Opened once the disk has
// written back what the runs before left, which is not this run's work.
struct Database {
  std::filesystem::path dir;
  std::string dsn;  // what opens it again (dbx::Open(dialect, dsn)), or the gateway's -sqlite / -db
  std::unique_ptr<dbx::DB> db;
  std::string pg_admin, pg_name;
  bool postgres() const { return !pg_name.empty(); }
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() {
    db.reset();
    if (!pg_name.empty()) {
      auto admin = dbx::Open("postgres", pg_admin, {.MaxOpenConns = 1});
      if (admin) (void)(*admin)->Exec(StrCat("DROP DATABASE IF EXISTS ", pg_name, " WITH (FORCE)"));
    }
    std::filesystem::remove_all(dir);
  }
};

// nullptr when the database is not available (no KOVRIN_TEST_PG). `tag`
// names the run's directory and database.
inline std::unique_ptr<Database> OpenDatabase(bool postgres, std::string_view tag) {
  ::sync();
  auto d = std::make_unique<Database>();
  const std::string suffix = base::HexEncode(*crypto::RandomBytes(4));
  d->dir = std::filesystem::temp_directory_path() / StrCat("kovrin-", tag, "-", suffix);
  std::filesystem::create_directories(d->dir);
  if (!postgres) {
    d->dsn = (d->dir / "bench.db").string();
    auto db = dbx::Open("sqlite", dbx::SQLiteDSN(d->dsn), {.MaxOpenConns = 1});  // as the gateway opens it
    if (!db) return nullptr;
    d->db = std::move(*db);
    return d;
  }
  const char* pg = std::getenv("KOVRIN_TEST_PG");
  if (pg == nullptr || *pg == '\0') return nullptr;
  d->pg_admin = pg;
  const std::string name = StrCat("kovrin_", tag, "_", suffix);
  auto admin = dbx::Open("postgres", d->pg_admin, {.MaxOpenConns = 1});
  if (!admin || !(*admin)->Exec(StrCat("CREATE DATABASE ", name))) return nullptr;
  d->pg_name = name;
  d->dsn = StrCat(d->pg_admin, " dbname=", name);
  auto db = dbx::Open("postgres", d->dsn);
  if (!db) return nullptr;
  d->db = std::move(*db);
  return d;
}

}  // namespace kovrin::bench
