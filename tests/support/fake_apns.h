// A stand-in for Apple's push service: HTTP/2 over TLS (ALPN "h2" only, so a
// client that does not speak HTTP/2 fails its handshake), listening on
// 127.0.0.1 at a free port from the moment it is built. It records what each
// request carried and answers by the device token in the path
// "/3/device/<token>": a few well-known tokens give Apple's error answers, a
// test may set its own, and any other token is answered 200.
//
//   auto pki = testing::MakeTestPki(dir.path());
//   testing::FakeApns apns(pki->ServerTls());
//   ... POST apns.URL() + "/3/device/" + testing::FakeApns::kTokenGone ...
//   EXPECT_EQ(apns.Requests().at(0).Header("apns-topic"), "com.example.app");
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/time.h"
#include "support/fake_http_server.h"

namespace kovrin::testing {

// A request as the service read it.
struct ApnsRequest {
  std::string method;     // ":method"
  std::string path;       // ":path"
  std::string scheme;     // ":scheme"
  std::string authority;  // ":authority"
  HttpHeaders headers;    // every other field, in order received (HTTP/2 names are lower case)
  std::string body;
  uint64_t connection = 0;  // 1, 2, ... in the order connections were accepted
  std::string protocol;     // the protocol agreed by ALPN: always "h2"
  std::vector<std::string> alpn_offered;  // what the client offered

  // The first value of the named field, or empty text; how many arrived.
  std::string Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
  // The device token of "/3/device/<token>", or empty text.
  std::string Token() const;
};

// How the service answers a token.
struct ApnsAnswer {
  int status = 200;
  std::string reason;  // the body {"reason": ...} when not empty
  // Answer only after this long (the stream stays open meanwhile); the
  // service's Stop ends the wait.
  base::Duration delay;
  // Answer only when the test calls ReleaseHeld (or the service stops).
  bool hold = false;
};

class FakeApns {
 public:
  // Tokens with a fixed answer, each 64 hex digits like a real device token.
  static constexpr std::string_view kTokenOK = "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a";
  // 400 {"reason":"BadDeviceToken"}
  static constexpr std::string_view kTokenBadDevice = "badd0000badd0000badd0000badd0000badd0000badd0000badd0000badd0000";
  // 403 {"reason":"ExpiredProviderToken"}
  static constexpr std::string_view kTokenExpiredJWT = "e403e403e403e403e403e403e403e403e403e403e403e403e403e403e403e403";
  // 410 {"reason":"Unregistered"}
  static constexpr std::string_view kTokenGone = "0410041004100410041004100410041004100410041004100410041004100410";
  // 500 {"reason":"InternalServerError"}
  static constexpr std::string_view kTokenServerError = "5005005005005005005005005005005005005005005005005005005005005005";
  // 200 after a 12 s stall.
  static constexpr std::string_view kTokenStall = "57a1157a1157a1157a1157a1157a1157a1157a1157a1157a1157a1157a1157a1";

  // Starts listening at once, served by `threads` threads (connections are
  // dealt out in turn). Aborts the test program when it cannot listen or the
  // TLS files do not load.
  explicit FakeApns(const FakeTlsConfig& tls, int threads = 1);
  ~FakeApns();  // Stop()
  FakeApns(const FakeApns&) = delete;
  FakeApns& operator=(const FakeApns&) = delete;

  // "https://127.0.0.1:<port>".
  std::string URL() const;
  uint16_t port() const { return port_; }

  // The answer for `token` from now on.
  void SetAnswer(std::string token, ApnsAnswer answer);
  // Whether requests are kept for Requests() (on by default; a load test
  // turns it off and reads only the counts).
  void SetRecording(bool on) { recording_ = on; }

  // Answers every held request now.
  void ReleaseHeld();
  // Waits until `n` requests in all have arrived, at most `timeout`; false
  // when they did not.
  bool WaitForRequests(size_t n, base::Duration timeout) const;

  std::vector<ApnsRequest> Requests() const;
  size_t RequestCount() const { return request_count_; }
  // Every "authorization" value seen, recorded or not.
  std::set<std::string> Authorizations() const;
  size_t ConnectionCount() const { return connection_count_; }

  // Stops listening, cuts every connection (ending stalls) and joins the
  // threads. Safe to call twice.
  void Stop();

  struct Impl;
  class Conn;

 private:
  friend class Conn;
  ApnsAnswer AnswerFor(std::string_view token) const;
  void Record(ApnsRequest request);

  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<bool> recording_{true};
  std::atomic<size_t> request_count_{0};
  std::atomic<size_t> connection_count_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;                 // a request was counted
  std::map<std::string, ApnsAnswer, std::less<>> answers_;  // guarded by mu_
  std::vector<ApnsRequest> requests_;                       // guarded by mu_
  std::set<std::string> authorizations_;                    // guarded by mu_
};

}  // namespace kovrin::testing
