#include "scrape/answer/gzip_body.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace tavrin {

namespace {

constexpr unsigned char kFlagHeaderCrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;
// A name or comment in a header is at most this long, its zero byte included.
constexpr std::size_t kMaxHeaderText = 512;
// Room for decompressed bytes: the least left free before a call to inflate,
// the first size, and the most handed to one call (what one call may have to
// zero before inflate writes it).
constexpr std::size_t kMinRoom = 4096;
constexpr std::size_t kFirstRoom = std::size_t{16} * 1024;
constexpr std::size_t kRoomStep = std::size_t{64} * 1024;
// The most input handed to one call (zlib counts in 32 bits).
constexpr std::size_t kInputStep = std::size_t{1} << 30;

std::uint32_t littleEndian32(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

}  // namespace

std::uint32_t crc32Update(std::uint32_t crc, std::string_view bytes) {
  // zlib's crc32 takes at most 4 GiB at a time.
  while (!bytes.empty()) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), n));
    bytes.remove_prefix(n);
  }
  return crc;
}

// A raw deflate stream: the gzip framing around it is ours to check.
struct GzipBodyDecoder::Inflater {
  z_stream stream{};
  bool ready = false;

  bool start() {
    if (ready) return ::inflateReset(&stream) == Z_OK;
    ready = ::inflateInit2(&stream, -MAX_WBITS) == Z_OK;
    return ready;
  }
  ~Inflater() {
    if (ready) ::inflateEnd(&stream);
  }
};

GzipBodyDecoder::GzipBodyDecoder() : inflater_(std::make_unique<Inflater>()) {}
GzipBodyDecoder::~GzipBodyDecoder() = default;

bool GzipBodyDecoder::fail(const char* reason) {
  stage_ = Stage::Failed;
  reason_ = reason;
  return false;
}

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
    at += 2 + (static_cast<unsigned char>(h[at]) | static_cast<unsigned char>(h[at + 1]) << 8);
    if (h.size() < at) return 0;
  }
  for (unsigned char flag : {kFlagName, kFlagComment}) {
    if (!(flags & flag)) continue;
    const std::size_t zero = h.find('\0', at);
    if (zero == std::string::npos) {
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

bool GzipBodyDecoder::feed(std::string_view bytes, std::string& out, std::size_t most) {
  if (!decode(bytes, out, most)) return false;
  if (out.size() > most) return fail("gzip: the decoded body passes its limit");
  return true;
}

bool GzipBodyDecoder::decode(std::string_view bytes, std::string& out, std::size_t most) {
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
        carry = pending_.substr(used);
        pending_.clear();
        input = carry;
        if (!inflater_->start()) return fail("gzip: out of memory");
        crc_ = 0;
        size_ = 0;
        stage_ = Stage::Data;
        break;
      }
      case Stage::Data: {
        z_stream& z = inflater_->stream;
        for (;;) {
          // Inflate straight into the tail of `out`, grown geometrically but
          // never beyond the one byte past `most` that tells a body too large.
          const std::size_t had = out.size();
          if (had > most) return true;  // feed fails it
          const std::size_t left = most - had;
          if (out.capacity() - had < kMinRoom) {
            std::size_t grown = std::max(had, kFirstRoom);
            if (grown > left) grown = left + 1;
            out.reserve(had + grown);
          }
          std::size_t room = std::min(out.capacity() - had, kRoomStep);
          if (room > left) room = left + 1;
          out.resize(had + room);
          const std::size_t offered = std::min(input.size(), kInputStep);
          z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
          z.avail_in = static_cast<uInt>(offered);
          z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
          z.avail_out = static_cast<uInt>(room);
          const int status = ::inflate(&z, Z_NO_FLUSH);
          const std::size_t produced = room - z.avail_out;
          out.resize(had + produced);
          input.remove_prefix(offered - z.avail_in);
          crc_ = crc32Update(crc_, std::string_view(out).substr(had));
          size_ += static_cast<std::uint32_t>(produced);
          if (status == Z_STREAM_END) {
            stage_ = Stage::Trailer;
            break;
          }
          if (status == Z_MEM_ERROR) return fail("gzip: out of memory");
          if (status != Z_OK && status != Z_BUF_ERROR) return fail("gzip: corrupt compressed data");
          if (produced == 0 && offered == z.avail_in && z.avail_out != 0) {
            if (input.empty()) break;
            return fail("gzip: corrupt compressed data");  // no way forward
          }
          // Everything offered is taken and the output had room left: the
          // stream waits for more bytes.
          if (input.empty() && z.avail_out != 0) break;
        }
        break;
      }
      case Stage::Trailer: {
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
  if (stage_ == Stage::Header && pending_.empty()) return true;
  return fail("gzip: unexpected end of compressed data");
}

}  // namespace tavrin
