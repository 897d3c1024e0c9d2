// Mouth-to-ear delay of shared sound through two sound servers: clicks played into A's sink are
// captured from its monitor by a real sender session, travel as Opus in sealed datagrams over
// loopback (with TOVRA_SIM_LOSS-style loss) to a real listener session, which plays them into B's
// sink; B's monitor is recorded and each click is found there by cross-correlation. The delay of a
// click is the instant B's sink played it minus the instant A's sink played it (one machine, one
// monotonic clock). Clicks start after a warm-up long enough for the playout's target to come
// down from its cautious start to what the link needs (about 25 s), so the figures are those of
// the steady state. Prints the median and p95 beside the listener's own figures over the same
// seconds: buffer target, jitter, buffered depth, output delay and its own delay estimate.
// BLOCK (frames, 0 by default: as the server delivers them) cuts the sender's capture again into
// blocks of that size, as other sound servers deliver them; FIRST (frames) makes the first of
// them shorter, as a capture's first fragment can be.
//   audio_delay_tool SERVER_A SERVER_B [SECONDS] [LOSS] [WARM-UP SECONDS] [BLOCK] [FIRST]
//   (servers as "unix:<socket>")
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_settings.h"
#include "audio/device.h"
#include "audio/listener.h"
#include "audio/sender.h"
#include "audio/sharing.h"
#include "audio/stats.h"
#include "wire/channel.h"
#include "wire/noise/x25519.h"
#include "wire/tcp_socket.h"

namespace {

using namespace tovra;
using namespace std::chrono_literals;

constexpr uint32_t kRate = 48000;
constexpr size_t kClickFrames = 120;   // 2.5 ms
constexpr size_t kClickEvery = 14400;  // 300 ms

float click_sample(size_t i) {
  const double t = static_cast<double>(i) / kRate;
  const double window = std::sin(std::numbers::pi * static_cast<double>(i) / kClickFrames);
  return static_cast<float>(0.8 * window * window * std::sin(2 * std::numbers::pi * 2000 * t));
}

struct Block {
  uint64_t first_ns = 0;  // when the block's first sample played on B's sink
  std::vector<float> left;
};

[[noreturn]] void die(const std::string& text) {
  fmt::print(stderr, "audio_delay_tool: {}\n", text);
  std::exit(1);
}

std::pair<std::shared_ptr<SecureChannel>, std::shared_ptr<SecureChannel>> channel_pair() {
  auto listener = TcpListener::bind(SocketAddress::loopback(0));
  if (!listener) die(listener.error().chain());
  auto address = listener->local_address();
  auto client = TcpSocket::connect(*address, 3s);
  if (!client) die(client.error().chain());
  auto server = listener->accept();
  if (!server) die(server.error().chain());
  auto key_a = noise::generate_keypair();
  auto key_b = noise::generate_keypair();
  auto responder = std::async(std::launch::async, [&] {
    return noise_handshake(std::move(*server), key_b->private_key, NoiseRole::responder);
  });
  auto initiator = noise_handshake(std::move(*client), key_a->private_key, NoiseRole::initiator);
  auto responded = responder.get();
  if (!initiator || !responded) die("o aperto de mão falhou");
  return {*initiator, *responded};
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// Clicks every 300 ms while `on`, with the instant the first sample of each played.
struct Clicks {
  std::mutex mutex;
  std::vector<uint64_t> played;
  std::atomic<bool> on{false};
  uint64_t position = 0;

  std::function<void(std::span<float>, const StreamInstants&)> output() {
    return [this](std::span<float> out, const StreamInstants& instants) {
      const size_t frames = out.size() / 2;
      const bool clicking = on.load();
      for (size_t i = 0; i < frames; ++i) {
        const size_t phase = (position + i) % kClickEvery;
        const float value = clicking && phase < kClickFrames ? click_sample(phase) : 0;
        out[2 * i] = value;
        out[2 * i + 1] = value;
        if (clicking && phase == 0) {
          std::lock_guard lock(mutex);
          played.push_back(instants.device_ns + i * 1'000'000'000ull / kRate);
        }
      }
      position += frames;
    };
  }
};

// A sound backend that keeps what its streams say about time: the blocks a capture delivers with
// the capture instant the backend gives for them, and the delays its outputs claim, so that each
// side's claim can be held against the clicks.
class WatchedBackend final : public SoundBackend {
 public:
  // `chunk` frames (0: as delivered): the capture's blocks cut again into blocks of that size, as
  // other sound servers deliver them, each with the instant of its own first sample.
  // `first` (frames, 0: none) makes the very first block shorter, as a capture's first fragment
  // can be.
  WatchedBackend(std::shared_ptr<SoundBackend> inner, size_t chunk, size_t first)
      : inner_(std::move(inner)), chunk_(chunk), first_(first) {}

  std::mutex mutex;
  std::vector<Block> captured;         // left channel, first sample at the claimed instant
  std::vector<double> capture_claims;  // callback instant − claimed capture instant, ms
  std::vector<double> output_claims;   // claimed playing instant − callback instant, ms
  std::atomic<bool> watching{false};
  // From the capture's start: each block's frames and claimed delay, for the first 400 blocks.
  std::vector<std::pair<size_t, double>> first_blocks;
  size_t blocks = 0, odd_blocks = 0;  // all blocks, and those not a whole number of 10-ms frames

  Result<std::vector<std::string>> output_devices() override { return inner_->output_devices(); }
  Result<std::optional<std::string>> default_output() override { return inner_->default_output(); }
  Result<DeviceConfig> output_config(const std::string& device) override {
    return inner_->output_config(device);
  }
  Result<std::unique_ptr<SoundStream>> open_output_f32(const std::string& device, uint16_t channels,
                                                       uint32_t rate, OutputF32 data,
                                                       StreamError error) override {
    return inner_->open_output_f32(
        device, channels, rate,
        [this, data = std::move(data)](std::span<float> out, const StreamInstants& instants) {
          if (watching.load()) {
            std::lock_guard lock(mutex);
            output_claims.push_back((static_cast<double>(instants.device_ns) -
                                     static_cast<double>(instants.callback_ns)) /
                                    1e6);
          }
          data(out, instants);
        },
        std::move(error));
  }
  Result<std::unique_ptr<SoundStream>> open_output_i16(const std::string& device, uint16_t channels,
                                                       uint32_t rate, OutputI16 data,
                                                       StreamError error) override {
    return inner_->open_output_i16(device, channels, rate, std::move(data), std::move(error));
  }
  Result<std::unique_ptr<SoundStream>> open_loopback(const std::string& device, uint16_t channels,
                                                     uint32_t rate, uint32_t buffer_frames,
                                                     CaptureData data, StreamError error) override {
    if (chunk_ > 0) {
      data = [data = std::move(data), channels, rate, frames = chunk_,
              next = first_ > 0 ? first_ : chunk_, held = std::vector<float>(),
              first_ns = uint64_t{0}](std::span<const float> samples,
                                      const StreamInstants& instants) mutable {
        const size_t step = channels == 0 ? 1 : channels;
        const uint64_t held_ns = held.size() / step * 1'000'000'000ull / rate;
        if (held.empty()) first_ns = instants.device_ns;
        // The instant of the held samples' first one, as this block places it.
        if (!held.empty())
          first_ns = instants.device_ns > held_ns ? instants.device_ns - held_ns : 0;
        held.insert(held.end(), samples.begin(), samples.end());
        size_t taken = 0;
        while (held.size() - taken >= next * step) {
          StreamInstants piece = instants;
          piece.device_ns = first_ns + taken / step * 1'000'000'000ull / rate;
          data(std::span<const float>(held).subspan(taken, next * step), piece);
          taken += next * step;
          next = frames;
        }
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(taken));
        first_ns += taken / step * 1'000'000'000ull / rate;
      };
    }
    return inner_->open_loopback(
        device, channels, rate, buffer_frames,
        [this, channels, data = std::move(data)](std::span<const float> samples,
                                                 const StreamInstants& instants) {
          {
            const size_t frames = samples.size() / (channels == 0 ? 1 : channels);
            std::lock_guard lock(mutex);
            ++blocks;
            if (frames % (kRate / 100) != 0) ++odd_blocks;
            if (first_blocks.size() < 400) {
              first_blocks.emplace_back(frames, (static_cast<double>(instants.callback_ns) -
                                                 static_cast<double>(instants.device_ns)) /
                                                    1e6);
            }
          }
          if (watching.load()) {
            Block block{instants.device_ns, {}};
            const size_t step = channels == 0 ? 1 : channels;
            for (size_t i = 0; i + step - 1 < samples.size(); i += step) {
              block.left.push_back(samples[i]);
            }
            std::lock_guard lock(mutex);
            capture_claims.push_back((static_cast<double>(instants.callback_ns) -
                                      static_cast<double>(instants.device_ns)) /
                                     1e6);
            captured.push_back(std::move(block));
          }
          data(samples, instants);
        },
        std::move(error));
  }

 private:
  std::shared_ptr<SoundBackend> inner_;
  size_t chunk_ = 0;
  size_t first_ = 0;
};

// Finds each click of `played` in what B's sink played (samples with their instants): the best
// match of the click's shape from 50 ms before its playing instant (the instants are the sound
// servers' estimates) to 250 ms after. Returns the delays in ms and counts the clicks not found.
std::vector<double> find_clicks(const std::vector<uint64_t>& played,
                                const std::vector<float>& samples,
                                const std::vector<uint64_t>& times, size_t& missed) {
  std::vector<float> shape(kClickFrames);
  double energy = 0;
  for (size_t i = 0; i < kClickFrames; ++i) {
    shape[i] = click_sample(i);
    energy += shape[i] * shape[i];
  }
  std::vector<double> delays;
  for (uint64_t at : played) {
    const auto from =
        std::lower_bound(times.begin(), times.end(), at - 50'000'000ull) - times.begin();
    const auto to =
        std::lower_bound(times.begin(), times.end(), at + 250'000'000ull) - times.begin();
    double best = 0;
    size_t best_at = 0;
    for (auto i = static_cast<size_t>(from); i + kClickFrames < static_cast<size_t>(to); ++i) {
      double sum = 0;
      for (size_t k = 0; k < kClickFrames; ++k) sum += samples[i + k] * shape[k];
      if (sum > best) {
        best = sum;
        best_at = i;
      }
    }
    if (best < 0.3 * energy) {
      ++missed;
      continue;
    }
    delays.push_back((static_cast<double>(times[best_at]) - static_cast<double>(at)) / 1e6);
  }
  return delays;
}

// Pairs each click onset heard in `blocks` (a sample above 0.1 after 100 ms of quiet) with the
// nearest click of `played` and gives the differences (heard instant − played instant) in ms.
std::vector<double> onsets_against(const std::vector<uint64_t>& played,
                                   const std::vector<Block>& blocks) {
  std::vector<double> differences;
  if (played.empty()) return differences;
  size_t quiet = kRate;  // silence before the first click
  for (const Block& block : blocks) {
    for (size_t i = 0; i < block.left.size(); ++i) {
      if (std::abs(block.left[i]) <= 0.1f) {
        ++quiet;
        continue;
      }
      if (quiet >= kRate / 10) {
        const double at = static_cast<double>(block.first_ns) +
                          static_cast<double>(i) * 1e9 / static_cast<double>(kRate);
        double nearest = at - static_cast<double>(played.front());
        for (uint64_t p : played) {
          const double d = at - static_cast<double>(p);
          if (std::abs(d) < std::abs(nearest)) nearest = d;
        }
        differences.push_back(nearest / 1e6);
      }
      quiet = 0;
    }
  }
  return differences;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    die("uso: audio_delay_tool SERVIDOR_A SERVIDOR_B [SEGUNDOS] [PERDA] [AQUECIMENTO] [BLOCO] "
        "[PRIMEIRO]");
  }
  const double seconds = argc > 3 ? std::atof(argv[3]) : 20;
  const double loss = argc > 4 ? std::atof(argv[4]) : 0.01;
  const double warm_up = argc > 5 ? std::max(3.0, std::atof(argv[5])) : 30;
  const size_t chunk = argc > 6 ? static_cast<size_t>(std::max(0, std::atoi(argv[6]))) : 0;
  const size_t first = argc > 7 ? static_cast<size_t>(std::max(0, std::atoi(argv[7]))) : 0;
  char folder[] = "/tmp/audio-delay-XXXXXX";
  if (!mkdtemp(folder)) die("sem pasta temporária");
  setenv("TOVRA_HOME", folder, 1);
  const std::string csv = std::string(folder) + "/quarto.csv";
  setenv("TOVRA_AUDIO_LOG", csv.c_str(), 1);
  unsetenv("TOVRA_AUDIO_OUTPUT");

  auto a = make_pulse_backend(argv[1]);
  auto b = make_pulse_backend(argv[2]);
  // The sessions' own view of their streams, watched while the clicks play.
  auto watched_a = std::make_shared<WatchedBackend>(a, chunk, first);
  auto watched_b = std::make_shared<WatchedBackend>(b, 0, 0);
  auto device_a = choose_output_device(*a);
  auto device_b = choose_output_device(*b);
  if (!device_a || !device_b) die("sem saída de som");

  // B's sink, as recorded from its monitor.
  std::mutex recorded_mutex;
  std::vector<Block> recorded;
  auto recorder = b->open_loopback(
      *device_b, 2, kRate, kRate / 100,
      [&](std::span<const float> samples, const StreamInstants& instants) {
        Block block{instants.device_ns, {}};
        for (size_t i = 0; i + 1 < samples.size(); i += 2) block.left.push_back(samples[i]);
        std::lock_guard lock(recorded_mutex);
        recorded.push_back(std::move(block));
      },
      [](const std::string&) {});
  if (!recorder) die(recorder.error().chain());

  // The clicks into A's sink, and for the reference into B's own sink, with the instant each one
  // played.
  Clicks clicks;
  auto player = a->open_output_f32(*device_a, 2, kRate, clicks.output(), [](const std::string&) {});
  if (!player) die(player.error().chain());
  Clicks reference;
  auto reference_player =
      b->open_output_f32(*device_b, 2, kRate, reference.output(), [](const std::string&) {});
  if (!reference_player) die(reference_player.error().chain());

  auto sender_env = std::make_shared<AudioEnv>();
  sender_env->backend = watched_a;
  sender_env->times.sim_loss = loss;
  auto listener_env = std::make_shared<AudioEnv>();
  listener_env->backend = watched_b;
  auto [initiator, responder] = channel_pair();
  auto sending = std::async(std::launch::async, [&, responder = responder] {
    return audio_connection(responder, "quarto", "Quarto", *sender_env);
  });
  auto [report_sender, reports] = mpsc::channel<AudioReport>();
  AudioConnector connector;
  connector.open_audio_channel = [initiator = initiator](const std::string&) {
    return Result<std::shared_ptr<SecureChannel>>(initiator);
  };
  auto handle = std::make_shared<AudioSessionHandle>();
  ListenerSession session{connector,
                          "sala",
                          "Sala",
                          false,
                          handle,
                          std::make_shared<AudioSessions>(),
                          std::move(report_sender),
                          listener_env};
  auto listening = std::async(std::launch::async, [&] { return run_listener(session); });

  // A new stream's first sound can come late (an idle null sink renders ahead), and the target
  // starts high: warm up first.
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(warm_up));
  {
    std::lock_guard lock(recorded_mutex);
    recorded.clear();
  }
  watched_a->watching.store(true);
  watched_b->watching.store(true);
  clicks.on.store(true);
  const double clicks_from =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  clicks.on.store(false);
  std::this_thread::sleep_for(1s);
  watched_a->watching.store(false);
  watched_b->watching.store(false);
  handle->stop();
  const AudioSessionEnd end = listening.get();
  (void)sending.get();
  player->reset();
  if (end.kind == AudioSessionEnd::Kind::failed) die("a sessão falhou: " + end.text);

  // The reference: 5 s of clicks played straight into B's sink (from a stream open since the
  // start, silent until now), read back the same way: the floor of the measure itself.
  reference.on.store(true);
  std::this_thread::sleep_for(5s);
  reference.on.store(false);
  std::this_thread::sleep_for(500ms);
  reference_player->reset();
  recorder->reset();

  std::vector<float> samples;
  std::vector<uint64_t> times;
  for (const auto& block : recorded) {
    for (size_t i = 0; i < block.left.size(); ++i) {
      samples.push_back(block.left[i]);
      times.push_back(block.first_ns + i * 1'000'000'000ull / kRate);
    }
  }
  size_t missed = 0, reference_missed = 0;
  const std::vector<double> delays = find_clicks(clicks.played, samples, times, missed);
  const std::vector<double> floor = find_clicks(reference.played, samples, times, reference_missed);

  // The listener's rows, one a second: time, own delay median and p95, target, jitter, depth,
  // round trip, output delay, then counters. Only the rows of the clicking seconds count.
  enum Column { kTime, kOwnDelay, kTarget = 3, kJitter, kDepth, kOutput = 7, kColumns };
  std::vector<std::vector<double>> columns(kColumns);
  std::ifstream rows(csv);
  std::string line;
  std::getline(rows, line);
  while (std::getline(rows, line)) {
    std::stringstream fields(line);
    std::string field;
    std::vector<double> row;
    for (int i = 0; i < kColumns && std::getline(fields, field, ','); ++i) {
      row.push_back(std::atof(field.c_str()));
    }
    if (row.size() < kColumns || row[kTime] < clicks_from) continue;
    for (int i = 0; i < kColumns; ++i) columns[i].push_back(row[i]);
  }
  std::filesystem::remove_all(folder);
  if (delays.empty()) {
    die(fmt::format("nenhum clique ouvido em B ({} tocados)", clicks.played.size()));
  }
  if (floor.empty()) die("nenhum clique da referência ouvido em B");
  auto median = [&](Column column) {
    return columns[column].empty() ? NAN : percentile(columns[column], 0.5);
  };
  fmt::print(
      "atraso boca-ouvido com {:.1f} % de perda: mediana {:.1f} ms, p95 {:.1f} ms ({} cliques, {} "
      "não achados, após {:.0f} s de aquecimento); meta ≤ 40 ms: {}\n"
      "  do próprio ouvinte (medianas): alvo do buffer {:.1f} ms, jitter {:.1f} ms, buffer {:.1f} "
      "ms, saída {:.1f} ms, atraso estimado {:.1f} ms\n"
      "  referência (cliques tocados direto em B): mediana {:.1f} ms, p95 {:.1f} ms ({} "
      "cliques, {} não achados)\n",
      loss * 100, percentile(delays, 0.5), percentile(delays, 0.95), delays.size(), missed,
      clicks_from, percentile(delays, 0.5) <= 40 ? "atingida" : "não atingida", median(kTarget),
      median(kJitter), median(kDepth), median(kOutput), median(kOwnDelay), percentile(floor, 0.5),
      percentile(floor, 0.95), floor.size(), reference_missed);
  // The figure the listener shows (its line, the sound page) beside the measured one, and what each
  // side's stream claims about its own timing, so that a gap between the two can be placed.
  std::vector<double> capture_error, capture_claims, output_claims;
  {
    std::lock_guard lock(watched_a->mutex);
    capture_error = onsets_against(clicks.played, watched_a->captured);
    capture_claims = watched_a->capture_claims;
    std::string first;
    for (size_t i = 0; i < watched_a->first_blocks.size(); i += 25) {
      first += fmt::format(" {}:{:.0f}", watched_a->first_blocks[i].first,
                           watched_a->first_blocks[i].second);
    }
    fmt::print(
        "  captura em A desde o início (quadros:ms antes da entrega, um bloco a cada 25):{}\n"
        "  blocos que não são múltiplos de 10 ms: {} de {}\n",
        first, watched_a->odd_blocks, watched_a->blocks);
  }
  {
    std::lock_guard lock(watched_b->mutex);
    output_claims = watched_b->output_claims;
  }
  auto middle = [](const std::vector<double>& values) {
    return values.empty() ? NAN : percentile(values, 0.5);
  };
  const double shown = median(kOwnDelay);
  const double measured = percentile(delays, 0.5);
  fmt::print(
      "  atraso mostrado pelo ouvinte {:.1f} ms, medido pelos cliques {:.1f} ms: diferença {:+.1f} "
      "ms ({})\n"
      "  o que as correntes dizem de si (medianas): captura em A {:.1f} ms antes da entrega, "
      "instante da captura − instante tocado em A {:+.1f} ms ({} cliques), saída em B {:.1f} ms\n",
      shown, measured, shown - measured,
      std::abs(shown - measured) <= 10 ? "dentro de 10 ms" : "mais de 10 ms",
      middle(capture_claims), middle(capture_error), capture_error.size(), middle(output_claims));
  return 0;
}
