// json::Parse of any bytes, the writers over what it gives, and ReadJSON of
// the records that arrive from clients, phones, the CA and the state store.
//
// Beyond "no crash, no undefined behaviour", every input must keep:
// - written as a string by either writer, the bytes read back as themselves
//   (invalid UTF-8 replaced);
// - the canonical form of the parsed value is that of the text, and a fixed
//   point (parsed and written again, it gives the same bytes);
// - the plain writing of the parsed value reads back to an equal value;
// - a record that was read writes a text that reads back to a record writing
//   the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"
#include "core/access/approval_request.h"
#include "core/access/rule.h"
#include "core/device/client_policy.h"
#include "core/device/device.h"
#include "core/server/server.h"
#include "core/signer/signer.h"
#include "json/reader.h"
#include "json/writer.h"
#include "protocol/canonical.h"
#include "protocol/messages.h"

namespace {

using namespace kovrin;

template <class T>
void Record(const json::Value& v) {
  T first{};
  if (!json::Decode(v, first).ok()) return;
  const std::string text = json::Encode(first);
  auto second = json::Decode<T>(text);
  KOVRIN_CHECK(second.ok());
  KOVRIN_CHECK(json::Encode(*second) == text);
  // The canonical writer and the canonical reading of the plain text agree.
  auto via_text = protocol::CanonicalJSONText(text);
  KOVRIN_CHECK(via_text.ok());
  KOVRIN_CHECK(*via_text == protocol::CanonicalJSON(first));
}

void Rule(const json::Value& v) {
  core::access::ConditionAccessRule rule;
  if (!json::Decode(v, rule).ok()) return;
  auto bytes = rule.CanonicalBytes();
  KOVRIN_CHECK(bytes.ok());
  KOVRIN_CHECK(json::Parse(base::AsText(*bytes)).ok());
  (void)rule.Validate();
  (void)rule.MatchesSourceIP("10.1.2.3");
  (void)rule.MatchesSourceIP("::ffff:10.1.2.3");
}

// The bytes as a string member, in both modes: the output is JSON whose
// string is the text (invalid UTF-8 replaced by U+FFFD).
void AnyString(std::string_view text) {
  for (auto mode : {json::Writer::Mode::kPlain, json::Writer::Mode::kCanonical}) {
    json::Writer w(mode);
    w.BeginObject();
    w.Field("s", text);
    w.EndObject();
    auto back = json::Parse(w.str());
    KOVRIN_CHECK(back.ok());
    const std::string& got = back->at("s").get_ref<const std::string&>();
    KOVRIN_CHECK(base::IsValidUTF8(got));
    if (base::IsValidUTF8(text)) KOVRIN_CHECK(got == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  AnyString(text);
  auto v = json::Parse(text);
  if (!v.ok()) {
    KOVRIN_CHECK(!protocol::CanonicalJSONText(text).ok());
    return 0;
  }

  const std::string canonical = protocol::CanonicalJSON(*v);
  auto via_text = protocol::CanonicalJSONText(text);
  KOVRIN_CHECK(via_text.ok());
  KOVRIN_CHECK(*via_text == canonical);
  auto again = json::Parse(canonical);
  KOVRIN_CHECK(again.ok());
  KOVRIN_CHECK(protocol::CanonicalJSON(*again) == canonical);

  json::Writer plain;
  json::WriteValue(plain, *v);
  auto back = json::Parse(plain.str());
  KOVRIN_CHECK(back.ok());
  KOVRIN_CHECK(*back == *v);

  Record<protocol::CertRequestMsg>(*v);
  Record<protocol::CertPollResponse>(*v);
  Record<protocol::ApprovalResponseMsg>(*v);
  Record<protocol::CASignRequest>(*v);
  Record<protocol::CASignResponse>(*v);
  Record<protocol::IdentityCertValidateRequest>(*v);
  Record<protocol::IdentityCertValidateResponse>(*v);
  Record<core::access::ConditionAccessRule>(*v);
  Record<core::access::ApprovalRequest>(*v);
  Record<core::signer::SignerRecord>(*v);
  Record<core::device::EnrolledDevice>(*v);
  Record<core::device::ClientPolicy>(*v);
  Record<core::server::Server>(*v);
  Record<core::server::ServerGroup>(*v);
  Rule(*v);
  return 0;
}
