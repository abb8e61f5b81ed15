// The listing decoder against a reference decode of its own: the body is
// read into a plain tree that keeps every member (repeated names included)
// in order, and the tree is walked by the decoding rules. The two must agree
// on the outcome and on every record, for the paged listing as the scrape
// reads it by default and again with the options of a listing without
// counts (the unpaged bare array, records kept without a count and with
// their leader, a name filter: which ones, the body's length picks). Independently of that, the
// syntax verdict must agree with the JSON library's own document parse run with the same limits,
// except for bodies holding lone surrogate escapes, which the listing accepts and the library
// refuses.

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrape/listing/listing_decode.hpp"
#include "scrape/listing/name_filter.hpp"

namespace {

using namespace tavrin;

namespace json = boost::json;

json::parse_options listingOptions() {
  json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  return options;
}

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "listing decode disagrees with the rules: %s\n", what);
  std::abort();
}

// ---------------------------------------------------------------------------
// Lone surrogate escapes

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at `at` (just after the backslash sits 'u'), or
// -1 when the four digits are not all there.
long unitAt(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int d = hexDigit(s[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// Walks the body as a JSON text, tracking whether it stands inside a string,
// and rewrites every \u escape of a surrogate that is not half of a pair as
// \ufffd: the text the listing reads. Sets `found` when there was one.
std::string withLoneSurrogatesAsReplacement(std::string_view body, bool& found) {
  std::string out(body);
  found = false;
  bool inString = false;
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (!inString) {
      if (c == '"') inString = true;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) break;
    if (body[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const long unit = unitAt(body, i);
    if (unit < 0) {
      i += 2;
      continue;
    }
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
      const long next = unitAt(body, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (high || low) {
      out.replace(i + 2, 4, "fffd");
      found = true;
    }
    i += 6;
  }
  return out;
}

// ---------------------------------------------------------------------------
// A plain tree of the body

struct Node {
  enum Kind { Null, Bool, Int64, Uint64, Double, String, Array, Object } kind = Null;
  std::int64_t integer = 0;
  std::string text;
  std::vector<Node> elements;      // of an array, or the member values of an object
  std::vector<std::string> names;  // of an object's members, one for each element
};

class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return open(Node::Array); }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }
  bool on_object_begin(json::error_code&) { return open(Node::Object); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    Node n;
    n.kind = Node::String;
    n.text = std::move(part_) + std::string(s.data(), s.size());
    part_.clear();
    return place(std::move(n));
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key_ = std::move(part_) + std::string(s.data(), s.size());
    part_.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    Node n;
    n.kind = Node::Int64;
    n.integer = i;
    return place(std::move(n));
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) {
    return scalar(Node::Uint64);
  }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(Node::Double); }
  bool on_bool(bool, json::error_code&) { return scalar(Node::Bool); }
  bool on_null(json::error_code&) { return scalar(Node::Null); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  Node take() { return std::move(root_); }

 private:
  bool scalar(Node::Kind kind) {
    Node n;
    n.kind = kind;
    return place(std::move(n));
  }
  // Adds a finished value to the open container, or makes it the document.
  bool place(Node n) {
    if (open_.empty()) {
      root_ = std::move(n);
    } else {
      add(std::move(n));
    }
    return true;
  }
  bool open(Node::Kind kind) {
    Node n;
    n.kind = kind;
    Node* where;
    if (open_.empty()) {
      root_ = std::move(n);
      where = &root_;
    } else {
      where = &add(std::move(n));
    }
    open_.push_back(where);
    return true;
  }
  Node& add(Node n) {
    Node& parent = *open_.back();
    if (parent.kind == Node::Object) {
      parent.names.push_back(std::move(key_));
      key_.clear();
    }
    parent.elements.push_back(std::move(n));
    return parent.elements.back();
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Node root_;
  std::vector<Node*> open_;  // a container is only appended to while it is the last one open
  std::string part_;
  std::string key_;
};

// Deep trees are taken apart without recursion.
void dismantle(Node& root) {
  std::vector<Node> pending;
  pending.push_back(std::move(root));
  while (!pending.empty()) {
    Node n = std::move(pending.back());
    pending.pop_back();
    for (Node& e : n.elements) pending.push_back(std::move(e));
  }
}

std::optional<Node> readTree(std::string_view body) {
  json::basic_parser<TreeBuilder> parser(listingOptions());
  json::error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (ec || !parser.done() || used != body.size()) return std::nullopt;
  return parser.handler().take();
}

// ---------------------------------------------------------------------------
// The rules, walked over the tree

// The code point of the well-formed UTF-8 sequence at `i`, and its length;
// length 0 when the bytes there are not one.
std::pair<char32_t, std::size_t> codePointAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t length;
  char32_t cp;
  if (b < 0x80) return {b, 1};
  if ((b & 0xE0) == 0xC0) {
    length = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    length = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    length = 4;
    cp = b & 0x07;
  } else {
    return {0, 0};
  }
  if (i + length > s.size()) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, length};
}

// Every byte that is not part of well-formed UTF-8 becomes U+FFFD.
std::string repaired(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto [cp, length] = codePointAt(s, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, length));
      i += length;
    }
  }
  return out;
}

bool isWellFormed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = codePointAt(s, i).second;
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// A member name against a field's key: exactly, or with ASCII letter case
// ignored, U+017F standing for s and U+212A for k.
bool foldMatches(std::string_view name, std::string_view key) {
  std::string folded;
  for (std::size_t i = 0; i < name.size();) {
    const auto [cp, length] = codePointAt(name, i);
    if (length == 0) return false;
    i += length;
    if (cp >= 'A' && cp <= 'Z') {
      folded += static_cast<char>(cp - 'A' + 'a');
    } else if (cp < 0x80) {
      folded += static_cast<char>(cp);
    } else if (cp == 0x17F) {
      folded += 's';
    } else if (cp == 0x212A) {
      folded += 'k';
    } else {
      return false;
    }
  }
  std::string lowerKey(key);
  for (char& c : lowerKey)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded == lowerKey;
}

enum class Field { Items, PageCount, PageNumber, Consumers, Name, Node, Vhost, Leader, None };

Field lookUp(std::string_view name, const std::vector<std::pair<std::string_view, Field>>& fields) {
  for (const auto& [key, field] : fields)
    if (name == key) return field;
  for (const auto& [key, field] : fields)
    if (foldMatches(name, key)) return field;
  return Field::None;
}

// A record is kept, at its position, when its element ends with a consumer
// count; a later items array merges into the records kept at its positions,
// and a position with none starts empty. The list shows the kept records of
// the positions the last array reached.
struct Reference {
  // How the listing is read (DecodeOptions): the top level the items array;
  // records kept without counts, with their leader; only the names the
  // lowered filter is a substring of, lowered alike (none: all).
  bool bareArray = false;
  bool withoutCounts = false;
  std::optional<std::string> filter;

  std::map<std::size_t, QueueItem> kept;  // since the list was last emptied, by position
  std::size_t length = 0;                 // of the list: the last array's elements
  bool itemsIsArray = false;              // the last items member held an array
  bool kindError = false;
  std::int64_t pageCount = 0;
  std::optional<std::int64_t> pageNumber;

  std::vector<QueueItem> listed() const {
    std::vector<QueueItem> out;
    for (const auto& [position, item] : kept) {
      if (position < length) out.push_back(item);
    }
    return out;
  }

  void document(const Node& v) {
    if (bareArray) {
      items(v);
    } else {
      page(v);
    }
  }

  static std::string lowered(std::string_view text) {
    std::string out;
    for (const char c : text) {
      const auto b = static_cast<unsigned char>(c);
      const bool upper =
          (b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xDE);
      out += static_cast<char>(upper ? b + 0x20 : b);
    }
    return out;
  }

  bool keeps(const QueueItem& item) const {
    return !filter || lowered(item.Name).find(*filter) != std::string::npos;
  }

  void page(const Node& v) {
    if (v.kind == Node::Null) return;
    if (v.kind != Node::Object) {
      kindError = true;
      return;
    }
    static const std::vector<std::pair<std::string_view, Field>> fields = {
        {"Items", Field::Items}, {"page_count", Field::PageCount}, {"page", Field::PageNumber}};
    for (std::size_t i = 0; i < v.elements.size(); ++i) {
      switch (lookUp(v.names[i], fields)) {
        case Field::Items:
          items(v.elements[i]);
          break;
        case Field::PageCount:
          // An integer only; any other kind is skipped without a kind error.
          if (v.elements[i].kind == Node::Int64) pageCount = v.elements[i].integer;
          if (v.elements[i].kind == Node::Uint64) pageCount = INT64_MAX;
          break;
        case Field::PageNumber:
          // The same: an integer only, one above the signed range as the
          // largest.
          if (v.elements[i].kind == Node::Int64) pageNumber = v.elements[i].integer;
          if (v.elements[i].kind == Node::Uint64) pageNumber = INT64_MAX;
          break;
        default:
          break;
      }
    }
  }

  void items(const Node& v) {
    itemsIsArray = v.kind == Node::Array;
    if (v.kind == Node::Null) {
      kept.clear();
      length = 0;
      return;
    }
    if (v.kind != Node::Array) {
      kindError = true;
      return;
    }
    for (std::size_t i = 0; i < v.elements.size(); ++i) {
      const auto earlier = kept.find(i);
      QueueItem item = earlier != kept.end() ? earlier->second : QueueItem{};
      bool counted = earlier != kept.end();
      record(v.elements[i], item, counted);
      if ((counted || withoutCounts) && keeps(item)) {
        kept[i] = item;
      } else {
        kept.erase(i);
      }
    }
    length = v.elements.size();
    if (length == 0) kept.clear();
  }

  void record(const Node& v, QueueItem& item, bool& counted) {
    if (v.kind == Node::Null) return;
    if (v.kind != Node::Object) {
      kindError = true;
      return;
    }
    static const std::vector<std::pair<std::string_view, Field>> withCounts = {
        {"consumers", Field::Consumers},
        {"name", Field::Name},
        {"node", Field::Node},
        {"vhost", Field::Vhost}};
    static const std::vector<std::pair<std::string_view, Field>> uncounted = {
        {"name", Field::Name},
        {"node", Field::Node},
        {"vhost", Field::Vhost},
        {"leader", Field::Leader}};
    const auto& fields = withoutCounts ? uncounted : withCounts;
    for (std::size_t i = 0; i < v.elements.size(); ++i) {
      const std::string& name = v.names[i];
      const Node& value = v.elements[i];
      switch (lookUp(name, fields)) {
        case Field::Consumers:
          if (value.kind == Node::Int64) {
            item.Consumers = value.integer;
            counted = true;
          } else if (value.kind != Node::Null) {
            kindError = true;
          }
          break;
        case Field::Name:
        case Field::Node: {
          const bool isName = lookUp(name, fields) == Field::Name;
          std::string& target = isName ? item.Name : item.Node;
          if (value.kind == Node::String) {
            target = repaired(value.text);
            if (!isName) item.NodeFrom = QueueItem::From::Node;
          } else if (value.kind != Node::Null) {
            kindError = true;
          }
          break;
        }
        case Field::Leader:
          // The node, unless the record names one itself.
          if (value.kind == Node::String) {
            if (item.NodeFrom != QueueItem::From::Node) {
              item.Node = repaired(value.text);
              item.NodeFrom = QueueItem::From::Leader;
            }
          } else if (value.kind != Node::Null) {
            kindError = true;
          }
          break;
        case Field::Vhost:
          // A text only; any other kind is skipped without a kind error.
          if (value.kind == Node::String) item.Vhost = repaired(value.text);
          break;
        default:
          break;
      }
    }
  }
};

bool sameRecords(const std::vector<QueueItem>& a, const std::vector<QueueItem>& b);

// The decoder's outcome against the reference's.
void compare(const Reference& expected, const Response& response, DecodeResult result) {
  if (expected.kindError != (result == DecodeResult::KindError))
    finding("kind error verdict differs");
  if (!sameRecords(expected.listed(), response.Items)) finding("records differ");
  if (expected.length != response.Listed) finding("count of records listed differs");
  if (expected.itemsIsArray != response.IsListing) finding("listing verdict differs");
  if (result != DecodeResult::SyntaxError && expected.pageCount != response.PageCount)
    finding("page count differs");
  if (result != DecodeResult::SyntaxError && expected.pageNumber != response.Page)
    finding("page number differs");
}

bool sameRecords(const std::vector<QueueItem>& a, const std::vector<QueueItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Consumers != b[i].Consumers || a[i].Name != b[i].Name || a[i].Node != b[i].Node ||
        a[i].Vhost != b[i].Vhost || a[i].NodeFrom != b[i].NodeFrom)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  Response response;
  const DecodeResult result = decodeListingResult(body, response);

  // The same body decoded again gives the same outcome.
  Response again;
  if (decodeListingResult(body, again) != result) finding("two decodes of one body end apart");
  if (!sameRecords(response.Items, again.Items)) finding("two decodes of one body differ");

  if (result == DecodeResult::SyntaxError && !response.Items.empty())
    finding("records kept after a syntax error");
  for (const QueueItem& item : response.Items) {
    if (!isWellFormed(item.Name) || !isWellFormed(item.Node) || !isWellFormed(item.Vhost))
      finding("a text is not UTF-8");
  }

  bool loneSurrogates = false;
  const std::string readable = withLoneSurrogatesAsReplacement(body, loneSurrogates);

  // The library's own document parse, with the same limits.
  json::error_code ec;
  json::value document = json::parse(body, ec, json::storage_ptr(), listingOptions());
  const bool libraryAccepts = !ec;
  if (!loneSurrogates && libraryAccepts != (result != DecodeResult::SyntaxError))
    finding("syntax verdict differs from the document parse");
  if (libraryAccepts && loneSurrogates) finding("library accepted a lone surrogate escape");

  std::optional<Node> tree = readTree(readable);
  if (!tree) {
    if (result != DecodeResult::SyntaxError) finding("accepted a body that is not JSON");
    return 0;
  }
  if (result == DecodeResult::SyntaxError) finding("refused a JSON body");

  Reference expected;
  expected.document(*tree);
  compare(expected, response, result);

  // The same body read as a listing without counts, with the options its
  // length picks: the unpaged array or the paged object, a filter or none.
  static const char* const kFilters[] = {"a", "conf", "%C3%A9", "A%2B%20b"};
  DecodeOptions options;
  options.withoutCounts = true;
  options.bareArray = (size & 1) != 0;
  std::optional<NameFilter> filter;
  Reference without;
  without.bareArray = options.bareArray;
  without.withoutCounts = true;
  if ((size & 2) != 0) {
    const std::string query = std::string("name=") + kFilters[(size >> 2) % 4];
    filter = NameFilter::fromQuery(query);
    if (!filter) finding("a plain filter was refused");
    options.filter = &*filter;
    without.filter = filter->lowered();
  }
  Response uncounted;
  const DecodeResult withoutResult = decodeListingResult(body, uncounted, options);
  if ((withoutResult == DecodeResult::SyntaxError) != (result == DecodeResult::SyntaxError))
    finding("the options changed the syntax verdict");
  without.document(*tree);
  compare(without, uncounted, withoutResult);
  dismantle(*tree);
  return 0;
}
