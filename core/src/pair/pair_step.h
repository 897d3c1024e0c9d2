// The steps a pairing run reports to the interface, their JSON form for the pages, the run's
// failure texts, and the name shown beside the verification code. Plain values and pure
// functions: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tovra {

namespace pair_step {
// The pairing listener is open on `port` and this device is announced in pairing mode.
struct Searching {
  std::uint16_t port = 0;
  bool operator==(const Searching&) const = default;
};
// A device in pairing mode was reached: its shown name and the verification code ("ddd ddd").
struct Found {
  std::string name;
  std::string code;
  bool operator==(const Found&) const = default;
};
// This side answered yes; waiting for the other device's answer.
struct Waiting {
  std::string name;
  bool operator==(const Waiting&) const = default;
};
// Both sides said yes and the device is remembered.
struct Done {
  std::string name;
  bool operator==(const Done&) const = default;
};
// The run ended without pairing; `reason` is the failure's text.
struct Failed {
  std::string reason;
  bool operator==(const Failed&) const = default;
};
}  // namespace pair_step

// In declaration order; searching, found and waiting are running steps, done and failed final.
using PairStep = std::variant<pair_step::Searching, pair_step::Found, pair_step::Waiting,
                              pair_step::Done, pair_step::Failed>;

// "searching", "found", "waiting", "done", "failed".
std::string_view pair_step_name(const PairStep& step);
bool is_final_step(const PairStep& step);

// Appends the object the pages receive: "step" first, then the variant's members in order:
// {"step":"found","name":"Sala (1a2b3c4d)","code":"419 896"}.
void serialize_pair_step(const PairStep& step, std::string& out);
std::string pair_step_json(const PairStep& step);

// The failure texts of a run.
namespace pair_text {
inline constexpr std::string_view cancelled = "pareamento cancelado";
inline constexpr std::string_view nobody_in_time =
    "nenhum dispositivo em modo de pareamento apareceu a tempo";
inline constexpr std::string_view not_pairing =
    "o outro dispositivo não está em modo de pareamento";
inline constexpr std::string_view refused_here = "pareamento recusado aqui";
inline constexpr std::string_view refused_there = "o outro dispositivo recusou o pareamento";
// Followed by the variant name of the message that came instead of PairConfirm.
inline constexpr std::string_view unexpected_prefix = "resposta inesperada: ";
// The other device did not answer within the answer time-out; the pages tell a time-out apart by
// the words "a tempo".
inline constexpr std::string_view no_answer_in_time = "o outro dispositivo não respondeu a tempo";
// The other device closed the connection before this side's answer went out: it cannot have
// paired, so neither may this side.
inline constexpr std::string_view peer_left = "o outro dispositivo saiu do pareamento";
// The system refused a thread the run needs.
inline constexpr std::string_view no_thread = "não consegui iniciar o pareamento neste computador";
}  // namespace pair_text

// At most this many characters of a peer's own name are shown beside the code.
inline constexpr std::size_t kShownNameChars = 40;

// The name shown beside the code: the peer's Hello name, cut to kShownNameChars characters (an
// ellipsis marks the cut) with control characters and invalid bytes made spaces, followed by the
// short id of the key the handshake proved: "Sala (1a2b3c4d)". Anyone can call itself "Sala"; the
// short id tells a stranger from the familiar device of that name.
std::string pair_shown_name(std::string_view hello_name, std::string_view peer_id);

}  // namespace tovra
