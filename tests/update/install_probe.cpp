// Stands in for the program around an install, for the test that kills the install with SIGKILL:
//   install_probe install FOLDER STAGED MARKER STEP
// installs the release staged in STAGED ("arquivos.txt" and the files it names) over the program
// FOLDER (whose program file is "vantiro") and sends itself SIGKILL when it is about to take file
// step STEP (counted from 0; "nunca": never); when it ends by itself it prints the number of steps.
//   install_probe start FOLDER MARKER STAGING RUNNING
// does what the program does at start-up when its version is RUNNING.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "kit/sha256.h"
#include "state/event_bus.h"
#include "update/install.h"

namespace {

namespace fs = std::filesystem;
using namespace tovra;

class KillingFileSystem : public InstallFileSystem {
 public:
  explicit KillingFileSystem(long kill_at) : kill_at_(kill_at) {}
  long steps() const { return steps_; }

  Status write(const fs::path& to, std::string_view text) override {
    step();
    return InstallFileSystem::write(to, text);
  }
  Status copy(const fs::path& from, const fs::path& to, const FileEntry* entry,
              mode_t mode) override {
    step();
    return InstallFileSystem::copy(from, to, entry, mode);
  }
  Status link(const fs::path& from, const fs::path& to) override {
    step();
    return InstallFileSystem::link(from, to);
  }
  Status rename(const fs::path& from, const fs::path& to) override {
    step();
    return InstallFileSystem::rename(from, to);
  }
  Status remove(const fs::path& path) override {
    step();
    return InstallFileSystem::remove(path);
  }
  void sync_folder(const fs::path& folder) override {
    step();
    InstallFileSystem::sync_folder(folder);
  }

 private:
  void step() {
    if (steps_++ == kill_at_) ::kill(::getpid(), SIGKILL);
  }
  long kill_at_;
  long steps_ = 0;
};

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int install(const fs::path& folder, const fs::path& staged, const fs::path& marker,
            const std::string& step) {
  std::vector<FileEntry> entries;
  std::istringstream names(read_whole(staged / "arquivos.txt"));
  for (std::string name; std::getline(names, name);) {
    std::string data = read_whole(staged / name);
    entries.push_back(FileEntry{name, "https://exemplo.test/" + name, data.size(),
                                sha256_hex(std::string_view(data))});
  }
  EventBus bus;
  UpdateCenter center(bus);
  center.with_state([&](UpdateState& state) {
    state.staged = StagedUpdate{"0.5.0", staged, entries};
  });
  KillingFileSystem file_system(step == "nunca" ? -1 : std::stol(step));
  InstallTarget target;
  target.folder = folder;
  target.executable = folder / "vantiro";
  target.marker = marker;
  target.file_system = &file_system;
  auto installed = install_update(center, target);
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().chain().c_str());
    return 1;
  }
  std::printf("%ld\n", file_system.steps());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "install") return install(args[1], args[2], args[3], args[4]);
  if (args.size() == 5 && args[0] == "start") {
    FinishPlaces places{args[1], args[2], args[3], nullptr, nullptr};
    (void)finish_update(args[4], places);
    return 0;
  }
  std::fputs("uso: install_probe install|start ...\n", stderr);
  return 2;
}
