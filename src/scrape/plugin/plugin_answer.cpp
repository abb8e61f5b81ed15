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

    QueueCount queue;
    std::string node;
    NeededLabels needed;
    if (family == Family::Consumers) {
      needed = {&queue.Vhost, "vhost", false, &queue.Queue, "queue", false};
    } else if (family == Family::Identity) {
      needed.first = &node;
      needed.firstName = "rabbitmq_node";
    }

    const bool blankAfterName = skipBlanks();
    if (at('{')) {
      ++pos_;
      if (!readLabels(needed)) return false;
      skipBlanks();
    } else if (!blankAfterName) {
      return false;  // the name runs into something that is no token of a sample
    }
    if (atLineEnd()) return false;  // no value
    const SampleValue value = readSampleValue(token());
    if (!value.valid) return false;
    if (skipBlanks() && !atLineEnd()) {
      if (!isSampleTimestamp(token())) return false;
      skipBlanks();
    }
    if (!atLineEnd()) return false;

    if (family == Family::Consumers && needed.hasFirst && needed.hasSecond) {
      queue.Consumers = value.count;
      queues_.push_back(std::move(queue));
    } else if (family == Family::Identity && needed.hasFirst) {
      nodes_.push_back(std::move(node));
    }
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
