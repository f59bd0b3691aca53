#include "evidence/files.h"

#include <sys/stat.h>

#include "base/fs.h"

namespace vesk::evidence {

Err writeFile(const std::string& dir, const std::string& name, std::string_view text) {
  Status st = base::writeFileWhole(dir + "/" + name, text);
  return st.ok() ? Err{} : Err{st.error()};
}

Err writeBytes(const std::string& dir, const std::string& name, std::string_view bytes) {
  return writeFile(dir, name, bytes);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string itoa(int64_t v) { return std::to_string(v); }

}  // namespace vesk::evidence
