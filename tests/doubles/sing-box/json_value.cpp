// The tolerant JSON reader and the indented writer of the stand-in.
#include "json_value.h"

#include <cstdio>

const jvalue *jvalue::get(std::string_view key) const {
  for (const auto &m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

jvalue *jvalue::get(std::string_view key) {
  for (auto &m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

std::string jvalue::str(std::string_view key) const {
  const jvalue *v = get(key);
  return v && v->is_string() ? v->s : std::string();
}

void jvalue::set(const std::string &key, jvalue value) {
  if (jvalue *v = get(key)) {
    *v = std::move(value);
    return;
  }
  members.emplace_back(key, std::move(value));
}

jvalue jvalue::string_value(std::string text) {
  jvalue v;
  v.k = kind::string;
  v.s = std::move(text);
  return v;
}

jvalue jvalue::bool_value(bool value) {
  jvalue v;
  v.k = kind::boolean;
  v.b = value;
  return v;
}

jvalue jvalue::number_value(long long value) {
  jvalue v;
  v.k = kind::number;
  v.s = std::to_string(value);
  return v;
}

const char *json_kind_name(const jvalue &v) {
  switch (v.k) {
    case jvalue::kind::null: return "null";
    case jvalue::kind::boolean: return "bool";
    case jvalue::kind::number: return "number";
    case jvalue::kind::string: return "string";
    case jvalue::kind::array: return "array";
    case jvalue::kind::object: return "object";
  }
  return "value";
}

namespace {

class reader {
 public:
  explicit reader(std::string_view text) : t_(text) {}

  std::string parse(jvalue &out) {
    skip_space();
    if (!value(out)) return fault_;
    skip_space();
    if (pos_ < t_.size()) return fail("after top-level value");
    return {};
  }

 private:
  std::string_view t_;
  size_t pos_ = 0;
  std::string fault_;
  int depth_ = 0;

  static std::string quote_char(char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char buf[16];
      snprintf(buf, sizeof buf, "'\\x%02x'", u);
      return buf;
    }
    return std::string("'") + c + "'";
  }

  std::string position() const {
    int row = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < pos_ && i < t_.size(); ++i)
      if (t_[i] == '\n') {
        ++row;
        line_start = i + 1;
      }
    return ": row " + std::to_string(row) + ", column " + std::to_string(pos_ - line_start + 1);
  }

  std::string fail(const char *context) {
    if (pos_ >= t_.size())
      fault_ = "unexpected end of JSON input" + position();
    else
      fault_ = "invalid character " + quote_char(t_[pos_]) + " " + context + position();
    return fault_;
  }

  bool failed(const char *context) {
    fail(context);
    return false;
  }

  void skip_space() {
    while (pos_ < t_.size()) {
      char c = t_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < t_.size() && t_[pos_ + 1] == '/')) {
        while (pos_ < t_.size() && t_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < t_.size() && t_[pos_ + 1] == '*') {
        size_t end = t_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? t_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  bool value(jvalue &out) {
    if (pos_ >= t_.size()) return failed("");
    char c = t_[pos_];
    if (c == '{') return object(out);
    if (c == '[') return array(out);
    if (c == '"') {
      out.k = jvalue::kind::string;
      return string(out.s);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    if (c == 't') return literal("true", out, jvalue::kind::boolean, true);
    if (c == 'f') return literal("false", out, jvalue::kind::boolean, false);
    if (c == 'n') return literal("null", out, jvalue::kind::null, false);
    return failed("looking for beginning of value");
  }

  bool literal(const char *word, jvalue &out, jvalue::kind k, bool b) {
    for (size_t i = 0; word[i]; ++i, ++pos_) {
      if (pos_ >= t_.size()) return failed("");
      if (t_[pos_] != word[i]) {
        std::string ctx = std::string("in literal ") + word + " (expecting " + quote_char(word[i]) + ")";
        return failed(ctx.c_str());
      }
    }
    out.k = k;
    out.b = b;
    return true;
  }

  bool digits() {
    if (pos_ >= t_.size() || t_[pos_] < '0' || t_[pos_] > '9') return failed("in numeric literal");
    while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') ++pos_;
    return true;
  }

  bool number(jvalue &out) {
    size_t start = pos_;
    if (t_[pos_] == '-') ++pos_;
    if (pos_ < t_.size() && t_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < t_.size() && t_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < t_.size() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < t_.size() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    out.k = jvalue::kind::number;
    out.s = std::string(t_.substr(start, pos_ - start));
    return true;
  }

  static void put_utf8(std::string &s, unsigned cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xc0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xe0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      s += static_cast<char>(0xf0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  bool hex4(unsigned &cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (pos_ >= t_.size()) return failed("");
      char c = t_[pos_];
      unsigned d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return failed("in \\u hexadecimal character escape");
      cp = cp * 16 + d;
    }
    return true;
  }

  bool string(std::string &out) {
    ++pos_;  // opening quote
    out.clear();
    while (true) {
      if (pos_ >= t_.size()) return failed("");
      char c = t_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return failed("in string literal");
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= t_.size()) return failed("");
      char e = t_[pos_];
      switch (e) {
        case '"': case '\\': case '/': out += e; ++pos_; break;
        case 'b': out += '\b'; ++pos_; break;
        case 'f': out += '\f'; ++pos_; break;
        case 'n': out += '\n'; ++pos_; break;
        case 'r': out += '\r'; ++pos_; break;
        case 't': out += '\t'; ++pos_; break;
        case 'u': {
          ++pos_;
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xd800 && cp < 0xdc00 && t_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            unsigned low;
            if (hex4(low) && low >= 0xdc00 && low < 0xe000) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            } else {
              fault_.clear();
              pos_ = save;
              cp = 0xfffd;
            }
          } else if (cp >= 0xd800 && cp < 0xe000) {
            cp = 0xfffd;
          }
          put_utf8(out, cp);
          break;
        }
        default: return failed("in string escape code");
      }
    }
  }

  bool object(jvalue &out) {
    if (++depth_ > 10000) return failed("exceeded max depth");
    out.k = jvalue::kind::object;
    ++pos_;
    skip_space();
    if (pos_ < t_.size() && t_[pos_] == '}') {
      ++pos_;
      --depth_;
      return true;
    }
    while (true) {
      if (pos_ >= t_.size() || t_[pos_] != '"') return failed("looking for beginning of object key string");
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (pos_ >= t_.size() || t_[pos_] != ':') return failed("after object key");
      ++pos_;
      skip_space();
      jvalue v;
      if (!value(v)) return false;
      out.set(key, std::move(v));  // a repeated key keeps its first place, last value wins
      skip_space();
      if (pos_ < t_.size() && t_[pos_] == ',') {
        ++pos_;
        skip_space();
        continue;
      }
      if (pos_ < t_.size() && t_[pos_] == '}') {
        ++pos_;
        --depth_;
        return true;
      }
      return failed("after object key:value pair");
    }
  }

  bool array(jvalue &out) {
    if (++depth_ > 10000) return failed("exceeded max depth");
    out.k = jvalue::kind::array;
    ++pos_;
    skip_space();
    if (pos_ < t_.size() && t_[pos_] == ']') {
      ++pos_;
      --depth_;
      return true;
    }
    while (true) {
      jvalue v;
      if (!value(v)) return false;
      out.items.push_back(std::move(v));
      skip_space();
      if (pos_ < t_.size() && t_[pos_] == ',') {
        ++pos_;
        skip_space();
        continue;
      }
      if (pos_ < t_.size() && t_[pos_] == ']') {
        ++pos_;
        --depth_;
        return true;
      }
      return failed("after array element");
    }
  }
};

void write_string(std::string &out, const std::string &s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void write_value(std::string &out, const jvalue &v, int indent) {
  std::string pad(static_cast<size_t>(indent + 1) * 2, ' ');
  std::string close_pad(static_cast<size_t>(indent) * 2, ' ');
  switch (v.k) {
    case jvalue::kind::null: out += "null"; return;
    case jvalue::kind::boolean: out += v.b ? "true" : "false"; return;
    case jvalue::kind::number: out += v.s; return;
    case jvalue::kind::string: write_string(out, v.s); return;
    case jvalue::kind::array:
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < v.items.size(); ++i) {
        out += pad;
        write_value(out, v.items[i], indent + 1);
        out += i + 1 < v.items.size() ? ",\n" : "\n";
      }
      out += close_pad + "]";
      return;
    case jvalue::kind::object:
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (size_t i = 0; i < v.members.size(); ++i) {
        out += pad;
        write_string(out, v.members[i].first);
        out += ": ";
        write_value(out, v.members[i].second, indent + 1);
        out += i + 1 < v.members.size() ? ",\n" : "\n";
      }
      out += close_pad + "}";
      return;
  }
}

}  // namespace

std::string json_parse(std::string_view text, jvalue &out) {
  out = jvalue();
  return reader(text).parse(out);
}

std::string json_write_indented(const jvalue &v) {
  std::string out;
  write_value(out, v, 0);
  return out;
}
