// Soundness of a downloaded list body (see list_body.h).
#include "lists/list_body.h"

#include <algorithm>

#include "core/bounded_inflate.h"
#include "core/http_body.h"
#include "core/string_utils.h"
#include "core/utf8_text.h"
#include "lists/list_converter.h"
#include "platform/fallible_alloc.h"

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kSrsMagic = "SRS";

constexpr size_t kMiB = size_t(1) << 20;
static_assert(LISTS_SRS_INFLATED_MAX == HTTP_MAX_BODY, "a rule set is at most the largest body a download keeps");

// Inflates the whole stream, counting what comes out: a rule set whose data
// stops early, carries garbage after its end or inflates past its cap is not
// one. "" when it is sound.
std::string zlib_stream_unsound_reason(std::string_view data) {
  const size_t cap = lists_srs_inflated_cap(data.size());
  const inflate_result r = inflate_bounded(data, inflate_wrap::zlib, cap);
  switch (r.outcome) {
    case inflate_outcome::complete:
      return r.rest == 0 ? std::string() : "binary rule set data is damaged or cut short";
    case inflate_outcome::too_large: return str_format("binary rule set inflates past %zu MiB", cap / kMiB);
    case inflate_outcome::no_memory: return "binary rule set could not be checked: out of memory";
    case inflate_outcome::damaged: break;
  }
  return "binary rule set data is damaged or cut short";
}

std::string srs_unsound_reason(std::string_view body) {
  std::string_view srs = lists_srs_bytes(body);
  if (srs.size() < kSrsMagic.size() + 1 || srs.substr(0, kSrsMagic.size()) != kSrsMagic)
    return "not a binary rule set (no SRS header)";
  unsigned version = static_cast<unsigned char>(srs[kSrsMagic.size()]);
  if (version == 0 || version > LISTS_SRS_VERSION_MAX)
    return str_format("binary rule set of unsupported version %u", version);
  return zlib_stream_unsound_reason(srs.substr(kSrsMagic.size() + 1));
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

size_t lists_srs_inflated_cap(size_t packed) {
  const size_t most = LISTS_SRS_INFLATED_MAX / LISTS_SRS_INFLATE_RATIO_MAX;
  const size_t follows = packed > most ? LISTS_SRS_INFLATED_MAX : packed * LISTS_SRS_INFLATE_RATIO_MAX;
  return std::max(LISTS_SRS_INFLATED_FLOOR, (follows + kMiB - 1) / kMiB * kMiB);
}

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
