// The gzip body decoder against zlib's own gzip reading: the first input byte
// chooses the size of the pieces the body arrives in, the rest is the body.
// Fed whole or in pieces, the decoder must give the same outcome, and that
// outcome must be zlib's, member after member, with two known differences:
// the decoder refuses a name or comment of 512 bytes or more in a header
// (zlib takes any), and zlib refuses reserved header flags (the decoder
// ignores them).

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scrape/answer/gzip_body.hpp"

namespace {

using namespace tavrin;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "gzip decoding disagrees: %s\n", what);
  std::abort();
}

struct Outcome {
  bool ok;
  std::string body;
  std::string reason;
};

Outcome decodeInPieces(std::string_view bytes, std::size_t piece) {
  GzipBodyDecoder decoder;
  Outcome outcome{true, {}, {}};
  for (std::size_t at = 0; at < bytes.size() && outcome.ok; at += piece) {
    outcome.ok = decoder.feed(bytes.substr(at, piece), outcome.body);
  }
  if (outcome.ok) outcome.ok = decoder.finish();
  outcome.reason = decoder.reason();
  return outcome;
}

// zlib's gzip reading of one member after another; `reservedFlags` tells that
// zlib refused reserved header flags.
struct Reference {
  bool ok = true;
  bool reservedFlags = false;
  std::string body;
};

Reference referenceDecode(std::string_view bytes) {
  Reference ref;
  z_stream z{};
  if (inflateInit2(&z, MAX_WBITS + 16) != Z_OK) std::abort();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  char out[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    const int status = inflate(&z, Z_NO_FLUSH);
    ref.body.append(out, sizeof out - z.avail_out);
    if (status == Z_STREAM_END) {
      if (z.avail_in == 0) break;  // the input ends where a member ends
      inflateReset(&z);
      continue;
    }
    if (status == Z_OK && ref.body.size() < (64u << 20)) continue;
    if (status == Z_OK) break;  // too large to compare
    // No way forward: the input ended inside a member (an empty input is no
    // member at all), or the data is wrong.
    ref.ok = status == Z_BUF_ERROR && bytes.empty();
    ref.reservedFlags = z.msg != nullptr && std::string_view(z.msg) == "unknown header flags set";
    break;
  }
  inflateEnd(&z);
  return ref;
}

// Whether some member header of `bytes` names a name or a comment: the only
// headers the decoder may refuse where zlib does not.
bool mayHoldHeaderText(std::string_view bytes) {
  for (std::size_t at = 0; at + 3 < bytes.size(); ++at) {
    if (static_cast<unsigned char>(bytes[at]) == 0x1f &&
        static_cast<unsigned char>(bytes[at + 1]) == 0x8b && (bytes[at + 3] & 0x18) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = decodeInPieces(bytes, bytes.size() + 1);
  const Outcome pieces = decodeInPieces(bytes, piece);
  if (whole.ok != pieces.ok || whole.reason != pieces.reason) finding("pieces change the outcome");
  if (whole.ok && whole.body != pieces.body) finding("pieces change the bytes");

  const Reference ref = referenceDecode(bytes);
  if (ref.body.size() >= (64u << 20)) return 0;
  if (ref.ok && !whole.ok &&
      !(whole.reason == "gzip: invalid header" && mayHoldHeaderText(bytes))) {
    finding("zlib reads what the decoder refuses");
  }
  if (whole.ok && !ref.ok && !ref.reservedFlags) finding("the decoder reads what zlib refuses");
  if (whole.ok && ref.ok && whole.body != ref.body) finding("the bytes differ from zlib's");
  return 0;
}
