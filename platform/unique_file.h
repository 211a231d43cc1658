// The one owner type for stdio streams: closes what it holds.
#pragma once

#include <cstdio>
#include <memory>

struct file_closer {
  void operator()(FILE *f) const {
    if (f) fclose(f);
  }
};
using unique_file = std::unique_ptr<FILE, file_closer>;
