// A short input read as the shape of a large one: a head once, a unit
// repeated over the first half of a page, a middle once and a tail repeated
// to the page's end. A cost that grows faster than the input shows at a
// page's size where the short input alone hides it:
// "<b translate=no><head></b>" over half a page, one "</head a=\"" and "x"
// to the end is such a shape, and so is "proxies: " and "[" to the end, or
// one link line repeated. The input's first three bytes give the lengths of
// the head, the unit and the middle (each taken modulo what is left, the
// unit at least one byte); the rest is the tail. Without a tail the unit
// fills the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Inputs longer than this are read as they are only.
constexpr size_t kShapeInputMax = 128;

// False for an input too short or too long to be a shape.
inline bool fuzz_shape_page(const uint8_t *data, size_t size, size_t page_size, std::string *page) {
  constexpr size_t kLengths = 3;
  if (size <= kLengths || size > kShapeInputMax) return false;
  std::string_view rest(reinterpret_cast<const char *>(data) + kLengths, size - kLengths);
  auto take = [&rest](size_t length) {
    const std::string_view part = rest.substr(0, length);
    rest.remove_prefix(part.size());
    return part;
  };
  const std::string_view head = take(data[0] % rest.size());
  const std::string_view unit = take(1 + data[1] % rest.size());
  const std::string_view middle = take(data[2] % (rest.size() + 1));
  const std::string_view fill = rest.empty() ? unit : rest;
  page->assign(head);
  page->reserve(page_size + size);
  while (page->size() < page_size / 2) page->append(unit);
  page->append(middle);
  while (page->size() < page_size) page->append(fill);
  return true;
}

// The input as it is, then the page it makes when it is a shape, each given
// to `check`.
template <typename Check>
void fuzz_check_input_and_shape(const uint8_t *data, size_t size, size_t page_size, Check check) {
  check(std::string(reinterpret_cast<const char *>(data), size));
  std::string page;
  if (fuzz_shape_page(data, size, page_size, &page)) check(page);
}
