// Throughput and latency of the secure channel on loopback, each beside a reference measured in the
// same run:
//   - an 8 MiB Data message sent by one thread and received by another over a channel pair, against
//     OpenSSL sealing and opening the same bytes with ChaCha20-Poly1305 (in the channel's
//     60000-byte pieces) in one thread; printed as bytes per second and the ratio channel / raw
//     AEAD;
//   - the round trip of a Ping over the channel, against a 2-byte echo over a plain TCP pair;
//     printed in microseconds.
// Each figure is the best of several rounds. Usage: channel_bench [rounds]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "wire/channel.h"
#include "wire/noise/x25519.h"

namespace tovra {
namespace {

using Clock = std::chrono::steady_clock;

struct Pair {
  std::shared_ptr<SecureChannel> a;
  std::shared_ptr<SecureChannel> b;
};

struct Sockets {
  TcpSocket a;
  TcpSocket b;
};

Sockets socket_pair() {
  auto listener = TcpListener::bind(SocketAddress::loopback(0));
  auto client = TcpSocket::connect(*listener->local_address(), std::chrono::seconds(3));
  auto server = listener->accept();
  if (!listener || !client || !server) std::abort();
  (void)client->set_nodelay(true);
  (void)server->set_nodelay(true);
  return {std::move(*client), std::move(*server)};
}

Pair channel_pair() {
  auto sockets = socket_pair();
  auto a_key = *noise::generate_keypair();
  auto b_key = *noise::generate_keypair();
  auto b = std::async(std::launch::async, [&] {
    return noise_handshake(std::move(sockets.b), b_key.private_key, NoiseRole::responder);
  });
  auto a = noise_handshake(std::move(sockets.a), a_key.private_key, NoiseRole::initiator);
  auto b_done = b.get();
  if (!a || !b_done) std::abort();
  return {*a, *b_done};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes per second of `count` messages of `message.size()` bytes through the channel.
double channel_throughput(Pair& pair, const std::vector<uint8_t>& message, int count) {
  const auto start = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < count; ++i) {
      if (!send_data(*pair.a, message)) std::abort();
    }
  });
  for (int i = 0; i < count; ++i) {
    auto received = recv_message(*pair.b);
    if (!received) std::abort();
    benchmark::DoNotOptimize(received);
  }
  sender.join();
  return static_cast<double>(message.size()) * count / seconds_since(start);
}

// Bytes per second of sealing and then opening the same bytes, piece by piece, in one thread.
double aead_throughput(const std::vector<uint8_t>& message, int count) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  unsigned char key[32] = {1, 2, 3};
  EVP_EncryptInit_ex2(seal, cipher, key, nullptr, nullptr);
  EVP_DecryptInit_ex2(open, cipher, key, nullptr, nullptr);
  std::vector<uint8_t> sealed(MAX_FRAGMENT + noise::TAG_LEN);
  std::vector<uint8_t> opened(MAX_FRAGMENT);
  uint64_t nonce = 0;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    for (size_t offset = 0; offset < message.size(); offset += MAX_CHUNK) {
      const int piece = static_cast<int>(std::min(MAX_CHUNK, message.size() - offset));
      unsigned char iv[12] = {};
      std::memcpy(iv + 4, &nonce, sizeof nonce);
      ++nonce;
      int length = 0;
      unsigned char tag[16];
      EVP_EncryptInit_ex2(seal, nullptr, nullptr, iv, nullptr);
      EVP_EncryptUpdate(seal, sealed.data(), &length, message.data() + offset, piece);
      EVP_EncryptFinal_ex(seal, sealed.data() + length, &length);
      EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, tag);
      EVP_DecryptInit_ex2(open, nullptr, nullptr, iv, nullptr);
      EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, tag);
      EVP_DecryptUpdate(open, opened.data(), &length, sealed.data(), piece);
      if (EVP_DecryptFinal_ex(open, opened.data() + length, &length) != 1) std::abort();
      benchmark::DoNotOptimize(opened.data());
    }
  }
  const double rate = static_cast<double>(message.size()) * count / seconds_since(start);
  EVP_CIPHER_CTX_free(seal);
  EVP_CIPHER_CTX_free(open);
  EVP_CIPHER_free(cipher);
  return rate;
}

// Microseconds per Ping and answer over the channel.
double ping_round_trip(Pair& pair, int count) {
  std::thread echo([&] {
    for (int i = 0; i < count; ++i) {
      auto ping = recv_control(*pair.b);
      if (!ping || !send_msg(*pair.b, *ping)) std::abort();
    }
  });
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!send_msg(*pair.a, msg::Ping{}) || !recv_control(*pair.a)) std::abort();
  }
  const double micros = seconds_since(start) * 1e6 / count;
  echo.join();
  return micros;
}

// Microseconds per 2-byte echo over a plain TCP pair.
double tcp_round_trip(Sockets& sockets, int count) {
  std::thread echo([&] {
    std::array<uint8_t, 2> bytes;
    for (int i = 0; i < count; ++i) {
      if (!sockets.b.recv_exact(bytes) || !sockets.b.send_all(bytes)) std::abort();
    }
  });
  std::array<uint8_t, 2> bytes{1, 2};
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!sockets.a.send_all(bytes) || !sockets.a.recv_exact(bytes)) std::abort();
  }
  const double micros = seconds_since(start) * 1e6 / count;
  echo.join();
  return micros;
}

}  // namespace
}  // namespace tovra

int main(int argc, char** argv) {
  using namespace tovra;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  constexpr int messages = 16;
  constexpr int pings = 5000;
  std::vector<uint8_t> message(MAX_MESSAGE);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 131 + 7);

  Pair pair = channel_pair();
  Sockets plain = socket_pair();
  double channel = 0, aead = 0, ping = 1e30, tcp = 1e30;
  // Warm-up, then interleaved rounds so that both sides of each ratio see the same machine.
  channel_throughput(pair, message, 2);
  for (int round = 0; round < rounds; ++round) {
    channel = std::max(channel, channel_throughput(pair, message, messages));
    aead = std::max(aead, aead_throughput(message, messages));
    ping = std::min(ping, ping_round_trip(pair, pings));
    tcp = std::min(tcp, tcp_round_trip(plain, pings));
  }
  fmt::print("8 MiB Data message, channel over loopback: {:8.1f} MB/s\n", channel / 1e6);
  fmt::print("ChaCha20-Poly1305 seal + open, one thread: {:8.1f} MB/s\n", aead / 1e6);
  fmt::print("ratio channel / raw AEAD:                  {:8.2f}\n", channel / aead);
  fmt::print("Ping round trip over the channel:          {:8.1f} us\n", ping);
  fmt::print("2-byte echo round trip over plain TCP:     {:8.1f} us\n", tcp);
  fmt::print("ratio channel / plain TCP round trip:      {:8.2f}\n", ping / tcp);
  return 0;
}
