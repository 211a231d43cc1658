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
    size_t mark;       // where its output began
    int64_t entered;   // the count of its name when it was entered
    int64_t count;     // the last element of a name: its opening tags minus its closing tags so far
    uint32_t below;    // the element entered before it with the same name
  };

  // The slot of the name's last element in the table, or the free slot
  // where it would go.
  uint32_t &slot(std::string_view name);
  bool grow();
  void leave(uint32_t first);

  std::vector<element> entered_;
  // The last element entered of each name, by a hash of the name: open
  // addressing, a power of two in size, at most half in use. A name whose
  // elements were all left keeps its slot (kLeft) until nothing is entered.
  std::vector<uint32_t> slots_;
  size_t used_ = 0;
  uint64_t key_;
};
