/*
 * Writes ledger entries and signatures as JSON, reads signatures back, and builds the error for a
 * broken chain.
 */
#include "core/ledger/entry.h"

#include "base/strings.h"

namespace kovrin::core::ledger {

void WriteJSON(json::Writer& w, const Signature& s) {
  w.BeginObject();
  w.Field("cert_fp", s.CertFingerprint);
  w.Field("role", s.Role);
  w.Field("sig", s.Sig);
  w.Field("signed_at", s.SignedAt);
  w.EndObject();
}

void ReadJSON(json::ObjectReader& r, Signature& s) {
  r.Field("cert_fp", s.CertFingerprint);
  r.Field("role", s.Role);
  r.Field("sig", s.Sig);
  r.Field("signed_at", s.SignedAt);
}

void WriteJSON(json::Writer& w, const LedgerEntry& e) {
  w.BeginObject();
  w.Field("entry_id", e.EntryID);
  w.Field("sequence", e.Sequence);
  w.Key("prev_hash");
  w.Bytes(e.PrevHash);
  w.Key("entry_hash");
  w.Bytes(e.EntryHash);
  w.Field("action", e.Action);
  w.Field("resource_type", e.ResourceType);
  w.Field("resource_id", e.ResourceID);
  // The key is written only inside this branch, as a key must be followed by a value.
  if (!e.Payload.empty()) {
    w.Key("payload");
    // The payload goes out as the JSON it holds; a row altered into something
    // else must not break the document around it.
    if (json::Parse(e.Payload).ok()) {
      // Raw text goes in unescaped, which is why the whole payload has to parse first.
      w.Raw(e.Payload);
    } else {
      w.String(e.Payload);
    }
  }
  w.Field("actor_key_id", e.ActorKeyID);
  w.Field("actor_role", e.ActorRole);
  w.Field("signatures", e.Signatures);
  w.Field("ca_timestamp", e.CATimestamp);
  w.FieldOmitEmpty("ca_sig", e.CASig);
  w.Field("created_at", e.CreatedAt);
  w.EndObject();
}

Error NewValidationError(int64_t sequence, std::string message) {
  // Built before the message is moved into the detail below. The detail carries the sequence as a
  // number too, so a handler need not pick it out of the text.
  std::string text = StrCat("ledger validation failed at sequence ", sequence, ": ", message);
  return Error::WithDetail(std::move(text), std::make_shared<ValidationError>(sequence, std::move(message)))
      .WithKind(base::ErrorKind::kInternal);
}

}  // namespace kovrin::core::ledger
