// The gzip decoding of answer bodies, fed in whole or in pieces.

#include "scrape/answer/gzip_body.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "scripted_peer.hpp"

namespace {

using tavrin::testing_support::gzipDeflated;

using namespace tavrin;

using namespace std::string_literals;

std::string listingText() {
  std::string text = "[";
  for (int i = 0; i < 12; ++i) {
    if (i > 0) text += ',';
    text += "{\"name\":\"conf-" + std::to_string(i) +
            "\",\"node\":\"rabbit@host\",\"consumers\":" + std::to_string(i) + "}";
  }
  return text + "]";
}

// listingText() compressed with Huffman codes (as a broker would send it).
const std::string kCompressedListing =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x8d\xd2\xbf\x0e\x40\x30\x10\xc7\xf1\x77\xb9\x99\x44"
    "\x51"
    "\xd4\xe4\x3d\xc4\xa0\xfe\x84\xa1\x6d\xa2\x4c\xd2\x77\xc7\xe8\xba\xfc\xc6\xbb\xcb\x67\xba\x6f"
    "\x7f"
    "\x93\x1d\xcd\x42\x2d\x4d\xce\xae\x69\x46\x09\x59\x37\x7f\xf3\x31\x6a\xbd\x9f\xdd\xe6\xfc\xf9"
    "\x2e"
    "\xdf\xab\xbf\xcc\x72\x78\x6a\xb3\x90\xfc\x91\x00\x90\xe0\x28\x07\x50\xce\x51\x01\xa0\x82\xa3"
    "\x12"
    "\x40\x25\x47\x12\x40\x92\xa3\x0a\x40\x15\x47\x35\x80\x6a\x8e\x1a\x00\x35\x1c\x29\x00\xa9\xe8"
    "\xb9"
    "\x48\x12\x22\x6e\x02\x8a\x42\x84\xe1\x01\x70\x88\xbd\x28\x81\x02\x00\x00"s;

// The same member with a name, a comment, an extra field and a header CRC.
std::string withHeaderFields(const std::string& member) {
  std::string header = member.substr(0, 10);
  header[3] = 0x02 | 0x04 | 0x08 | 0x10;
  header += "\x03\x00xyz"s;
  header += "listing.json\0"s;
  header += "a comment\0"s;
  const std::uint32_t crc = crc32Update(0, header);
  header += static_cast<char>(crc & 0xff);
  header += static_cast<char>((crc >> 8) & 0xff);
  return header + member.substr(10);
}

struct Decoded {
  bool ok;
  std::string body;
  std::string reason;
};

Decoded decode(const std::string& bytes, std::size_t piece = 0) {
  GzipBodyDecoder decoder;
  Decoded result{true, {}, {}};
  const std::size_t step = piece == 0 ? std::max<std::size_t>(bytes.size(), 1) : piece;
  for (std::size_t at = 0; at < bytes.size() && result.ok; at += step) {
    result.ok = decoder.feed(std::string_view(bytes).substr(at, step), result.body);
  }
  if (result.ok) result.ok = decoder.finish();
  result.reason = decoder.reason();
  return result;
}

TEST(GzipBody, DecodesWholeMembers) {
  const std::string text = listingText();
  const std::string big(3 * 65536 + 17, 'x');
  // About 1,000 times smaller compressed: one piece of input yields many
  // times the room one inflate call gets.
  std::string huge;
  for (int i = 0; huge.size() < 3'000'000; ++i)
    huge += "{\"name\":\"q\",\"consumers\":" + std::to_string(i % 7) + "},";
  struct {
    const char* what;
    std::string bytes;
    std::string body;
  } cases[] = {
      {"compressed", kCompressedListing, text},
      {"stored blocks", tavrin::testing_support::gzipStored(text), text},
      {"empty member", tavrin::testing_support::gzipStored(""), ""},
      {"several stored blocks", tavrin::testing_support::gzipStored(big), big},
      {"highly compressed", gzipDeflated(huge), huge},
      {"two members", kCompressedListing + tavrin::testing_support::gzipStored("tail"),
       text + "tail"},
      {"header fields", withHeaderFields(kCompressedListing), text},
      {"empty body", "", ""},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {0u, 1u, 7u, 4096u}) {
      const Decoded decoded = decode(c.bytes, piece);
      EXPECT_TRUE(decoded.ok) << c.what << " in pieces of " << piece << ": " << decoded.reason;
      EXPECT_EQ(decoded.body, c.body) << c.what << " in pieces of " << piece;
    }
  }
}

TEST(GzipBody, SplitAnywhereGivesTheSameBytes) {
  const std::string bytes =
      withHeaderFields(kCompressedListing) + tavrin::testing_support::gzipStored("end");
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    GzipBodyDecoder decoder;
    std::string body;
    ASSERT_TRUE(decoder.feed(std::string_view(bytes).substr(0, cut), body)) << cut;
    ASSERT_TRUE(decoder.feed(std::string_view(bytes).substr(cut), body)) << cut;
    ASSERT_TRUE(decoder.finish()) << cut;
    ASSERT_EQ(body, listingText() + "end") << cut;
  }
}

TEST(GzipBody, CorruptDataFails) {
  auto changed = [](std::string bytes, std::size_t at, char value) {
    bytes.at(at) = value;
    return bytes;
  };
  const std::string good = kCompressedListing;
  const std::size_t n = good.size();
  std::string badHeaderCrc = withHeaderFields(good);
  badHeaderCrc[10 + 2 + 3 + 13 + 10] ^= 1;
  struct {
    const char* what;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"not gzip at all", "{\"items\":[]}", "gzip: invalid header"},
      {"second magic byte", changed(good, 1, '\x8c'), "gzip: invalid header"},
      {"method other than deflate", changed(good, 2, 7), "gzip: invalid header"},
      {"header CRC", badHeaderCrc, "gzip: invalid header"},
      {"CRC-32", changed(good, n - 8, good[n - 8] ^ 1), "gzip: invalid checksum"},
      {"length", changed(good, n - 4, good[n - 4] + 1), "gzip: invalid checksum"},
      {"reserved block type", changed(good, 10, '\x07'), "gzip: corrupt compressed data"},
      {"garbage after a member", good + "0123456789", "gzip: invalid header"},
      {"name never ends", good.substr(0, 3) + "\x08"s + good.substr(4, 6) + std::string(600, 'n'),
       "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {0u, 1u}) {
      const Decoded decoded = decode(c.bytes, piece);
      EXPECT_FALSE(decoded.ok) << c.what;
      EXPECT_EQ(decoded.reason, c.reason) << c.what << " in pieces of " << piece;
    }
  }
}

TEST(GzipBody, EndingInsideAMemberFails) {
  const std::string bytes = kCompressedListing + tavrin::testing_support::gzipStored("tail");
  for (std::size_t length = 1; length < bytes.size(); ++length) {
    if (length == kCompressedListing.size()) continue;  // a whole member: a clean end
    const Decoded decoded = decode(bytes.substr(0, length));
    EXPECT_FALSE(decoded.ok) << length;
    EXPECT_EQ(decoded.reason, "gzip: unexpected end of compressed data") << length;
  }
}

// With a limit, the decoder never holds more than one byte past it,
// however much one piece inflates to, and fails there; up to the limit it
// decodes as without one.
TEST(GzipBody, DecodingStopsOneBytePastTheLimit) {
  const std::string text = listingText();
  std::string huge;
  for (int i = 0; huge.size() < 3'000'000; ++i)
    huge += "{\"name\":\"q\",\"consumers\":" + std::to_string(i % 7) + "},";
  const std::string compressedHuge = gzipDeflated(huge);
  const std::string twoMembers = kCompressedListing + tavrin::testing_support::gzipStored("tail");
  struct {
    const char* what;
    std::string bytes;
    std::string body;  // decoded whole
    std::size_t most;
  } cases[] = {
      {"at the limit", kCompressedListing, text, text.size()},
      {"a member ending a byte past it", kCompressedListing, text, text.size() - 1},
      {"far past it", compressedHuge, huge, 1000},
      {"a byte past it, highly compressed", compressedHuge, huge, huge.size() - 1},
      {"highly compressed at the limit", compressedHuge, huge, huge.size()},
      {"its second member past it", twoMembers, text + "tail", text.size() + 2},
      {"past it at the first byte", kCompressedListing, text, 0},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {0u, 1u, 7u, 4096u}) {
      SCOPED_TRACE(std::string(c.what) + " in pieces of " + std::to_string(piece));
      GzipBodyDecoder decoder;
      std::string out;
      const std::size_t step = piece == 0 ? c.bytes.size() : piece;
      bool ok = true;
      for (std::size_t at = 0; at < c.bytes.size() && ok; at += step) {
        ok = decoder.feed(std::string_view(c.bytes).substr(at, step), out, c.most);
        ASSERT_LE(out.size(), c.most + 1);
      }
      const bool within = c.body.size() <= c.most;
      EXPECT_EQ(ok, within);
      EXPECT_EQ(out, c.body.substr(0, c.most + 1));
      if (!within) {
        EXPECT_EQ(decoder.reason(), "gzip: the decoded body passes its limit");
        EXPECT_FALSE(decoder.feed(tavrin::testing_support::gzipStored("x"), out, c.most));
      }
    }
  }
}

TEST(GzipBody, FailingOnceFailsForGood) {
  GzipBodyDecoder decoder;
  std::string body;
  EXPECT_FALSE(decoder.feed("0123456789abc", body));
  EXPECT_FALSE(decoder.feed(kCompressedListing, body));
  EXPECT_FALSE(decoder.finish());
  EXPECT_EQ(decoder.reason(), "gzip: invalid header");
  EXPECT_EQ(body, "");
}

}  // namespace
