// Test ends for the interface: a dispatcher over an in-process daemon state, with recording fakes
// for sound, updates and the launcher, and a sink that keeps every page event.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/daemon_fixture.h"
#include "fakes/fake_ui_services.h"
#include "ui/dispatcher.h"

namespace tovra::test {

class FakeSound final : public ui::SoundControl {
 public:
  ui::AudioPrefs load() override {
    std::lock_guard lock(mutex);
    return stored;
  }
  Status save(const ui::AudioPrefs& prefs) override {
    std::lock_guard lock(mutex);
    if (save_error) return fail(*save_error);
    stored = prefs;
    ++saves;
    return {};
  }
  void set_output_volume(uint32_t thousandths) override {
    std::lock_guard lock(mutex);
    volume = thousandths;
  }
  std::pair<std::optional<std::string>, std::optional<std::string>> activity() override {
    std::lock_guard lock(mutex);
    return {playing, sending};
  }

  std::mutex mutex;
  ui::AudioPrefs stored;
  std::optional<std::string> save_error;
  int saves = 0;
  std::optional<uint32_t> volume;
  std::optional<std::string> playing, sending;
};

class FakeLauncher final : public ui::Launcher {
 public:
  void open_link(const std::string& link) override {
    std::lock_guard lock(mutex);
    opened.push_back("link " + link);
  }
  void open_folder(const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex);
    opened.push_back("folder " + folder.string());
  }
  void show_file(const std::filesystem::path& file, const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex);
    opened.push_back("file " + file.string() + " in " + folder.string());
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(opened, {});
  }

  std::mutex mutex;
  std::vector<std::string> opened;
};

// Keeps every page event as "name payload", and waits for one.
class EventLog {
 public:
  void add(std::string_view event, std::string_view payload) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + std::string(payload));
    changed_.notify_all();
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits (with a safety limit) until an event containing `text` has come; true when it has.
  bool wait_for(const std::string& text, size_t* index = nullptr) {
    return wait_for_any({text}, index);
  }
  bool wait_for_any(const std::vector<std::string>& texts, size_t* index = nullptr) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kSafetyLimit * 2, [&] {
      for (size_t i = 0; i < events_.size(); ++i) {
        for (const std::string& text : texts) {
          if (events_[i].find(text) == std::string::npos) continue;
          if (index) *index = i;
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A configuration folder of its own for a test that is not a DaemonFixture.
struct DaemonFixtureHome {
  ScratchDir dir;
  ScopedEnv home{"TOVRA_HOME", (dir / "tovra").string()};
};

// The text of an answer: the JSON on success, "error: " and the text on failure.
inline std::string shown(const ui::Reply& reply) {
  return reply ? *reply : "error: " + reply.error();
}

}  // namespace tovra::test
