// Control messages written and read per second, for an Input Move and a Screen with four monitors,
// beside nlohmann-json parsing the same text in the same run. Prints the ratio ours / reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "rate_reporter.h"
#include "wire/msg.h"

namespace {

using namespace tovra;

// The four numbers are exact in binary and have at most two decimals, so no long rounded fractions
// enter the text.
Msg move_message() { return msg::Input{input_event::Move{1534.25, 733.5, 2.5, -1.25}}; }

// Four rectangles go with four numbers in the last list; the third rectangle starts at -1920, so
// the text holds a negative number too.
Msg screen_message() {
  return msg::Screen{
      2560,
      1440,
      {{0, 0, 2560, 1440}, {2560, 0, 1920, 1080}, {-1920, 0, 1920, 1080}, {0, 1440, 1280, 1024}},
      {1, 2, 3, 4}};
}

// Both readers take their input from here, so each ratio compares the same bytes.
std::string text_of(const Msg& message) {
  std::string out;
  (void)serialize_msg(message, out);
  return out;
}

void write_msg(benchmark::State& state, Msg message) {
  std::string out;
  // Reserved before the timed loop; clear() keeps the capacity, so a text that outgrows 128 bytes
  // costs its growth once, not on every pass.
  out.reserve(128);
  for (auto _ : state) {
    out.clear();
    auto status = serialize_msg(message, out);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out.data());
  }
  // One item per pass makes items_per_second mean messages per second. RateReporter stores that
  // counter; without it rate() gives 0 and the summary line is skipped.
  state.SetItemsProcessed(state.iterations());
}

void read_msg(benchmark::State& state, Msg message) {
  const std::string text = text_of(message);
  for (auto _ : state) {
    // The result dies at the end of each pass, so freeing it is timed along with reading.
    auto read = deserialize_msg(text);
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations());
}

void nlohmann_parse(benchmark::State& state, Msg message) {
  const std::string text = text_of(message);
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
}

void nlohmann_dump(benchmark::State& state, Msg message) {
  // Parsed once outside the loop, so only dump() is timed.
  const auto parsed = nlohmann::json::parse(text_of(message));
  for (auto _ : state) {
    // A new string on each pass, where write_msg reuses one buffer: this rate includes the
    // allocation.
    std::string out = parsed.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The second argument becomes the name's suffix, as in "write_msg/input_move"; main looks rates up
// by these exact names.
BENCHMARK_CAPTURE(write_msg, input_move, move_message());
BENCHMARK_CAPTURE(read_msg, input_move, move_message());
BENCHMARK_CAPTURE(nlohmann_parse, input_move, move_message());
BENCHMARK_CAPTURE(nlohmann_dump, input_move, move_message());
BENCHMARK_CAPTURE(write_msg, screen_4_monitors, screen_message());
BENCHMARK_CAPTURE(read_msg, screen_4_monitors, screen_message());
BENCHMARK_CAPTURE(nlohmann_parse, screen_4_monitors, screen_message());
BENCHMARK_CAPTURE(nlohmann_dump, screen_4_monitors, screen_message());

}  // namespace

int main(int argc, char** argv) {
  return run_with_rates(argc, argv, [](const RateReporter& rates) {
    for (std::string message : {"input_move", "screen_4_monitors"}) {
      double read = rates.rate("read_msg/" + message);
      double parse = rates.rate("nlohmann_parse/" + message);
      double write = rates.rate("write_msg/" + message);
      double dump = rates.rate("nlohmann_dump/" + message);
      // A --benchmark_filter that leaves out one of the four gives it rate 0; the whole line is
      // then dropped, which also avoids dividing by zero.
      if (read > 0 && parse > 0 && write > 0 && dump > 0) {
        std::printf(
            "%s: read %.0f/s, nlohmann parse %.0f/s, ratio %.2f; write %.0f/s, nlohmann dump "
            "%.0f/s, ratio %.2f\n",
            message.c_str(), read, parse, read / parse, write, dump, write / dump);
      }
    }
  });
}
