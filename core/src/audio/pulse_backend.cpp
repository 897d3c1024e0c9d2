// The sound backend on the PulseAudio client API (served by PulseAudio and by PipeWire). Every
// stream has a threaded main loop and a context of its own, so that dropping one stream never
// waits on another; queries use a short-lived loop of their own too. The server converts sample
// formats, so every device is offered as f32 at its own channel count and rate. The loopback
// capture records the device's monitor source in 10-ms fragments, in a buffer of the requested
// size. A muted sink's monitor records silence, so the speakers of a computer whose sound is being
// captured cannot be silenced through the sink's mute.
#include <pulse/pulseaudio.h>
#include <time.h>

#include <cstring>
#include <utility>

#include "audio/device.h"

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
    pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  Status connect(const std::string& server) {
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
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOFLAGS,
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

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct SinkEntry {
  std::string name;         // the server's sink name
  std::string description;  // what the user sees
  std::string monitor;
  pa_sample_spec spec{};
};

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
            q->sinks.push_back(
                {info->name ? info->name : "", info->description ? info->description : "",
                 info->monitor_source_name ? info->monitor_source_name : "", info->sample_spec});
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
        const uint64_t block_ns = pa_bytes_to_usec(length, &self->spec_) * 1000;
        const uint64_t back = self->latency_ns(stream) + block_ns;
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
  explicit PulseBackend(std::string server) : server_(std::move(server)) {}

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
    auto sinks = list_sinks(pulse);
    if (!sinks) return std::unexpected(sinks.error());
    for (const auto& sink : *sinks) {
      if (sink.name == query.name) return std::optional<std::string>(device_name(sink));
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
};

}  // namespace

std::shared_ptr<SoundBackend> make_pulse_backend(const std::string& server) {
  return std::make_shared<PulseBackend>(server);
}

}  // namespace tovra
