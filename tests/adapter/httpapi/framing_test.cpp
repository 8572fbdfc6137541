/*
 * Feeds byte strings of HTTP/1.x requests to FrameRequests and checks what comes out: requests,
 * interim 100s, answers, and whether the connection closes or bytes stay pending. Describe
 * flattens a result into text lines, and ExpectFraming compares that list as a whole at several
 * read sizes, so an extra event fails a case just as a missing one does. Tests that need single
 * request fields, or just the first event, call FrameRequests themselves. The tests share no
 * state.
 */
#include "adapter/httpapi/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"

namespace kovrin::adapter::httpapi {
namespace {

using base::StrCat;
using Kind = FramingEvent::Kind;

// The events as one line each: "req GET /a body=..." , "100", "answer 400".
std::vector<std::string> Describe(const FramingResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events) {
    switch (e.kind) {
      case Kind::kContinue:
        out.push_back("100");
        break;
      case Kind::kRequest:
        out.push_back(StrCat("req ", e.request.method, " ", e.request.target, " body=", e.request.body));
        break;
      case Kind::kAnswer:
        out.push_back(StrCat("answer ", e.status));
        break;
    }
  }
  // The connection's state goes after the events. Zero pending bytes add no line, so a wanted list
  // without a pending entry also asserts that nothing is left over.
  if (r.closed) out.push_back("closed");
  if (r.pending > 0) out.push_back(StrCat("pending ", r.pending));
  return out;
}

using Lines = std::vector<std::string>;

// Every case is read whole, one byte at a time and in odd pieces: a socket
// may split the bytes anywhere, and the outcome must not depend on where.
void ExpectFraming(const std::string& name, const std::string& bytes, const Lines& want, FramingOptions o = {}) {
  // Size 0 is the read of everything at once; size 1 puts a break inside each CRLF. The options
  // come in by value, so setting read_size leaves the caller's copy alone.
  for (size_t read_size : {0, 1, 7}) {
    o.read_size = read_size;
    EXPECT_EQ(Describe(FrameRequests(bytes, o)), want) << name << " (read size " << read_size << ")";
  }
}

// After Connection: close, or an HTTP/1.0 request without keep-alive, the bytes behind are not
// read, so GET /never and GET /c give no event. OPTIONS * is answered without a request event, and
// the connection goes on to the next request.
TEST(FrameRequestsTest, KeepAlivePipeliningChunkedAndContinue) {
  struct Case {
    std::string name;
    std::string bytes;
    Lines want;
  };
  // The pending count starts at the first byte of the unfinished message, head included: 17 bytes
  // of request line and 9 of Host make 26, and for POST /b a 48-byte head plus the 2 body bytes
  // that came make 50.
  const std::vector<Case> cases = {
      {"pipelined",
       "GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\n",
       {"req GET /a body=", "req GET /b body="}},
      {"content length then close",
       "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabcPOST /b HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
       "Content-Length: 1\r\n\r\nxGET /never HTTP/1.1\r\nHost: t\r\n\r\n",
       {"req POST /a body=abc", "req POST /b body=x", "closed"}},
      {"chunked with extension and trailer",
       "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n"
       "X-Sum: 5\r\n\r\nGET /next HTTP/1.1\r\nHost: t\r\n\r\n",
       {"req POST /c body=abcde", "req GET /next body="}},
      {"continue",
       "POST /e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
       {"100", "req POST /e body=hi"}},
      // Nothing to wait for, so nothing to continue.
      {"continue without body", "GET /e HTTP/1.1\r\nHost: t\r\nExpect: 100-Continue\r\n\r\n", {"req GET /e body="}},
      {"continue over HTTP/1.0",
       "POST /e HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nz",
       {"req POST /e body=z", "closed"}},
      {"expectation failed",
       "POST /e HTTP/1.1\r\nHost: t\r\nExpect: later\r\nContent-Length: 1\r\n\r\nz",
       {"answer 417", "closed"}},
      {"HTTP/1.0 keep-alive",
       "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\nGET /c HTTP/1.0\r\n\r\n",
       {"req GET /a body=", "req GET /b body=", "closed"}},
      {"equal lengths",
       "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
       {"req POST /a body=ok"}},
      {"options star",
       "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\nGET /a HTTP/1.1\r\nHost: t\r\n\r\n",
       {"answer 200", "req GET /a body="}},
      {"incomplete head", "GET /a HTTP/1.1\r\nHost: t\r\n", {"pending 26"}},
      {"incomplete body after one request",
       "GET /a HTTP/1.1\r\nHost: t\r\n\r\nPOST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nab",
       {"req GET /a body=", "pending 50"}},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", {"answer 400", "closed"}},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", {"answer 400", "closed"}},
  };
  for (const auto& c : cases) ExpectFraming(c.name, c.bytes, c.want);
}

// A body whose length a proxy in front and this server could read
// differently is refused, and what follows it is never read as a request.
TEST(FrameRequestsTest, AmbiguousFramingIsRefusedAndCloses) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  // Each field passed in must bring its own CRLF, as the helper adds only the blank line that ends
  // the head. The smuggled request stands directly behind the body, where a reader that misjudges
  // the length would find it.
  auto post = [&](std::string_view fields, std::string_view body = "5\r\nhello\r\n0\r\n\r\n") {
    return StrCat("POST /a HTTP/1.1\r\nHost: t\r\n", fields, "\r\n", body, smuggled);
  };
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  // Chunked as the last coding after gzip leaves the end of the body clear but asks for a coding
  // that is not supported, hence 501; where chunked is missing, repeated or not last, the answer
  // is 400. With both a length of 3 and chunked, one reader would end the body after the 5 and its
  // CRLF and take hello for the next request, while another would read on to the end chunk.
  const std::vector<Case> cases = {
      {"gzip", post("Transfer-Encoding: gzip\r\n"), 400},
      {"xchunked", post("Transfer-Encoding: xchunked\r\n"), 400},
      {"chunked then identity", post("Transfer-Encoding: chunked, identity\r\n"), 400},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n"), 400},
      {"chunked on two lines", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"gzip line then chunked line", post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), 501},
      {"gzip then chunked", post("Transfer-Encoding: gzip, chunked\r\n"), 501},
      {"empty coding", post("Transfer-Encoding: \r\n"), 400},
      {"length and chunked", post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"chunked and length", post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), 400},
      {"gzip and length", post("Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", "abc"), 400},
      {"two lengths", post("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"), 400},
      {"length list", post("Content-Length: 3, 4\r\n", "abcd"), 400},
      {"signed length", post("Content-Length: +3\r\n", "abc"), 400},
      {"two hosts", post("Host: u\r\nContent-Length: 3\r\n", "abc"), 400},
      {"chunked over HTTP/1.0",
       StrCat("POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", smuggled), 400},
      {"no host", StrCat("GET /a HTTP/1.1\r\n\r\n", smuggled), 400},
      {"length in the trailer", post("Transfer-Encoding: chunked\r\n", "1\r\na\r\n0\r\nContent-Length: 9\r\n\r\n"),
       400},
      {"bad chunk size", post("Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n"), 400},
      {"huge chunk size", post("Transfer-Encoding: chunked\r\n", "ffffffffffffffffff\r\nhello\r\n0\r\n\r\n"), 400},
  };
  // The exact list shows that the smuggled request was dropped: had it been read, a req line would
  // follow, and had it been kept unread, a pending line.
  for (const auto& c : cases) ExpectFraming(c.name, c.bytes, {StrCat("answer ", c.status), "closed"});
}

// Chunk lines are read strictly: where a proxy in front and this server
// found different ends of a chunk, the rest would be read as a request.
TEST(FrameRequestsTest, ChunkedFramingIsStrict) {
  auto post = [](std::string_view chunks) {
    return StrCat("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", chunks);
  };
  struct Case {
    std::string name;
    std::string chunks;
    std::string want;  // the first event
  };
  // 00A is hex for 10 and takes the ten digits, and 000 is the end chunk. The trailer cases want
  // answer 400 as the first event, so a request may be handed out only once its trailer has been
  // checked, not as soon as its last data byte is in.
  const std::vector<Case> cases = {
      {"extensions", "3;a;b=c ; d = \"q \\\" t\"\r\nabc\r\n0;last\r\n\r\n", "req POST /c body=abc"},
      {"upper-case hex and zeros", "00A\r\n0123456789\r\n000\r\n\r\n", "req POST /c body=0123456789"},
      {"unclosed quote", "3;a=\"abc\r\nabc\r\n0\r\n\r\n", "answer 400"},
      {"control character in quotes", "3;a=\"a\x01\"\r\nabc\r\n0\r\n\r\n", "answer 400"},
      {"blank after the size", "3 \r\nabc\r\n0\r\n\r\n", "answer 400"},
      {"bare LF after the size", "3\nabc\r\n0\r\n\r\n", "answer 400"},
      {"bare CR in the size line", "3\r;a\r\nabc\r\n0\r\n\r\n", "answer 400"},
      {"no size", ";a\r\nabc\r\n0\r\n\r\n", "answer 400"},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", "answer 400"},
      {"bare LF after the data", "3\r\nabc\n0\r\n\r\n", "answer 400"},
      {"folded trailer", "1\r\na\r\n0\r\nX: a\r\n b\r\n\r\n", "answer 400"},
      {"blank before the trailer colon", "1\r\na\r\n0\r\nX : a\r\n\r\n", "answer 400"},
      {"framing field in the trailer", "1\r\na\r\n0\r\nTransfer-Encoding: chunked\r\n\r\n", "answer 400"},
  };
  for (const auto& c : cases) {
    for (size_t read_size : {0, 1, 5}) {
      FramingOptions o;
      o.read_size = read_size;
      Lines got = Describe(FrameRequests(post(c.chunks), o));
      // Stops the test before got[0] would index an empty list.
      ASSERT_FALSE(got.empty()) << c.name;
      EXPECT_EQ(got[0], c.want) << c.name << " (read size " << read_size << ")";
    }
  }
}

TEST(FrameRequestsTest, HeadAndTrailerCountAgainstTheHeaderLimit) {
  FramingOptions small;
  small.max_header_bytes = 1024;
  small.max_body_bytes = 100;
  // Sends a one-byte chunk, the end chunk and then the trailer. Trailer fields bring their own
  // line ends; the helper adds only the closing blank line.
  auto chunked = [](std::string_view trailer) {
    return StrCat("POST /t HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n", trailer, "\r\n");
  };
  ExpectFraming("trailer within the limit", chunked("X-A: b\r\n"), {"req POST /t body=a"}, small);
  ExpectFraming("one long trailer field", chunked(StrCat("X-A: ", std::string(2000, 'b'), "\r\n")),
                {"answer 431", "closed"}, small);
  // Too long is what it is however the line ends.
  ExpectFraming("long trailer line with a bare LF", chunked(StrCat("X-A: ", std::string(2000, 'b'), "\n")),
                {"answer 431", "closed"}, small);
  std::string many;
  // Ten fields of 17 bytes and ninety of 18 make 170 + 1620 = 1790 bytes, past the limit of 1024
  // though no single line comes near it.
  for (int i = 0; i < 100; ++i) many += StrCat("X-", i, ": 0123456789\r\n");
  ExpectFraming("many trailer fields", chunked(many), {"answer 431", "closed"}, small);
  // A trailer section that never ends is not buffered on and on either.
  ExpectFraming("endless trailer", chunked(std::string(5000, 'x')).substr(0, 5000), {"answer 431", "closed"}, small);
  // The extension never reaches a line end. It belongs to the chunk framing, and the answer wanted
  // is 400, not the 431 of an overlong head or trailer.
  ExpectFraming("endless chunk extension",
                StrCat("POST /t HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;x=", std::string(5000, 'y')),
                {"answer 400", "closed"}, small);

  // Many small fields add up, however the head arrives.
  std::string head = "GET /h HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < 100; ++i) head += StrCat("X-", i, ": 0123456789\r\n");
  ExpectFraming("head of many fields", head + "\r\n", {"answer 431", "closed"}, small);
  // The declared length is one over the limit of 100 and no body byte is sent, so the refusal must
  // come from the head alone.
  ExpectFraming("body limit", "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 101\r\n\r\n", {"answer 413", "closed"},
                small);

  // Fields of 64 KiB and more are fine where the limit allows them: the
  // parser must not throw on them, in the head or in the trailer.
  FramingOptions large;
  large.max_header_bytes = 1 << 20;
  // 70000 is past 65535, the largest 16-bit value, so a length kept in 16 bits would come out
  // wrong.
  const std::string big(70000, 'v');
  FramingResult r =
      FrameRequests(StrCat("GET /big HTTP/1.1\r\nHost: t\r\n", std::string(70000, 'N'), ": ", big, "\r\n\r\n"), large);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].request.headers.Get(std::string(70000, 'N')), big);
  ExpectFraming("trailer name of 64 KiB", chunked(StrCat(std::string(70000, 'N'), ": x\r\n")), {"req POST /t body=a"},
                large);
  ExpectFraming("trailer value of 64 KiB", chunked(StrCat("X-Big: ", big, "\r\n")), {"req POST /t body=a"}, large);
  ExpectFraming("trailer of 64 KiB at the default limit", chunked(StrCat("X-Big: ", big, "\r\n")),
                {"answer 431", "closed"});
}

TEST(FrameRequestsTest, RequestAsTheHandlerSeesIt) {
  FramingResult r = FrameRequests(
      "POST http://example.com/a%2Fb?x=1&y=%20 HTTP/1.1\r\nHost: example.com\r\nX-Multi: 1\r\nX-Multi: 2\r\n"
      "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-Device-Key-ID: from-trailer\r\n\r\n");
  ASSERT_EQ(r.events.size(), 1u);
  const Request& req = r.events[0].request;
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "http://example.com/a%2Fb?x=1&y=%20");
  // The raw path keeps %2F while path has it decoded to a slash, so only the raw form still tells
  // one segment holding a slash from two segments.
  EXPECT_EQ(req.raw_path, "/a%2Fb");
  EXPECT_EQ(req.path, "/a/b");
  EXPECT_EQ(req.Query("y"), " ");
  EXPECT_EQ(req.host, "example.com");
  // Looked up in lower case although sent as X-Multi, and the two lines stay two values.
  EXPECT_EQ(req.headers.Values("x-multi").size(), 2u);
  EXPECT_EQ(req.body, "hi");
  // Trailer fields never pose as header fields.
  EXPECT_FALSE(req.headers.Has("X-Device-Key-ID"));
  EXPECT_EQ(req.version, 11);
}

// An absolute-form target is reduced to what follows its authority.
TEST(FrameRequestsTest, AbsoluteFormTargets) {
  struct Case {
    std::string target, raw_path, raw_query;
  };
  const Case cases[] = {
      {"http://example.com/a?x=1", "/a", "x=1"},
      {"http://example.com", "/", ""},
      {"https://example.com:8443/", "/", ""},
      {"http://u:p@[::1]:80/p/q", "/p/q", ""},
      {"http://[2001:db8::1]/p?y=/z", "/p", "y=/z"},
      {"/origin?x=1", "/origin", "x=1"},
      // No path: the query is the query, wherever a "/" stands in it.
      {"http://example.com?x=1", "/", "x=1"},
      {"http://example.com?next=/admin", "/", "next=/admin"},
  };
  for (const Case& c : cases) {
    FramingResult r = FrameRequests(StrCat("GET ", c.target, " HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_EQ(r.events.size(), 1u) << c.target;
    const Request& req = r.events[0].request;
    // The target stays as the client sent it; only the parts derived from it lose the scheme and
    // authority.
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.raw_path, c.raw_path) << c.target;
    EXPECT_EQ(req.raw_query, c.raw_query) << c.target;
  }
  // Without a leading slash or a scheme the target is refused, not taken for a relative path.
  ExpectFraming("absolute-form without a scheme", "GET example.com/a HTTP/1.1\r\nHost: t\r\n\r\n",
                {"answer 400", "closed"});
}

}  // namespace
}  // namespace kovrin::adapter::httpapi
