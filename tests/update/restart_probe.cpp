// Stands in for the new program of a restart: writes what it was given to the file that
// TOVRA_TEST_PROBE_OUT names (through a temporary sibling, so a reader sees it whole), one fact a
// line: "arg <text>" for each argument, "fd <n>" for each open descriptor, "sessao-propria" when
// it leads a session of its own, "sinais-bloqueados <mask>".
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("TOVRA_TEST_PROBE_OUT");
  if (!out) return 2;
  // The descriptors first, before this program opens any of its own.
  std::set<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != own) fds.insert(fd);
    }
    ::closedir(dir);
  }
  std::ostringstream facts;
  for (int i = 1; i < argc; ++i) facts << "arg " << argv[i] << '\n';
  for (int fd : fds) facts << "fd " << fd << '\n';
  if (::getsid(0) == ::getpid()) facts << "sessao-propria\n";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) {
      facts << "sinais-bloqueados " << line.substr(line.find_first_not_of(" \t", 7)) << '\n';
    }
  }
  std::string temporary = std::string(out) + ".parcial";
  {
    std::ofstream file(temporary);
    file << facts.str();
  }
  return std::rename(temporary.c_str(), out) == 0 ? 0 : 1;
}
