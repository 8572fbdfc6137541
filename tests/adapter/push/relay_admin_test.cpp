// The relay operator console client against a fake console over HTTP and
// HTTPS: request shapes, the list's records, and every kind of refusal.
#include "adapter/push/relay_admin.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/strings.h"
#include "support/fake_http_server.h"
#include "support/test_env.h"

namespace kovrin::adapter::push {
namespace {

using testing::FakeHttpServer;
using testing::HttpRequest;
using testing::HttpResponse;

// Drives the admin client over real sockets against a FakeHttpServer, and checks both what the
// console received and what the caller got back. The handler given to the server decides the
// answer; the server records the requests, which the tests read afterwards through Requests.
// Errors are mostly compared as whole strings together with their kind, so a change of wording in
// the client shows up here. This constant is the well-formed answer that the list tests decode;
// its second customer leaves out last_active_day on purpose of the check for a missing field.
constexpr std::string_view kList =
    R"({"customers":[{"id":"acme","state":"pending","public_url":"https://gw.acme.example","key_fingerprint":"SHA256:ab",)"
    R"("hourly_cap":600,"created_at":"2026-01-02T03:04:05Z","last_active_day":"2026-01-03"},)"
    R"({"id":"beta","state":"pending","public_url":"https://beta.example","key_fingerprint":"SHA256:cd",)"
    R"("hourly_cap":0,"created_at":"2026-01-04T00:00:00Z"}]})";

TEST(RelayAdmin, RequestShapesAndTheList) {
  FakeHttpServer console([](const HttpRequest& r) {
    if (r.method == "GET") return HttpResponse{.status = 200, .body = std::string(kList)};
    return HttpResponse{.status = 200, .body = "{}"};
  });
  // The two extra slashes must be dropped when paths are appended: the targets expected below
  // begin with a single "/v1".
  auto admin = NewRelayAdmin(console.URL() + "//", "op-token", "");
  ASSERT_TRUE(admin.ok()) << admin.error().message();

  auto all = (*admin)->Customers("");
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], (port::RelayCustomer{.ID = "acme",
                                            .State = "pending",
                                            .PublicURL = "https://gw.acme.example",
                                            .KeyFingerprint = "SHA256:ab",
                                            .HourlyCap = 600,
                                            .CreatedAt = "2026-01-02T03:04:05Z",
                                            .LastActive = "2026-01-03"}));
  // A field absent from the JSON reads as an empty string and does not make the list fail.
  EXPECT_EQ((*all)[1].LastActive, "");
  ASSERT_TRUE((*admin)->Customers("pending").ok());
  // A state with reserved characters must be form-encoded, or the "&" would start a second query
  // parameter: "a b&c" goes out as "a+b%26c".
  ASSERT_TRUE((*admin)->Customers("a b&c").ok());
  ASSERT_TRUE((*admin)->Decide("acme", true).ok());
  ASSERT_TRUE((*admin)->Decide("acme", false).ok());
  // The quote in the id shows that the body is built with JSON escaping and not by plain joining.
  ASSERT_TRUE((*admin)->Delete("ac\"me").ok());

  // One row per call above, in the same order; a call added there needs its row here at the same
  // position.
  struct Want {
    std::string method, target, body;
  } want[] = {
      {"GET", "/v1/admin/customers", ""},
      {"GET", "/v1/admin/customers?state=pending", ""},
      {"GET", "/v1/admin/customers?state=a+b%26c", ""},
      {"POST", "/v1/admin/customers/approve", R"({"id":"acme"})"},
      {"POST", "/v1/admin/customers/disable", R"({"id":"acme"})"},
      {"POST", "/v1/admin/customers/delete", R"({"id":"ac\"me"})"},
  };
  const auto got = console.Requests();
  // Has to be an ASSERT: with more requests than rows the loop would index past the end of the
  // table.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, want[i].method) << i;
    EXPECT_EQ(got[i].target, want[i].target) << i;
    EXPECT_EQ(got[i].body, want[i].body) << i;
    EXPECT_EQ(got[i].Header("authorization"), "Bearer op-token") << i;
    // A GET carries no body, so it must not announce a content type either; an absent header reads
    // as empty.
    EXPECT_EQ(got[i].Header("content-type"), want[i].method == "POST" ? "application/json" : "") << i;
  }
}

TEST(RelayAdmin, Refusals) {
  // The handler reads this variable by reference, so each case sets it before calling the client.
  // It is declared ahead of the server and therefore outlives it.
  HttpResponse answer;
  FakeHttpServer console([&](const HttpRequest&) { return answer; });
  auto admin = NewRelayAdmin(console.URL(), "op-token", "");
  ASSERT_TRUE(admin.ok());
  // Both 409 cases share this text. The relay's own status word follows in parentheses, and stays
  // empty when the body is not JSON, as with "oops".
  const std::string fixed = "the relay only deletes a customer that is disabled \xE2\x80\x94 disable it first";
  struct Case {
    HttpResponse answer;
    std::string error;
    base::ErrorKind kind;
    bool needs_disabled = false;
  } cases[] = {
      {{.status = 409, .body = R"({"status":"not_disabled"})"},
       StrCat("relay admin: ", fixed, " (not_disabled)"),
       base::ErrorKind::kConflict,
       true},
      {{.status = 409, .body = "oops"}, StrCat("relay admin: ", fixed, " ()"), base::ErrorKind::kConflict, true},
      {{.status = 404, .body = R"({"status":"unknown_customer"})"},
       "relay admin: the relay answered 404 \xE2\x80\x94 either that customer does not exist, or this gateway's "
       "[relay_admin] token is wrong (the relay refuses both the same way): unknown_customer",
       base::ErrorKind::kNotFound},
      {{.status = 500, .body = R"({"status":"db_down"})"},
       "relay admin: 500 Internal Server Error: db_down",
       base::ErrorKind::kUnavailable},
      {{.status = 401}, "relay admin: 401 Unauthorized: ", base::ErrorKind::kUnavailable},
      {{.status = 201, .body = R"({"status":"created"})"},
       "relay admin: 201 Created: created",
       base::ErrorKind::kUnavailable},
  };
  // Each answer is given once to a POST and once to a GET, and both must yield the same message
  // and kind. Success means exactly 200: even a 201 with a well-formed body is a refusal.
  for (const Case& c : cases) {
    answer = c.answer;
    const Status st = (*admin)->Delete("acme");
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    // Callers can tell "disable it first" from other refusals by this sentinel and need not
    // compare the text; only the two 409 cases match it.
    EXPECT_EQ(st.error().Is(port::ErrRelayDeleteNeedsDisabled()), c.needs_disabled) << c.error;
    EXPECT_EQ(st.error().Kind(), c.kind) << c.error;
    auto list = (*admin)->Customers("pending");
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message(), c.error);
    EXPECT_EQ(list.error().Kind(), c.kind) << c.error;
  }

  // Lists that do not decode.
  for (const std::string& body : {std::string("not json"), std::string(R"({"customers":{"id":"x"}})"),
                                 std::string(R"({"customers":[{"hourly_cap":"many"}]})"),
                                 // Over the 4 MiB cap: cut, so it cannot decode.
                                 StrCat(R"({"customers":[{"id":")", std::string(4 * 1024 * 1024, 'a'), R"("}]})")}) {
    // The status is 200 here, so the failure comes from reading the body: no JSON at all, an
    // object where an array belongs, a string where a number belongs, and a body cut at the cap.
    answer = HttpResponse{.status = 200, .body = body};
    auto list = (*admin)->Customers("");
    ASSERT_FALSE(list.ok());
    EXPECT_TRUE(list.error().message().starts_with("relay admin: decode customers: "))
        << list.error().message();
    EXPECT_EQ(list.error().Kind(), base::ErrorKind::kUnavailable) << list.error().message();
  }
  // A null list counts as no customers, unlike the object above, which is an error.
  answer = HttpResponse{.status = 200, .body = R"({"customers":null})"};
  auto none = (*admin)->Customers("");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(RelayAdmin, TransportAndURLs) {
  // Plain http only to this machine: the operator token travels in every
  // request.
  EXPECT_EQ(NewRelayAdmin("http://console.example.com", "t", "").error().message(),
            "relay admin: url must use https");
  // The exception for this machine covers http only; another scheme is refused even on a loopback
  // address.
  EXPECT_EQ(NewRelayAdmin("ftp://127.0.0.1", "t", "").error().message(), "relay admin: url must use https");
  EXPECT_EQ(NewRelayAdmin("ftp://127.0.0.1", "t", "").error().Kind(), base::ErrorKind::kInvalid);
  // Creating a client needs no answer from the console: nothing here serves these two addresses,
  // and both succeed.
  EXPECT_TRUE(NewRelayAdmin("http://localhost:1", "t", "").ok());
  EXPECT_TRUE(NewRelayAdmin("https://console.example.com", "t", "").ok());

  // Nothing listens: a transport failure.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket never
  // listens, so a connection is refused, and keeping it open until after the call stops another
  // process from taking the port.
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto closed = NewRelayAdmin(StrCat("http://127.0.0.1:", ntohs(addr.sin_port)), "t", "");
  ASSERT_TRUE(closed.ok());
  const Status st = (*closed)->Decide("acme", true);
  ::close(held);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("relay admin: ")) << st.error().message();
  EXPECT_EQ(st.error().Kind(), base::ErrorKind::kUnavailable);

  // HTTPS with the console's CA given as ca_cert; without it the
  // certificate does not verify.
  testing::TempDir dir;
  auto pki = testing::MakeTestPki(dir.path().string());
  ASSERT_TRUE(pki.ok());
  FakeHttpServer tls([](const HttpRequest&) { return HttpResponse{.status = 200, .body = std::string(kList)}; },
                     pki->ServerTls());
  auto trusted = NewRelayAdmin(tls.URL(), "op-token", pki->ca_cert_file);
  ASSERT_TRUE(trusted.ok());
  auto list = (*trusted)->Customers("pending");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(list->size(), 2u);
  // Creation succeeds without the CA, since the certificate is first checked when a request
  // connects.
  auto untrusted = NewRelayAdmin(tls.URL(), "op-token", "");
  ASSERT_TRUE(untrusted.ok());
  EXPECT_FALSE((*untrusted)->Customers("pending").ok());
  // Only the trusted client's request arrived; the other one ended in the handshake, before its
  // token was sent.
  EXPECT_EQ(tls.Requests().size(), 1u);
  // An unreadable CA file, by contrast, is reported at creation, with its path.
  EXPECT_EQ(NewRelayAdmin(tls.URL(), "t", dir.Sub("missing.pem")).error().message(),
            StrCat("push relay: read ca_cert: open ", dir.Sub("missing.pem"), ": no such file or directory"));
}

}  // namespace
}  // namespace kovrin::adapter::push
