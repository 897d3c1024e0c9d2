// What the two ends of an audio session share with the daemon around them: the sound backend
// (PulseAudio in the program, a fake in tests), the session's time limits (tests shorten them) and
// the table where listeners wait for call-backs. One value per process, shared by every session
// thread; read-only once sessions run, apart from the call-back table, which has its own lock.
#pragma once

#include <chrono>
#include <memory>

#include "audio/connect.h"
#include "audio/device.h"

namespace tovra {

struct AudioTimes {
  // A sender whose listener sends no TimeProbe this long, and a listener that receives neither a
  // frame nor an echo this long, end the session.
  std::chrono::milliseconds silence{10000};
  // How long a listener waits for the call-back it asked for.
  std::chrono::milliseconds callback_wait{10000};
  // How long a listener waits for each message before AudioStart.
  std::chrono::milliseconds start_wait{150000};
  // How long an incoming Audio connection has for its first message.
  std::chrono::milliseconds first_message{20000};
  // The listener's clock probes, at most this often.
  std::chrono::milliseconds probe_interval{500};
  // The manager's pass, and when a peer's session starts again after it stopped or failed.
  std::chrono::milliseconds pass{1000};
  std::chrono::milliseconds retry_stopped{1000};
  std::chrono::milliseconds retry_failed{5000};
  // The fraction of frame datagrams the sender drops on purpose (TOVRA_SIM_LOSS), 0 for none: a
  // lossy network simulated for measurements.
  double sim_loss = 0;
};

struct AudioEnv {
  std::shared_ptr<SoundBackend> backend;
  AudioTimes times;
  AudioCallbackTable callbacks;
};

}  // namespace tovra
