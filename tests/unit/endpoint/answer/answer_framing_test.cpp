// Framing a handler's answer, seen through a sink that records the bytes.

#include "endpoint/answer/answer_framing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "exporter_texts.hpp"
#include "test_support.hpp"

namespace {

using namespace tavrin;

using tavrin::testing_support::HttpAnswer;
using tavrin::testing_support::kGreeting;
using tavrin::testing_support::kGreetingFirstLine;
using tavrin::testing_support::kGreetingSecondLine;
using tavrin::testing_support::parseAnswer;

// Stands in for the connection: it keeps what the writer sends in memory and lets a test choose
// when sending fails and how discarding the request body ends.
class RecordingSink final : public AnswerSink {
 public:
  std::optional<Error> send(std::span<const boost::asio::const_buffer> pieces) override {
    // Counted before the failure check, so a failed attempt counts too. With failAfter = 0 the
    // first call makes sends 1, which is greater than 0, and fails; a negative failAfter never
    // fails.
    ++sends;
    if (failAfter >= 0 && sends > failAfter) return Error{"write: broken pipe"};
    // The pieces only point at the writer's memory, so their bytes are copied here. How a send was
    // split is lost; only the order of the bytes stays.
    for (const auto& p : pieces) bytes.append(static_cast<const char*>(p.data()), p.size());
    return std::nullopt;
  }
  BodyDiscard discardBody() override {
    ++discards;
    return discardOutcome;
  }

  std::string bytes;
  int sends = 0;
  int failAfter = -1;  // sends that succeed before every later one fails
  int discards = 0;
  BodyDiscard discardOutcome = BodyDiscard::Done;
};

// Holds copies, so it outlives the sink and the writer. The raw bytes serve checks on header order
// and on how the answer ends, the parsed answer those on single values.
struct Framed {
  std::string bytes;
  HttpAnswer answer;
  bool reusable;
  bool bodyLimitHit;
  int sends;
  int discards;
};

// Runs one whole answer in the order the writer needs: reset with the context, the handler, then
// finish. Tests that need a failing sink or a look before finish drive the writer themselves.
Framed frame(const AnswerContext& context, const std::function<void(ResponseWriter&)>& handler,
             BodyDiscard discard = BodyDiscard::Done) {
  RecordingSink sink;
  sink.discardOutcome = discard;
  AnswerWriter writer(sink);
  writer.reset(context);
  handler(writer);
  // A short answer is still in the buffer here and goes out only now, so the bytes must be read
  // after this call.
  writer.finish();
  // The values follow the field order of Framed. A HEAD answer may state a length with no body
  // after it, so the parser is told which kind it reads.
  return {sink.bytes,        parseAnswer(sink.bytes, context.head),
          writer.reusable(), writer.bodyLimitHit(),
          sink.sends,        sink.discards};
}

AnswerContext http11() {
  return {};
}
AnswerContext http10() {
  AnswerContext c;
  c.http11 = false;
  // An HTTP/1.0 connection closes after the answer unless the client asks otherwise.
  c.wantsClose = true;
  return c;
}

// A header's value, or nothing when the answer has none.
std::optional<std::string> headerOf(const HttpAnswer& answer, const std::string& name) {
  // Keeps a missing header apart from one with an empty value, so the tables below can expect
  // std::nullopt for "must not be there".
  if (!answer.hasHeader(name)) return std::nullopt;
  return answer.header(name);
}

// Writes twice on purpose: the two lines, 92 bytes together, must still leave as one send with one
// length.
auto greeting = [](ResponseWriter& w) {
  w.write(kGreetingFirstLine);
  w.write(kGreetingSecondLine);
};

TEST(AnswerFraming, SmallAnswerGoesOutInOnePieceWithItsLength) {
  const Framed f = frame(http11(), greeting);
  EXPECT_EQ(f.sends, 1);
  EXPECT_EQ(f.answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(f.answer.header("Content-Length"), "92");
  EXPECT_EQ(f.answer.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(f.answer.hasHeader("Transfer-Encoding"));
  EXPECT_FALSE(f.answer.hasHeader("Connection"));
  // The date differs from run to run, so only its shape can be compared.
  EXPECT_TRUE(
      tavrin::testing_support::fitsShape(f.answer.header("Date"), "Aaa, 99 Aaa 9999 99:99:99 GMT"))
      << f.answer.header("Date");
  EXPECT_EQ(f.answer.body, kGreeting);
  EXPECT_TRUE(f.reusable);
}

TEST(AnswerFraming, NothingWrittenGivesLengthZeroAndNoType) {
  const Framed f = frame(http11(), [](ResponseWriter&) {});
  EXPECT_EQ(f.answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(f.answer.header("Content-Length"), "0");
  EXPECT_FALSE(f.answer.hasHeader("Content-Type"));
  EXPECT_TRUE(f.answer.hasHeader("Date"));
  EXPECT_TRUE(f.reusable);
}

TEST(AnswerFraming, StatusSetByTheHandler) {
  const Framed f = frame(http11(), [](ResponseWriter& w) { w.setStatus(500); });
  // Checked on the raw bytes because this also fixes the order: Date comes right after the status
  // line and Content-Length ends the head.
  EXPECT_TRUE(f.bytes.starts_with("HTTP/1.1 500 Internal Server Error\r\nDate: "));
  EXPECT_TRUE(f.bytes.ends_with(" GMT\r\nContent-Length: 0\r\n\r\n")) << f.bytes;

  // A code with no name of its own still gets a readable reason, built from the number.
  const Framed unnamed = frame(http11(), [](ResponseWriter& w) { w.setStatus(599); });
  EXPECT_EQ(unnamed.answer.statusLine, "HTTP/1.1 599 status code 599");

  // 204 and 304 carry no body, so no length either.
  const Framed empty = frame(http11(), [](ResponseWriter& w) {
    w.setStatus(204);
    // The write is refused, yet the connection stays reusable below: the client expects no body
    // after a 204, so nothing is out of step.
    EXPECT_TRUE(w.write("x").error);
  });
  EXPECT_EQ(empty.answer.statusLine, "HTTP/1.1 204 No Content");
  EXPECT_FALSE(empty.answer.hasHeader("Content-Length"));
  EXPECT_TRUE(empty.reusable);
}

TEST(AnswerFraming, BufferBoundaryChoosesLengthOrChunks) {
  // Up to 2,048 bytes: one piece with a length; one byte more: chunked.
  for (std::size_t total :
       {std::size_t{2047}, std::size_t{2048}, std::size_t{2049}, std::size_t{9000}}) {
    SCOPED_TRACE(total);
    const std::string body(total, 'm');
    const Framed f = frame(http11(), [&](ResponseWriter& w) {
      // Small writes make the buffer fill up step by step. substr cuts the last one short: 2049
      // bytes are twenty writes of 100 and one of 49, and that last one crosses the boundary.
      for (std::size_t at = 0; at < body.size(); at += 100) w.write(body.substr(at, 100));
    });
    EXPECT_EQ(f.answer.body, body);
    EXPECT_EQ(f.answer.header("Content-Type"), "text/plain; charset=utf-8");
    if (total <= kAnswerBufferSize) {
      EXPECT_EQ(f.answer.header("Content-Length"), std::to_string(total));
      EXPECT_FALSE(f.answer.chunked);
      EXPECT_EQ(f.sends, 1);
    } else {
      EXPECT_FALSE(f.answer.hasHeader("Content-Length"));
      EXPECT_EQ(f.answer.header("Transfer-Encoding"), "chunked");
      EXPECT_TRUE(f.bytes.ends_with("\r\n0\r\n\r\n"));
      // The first piece is the full buffer.
      EXPECT_NE(f.bytes.find("\r\n\r\n800\r\n"), std::string::npos);
    }
    EXPECT_TRUE(f.reusable);
  }
}

// With nothing buffered, a write larger than the buffer is not cut at 2048 bytes: the whole 5000,
// hexadecimal 1388, form a single chunk.
TEST(AnswerFraming, OneLargeWriteIntoAnEmptyBufferIsOneChunk) {
  const std::string big(5000, 'x');
  const Framed f = frame(http11(), [&](ResponseWriter& w) { w.write(big); });
  EXPECT_EQ(f.sends, 2);  // head + the chunk, then the last chunk
  EXPECT_NE(f.bytes.find("\r\n\r\n1388\r\n" + big + "\r\n0\r\n\r\n"), std::string::npos);
}

// HTTP/1.0 has no chunked coding, so once the body outgrows the buffer with no length declared,
// only closing the connection can mark its end.
TEST(AnswerFraming, Http10UnknownLengthEndsWithTheConnection) {
  const std::string big(3000, 'y');
  const Framed f = frame(http10(), [&](ResponseWriter& w) { w.write(big); });
  EXPECT_EQ(f.answer.statusLine, "HTTP/1.0 200 OK");
  EXPECT_FALSE(f.answer.hasHeader("Content-Length"));
  EXPECT_FALSE(f.answer.hasHeader("Transfer-Encoding"));
  EXPECT_FALSE(f.answer.hasHeader("Connection"));
  EXPECT_EQ(f.answer.body, big);
  EXPECT_FALSE(f.reusable);
}

TEST(AnswerFraming, ConnectionHeaderFollowsTheRequestAndTheLength) {
  // HTTP/1.0 keeps the connection only when asked to and the length is
  // known; an HTTP/1.1 client that asks to close gets "Connection: close".
  AnswerContext keepAlive10 = http10();
  keepAlive10.wantsClose = false;
  keepAlive10.wants10KeepAlive = true;
  AnswerContext close11 = http11();
  close11.wantsClose = true;
  // 3000 bytes exceed the 2048-byte buffer, so the head has to leave before the total length is
  // known.
  const auto big = [](ResponseWriter& w) { w.write(std::string(3000, 'z')); };
  const struct {
    const char* name;
    AnswerContext context;
    std::function<void(ResponseWriter&)> handler;
    std::optional<std::string> connection;  // nothing: no Connection header
    std::optional<std::string> length;      // nothing: no Content-Length
    bool reusable;
  } cases[] = {
      {"1.0 keep-alive, length known", keepAlive10, greeting, "keep-alive", "92", true},
      {"1.0 keep-alive, length unknown", keepAlive10, big, std::nullopt, std::nullopt, false},
      {"1.0 without keep-alive", http10(), greeting, std::nullopt, "92", false},
      {"1.1 asking to close", close11, greeting, "close", "92", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Framed f = frame(c.context, c.handler);
    // Both sides are optionals, so an expected std::nullopt passes only when the header is absent.
    EXPECT_EQ(headerOf(f.answer, "Connection"), c.connection);
    EXPECT_EQ(headerOf(f.answer, "Content-Length"), c.length);
    EXPECT_EQ(f.reusable, c.reusable);
  }
}

TEST(AnswerFraming, HeadSendsTheHeadersAGetWouldGetWithoutBody) {
  AnswerContext head = http11();
  head.head = true;
  const struct {
    const char* name;
    std::function<void(ResponseWriter&)> handler;
    std::optional<std::string> length;  // nothing: no Content-Length
    std::optional<std::string> type;    // nothing: no Content-Type
  } cases[] = {
      {"small", greeting, "92", "text/plain; charset=utf-8"},
      {"past the buffer", [](ResponseWriter& w) { w.write(std::string(3000, 'h')); }, std::nullopt,
       "text/plain; charset=utf-8"},
      // Nothing written: no length, since nothing tells an empty body from
      // a handler that skipped it for HEAD.
      {"nothing", [](ResponseWriter&) {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Framed f = frame(head, c.handler);
    // The first blank line must be the last four bytes, which rules out any body or chunk after
    // the head.
    EXPECT_EQ(f.bytes.find("\r\n\r\n"), f.bytes.size() - 4);  // the head and nothing after
    EXPECT_EQ(headerOf(f.answer, "Content-Length"), c.length);
    EXPECT_EQ(headerOf(f.answer, "Content-Type"), c.type);
    EXPECT_FALSE(f.answer.hasHeader("Transfer-Encoding"));
    // Holds even where the length is unknown: an answer to HEAD ends with its head, so the client
    // needs no length to find the next one.
    EXPECT_TRUE(f.reusable);
  }
}

// Request bytes left unread would be taken for the start of the next request, so the body is
// either discarded or the connection closed. Discarding has to come before the head is sent, since
// its outcome decides whether the head says "Connection: close".
TEST(AnswerFraming, UnreadRequestBody) {
  AnswerContext withBody = http11();
  withBody.hasBody = true;
  // A connection that closes anyway leaves the body unread.
  AnswerContext closing = withBody;
  closing.wantsClose = true;
  // "100-continue" was never answered: the body is never read.
  AnswerContext expecting = withBody;
  expecting.expectsContinue = true;
  const struct {
    const char* name;
    AnswerContext context;
    BodyDiscard discard;
    int discards;
    std::optional<std::string> connection;  // nothing: no Connection header
    bool reusable;
    bool bodyLimitHit;
  } cases[] = {
      {"discarded", withBody, BodyDiscard::Done, 1, std::nullopt, true, false},
      {"too big", withBody, BodyDiscard::TooBig, 1, "close", false, true},
      {"broken", withBody, BodyDiscard::Failed, 1, "close", false, false},
      {"closing anyway", closing, BodyDiscard::Done, 0, "close", false, false},
      {"expecting 100-continue", expecting, BodyDiscard::Done, 0, "close", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Framed f = frame(c.context, greeting, c.discard);
    EXPECT_EQ(f.discards, c.discards);
    EXPECT_EQ(headerOf(f.answer, "Connection"), c.connection);
    EXPECT_EQ(f.reusable, c.reusable);
    // Only a body over the limit sets this; a broken read also closes the connection but is
    // reported differently.
    EXPECT_EQ(f.bodyLimitHit, c.bodyLimitHit);
  }
}

TEST(AnswerFraming, HandlerHeaders) {
  const Framed f = frame(http11(), [](ResponseWriter& w) {
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setStatus(404);
    w.write("404 page not found\n");
  });
  // Cut before Date, whose value varies. Content-Type was set second but comes first, so the order
  // of the setHeader calls does not decide the order sent.
  EXPECT_EQ(f.bytes.substr(0, f.bytes.find("Date: ")),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n");
  EXPECT_TRUE(f.bytes.ends_with("\r\nContent-Length: 19\r\n\r\n404 page not found\n"));

  // A handler's own type is not sniffed over; its "Connection: close" closes.
  const Framed own = frame(http11(), [](ResponseWriter& w) {
    w.setHeader("Content-Type", "application/x-own");
    w.setHeader("Connection", "close");
    w.write("<html>");
  });
  EXPECT_EQ(own.answer.header("Content-Type"), "application/x-own");
  EXPECT_EQ(own.answer.header("Connection"), "close");
  EXPECT_FALSE(own.reusable);

  // A declared length is kept, and writing past it fails; the answer is
  // then out of step with its length, so the connection is not reused.
  const Framed declared = frame(http11(), [](ResponseWriter& w) {
    w.setHeader("Content-Length", "3");
    EXPECT_FALSE(w.write("abc").error);
    // The three declared bytes are used up by "abc", so the fourth is refused and never reaches
    // the sink.
    EXPECT_TRUE(w.write("d").error);
  });
  EXPECT_EQ(declared.answer.header("Content-Length"), "3");
  EXPECT_EQ(declared.answer.body, "abc");
  EXPECT_FALSE(declared.reusable);
}

TEST(AnswerFraming, AfterAFailedSendEveryWriteFailsAndSendsNothing) {
  RecordingSink sink;
  sink.failAfter = 0;
  AnswerWriter writer(sink);
  writer.reset(http11());
  // The write must exceed the buffer to reach the sink at once; a short one would only be buffered
  // and report no error yet.
  const WriteResult first = writer.write(std::string(3000, 'a'));  // goes out, fails
  EXPECT_TRUE(first.error);
  EXPECT_EQ(sink.sends, 1);
  const WriteResult later = writer.write("b");
  // One byte would fit the buffer, so this error comes from the remembered failure and not from
  // another send. finish() makes no new attempt either: sends stays 1.
  EXPECT_TRUE(later.error);
  EXPECT_EQ(later.count, 0u);
  writer.finish();
  EXPECT_EQ(sink.sends, 1);
  EXPECT_EQ(sink.bytes, "");
  EXPECT_FALSE(writer.reusable());
}

TEST(AnswerFraming, AnAbandonedAnswer) {
  // Nothing sent yet: what was written is dropped and the status still
  // counts.
  bool dropped = false;
  const Framed before = frame(http11(), [&](ResponseWriter& w) {
    // 2000 bytes stay below the 2048 of the buffer, so no head has left and abandon() can still
    // drop everything and return true.
    w.write(std::string(2000, 'a'));
    dropped = w.abandon();
    w.setStatus(500);
  });
  EXPECT_TRUE(dropped);
  EXPECT_EQ(before.answer.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(before.answer.header("Content-Length"), "0");
  EXPECT_EQ(before.answer.body, "");
  EXPECT_TRUE(before.reusable);

  // Part of a chunked body sent: nothing more goes out, not even the last
  // chunk, and the connection is not reused.
  for (const AnswerContext& context : {http11(), http10()}) {
    // Starts as true so that the check below proves abandon() ran and returned false.
    bool kept = true;
    WriteResult later;
    const Framed after = frame(context, [&](ResponseWriter& w) {
      w.write(std::string(3000, 'b'));
      kept = w.abandon();
      // Too late to matter: the head left with the 3000 bytes, so the status line stays 200.
      w.setStatus(500);
      later = w.write("c");
    });
    EXPECT_FALSE(kept);
    EXPECT_TRUE(later.error);
    EXPECT_TRUE(
        after.bytes.starts_with(context.http11 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n"));
    // The chunk's own line end is there, but not the "0" chunk after it, so an HTTP/1.1 client can
    // tell the body was cut off. HTTP/1.0 sends the bytes bare.
    EXPECT_TRUE(after.bytes.ends_with(std::string(3000, 'b') + (context.http11 ? "\r\n" : "")))
        << after.bytes.substr(after.bytes.size() - 20);
    EXPECT_EQ(after.sends, 1);
    EXPECT_FALSE(after.reusable);
  }
}

TEST(AnswerFraming, WritesReportTheirCount) {
  RecordingSink sink;
  AnswerWriter writer(sink);
  writer.reset(http11());
  const WriteResult r = writer.write(kGreetingFirstLine);
  // The count is of bytes accepted, not sent: finish() is not called here, so the sink has seen
  // nothing.
  EXPECT_EQ(r.count, kGreetingFirstLine.size());
  EXPECT_FALSE(r.error);
  EXPECT_EQ(sink.sends, 0);  // still in the buffer
}

// A code without a name gives an empty text, not an error; the "status code 599" wording seen
// earlier belongs to the status line.
TEST(AnswerFraming, StatusNames) {
  const struct {
    int code;
    std::string_view text;
  } cases[] = {
      {301, "Moved Permanently"},
      {417, "Expectation Failed"},
      {505, "HTTP Version Not Supported"},
      {299, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(statusText(c.code), c.text) << c.code;
}

}  // namespace
