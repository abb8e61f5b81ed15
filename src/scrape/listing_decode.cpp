#include "scrape/listing_decode.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "scrape/listing_members.hpp"
#include "scrape/listing_text_repair.hpp"

namespace tavrin {

// The listing decoder reads the body in one pass of a streaming parser: the
// parser checks the grammar while a handler keeps only the page's items and,
// of each record, its consumers, name and node. Records go into a scratch
// list that reaches the caller only once the parser has accepted every byte,
// so a body with a syntax error anywhere leaves no records.

namespace {

namespace json = boost::json;
using namespace detail;

// Arrays and objects nested deeper than this, the outermost counted, are a
// syntax error.
constexpr std::size_t kMaxDepth = 10000;

// The container the handler stands in while it is not skipping.
enum class Level { Document, Page, Items, Record };

class ListingHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    const Place place = next();
    if (place == Place::Page) {
      level_ = Level::Page;
    } else if (place == Place::Record) {
      level_ = Level::Record;
    } else {
      skip(place);
    }
    return true;
  }

  bool on_object_end(std::size_t, json::error_code&) {
    if (skipping_ > 0) {
      --skipping_;
    } else {
      level_ = level_ == Level::Record ? Level::Items : Level::Document;
    }
    return true;
  }

  bool on_array_begin(json::error_code&) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    const Place place = next();
    if (place == Place::Items) {
      level_ = Level::Items;
      count_ = 0;
    } else {
      skip(place);
    }
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    // Only the items array is ever entered.
    visible_ = count_;
    if (count_ == 0) backing_.clear();
    level_ = Level::Page;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skipping_ == 0) keepKeyPart(s);
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skipping_ > 0) return true;
    std::string_view name(s.data(), s.size());
    if (keyLength_ > 0 || keyTooLong_) {
      keepKeyPart(s);
      name = keyTooLong_ ? std::string_view() : std::string_view(key_, keyLength_);
    }
    if (keyTooLong_) {
      pending_ = Place::Nothing;
    } else if (level_ == Level::Page) {
      pending_ = pageMember(name);
    } else {
      pending_ = recordMember(name);
    }
    keyLength_ = 0;
    keyTooLong_ = false;
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t n, json::error_code&) {
    if (skipping_ == 0 && level_ == Level::Record &&
        (pending_ == Place::Name || pending_ == Place::Node || pending_ == Place::Vhost)) {
      if (n == s.size()) text_.clear();  // the first part
      text_.append(s.data(), s.size());
    }
    return true;
  }

  bool on_string(json::string_view s, std::size_t n, json::error_code&) {
    if (skipping_ > 0) return true;
    const Place place = next();
    if (place == Place::Name || place == Place::Node || place == Place::Vhost) {
      QueueItem& item = backing_[current_];
      std::string& field = place == Place::Name   ? item.Name
                           : place == Place::Node ? item.Node
                                                  : item.Vhost;
      if (n == s.size()) {
        assignText(field, std::string_view(s.data(), s.size()));
      } else {
        text_.append(s.data(), s.size());
        assignText(field, text_);
      }
    } else {
      notTaken(place);
    }
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }

  bool on_int64(std::int64_t value, json::string_view, json::error_code&) {
    // The parser calls this only for a number written without fraction or
    // exponent that fits the signed 64-bit range ("-0" included).
    if (skipping_ > 0) return true;
    const Place place = next();
    if (place == Place::Consumers) {
      backing_[current_].Consumers = value;
    } else if (place == Place::PageCount) {
      pageCount_ = value;
    } else {
      notTaken(place);
    }
    return true;
  }

  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) {
    // An integer above the signed 64-bit range: for the page count, as many
    // pages as can be counted.
    if (skipping_ == 0 && level_ == Level::Page && pending_ == Place::PageCount) {
      pageCount_ = std::numeric_limits<std::int64_t>::max();
      return true;
    }
    return otherScalar();
  }
  bool on_double(double, json::string_view, json::error_code&) { return otherScalar(); }
  bool on_bool(bool, json::error_code&) { return otherScalar(); }

  bool on_null(json::error_code&) {
    if (skipping_ > 0) return true;
    if (next() == Place::Items) {
      backing_.clear();
      visible_ = 0;
    }
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool kindErrorSeen() const { return kindError_; }
  std::int64_t pageCount() const { return pageCount_; }

  // The records of the listing as it stands after the last items array.
  std::vector<QueueItem> takeItems() {
    backing_.resize(visible_);
    return std::move(backing_);
  }

 private:
  // The place of the value that starts now; an element of the items array
  // gets its record here, whatever its kind.
  Place next() {
    switch (level_) {
      case Level::Document:
        return Place::Page;
      case Level::Items:
        if (count_ == backing_.size()) backing_.emplace_back();
        current_ = count_++;
        return Place::Record;
      case Level::Page:
      case Level::Record:
        break;
    }
    return pending_;
  }

  // A number out of range or not an integer, true or false: right nowhere.
  bool otherScalar() {
    if (skipping_ > 0) return true;
    notTaken(next());
    return true;
  }

  // A value of a kind its place does not take: a kind error, unless the
  // place is no field's or takes its one kind only.
  void notTaken(Place place) {
    if (place != Place::Nothing && !takesOneKindOnly(place)) kindError_ = true;
  }

  // A container its place does not read: skipped whole, a kind error as any
  // other value there would be.
  void skip(Place place) {
    notTaken(place);
    skipping_ = 1;
  }

  void keepKeyPart(json::string_view s) {
    if (keyTooLong_) return;
    if (s.size() > sizeof key_ - keyLength_) {
      keyTooLong_ = true;  // longer than any spelling of a field's key
      keyLength_ = 0;
      return;
    }
    std::memcpy(key_ + keyLength_, s.data(), s.size());
    keyLength_ += s.size();
  }

  // Every position any items array has used since the list was last
  // emptied; the list shows the first `visible_` of them.
  std::vector<QueueItem> backing_;
  std::size_t visible_ = 0;
  std::size_t count_ = 0;    // elements of the items array so far
  std::size_t current_ = 0;  // position of the record being filled

  Level level_ = Level::Document;
  Place pending_ = Place::Nothing;  // selected by the last member name
  std::size_t skipping_ = 0;        // open containers of a skipped value
  bool kindError_ = false;
  std::int64_t pageCount_ = 0;

  // A member name that arrives in parts. "consumers" with every letter a
  // three-byte sign would not need more.
  char key_[32];
  std::size_t keyLength_ = 0;
  bool keyTooLong_ = false;

  std::string text_;  // a name or node value that arrives in parts
};

using Outcome = DecodeResult;

Outcome decodeOnce(std::string_view body, std::vector<QueueItem>& items, std::int64_t& pageCount) {
  if (body.empty()) return Outcome::SyntaxError;
  json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // such bytes become U+FFFD in the texts kept
  json::basic_parser<ListingHandler> parser(options);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  // The parser stops after the value and its trailing whitespace; anything
  // left over is a second value or stray text.
  if (ec || !parser.done() || used != body.size()) return Outcome::SyntaxError;
  items = parser.handler().takeItems();
  pageCount = parser.handler().pageCount();
  return parser.handler().kindErrorSeen() ? Outcome::KindError : Outcome::Success;
}

}  // namespace

DecodeResult decodeListingResult(std::string_view body, Response& response) {
  try {
    std::vector<QueueItem> items;
    std::int64_t pageCount = 0;
    Outcome outcome = decodeOnce(body, items, pageCount);
    if (outcome == Outcome::SyntaxError) {
      const std::optional<std::string> repaired = withLoneSurrogatesReplaced(body);
      if (!repaired) return Outcome::SyntaxError;
      outcome = decodeOnce(*repaired, items, pageCount);
      if (outcome == Outcome::SyntaxError) return Outcome::SyntaxError;
    }
    response.Items = std::move(items);
    response.PageCount = pageCount;
    return outcome;
  } catch (const std::bad_alloc&) {
    // Records that do not fit in memory: a failed decode with none kept.
    return Outcome::SyntaxError;
  }
}

bool decodeListing(std::string_view body, Response& response) {
  return decodeListingResult(body, response) == DecodeResult::Success;
}

}  // namespace tavrin
