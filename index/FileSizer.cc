#include "index/FileSizer.h"

#include <sys/stat.h>

namespace idx {

int64_t StatFileSizer::SizeOf(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace idx
