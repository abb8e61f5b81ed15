#pragma once
// Decodes a gzip-encoded answer body as its bytes arrive: one member or
// several in a row, each with its header checked and its CRC-32 and length
// compared at the end.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin {

class GzipBodyDecoder {
 public:
  GzipBodyDecoder();
  ~GzipBodyDecoder();
  GzipBodyDecoder(const GzipBodyDecoder&) = delete;
  GzipBodyDecoder& operator=(const GzipBodyDecoder&) = delete;

  // Decodes `bytes`, appending the result to `out`. False on corrupt data;
  // `reason()` then says why and later calls fail the same way. `out` is
  // never let hold more than `most` bytes and one: once it does, decoding
  // stops there and fails too (the caller tells that cause).
  bool feed(std::string_view bytes, std::string& out,
            std::size_t most = static_cast<std::size_t>(-1));
  // At the end of the body: false when it ended inside a member. An empty
  // body decodes to nothing.
  bool finish();
  const std::string& reason() const { return reason_; }

 private:
  enum class Stage { Header, Data, Trailer, Failed };
  // The decoding of feed: it stops, without failing, once `out` holds one
  // byte more than `most`.
  bool decode(std::string_view bytes, std::string& out, std::size_t most);
  // Parses a whole header from pending_; 0 when more bytes are needed.
  std::size_t parseHeader();
  bool fail(const char* reason);

  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
  Stage stage_ = Stage::Header;
  std::string pending_;  // header or trailer bytes not yet complete
  std::uint32_t crc_ = 0;
  std::uint32_t size_ = 0;
  std::string reason_;
};

// The CRC-32 of gzip (ISO 3309), continued from `crc`.
std::uint32_t crc32Update(std::uint32_t crc, std::string_view bytes);

}  // namespace tavrin
