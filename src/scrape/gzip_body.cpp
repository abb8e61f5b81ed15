/*
 * Decodes a gzip body that arrives in pieces of any size, appending the plain bytes to the
 * caller's string. Each call to feed drives a state machine from header to compressed data to
 * trailer and back to header, so several gzip members in a row decode as one body. Bytes of an
 * incomplete header or trailer wait in pending_ between calls, while crc_ and size_ run over the
 * current member's output. A failure is final, and finish must be called after the last piece to
 * detect a truncated body.
 */
#include "scrape/gzip_body.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/zlib/inflate_stream.hpp>

namespace {

constexpr unsigned char kFlagHeaderCrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;
// A name or comment in a header is at most this long, its zero byte included.
constexpr std::size_t kMaxHeaderText = 512;

constexpr std::array<std::uint32_t, 256> makeCrcTable() {
  // Entry n is the remainder of byte n after eight shifts, low bit first. For n = 128, seven
  // shifts leave 1 and the eighth gives 0xedb88320.
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = makeCrcTable();

// The caller must ensure four bytes from `at`. Without the unsigned char casts, a byte of 0x80 or
// more could sign-extend over the higher ones.
std::uint32_t littleEndian32(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

}  // namespace

// Inverting on entry undoes the inversion on exit, so a result can be passed back in to continue
// over the next chunk; a new checksum starts from 0.
std::uint32_t crc32Update(std::uint32_t crc, std::string_view bytes) {
  crc = ~crc;
  for (unsigned char b : bytes) crc = kCrcTable[(crc ^ b) & 0xff] ^ (crc >> 8);
  return ~crc;
}

struct GzipBodyDecoder::Inflater {
  boost::beast::zlib::inflate_stream stream;
  std::array<char, 64 * 1024> window;
};

GzipBodyDecoder::GzipBodyDecoder() : inflater_(std::make_unique<Inflater>()) {}
GzipBodyDecoder::~GzipBodyDecoder() = default;

bool GzipBodyDecoder::fail(const char* reason) {
  stage_ = Stage::Failed;
  reason_ = reason;
  return false;
}

// Returns the header's length, or 0 both when more bytes are needed and on failure; the caller
// tells these apart by stage_. Parsing restarts from the first byte each time.
std::size_t GzipBodyDecoder::parseHeader() {
  const std::string& h = pending_;
  if (h.size() < 10) return 0;
  if (static_cast<unsigned char>(h[0]) != 0x1f || static_cast<unsigned char>(h[1]) != 0x8b ||
      h[2] != 8) {
    fail("gzip: invalid header");
    return 0;
  }
  const unsigned char flags = h[3];
  std::size_t at = 10;
  if (flags & kFlagExtra) {
    if (h.size() < at + 2) return 0;
    // Length bytes 05 00 at offset 10 move `at` to 10 + 2 + 5 = 17.
    at += 2 + (static_cast<unsigned char>(h[at]) | static_cast<unsigned char>(h[at + 1]) << 8);
    if (h.size() < at) return 0;
  }
  for (unsigned char flag : {kFlagName, kFlagComment}) {
    if (!(flags & flag)) continue;
    const std::size_t zero = h.find('\0', at);
    if (zero == std::string::npos) {
      // With no zero byte yet, 511 bytes of text still wait for more, but 512 fail at once, which
      // bounds what pending_ gathers.
      if (h.size() - at >= kMaxHeaderText) fail("gzip: invalid header");
      return 0;
    }
    if (zero - at >= kMaxHeaderText) {
      fail("gzip: invalid header");
      return 0;
    }
    at = zero + 1;
  }
  if (flags & kFlagHeaderCrc) {
    if (h.size() < at + 2) return 0;
    const std::uint32_t expected =
        static_cast<unsigned char>(h[at]) | static_cast<unsigned char>(h[at + 1]) << 8;
    if ((crc32Update(0, std::string_view(h).substr(0, at)) & 0xffff) != expected) {
      fail("gzip: invalid header");
      return 0;
    }
    at += 2;
  }
  return at;
}

bool GzipBodyDecoder::feed(std::string_view bytes, std::string& out) {
  namespace zlib = boost::beast::zlib;
  std::string carry;
  std::string_view input = bytes;
  while (!input.empty()) {
    switch (stage_) {
      case Stage::Failed:
        return false;
      case Stage::Header: {
        pending_.append(input);
        input = {};
        const std::size_t used = parseHeader();
        if (stage_ == Stage::Failed) return false;
        if (used == 0) return true;
        // The copy must precede the clear, because input goes on as a view of these bytes.
        carry = pending_.substr(used);
        pending_.clear();
        input = carry;
        inflater_->stream.reset();
        crc_ = 0;
        size_ = 0;
        stage_ = Stage::Data;
        break;
      }
      case Stage::Data: {
        zlib::z_params z;
        z.next_in = input.data();
        z.avail_in = input.size();
        for (;;) {
          auto& window = inflater_->window;
          z.next_out = window.data();
          z.avail_out = window.size();
          boost::system::error_code ec;
          inflater_->stream.write(z, zlib::Flush::none, ec);
          const std::size_t produced = window.size() - z.avail_out;
          // Output is handed over before the trailer is checked, so bytes from a member that later
          // fails remain in `out`.
          out.append(window.data(), produced);
          crc_ = crc32Update(crc_, std::string_view(window.data(), produced));
          size_ += static_cast<std::uint32_t>(produced);
          if (ec == zlib::error::end_of_stream) {
            stage_ = Stage::Trailer;
            break;
          }
          if (ec == zlib::error::need_buffers) {
            if (z.avail_in == 0) break;
            if (produced == 0) return fail("gzip: corrupt compressed data");
            continue;
          }
          if (ec) return fail("gzip: corrupt compressed data");
          // A full window may mean more output is held back, so the loop runs again even with no
          // input left.
          if (z.avail_in == 0 && z.avail_out != 0) break;
        }
        input = input.substr(input.size() - z.avail_in);
        break;
      }
      case Stage::Trailer: {
        // With 3 trailer bytes pending, at most 5 are taken; the rest belongs to a next member.
        const std::size_t take = std::min<std::size_t>(8 - pending_.size(), input.size());
        pending_.append(input.substr(0, take));
        input = input.substr(take);
        if (pending_.size() < 8) return true;
        if (littleEndian32(pending_, 0) != crc_ || littleEndian32(pending_, 4) != size_) {
          return fail("gzip: invalid checksum");
        }
        pending_.clear();
        stage_ = Stage::Header;
        break;
      }
    }
  }
  return stage_ != Stage::Failed;
}

bool GzipBodyDecoder::finish() {
  if (stage_ == Stage::Failed) return false;
  // Only a boundary between members is a valid end, which includes a body of no bytes.
  if (stage_ == Stage::Header && pending_.empty()) return true;
  return fail("gzip: unexpected end of compressed data");
}
