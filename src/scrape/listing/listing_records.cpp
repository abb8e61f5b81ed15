#include "scrape/listing/listing_records.hpp"

#include "scrape/listing/listing_text_repair.hpp"
#include "scrape/listing/name_filter.hpp"

namespace tavrin::detail {

// A record's text, whole. A quorum queue listed without statistics names
// its leader and no node: the leader is its node then, never over a node
// the record names.
void RecordBeingRead::assign(Place place, std::string_view text) {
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

void ListedRecords::beginArray() {
  position_ = 0;
  earlier_ = std::move(kept_);
  kept_.clear();
  nextEarlier_ = 0;
}

void ListedRecords::beginElement(RecordBeingRead& record) {
  element_ = position_++;
  if (nextEarlier_ < earlier_.size() && earlier_.positionOf(nextEarlier_) == element_) {
    record.startFrom(std::move(earlier_[nextEarlier_++]));
    return;
  }
  record.startEmpty();
}

// A record without a count is not kept: its number of consumers is unknown,
// not 0. Read without counts, every record is.
void ListedRecords::endElement(RecordBeingRead& record) {
  if (!record.hasCount() && !options_.withoutCounts) return;
  if (options_.filter != nullptr && !options_.filter->matches(record.name())) return;
  kept_.add(record.release(), element_);
}

void ListedRecords::endArray() {
  for (; nextEarlier_ < earlier_.size(); ++nextEarlier_) {
    kept_.add(std::move(earlier_[nextEarlier_]), earlier_.positionOf(nextEarlier_));
  }
  earlier_ = KeptRecords();
  listed_ = position_;
  if (position_ == 0) kept_.clear();
}

void ListedRecords::fill(Response& response) {
  response.Items = kept_.takeBelow(listed_);
  response.Listed = listed_;
}

}  // namespace tavrin::detail
