/*
 * Carries a copied image or a list of files over one channel, with a sending and a receiving half.
 * build_clip_offer prepares a set by encoding the image or walking the folders into a flat list;
 * send_clip_set announces that list and streams the items in the same order. receive_clip_set
 * reads the offer, tests it, then leaves the bytes to receive_clip_items and sends the single
 * answer. The receiver matches streams to items by position alone, so both halves must keep the
 * offered order. Count and SHA-256 are verified per item.
 */
#include "clipboard/clip_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "clipboard/png.h"
#include "kit/env.h"
#include "kit/fd_write.h"
#include "kit/sha256.h"
#include "transfer/file_transfer.h"
#include "transfer/read_ahead.h"
#include "transfer/safe_names.h"
#include "wire/msg.h"

namespace tovra {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kDefaultLimit = 200 * kMiB;
constexpr std::string_view kTooMany =
    "mais de {} arquivos copiados; use `tovra send` para conjuntos grandes";

Error too_many() { return Error(fmt::format(fmt::runtime(kTooMany), kMaxClipItems)); }

// Appends regular files to `files` and recurses into folders, with `name` growing along: the
// folder "fotos" holding "a.jpg" gives "fotos/a.jpg". An error leaves the files found so far in
// the vector, so a caller has to drop it on failure.
Status walk(const fs::path& path, const std::string& name, std::vector<ClipFile>& files, int depth,
            bool top) {
  struct stat info {};
  // The copied item itself is taken as the user chose it; inside a folder a link is followed only
  // to a regular file.
  if (::stat(path.c_str(), &info) != 0) return fail(fmt::format("lendo {}", display_path(path)));
  if (!top) {
    struct stat own {};
    // stat has described the target, so lstat is needed to see that the entry itself is a link.
    // Skipping links to folders keeps a link that points back to a parent from sending the walk
    // round in circles.
    if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode) && !S_ISREG(info.st_mode)) {
      return {};
    }
  }
  if (S_ISREG(info.st_mode)) {
    if (files.size() >= kMaxClipItems) return std::unexpected(too_many());
    files.push_back(ClipFile{path, name, static_cast<uint64_t>(info.st_size)});
    return {};
  }
  if (!S_ISDIR(info.st_mode)) return {};
  if (depth >= kMaxWalkDepth) {
    return fail(fmt::format("pastas demais uma dentro da outra em {}", display_path(path)));
  }
  std::error_code error;
  fs::directory_iterator it(path, error);
  if (error) return fail(error.message());
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    entries.push_back(it->path());
  }
  // The directory iterator gives no fixed order; sorting by raw bytes makes the offer repeatable,
  // with "Z" before "a".
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  for (const auto& entry : entries) {
    auto walked = walk(entry, name + "/" + display_file_name(entry), files, depth + 1, false);
    if (!walked) return walked;
  }
  if (files.size() > kMaxClipItems) return std::unexpected(too_many());
  return {};
}

// The items of one set, in order, with the count and the digest of each.
Status receive_item(SecureChannel& channel, const ClipItem& item,
                    const std::function<Status(std::span<const uint8_t>)>& store) {
  // `store` gets each chunk before the digest can be known, so on failure the caller must discard
  // what it holds. An empty item is just a FileEnd with the digest of no bytes.
  uint64_t count = 0;
  Sha256 hash;
  for (;;) {
    auto message = recv_message(channel);
    if (!message) return std::unexpected(message.error());
    if (auto* data = std::get_if<channel_message::Data>(&*message)) {
      count += data->bytes.size();
      // Checked ahead of hashing and storing: for an announced size of 10, chunks of 6 and 6 bring
      // the count to 12, and the second is refused with 6 bytes stored.
      if (count > item.size) return fail("o remetente enviou mais dados do que anunciou");
      hash.update(data->bytes);
      if (auto stored = store(data->bytes); !stored) return stored;
      continue;
    }
    const Msg& control = std::get<channel_message::Control>(*message).msg;
    const auto* end = std::get_if<msg::FileEnd>(&control);
    if (!end) return fail(fmt::format("mensagem inesperada: {}", msg_variant_name(control)));
    if (count != item.size) {
      return fail(fmt::format("item incompleto: {} de {} bytes", count, item.size));
    }
    if (hash.hex() != end->sha256) return fail("a verificação de integridade falhou");
    return {};
  }
}

// The components of an offered name, each checked; none when the name is refused.
std::optional<std::vector<std::string>> checked_components(std::string_view name) {
  // "fotos/a.jpg" gives "fotos" and "a.jpg", while "/a", "a//b" and "a/" each yield an empty part
  // and are refused, as is a ".." part.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    // A backslash separates too, although Linux allows it in a name, so that "..\a" is seen to
    // contain a ".." part.
    size_t cut = name.find_first_of("/\\", start);
    std::string_view part = name.substr(start, cut == std::string_view::npos ? cut : cut - start);
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) {
      return std::nullopt;
    }
    parts.push_back(safe_file_name(lossy_utf8(part)));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return parts;
}

Status make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  // Saved at once, because lstat may overwrite errno. An existing folder is accepted since several
  // items can share one; lstat rather than stat refuses a link standing in its place.
  int error = errno;
  struct stat info {};
  if (error == EEXIST && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return std::unexpected(system_error("mkdir", error));
}

}  // namespace

Error error_bad_file_name(const ClipItem& item) {
  return Error(fmt::format("nome de arquivo recusado: {}", item.name));
}

uint64_t clip_limit_bytes() {
  auto text = env_text("TOVRA_CLIPBOARD_MAX_MB");
  if (!text) return kDefaultLimit;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 20) return kDefaultLimit;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultLimit;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests whether value × 10 + digit still fits before computing it, as unsigned overflow would
    // wrap silently to a wrong limit.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return kDefaultLimit;
    value = value * 10 + digit;
  }
  // The quotient is 17,592,186,044,415; one more MiB would already make a product of 2^64. An
  // ordinary "300" gives 314,572,800 bytes.
  if (value > std::numeric_limits<uint64_t>::max() / kMiB) {
    return std::numeric_limits<uint64_t>::max();
  }
  return value * kMiB;
}

Status collect_copied_files(const fs::path& path, const std::string& name,
                            std::vector<ClipFile>& files) {
  return walk(path, name, files, 1, true);
}

Result<ClipSet> build_clip_offer(const ClipContent& content) {
  if (std::holds_alternative<clip::Text>(content)) {
    return fail("texto vai pela sessão, não por aqui");
  }
  if (const auto* image = std::get_if<clip::Image>(&content)) {
    auto png = encode_png(*image);
    if (!png) return std::unexpected(png.error());
    return ClipSet{ClipSetImage{std::move(*png)}};
  }
  const uint64_t limit = clip_limit_bytes();
  std::vector<ClipFile> files;
  for (const auto& path : std::get<clip::Files>(content).paths) {
    std::string name = display_file_name(path);
    // A trailing slash leaves the last component empty, and parent_path then drops just the slash:
    // "/a/fotos/" becomes "/a/fotos", offered as "fotos".
    if (name.empty()) name = display_file_name(path.parent_path());  // "fotos/"
    if (name.empty()) return fail("caminho sem nome");
    if (auto collected = collect_copied_files(path, name, files); !collected) {
      return std::unexpected(collected.error());
    }
  }
  uint64_t total = 0;
  for (const auto& file : files) {
    // The sum stops at the largest value instead of wrapping, since a wrapped total could look
    // small enough to pass the limit.
    total = file.size > std::numeric_limits<uint64_t>::max() - total
                ? std::numeric_limits<uint64_t>::max()
                : total + file.size;
  }
  if (total > limit) {
    return fail(
        fmt::format("os arquivos copiados somam {} MB, acima do limite de {} MB para a área de "
                    "transferência; use `tovra send`",
                    total / kMiB, limit / kMiB));
  }
  if (files.empty()) return fail("nenhum arquivo para enviar");
  return ClipSet{std::move(files)};
}

Status send_clip_set(SecureChannel& channel, const ClipSet& set,
                     const std::function<bool()>& keep_going) {
  set_recv_timeout(channel, 30s);
  msg::ClipOffer offer;
  if (const auto* image = std::get_if<ClipSetImage>(&set)) {
    offer.image = true;
    offer.items.push_back(ClipItem{"imagem.png", image->png.size()});
  } else {
    for (const auto& file : std::get<std::vector<ClipFile>>(set)) {
      offer.items.push_back(ClipItem{file.name, file.size});
    }
  }
  if (auto sent = send_msg(channel, offer); !sent) return sent;
  // Returning in mid-item leaves the receiver waiting for data or FileEnd, so the channel cannot
  // be used for another set after a cancel.
  auto cancelled = [] { return fail("outra coisa foi copiada; envio cancelado"); };
  if (const auto* image = std::get_if<ClipSetImage>(&set)) {
    Sha256 hash;
    std::span<const uint8_t> rest(image->png);
    for (;;) {
      // Asked ahead of the end test, so n chunks mean n + 1 questions and a cancel after the last
      // chunk still holds back FileEnd.
      if (!keep_going()) return cancelled();
      if (rest.empty()) break;
      auto chunk = rest.first(std::min(rest.size(), kTransferChunk));
      rest = rest.subspan(chunk.size());
      hash.update(chunk);
      if (auto sent = send_data(channel, chunk); !sent) return sent;
    }
    if (auto sent = send_msg(channel, msg::FileEnd{hash.hex()}); !sent) return sent;
  } else {
    for (const auto& file : std::get<std::vector<ClipFile>>(set)) {
      // The file is opened now, but its size was announced earlier. If it has grown since, the
      // receiver refuses the excess; if it has shrunk, the receiver reports an incomplete item.
      int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fail(fmt::format("abrindo {}", display_path(file.path)));
      Sha256 hash;
      ReadAhead reader(fd, kTransferChunk);
      for (;;) {
        if (!keep_going()) return cancelled();
        auto chunk = reader.next();
        if (!chunk) return std::unexpected(chunk.error());
        if (chunk->empty()) break;
        hash.update(*chunk);
        if (auto sent = send_data(channel, *chunk); !sent) return sent;
      }
      if (auto sent = send_msg(channel, msg::FileEnd{hash.hex()}); !sent) return sent;
    }
  }
  auto answer = recv_control(channel);
  if (!answer) return std::unexpected(answer.error());
  const auto* ack = std::get_if<msg::FileAck>(&*answer);
  if (!ack) return fail(fmt::format("resposta inesperada: {}", msg_variant_name(*answer)));
  if (!ack->ok) return fail(fmt::format("o destino recusou: {}", ack->detail));
  return {};
}

// Stops at the first failure and leaves folders and partial files behind; receive_clip_set then
// hands the folder to abandon. `limit` bounds decoded pixels alone, so the sum of the file sizes
// must be checked by the caller beforehand.
Result<ClipContent> receive_clip_items(SecureChannel& channel, bool image,
                                       const std::vector<ClipItem>& items,
                                       const fs::path& set_folder, uint64_t limit) {
  if (image) {
    if (items.size() != 1) return fail("uma imagem vem como um item só");
    // Grows as the bytes arrive: the announced size reserves nothing.
    std::vector<uint8_t> bytes;
    auto received = receive_item(channel, items.front(), [&](std::span<const uint8_t> chunk) {
      bytes.insert(bytes.end(), chunk.begin(), chunk.end());
      return Status{};
    });
    if (!received) return std::unexpected(received.error());
    // The bound is on pixels, not on the PNG's own size: at 200 MiB, 8192×6400 just fits with
    // 209,715,200 bytes, and one more row is refused.
    auto decoded = decode_png(bytes, limit, PngInput::rgba_only);
    if (!decoded) return std::unexpected(decoded.error());
    return ClipContent{std::move(*decoded)};
  }
  if (auto made = make_folder(set_folder); !made) return std::unexpected(made.error());
  clip::Files result;
  for (const auto& item : items) {
    auto parts = checked_components(item.name);
    if (!parts) return std::unexpected(error_bad_file_name(item));
    fs::path path = set_folder;
    // mkdir makes one level at a time, so parents come first: "fotos/2024/a.jpg" creates "fotos",
    // then "fotos/2024", and leaves the last part to open.
    for (size_t i = 0; i + 1 < parts->size(); ++i) {
      path /= (*parts)[i];
      if (auto made = make_folder(path); !made) return std::unexpected(made.error());
    }
    path /= parts->back();
    // O_NOFOLLOW makes the open fail if the final name is a link, so the bytes cannot land at its
    // target.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(system_error("open", errno));
    auto received = receive_item(
        channel, item, [&](std::span<const uint8_t> chunk) { return write_all(fd, chunk); });
    // Closed before either result is examined, so that the descriptor is released after a failed
    // item as well. A close can report a delayed write error, so it counts as a failure too.
    int closed = ::close(fd);
    if (!received) return std::unexpected(received.error());
    if (closed != 0) return std::unexpected(system_error("close", errno));
    fs::path entry = set_folder / parts->front();
    // Entries are top-level and unique: "fotos/a.jpg", "fotos/b.jpg" and "n.txt" give "fotos" and
    // "n.txt".
    if (std::find(result.paths.begin(), result.paths.end(), entry) == result.paths.end()) {
      result.paths.push_back(std::move(entry));
    }
  }
  return ClipContent{std::move(result)};
}

Result<ClipContent> receive_clip_set(SecureChannel& channel, SetFolders& folders,
                                     const std::function<bool()>& sharing_on, ClipSetKind kind) {
  set_recv_timeout(channel, 30s);
  auto first = recv_control(channel);
  if (!first) return std::unexpected(first.error());
  const auto* offer = std::get_if<msg::ClipOffer>(&*first);
  if (!offer) return fail(fmt::format("esperava ClipOffer, veio {}", msg_variant_name(*first)));
  // Asked before folders.begin, so a refusal here leaves no folder to abandon.
  if (!sharing_on()) {
    constexpr std::string_view kOff =
        "a área de transferência compartilhada está desligada neste computador";
    (void)send_msg(channel, msg::FileAck{false, std::string(kOff)});
    return fail(std::string(kOff));
  }
  uint64_t total = 0;
  for (const auto& item : offer->items) {
    total = item.size > std::numeric_limits<uint64_t>::max() - total
                ? std::numeric_limits<uint64_t>::max()
                : total + item.size;
  }
  const uint64_t limit = clip_limit_bytes();
  if (offer->items.empty() || offer->items.size() > kMaxClipItems || total > limit) {
    (void)send_msg(channel, msg::FileAck{false, "conjunto acima do limite deste dispositivo"});
    return fail(fmt::format("conjunto {} acima do limite ({} itens, {} MB)",
                            kind == ClipSetKind::drag ? "arrastado" : "copiado",
                            offer->items.size(), total / kMiB));
  }
  // A drag carries files: an item offered as an image is stored as the file it names.
  const bool image = offer->image && kind == ClipSetKind::clipboard;
  std::optional<fs::path> set_folder;
  if (!image) {
    auto begun = folders.begin();
    if (!begun) {
      (void)send_msg(channel, msg::FileAck{false, begun.error().message()});
      return std::unexpected(begun.error());
    }
    set_folder = *begun;
  }
  auto content =
      receive_clip_items(channel, image, offer->items, set_folder.value_or(fs::path()), limit);
  if (!content) {
    if (set_folder) folders.abandon(*set_folder);
    (void)send_msg(channel, msg::FileAck{false, content.error().message()});
    return std::unexpected(content.error());
  }
  // The clipboard now holds this set: the files of older sets (not still arriving) can go. A
  // drag set stays with the sets that still wait for their drop.
  folders.complete(set_folder.value_or(fs::path()));
  // Success is reported once the items are stored and the folder is complete; if the answer cannot
  // be sent, the caller gets an error and no content.
  if (auto sent = send_msg(channel, msg::FileAck{true, ""}); !sent) {
    return std::unexpected(sent.error());
  }
  return content;
}

Result<ClipContent> receive_clipboard_set(SecureChannel& channel, SetFolders& folders,
                                          const std::function<bool()>& sharing_on) {
  return receive_clip_set(channel, folders, sharing_on, ClipSetKind::clipboard);
}

}  // namespace tovra
