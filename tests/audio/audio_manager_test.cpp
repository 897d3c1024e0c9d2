// The audio receiver manager, pass by pass, with a connector of the test's own: which computers
// get a listener session and AudioTake, and what a change of audio.json does to running sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "audio/audio_settings.h"
#include "audio/sharing.h"
#include "fakes/live_sound_backend.h"
#include "support/channel_peer.h"
#include "support/scratch.h"

namespace tovra {
namespace {

using namespace std::chrono_literals;

template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// What the manager asked of the daemon, and the computers it sees connected.
struct FakeDaemon {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> connected;
  std::map<std::string, int> dials;
  std::vector<std::pair<std::string, uint64_t>> takes;
  std::vector<test::ChannelPair> pairs;  // answered dials: the far ends never answer
  bool answer_dials = false;

  AudioConnector connector() {
    AudioConnector c;
    c.connected_computers = [this] {
      std::lock_guard lock(mutex);
      return connected;
    };
    c.open_audio_channel = [this](const std::string& id) -> Result<std::shared_ptr<SecureChannel>> {
      std::lock_guard lock(mutex);
      ++dials[id];
      if (!answer_dials) return fail("recusada");
      pairs.push_back(test::make_channel_pair());
      return pairs.back().initiator;
    };
    c.ask_audio_callback = [](const std::string&) -> Status { return fail("sem sessão"); };
    c.send_to_peer = [this](const std::string& id, uint64_t since) -> Status {
      std::lock_guard lock(mutex);
      takes.emplace_back(id, since);
      return {};
    };
    return c;
  }
  int dial_count(const std::string& id) {
    std::lock_guard lock(mutex);
    return dials[id];
  }
};

class AudioManager : public ::testing::Test {
 protected:
  AudioManager() {
    env_->backend = std::make_shared<fakes::LiveSoundBackend>();
    env_->times.retry_failed = 1h;
    env_->times.retry_stopped = 1h;
    daemon_.connected = {{"id-sala", "Sala"}, {"id-quarto", "Quarto"}};
  }
  void write(AudioSettings settings) {
    ASSERT_TRUE(save_audio_settings(settings));
    // A later modification time than the one the manager has seen.
    auto path = audio_settings_path();
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + ++bump_ * 1s);
  }
  size_t running(AudioReceiverManager& manager) {
    return manager.sessions()->with_lock([](auto& map) { return map.size(); });
  }

  test::ScratchDir home_;
  test::ScopedEnv home_env_{"TOVRA_HOME", home_.path().string()};
  std::shared_ptr<AudioEnv> env_ = std::make_shared<AudioEnv>();
  FakeDaemon daemon_;
  int bump_ = 0;
};

TEST_F(AudioManager, ListeningStartsOneSessionPerComputerAndTellsEachOnce) {
  write({true, false, 1.0f, 1234});
  AudioReceiverManager manager(daemon_.connector(), env_);
  manager.start();
  manager.pass();
  ASSERT_TRUE(eventually([&] { return running(manager) == 0; }));
  EXPECT_EQ(daemon_.dial_count("id-sala"), 1);
  EXPECT_EQ(daemon_.dial_count("id-quarto"), 1);
  // Failed sessions wait for their retry instant; AudioTake is not sent again.
  manager.pass();
  manager.pass();
  EXPECT_EQ(daemon_.dial_count("id-sala"), 1);
  {
    std::lock_guard lock(daemon_.mutex);
    EXPECT_EQ(daemon_.takes, (std::vector<std::pair<std::string, uint64_t>>{{"id-sala", 1234},
                                                                            {"id-quarto", 1234}}));
    // Quarto goes away and comes back: it is told again.
    daemon_.connected = {{"id-sala", "Sala"}};
  }
  manager.pass();
  {
    std::lock_guard lock(daemon_.mutex);
    daemon_.connected = {{"id-sala", "Sala"}, {"id-quarto", "Quarto"}};
  }
  manager.pass();
  std::lock_guard lock(daemon_.mutex);
  ASSERT_EQ(daemon_.takes.size(), 3u);
  EXPECT_EQ(daemon_.takes.back().first, "id-quarto");
}

TEST_F(AudioManager, NotListeningStartsNothing) {
  AudioReceiverManager manager(daemon_.connector(), env_);
  manager.start();
  manager.pass();
  EXPECT_EQ(running(manager), 0u);
  EXPECT_EQ(daemon_.dial_count("id-sala"), 0);
  std::lock_guard lock(daemon_.mutex);
  EXPECT_TRUE(daemon_.takes.empty());
}

// A session waiting for its AudioStart ends at once when listening goes off; a change of the
// volume alone leaves the sessions running and only sets the output volume.
TEST_F(AudioManager, ChangesOfTheFile) {
  daemon_.answer_dials = true;
  daemon_.connected = {{"id-sala", "Sala"}};
  write({true, false, 1.0f, 1});
  AudioReceiverManager manager(daemon_.connector(), env_);
  manager.start();
  manager.pass();
  ASSERT_EQ(running(manager), 1u);

  write({true, false, 0.25f, 1});
  manager.pass();
  EXPECT_EQ(output_volume_per_mille(), 250u);
  EXPECT_EQ(running(manager), 1u);
  // The session dials on its own thread.
  EXPECT_TRUE(eventually([&] { return daemon_.dial_count("id-sala") == 1; }));

  write({false, false, 0.25f, 1});
  manager.pass();
  EXPECT_FALSE(manager.settings().listen);
  ASSERT_TRUE(eventually([&] { return running(manager) == 0; }));
  manager.pass();
  EXPECT_EQ(running(manager), 0u);
  EXPECT_EQ(daemon_.dial_count("id-sala"), 1);
  set_output_volume(1.0f);
}

// Deleting audio.json while listening reads as the defaults: listening off.
TEST_F(AudioManager, DeletedFileStopsListening) {
  write({true, false, 1.0f, 1});
  AudioReceiverManager manager(daemon_.connector(), env_);
  manager.start();
  ASSERT_TRUE(manager.settings().listen);
  std::filesystem::remove(audio_settings_path());
  manager.pass();
  EXPECT_FALSE(manager.settings().listen);
}

}  // namespace
}  // namespace tovra
