#include "scrape/answer/answer_body.hpp"

#include <new>

#include "scrape/answer/redirects.hpp"

namespace tavrin::detail {

void AnswerBody::readWhole(bool gzipped) {
  mode_ = Mode::ReadWhole;
  if (gzipped) gzip_.emplace();
}

bool AnswerBody::take(std::string_view piece) noexcept {
  switch (mode_) {
    case Mode::ReadWhole:
      // No exception may leave here: it would unwind through libcurl, and
      // the transfer's handle would never return to the pool.
      try {
        if (gzip_) {
          // The decoder stops one byte past the limit: inflating what is
          // left of a piece never holds more than that.
          if (!gzip_->feed(piece, text_, most_)) {
            if (text_.size() > most_) return fail(kBodyOverLimit);
            failure_ = gzip_->reason();
            return false;
          }
        } else {
          if (piece.size() > most_ - text_.size()) return fail(kBodyOverLimit);
          text_.append(piece);
        }
      } catch (const std::bad_alloc&) {
        // A body that does not fit in memory fails like a broken one.
        return fail(kBodyTooLarge);
      }
      return true;
    case Mode::Drain:
      // Beyond the limit the rest is not read and the connection closes.
      drained_ += piece.size();
      return drained_ <= kRedirectDrainLimit;
    case Mode::LeaveUnread:
      break;
  }
  return false;
}

bool AnswerBody::fail(const char* cause) noexcept {
  std::string().swap(text_);
  failure_ = cause;
  return false;
}

std::optional<std::string> AnswerBody::finish() {
  if (gzip_ && !gzip_->finish()) return gzip_->reason();
  return std::nullopt;
}

}  // namespace tavrin::detail
