/*
 * Thin helpers for collectors: writeFile and writeBytes both join dir and name and call
 * writeFileWhole, and fileExists asks stat.
 */
#include "evidence/files.h"

#include <sys/stat.h>

#include "base/fs.h"

namespace vesk::evidence {

Status writeFile(const std::string& dir, const std::string& name, std::string_view text) {
  return base::writeFileWhole(dir + "/" + name, text);
}

Status writeBytes(const std::string& dir, const std::string& name, std::string_view bytes) {
  return writeFile(dir, name, bytes);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts as existing.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string itoa(int64_t v) { return std::to_string(v); }

}  // namespace vesk::evidence
