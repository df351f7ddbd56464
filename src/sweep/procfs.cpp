/*
 * Reads each link in a process's /proc fd directory; a descriptor whose link cannot be read is
 * left out.
 */
#include "sweep/procfs.hpp"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace qm::sweep {

std::vector<OpenFile> open_files(const std::string& pid) {
  std::vector<OpenFile> out;
  const std::string dir = "/proc/" + pid + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  // For "self" this also lists d's own descriptor, closed by the return.
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::array<char, 256> link{};
    const std::string path = dir + "/" + e->d_name;
    // readlink adds no terminator: n is the length, and targets past 255 bytes are cut.
    const ssize_t n = readlink(path.c_str(), link.data(), link.size() - 1);
    if (n > 0) out.push_back({std::atoi(e->d_name), std::string(link.data(), n)});
  }
  closedir(d);
  return out;
}

}  // namespace qm::sweep
