// The translate=no elements a page's conversion has entered without yet
// knowing whether they close. The conversion reads on through each as if it
// stayed open; the raw tags that follow are counted per name (nested ones of
// the same name too), and the close that balances one hands back where the
// element began, so the conversion can drop what it wrote since. The page is
// read once however many such elements it holds, never searched to its end
// once per element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/text_index.h"

class relay_open_elements {
 public:
  relay_open_elements();

  bool empty() const { return entered_.empty(); }
  // An element entered where the output was `mark` long; its name must
  // outlive the tracker (it is read where it stands). False when the memory
  // for it was refused.
  bool enter(std::string_view name, size_t mark);
  // A raw tag after the elements entered: true when it closes one of them,
  // with *mark where that element began; the element and every one entered
  // after it are then left.
  bool count(bool closing, std::string_view name, size_t *mark);

 private:
  struct element {
    std::string_view name;
    size_t mark;      // where its output began
    int64_t entered;  // the count of its name when it was entered
    uint32_t below;   // the element entered before it with the same name, or none
    // For its name, on the first element of the name only:
    uint32_t last;  // the last element entered
    int64_t count;  // opening tags minus closing tags since the first was entered
  };

  struct name_at;

  // The first element entered now with the name, or text_index::NOT_FOUND.
  uint32_t first_of(std::string_view name) const;
  // Leaves the element at `from` and every one entered after it.
  void leave(uint32_t from);

  std::vector<element> entered_;
  // The first element of each name, in any letter case.
  text_index first_by_name_;
};
