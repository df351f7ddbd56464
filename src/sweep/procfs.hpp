// What /proc says of a process's open files: the fork server's and the
// workers' pipes and sockets are found there.
#pragma once

#include <string>
#include <vector>

namespace qm::sweep {

// An open file descriptor of a process and what /proc/<pid>/fd links it to
// ("pipe:[N]", "socket:[N]", a path).
struct OpenFile {
  int fd = -1;
  std::string target;
};

// The open files of process `pid` ("self" for this one); none when /proc
// does not show them (no such process, or not ours).
std::vector<OpenFile> open_files(const std::string& pid);

}  // namespace qm::sweep
