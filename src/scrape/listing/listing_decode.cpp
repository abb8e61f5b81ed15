#include "scrape/listing/listing_decode.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "scrape/listing/listing_members.hpp"
#include "scrape/listing/listing_records.hpp"
#include "scrape/listing/listing_text_repair.hpp"
#include "scrape/transport/deadline.hpp"

namespace tavrin {

// The listing decoder reads the body in one pass of a streaming parser: the
// parser checks the grammar while a handler keeps only the page's items and,
// of each record that gives a consumer count, its consumers, name, node and
// virtual host. A record without a count is counted and dropped when its
// element ends, so that a page of such records costs next to nothing beyond
// its bytes. Records go into a scratch list that reaches the caller only
// once the parser has accepted every byte, so a body with a syntax error
// anywhere leaves no records. The parser takes the body in slices, and the
// scrape's deadline is looked at between them: a large body that came in
// time still ends the scrape when the deadline passes during its decode.
//
// A listing read for counts taken elsewhere (DecodeOptions) keeps every
// record, without a count, and may be filtered by name while it is read, so
// that only the matching records are held, whatever the broker lists.
//
// The handler below knows where each value stands and hands it on: the
// page's own members to PageMembers, a record's to the record being read
// (listing_records.hpp, which also keeps the records, and merges a repeated
// items array into an earlier one). Member names are matched in
// listing_members.cpp, texts repaired in listing_text_repair.cpp.

namespace {

namespace json = boost::json;
using namespace detail;

// Arrays and objects nested deeper than this, the outermost counted, are a
// syntax error.
constexpr std::size_t kMaxDepth = 10000;

// The container the handler stands in while it is not skipping.
enum class Level { Document, Page, Items, Record };

// The parser's text as the standard library's.
std::string_view view(json::string_view s) {
  return {s.data(), s.size()};
}

// A value the handler does not read, a container, skipped whole: how many
// of its containers are open.
class SkippedValue {
 public:
  bool active() const { return open_ > 0; }

  // The skipped value starts.
  void start() { open_ = 1; }

  // A container inside it starts.
  void enter() { ++open_; }

  // One of its containers ends: true when that was the skipped value.
  bool leave() { return --open_ == 0; }

 private:
  std::size_t open_ = 0;
};

// The page's own members: its page count and page number, and whether its
// items member (the last one, when written more than once) is an array, the
// one sign that the body is a listing at all.
class PageMembers {
 public:
  // An integer of the signed 64-bit range: taken when `place` is the page
  // count's or the page number's.
  bool takeInteger(Place place, std::int64_t value) {
    if (place == Place::PageCount) {
      pageCount_ = value;
    } else if (place == Place::PageNumber) {
      page_ = value;
    } else {
      return false;
    }
    return true;
  }

  // An integer above that range: for the page count, as many pages as can
  // be counted; for the page number, a page beyond any the walk asks for.
  bool takeIntegerAboveRange(Place place) {
    return takeInteger(place, std::numeric_limits<std::int64_t>::max());
  }

  void setItemsIsArray(bool isArray) { itemsIsArray_ = isArray; }

  void fill(Response& response) const {
    response.PageCount = pageCount_;
    response.Page = page_;
    response.IsListing = itemsIsArray_;
  }

 private:
  std::int64_t pageCount_ = 0;
  std::optional<std::int64_t> page_;
  bool itemsIsArray_ = false;
};

// The parser's handler: it knows where in the body each value stands (the
// container it stands in, and the member that names the value) and hands
// the value on to what reads it, or skips it.
class ListingHandler {
 public:
  explicit ListingHandler(const DecodeOptions& options) : options_(options), records_(options) {}

  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (skipped_.active()) {
      skipped_.enter();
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
    if (skipped_.active()) {
      endSkipped();
    } else if (level_ == Level::Record) {
      level_ = Level::Items;
      records_.endElement(record_);
    } else {
      level_ = Level::Document;
    }
    return true;
  }

  bool on_array_begin(json::error_code&) {
    if (skipped_.active()) {
      skipped_.enter();
      return true;
    }
    const Place place = next();
    if (place == Place::Items) {
      level_ = Level::Items;
      records_.beginArray();
    } else {
      skip(place);
    }
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) {
    if (skipped_.active()) {
      endSkipped();
    } else {
      // Only the items array is ever entered.
      records_.endArray();
      page_.setItemsIsArray(true);
      level_ = options_.bareArray ? Level::Document : Level::Page;
    }
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (!skipped_.active()) memberName_.addPart(view(s));
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skipped_.active()) return true;
    const std::optional<std::string_view> name = memberName_.finish(view(s));
    if (!name) {
      pending_ = Place::Ignored;
    } else if (level_ == Level::Page) {
      pending_ = pageMember(*name);
    } else {
      pending_ = recordMember(*name, options_.withoutCounts);
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t n, json::error_code&) {
    if (!skipped_.active() && level_ == Level::Record && RecordBeingRead::isText(pending_)) {
      record_.takeTextPart(view(s), n);
    }
    return true;
  }

  bool on_string(json::string_view s, std::size_t n, json::error_code&) {
    if (skipped_.active()) return true;
    const Place place = next();
    if (RecordBeingRead::isText(place)) {
      record_.takeText(place, view(s), n);
    } else {
      notTaken(place);
    }
    endScalar();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }

  bool on_int64(std::int64_t value, json::string_view, json::error_code&) {
    // The parser calls this only for a number written without fraction or
    // exponent that fits the signed 64-bit range ("-0" included): the one
    // kind of consumer count there is.
    if (skipped_.active()) return true;
    const Place place = next();
    if (place == Place::Consumers) {
      record_.takeCount(value);
    } else if (!page_.takeInteger(place, value)) {
      notTaken(place);
    }
    endScalar();
    return true;
  }

  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) {
    // An integer above the signed 64-bit range: of a kind no count has; the
    // page count and the page number take it as their largest value.
    if (skipped_.active()) return true;
    const Place place = next();
    if (!page_.takeIntegerAboveRange(place)) notTaken(place);
    endScalar();
    return true;
  }
  bool on_double(double, json::string_view, json::error_code&) { return otherScalar(); }
  bool on_bool(bool, json::error_code&) { return otherScalar(); }

  bool on_null(json::error_code&) {
    if (skipped_.active()) return true;
    if (next() == Place::Items) {
      records_.clear();
      page_.setItemsIsArray(false);
    }
    endScalar();
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool kindErrorSeen() const { return kindError_; }

  // What the page gave, once the parser has accepted it whole: the records
  // with a count of the positions the last items array reached.
  void fill(Response& response) {
    records_.fill(response);
    page_.fill(response);
  }

 private:
  // The place of the value that starts now; an element of the items array
  // gets its record here, whatever its kind.
  Place next() {
    switch (level_) {
      case Level::Document:
        return options_.bareArray ? Place::Items : Place::Page;
      case Level::Items:
        records_.beginElement(record_);
        return Place::Record;
      case Level::Page:
      case Level::Record:
        break;
    }
    return pending_;
  }

  // A scalar has been taken; as an element of the items array it was the
  // whole element.
  void endScalar() {
    if (level_ == Level::Items) records_.endElement(record_);
  }

  void endSkipped() {
    if (skipped_.leave() && level_ == Level::Items) records_.endElement(record_);
  }

  // A number out of range or not an integer, true or false: right nowhere.
  bool otherScalar() {
    if (skipped_.active()) return true;
    notTaken(next());
    endScalar();
    return true;
  }

  // A value of a kind its place does not take: a kind error, unless the
  // place is no field's or takes its one kind only.
  void notTaken(Place place) {
    if (place == Place::Items) page_.setItemsIsArray(false);
    if (place != Place::Ignored && !takesOneKindOnly(place)) kindError_ = true;
  }

  // A container its place does not read: skipped whole, a kind error as any
  // other value there would be.
  void skip(Place place) {
    notTaken(place);
    skipped_.start();
  }

  const DecodeOptions& options_;
  Level level_ = Level::Document;
  Place pending_ = Place::Ignored;  // selected by the last member name
  bool kindError_ = false;

  MemberName memberName_;
  SkippedValue skipped_;
  PageMembers page_;
  ListedRecords records_;
  RecordBeingRead record_;
};

bool hasPassed(const ScrapeDeadline* deadline) {
  return deadline && ScrapeDeadline::Clock::now() >= deadline->at;
}

DecodeResult decodeOnce(std::string_view body, Response& response, const DecodeOptions& how,
                        const ScrapeDeadline* deadline) {
  if (body.empty()) return DecodeResult::SyntaxError;
  json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // such bytes become U+FFFD in the texts kept
  json::basic_parser<ListingHandler> parser(options, how);
  json::error_code ec;
  // Slice after slice, the parser told of more to come until the last; it
  // stops after the value and its trailing whitespace, so a slice it does
  // not take whole holds a second value or stray text.
  for (std::string_view rest = body;;) {
    const std::size_t slice = std::min(rest.size(), kDecodeSlice);
    const bool last = slice == rest.size();
    const std::size_t used = parser.write_some(!last, rest.data(), slice, ec);
    if (ec || used != slice) return DecodeResult::SyntaxError;
    if (last) break;
    rest.remove_prefix(slice);
    if (hasPassed(deadline)) return DecodeResult::DeadlinePassed;
  }
  if (!parser.done()) return DecodeResult::SyntaxError;
  parser.handler().fill(response);
  return parser.handler().kindErrorSeen() ? DecodeResult::KindError : DecodeResult::Success;
}

}  // namespace

// Running out of memory is no fault of the body: std::bad_alloc goes on to
// the scrape, which fails as it does for any other lack of memory.
DecodeResult decodeListingResult(std::string_view body, Response& response,
                                 const DecodeOptions& options, const ScrapeDeadline* deadline) {
  DecodeResult outcome = decodeOnce(body, response, options, deadline);
  if (outcome != DecodeResult::SyntaxError) return outcome;
  // The second reading starts only in time, and is bound as the first.
  if (hasPassed(deadline)) return DecodeResult::DeadlinePassed;
  const std::optional<std::string> repaired = withLoneSurrogatesReplaced(body);
  if (!repaired) return outcome;
  return decodeOnce(*repaired, response, options, deadline);
}

}  // namespace tavrin
