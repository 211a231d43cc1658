// Feeds arbitrary bytes to the relay page conversion and extraction as they
// stand, and a short input also repeated into a page of 32 KiB: conversion is
// one pass whatever the page holds, so a shape that costs more than linear
// time (a search to the page's end per element took over 20 s on that page
// in this build) runs past libFuzzer's -timeout. What holds on any page: the text a page
// converts to is never longer than the page (every tag, reference and
// dropped element becomes at most what it was), and an extraction that
// succeeds reports the length of the text it hands back.
#include "fuzz/fuzz_target.h"
#include "proxy/relay_page.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr size_t kRepeatedPage = size_t(32) << 10;
constexpr size_t kShapeMax = 64;

void check(const std::string &page) {
  RelayTextBuffer converted("the page converted to text");
  relay_html_to_text(page, converted);
  if (converted.text.size() > page.size()) abort();

  std::string text;
  RelayExtraction found;
  int size = relay_page_extract(page, &text, &found);
  if (size < 0) return;
  if (size_t(size) != text.size() || found.length != text.size()) abort();
  if (found.kind < RELAY_KIND_URI_LIST || found.kind > RELAY_KIND_YAML) abort();
  if (found.tier < RELAY_TIER_PLAIN || found.tier > RELAY_TIER_BODY) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string page(reinterpret_cast<const char *>(data), size);
  check(page);
  if (size == 0 || size > kShapeMax) return 0;
  std::string repeated;
  repeated.reserve(kRepeatedPage + size);
  while (repeated.size() < kRepeatedPage) repeated += page;
  check(repeated);
  return 0;
}
