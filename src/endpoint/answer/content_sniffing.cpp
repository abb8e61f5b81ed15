#include "endpoint/answer/content_sniffing.hpp"

#include <array>
#include <cstdint>

namespace tavrin {

// What this service's handlers write is plain text: the greeting page and
// metric lines (a queue name holding a control byte makes the answer
// binary, "application/octet-stream"). A body is typed by the standard's
// leading signatures all the same (markup, documents, images, audio and
// video, fonts, archives), so that the Content-Type a client reads is the
// type a browser or a sniffing proxy would itself find in the bytes: a
// client that trusts the header and one that looks at the body agree,
// whichever handler wrote it (docs/contract.md, C-content-type). The rest
// of the standard's sniffing is not built, since no handler here writes it:
// audio/basic (".snd"), AIFF, OpenType, font collections, WOFF2, and the
// rules for feeds, MP3 frames without an ID3 tag, and the sniffing that
// depends on where a resource is used.

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

bool isWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// A tag name closed by a space or '>'.
bool isTagTerminator(unsigned char b) {
  return b == ' ' || b == '>';
}

// "<NAME" case-insensitively (letters only), then a tag terminator, after
// leading whitespace.
bool matchesHtml(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size() + 1) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(pattern[i]);
    unsigned char got = static_cast<unsigned char>(data[i]);
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (want != got) return false;
  }
  return isTagTerminator(static_cast<unsigned char>(data[pattern.size()]));
}

bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

struct Masked {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

// The byte-order marks.
constexpr std::array<Masked, 3> kTextMarks = {{
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
}};

constexpr std::array<Exact, 7> kImages = {{
    {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    {"BM"sv, "image/bmp"sv},
    {"GIF87a"sv, "image/gif"sv},
    {"GIF89a"sv, "image/gif"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
}};

constexpr Masked kWebp = {"RIFF\x00\x00\x00\x00WEBPVP"sv,
                          "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                          "image/webp"sv};

constexpr std::array<Masked, 5> kAudioVideo = {{
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"sv},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"sv},
}};

constexpr std::string_view kWebm = "\x1A\x45\xDF\xA3"sv;

// 34 bytes of anything, then "LP".
constexpr Masked kEmbeddedOpenType = {
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
    "application/vnd.ms-fontobject"sv};

constexpr std::array<Exact, 7> kFontsAndArchives = {{
    {"\x00\x01\x00\x00"sv, "font/ttf"sv},
    {"wOFF"sv, "font/woff"sv},
    {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
}};

bool startsWith(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  const std::uint32_t boxSize = (std::uint32_t{byte(0)} << 24) | (std::uint32_t{byte(1)} << 16) |
                                (std::uint32_t{byte(2)} << 8) | std::uint32_t{byte(3)};
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::uint32_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the major brand's version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// No byte that only binary data holds: controls other than tab, line feed,
// form feed, carriage return and escape.
bool isPlainText(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
      return false;
  }
  return true;
}

}  // namespace

std::string_view detectContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  std::size_t firstNonWhitespace = 0;
  while (firstNonWhitespace < data.size() &&
         isWhitespace(static_cast<unsigned char>(data[firstNonWhitespace])))
    ++firstNonWhitespace;
  const std::string_view trimmed = data.substr(firstNonWhitespace);

  for (std::string_view tag : kHtmlTags)
    if (matchesHtml(trimmed, tag)) return kHtml;
  if (startsWith(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(data, "%PDF-")) return "application/pdf";
  if (startsWith(data, "%!PS-Adobe-")) return "application/postscript";
  for (const Masked& m : kTextMarks)
    if (matchesMasked(data, m.pattern, m.mask)) return m.type;
  for (const Exact& e : kImages)
    if (startsWith(data, e.prefix)) return e.type;
  if (matchesMasked(data, kWebp.pattern, kWebp.mask)) return kWebp.type;
  for (const Masked& m : kAudioVideo)
    if (matchesMasked(data, m.pattern, m.mask)) return m.type;
  if (isMp4(data)) return "video/mp4";
  if (startsWith(data, kWebm)) return "video/webm";
  if (matchesMasked(data, kEmbeddedOpenType.pattern, kEmbeddedOpenType.mask))
    return kEmbeddedOpenType.type;
  for (const Exact& e : kFontsAndArchives)
    if (startsWith(data, e.prefix)) return e.type;
  if (isPlainText(trimmed)) return kPlainText;
  return kBinary;
}

}  // namespace tavrin
