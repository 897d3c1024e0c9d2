// One file sent to a paired computer over a Transfer connection of its own: FileStart {name,
// size}, the bytes as Data messages of at most 60,000 bytes, FileEnd {sha256}, and one FileAck
// back. The receiver keeps the file in the received-files folder under a cleaned, free name, and
// only when every announced byte arrived with the right digest. Neither side holds the file.
#pragma once

#include <filesystem>
#include <string>

#include "kit/error.h"
#include "wire/channel.h"

namespace tovra {

// The sender's read size: each read goes out as one Data message.
inline constexpr size_t kTransferChunk = 60000;

// Sends `path`; nothing on delivery, else the failure ("o destino recusou o arquivo: {}", ...).
[[nodiscard]] Status send_file_to_peer(SecureChannel& channel, const std::filesystem::path& path,
                                       const std::string& peer_name);

// Receives one file into `folder` (made with its parents); the saved path. A file that arrived
// whole counts as received even when the final answer cannot be sent (that is logged).
[[nodiscard]] Result<std::filesystem::path> receive_file(SecureChannel& channel,
                                                         const std::string& peer_name,
                                                         const std::filesystem::path& folder);
// The same into downloads_dir().
[[nodiscard]] Result<std::filesystem::path> receive_file(SecureChannel& channel,
                                                         const std::string& peer_name);

// The one name a received file gets from the announced one: the last component, "/" and "\"
// both separating, a trailing separator ignored and a leading drive dropped; "arquivo" when there
// is none; cleaned by safe_file_name. Fails with "nome de arquivo recusado: {}" for a name that
// holds a colon or a NUL.
[[nodiscard]] Result<std::string> received_file_name(std::string_view announced);

}  // namespace tovra
