// Go-compatible scalar checks and the constructor parsers of the stand-in.
#include "value_checks.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string unmarshal_error(const jvalue &v, const char *go_type) {
  return std::string("json: cannot unmarshal ") + json_kind_name(v) + " into Go value of type " + go_type;
}

bool integral_text(const std::string &s) {
  size_t i = s[0] == '-' ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

std::string check_string(const jvalue &v) {
  return v.is_string() || v.k == jvalue::kind::null ? std::string() : unmarshal_error(v, "string");
}

std::string check_integer(const jvalue &v, const char *go_type, long long min, long long max) {
  if (v.k == jvalue::kind::null) return {};
  if (v.k != jvalue::kind::number) return unmarshal_error(v, go_type);
  std::string bad = std::string("json: cannot unmarshal number ") + v.s + " into Go value of type " + go_type;
  if (!integral_text(v.s) || v.s.size() > 18) return bad;
  long long n = strtoll(v.s.c_str(), nullptr, 10);
  if (n < min || n > max) return bad;
  return {};
}

std::string check_duration(const jvalue &v, bool seconds_allowed) {
  if (v.k == jvalue::kind::null) return {};
  if (v.k == jvalue::kind::number && seconds_allowed) return {};
  if (!v.is_string()) return unmarshal_error(v, "string");
  const std::string &s = v.s;
  std::string invalid = "time: invalid duration \"" + s + "\"";
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (s.substr(i) == "0") return {};
  if (i >= s.size()) return invalid;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    bool had_digits = i > start;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t frac = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      had_digits = had_digits || i > frac;
    }
    if (!had_digits) return invalid;
    size_t unit_start = i;
    while (i < s.size() && s[i] != '.' && (s[i] < '0' || s[i] > '9')) ++i;
    std::string unit = s.substr(unit_start, i - unit_start);
    if (unit.empty()) return "time: missing unit in duration \"" + s + "\"";
    static const char *units[] = {"ns", "us", "\xc2\xb5s", "\xce\xbcs", "ms", "s", "m", "h", "d"};
    bool known = false;
    for (const char *u : units) known = known || unit == u;
    if (!known) return "time: unknown unit \"" + unit + "\" in duration \"" + s + "\"";
  }
  return {};
}

std::string check_mark(const jvalue &v) {
  if (v.k == jvalue::kind::number) return check_integer(v, "uint32", 0, 4294967295LL);
  if (!v.is_string()) return unmarshal_error(v, "uint32");
  char *end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(v.s.c_str(), &end, 0);
  if (v.s.empty() || *end || errno || n > 4294967295ULL || v.s[0] == '-')
    return "strconv.ParseUint: parsing \"" + v.s + "\": invalid syntax";
  return {};
}

std::string check_strategy(const jvalue &v) {
  if (!v.is_string()) return unmarshal_error(v, "string");
  for (const char *s : {"", "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"})
    if (v.s == s) return {};
  return "unknown domain strategy: " + v.s;
}

std::string check_rcode(const jvalue &v) {
  if (!v.is_string()) return unmarshal_error(v, "string");
  for (const char *s : {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"})
    if (v.s == s) return {};
  return "unknown rcode: " + v.s;
}

std::string check_query_type(const jvalue &v) {
  if (v.k == jvalue::kind::number) return check_integer(v, "uint16", 0, 65535);
  if (!v.is_string()) return unmarshal_error(v, "string");
  for (char c : v.s)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || (c >= 'a' && c <= 'z')) )
      return "unknown DNS query type: " + v.s;
  return v.s.empty() ? "unknown DNS query type: " : std::string();
}

std::string check_listed(const jvalue &v, const std::function<std::string(const jvalue &)> &one) {
  if (!v.is_array()) return one(v);
  for (const auto &item : v.items)
    if (std::string err = one(item); !err.empty()) return err;
  return {};
}

std::vector<std::string> listed_strings(const jvalue *v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_string()) out.push_back(v->s);
  if (v->is_array())
    for (const auto &i : v->items)
      if (i.is_string()) out.push_back(i.s);
  return out;
}

bool parse_ip(const std::string &text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string parse_prefix(const std::string &text) {
  if (parse_ip(text)) return {};
  std::string head = "netip.ParsePrefix(\"" + text + "\"): ";
  size_t slash = text.rfind('/');
  if (slash == std::string::npos) return head + "no '/'";
  std::string addr = text.substr(0, slash);
  std::string bits = text.substr(slash + 1);
  unsigned char buf[16];
  int max_bits;
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1)
    max_bits = 32;
  else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1)
    max_bits = 128;
  else
    return head + "ParseAddr(\"" + addr + "\"): unable to parse IP";
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0'))
    return head + "bad bits after slash: \"" + bits + "\"";
  for (char c : bits)
    if (c < '0' || c > '9') return head + "bad bits after slash: \"" + bits + "\"";
  if (atoi(bits.c_str()) > max_bits) return head + "prefix length out of range";
  return {};
}

bool valid_uuid(const std::string &text) {
  // The canonical 8-4-4-4-12 form, or the 32 hex digits without dashes.
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return false;
      if (!dash) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return false;
  }
  return valid_hex(hex);
}

bool valid_hex(const std::string &text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool base64_decode(const std::string &text, bool url, std::string &out) {
  const char *alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s = text;
  while (!s.empty() && s.back() == '=') s.pop_back();
  if (text.size() - s.size() > 2 || s.size() % 4 == 1) return false;
  out.clear();
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    const char *p = c ? strchr(alphabet, c) : nullptr;
    if (!p) return false;
    acc = (acc << 6) | static_cast<unsigned>(p - alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return true;
}
