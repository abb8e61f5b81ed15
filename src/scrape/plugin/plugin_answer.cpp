#include "scrape/plugin/plugin_answer.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "scrape/plugin/sample_value.hpp"
#include "text/ascii.hpp"
#include "text/concat.hpp"
#include "text/decimal.hpp"

namespace tavrin {

// The reader walks the body once, line by line, with one cursor: no line is
// copied, and a line of a family that is not kept is checked in place and
// forgotten. The samples of the two kept families have their needed labels
// decoded straight into the entry they become.

namespace {

constexpr std::string_view kConsumersFamily = "rabbitmq_detailed_queue_consumers";
constexpr std::string_view kIdentityFamily = "rabbitmq_identity_info";

enum class Family { Consumers, Identity, Other };

constexpr bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
constexpr bool isMetricNameStart(char c) {
  return isAsciiLetter(c) || c == '_' || c == ':';
}
constexpr bool isMetricNameByte(char c) {
  return isMetricNameStart(c) || isAsciiDigit(c);
}
constexpr bool isLabelNameStart(char c) {
  return isAsciiLetter(c) || c == '_';
}
constexpr bool isLabelNameByte(char c) {
  return isLabelNameStart(c) || isAsciiDigit(c);
}

bool isMetricName(std::string_view token) {
  return !token.empty() && isMetricNameStart(token[0]) &&
         std::all_of(token.begin() + 1, token.end(), isMetricNameByte);
}

bool isMetricType(std::string_view token) {
  return token == "counter" || token == "gauge" || token == "histogram" || token == "summary" ||
         token == "untyped";
}

// Where the labels a kept sample needs go while its line is read; a null
// place is a label not needed.
struct NeededLabels {
  std::string* first = nullptr;
  std::string_view firstName;
  bool hasFirst = false;
  std::string* second = nullptr;
  std::string_view secondName;
  bool hasSecond = false;
};

class AnswerReader {
 public:
  explicit AnswerReader(std::string_view body) : body_(body) {}

  // Reads every line; false at the first one that is not of the format,
  // with line() telling which.
  bool readAll() {
    while (pos_ < body_.size()) {
      if (!readLine()) return false;
      if (pos_ < body_.size() && body_[pos_] == '\r') ++pos_;
      if (pos_ < body_.size()) {
        ++pos_;  // the line feed
        ++line_;
      }
    }
    return true;
  }

  std::size_t line() const { return line_; }
  PluginAnswer take() { return {std::move(nodes_), QueueCountIndex(std::move(queues_))}; }

 private:
  // Whether the line ends at `i`: the body ends there, or a line feed, or a
  // carriage return before a line feed or the end of the body.
  bool lineEndsAt(std::size_t i) const {
    if (i >= body_.size() || body_[i] == '\n') return true;
    return body_[i] == '\r' && (i + 1 == body_.size() || body_[i + 1] == '\n');
  }
  bool atLineEnd() const { return lineEndsAt(pos_); }
  bool at(char c) const { return pos_ < body_.size() && body_[pos_] == c; }

  // Skips blanks; whether there was one.
  bool skipBlanks() {
    const std::size_t from = pos_;
    while (pos_ < body_.size() && isBlank(body_[pos_])) ++pos_;
    return pos_ != from;
  }

  // The bytes up to the next blank or the line's end.
  std::string_view token() {
    const std::size_t from = pos_;
    while (pos_ < body_.size() && !isBlank(body_[pos_]) && !atLineEnd()) ++pos_;
    return body_.substr(from, pos_ - from);
  }

  void skipRestOfLine() { pos_ = std::min(body_.find('\n', pos_), body_.size()); }

  // Reads one line up to its end; the line end itself stays.
  bool readLine() {
    skipBlanks();
    if (atLineEnd()) return true;
    if (body_[pos_] == '#') return readComment();
    return readSample();
  }

  bool readComment() {
    ++pos_;
    if (!skipBlanks()) {
      skipRestOfLine();
      return true;
    }
    const std::string_view keyword = token();
    if (keyword == "HELP") {
      // A metric name, then (after a blank) a docstring of any bytes.
      if (!skipBlanks() || !isMetricName(token())) return false;
      skipRestOfLine();
      return true;
    }
    if (keyword == "TYPE") {
      if (!skipBlanks() || !isMetricName(token())) return false;
      if (!skipBlanks() || !isMetricType(token())) return false;
      skipBlanks();
      return atLineEnd();
    }
    skipRestOfLine();
    return true;
  }

  // The metric name a sample line starts with, and the family it names.
  // The consumer family's lines, nearly all of a plugin's answer, are told
  // by their first bytes without a look at each.
  std::optional<Family> readMetricName() {
    const std::string_view rest = body_.substr(pos_);
    if (rest.starts_with(kConsumersFamily) && (rest.size() == kConsumersFamily.size() ||
                                               !isMetricNameByte(rest[kConsumersFamily.size()]))) {
      pos_ += kConsumersFamily.size();
      return Family::Consumers;
    }
    if (!isMetricNameStart(rest[0])) return std::nullopt;
    std::size_t length = 1;
    while (length < rest.size() && isMetricNameByte(rest[length])) ++length;
    pos_ += length;
    return rest.substr(0, length) == kIdentityFamily ? Family::Identity : Family::Other;
  }

  bool readSample() {
    const std::optional<Family> named = readMetricName();
    if (!named) return false;
    const Family family = *named;

    std::string node;
    NeededLabels needed;
    if (family == Family::Consumers) {
      QueueNames names;
      return readConsumersLabels(names) && readValue([&](const SampleValue& value) {
               if (names.escaped)
                 queues_.push_back({std::move(names.escaped->first),
                                    std::move(names.escaped->second), value.count});
               if (names.unescaped)
                 queues_.push_back({std::string(names.unescaped->first),
                                    std::string(names.unescaped->second), value.count});
             });
    }
    if (family == Family::Identity) {
      needed.first = &node;
      needed.firstName = "rabbitmq_node";
    }
    const bool blankAfterName = skipBlanks();
    if (at('{')) {
      ++pos_;
      if (!readLabels(needed)) return false;
    } else if (!blankAfterName) {
      return false;  // the name runs into something that is no token of a sample
    }
    return readValue([&](const SampleValue&) {
      if (family == Family::Identity && needed.hasFirst) nodes_.push_back(std::move(node));
    });
  }

  // The value and the optional timestamp that end a sample line, after its
  // name and labels; `keep` gets the value once the line has proved whole.
  template <typename Keep>
  bool readValue(Keep keep) {
    skipBlanks();
    if (atLineEnd()) return false;  // no value
    const SampleValue value = readSampleValue(token());
    if (!value.valid) return false;
    if (skipBlanks() && !atLineEnd()) {
      if (!isSampleTimestamp(token())) return false;
      skipBlanks();
    }
    if (!atLineEnd()) return false;
    keep(value);
    return true;
  }

  // What a consumer count's label set names, by either reading.
  struct QueueNames {
    std::optional<std::pair<std::string, std::string>> escaped;
    std::optional<std::pair<std::string_view, std::string_view>> unescaped;
  };

  // The label set of a consumer count, read both ways a plugin writes it:
  // the text format's, escapes decoded, and the layout RabbitMQ 3.10's
  // plugin writes without escaping, vhost="V",queue="N" with V and N as they
  // are (a quote or a backslash in a name breaks the text format's
  // reading). The label set is what lies between the first "{" after the
  // name and the last "}" of the line. Each reading that reads it names a
  // queue; where the two name different queues, the sample counts for both,
  // and a queue of either name that another sample counts otherwise becomes
  // unknown: never a wrong count. A label set neither reading reads names
  // nothing; only a line without its "}" fails the answer.
  bool readConsumersLabels(QueueNames& names) {
    const bool blankAfterName = skipBlanks();
    if (!at('{')) return blankAfterName;
    std::size_t end = pos_;
    while (!lineEndsAt(end)) ++end;
    const std::size_t close = body_.substr(0, end).rfind('}');
    if (close == std::string_view::npos || close < pos_) return false;
    const std::string_view set = body_.substr(pos_ + 1, close - pos_ - 1);

    std::pair<std::string, std::string> escaped;
    NeededLabels needed{&escaped.first, "vhost", false, &escaped.second, "queue", false};
    ++pos_;
    if (readLabels(needed) && pos_ == close + 1 && needed.hasFirst && needed.hasSecond) {
      names.escaped = std::move(escaped);
    }
    constexpr std::string_view kOpen = "vhost=\"";
    constexpr std::string_view kBetween = "\",queue=\"";
    if (set.size() >= kOpen.size() + 1 && set.starts_with(kOpen) && set.back() == '"') {
      const std::string_view inner = set.substr(kOpen.size(), set.size() - kOpen.size() - 1);
      const std::size_t between = inner.find(kBetween);
      if (between != std::string_view::npos &&
          inner.find(kBetween, between + 1) == std::string_view::npos) {
        names.unescaped.emplace(inner.substr(0, between), inner.substr(between + kBetween.size()));
      }
    }
    if (names.escaped && names.unescaped && names.escaped->first == names.unescaped->first &&
        names.escaped->second == names.unescaped->second) {
      names.unescaped.reset();  // one queue, named alike both ways
    }
    pos_ = close + 1;
    return true;
  }

  // Reads a label set after its '{', up to and with its '}'.
  bool readLabels(NeededLabels& needed) {
    skipBlanks();
    if (at('}')) {
      ++pos_;
      return true;
    }
    for (;;) {
      const std::size_t nameBegin = pos_;
      if (pos_ >= body_.size() || !isLabelNameStart(body_[pos_])) return false;
      ++pos_;
      while (pos_ < body_.size() && isLabelNameByte(body_[pos_])) ++pos_;
      const std::string_view name = body_.substr(nameBegin, pos_ - nameBegin);
      skipBlanks();
      if (!at('=')) return false;
      ++pos_;
      skipBlanks();
      if (!at('"')) return false;
      ++pos_;

      std::string* into = nullptr;
      if (needed.first && name == needed.firstName) {
        if (needed.hasFirst) return false;  // given twice: which is meant cannot be told
        needed.hasFirst = true;
        into = needed.first;
      } else if (needed.second && name == needed.secondName) {
        if (needed.hasSecond) return false;
        needed.hasSecond = true;
        into = needed.second;
      }
      if (!readLabelValue(into)) return false;

      skipBlanks();
      if (at(',')) {
        ++pos_;
        skipBlanks();
        if (at('}')) {
          ++pos_;
          return true;
        }
      } else if (at('}')) {
        ++pos_;
        return true;
      } else {
        return false;
      }
    }
  }

  // Reads a label value after its opening quote, up to and with its closing
  // one, decoded into `into` unless that is null. A line feed or the end of
  // the body before the closing quote leaves the quote open.
  bool readLabelValue(std::string* into) {
    const std::size_t begin = pos_;
    for (;; ++pos_) {  // the common case: no escape
      if (pos_ >= body_.size() || body_[pos_] == '\n') return false;
      if (body_[pos_] == '"') {
        if (into) *into = std::string(body_.substr(begin, pos_ - begin));
        ++pos_;
        return true;
      }
      if (body_[pos_] == '\\') break;
    }
    if (into) *into = std::string(body_.substr(begin, pos_ - begin));
    for (;;) {
      if (pos_ >= body_.size() || body_[pos_] == '\n') return false;
      const char c = body_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') {
        if (into) into->push_back(c);
        ++pos_;
        continue;
      }
      const char escaped = pos_ + 1 < body_.size() ? body_[pos_ + 1] : '\0';
      if (escaped == '\\' || escaped == '"' || escaped == 'n') {
        if (into) into->push_back(escaped == 'n' ? '\n' : escaped);
        pos_ += 2;
      } else {
        // Any other byte after a backslash: the backslash stands for itself
        // and the byte is read next as any other.
        if (into) into->push_back('\\');
        ++pos_;
      }
    }
  }

  std::string_view body_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::vector<std::string> nodes_;
  std::vector<QueueCount> queues_;
};

}  // namespace

Result<PluginAnswer> readPluginAnswer(std::string_view body) {
  AnswerReader reader(body);
  if (!reader.readAll()) {
    std::string text = concat("the answer is not in the Prometheus text format (line ");
    appendDecimal(text, reader.line());
    text += ')';
    return Error{std::move(text)};
  }
  return reader.take();
}

}  // namespace tavrin
