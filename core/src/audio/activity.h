// AudioActivity: whose sound plays here and to whom this computer sends its own, for the pages.
// One process-wide registry behind one mutex; any thread. Every change publishes the `changed`
// event (outside the mutex) so that the pages read the state again.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tovra {

enum class AudioActivityKind {
  sending = 0,  // one entry per running sender session
  playing = 1,  // one entry per running listener session
};

// One entry of the registry; destroying (or resetting) it removes the entry. Movable, not
// copyable.
class AudioActivityGuard {
 public:
  AudioActivityGuard(AudioActivityKind kind, std::string name);
  AudioActivityGuard(AudioActivityGuard&& other) noexcept;
  AudioActivityGuard& operator=(AudioActivityGuard&& other) noexcept;
  AudioActivityGuard(const AudioActivityGuard&) = delete;
  AudioActivityGuard& operator=(const AudioActivityGuard&) = delete;
  ~AudioActivityGuard();

  // Removes the entry now; later calls do nothing.
  void reset();

 private:
  AudioActivityKind kind_;
  std::string name_;
  bool active_ = true;
};

// Appends the name to the list of `kind` (a name may stand there more than once).
[[nodiscard]] AudioActivityGuard add_audio_activity(AudioActivityKind kind, std::string name);

// A snapshot: each list joined with ", " in the order of insertion; none for an empty list.
struct AudioActivitySnapshot {
  std::optional<std::string> playing;
  std::optional<std::string> sending;
};
AudioActivitySnapshot audio_activity();

}  // namespace tovra
