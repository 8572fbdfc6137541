#include "logging/logging.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "support/capture_sink.h"

namespace kovrin::logging {
namespace {

using kovrin::testing::CaptureSink;

json::Value ParseLine(const std::string& line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  auto v = json::Parse(line);
  EXPECT_TRUE(v) << line;
  return v ? *v : json::Value();
}

TEST(Logger, JSONRecordReadsBackWithFieldsInOrder) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log = New("info", "json", sink);
  log.With({{"component", "ledger"}})
      .Info("ledger_appended", {{"seq", int64_t{42}}, {"ok", true}, {"took", Duration::Milliseconds(5)},
                                 {"error", Error("disk <full>")}, {"servers", std::vector<std::string>{"db1", "a\"b"}}});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_EQ(l.find("{\"time\":\""), 0u) << l;
  EXPECT_LT(l.find("\"level\":\"INFO\""), l.find("\"msg\":"));
  EXPECT_LT(l.find("\"msg\":"), l.find("\"component\":"));
  EXPECT_LT(l.find("\"component\":"), l.find("\"seq\":"));
  json::Value v = ParseLine(l);
  EXPECT_EQ(v["msg"], "ledger_appended");
  EXPECT_EQ(v["component"], "ledger");
  EXPECT_EQ(v["seq"], 42);
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["took"], 5000000);
  EXPECT_EQ(v["error"], "disk <full>");
  EXPECT_EQ(v["servers"], json::Value::array({"db1", "a\"b"}));
  EXPECT_TRUE(Time::ParseRFC3339(v["time"].get<std::string>()));
}

// The record as json::Writer writes its members, the time left out: what
// the logger must write byte for byte after its "time" member.
std::string WriterLine(std::string_view level, std::string_view msg, const std::vector<Attr>& attrs) {
  json::Writer w;
  w.BeginObject();
  w.Field("level", level);
  w.Field("msg", msg);
  for (const Attr& a : attrs) {
    w.Key(a.key);
    const Value& v = a.value;
    switch (v.kind()) {
      case Value::Kind::kString: w.String(v.str()); break;
      case Value::Kind::kInt: w.Int(v.int_value()); break;
      case Value::Kind::kUint: w.Uint(v.uint_value()); break;
      case Value::Kind::kFloat: w.Double(v.float_value()); break;
      case Value::Kind::kBool: w.Bool(v.int_value() != 0); break;
      case Value::Kind::kDuration: w.Int(v.int_value()); break;
      case Value::Kind::kTime: w.Time(v.time_value()); break;
      case Value::Kind::kStrings: w.WriteArray(v.list_value()); break;
    }
  }
  w.EndObject();
  return w.Take() + "\n";
}

// A line with its leading "time" member taken out.
std::string WithoutTime(const std::string& line) {
  const std::string head = "{\"time\":\"";
  EXPECT_EQ(line.rfind(head, 0), 0u) << line;
  const size_t end = line.find("\",", head.size());
  EXPECT_NE(end, std::string::npos) << line;
  return "{" + line.substr(end + 2);
}

TEST(Logger, JSONRecordIsWhatTheJSONWriterWrites) {
  const std::string long_text(5000, 'y');  // beyond the buffer a thread keeps
  struct Case {
    std::string name;
    std::vector<Attr> bound, attrs;
  } cases[] = {
      {"plain", {}, {{"method", "GET"}, {"path", "/"}, {"status", 404}, {"bytes", 19ull}}},
      {"escapes",
       {{"component", "a<b>&\"c\"\\"}},
       {{"text", "line\nbreak\ttab\x01"}, {"utf8", "caf\xc3\xa9 \xe2\x80\xa8"}, {"bad", "a\xffz"},
        {"k\"ey", "long enough to take the sixteen-byte steps, with a < in the middle"}}},
      {"kinds",
       {{"n", -7}, {"when", Time::FromUnix(1700000000, 250000000)}},
       {{"u", std::numeric_limits<unsigned long long>::max()},
        {"i", std::numeric_limits<long long>::min()},
        {"f", 0.1},
        {"tiny", 1e-7},
        {"yes", true},
        {"no", false},
        {"took", Duration::Milliseconds(1500)},
        {"at", Time::FromUnix(0, 0)},
        {"list", std::vector<std::string>{"a", "<b>"}},
        {"none", std::vector<std::string>{}}}},
      {"long", {{"trace_id", "0123456789abcdef"}}, {{"text", long_text}}},
      // Short texts around each byte the line must escape or may not copy
      // as it is, and texts around the length that is copied at once.
      {"short",
       {},
       {{"q", "a\"b"}, {"bs", "a\\b"}, {"lt", "a<b"}, {"gt", "a>b"}, {"amp", "a&b"}, {"ctl", "a\x1f"},
        {"del", "a\x7f"}, {"hi", "a\x80"}, {"utf8", "\xc3\xa9"}, {"", ""}, {"\x7f", std::string(31, 'x') + "<"},
        {"k<", std::string(32, 'x') + "<"}, {"33", std::string(33, 'x')}, {"32", std::string(32, '\n')}}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<CaptureSink>();
    Logger log = New("info", "json", sink);
    for (const Attr& a : c.bound) log = log.With({a});
    log.LogAttrs(Level::kWarn, "http_request", c.attrs);
    log.LogAttrs(Level::kWarn, "http_request", c.attrs);  // the thread's buffer used again
    std::vector<Attr> all = c.bound;
    all.insert(all.end(), c.attrs.begin(), c.attrs.end());
    const auto lines = sink->Lines();
    ASSERT_EQ(lines.size(), 2u) << c.name;
    for (const auto& l : lines) EXPECT_EQ(WithoutTime(l), WriterLine("WARN", "http_request", all)) << c.name;
  }
}

// A sink that logs while it writes a line: the inner line is written whole
// and the outer one is not disturbed.
TEST(Logger, ASinkThatLogsKeepsBothLinesWhole) {
  auto inner = std::make_shared<CaptureSink>();
  Logger inner_log = New("info", "json", inner);
  class Echo final : public Sink {
   public:
    explicit Echo(Logger l) : l_(std::move(l)) {}
    void Write(std::string_view line) override {
      l_.Info("echo", {{"len", static_cast<unsigned long long>(line.size())}});
      got_ = std::string(line);
    }
    std::string got_;

   private:
    Logger l_;
  };
  auto echo = std::make_shared<Echo>(inner_log);
  Logger outer = New("info", "json", echo);
  outer.Info("outer", {{"text", "kept"}});
  EXPECT_EQ(WithoutTime(echo->got_), WriterLine("INFO", "outer", {{"text", "kept"}}));
  ASSERT_EQ(inner->Lines().size(), 1u);
  EXPECT_EQ(ParseLine(inner->Lines()[0])["len"], echo->got_.size());
}

TEST(Logger, TextRecordQuotesWhereNeeded) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log = New("debug", "text", sink);
  log.Debug("gateway_listening", {{"addr", ":8443"}, {"note", "two words"}, {"empty", ""}, {"took", Duration::Seconds(90)},
                                  {"one", std::vector<std::string>{"db1"}},
                                  {"two", std::vector<std::string>{"db1", "db2"}}});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_EQ(l.find("time="), 0u);
  EXPECT_NE(l.find(" level=DEBUG msg=gateway_listening addr=:8443 note=\"two words\" empty=\"\" took=1m30s one=[db1] two=\"[db1 db2]\"\n"),
            std::string::npos)
      << l;
}

TEST(Logger, TextRecordBoundAttributesComeFirst) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log = New("info", "text", sink).With({{"component", "two words"}}).With({{"trace_id", "0123456789abcdef"}});
  log.Warn("http_request", {{"status", 404}, {"path", "/"}});
  log.Warn("http_request", {{"status", 405}});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" level=WARN msg=http_request component=\"two words\" trace_id=0123456789abcdef status=404 path=/\n"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" msg=http_request component=\"two words\" trace_id=0123456789abcdef status=405\n"),
            std::string::npos)
      << lines[1];
}

TEST(Logger, LevelsFilter) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log = New("warn", "", sink);
  log.Info("dropped");
  log.Debug("dropped");
  log.Warn("kept");
  log.Error("kept");
  EXPECT_EQ(sink->Lines().size(), 2u);
  EXPECT_EQ(log.level(), Level::kWarn);
}

TEST(New, LevelAndFormatTexts) {
  struct Case {
    std::string level, format;
    Level want_level;
    Format want_format;
    std::vector<std::string> warnings;  // messages, in order
  } cases[] = {
      {"WARNING", "TEXT", Level::kWarn, Format::kText, {}},
      {" debug ", " json ", Level::kDebug, Format::kJSON, {}},
      {"", "", Level::kInfo, Format::kJSON, {}},
      {"error", "json", Level::kError, Format::kJSON, {}},
      {"verbose", "json", Level::kInfo, Format::kJSON, {"unknown log level, using info"}},
      {"info", "yaml", Level::kInfo, Format::kJSON, {"unknown log format, using json"}},
      {"loud", "xml", Level::kInfo, Format::kJSON, {"unknown log level, using info", "unknown log format, using json"}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<CaptureSink>();
    Logger log = New(c.level, c.format, sink);
    EXPECT_EQ(log.level(), c.want_level) << c.level;
    EXPECT_EQ(log.format(), c.want_format) << c.format;
    auto lines = sink->Lines();
    ASSERT_EQ(lines.size(), c.warnings.size()) << c.level << "/" << c.format;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(ParseLine(lines[i])["msg"], c.warnings[i]);
      EXPECT_NE(lines[i].find(R"("level":"WARN")"), std::string::npos);
    }
  }
}

TEST(New, UnknownLevelWarningCarriesTextAsGiven) {
  auto sink = std::make_shared<CaptureSink>();
  New(" Verbose", "Yaml ", sink);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // "level" appears twice in the first record (record level, then the
  // attribute); the attribute, written last, is what a reader keeps.
  EXPECT_NE(lines[0].find(R"("level":" Verbose")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("format":"Yaml ")"), std::string::npos) << lines[1];
}

TEST(TraceID, SixteenLowerHexAndDistinctAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(NewTraceID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  size_t high_nibble_set = 0;  // all 16 digits carry randomness, the first too
  for (const auto& list : ids) {
    for (const auto& id : list) {
      ASSERT_EQ(id.size(), 16u) << id;
      ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      if (id[0] >= '8') ++high_nibble_set;
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_GT(high_nibble_set, static_cast<size_t>(kThreads * kPerThread) / 3);
  EXPECT_LT(high_nibble_set, static_cast<size_t>(kThreads * kPerThread) * 2 / 3);
}

// What the earlier generator did (a SplitMix64 step over a per-thread
// counter) and how one of its outputs gave away the next: the output step
// can be undone, which yields the counter.
uint64_t SplitMixOut(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
constexpr uint64_t kGamma = 0x9e3779b97f4a7c15ULL;
uint64_t InverseOdd(uint64_t a) {
  uint64_t x = a;  // right to 3 bits; each step doubles that
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}
uint64_t UnXorShift(uint64_t y, int s) {
  uint64_t x = y;
  for (int i = 0; i < 64 / s + 1; ++i) x = y ^ (x >> s);
  return x;
}
uint64_t SplitMixState(uint64_t out) {
  uint64_t z = UnXorShift(out, 31) * InverseOdd(0x94d049bb133111ebULL);
  z = UnXorShift(z, 27) * InverseOdd(0xbf58476d1ce4e5b9ULL);
  return UnXorShift(z, 30);
}
uint64_t NextAfter(uint64_t out) { return SplitMixOut(SplitMixState(out) + kGamma); }

TEST(TraceID, TheNextIdIsNotPredictedFromTheLast) {
  // The predictor works on the earlier generator's ids.
  uint64_t state = 0x0123456789abcdefULL;
  const uint64_t first = SplitMixOut(state += kGamma);
  const uint64_t second = SplitMixOut(state += kGamma);
  ASSERT_EQ(NextAfter(first), second);

  // A thread's consecutive ids: neither the earlier generator's next value
  // nor a fixed step from the one before.
  constexpr int kIDs = 2000;
  std::vector<uint64_t> ids;
  for (int i = 0; i < kIDs; ++i) {
    const std::string id = NewTraceID();
    ASSERT_EQ(id.size(), 16u) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.push_back(std::stoull(id, nullptr, 16));
  }
  int predicted = 0;
  std::set<uint64_t> steps;
  for (int i = 1; i < kIDs; ++i) {
    if (NextAfter(ids[i - 1]) == ids[i]) ++predicted;
    steps.insert(ids[i] - ids[i - 1]);
  }
  EXPECT_EQ(predicted, 0);
  EXPECT_GT(steps.size(), static_cast<size_t>(kIDs) / 2);
}

TEST(Context, CarriesLoggerAndTraceID) {
  Context empty;
  EXPECT_EQ(TraceID(empty), "");
  auto sink = std::make_shared<CaptureSink>();
  Context c = WithTraceID(WithLogger(empty, New("info", "json", sink)), "0123456789abcdef");
  EXPECT_EQ(TraceID(c), "0123456789abcdef");
  Ctx(c).Info("x");
  EXPECT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(TraceID(empty), "");  // the original is unchanged
}

// A line of either format from its level on: without its time, which
// differs between two records.
std::string FromLevel(const std::string& line) {
  const size_t level = line.find("level");
  return level == std::string::npos ? line : line.substr(level);
}

// A record whose fields are written straight into the line is the record
// of the same attributes given as a list, byte for byte, in either format.
TEST(Logger, LogFieldsWritesWhatLogWrites) {
  for (const char* format : {"json", "text"}) {
    SCOPED_TRACE(format);
    auto want_sink = std::make_shared<CaptureSink>();
    auto got_sink = std::make_shared<CaptureSink>();
    const Logger want = New("info", format, want_sink).With({{"trace_id", "t 1"}});
    const Logger got = New("info", format, got_sink).With({{"trace_id", "t 1"}});
    const std::string odd = "a \"b\"\n\t<&>\xff=\u2028";
    const int64_t lo = std::numeric_limits<int64_t>::min();
    const uint64_t hi = std::numeric_limits<uint64_t>::max();
    want.Warn("http_request", {{"method", "GET"}, {"path", odd}, {"empty", ""}, {"status", 404}, {"dur_ms", lo},
                               {"bytes", hi}, {"zero", uint64_t{0}}, {"snake_case_9", "v"}});
    got.LogFields(Level::kWarn, "http_request", [&](FieldWriter& w) {
      w.Text("method", "GET");
      w.Text("path", odd);
      w.Text("empty", "");
      w.Int("status", 404);
      w.Int("dur_ms", lo);
      w.Uint("bytes", hi);
      w.Uint("zero", 0);
      w.Text("snake_case_9", "v");
    });
    want.Info("none");
    got.LogFields(Level::kInfo, "none", [](FieldWriter&) {});
    bool ran = false;
    got.LogFields(Level::kDebug, "dropped", [&](FieldWriter&) { ran = true; });
    EXPECT_FALSE(ran);  // below the level: not even filled
    const auto want_lines = want_sink->Lines(), got_lines = got_sink->Lines();
    ASSERT_EQ(want_lines.size(), 2u);
    ASSERT_EQ(got_lines.size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(FromLevel(got_lines[i]), FromLevel(want_lines[i]));
  }
}

// The request context made in one go writes what the composed calls write,
// byte for byte, and keeps its logger and id alive for as long as any copy
// of either lives.
TEST(Context, WithRequestIsLoggerWithTraceIDAndTheID) {
  struct Case {
    const char* format;
    const char* id;
  };
  for (const Case& tc : {Case{"json", "0123456789abcdef"}, Case{"json", "a\"b\n<c>"}, Case{"text", "0123456789abcdef"},
                         Case{"text", "two words"}, Case{"json", ""}, Case{"text", ""}}) {
    SCOPED_TRACE(std::string(tc.format) + " " + tc.id);
    auto want_sink = std::make_shared<CaptureSink>();
    auto got_sink = std::make_shared<CaptureSink>();
    const Attrs bound = {{"component", "http"}, {"n", 7}};
    const Logger want_base = New("info", tc.format, want_sink).With(bound);
    Context want = WithTraceID(WithLogger(Context(), want_base.With({{"trace_id", tc.id}})), tc.id);
    Logger from_got, child_of_got;
    {
      Context got = WithRequest(Context(), New("info", tc.format, got_sink).With(bound), tc.id);
      EXPECT_EQ(TraceID(got), tc.id);
      ASSERT_TRUE(got.has_logger());
      Context copy = got;
      from_got = Ctx(copy);
      child_of_got = Ctx(got).With({{"step", "inner"}});
      Ctx(got).Info("first", {{"k", "v"}});
      Ctx(got).Debug("dropped");  // the level is the base logger's
    }
    Ctx(want).Info("first", {{"k", "v"}});
    from_got.Warn("after", {{"x", 1}});  // the context and its copies have gone
    Ctx(want).Warn("after", {{"x", 1}});
    child_of_got.Info("child", {{"x", 2}});  // a logger made from it, too
    Ctx(want).With({{"step", "inner"}}).Info("child", {{"x", 2}});
    const auto want_lines = want_sink->Lines(), got_lines = got_sink->Lines();
    ASSERT_EQ(got_lines.size(), 3u);
    ASSERT_EQ(want_lines.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(FromLevel(got_lines[i]), FromLevel(want_lines[i]));
  }
  // Made on top of a context that has an id and a logger: both replaced.
  auto sink = std::make_shared<CaptureSink>();
  Context outer = WithTraceID(WithLogger(Context(), New("info", "json", sink)), "outer");
  Context inner = WithRequest(outer, New("info", "json", sink), "inner");
  EXPECT_EQ(TraceID(inner), "inner");
  EXPECT_EQ(TraceID(outer), "outer");
  Ctx(inner).Info("x");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(ParseLine(sink->Lines()[0])["trace_id"], "inner");
  // One request's logger made from another's keeps both ids, in order.
  Context nested = WithRequest(Context(), Ctx(inner), "nested");
  inner = Context();
  Ctx(nested).Info("y");
  ASSERT_EQ(sink->Lines().size(), 2u);
  const std::string line = sink->Lines()[1];
  EXPECT_LT(line.find("\"trace_id\":\"inner\""), line.find("\"trace_id\":\"nested\"")) << line;
}

TEST(Logger, ConcurrentRecordsStayWhole) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log = New("info", "json", sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Info("tick", {{"t", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) ParseLine(l);
}

// The process's standard error as a pipe (the way a service manager collects
// it): short records written by many threads at once and records longer than
// a pipe takes in one piece all read back whole, none spliced into another.
TEST(StderrSink, ShortAndLongLinesStayWholeOnAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  ::close(fds[1]);

  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  constexpr int kShortThreads = 6, kShortLines = 2000, kLongThreads = 2, kLongLines = 100;
  const std::string long_text(3 * PIPE_BUF, 'x');
  Logger log = New("info", "json", StderrSink());
  std::vector<std::thread> writers;
  for (int t = 0; t < kShortThreads; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kShortLines; ++i) log.Info("short", {{"t", t}, {"i", i}});
    });
  }
  for (int t = 0; t < kLongThreads; ++t) {
    writers.emplace_back([&log, &long_text, t] {
      for (int i = 0; i < kLongLines; ++i) log.Info("long", {{"t", t}, {"i", i}, {"text", long_text}});
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(::dup2(saved, STDERR_FILENO), STDERR_FILENO);  // the pipe's last writer goes
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  int shorts = 0, longs = 0;
  size_t at = 0;
  while (at < got.size()) {
    const size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a record without its line feed";
    const std::string line = got.substr(at, end + 1 - at);
    at = end + 1;
    json::Value v = ParseLine(line);
    ASSERT_TRUE(v.is_object()) << line.substr(0, 200);
    if (v.value("msg", "") == "long") {
      EXPECT_EQ(v.value("text", ""), long_text);
      ++longs;
    } else {
      ++shorts;
    }
  }
  EXPECT_EQ(shorts, kShortThreads * kShortLines);
  EXPECT_EQ(longs, kLongThreads * kLongLines);
}

}  // namespace
}  // namespace kovrin::logging
