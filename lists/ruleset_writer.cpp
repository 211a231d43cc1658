// Rule-set files written entry by entry (see ruleset_writer.h).
#include "lists/ruleset_writer.h"

#include <cstdio>

#include "core/logger.h"

namespace {
constexpr const char *kLoader = "lists_loader";
}  // namespace

void ruleset_append_quoted(file_atomic_writer &file, std::string_view text) {
  file.append("\"");
  size_t plain = 0;  // start of the run of characters that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    file.append(text.substr(plain, i - plain));
    plain = i + 1;
    char escaped[8];
    switch (c) {
      case '"': file.append("\\\""); break;
      case '\\': file.append("\\\\"); break;
      case '\n': file.append("\\n"); break;
      case '\r': file.append("\\r"); break;
      case '\t': file.append("\\t"); break;
      default:
        snprintf(escaped, sizeof escaped, "\\u%04x", c);
        file.append(escaped);
    }
  }
  file.append(text.substr(plain));
  file.append("\"");
}

void ruleset_writer::open_document() {
  if (!file_.create(0644)) {
    create_failed_ = true;
    return;
  }
  char head[48];
  snprintf(head, sizeof head, "{\"version\":%d,\"rules\":[", version_);
  file_.append(head);
}

void ruleset_writer::open_rule(std::string_view key) {
  if (open_ && key_ == key) return;
  if (open_) file_.append("]},");
  else open_document();
  file_.append("{");
  ruleset_append_quoted(file_, key);
  file_.append(":[");
  key_.assign(key);
  open_ = true;
  in_rule_ = 0;
}

void ruleset_writer::add(std::string_view key, std::string_view entry) {
  open_rule(key);
  file_.append(in_rule_++ ? ",\"" : "\"");
  file_.append(entry);
  file_.append("\"");
  ++total_;
}

void ruleset_writer::add_text(std::string_view key, std::string_view text) {
  open_rule(key);
  if (in_rule_++) file_.append(",");
  ruleset_append_quoted(file_, text);
  ++total_;
}

int ruleset_writer::publish(bool keep_empty) {
  if (!open_ && !keep_empty) return -1;
  if (!open_) open_document();
  file_.append(open_ ? "]}]}" : "]}");
  if (file_.commit()) return 0;
  logger_log(LOG_LEVEL_ERR, kLoader, "Write error: %s", path_.c_str());
  return -1;
}
