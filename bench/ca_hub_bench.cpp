// Signing round trips through the CA hub (SignCert -> WebSocket -> CA ->
// answer -> caller) to 1, 2 and 4 local CA clients that answer at once,
// beside a raw Beast WebSocket echo of the same frame sizes in the same run.
// Items per second are round trips per second.
//
//   BM_HubSign/cas:N/threads:T   T callers of SignCert, N CAs connected
//   BM_RawEcho/threads:T         T clients, each on its own connection to an
//                                asynchronous Beast echo server
//   BM_RawEchoOneConn/inflight:T one connection with T frames outstanding
#include <utility>  // before any Asio header (Boost 1.74)

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/castore/hub.h"
#include "adapter/castore/hub_internal.h"
#include "adapter/httpapi/router.h"
#include "adapter/httpapi/server.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "json/writer.h"
#include "logging/logging.h"
#include "protocol/messages.h"
#include "sample_sign_request.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using kovrin::base::StrCat;
using namespace kovrin;  // NOLINT: a benchmark
namespace castore = kovrin::adapter::castore;
namespace httpapi = kovrin::adapter::httpapi;

// What a CA answers: a certificate the size of an OpenSSH Ed25519 user
// certificate line.
const std::string& Certificate() {
  static const std::string c = std::string("ssh-ed25519-cert-v01@openssh.com ") + std::string(420, 'A') + " req\n";
  return c;
}

std::string Answer(std::string_view request_id) {
  json::Writer w;
  w.BeginObject();
  w.Field("type", "ca_sign_response");
  w.Field("request_id", request_id);
  w.Field("certificate", base::ToBytes(Certificate()));
  w.EndObject();
  return w.Take();
}

// The request id of a signing frame, found without parsing the rest.
std::string_view RequestIDOf(std::string_view frame) {
  constexpr std::string_view key = "\"request_id\":\"";
  size_t at = frame.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  return frame.substr(at, frame.find('"', at) - at);
}

// A CA client on its own I/O thread that answers every request at once.
class BenchCA {
 public:
  BenchCA(uint16_t port, std::string ca_id) : ws_(ioc_) {
    tcp::resolver resolver(ioc_);
    beast::get_lowest_layer(ws_).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("X-CA-Token", "bench-token"); }));
    ws_.handshake(StrCat("127.0.0.1:", port), "/v1/ca/ws");
    json::Writer w;
    w.BeginObject();
    w.Field("type", "ca_hello");
    w.Field("ca_id", ca_id);
    w.Field("ssh_public_key_b64", "AAAAC3NzaC1lZDI1NTE5AAAAIBench");
    w.Field("ssh_key_type", "ed25519");
    w.EndObject();
    ws_.text(true);
    ws_.write(asio::buffer(w.str()));
    beast::flat_buffer ack;
    ws_.read(ack);  // {"type":"ca_hello_ack"}
    DoRead();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~BenchCA() {
    asio::post(ioc_, [this] {
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
    thread_.join();
  }

 private:
  void DoRead() {
    ws_.async_read(buf_, [this](error_code ec, size_t) {
      if (ec) return;
      std::string frame = beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
      out_.push_back(Answer(RequestIDOf(frame)));
      if (!writing_) DoWrite();
      DoRead();
    });
  }
  void DoWrite() {
    writing_ = true;
    ws_.async_write(asio::buffer(out_.front()), [this](error_code ec, size_t) {
      out_.pop_front();
      if (ec || out_.empty()) {
        writing_ = false;
        return;
      }
      DoWrite();
    });
  }

  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  bool writing_ = false;
  std::thread thread_;
};

// A hub behind the gateway's HTTP server with `n` CAs connected; built once
// per CA count and kept for the whole run.
struct HubEnv {
  explicit HubEnv(int n) {
    castore::HubOptions o;
    o.token = "bench-token";
    o.logger = logging::Logger(logging::Level::kError, logging::Format::kJSON, logging::StderrSink());
    hub = std::make_unique<castore::Hub>(o);
    (void)router.Handle("GET /v1/ca/ws", hub->Handler());
    httpapi::ServerOptions so;
    so.addr = "127.0.0.1:0";
    so.logger = o.logger;
    server = std::make_unique<httpapi::Server>(so, router.AsHandler());
    (void)server->Start();
    for (int i = 0; i < n; ++i) cas.push_back(std::make_unique<BenchCA>(server->Port(), StrCat("ca-", i)));
    // The last hello ack goes out just before its registration.
    while (hub->CAStatus().CAs.size() < static_cast<size_t>(n)) std::this_thread::yield();
  }
  httpapi::Router router;
  std::unique_ptr<castore::Hub> hub;
  std::unique_ptr<httpapi::Server> server;
  std::vector<std::unique_ptr<BenchCA>> cas;
};

HubEnv& HubFor(int n) {
  static std::mutex mu;
  static std::map<int, HubEnv*> envs;  // never freed: lives for the run
  std::lock_guard lock(mu);
  auto& e = envs[n];
  if (e == nullptr) e = new HubEnv(n);
  return *e;
}

std::atomic<uint64_t> g_seq{0};

void BM_HubSign(benchmark::State& state) {
  HubEnv& env = HubFor(static_cast<int>(state.range(0)));
  protocol::CASignRequest req = bench::SampleSignRequest("");
  for (auto _ : state) {
    req.RequestID = StrCat("bench-", g_seq.fetch_add(1));
    auto r = env.hub->SignCert(req);
    if (!r.ok()) {
      state.SkipWithError(r.status.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.answer);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["request_bytes"] = static_cast<double>(castore::SignFrame(req).size());
    state.counters["answer_bytes"] = static_cast<double>(Answer(req.RequestID).size());
  }
}
BENCHMARK(BM_HubSign)->ArgName("cas")->Arg(1)->Arg(2)->Arg(4)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// The raw baseline: an asynchronous Beast echo server on two I/O threads that
// answers each request-sized frame with an answer-sized frame, and clients
// doing blocking round trips.
struct EchoEnv {
  EchoEnv() : acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    answer = Answer("bench-0000000000");
    Accept();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    port = acceptor.local_endpoint().port();
  }

  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(tcp::socket s, const std::string& a) : ws(std::move(s)), answer(a) {}
    void Start() {
      beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
      ws.async_accept([self = shared_from_this()](error_code ec) {
        if (!ec) self->Read();
      });
    }
    void Read() {
      ws.async_read(buf, [self = shared_from_this()](error_code ec, size_t) {
        if (ec) return;
        self->buf.consume(self->buf.size());
        self->ws.text(true);
        self->ws.async_write(asio::buffer(self->answer), [self](error_code wec, size_t) {
          if (!wec) self->Read();
        });
      });
    }
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buf;
    const std::string& answer;
  };

  void Accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Conn>(std::move(s), answer)->Start();
      Accept();
    });
  }

  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::string answer;
  std::vector<std::thread> threads;
  uint16_t port = 0;
};

EchoEnv& Echo() {
  static EchoEnv* env = new EchoEnv();  // never freed: lives for the run
  return *env;
}

void BM_RawEcho(benchmark::State& state) {
  EchoEnv& env = Echo();
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  tcp::resolver resolver(ioc);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(env.port)));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/");
  ws.text(true);
  const std::string frame = castore::SignFrame(bench::SampleSignRequest("bench-0000000000"));
  beast::flat_buffer buf;
  for (auto _ : state) {
    ws.write(asio::buffer(frame));
    ws.read(buf);
    buf.consume(buf.size());
  }
  state.SetItemsProcessed(state.iterations());
  error_code ignored;
  ws.next_layer().close(ignored);
}
BENCHMARK(BM_RawEcho)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// The same echo over one connection with `inflight` frames outstanding, all
// on the client's I/O thread: what one WebSocket connection (one CA) can
// carry at that concurrency, without any hand-over between threads.
void BM_RawEchoOneConn(benchmark::State& state) {
  EchoEnv& env = Echo();
  const int inflight = static_cast<int>(state.range(0));
  constexpr int kBatch = 2000;
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  tcp::resolver resolver(ioc);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(env.port)));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/");
  ws.text(true);
  const std::string frame = castore::SignFrame(bench::SampleSignRequest("bench-0000000000"));
  beast::flat_buffer buf;
  int to_send = 0, to_receive = 0, queued = 0;
  bool writing = false;
  std::function<void()> write_next, read_next;
  write_next = [&] {
    if (writing || queued == 0) return;
    writing = true;
    --queued;
    ws.async_write(asio::buffer(frame), [&](error_code ec, size_t) {
      writing = false;
      if (!ec) write_next();
    });
  };
  read_next = [&] {
    ws.async_read(buf, [&](error_code ec, size_t) {
      if (ec) return;
      buf.consume(buf.size());
      if (--to_receive == 0) return;
      if (to_send > 0) {
        --to_send;
        ++queued;
        write_next();
      }
      read_next();
    });
  };
  for (auto _ : state) {
    to_receive = kBatch;
    to_send = kBatch - inflight;
    queued = inflight;
    write_next();
    read_next();
    ioc.restart();
    ioc.run();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  error_code ignored;
  ws.next_layer().close(ignored);
}
BENCHMARK(BM_RawEchoOneConn)->ArgName("inflight")->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

}  // namespace
