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
          if (!gzip_->feed(piece, text_)) {
            failure_ = gzip_->reason();
            return false;
          }
        } else {
          text_.append(piece);
        }
      } catch (const std::bad_alloc&) {
        // A body that does not fit in memory fails like a broken one, and
        // what was read of it is given back at once.
        std::string().swap(text_);
        failure_ = kBodyTooLarge;
        return false;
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

std::optional<std::string> AnswerBody::finish() {
  if (gzip_ && !gzip_->finish()) return gzip_->reason();
  return std::nullopt;
}

}  // namespace tavrin::detail
