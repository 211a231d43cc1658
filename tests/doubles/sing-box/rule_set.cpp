// The rule-set codec: source JSON <-> binary, AdGuard filter conversion, and
// the refusal to decompile a converted AdGuard set.
#include "rule_set.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "build_info.h"
#include "create_stage.h"
#include "file_io.h"
#include "json_value.h"
#include "schema.h"

namespace {

// Payload kinds inside the zlib stream.
constexpr unsigned char kRulesPayload = 0;
constexpr unsigned char kAdGuardPayload = 1;

int supported_version() {
  int minor = build().minor;
  if (minor >= 14) return 5;
  if (minor >= 13) return 4;
  if (minor >= 11) return 3;
  return 2;
}

bool uses_key(const jvalue &rule, const char *key) {
  if (rule.get(key)) return true;
  if (const jvalue *inner = rule.get("rules"))
    for (const auto &r : inner->is_array() ? inner->items : std::vector<jvalue>{*inner})
      if (uses_key(r, key)) return true;
  return false;
}

// The smallest version able to hold the items the rules use.
int needed_version(const jvalue &rules) {
  int need = 2;
  for (const auto &r : rules.items) {
    for (const char *k : {"network_type", "network_is_expensive", "network_is_constrained"})
      if (uses_key(r, k) && need < 3) need = 3;
    for (const char *k : {"network_interface_address", "default_interface_address"})
      if (uses_key(r, k) && need < 4) need = 4;
    if (uses_key(r, "package_name_regex")) need = 5;
  }
  return need;
}

// Decodes a source document; fills `version` and `rules` (an array).
std::string source_decode(const std::string &text, int &version, jvalue &rules) {
  jvalue doc;
  if (std::string err = json_parse(text, doc); !err.empty()) return err;
  if (!doc.is_object()) return std::string("json: cannot unmarshal ") + json_kind_name(doc) +
                               " into Go value of type option.PlainRuleSetCompat";
  for (const auto &m : doc.members)
    if (m.first != "version" && m.first != "rules") return m.first + ": json: unknown field \"" + m.first + "\"";
  const jvalue *v = doc.get("version");
  if (!v || v->k != jvalue::kind::number) return "unknown rule-set version: " + std::string(v ? v->s : "0");
  version = atoi(v->s.c_str());
  if (version < 1 || version > supported_version() || v->s != std::to_string(version))
    return "unknown rule-set version: " + v->s;
  rules = jvalue();
  rules.k = jvalue::kind::array;
  if (const jvalue *r = doc.get("rules")) {
    if (r->is_array())
      rules.items = r->items;
    else if (r->k != jvalue::kind::null)
      rules.items.push_back(*r);
  }
  std::vector<note_use> notes;
  for (size_t i = 0; i < rules.items.size(); ++i) {
    std::string path = "rules[" + std::to_string(i) + "]";
    if (std::string err = headless_rule_decode(rules.items[i], path, notes); !err.empty()) return err;
    if (std::string err = rule_matchers_check(rules.items[i]); !err.empty()) return path + ": " + err;
  }
  return {};
}

void put_uvarint(std::string &out, uint64_t n) {
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
}

bool get_uvarint(const std::string &in, size_t &pos, uint64_t &n) {
  n = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) return false;
    unsigned char c = static_cast<unsigned char>(in[pos++]);
    n |= static_cast<uint64_t>(c & 0x7f) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

// Entries are compact JSON rules (or AdGuard lines), each length-prefixed.
std::string encode(unsigned char version, unsigned char payload, const std::vector<std::string> &entries) {
  std::string plain(1, static_cast<char>(payload));
  put_uvarint(plain, entries.size());
  for (const auto &e : entries) {
    put_uvarint(plain, e.size());
    plain += e;
  }
  uLongf size = compressBound(plain.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef *>(packed.data()), &size, reinterpret_cast<const Bytef *>(plain.data()),
            plain.size(), Z_BEST_COMPRESSION);
  packed.resize(size);
  return std::string("SRS") + static_cast<char>(version) + packed;
}

bool inflate_all(const std::string &packed, std::string &plain) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef *>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    plain.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

std::string decode(const std::string &data, int &version, unsigned char &payload, std::vector<std::string> &entries) {
  if (data.size() < 4 || data.compare(0, 3, "SRS") != 0) return "invalid sing-box rule-set file";
  version = static_cast<unsigned char>(data[3]);
  if (version > supported_version()) return "unsupported version: " + std::to_string(version);
  std::string plain;
  if (!inflate_all(data.substr(4), plain) || plain.empty()) return "invalid sing-box rule-set file";
  payload = static_cast<unsigned char>(plain[0]);
  size_t pos = 1;
  uint64_t count;
  if (!get_uvarint(plain, pos, count)) return "invalid sing-box rule-set file";
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t len;
    if (!get_uvarint(plain, pos, len) || len > plain.size() - pos) return "invalid sing-box rule-set file";
    entries.push_back(plain.substr(pos, len));
    pos += len;
  }
  return {};
}

std::string compact(const jvalue &v) {
  // One line is enough: the entry only has to come back as the same tree.
  std::string text = json_write_indented(v);
  std::string out;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      out += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '\n' || c == ' ') continue;
    out += c;
  }
  return out;
}

std::string replace_suffix(const std::string &path, const char *from, const char *to) {
  size_t n = strlen(from);
  if (path.size() > n && path.compare(path.size() - n, n, from) == 0) return path.substr(0, path.size() - n) + to;
  return path + to;
}

int fail(const std::string &text) {
  log_line("FATAL", text);
  return 1;
}

int write_output(const std::string &path, const std::string &data) {
  if (std::string err = file_write(path, data); !err.empty()) return fail(err);
  return 0;
}

int compile(const std::string &input, const std::string &output) {
  std::string text;
  if (std::string err = file_read(input, text); !err.empty()) return fail(err);
  int version;
  jvalue rules;
  if (std::string err = source_decode(text, version, rules); !err.empty()) return fail(err);
  int need = needed_version(rules);
  std::vector<std::string> entries;
  for (const auto &r : rules.items) entries.push_back(compact(r));
  std::string out = output.empty() ? replace_suffix(input, ".json", ".srs") : output;
  return write_output(out, encode(static_cast<unsigned char>(version < need ? version : need), kRulesPayload, entries));
}

int decompile(const std::string &input, const std::string &output) {
  std::string data;
  if (std::string err = file_read(input, data); !err.empty()) return fail(err);
  int version;
  unsigned char payload;
  std::vector<std::string> entries;
  if (std::string err = decode(data, version, payload, entries); !err.empty()) return fail(err);
  if (payload == kAdGuardPayload) return fail("unable to decompile binary AdGuard rules to rule-set.");
  jvalue doc;
  doc.k = jvalue::kind::object;
  doc.set("version", jvalue::number_value(version));
  jvalue rules;
  rules.k = jvalue::kind::array;
  for (const auto &e : entries) {
    jvalue r;
    if (!json_parse(e, r).empty()) return fail("invalid sing-box rule-set file");
    rules.items.push_back(std::move(r));
  }
  doc.set("rules", std::move(rules));
  std::string out = output.empty() ? replace_suffix(input, ".srs", ".json") : output;
  return write_output(out, json_write_indented(doc) + "\n");
}

// An AdGuard DNS filter line the converter keeps: rule syntax, a hosts line
// or a plain domain; comments and blank lines are dropped.
bool adguard_rule(const std::string &line) {
  if (line.empty() || line[0] == '!' || line[0] == '#') return false;
  return true;
}

int convert_adguard(const std::string &input, const std::string &output) {
  std::string text;
  if (std::string err = file_read(input, text); !err.empty()) return fail(err);
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    size_t lead = line.find_first_not_of(" \t");
    line = lead == std::string::npos ? "" : line.substr(lead);
    if (adguard_rule(line)) entries.push_back(line);
    start = end + 1;
  }
  std::string out = output.empty() ? replace_suffix(input, ".txt", ".srs") : output;
  return write_output(out, encode(static_cast<unsigned char>(supported_version() >= 2 ? 2 : 1), kAdGuardPayload,
                                  entries));
}

// Returned for a valid binary file holding a converted AdGuard filter.
constexpr const char *kAdGuardUnmatched = "AdGuard rules are not matched by the stand-in";

std::string read_rules(const std::string &path, const std::string &format, std::vector<jvalue> &rules) {
  std::string kind = format;
  if (kind.empty()) {
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0) kind = "source";
    else if (path.size() > 4 && path.compare(path.size() - 4, 4, ".srs") == 0) kind = "binary";
    else return "missing format";
  }
  std::string data;
  if (std::string err = file_read(path, data); !err.empty()) return err;
  if (kind == "source") {
    int version;
    jvalue list;
    if (std::string err = source_decode(data, version, list); !err.empty()) return "decode rule-set " + path + ": " + err;
    rules = std::move(list.items);
    return {};
  }
  int version;
  unsigned char payload;
  std::vector<std::string> entries;
  if (std::string err = decode(data, version, payload, entries); !err.empty()) return err;
  if (payload == kAdGuardPayload) return kAdGuardUnmatched;
  for (const std::string &e : entries) {
    jvalue r;
    if (!json_parse(e, r).empty()) return "invalid sing-box rule-set file";
    rules.push_back(std::move(r));
  }
  return {};
}

}  // namespace

std::string rule_set_check_file(const std::string &path, const std::string &format) {
  std::vector<jvalue> rules;
  std::string err = read_rules(path, format, rules);
  return err == kAdGuardUnmatched ? "" : err;
}

std::string rule_set_read_rules(const std::string &path, const std::string &format, std::vector<jvalue> &rules) {
  return read_rules(path, format, rules);
}

int rule_set_command(const std::vector<std::string> &args) {
  if (args.empty()) return fail("stand-in: rule-set needs a subcommand");
  const std::string &sub = args[0];
  std::string output, type;
  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string &a = args[i];
    if ((a == "-o" || a == "--output") && i + 1 < args.size()) {
      output = args[++i];
    } else if (a.rfind("--output=", 0) == 0) {
      output = a.substr(9);
    } else if ((a == "-t" || a == "--type") && i + 1 < args.size() && sub == "convert") {
      type = args[++i];
    } else if (a.rfind("--type=", 0) == 0 && sub == "convert") {
      type = a.substr(7);
    } else if (a.size() > 1 && a[0] == '-') {
      fprintf(stderr, "Error: unknown flag: %s\n", a.c_str());
      return fail("unknown flag: " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (sub != "compile" && sub != "decompile" && sub != "convert")
    return fail("sing-box stand-in: rule-set " + sub + " is not implemented");
  if (positional.size() != 1) {
    std::string text = "accepts 1 arg(s), received " + std::to_string(positional.size());
    fprintf(stderr, "Error: %s\n", text.c_str());
    return fail(text);
  }
  if (sub == "compile") return compile(positional[0], output);
  if (sub == "decompile") return decompile(positional[0], output);
  if (type.empty()) return fail("source type is required");
  if (type != "adguard") return fail("unsupported source type: " + type);
  return convert_adguard(positional[0], output);
}
