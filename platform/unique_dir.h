// The one owner type for directory streams: closes what it holds.
#pragma once

#include <dirent.h>

#include <memory>

struct dir_closer {
  void operator()(DIR *d) const {
    if (d) closedir(d);
  }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;
