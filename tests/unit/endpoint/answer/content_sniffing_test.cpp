// The Content-Type chosen from an answer's first bytes.

#include "endpoint/answer/content_sniffing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "exporter_texts.hpp"

namespace {

using namespace tavrin;

using tavrin::testing_support::kGreeting;

using namespace std::string_literals;

// Rows whose data holds a zero byte carry the s suffix, because building a std::string from a
// plain literal stops at the first zero: "a\x00b" would shrink to "a" and pass as text. Some
// literals are split after a hex escape, because the escape takes every hex digit that follows: in
// "\x00asm" the letter a would join the number. The row with 34 filler bytes puts "LP" at offset
// 34, so that signature is found inside the data and not at its start.
TEST(ContentSniffing, TypesByLeadingBytes) {
  const struct {
    std::string data;
    std::string type;
  } cases[] = {
      // Plain text: the greeting page and metric lines.
      {kGreeting, "text/plain; charset=utf-8"},
      {"rmq_consumers{queue=\"q\",node=\"n\"} 3\n", "text/plain; charset=utf-8"},
      {"tab\tff\x0c cr\r esc\x1b del\x7f", "text/plain; charset=utf-8"},
      {"caf\xc3\xa9 \xff\xfe high bytes are text", "text/plain; charset=utf-8"},
      {" \n\t", "text/plain; charset=utf-8"},
      // Any other control byte makes it binary.
      {"a\x00b"s, "application/octet-stream"},
      {"a\x01", "application/octet-stream"},
      {"a\x0b", "application/octet-stream"},
      {"a\x1a", "application/octet-stream"},
      {"a\x1f", "application/octet-stream"},
      // Markup, after leading white space, case ignored, a tag end needed.
      {"<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"  \n<html>", "text/html; charset=utf-8"},
      {"<BoDy ", "text/html; charset=utf-8"},
      {"<p>x", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // not a sniffed tag
      {"<html", "text/plain; charset=utf-8"},  // no tag end yet
      {"\n<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xfe\xff\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xff\xfe\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xef\xbb\xbfx", "text/plain; charset=utf-8"},
      // Images, audio and video, fonts, archives.
      {"GIF89a....", "image/gif"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"BM....", "image/bmp"},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"ID3\x04", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06"s, "audio/midi"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"\x1a\x45\xdf\xa3", "video/webm"},
      {"wOFF", "font/woff"},
      {"\x00\x01\x00\x00"s, "font/ttf"},
      {std::string(34, 'x') + "LP", "application/vnd.ms-fontobject"},
      {"\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1a\x07\x00"s, "application/x-rar-compressed"},
      {"\x00"
       "asm"s,
       "application/wasm"},
  };
  // PrintToString shows control and high bytes as escapes, so a failing row can be told from the
  // others in the output.
  for (const auto& c : cases)
    EXPECT_EQ(detectContentType(c.data), c.type) << ::testing::PrintToString(c.data);
}

// The same control byte is placed on each side of the limit. At index 512 it lies beyond the
// inspected bytes and the answer stays text; at index 511, the last one inspected, it makes the
// answer binary.
TEST(ContentSniffing, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  EXPECT_EQ(detectContentType(text + '\x01'), "text/plain; charset=utf-8");
  text[511] = '\x01';
  EXPECT_EQ(detectContentType(text), "application/octet-stream");
}

}  // namespace
