#include "transfer/file_transfer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "kit/display_path.h"
#include "kit/fd_write.h"
#include "kit/utf8.h"
#include "state/log.h"
#include "transfer/read_ahead.h"
#include "transfer/safe_names.h"
#include "transfer/write_behind.h"
#include "wire/msg.h"

namespace tovra {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Error refused_name(std::string_view announced) {
  return Error(fmt::format("nome de arquivo recusado: {}", announced));
}

// The streaming part of receiving, into an open file: the count, the digest and the end. The
// channel is read and opened on this thread while another hashes and writes what arrived, a few
// chunks behind. A failure comes out in the order of the bytes, as if one thread did it all: a
// chunk that could not be written wins over whatever the channel did after it arrived.
Status receive_body(SecureChannel& channel, int fd, uint64_t size) {
  uint64_t count = 0;
  WriteBehind writer([fd](std::span<const uint8_t> bytes) { return write_all(fd, bytes); },
                     kTransferDepth);
  auto after_written = [&](Error later) -> Status {
    if (auto written = writer.finish(); !written) return std::unexpected(written.error());
    return std::unexpected(std::move(later));
  };
  for (;;) {
    auto message = recv_message(channel);
    if (!message) return after_written(message.error());
    if (auto* data = std::get_if<channel_message::Data>(&*message)) {
      count += data->bytes.size();
      if (count > size)
        return after_written(Error("o remetente enviou mais dados do que anunciou"));
      if (auto queued = writer.push(std::move(data->bytes)); !queued) return queued;
      continue;
    }
    const Msg& control = std::get<channel_message::Control>(*message).msg;
    const auto* end = std::get_if<msg::FileEnd>(&control);
    if (!end) {
      return after_written(
          Error(fmt::format("mensagem inesperada: {}", msg_variant_name(control))));
    }
    auto digest = writer.finish();
    if (!digest) return std::unexpected(digest.error());
    if (count != size) return fail(fmt::format("arquivo incompleto: {} de {} bytes", count, size));
    if (*digest != end->sha256) return fail("a verificação de integridade falhou");
    return {};
  }
}

}  // namespace

size_t remove_unfinished_receives(const fs::path& folder) {
  size_t removed = 0;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    // A peer's file or the user's own may begin like a partial name: only the exact form goes.
    auto owner = partial_file_owner(it->path().filename().native());
    if (!owner) continue;
    // A partial file of a process still running is still arriving.
    if (*owner == ::getpid() || ::kill(*owner, 0) == 0 || errno == EPERM) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<std::string> received_file_name(std::string_view announced) {
  if (announced.find('\0') != std::string_view::npos) {
    return std::unexpected(refused_name(announced));
  }
  std::string_view rest = announced;
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    rest.remove_prefix(2);
  }
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  size_t cut = rest.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  std::string name;
  if (last.empty() || last == "." || last == "..") {
    name = "arquivo";
  } else {
    name = safe_file_name(lossy_utf8(last));
  }
  if (name.find(':') != std::string::npos) return std::unexpected(refused_name(announced));
  return name;
}

Status send_file_to_peer(SecureChannel& channel, const fs::path& path,
                         const std::string& peer_name) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        system_error("open", errno).context(fmt::format("abrindo {}", display_path(path))));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    Error error = system_error("fstat", errno);
    ::close(fd);
    return std::unexpected(error);
  }
  std::string name = display_file_name(path);
  if (name.empty()) {
    ::close(fd);
    return fail("caminho sem nome de arquivo");
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  status_line(fmt::format("→ enviando {} para {} ({} bytes)", name, peer_name, size));
  auto started = std::chrono::steady_clock::now();
  if (auto sent = send_msg(channel, msg::FileStart{name, size}); !sent) {
    ::close(fd);
    return sent;
  }
  // The file is read and hashed on the reader's thread while this one seals and sends.
  std::string digest;
  {
    ReadAhead reader(fd, kTransferChunk, kTransferDepth, ReadAhead::Hashing::sha256);
    for (;;) {
      auto chunk = reader.next();
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->empty()) break;
      if (auto sent = send_data(channel, *chunk); !sent) return sent;
    }
    digest = reader.digest();
  }
  if (auto sent = send_msg(channel, msg::FileEnd{std::move(digest)}); !sent) return sent;
  set_recv_timeout(channel, 30s);
  auto answer = recv_control(channel);
  if (!answer) return std::unexpected(answer.error());
  const auto* ack = std::get_if<msg::FileAck>(&*answer);
  if (!ack) return fail(fmt::format("resposta inesperada: {}", msg_variant_name(*answer)));
  if (!ack->ok) return fail(fmt::format("o destino recusou o arquivo: {}", ack->detail));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  secs = std::max(secs, 0.001);
  status_line(fmt::format("→ entregue em {} ({:.1f} s, {:.1f} MB/s)", ack->detail, secs,
                          static_cast<double>(size) / secs / 1'000'000.0));
  return {};
}

Result<fs::path> receive_file(SecureChannel& channel, const std::string& peer_name,
                              const fs::path& folder) {
  set_recv_timeout(channel, 30s);
  auto first = recv_control(channel);
  if (!first) return std::unexpected(first.error());
  const auto* start = std::get_if<msg::FileStart>(&*first);
  if (!start) return fail(fmt::format("esperava FileStart, veio {}", msg_variant_name(*first)));
  std::error_code made;
  fs::create_directories(folder, made);
  if (made) {
    return std::unexpected(
        Error(made.message()).context(fmt::format("criando {}", display_path(folder))));
  }
  auto name = received_file_name(start->name);
  if (!name) return std::unexpected(name.error());
  auto created = create_partial_file(folder);
  if (!created) {
    Error error = created.error();
    (void)send_msg(channel, msg::FileAck{false, error.message()});
    return std::unexpected(error);
  }
  auto [partial, fd] = std::move(*created);
  status_line(fmt::format("← recebendo {} de {} ({} bytes)", display_path(folder / *name),
                          peer_name, start->size));
  Status body = receive_body(channel, fd, start->size);
  // The bytes reach the disk before the name does: a power cut never leaves a short file under
  // a name that looks complete.
  if (body) body = sync_file(fd);
  if (::close(fd) != 0 && body) body = std::unexpected(system_error("close", errno));
  // Only a whole file takes its name, and never the name of a file already there.
  Result<fs::path> placed = body ? move_to_unique_name(partial, folder, *name)
                                 : Result<fs::path>(std::unexpected(body.error()));
  if (!placed) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    (void)send_msg(channel, msg::FileAck{false, placed.error().message()});
    return std::unexpected(placed.error());
  }
  const fs::path path = std::move(*placed);
  sync_folder_entries(folder);
  status_line(fmt::format("← arquivo salvo em {}", display_path(path)));
  // The sender's delivery line names where the file was saved here.
  if (auto sent = send_msg(channel, msg::FileAck{true, display_path(path)}); !sent) {
    return std::unexpected(sent.error());
  }
  return path;
}

Result<fs::path> receive_file(SecureChannel& channel, const std::string& peer_name) {
  return receive_file(channel, peer_name, downloads_dir());
}

}  // namespace tovra
