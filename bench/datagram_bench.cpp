// The media datagrams, each figure beside a reference measured in the same run:
//   - datagrams sealed and opened per second by PacketSealer and PacketOpener (in place, one
//     thread), against OpenSSL's ChaCha20-Poly1305 sealing and opening the same sizes with the same
//     nonce layout; printed per size with the ratio datagram / raw AEAD;
//   - the time from noticing a missing desk datagram to receiving its resend, in round trips, at 1,
//     5 and 10 % loss (data, Nacks and resends all lost at that rate), from the viewer's sequence
//     book driven on a simulated link with a 2 ms round trip: mean, 99th percentile and the share
//     given up.
// Each throughput figure is the best of several interleaved rounds. Usage: datagram_bench [rounds]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "desk/datagram.h"
#include "desk/sequence_book.h"

namespace tovra::desk {
namespace {

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Datagrams per second: seal `plaintext_len` bytes in place, open them again.
double datagram_rate(size_t plaintext_len, int count) {
  SessionKey key{1, 2, 3};
  PacketSealer sealer(key, 0);
  PacketOpener opener(key, 0);
  std::vector<uint8_t> buffer(RECEIVE_BUFFER_LEN, 7);
  const auto start = SteadyClock::now();
  for (int i = 0; i < count; ++i) {
    buffer[COUNTER_LEN] = 1;
    if (!sealer.seal_in_place(buffer, plaintext_len)) std::abort();
    auto opened = opener.open_in_place(std::span(buffer).first(plaintext_len + DATAGRAM_OVERHEAD));
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened->plaintext.data());
  }
  return count / seconds_since(start);
}

// The same work with OpenSSL alone: two contexts, the nonce set per message.
double raw_aead_rate(size_t plaintext_len, int count) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  unsigned char key[32] = {1, 2, 3};
  EVP_EncryptInit_ex2(seal, cipher, key, nullptr, nullptr);
  EVP_DecryptInit_ex2(open, cipher, key, nullptr, nullptr);
  std::vector<uint8_t> plain(plaintext_len, 7);
  std::vector<uint8_t> sealed(plaintext_len);
  std::vector<uint8_t> opened(plaintext_len);
  unsigned char tag[16];
  const auto start = SteadyClock::now();
  for (int i = 0; i < count; ++i) {
    unsigned char iv[12] = {};
    const uint64_t counter = static_cast<uint64_t>(i);
    for (int b = 0; b < 8; ++b) iv[4 + b] = static_cast<unsigned char>(counter >> (56 - 8 * b));
    int length = 0;
    const int n = static_cast<int>(plaintext_len);
    EVP_EncryptInit_ex2(seal, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(seal, sealed.data(), &length, plain.data(), n);
    EVP_EncryptFinal_ex(seal, sealed.data() + length, &length);
    EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    EVP_DecryptInit_ex2(open, nullptr, nullptr, iv, nullptr);
    EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    EVP_DecryptUpdate(open, opened.data(), &length, sealed.data(), n);
    if (EVP_DecryptFinal_ex(open, opened.data() + length, &length) != 1) std::abort();
    benchmark::DoNotOptimize(opened.data());
  }
  const double rate = count / seconds_since(start);
  EVP_CIPHER_CTX_free(seal);
  EVP_CIPHER_CTX_free(open);
  EVP_CIPHER_free(cipher);
  return rate;
}

struct Recovery {
  double mean_rtt = 0;
  double p99_rtt = 0;
  double given_up = 0;
};

// A simulated link: the host sends one datagram every 100 us, each way takes 1 ms, every datagram
// (data, Nack, resend) is lost with probability `loss`. The viewer's sequence book runs a turn
// every 100 us and asks for what is missing; the host resends each listed counter at once.
Recovery recovery_time(double loss) {
  using std::chrono::microseconds;
  const auto one_way = microseconds(1000);
  const auto tick = microseconds(100);
  const double rtt_us = 2000;
  std::mt19937_64 random(12345);
  std::uniform_real_distribution<double> uniform(0, 1);
  auto lost = [&] { return uniform(random) < loss; };

  SequenceBook book;
  std::multimap<SequenceBook::Instant, uint64_t> to_viewer;  // arrival -> counter
  std::multimap<SequenceBook::Instant, uint64_t> to_host;    // arrival -> nacked counter
  std::map<uint64_t, SequenceBook::Instant> noticed;
  std::vector<double> recovered_rtt;
  uint64_t gaps = 0;
  uint64_t next_counter = 0;
  std::vector<uint64_t> nacks;
  const auto start = SequenceBook::Instant() + std::chrono::hours(1);
  const auto sending_end = start + std::chrono::seconds(5);
  const auto end = sending_end + std::chrono::seconds(1);
  for (auto now = start; now < end; now += tick) {
    if (now < sending_end) {
      const uint64_t counter = next_counter++;
      if (!lost()) to_viewer.emplace(now + one_way, counter);
    }
    while (!to_host.empty() && to_host.begin()->first <= now) {
      if (!lost()) to_viewer.emplace(now + one_way, to_host.begin()->second);
      to_host.erase(to_host.begin());
    }
    while (!to_viewer.empty() && to_viewer.begin()->first <= now) {
      const uint64_t counter = to_viewer.begin()->second;
      to_viewer.erase(to_viewer.begin());
      const size_t missing_before = book.missing_count();
      const Arrival arrival = book.note_datagram(counter, now);
      if (arrival == Arrival::New && book.missing_count() > missing_before) {
        // The counters just found missing.
        for (uint64_t c = counter - (book.missing_count() - missing_before); c < counter; ++c) {
          noticed.emplace(c, now);
          ++gaps;
        }
      } else if (arrival == Arrival::Filled) {
        auto found = noticed.find(counter);
        if (found != noticed.end()) {
          recovered_rtt.push_back(
              std::chrono::duration<double, std::micro>(now - found->second).count() / rtt_us);
          noticed.erase(found);
        }
      }
    }
    book.take_nacks(now, nacks);
    if (!nacks.empty() && !lost()) {
      for (uint64_t c : nacks) to_host.emplace(now + one_way, c);
    }
  }
  Recovery result;
  if (!recovered_rtt.empty()) {
    std::sort(recovered_rtt.begin(), recovered_rtt.end());
    double sum = 0;
    for (double r : recovered_rtt) sum += r;
    result.mean_rtt = sum / static_cast<double>(recovered_rtt.size());
    result.p99_rtt = recovered_rtt[recovered_rtt.size() * 99 / 100];
  }
  result.given_up =
      gaps == 0 ? 0 : static_cast<double>(gaps - recovered_rtt.size()) / static_cast<double>(gaps);
  return result;
}

}  // namespace
}  // namespace tovra::desk

int main(int argc, char** argv) {
  using namespace tovra::desk;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  constexpr int count = 200000;
  struct Size {
    const char* name;
    size_t plaintext;
  };
  const Size sizes[] = {
      {"Knock (25 B)", 1}, {"ReceiverReport (46 B)", 22}, {"fragment (1200 B)", 1176}};
  for (const auto& size : sizes) {
    datagram_rate(size.plaintext, count / 10);
    raw_aead_rate(size.plaintext, count / 10);
    double ours = 0;
    double raw = 0;
    for (int round = 0; round < rounds; ++round) {
      ours = std::max(ours, datagram_rate(size.plaintext, count));
      raw = std::max(raw, raw_aead_rate(size.plaintext, count));
    }
    fmt::print(
        "{:<22} sealed+opened {:>10.0f}/s   raw ChaCha20-Poly1305 {:>10.0f}/s   ratio {:5.2f}\n",
        size.name, ours, raw, ours / raw);
  }
  for (double loss : {0.01, 0.05, 0.10}) {
    const auto recovery = recovery_time(loss);
    fmt::print(
        "recovery at {:>2.0f}% loss: mean {:5.2f} round trips, 99th percentile {:5.2f}, given up "
        "{:.4f}%\n",
        loss * 100, recovery.mean_rtt, recovery.p99_rtt, recovery.given_up * 100);
  }
  return 0;
}
