// One file sent to a paired computer over a Transfer connection of its own: FileStart {name,
// size}, the bytes as Data messages of at most 60,000 bytes, FileEnd {sha256}, and one FileAck
// back. The receiver writes the file under a hidden temporary name in the received-files folder
// and gives it its cleaned, free name only when every announced byte arrived with the right
// digest, so that a file cut short never looks whole. Neither side holds the file.
#pragma once

#include <filesystem>
#include <string>

#include "kit/error.h"
#include "wire/channel.h"

namespace tovra {

// The sender's read size: each read goes out as one Data message.
inline constexpr size_t kTransferChunk = 60000;
// How many chunks the reading side keeps ready ahead of the channel, and the receiving side keeps
// waiting behind it for the disk: the memory one transfer holds at each end, beside the channel's.
inline constexpr size_t kTransferDepth = 16;

// Sends `path`; nothing on delivery, else the failure ("o destino recusou o arquivo: {}", ...).
[[nodiscard]] Status send_file_to_peer(SecureChannel& channel, const std::filesystem::path& path,
                                       const std::string& peer_name);

// Receives one file into `folder` (made with its parents); the saved path, which the success
// answer also carries. The file's bytes are on the disk before it takes its name. When that answer
// cannot be sent, the failed send is the result and the file stays where it is.
[[nodiscard]] Result<std::filesystem::path> receive_file(SecureChannel& channel,
                                                         const std::string& peer_name,
                                                         const std::filesystem::path& folder);
// The same into downloads_dir().
[[nodiscard]] Result<std::filesystem::path> receive_file(SecureChannel& channel,
                                                         const std::string& peer_name);

// Removes from `folder` the files that receptions cut short left behind (a process killed while
// receiving): regular files of this user whose name is exactly a hidden partial name
// (partial_file_owner) of a process that no longer runs. How many went.
size_t remove_unfinished_receives(const std::filesystem::path& folder);

// The one name a received file gets from the announced one: the last component, "/" and "\"
// both separating, a trailing separator ignored and a leading drive dropped; "arquivo" when there
// is none; cleaned by safe_file_name. Fails with "nome de arquivo recusado: {}" for a name that
// holds a colon or a NUL.
[[nodiscard]] Result<std::string> received_file_name(std::string_view announced);

}  // namespace tovra
