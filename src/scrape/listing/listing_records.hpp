#pragma once
// The records of the queue listing as the decoder reads them: the record of
// the element being read, and the records kept from the page's items arrays,
// each at its position in the listing. Which records are kept, what a record
// takes from its members, and how a repeated items array merges into an
// earlier one are decided here and in listing_records.cpp; listing_decode.cpp
// hands over the values.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrape/listing/listing_decode.hpp"
#include "scrape/listing/listing_members.hpp"

namespace tavrin::detail {

// The record of the element being read: the fields its members gave so far,
// and whether one of them was its consumer count. Every element is read
// into the same record; one that is not kept leaves the room of its texts
// to the next, so that a page of records without a count costs next to
// nothing beyond its bytes.
class RecordBeingRead {
 public:
  // The members whose values are texts kept in the record.
  static bool isText(Place place) {
    return place == Place::Name || place == Place::Node || place == Place::Vhost ||
           place == Place::Leader;
  }

  // Starts on an empty record, without a count.
  void startEmpty() {
    record_.Consumers = 0;
    record_.Name.clear();
    record_.Node.clear();
    record_.Vhost.clear();
    record_.NodeFrom = QueueItem::From::None;
    hasCount_ = false;
  }

  // Starts on the record an earlier items array kept at the same position,
  // which has its count already.
  void startFrom(QueueItem&& earlier) {
    record_ = std::move(earlier);
    hasCount_ = true;
  }

  void takeCount(std::int64_t consumers) {
    record_.Consumers = consumers;
    hasCount_ = true;
  }

  // A part of the text value of a text member, not its last: `sizeSoFar`
  // counts the bytes of the value up to the end of this part, as the parser
  // does.
  void takeTextPart(std::string_view part, std::size_t sizeSoFar) {
    if (sizeSoFar == part.size()) parts_.clear();  // the first part
    parts_.append(part);
  }

  // The text value of the member of `place` ends with `last`; `size` counts
  // the bytes of the whole value.
  void takeText(Place place, std::string_view last, std::size_t size) {
    if (size == last.size()) {
      assign(place, last);  // the whole value in one part
      return;
    }
    parts_.append(last);
    assign(place, parts_);
  }

  bool hasCount() const { return hasCount_; }
  const std::string& name() const { return record_.Name; }

  // The record, to be kept; the next element starts it anew.
  QueueItem&& release() { return std::move(record_); }

 private:
  void assign(Place place, std::string_view text);

  QueueItem record_;
  bool hasCount_ = false;
  std::string parts_;  // a text value that arrives in parts
};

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

// The records the page's items arrays keep. An element's record is kept
// when it has a count by the end of the element (or, read without counts,
// always), and the name filter, if any, keeps its name. The listing is the
// page's last items array; the elements of a later array merge into the
// records an earlier one kept, position by position.
class ListedRecords {
 public:
  explicit ListedRecords(const DecodeOptions& options) : options_(options) {}

  // An items array starts. The records an earlier one kept become the ones
  // its elements merge into.
  void beginArray();

  // The element at the next position starts: on the record an earlier array
  // kept there, which has its count already, or on an empty one.
  void beginElement(RecordBeingRead& record);

  // The element ends: its record is kept or dropped.
  void endElement(RecordBeingRead& record);

  // The items array ends. Records an earlier, longer array kept beyond its
  // end stay, unlisted, for a later array to merge into.
  void endArray();

  // The items member is null: the page lists no records.
  void clear() {
    kept_.clear();
    listed_ = 0;
  }

  // The records kept of the positions the last items array reached, and how
  // many it listed.
  void fill(Response& response);

 private:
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
  std::size_t element_ = 0;   // the position of the element being read
};

}  // namespace tavrin::detail
