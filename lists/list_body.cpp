// Soundness of a downloaded list body (see list_body.h).
#include "lists/list_body.h"

#include <zlib.h>

#include "core/string_utils.h"
#include "core/utf8_text.h"
#include "lists/list_converter.h"
#include "platform/fallible_alloc.h"

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kSrsMagic = "SRS";

// Inflates the whole stream into a scratch buffer: a rule set whose data
// stops early or carries garbage after its end is not one.
bool zlib_stream_complete(std::string_view data) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  unsigned char scratch[16384];
  int rc;
  do {
    z.next_out = scratch;
    z.avail_out = sizeof scratch;
    rc = inflate(&z, Z_NO_FLUSH);
  } while (rc == Z_OK);
  bool complete = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return complete;
}

std::string srs_unsound_reason(std::string_view body) {
  std::string_view srs = lists_srs_bytes(body);
  if (srs.size() < kSrsMagic.size() + 1 || srs.substr(0, kSrsMagic.size()) != kSrsMagic)
    return "not a binary rule set (no SRS header)";
  unsigned version = static_cast<unsigned char>(srs[kSrsMagic.size()]);
  if (version == 0 || version > LISTS_SRS_VERSION_MAX)
    return str_format("binary rule set of unsupported version %u", version);
  if (!zlib_stream_complete(srs.substr(kSrsMagic.size() + 1))) return "binary rule set data is damaged or cut short";
  return {};
}

std::string text_unsound_reason(std::string_view body) {
  size_t nul = body.find('\0');
  if (nul != std::string_view::npos) return str_format("binary data in a text list (NUL byte at offset %zu)", nul);
  size_t offset = 0;
  if (!utf8_text_valid(body.data(), body.size(), &offset))
    return str_format("not UTF-8 text (invalid byte at offset %zu)", offset);
  return {};
}

}  // namespace

std::string_view lists_srs_bytes(std::string_view body) {
  if (body.substr(0, kUtf8Bom.size()) == kUtf8Bom) body.remove_prefix(kUtf8Bom.size());
  return body;
}

std::string lists_body_unsound_reason(std::string_view body, int format) {
  switch (format) {
    case LISTS_FORMAT_SRS: return srs_unsound_reason(body);
    case LISTS_FORMAT_JSON:
    case LISTS_FORMAT_TEXT:
    case LISTS_FORMAT_ADGUARD: return text_unsound_reason(body);
    default: return {};
  }
}

std::string lists_body_unfit_reason(std::string_view body, int format) {
  size_t need = lists_conversion_bytes(body, format);
  if (need == 0 || alloc_can_hold(need)) return {};
  return str_format("converting it takes about %zu KiB of memory, more than the system can give now", need / 1024);
}
