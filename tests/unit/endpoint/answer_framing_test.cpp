// Framing a handler's answer, seen through a sink that records the bytes.

#include "endpoint/answer_framing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

using testing_support::HttpAnswer;
using testing_support::parseAnswer;

// Stands in for the connection. The pieces of one send are joined in order, so a test can compare
// the whole answer as one string and still count how often the writer went to the sink.
class RecordingSink final : public AnswerSink {
 public:
  std::optional<Error> send(std::span<const boost::asio::const_buffer> pieces) override {
    // Counted before the failure check, so a refused send shows up in the count but adds no bytes.
    // With failAfter at 0 the first send already fails.
    ++sends;
    if (failAfter >= 0 && sends > failAfter) return Error{"write: broken pipe"};
    for (const auto& p : pieces) bytes.append(static_cast<const char*>(p.data()), p.size());
    return std::nullopt;
  }
  // The count lets a test tell a request body that was left alone from one the writer asked to
  // discard.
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

// What a test can look at after the answer is finished. The values are copied out because the sink
// and the writer end with frame().
struct Framed {
  std::string bytes;
  HttpAnswer answer;
  bool reusable;
  bool bodyLimitHit;
  int sends;
  int discards;
};

// Runs one answer through the writer in the order it needs: reset with the request's context, then
// the handler, then finish, which sends what is still buffered. The results are read only after
// finish.
Framed frame(const AnswerContext& context, const std::function<void(ResponseWriter&)>& handler,
             BodyDiscard discard = BodyDiscard::Done) {
  RecordingSink sink;
  sink.discardOutcome = discard;
  AnswerWriter writer(sink);
  writer.reset(context);
  handler(writer);
  writer.finish();
  // The parser is told whether the request was HEAD, since such an answer can state a length with
  // no body after it.
  return {sink.bytes,        parseAnswer(sink.bytes, context.head),
          writer.reusable(), writer.bodyLimitHit(),
          sink.sends,        sink.discards};
}

// The default context is a plain HTTP/1.1 request that lets the connection stay open and has no
// body.
AnswerContext http11() {
  return {};
}
// HTTP/1.0 closes unless the client asks otherwise, so wantsClose is set here; the keep-alive test
// switches it off again.
AnswerContext http10() {
  AnswerContext c;
  c.http11 = false;
  c.wantsClose = true;
  return c;
}

// This line is 50 bytes and the next 42, which gives the Content-Length of 92 expected in several
// tests.
const std::string kLine1 = "Welcome to TAVRIN RabbitMQ exporter version:  1.0\n";
const std::string kLine2 = "The metrics are available here: /metrics \n";

// Writes twice on purpose: a single send then shows that the writer gathered both in its buffer.
auto greeting = [](ResponseWriter& w) {
  w.write(kLine1);
  w.write(kLine2);
};

TEST(AnswerFraming, SmallAnswerGoesOutInOnePieceWithItsLength) {
  const Framed f = frame(http11(), greeting);
  EXPECT_EQ(f.sends, 1);
  EXPECT_EQ(f.answer.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(f.answer.header("Content-Length"), "92");
  EXPECT_EQ(f.answer.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(f.answer.hasHeader("Transfer-Encoding"));
  EXPECT_FALSE(f.answer.hasHeader("Connection"));
  // The date differs from run to run, so only its shape is compared.
  EXPECT_TRUE(testing_support::fitsShape(f.answer.header("Date"), "Aaa, 99 Aaa 9999 99:99:99 GMT"))
      << f.answer.header("Date");
  EXPECT_EQ(f.answer.body, kLine1 + kLine2);
  EXPECT_TRUE(f.reusable);
}

// With no bytes there is nothing to sniff, so no type is given, but the zero length still tells
// the client where the answer ends.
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
  // The two checks on the raw bytes also pin the order: Date follows the status line and the
  // length comes last.
  EXPECT_TRUE(f.bytes.starts_with("HTTP/1.1 500 Internal Server Error\r\nDate: "));
  EXPECT_TRUE(f.bytes.ends_with(" GMT\r\nContent-Length: 0\r\n\r\n")) << f.bytes;

  // 599 has no name, so the reason text is built from the number.
  const Framed unnamed = frame(http11(), [](ResponseWriter& w) { w.setStatus(599); });
  EXPECT_EQ(unnamed.answer.statusLine, "HTTP/1.1 599 status code 599");

  // 204 and 304 carry no body, so no length either.
  const Framed empty = frame(http11(), [](ResponseWriter& w) {
    // The status is set first, so the write is refused at once. The connection stays usable
    // because no body byte went out.
    w.setStatus(204);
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
      // substr shortens the last piece. For 2049 bytes there are 21 writes: 20 of 100 bytes and
      // one of 49, whose last byte no longer fits the buffer.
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

// 5000 bytes exceed the 2048-byte buffer, yet they are not cut into buffer-sized chunks: the one
// chunk size seen is 1388, hexadecimal for 5000.
TEST(AnswerFraming, OneLargeWriteIntoAnEmptyBufferIsOneChunk) {
  const std::string big(5000, 'x');
  const Framed f = frame(http11(), [&](ResponseWriter& w) { w.write(big); });
  EXPECT_EQ(f.sends, 2);  // head + the chunk, then the last chunk
  EXPECT_NE(f.bytes.find("\r\n\r\n1388\r\n" + big + "\r\n0\r\n\r\n"), std::string::npos);
}

// 3000 bytes overflow the buffer, so the head leaves before the length is known. HTTP/1.0 has no
// chunks, so only closing can mark the end of the body.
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

TEST(AnswerFraming, Http10KeepAliveWhenTheLengthIsKnown) {
  AnswerContext keep = http10();
  keep.wantsClose = false;
  keep.wants10KeepAlive = true;
  // A buffered answer has a known length, so the client's wish can be granted, and the header says
  // so because HTTP/1.0 would otherwise close.
  const Framed small = frame(keep, greeting);
  EXPECT_EQ(small.answer.header("Connection"), "keep-alive");
  EXPECT_EQ(small.answer.header("Content-Length"), "92");
  EXPECT_TRUE(small.reusable);

  // The same wish is dropped once the answer outgrows the buffer, since closing is then the only
  // way to end the body.
  const Framed big = frame(keep, [](ResponseWriter& w) { w.write(std::string(3000, 'z')); });
  EXPECT_FALSE(big.answer.hasHeader("Connection"));
  EXPECT_FALSE(big.reusable);

  const Framed plain = frame(http10(), greeting);
  EXPECT_FALSE(plain.answer.hasHeader("Connection"));
  EXPECT_FALSE(plain.reusable);
}

// HTTP/1.1 keeps connections open by default, so closing has to be announced.
TEST(AnswerFraming, ClientAskingToCloseGetsConnectionClose) {
  AnswerContext c = http11();
  c.wantsClose = true;
  const Framed f = frame(c, greeting);
  EXPECT_EQ(f.answer.header("Connection"), "close");
  EXPECT_FALSE(f.reusable);
}

TEST(AnswerFraming, HeadSendsTheHeadersAGetWouldGetWithoutBody) {
  AnswerContext head = http11();
  head.head = true;
  // The handler writes its 92 bytes as usual; they are counted and sniffed for the headers but not
  // sent.
  const Framed small = frame(head, greeting);
  EXPECT_TRUE(small.bytes.ends_with("\r\n\r\n"));
  EXPECT_EQ(small.answer.header("Content-Length"), "92");
  EXPECT_EQ(small.answer.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(small.reusable);

  // Past the buffer the length is unknown, so none is stated. The connection is still reusable,
  // because an answer to HEAD ends with its head.
  const Framed big = frame(head, [](ResponseWriter& w) { w.write(std::string(3000, 'h')); });
  EXPECT_TRUE(big.bytes.ends_with("\r\n\r\n"));
  EXPECT_EQ(big.bytes.find("hhh"), std::string::npos);
  EXPECT_FALSE(big.answer.hasHeader("Content-Length"));
  EXPECT_FALSE(big.answer.hasHeader("Transfer-Encoding"));
  EXPECT_TRUE(big.reusable);

  // Nothing written: no length, since nothing tells an empty body from a
  // handler that skipped it for HEAD.
  const Framed none = frame(head, [](ResponseWriter&) {});
  EXPECT_FALSE(none.answer.hasHeader("Content-Length"));
}

TEST(AnswerFraming, UnreadRequestBody) {
  AnswerContext withBody = http11();
  withBody.hasBody = true;

  // The outcome of the discard decides the Connection header, so the body has to be dealt with
  // before the head is sent.
  const Framed discarded = frame(withBody, greeting, BodyDiscard::Done);
  EXPECT_EQ(discarded.discards, 1);
  EXPECT_FALSE(discarded.answer.hasHeader("Connection"));
  EXPECT_TRUE(discarded.reusable);

  // TooBig and Failed both close the connection; only TooBig also sets bodyLimitHit.
  const Framed tooBig = frame(withBody, greeting, BodyDiscard::TooBig);
  EXPECT_EQ(tooBig.answer.header("Connection"), "close");
  EXPECT_FALSE(tooBig.reusable);
  EXPECT_TRUE(tooBig.bodyLimitHit);

  const Framed broken = frame(withBody, greeting, BodyDiscard::Failed);
  EXPECT_EQ(broken.answer.header("Connection"), "close");
  EXPECT_FALSE(broken.reusable);
  EXPECT_FALSE(broken.bodyLimitHit);

  // A connection that closes anyway leaves the body unread.
  AnswerContext closing = withBody;
  closing.wantsClose = true;
  EXPECT_EQ(frame(closing, greeting).discards, 0);

  // "100-continue" was never answered: the body is never read.
  AnswerContext expecting = withBody;
  expecting.expectsContinue = true;
  const Framed expected = frame(expecting, greeting);
  EXPECT_EQ(expected.discards, 0);
  EXPECT_EQ(expected.answer.header("Connection"), "close");
  EXPECT_FALSE(expected.reusable);
  EXPECT_FALSE(expected.bodyLimitHit);
}

TEST(AnswerFraming, HandlerHeaders) {
  const Framed f = frame(http11(), [](ResponseWriter& w) {
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setStatus(404);
    w.write("404 page not found\n");
  });
  // The type comes out before X-Content-Type-Options although the handler set it second, and both
  // stand ahead of Date.
  EXPECT_EQ(f.bytes.substr(0, f.bytes.find("Date: ")),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n");
  EXPECT_TRUE(f.bytes.ends_with("\r\nContent-Length: 19\r\n\r\n404 page not found\n"));

  // A handler's own type is not sniffed over; its "Connection: close" closes.
  const Framed own = frame(http11(), [](ResponseWriter& w) {
    w.setHeader("Content-Type", "application/x-own");
    w.setHeader("Connection", "close");
    // Sniffing would call this text/html, so the type checked below can only be the handler's own.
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
    EXPECT_TRUE(w.write("d").error);
  });
  EXPECT_EQ(declared.answer.header("Content-Length"), "3");
  EXPECT_EQ(declared.answer.body, "abc");
  EXPECT_FALSE(declared.reusable);
}

TEST(AnswerFraming, AfterAFailedSendEveryWriteFailsAndSendsNothing) {
  RecordingSink sink;
  // No send succeeds, not even the first.
  sink.failAfter = 0;
  AnswerWriter writer(sink);
  writer.reset(http11());
  // 3000 bytes do not fit the buffer, so this write reaches the sink and meets the failure at
  // once.
  const WriteResult first = writer.write(std::string(3000, 'a'));  // goes out, fails
  EXPECT_TRUE(first.error);
  EXPECT_EQ(sink.sends, 1);
  // One byte would fit the buffer, so its error shows that the writer remembers the failed send.
  // finish must not try the sink again either, hence the count stays at 1.
  const WriteResult later = writer.write("b");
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
    // 2000 bytes stay below the 2048 of the buffer, so nothing has been sent and abandon can drop
    // them all and return true.
    w.write(std::string(2000, 'a'));
    dropped = w.abandon();
    // The head has not been sent yet, so the new status still takes effect.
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
    bool kept = true;
    WriteResult later;
    const Framed after = frame(context, [&](ResponseWriter& w) {
      // 3000 bytes pass the buffer and take the head with status 200 along. abandon therefore
      // returns false, and the 500 set next comes too late.
      w.write(std::string(3000, 'b'));
      kept = w.abandon();
      w.setStatus(500);
      later = w.write("c");
    });
    EXPECT_FALSE(kept);
    EXPECT_TRUE(later.error);
    EXPECT_TRUE(
        after.bytes.starts_with(context.http11 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n"));
    // The chunk's own closing line break is there in HTTP/1.1 but no zero chunk follows, so a
    // client can tell that the body is cut short. HTTP/1.0 shows just the raw bytes.
    EXPECT_TRUE(after.bytes.ends_with(std::string(3000, 'b') + (context.http11 ? "\r\n" : "")))
        << after.bytes.substr(after.bytes.size() - 20);
    EXPECT_EQ(after.sends, 1);
    EXPECT_FALSE(after.reusable);
  }
}

// finish is not called, so the count must report bytes accepted into the buffer, not bytes sent.
TEST(AnswerFraming, WritesReportTheirCount) {
  RecordingSink sink;
  AnswerWriter writer(sink);
  writer.reset(http11());
  const WriteResult r = writer.write(kLine1);
  EXPECT_EQ(r.count, kLine1.size());
  EXPECT_FALSE(r.error);
  EXPECT_EQ(sink.sends, 0);  // still in the buffer
}

TEST(AnswerFraming, DateTokensAndStatusNames) {
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  const struct {
    const char* value;
    const char* token;
    bool has;
  } tokens[] = {
      {"close", "close", true},
      {"Keep-Alive", "keep-alive", true},
      {"foo, CLOSE", "close", true},
      {"foo,close ,bar", "close", true},
      {"closed", "close", false},
      {"x-close", "close", false},
      {"100-continue", "100-continue", true},
      {"", "close", false},
      {"\t100-Continue", "100-continue", true},
  };
  for (const auto& t : tokens) EXPECT_EQ(hasToken(t.value, t.token), t.has) << t.value;
  EXPECT_EQ(statusText(301), "Moved Permanently");
  EXPECT_EQ(statusText(417), "Expectation Failed");
  EXPECT_EQ(statusText(505), "HTTP Version Not Supported");
  // A code without a name gives an empty text, not an error.
  EXPECT_EQ(statusText(299), "");
}

}  // namespace
