#include "scrape/listing/listing_decode.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "scrape/listing/listing_members.hpp"
#include "scrape/listing/listing_text_repair.hpp"
#include "scrape/listing/name_filter.hpp"

namespace tavrin {

// The listing decoder reads the body in one pass of a streaming parser: the
// parser checks the grammar while a handler keeps only the page's items and,
// of each record that gives a consumer count, its consumers, name, node and
// virtual host. A record without a count is counted and dropped when its
// element ends, so that a page of such records costs next to nothing beyond
// its bytes. Records go into a scratch list that reaches the caller only
// once the parser has accepted every byte, so a body with a syntax error
// anywhere leaves no records.
//
// A listing read for counts taken elsewhere (DecodeOptions) keeps every
// record, without a count, and may be filtered by name while it is read, so
// that only the matching records are held, whatever the broker lists.

namespace {

namespace json = boost::json;
using namespace detail;

// Arrays and objects nested deeper than this, the outermost counted, are a
// syntax error.
constexpr std::size_t kMaxDepth = 10000;

// The container the handler stands in while it is not skipping.
enum class Level { Document, Page, Items, Record };

// Records kept, each with its position in the items array, in the order of
// their positions. While every position so far has its record (a listing
// whose records all have a count), record i sits at position i and no
// position is written down.
class KeptRecords {
 public:
  std::size_t size() const { return items_.size(); }
  QueueItem& operator[](std::size_t i) { return items_[i]; }
  std::size_t positionOf(std::size_t i) const { return dense_ ? i : positions_[i]; }

  // Adds a record at `position`, beyond every position kept so far.
  void add(QueueItem&& item, std::size_t position) {
    if (dense_ && position != items_.size()) {
      positions_.reserve(items_.size() + 1);
      for (std::size_t i = 0; i < items_.size(); ++i) positions_.push_back(i);
      dense_ = false;
    }
    items_.push_back(std::move(item));
    if (!dense_) positions_.push_back(position);
  }

  void clear() {
    items_.clear();
    positions_.clear();
    dense_ = true;
  }

  // The records of the positions below `end`.
  std::vector<QueueItem> takeBelow(std::size_t end) {
    const std::size_t count =
        dense_
            ? std::min(end, items_.size())
            : static_cast<std::size_t>(std::lower_bound(positions_.begin(), positions_.end(), end) -
                                       positions_.begin());
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(count), items_.end());
    return std::move(items_);
  }

 private:
  std::vector<QueueItem> items_;
  std::vector<std::size_t> positions_;  // empty while dense
  bool dense_ = true;
};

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

class ListingHandler {
 public:
  explicit ListingHandler(const DecodeOptions& options) : options_(options) {}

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
      endElement();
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
      beginItems();
    } else {
      skip(place);
    }
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) {
    if (skipped_.active()) {
      endSkipped();
    } else {
      endItems();  // only the items array is ever entered
    }
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (!skipped_.active()) memberName_.addPart(std::string_view(s.data(), s.size()));
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skipped_.active()) return true;
    const std::optional<std::string_view> name =
        memberName_.finish(std::string_view(s.data(), s.size()));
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
    if (!skipped_.active() && level_ == Level::Record && isText(pending_)) {
      if (n == s.size()) text_.clear();  // the first part
      text_.append(s.data(), s.size());
    }
    return true;
  }

  bool on_string(json::string_view s, std::size_t n, json::error_code&) {
    if (skipped_.active()) return true;
    const Place place = next();
    if (isText(place)) {
      if (n != s.size()) text_.append(s.data(), s.size());
      takeText(place, n == s.size() ? std::string_view(s.data(), s.size()) : text_);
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
      record_.Consumers = value;
      hasCount_ = true;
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
      kept_.clear();
      listed_ = 0;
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
    response.Items = kept_.takeBelow(listed_);
    response.Listed = listed_;
    page_.fill(response);
  }

 private:
  // The members whose values are texts kept in the record.
  static bool isText(Place place) {
    return place == Place::Name || place == Place::Node || place == Place::Vhost ||
           place == Place::Leader;
  }

  // A record's text, whole. A quorum queue listed without statistics names
  // its leader and no node: the leader is its node then, never over a node
  // the record names.
  void takeText(Place place, std::string_view text) {
    if (place == Place::Name) {
      assignText(record_.Name, text);
    } else if (place == Place::Vhost) {
      assignText(record_.Vhost, text);
    } else if (place == Place::Node) {
      assignText(record_.Node, text);
      record_.NodeFrom = QueueItem::From::Node;
    } else if (record_.NodeFrom != QueueItem::From::Node) {
      assignText(record_.Node, text);
      record_.NodeFrom = QueueItem::From::Leader;
    }
  }

  // The place of the value that starts now; an element of the items array
  // gets its record here, whatever its kind.
  Place next() {
    switch (level_) {
      case Level::Document:
        return options_.bareArray ? Place::Items : Place::Page;
      case Level::Items:
        beginElement();
        return Place::Record;
      case Level::Page:
      case Level::Record:
        break;
    }
    return pending_;
  }

  // An items array starts. The records an earlier one kept become the ones
  // its elements merge into, position by position.
  void beginItems() {
    level_ = Level::Items;
    position_ = 0;
    earlier_ = std::move(kept_);
    kept_.clear();
    nextEarlier_ = 0;
  }

  // The element at the next position starts: on the record an earlier array
  // kept there, which has its count already, or on an empty one.
  void beginElement() {
    element_ = position_++;
    if (nextEarlier_ < earlier_.size() && earlier_.positionOf(nextEarlier_) == element_) {
      record_ = std::move(earlier_[nextEarlier_++]);
      hasCount_ = true;
      return;
    }
    record_.Consumers = 0;
    record_.Name.clear();
    record_.Node.clear();
    record_.Vhost.clear();
    record_.NodeFrom = QueueItem::From::None;
    hasCount_ = false;
  }

  // The element ends: its record is kept when it has a count by now (or
  // needs none), and the filter, if any, keeps its name.
  void endElement() {
    if (!hasCount_ && !options_.withoutCounts) return;
    if (options_.filter != nullptr && !options_.filter->matches(record_.Name)) return;
    kept_.add(std::move(record_), element_);
  }

  // The items array ends. Records an earlier, longer array kept beyond its
  // end stay, unlisted, for a later array to merge into.
  void endItems() {
    for (; nextEarlier_ < earlier_.size(); ++nextEarlier_) {
      kept_.add(std::move(earlier_[nextEarlier_]), earlier_.positionOf(nextEarlier_));
    }
    earlier_ = KeptRecords();
    listed_ = position_;
    if (position_ == 0) kept_.clear();
    page_.setItemsIsArray(true);
    level_ = options_.bareArray ? Level::Document : Level::Page;
  }

  // A scalar has been taken; as an element of the items array it was the
  // whole element.
  void endScalar() {
    if (level_ == Level::Items) endElement();
  }

  void endSkipped() {
    if (skipped_.leave() && level_ == Level::Items) endElement();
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

  // The records kept since the list was last emptied; the list shows those
  // of the positions below `listed_`.
  KeptRecords kept_;
  std::size_t listed_ = 0;

  // While an items array is read: the records earlier arrays kept, and the
  // next of them its elements have not reached.
  KeptRecords earlier_;
  std::size_t nextEarlier_ = 0;
  std::size_t position_ = 0;  // elements of the items array so far

  // The record of the element being read, and its position.
  QueueItem record_;
  bool hasCount_ = false;
  std::size_t element_ = 0;

  Level level_ = Level::Document;
  Place pending_ = Place::Ignored;  // selected by the last member name
  bool kindError_ = false;
  SkippedValue skipped_;
  PageMembers page_;

  MemberName memberName_;
  std::string text_;  // a text value that arrives in parts
};

DecodeResult decodeOnce(std::string_view body, Response& response, const DecodeOptions& how) {
  if (body.empty()) return DecodeResult::SyntaxError;
  json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // such bytes become U+FFFD in the texts kept
  json::basic_parser<ListingHandler> parser(options, how);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  // The parser stops after the value and its trailing whitespace; anything
  // left over is a second value or stray text.
  if (ec || !parser.done() || used != body.size()) return DecodeResult::SyntaxError;
  parser.handler().fill(response);
  return parser.handler().kindErrorSeen() ? DecodeResult::KindError : DecodeResult::Success;
}

}  // namespace

// Running out of memory is no fault of the body: std::bad_alloc goes on to
// the scrape, which fails as it does for any other lack of memory.
DecodeResult decodeListingResult(std::string_view body, Response& response,
                                 const DecodeOptions& options) {
  DecodeResult outcome = decodeOnce(body, response, options);
  if (outcome != DecodeResult::SyntaxError) return outcome;
  const std::optional<std::string> repaired = withLoneSurrogatesReplaced(body);
  if (!repaired) return outcome;
  return decodeOnce(*repaired, response, options);
}

}  // namespace tavrin
