#include "transfer/file_transfer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "kit/sha256.h"
#include "state/event_bus.h"
#include "transfer/safe_names.h"
#include "support/channel_peer.h"
#include "support/scratch.h"
#include "wire/msg.h"

namespace tovra {
namespace {

using test::ScratchDir;
namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every file in the folder, as names.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReceivedFileName, OneComponentNeverLeavesTheFolder) {
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"../../notas.txt", "notas.txt"},
      {"C:\\Windows\\win.ini", "win.ini"},
      {"CON", "_CON"},
      {"..", "arquivo"},
      {"a/..", "arquivo"},
      {".", "arquivo"},
      {"", "arquivo"},
      {"C:", "arquivo"},
      {"/", "arquivo"},
      {"fotos/", "fotos"},
      {"/etc/passwd", "passwd"},
      {"\\\\servidor\\partilha\\x.txt", "x.txt"},
      {"..\\..\\..\\x", "x"},
      {"pasta/\x1b]0;título\x07nota\r\n.txt", "_]0;título_nota__.txt"},
  };
  for (const auto& [announced, name] : kept) {
    auto got = received_file_name(announced);
    ASSERT_TRUE(got) << announced;
    EXPECT_EQ(*got, name) << announced;
  }
  for (std::string refused :
       {std::string("notas:2"), std::string("a/b:c"), std::string("x\0y.txt", 7)}) {
    auto got = received_file_name(refused);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "nome de arquivo recusado: " + refused);
  }
}

struct Sent {
  Status sent;
  Result<fs::path> received;
};

Sent transfer(const fs::path& source, const fs::path& folder) {
  auto pair = test::make_channel_pair();
  auto sender = std::async(std::launch::async,
                           [&] { return send_file_to_peer(*pair.initiator, source, "Sala"); });
  auto received = receive_file(*pair.responder, "Quarto", folder);
  return {sender.get(), received};
}

TEST(FileTransfer, SizesArriveWholeWithTheirDigestAndTheAckNamesTheSavedPath) {
  ScratchDir from, to;
  // Around the chunk, and more chunks than either side's queue holds.
  for (size_t size : {size_t{0}, size_t{1}, kTransferChunk - 1, kTransferChunk, kTransferChunk + 1,
                      size_t{300000}, kTransferChunk * (2 * kTransferDepth + 3) + 17}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + size);
    // Appended piece by piece: GCC 12 at -O2 reports a false overlap (-Wrestrict) for "text" + a
    // temporary string.
    std::string name = "f";
    name += std::to_string(size);
    fs::path source = from / (name + ".bin");
    write_file(source, bytes);
    auto result = transfer(source, to.path());
    ASSERT_TRUE(result.sent) << result.sent.error().chain();
    ASSERT_TRUE(result.received) << result.received.error().chain();
    EXPECT_EQ(*result.received, to / source.filename());
    EXPECT_EQ(sha256_hex(file_text(*result.received)), sha256_hex(bytes));
  }
  // A second file of one name gets the next free name; the answer carries the whole path it was
  // saved under, and the sender's delivery line shows that path.
  auto pair = test::make_channel_pair();
  write_file(from / "f0.bin", "");
  auto receiver = std::async(std::launch::async,
                             [&] { return receive_file(*pair.responder, "Quarto", to.path()); });
  ASSERT_TRUE(send_msg(*pair.initiator, msg::FileStart{"f0.bin", 0}));
  ASSERT_TRUE(send_msg(*pair.initiator, msg::FileEnd{sha256_hex(std::string_view())}));
  auto ack = recv_control(*pair.initiator);
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::get<msg::FileAck>(*ack), (msg::FileAck{true, (to / "f0 (1).bin").string()}));
  EXPECT_EQ(*receiver.get(), to / "f0 (1).bin");

  auto events = subscribe_events();
  ASSERT_TRUE(transfer(from / "f0.bin", to.path()).sent);
  std::vector<std::string> delivered;
  while (auto event = events.try_recv()) {
    if (const auto* line = std::get_if<ui_event::Log>(&*event);
        line && line->text.starts_with("→ entregue em ")) {
      delivered.push_back(line->text.substr(0, line->text.rfind(" (")));
    }
  }
  EXPECT_EQ(delivered, (std::vector<std::string>{"→ entregue em " + (to / "f0 (2).bin").string()}));
}

// How many threads this process runs.
size_t thread_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Waits, within a limit, for the process to be back to `threads` threads; whether it came.
bool threads_back_to(size_t threads) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread_count() != threads) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Either end going away in the middle of a large file, while the reading, sending, receiving and
// writing are all busy: both ends fail without hanging, every thread they started is gone, and
// the receiver leaves no partial file.
TEST(FileTransfer, AConnectionCutMidFileEndsBothSidesWithTheirThreadsAndNoPartialFile) {
  ScratchDir from;
  const std::string bytes(kTransferChunk * 200, 'z');
  write_file(from / "grande.bin", bytes);
  // A whole transfer first, for the threads the process keeps (its log's).
  write_file(from / "pequeno.bin", "abc");
  {
    ScratchDir to;
    ASSERT_TRUE(transfer(from / "pequeno.bin", to.path()).received);
  }
  for (bool receiver_cuts : {false, true}) {
    ScratchDir to;
    // A peer that stopped reading holds a send until the send time-out.
    ChannelOptions sending;
    sending.send_timeout = std::chrono::seconds(1);
    auto pair = test::make_channel_pair(sending);
    const size_t threads = thread_count();
    auto sender = std::async(std::launch::async, [&] {
      return send_file_to_peer(*pair.initiator, from / "grande.bin", "Sala");
    });
    auto receiver = std::async(std::launch::async,
                               [&] { return receive_file(*pair.responder, "Quarto", to.path()); });
    // Cut once a good part of the file is on the receiver's disk.
    ASSERT_TRUE([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : fs::directory_iterator(to.path())) {
          std::error_code ignored;
          if (fs::file_size(entry.path(), ignored) >= 20 * kTransferChunk) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    }());
    shutdown_channel(receiver_cuts ? *pair.responder : *pair.initiator);
    ASSERT_EQ(receiver.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(receiver.get()) << receiver_cuts;
    // The receiving program closes the connection then, and the sender learns it in its next send.
    pair.responder.reset();
    ASSERT_EQ(sender.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(sender.get()) << receiver_cuts;
    EXPECT_TRUE(names_in(to.path()).empty()) << receiver_cuts;
    EXPECT_TRUE(threads_back_to(threads)) << thread_count() << " threads, " << threads << " before";
  }
}

// The receiver's disk refusing a chunk (here the process's file size limit): the write's failure is
// the result and the sender's answer, nothing stays in the folder, and it wins over what the
// sender did after that chunk (here more bytes than it announced).
TEST(FileTransfer, AWriteFailureIsTheReceiversResultAndWinsOverWhatCameAfter) {
  ScratchDir to;
  struct Limit {
    rlimit old{};
    void (*old_handler)(int) = nullptr;
    Limit() {
      ::getrlimit(RLIMIT_FSIZE, &old);
      old_handler = ::signal(SIGXFSZ, SIG_IGN);
      rlimit low = old;
      low.rlim_cur = 100000;
      ::setrlimit(RLIMIT_FSIZE, &low);
    }
    ~Limit() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, old_handler);
    }
  };
  const std::string failure = system_error("write", EFBIG).message();
  const std::string bytes(kTransferChunk * 5, 'w');
  for (bool more_than_announced : {false, true}) {
    auto pair = test::make_channel_pair();
    std::optional<Limit> limit(std::in_place);
    auto receiver = std::async(std::launch::async,
                               [&] { return receive_file(*pair.responder, "Quarto", to.path()); });
    ASSERT_TRUE(send_msg(*pair.initiator, msg::FileStart{"a.bin", bytes.size()}));
    const size_t pieces = more_than_announced ? 6 : 5;
    for (size_t i = 0; i < pieces; ++i) {
      // The receiver stops reading at its failure: what it no longer takes is not our concern.
      (void)send_data(*pair.initiator,
                      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), kTransferChunk));
    }
    (void)send_msg(*pair.initiator, msg::FileEnd{sha256_hex(bytes)});
    auto received = receiver.get();
    limit.reset();
    ASSERT_FALSE(received) << more_than_announced;
    EXPECT_EQ(received.error().message(), failure) << more_than_announced;
    for (;;) {
      auto answer = recv_message(*pair.initiator);
      ASSERT_TRUE(answer) << answer.error().chain();
      auto* control = std::get_if<channel_message::Control>(&*answer);
      if (control == nullptr) continue;
      EXPECT_EQ(std::get<msg::FileAck>(control->msg), (msg::FileAck{false, failure}));
      break;
    }
    EXPECT_TRUE(names_in(to.path()).empty());
  }
}

TEST(FileTransfer, AFileThatCannotBeReadFailsTheSendWithTheReadError) {
  ScratchDir from;
  fs::create_directory(from / "pasta");
  auto pair = test::make_channel_pair();
  auto sent = send_file_to_peer(*pair.initiator, from / "pasta", "Sala");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), system_error("read", EISDIR).message());
}

TEST(FileTransfer, SenderSplitsIntoChunksOf60000) {
  ScratchDir from;
  for (auto [size, expected] : std::vector<std::pair<size_t, std::vector<size_t>>>{
           {0, {}}, {60000, {60000}}, {60001, {60000, 1}}}) {
    write_file(from / "x", std::string(size, 'a'));
    auto pair = test::make_channel_pair();
    auto sender = std::async(
        std::launch::async, [&] { return send_file_to_peer(*pair.initiator, from / "x", "Sala"); });
    std::vector<size_t> chunks;
    for (;;) {
      auto message = recv_message(*pair.responder);
      ASSERT_TRUE(message);
      if (auto* data = std::get_if<channel_message::Data>(&*message)) {
        chunks.push_back(data->bytes.size());
        continue;
      }
      const Msg& control = std::get<channel_message::Control>(*message).msg;
      if (std::holds_alternative<msg::FileEnd>(control)) break;
    }
    ASSERT_TRUE(send_msg(*pair.responder, msg::FileAck{true, "x"}));
    EXPECT_TRUE(sender.get());
    EXPECT_EQ(chunks, expected) << size;
  }
}

// A sender driven by hand: the announcement, the data messages and the end.
struct HandSent {
  msg::FileStart start;
  std::vector<std::string> data;
  std::string digest;
};

TEST(FileTransfer, ReceiverRefusesWhatDoesNotMatchTheAnnouncementAndLeavesNothing) {
  const std::string ten(10, 'x');
  const std::vector<std::pair<HandSent, std::string>> cases = {
      {{{"a.txt", 10}, {ten + "y"}, sha256_hex(ten + "y")},
       "o remetente enviou mais dados do que anunciou"},
      {{{"a.txt", 10}, {"abc"}, sha256_hex(std::string_view("abc"))},
       "arquivo incompleto: 3 de 10 bytes"},
      {{{"a.txt", 10},
        {ten},
        [&] {
          std::string upper = sha256_hex(ten);
          for (char& c : upper) c = static_cast<char>(std::toupper(c));
          return upper;
        }()},
       "a verificação de integridade falhou"},
  };
  for (const auto& [hand, failure] : cases) {
    ScratchDir to;
    auto pair = test::make_channel_pair();
    auto receiver = std::async(std::launch::async,
                               [&] { return receive_file(*pair.responder, "Quarto", to.path()); });
    ASSERT_TRUE(send_msg(*pair.initiator, hand.start));
    for (const auto& piece : hand.data) {
      ASSERT_TRUE(
          send_data(*pair.initiator,
                    std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size())));
    }
    (void)send_msg(*pair.initiator, msg::FileEnd{hand.digest});
    auto received = receiver.get();
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().message(), failure);
    auto ack = recv_control(*pair.initiator);
    ASSERT_TRUE(ack);
    EXPECT_EQ(std::get<msg::FileAck>(*ack), (msg::FileAck{false, failure}));
    EXPECT_TRUE(names_in(to.path()).empty());
  }
}

TEST(FileTransfer, RefusedAndUnexpectedFirstMessagesGetNoAnswer) {
  ScratchDir to;
  for (auto [first, failure] : std::vector<std::pair<Msg, std::string>>{
           {msg::FileStart{"notas:2", 1}, "nome de arquivo recusado: notas:2"},
           {msg::FileEnd{"x"}, "esperava FileStart, veio FileEnd"}}) {
    auto pair = test::make_channel_pair();
    ASSERT_TRUE(send_msg(*pair.initiator, first));
    auto received = receive_file(*pair.responder, "Quarto", to.path());
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().message(), failure);
  }
  EXPECT_TRUE(names_in(to.path()).empty());
}

// A file that arrived whole but whose success answer cannot be sent: the failed send is the
// receiver's result (the sender never learnt of the delivery), and the file stays where it is.
TEST(FileTransfer, AFailedSuccessAnswerIsTheResultAndTheFileStays) {
  ScratchDir to;
  // The receiving end keeps a second handle on its socket, to stop its writing alone.
  test::SocketPair sockets = test::make_socket_pair();
  auto receiving_socket = sockets.server.duplicate();
  ASSERT_TRUE(receiving_socket);
  const auto keys = std::pair{test::make_key(), test::make_key()};
  auto responding = std::async(std::launch::async, [&] {
    return noise_handshake(std::move(sockets.server), keys.first.private_key,
                           NoiseRole::responder, {});
  });
  auto initiator = noise_handshake(std::move(sockets.client), keys.second.private_key,
                                   NoiseRole::initiator, {});
  auto responder = responding.get();
  ASSERT_TRUE(initiator && responder);
  ASSERT_TRUE(send_msg(**initiator, msg::FileStart{"a.txt", 3}));
  ASSERT_TRUE(send_data(**initiator, std::span(reinterpret_cast<const uint8_t*>("abc"), 3)));
  ASSERT_TRUE(send_msg(**initiator, msg::FileEnd{sha256_hex(std::string_view("abc"))}));
  // Everything arrives, but no answer can leave.
  ASSERT_EQ(::shutdown(receiving_socket->fd(), SHUT_WR), 0);
  auto received = receive_file(**responder, "Quarto", to.path());
  ASSERT_FALSE(received) << "a resposta não pôde ir, mas o recebimento deu certo";
  EXPECT_FALSE(recv_control(**initiator));
  EXPECT_EQ(names_in(to.path()), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(file_text(to / "a.txt"), "abc");
}

// Stands in for fsync in the receiver for the life of the object: fails it with `error` (0: lets
// it run) and notes whether the file's final name existed at that moment.
class DiskSync {
 public:
  DiskSync(int error, fs::path final_name) {
    error_ = error;
    final_name_ = std::move(final_name);
    calls_ = 0;
    named_before_sync_ = false;
    test_hooks::disk_sync = [](int) {
      ++calls_;
      std::error_code ignored;
      if (fs::exists(fs::symlink_status(final_name_, ignored))) named_before_sync_ = true;
      return error_;
    };
  }
  ~DiskSync() { test_hooks::disk_sync = nullptr; }
  DiskSync(const DiskSync&) = delete;
  DiskSync& operator=(const DiskSync&) = delete;

  static inline int error_ = 0;
  static inline fs::path final_name_;
  static inline int calls_ = 0;
  static inline bool named_before_sync_ = false;
};

// A received file's bytes are put on the disk before it takes its name; when they cannot be, the
// file is refused like any failure of the disk, and nothing is left under any name.
TEST(FileTransfer, AFileIsOnTheDiskBeforeItTakesItsName) {
  const std::string bytes(70000, 'd');
  for (int error : {0, EIO}) {
    ScratchDir from, to;
    write_file(from / "a.bin", bytes);
    Sent result;
    {
      DiskSync sync(error, to / "a.bin");
      result = transfer(from / "a.bin", to.path());
      EXPECT_GE(DiskSync::calls_, 1) << error;
      EXPECT_FALSE(DiskSync::named_before_sync_) << error;
    }
    if (error == 0) {
      ASSERT_TRUE(result.received) << result.received.error().chain();
      EXPECT_EQ(file_text(to / "a.bin"), bytes);
      continue;
    }
    const std::string failure = system_error("fsync", error).message();
    ASSERT_FALSE(result.received);
    EXPECT_EQ(result.received.error().message(), failure);
    ASSERT_FALSE(result.sent);
    EXPECT_EQ(result.sent.error().message(), "o destino recusou o arquivo: " + failure);
    EXPECT_TRUE(names_in(to.path()).empty());
  }
}

// While a file arrives it sits under a hidden temporary name in the folder: nothing under its own
// name can look whole before every byte arrived with its digest; then it takes its name, the next
// free one when the name is taken.
TEST(FileTransfer, FileArrivesUnderAHiddenNameAndTakesItsOwnOnlyWhenWhole) {
  ScratchDir to;
  write_file(to / "relatorio.pdf", "o que já estava");
  const std::string bytes(150000, 'r');
  auto pair = test::make_channel_pair();
  auto receiver = std::async(std::launch::async,
                             [&] { return receive_file(*pair.responder, "Quarto", to.path()); });
  ASSERT_TRUE(send_msg(*pair.initiator, msg::FileStart{"relatorio.pdf", bytes.size()}));
  auto chunk = [&](size_t from, size_t size) {
    return std::span(reinterpret_cast<const uint8_t*>(bytes.data()) + from, size);
  };
  ASSERT_TRUE(send_data(*pair.initiator, chunk(0, 60000)));
  // The first part is on disk, under the hidden name only.
  fs::path partial;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (partial.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator(to.path())) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(".tovra-recebendo-") && fs::file_size(entry.path()) == 60000) {
        partial = entry.path();
      }
    }
    if (partial.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(partial.empty()) << "nenhum arquivo parcial";
  EXPECT_EQ(names_in(to.path()),
            (std::vector<std::string>{partial.filename().string(), "relatorio.pdf"}));
  EXPECT_EQ(file_text(to / "relatorio.pdf"), "o que já estava");
  ASSERT_TRUE(send_data(*pair.initiator, chunk(60000, bytes.size() - 60000)));
  ASSERT_TRUE(send_msg(*pair.initiator, msg::FileEnd{sha256_hex(bytes)}));
  auto ack = recv_control(*pair.initiator);
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::get<msg::FileAck>(*ack),
            (msg::FileAck{true, (to / "relatorio (1).pdf").string()}));
  auto received = receiver.get();
  ASSERT_TRUE(received) << received.error().chain();
  EXPECT_EQ(*received, to / "relatorio (1).pdf");
  EXPECT_EQ(file_text(*received), bytes);
  EXPECT_EQ(names_in(to.path()), (std::vector<std::string>{"relatorio (1).pdf", "relatorio.pdf"}));
}

// What a killed receiver left goes at the next start: only regular files whose name is exactly
// the receiver's own hidden form (prefix, process id, "-", serial) of a process that no longer
// runs. A reception still running (this process, a live one), files a peer sent or the user named
// that merely begin like it, and everything else stay.
TEST(FileTransfer, LeftoversOfReceptionsCutShortAreRemoved) {
  ScratchDir folder;
  ScratchDir outside;
  const pid_t dead = [] {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }();
  const pid_t alive = ::getppid();
  const std::string prefix = ".tovra-recebendo-";
  const std::string gone = prefix + std::to_string(dead);
  struct Case {
    std::string name;
    bool link;
    bool stays;
  };
  const std::vector<Case> cases = {
      {gone + "-0", false, false},
      {gone + "-17", false, false},
      {prefix + std::to_string(::getpid()) + "-3", false, true},
      {prefix + std::to_string(alive) + "-0", false, true},
      {gone + "-1", true, true},  // a link: never ours
      // Named by a peer or by the user.
      {prefix + "semdono", false, true},
      {prefix + "notas da Joana.txt", false, true},
      {gone + "-7.ods", false, true},
      {gone + "-7 (1)", false, true},
      {gone + "-", false, true},
      {gone, false, true},
      {gone + "-07", false, true},
      {gone + "--7", false, true},
      {gone + "-+7", false, true},
      {gone + "-7-8", false, true},
      {prefix + "0" + std::to_string(dead) + "-7", false, true},
      {prefix + "-7", false, true},
      {prefix + "0-7", false, true},
      {prefix + "99999999999999999999-7", false, true},
      {gone + "-99999999999999999999999", false, true},
      {"relatorio.pdf", false, true},
      {".tovra-recebendo", false, true},
      {".oculto", false, true},
  };
  for (const auto& c : cases) {
    if (c.link) {
      fs::create_symlink(outside / "alvo", folder / c.name);
    } else {
      write_file(folder / c.name, "pela metade");
    }
  }
  write_file(outside / "alvo", "fora");
  // Files a peer sent under names of that form are stored under other names, and stay too.
  std::vector<fs::path> sent;
  for (const std::string& name : {prefix + "notas da Joana.txt", gone + "-5"}) {
    auto pair = test::make_channel_pair();
    auto sender = std::async(std::launch::async, [&] {
      // The announced name is the peer's: sent by hand.
      (void)send_msg(*pair.initiator, msg::FileStart{name, 9});
      (void)send_data(*pair.initiator,
                      std::span(reinterpret_cast<const uint8_t*>("de um par"), 9));
      (void)send_msg(*pair.initiator, msg::FileEnd{sha256_hex(std::string_view("de um par"))});
      return recv_control(*pair.initiator);
    });
    auto received = receive_file(*pair.responder, "Quarto", folder.path());
    ASSERT_TRUE(received) << received.error().chain();
    EXPECT_EQ(received->filename().string(), "_" + name);
    EXPECT_TRUE(sender.get());
    sent.push_back(*received);
  }
  EXPECT_EQ(remove_unfinished_receives(folder.path()), 2u);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(folder / c.name)), c.stays) << c.name;
  }
  for (const auto& path : sent) EXPECT_EQ(file_text(path), "de um par") << path;
  EXPECT_EQ(file_text(outside / "alvo"), "fora");
  EXPECT_EQ(remove_unfinished_receives(folder / "nenhuma"), 0u);
}

TEST(FileTransfer, SenderReportsTheRefusalAndAMissingFile) {
  ScratchDir from;
  write_file(from / "a.txt", "abc");
  auto pair = test::make_channel_pair();
  auto sender = std::async(std::launch::async,
                           [&] { return send_file_to_peer(*pair.initiator, from / "a.txt", "S"); });
  for (;;) {
    auto message = recv_message(*pair.responder);
    ASSERT_TRUE(message);
    if (auto* control = std::get_if<channel_message::Control>(&*message);
        control && std::holds_alternative<msg::FileEnd>(control->msg)) {
      break;
    }
  }
  ASSERT_TRUE(send_msg(*pair.responder, msg::FileAck{false, "disco cheio"}));
  auto sent = sender.get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "o destino recusou o arquivo: disco cheio");

  auto missing = send_file_to_peer(*pair.initiator, from / "nada.txt", "S");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "abrindo " + (from / "nada.txt").string());
}

}  // namespace
}  // namespace tovra
