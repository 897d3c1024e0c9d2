// The sound backend on the PulseAudio client API (served by PulseAudio and by PipeWire). Every
// stream has a threaded main loop and a context of its own, so that dropping one stream never
// waits on another; queries use a short-lived loop of their own too. The server converts sample
// formats, so every device is offered as f32 at its own channel count and rate. The loopback
// capture records the device's monitor source in 10-ms fragments, in a buffer of the requested
// size.
//
// Silencing the speakers while their sound is captured: a muted sink's monitor records silence
// (measured on PulseAudio 16 with a null sink), so the sink is left alone. Instead a null sink of
// our own takes every stream that plays on the speakers' sink (and every one that starts there
// later), and the capture records its monitor; giving back moves the streams home and unloads it.
// A module outlives its client, so a guard process (this program again, started with
// kSpeakerGuardArgument) holds a pipe from us and gives the streams back when it closes, however
// this process ends.
//
// Each silencing sink carries the pid and the start time of the process that made it: together
// they name that process for as long as the system runs, so a later start knows a sink that a dead
// run left behind (even when another process has its pid by then) from a sink of a program that
// still runs, and leaves alone every sink that lacks them, whatever its name.
#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "audio/device.h"
#include "state/log.h"

namespace tovra {

namespace {

uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A threaded main loop with a connected context; the destructor disconnects and stops it.
class PulseLoop {
 public:
  PulseLoop() = default;
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  ~PulseLoop() {
    if (!loop_) return;
    stop();
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  Status connect(const std::string& server, bool may_start_server = true) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return fail("não consegui criar o laço do som");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tovra");
    if (!context_) return fail("não consegui criar o contexto do som");
    pa_context_set_state_callback(
        context_,
        [](pa_context*, void* loop) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(),
                           may_start_server ? PA_CONTEXT_NOFLAGS : PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
      return fail(pa_strerror(pa_context_errno(context_)));
    }
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return fail("não consegui iniciar o laço do som");
    }
    for (;;) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        std::string error = pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(loop_);
        return fail(error);
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    return {};
  }

  // Runs an operation under the loop's lock and waits for it to finish.
  template <class Start>
  Status run(Start&& start) {
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = start(context_);
    if (!op) {
      std::string error = pa_strerror(pa_context_errno(context_));
      pa_threaded_mainloop_unlock(loop_);
      return fail(error);
    }
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop_);
    return {};
  }

  // Stops the loop's thread: no callback runs after it. The destructor stops it too.
  void stop() {
    if (loop_ && !stopped_) pa_threaded_mainloop_stop(loop_);
    stopped_ = true;
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool stopped_ = false;
};

// A success callback that only wakes the waiting thread.
void wake(pa_context*, int, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

struct SinkEntry {
  std::string name;         // the server's sink name
  std::string description;  // what the user sees
  std::string monitor;
  pa_sample_spec spec{};
  uint32_t index = PA_INVALID_INDEX;
  uint32_t owner_module = PA_INVALID_INDEX;
  std::string speakers;    // on a silencing sink: the sink whose streams it holds
  std::string guarded_by;  // on a silencing sink: the pid of the process that made it
  std::string started;     // on a silencing sink: that process's start time
};

constexpr const char* kSpeakersProperty = "tovra.alto_falantes";
constexpr const char* kPidProperty = "tovra.pid";
constexpr const char* kStartProperty = "tovra.inicio";
constexpr std::string_view kSilencePrefix = "tovra_silencio_";

struct SinkQuery {
  pa_threaded_mainloop* loop;
  std::vector<SinkEntry> sinks;
};

Result<std::vector<SinkEntry>> list_sinks(PulseLoop& pulse) {
  SinkQuery query{pulse.loop(), {}};
  auto done = pulse.run([&](pa_context* context) {
    return pa_context_get_sink_info_list(
        context,
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* q = static_cast<SinkQuery*>(data);
          if (eol == 0 && info) {
            auto property = [&](const char* key) {
              const char* value = info->proplist ? pa_proplist_gets(info->proplist, key) : nullptr;
              return std::string(value ? value : "");
            };
            q->sinks.push_back(
                {info->name ? info->name : "", info->description ? info->description : "",
                 info->monitor_source_name ? info->monitor_source_name : "", info->sample_spec,
                 info->index, info->owner_module, property(kSpeakersProperty),
                 property(kPidProperty), property(kStartProperty)});
          }
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
  });
  if (!done) return std::unexpected(done.error());
  return query.sinks;
}

// Device names are "description (sink name)", so that either part picks the device.
std::string device_name(const SinkEntry& sink) {
  if (sink.description.empty()) return sink.name;
  return sink.description + " (" + sink.name + ")";
}

Result<SinkEntry> find_sink(const std::string& server, const std::string& device) {
  PulseLoop pulse;
  if (auto connected = pulse.connect(server); !connected) return std::unexpected(connected.error());
  auto sinks = list_sinks(pulse);
  if (!sinks) return std::unexpected(sinks.error());
  for (const auto& sink : *sinks) {
    if (device_name(sink) == device) return sink;
  }
  return fail("o dispositivo sumiu");
}

struct InputEntry {
  uint32_t index = PA_INVALID_INDEX;
  uint32_t sink = PA_INVALID_INDEX;
};

Result<std::vector<InputEntry>> list_inputs(PulseLoop& pulse) {
  struct Query {
    pa_threaded_mainloop* loop;
    std::vector<InputEntry> inputs;
  } query{pulse.loop(), {}};
  auto done = pulse.run([&](pa_context* context) {
    return pa_context_get_sink_input_info_list(
        context,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
          auto* q = static_cast<Query*>(data);
          if (eol == 0 && info) q->inputs.push_back({info->index, info->sink});
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
  });
  if (!done) return std::unexpected(done.error());
  return query.inputs;
}

const std::string& own_pid() {
  static const std::string pid = std::to_string(::getpid());
  return pid;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.size() <= 20 &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The start time of process `pid` ("self" or digits) in clock ticks after boot, the 22nd field of
// its /proc stat; none when it cannot be read. The command's name (the 2nd field, in parentheses)
// may hold spaces and parentheses, so the fields are counted after its last ')'.
std::optional<std::string> process_start(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/stat");
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  size_t at = name_end + 1;
  std::string field;
  for (int number = 3; number <= 22; ++number) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = std::min(line.find(' ', at), line.size());
    field = line.substr(at, end - at);
    at = end;
  }
  if (!all_digits(field)) return std::nullopt;
  return field;
}

const std::optional<std::string>& own_start() {
  static const std::optional<std::string> start = process_start("self");
  return start;
}

// Whether the process that made the silencing sink `sink` still runs (this one, or another user's
// on a shared server): a process has its pid and, where its stat can be read, its start time. A
// process whose stat is hidden from us counts as that one.
bool maker_runs(const SinkEntry& sink) {
  pid_t pid = 0;
  const char* end = sink.guarded_by.data() + sink.guarded_by.size();
  if (std::from_chars(sink.guarded_by.data(), end, pid).ptr != end || pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  const auto start = process_start(sink.guarded_by);
  return !start || *start == sink.started;
}

// Moves every stream playing on sink `from` to sink `to`; a stream that refuses to move stays.
void move_inputs(PulseLoop& pulse, uint32_t from, uint32_t to) {
  auto inputs = list_inputs(pulse);
  if (!inputs) return;
  for (const InputEntry& input : *inputs) {
    if (input.sink != from) continue;
    (void)pulse.run([&](pa_context* context) {
      return pa_context_move_sink_input_by_index(context, input.index, to, wake, pulse.loop());
    });
  }
}

Result<std::string> default_sink_name(PulseLoop& pulse) {
  struct Query {
    pa_threaded_mainloop* loop;
    std::string name;
  } query{pulse.loop(), {}};
  auto done = pulse.run([&](pa_context* context) {
    return pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* q = static_cast<Query*>(data);
          if (info && info->default_sink_name) q->name = info->default_sink_name;
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
  });
  if (!done) return std::unexpected(done.error());
  return query.name;
}

// Gives the streams that the silencing sink `silent` holds back to the sink `speakers` (to the
// default sink when that one is gone) and removes the silencing sink. True when there was one.
bool give_back(PulseLoop& pulse, const std::string& silent, const std::string& speakers) {
  auto sinks = list_sinks(pulse);
  if (!sinks) return false;
  const SinkEntry* held = nullptr;
  const SinkEntry* home = nullptr;
  for (const auto& sink : *sinks) {
    if (sink.name == silent) held = &sink;
    if (sink.name == speakers) home = &sink;
  }
  if (!held) return false;
  if (!home || home == held) {
    home = nullptr;
    if (auto fallback = default_sink_name(pulse)) {
      for (const auto& sink : *sinks) {
        if (sink.name == *fallback && sink.name != silent) home = &sink;
      }
    }
  }
  if (home) move_inputs(pulse, held->index, home->index);
  // Unloading moves whatever is left to the default sink.
  if (held->owner_module != PA_INVALID_INDEX) {
    (void)pulse.run([&](pa_context* context) {
      return pa_context_unload_module(context, held->owner_module, wake, pulse.loop());
    });
  }
  return true;
}

bool quotable(const std::string& text) {
  return !text.empty() && text.find_first_of("\"'\\ \t\n") == std::string::npos;
}

// The speakers of one sink silenced: its streams play into a null sink of ours, new ones follow,
// and a guard process gives them back if this process ends before the destructor runs.
class PulseSilencing final : public SoundStream {
 public:
  ~PulseSilencing() override {
    if (pulse_.context()) {
      pa_threaded_mainloop_lock(pulse_.loop());
      giving_back_ = true;
      pa_context_set_subscribe_callback(pulse_.context(), nullptr, nullptr);
      pa_threaded_mainloop_unlock(pulse_.loop());
      if (loaded_) (void)give_back(pulse_, silent_name_, speakers_name_);
    }
    pulse_.stop();
    end_guard();
  }

  // Makes the null sink, starts the guard, moves the streams; returns the device to capture.
  Result<std::string> start(const std::string& server, const SinkEntry& speakers,
                            const std::string& guard_program) {
    if (!quotable(speakers.name)) return fail("a saída tem um nome que o Vantiro não sabe repetir");
    // Without its start time the sink could not be told from a foreign one after a crash.
    if (!own_start()) return fail("não consegui ler o início deste processo em /proc");
    static std::atomic<unsigned> made{0};
    silent_name_ = fmt::format("{}{}_{}", kSilencePrefix, own_pid(), made.fetch_add(1));
    speakers_name_ = speakers.name;
    speakers_index_ = speakers.index;
    if (auto connected = pulse_.connect(server); !connected) {
      return std::unexpected(connected.error());
    }
    // The guard first: from the moment the null sink exists, someone must be able to remove it.
    if (!guard_program.empty()) {
      if (auto guard = start_guard(server, guard_program); !guard) {
        return std::unexpected(guard.error());
      }
    }
    const std::string arguments = fmt::format(
        "sink_name={} rate={} channels={} "
        "sink_properties='device.description=\"{}\" {}={} {}={} {}={}'",
        silent_name_, speakers.spec.rate, speakers.spec.channels,
        "Vantiro: alto-falantes em silêncio", kSpeakersProperty, speakers.name, kPidProperty,
        own_pid(), kStartProperty, *own_start());
    struct Loaded {
      pa_threaded_mainloop* loop;
      uint32_t index = PA_INVALID_INDEX;
    } loaded{pulse_.loop()};
    auto done = pulse_.run([&](pa_context* context) {
      return pa_context_load_module(
          context, "module-null-sink", arguments.c_str(),
          [](pa_context*, uint32_t index, void* data) {
            auto* l = static_cast<Loaded*>(data);
            l->index = index;
            pa_threaded_mainloop_signal(l->loop, 0);
          },
          &loaded);
    });
    if (!done) return std::unexpected(done.error().context("criando a saída muda"));
    if (loaded.index == PA_INVALID_INDEX) {
      return fail(fmt::format("o servidor de som não criou a saída muda ({})",
                              pa_strerror(pa_context_errno(pulse_.context()))));
    }
    loaded_ = true;
    auto sinks = list_sinks(pulse_);
    if (!sinks) return std::unexpected(sinks.error());
    std::string device;
    for (const auto& sink : *sinks) {
      if (sink.name != silent_name_) continue;
      silent_index_ = sink.index;
      device = device_name(sink);
    }
    if (silent_index_ == PA_INVALID_INDEX) return fail("a saída muda sumiu");
    device_ = device;
    // Streams that start on the speakers from now on follow the ones there now.
    pa_threaded_mainloop_lock(pulse_.loop());
    pa_context_set_subscribe_callback(pulse_.context(), &PulseSilencing::on_event, this);
    pa_threaded_mainloop_unlock(pulse_.loop());
    auto subscribed = pulse_.run([&](pa_context* context) {
      return pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT, wake, pulse_.loop());
    });
    if (!subscribed) return std::unexpected(subscribed.error());
    move_inputs(pulse_, speakers_index_, silent_index_);
    return device;
  }

  const std::string& device() const { return device_; }

 private:
  static void on_event(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                       void* data) {
    auto* self = static_cast<PulseSilencing*>(data);
    if (self->giving_back_) return;
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT ||
        (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_NEW) {
      return;
    }
    if (pa_operation* op =
            pa_context_get_sink_input_info(context, index, &PulseSilencing::on_input, self)) {
      pa_operation_unref(op);
    }
  }

  static void on_input(pa_context* context, const pa_sink_input_info* info, int eol, void* data) {
    auto* self = static_cast<PulseSilencing*>(data);
    if (eol != 0 || !info || self->giving_back_ || info->sink != self->speakers_index_) return;
    if (pa_operation* op = pa_context_move_sink_input_by_index(
            context, info->index, self->silent_index_, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
  }

  Status start_guard(const std::string& server, const std::string& program) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("não consegui abrir o cano do guarda do som");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own: a Ctrl+C at the terminal is not for it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> words{program, std::string(kSpeakerGuardArgument), silent_name_,
                                   speakers_name_, server};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[0]);
    if (spawned != 0) {
      ::close(fds[1]);
      return fail(fmt::format("não consegui iniciar o guarda do som ({})", std::strerror(spawned)));
    }
    guard_pid_ = pid;
    guard_fd_ = fds[1];
    return {};
  }

  // Closing the pipe lets the guard look once more (it finds nothing left) and end.
  void end_guard() {
    if (guard_fd_ >= 0) ::close(guard_fd_);
    guard_fd_ = -1;
    if (guard_pid_ <= 0) return;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (::waitpid(guard_pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        ::kill(guard_pid_, SIGKILL);
        ::waitpid(guard_pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    guard_pid_ = -1;
  }

  PulseLoop pulse_;
  std::string silent_name_;
  std::string speakers_name_;
  std::string device_;
  uint32_t speakers_index_ = PA_INVALID_INDEX;
  uint32_t silent_index_ = PA_INVALID_INDEX;
  bool loaded_ = false;
  bool giving_back_ = false;  // written and read under the loop's lock
  int guard_fd_ = -1;
  pid_t guard_pid_ = -1;
};

// The silencings of this backend by the speakers' sink name: every session that sends while the
// same speakers are silenced shares one, so each capture hears every stream.
struct SilencingBook {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<PulseSilencing>> by_sink;
};

class SilencingHold final : public SoundStream {
 public:
  SilencingHold(std::shared_ptr<SilencingBook> book, std::shared_ptr<PulseSilencing> silencing)
      : book_(std::move(book)), silencing_(std::move(silencing)) {}
  // The last hold gives the speakers back with the book held, so that a new silencing of the
  // same speakers never overlaps the giving back.
  ~SilencingHold() override {
    std::lock_guard lock(book_->mutex);
    silencing_.reset();
  }

 private:
  std::shared_ptr<SilencingBook> book_;
  std::shared_ptr<PulseSilencing> silencing_;
};

// One playback or record stream with its own loop. The callbacks run on the loop's thread.
class PulseStream final : public SoundStream {
 public:
  OutputF32 output_f32;
  OutputI16 output_i16;
  CaptureData capture;
  StreamError error;

  ~PulseStream() override {
    if (!stream_) return;
    pa_threaded_mainloop_lock(pulse_.loop());
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    pa_threaded_mainloop_unlock(pulse_.loop());
  }

  Status open(const std::string& server, const SinkEntry& sink, bool record,
              pa_sample_format_t format, uint16_t channels, uint32_t rate, uint32_t buffer_frames) {
    if (auto connected = pulse_.connect(server); !connected) return connected;
    spec_ = {format, rate, static_cast<uint8_t>(channels)};
    if (!pa_sample_spec_valid(&spec_)) return fail("formato de som inválido");
    const uint32_t ten_ms = static_cast<uint32_t>(pa_usec_to_bytes(10000, &spec_));
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    if (record) {
      attr.maxlength = std::max<uint32_t>(buffer_frames * pa_frame_size(&spec_), ten_ms);
      attr.fragsize = ten_ms;
    } else {
      attr.tlength = ten_ms;
    }
    pa_threaded_mainloop_lock(pulse_.loop());
    stream_ = pa_stream_new(pulse_.context(), record ? "captura" : "saída", &spec_, nullptr);
    if (!stream_) {
      std::string text = pa_strerror(pa_context_errno(pulse_.context()));
      pa_threaded_mainloop_unlock(pulse_.loop());
      return fail(text);
    }
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    int connected = 0;
    if (record) {
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      connected = pa_stream_connect_record(stream_, sink.monitor.c_str(), &attr, flags);
    } else {
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
      connected =
          pa_stream_connect_playback(stream_, sink.name.c_str(), &attr, flags, nullptr, nullptr);
    }
    Status result;
    if (connected < 0) {
      result = fail(pa_strerror(pa_context_errno(pulse_.context())));
    } else {
      for (;;) {
        pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) {
          result = fail(pa_strerror(pa_context_errno(pulse_.context())));
          break;
        }
        pa_threaded_mainloop_wait(pulse_.loop());
      }
    }
    ready_ = result.has_value();
    pa_threaded_mainloop_unlock(pulse_.loop());
    return result;
  }

 private:
  static void on_state(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    pa_threaded_mainloop_signal(self->pulse_.loop(), 0);
    if (self->ready_ && pa_stream_get_state(stream) == PA_STREAM_FAILED && self->error) {
      self->error(pa_strerror(pa_context_errno(self->pulse_.context())));
    }
  }

  uint64_t latency_ns(pa_stream* stream) {
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) < 0 || negative) return 0;
    return latency * 1000;
  }

  static void on_write(pa_stream* stream, size_t bytes, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    void* buffer = nullptr;
    if (pa_stream_begin_write(stream, &buffer, &bytes) < 0 || !buffer) {
      if (self->error) self->error(pa_strerror(pa_context_errno(self->pulse_.context())));
      return;
    }
    StreamInstants instants;
    instants.callback_ns = now_ns();
    instants.device_ns = instants.callback_ns + self->latency_ns(stream);
    const size_t frame = pa_frame_size(&self->spec_);
    bytes -= bytes % frame;
    if (self->output_f32) {
      self->output_f32(std::span<float>(static_cast<float*>(buffer), bytes / sizeof(float)),
                       instants);
    } else if (self->output_i16) {
      self->output_i16(std::span<int16_t>(static_cast<int16_t*>(buffer), bytes / sizeof(int16_t)),
                       instants);
    } else {
      std::memset(buffer, 0, bytes);
    }
    pa_stream_write(stream, buffer, bytes, nullptr, 0, PA_SEEK_RELATIVE);
  }

  static void on_read(pa_stream* stream, size_t, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    for (;;) {
      const void* bytes = nullptr;
      size_t length = 0;
      if (pa_stream_peek(stream, &bytes, &length) < 0) {
        if (self->error) self->error(pa_strerror(pa_context_errno(self->pulse_.context())));
        return;
      }
      if (length == 0) return;
      if (bytes && self->capture) {
        StreamInstants instants;
        instants.callback_ns = now_ns();
        // A record stream's latency is the age of its oldest unread sample, the first of this
        // block (the block stays unread until it is dropped below): its capture instant.
        const uint64_t back = self->latency_ns(stream);
        instants.device_ns = instants.callback_ns > back ? instants.callback_ns - back : 0;
        self->capture(
            std::span<const float>(static_cast<const float*>(bytes), length / sizeof(float)),
            instants);
      }
      pa_stream_drop(stream);
    }
  }

  PulseLoop pulse_;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  bool ready_ = false;
};

class PulseBackend final : public SoundBackend {
 public:
  PulseBackend(std::string server, std::string guard_program)
      : server_(std::move(server)), guard_program_(std::move(guard_program)) {}

  Result<std::vector<std::string>> output_devices() override {
    PulseLoop pulse;
    if (auto connected = pulse.connect(server_); !connected)
      return std::unexpected(connected.error());
    auto sinks = list_sinks(pulse);
    if (!sinks) return std::unexpected(sinks.error());
    std::vector<std::string> names;
    for (const auto& sink : *sinks) names.push_back(device_name(sink));
    return names;
  }

  Result<std::optional<std::string>> default_output() override {
    PulseLoop pulse;
    if (auto connected = pulse.connect(server_); !connected)
      return std::unexpected(connected.error());
    auto default_name = default_sink_name(pulse);
    if (!default_name) return std::unexpected(default_name.error());
    auto sinks = list_sinks(pulse);
    if (!sinks) return std::unexpected(sinks.error());
    for (const auto& sink : *sinks) {
      if (sink.name == *default_name) return std::optional<std::string>(device_name(sink));
    }
    return std::optional<std::string>();
  }

  Result<DeviceConfig> output_config(const std::string& device) override {
    auto sink = find_sink(server_, device);
    if (!sink) return std::unexpected(sink.error());
    DeviceConfig config;
    config.format = SampleFormat::f32;
    config.format_name = "f32";
    config.channels = sink->spec.channels;
    config.sample_rate = sink->spec.rate;
    return config;
  }

  Result<std::unique_ptr<SoundStream>> open_output_f32(const std::string& device, uint16_t channels,
                                                       uint32_t rate, OutputF32 data,
                                                       StreamError error) override {
    auto stream = std::make_unique<PulseStream>();
    stream->output_f32 = std::move(data);
    stream->error = std::move(error);
    return open(std::move(stream), device, false, PA_SAMPLE_FLOAT32NE, channels, rate, 0);
  }

  Result<std::unique_ptr<SoundStream>> open_output_i16(const std::string& device, uint16_t channels,
                                                       uint32_t rate, OutputI16 data,
                                                       StreamError error) override {
    auto stream = std::make_unique<PulseStream>();
    stream->output_i16 = std::move(data);
    stream->error = std::move(error);
    return open(std::move(stream), device, false, PA_SAMPLE_S16NE, channels, rate, 0);
  }

  Result<std::unique_ptr<SoundStream>> open_loopback(const std::string& device, uint16_t channels,
                                                     uint32_t rate, uint32_t buffer_frames,
                                                     CaptureData data, StreamError error) override {
    auto stream = std::make_unique<PulseStream>();
    stream->capture = std::move(data);
    stream->error = std::move(error);
    return open(std::move(stream), device, true, PA_SAMPLE_FLOAT32NE, channels, rate,
                buffer_frames);
  }

  Result<Silencing> silence_output(const std::string& device) override {
    auto sink = find_sink(server_, device);
    if (!sink) return std::unexpected(sink.error());
    std::lock_guard lock(book_->mutex);
    auto& entry = book_->by_sink[sink->name];
    std::shared_ptr<PulseSilencing> silencing = entry.lock();
    if (!silencing) {
      auto made = std::make_shared<PulseSilencing>();
      if (auto started = made->start(server_, *sink, guard_program_); !started) {
        return std::unexpected(started.error());
      }
      entry = made;
      silencing = std::move(made);
    }
    const std::string capture = silencing->device();
    return Silencing{std::make_unique<SilencingHold>(book_, std::move(silencing)), capture};
  }

  void give_back_leftovers() override {
    PulseLoop pulse;
    if (!pulse.connect(server_, false)) return;
    auto sinks = list_sinks(pulse);
    if (!sinks) return;
    for (const auto& sink : *sinks) {
      if (!sink.name.starts_with(kSilencePrefix)) continue;
      // Only a sink with both marks is one of ours; another client's sink of that name stays.
      if (!all_digits(sink.guarded_by) || !all_digits(sink.started)) continue;
      // So does a silencing sink of a program that still runs.
      if (maker_runs(sink)) continue;
      if (give_back(pulse, sink.name, sink.speakers)) {
        status_line(
            fmt::format("som: os alto-falantes de {} voltaram a tocar (tinham ficado em "
                        "silêncio)",
                        sink.speakers.empty() ? "?" : sink.speakers));
      }
    }
  }

 private:
  Result<std::unique_ptr<SoundStream>> open(std::unique_ptr<PulseStream> stream,
                                            const std::string& device, bool record,
                                            pa_sample_format_t format, uint16_t channels,
                                            uint32_t rate, uint32_t buffer_frames) {
    auto sink = find_sink(server_, device);
    if (!sink) return std::unexpected(sink.error());
    if (auto opened = stream->open(server_, *sink, record, format, channels, rate, buffer_frames);
        !opened) {
      return std::unexpected(opened.error());
    }
    return std::unique_ptr<SoundStream>(std::move(stream));
  }

  std::string server_;
  std::string guard_program_;
  std::shared_ptr<SilencingBook> book_ = std::make_shared<SilencingBook>();
};

}  // namespace

std::shared_ptr<SoundBackend> make_pulse_backend(const std::string& server,
                                                 const std::string& guard_program) {
  return std::make_shared<PulseBackend>(server, guard_program);
}

std::optional<int> speaker_guard_main(const std::vector<std::string>& args) {
  if (args.size() != 4 || args[0] != kSpeakerGuardArgument) return std::nullopt;
  // Only the end of the pipe ends the guard: the signals that end the program are not for it.
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(number, SIG_IGN);
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(0, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  PulseLoop pulse;
  if (!pulse.connect(args[3], false)) return 0;
  if (give_back(pulse, args[1], args[2])) {
    status_line_str("som: o Vantiro terminou; os alto-falantes daqui voltaram a tocar");
    flush_log();
  }
  return 0;
}

}  // namespace tovra
