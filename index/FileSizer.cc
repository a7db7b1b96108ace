/*
 * Gets a path's size from the attributes env_.Stat() returns, without opening the file.
 */
#include "index/FileSizer.h"

namespace idx {

int64_t StatFileSizer::SizeOf(const std::string& path) const {
  struct stat st {};
  if (env_.Stat(path.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace idx
