// The control messages of every peer connection: one struct per variant, in declaration order,
// and the variant `Msg` that holds any of them. A message travels as one compact JSON object whose
// member "t" names the variant, followed by its members in declaration order. Plain values, safe to
// copy between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "kit/error.h"
#include "wire/wire_types.h"

namespace tovra::msg {

// The first alternative of Msg, so a default-constructed Msg holds a Hello; moving it within the
// variant would change that. It shows the pattern of the structs below: type_name is the wire tag,
// and fields() ties wire names to member pointers without needing an object. Entries follow
// declaration order, and a member left out of fields() would have no wire name yet would still
// count in operator==.
struct Hello {
  std::string name;
  Role role = Role::Daemon;
  static constexpr std::string_view type_name = "Hello";
  static constexpr auto fields() {
    // The quoted text is what peers see. Renaming the C++ member leaves the wire format alone as
    // long as this string stays the same.
    return std::tuple{field("name", &Hello::name), field("role", &Hello::role)};
  }
  bool operator==(const Hello&) const = default;
};

// With no members its text is just {"t":"Ping"}, and any two Pings compare equal.
struct Ping {
  static constexpr std::string_view type_name = "Ping";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Ping&) const = default;
};

struct Clipboard {
  // A JSON string is one value however long it is, so MAX_MSG_VALUES puts no limit on the length
  // of this text.
  std::string text;
  static constexpr std::string_view type_name = "Clipboard";
  static constexpr auto fields() { return std::tuple{field("text", &Clipboard::text)}; }
  bool operator==(const Clipboard&) const = default;
};

struct FileStart {
  std::string name;
  // The full 64 bits are kept in this struct, but a peer that reads JSON numbers as doubles is
  // exact only up to 2^53: 9007199254740993 would arrive there as 9007199254740992.
  uint64_t size = 0;
  static constexpr std::string_view type_name = "FileStart";
  static constexpr auto fields() {
    return std::tuple{field("name", &FileStart::name), field("size", &FileStart::size)};
  }
  bool operator==(const FileStart&) const = default;
};

struct FileEnd {
  // Plain text, so the type fixes neither length nor letter case. operator== compares bytes: "ab"
  // and "AB" are different digests to it.
  std::string sha256;
  static constexpr std::string_view type_name = "FileEnd";
  static constexpr auto fields() { return std::tuple{field("sha256", &FileEnd::sha256)}; }
  bool operator==(const FileEnd&) const = default;
};

struct FileAck {
  // Starts false, so a FileAck fresh from match_msg_tag does not report success before its members
  // are filled in. `detail` is independent of it: the type allows text with either outcome.
  bool ok = false;
  std::string detail;
  static constexpr std::string_view type_name = "FileAck";
  static constexpr auto fields() {
    return std::tuple{field("ok", &FileAck::ok), field("detail", &FileAck::detail)};
  }
  bool operator==(const FileAck&) const = default;
};

struct PairConfirm {
  bool ok = false;
  static constexpr std::string_view type_name = "PairConfirm";
  static constexpr auto fields() { return std::tuple{field("ok", &PairConfirm::ok)}; }
  bool operator==(const PairConfirm&) const = default;
};

// The two lists are separate members, and nothing here ties the length of `numbers` to that of
// `monitors`; code that walks them side by side has to check both sizes.
struct Screen {
  double w = 0;
  double h = 0;
  std::vector<Rect> monitors;
  std::vector<uint32_t> numbers;
  static constexpr std::string_view type_name = "Screen";
  static constexpr auto fields() {
    // Both lists may be absent and then stay empty, but only `numbers` is also left out when
    // empty. A Screen with two empty lists therefore still has a `monitors` member in its text and
    // no `numbers`. Omit::when_empty needs Absent::defaulted beside it, or a peer could not read
    // back what this side wrote.
    return std::tuple{field("w", &Screen::w), field("h", &Screen::h),
                      field("monitors", &Screen::monitors, Absent::defaulted),
                      field("numbers", &Screen::numbers, Absent::defaulted, Omit::when_empty)};
  }
  // Doubles are compared exactly: 0.1 + 0.2 does not equal 0.3, and a Screen holding a NaN is not
  // even equal to itself.
  bool operator==(const Screen&) const = default;
};

struct Input {
  // The nested value that can make serialize_msg fail, so code sending an Input has to look at the
  // returned Status instead of assuming that text was appended.
  InputEvent event;
  static constexpr std::string_view type_name = "Input";
  static constexpr auto fields() { return std::tuple{field("event", &Input::event)}; }
  bool operator==(const Input&) const = default;
};

struct ProbeHello {
  std::string token;
  uint16_t udp_port = 0;
  LinkInfo link;
  static constexpr std::string_view type_name = "ProbeHello";
  static constexpr auto fields() {
    // Absent::required and Omit::never are spelled out only to reach the last argument,
    // Shown::redacted, which keeps the token out of msg_debug_text. It changes the debug text
    // alone: the token still travels in full.
    return std::tuple{
        field("token", &ProbeHello::token, Absent::required, Omit::never, Shown::redacted),
        field("udp_port", &ProbeHello::udp_port), field("link", &ProbeHello::link)};
  }
  bool operator==(const ProbeHello&) const = default;
};

// Mirrors ProbeHello without the token, so it has nothing to redact.
struct ProbeReady {
  uint16_t udp_port = 0;
  LinkInfo link;
  static constexpr std::string_view type_name = "ProbeReady";
  static constexpr auto fields() {
    return std::tuple{field("udp_port", &ProbeReady::udp_port), field("link", &ProbeReady::link)};
  }
  bool operator==(const ProbeReady&) const = default;
};

// As an example, id 7, kbps 50000, ms 200 and from_initiator true travel as
// {"t":"ProbeTrain","id":7,"kbps":50000,"ms":200,"from_initiator":true}. ProbeGo, ProbeSent and
// ProbeStats carry an `id` of the same type, which is the one member they have in common with this
// struct for matching them up; the types do not enforce a match.
struct ProbeTrain {
  uint32_t id = 0;
  uint32_t kbps = 0;
  uint32_t ms = 0;
  bool from_initiator = false;
  static constexpr std::string_view type_name = "ProbeTrain";
  static constexpr auto fields() {
    return std::tuple{field("id", &ProbeTrain::id), field("kbps", &ProbeTrain::kbps),
                      field("ms", &ProbeTrain::ms),
                      field("from_initiator", &ProbeTrain::from_initiator)};
  }
  bool operator==(const ProbeTrain&) const = default;
};

struct ProbeGo {
  uint32_t id = 0;
  static constexpr std::string_view type_name = "ProbeGo";
  static constexpr auto fields() { return std::tuple{field("id", &ProbeGo::id)}; }
  bool operator==(const ProbeGo&) const = default;
};

struct ProbeSent {
  uint32_t id = 0;
  uint32_t sent = 0;
  static constexpr std::string_view type_name = "ProbeSent";
  static constexpr auto fields() {
    return std::tuple{field("id", &ProbeSent::id), field("sent", &ProbeSent::sent)};
  }
  bool operator==(const ProbeSent&) const = default;
};

struct ProbeStats {
  uint32_t id = 0;
  // Nested as one member, so it needs its own operator==; without one, the defaulted comparison of
  // ProbeStats would be deleted.
  TrainStats stats;
  static constexpr std::string_view type_name = "ProbeStats";
  static constexpr auto fields() {
    return std::tuple{field("id", &ProbeStats::id), field("stats", &ProbeStats::stats)};
  }
  bool operator==(const ProbeStats&) const = default;
};

struct ProbeBye {
  static constexpr std::string_view type_name = "ProbeBye";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const ProbeBye&) const = default;
};

// Five of the six members have no default on the wire side named here; `fullscreen` is the
// exception, and a text without it reads as false.
struct StreamHello {
  std::string key;
  uint16_t udp_port = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  bool fullscreen = false;
  static constexpr std::string_view type_name = "StreamHello";
  static constexpr auto fields() {
    // The first entry is redacted like the ProbeHello token. A new member that some peers do not
    // send needs Absent::defaulted, as `fullscreen` has, and an initialiser that is a sensible
    // reading of its absence.
    return std::tuple{
        field("key", &StreamHello::key, Absent::required, Omit::never, Shown::redacted),
        field("udp_port", &StreamHello::udp_port),
        field("width", &StreamHello::width),
        field("height", &StreamHello::height),
        field("fps", &StreamHello::fps),
        field("fullscreen", &StreamHello::fullscreen, Absent::defaulted)};
  }
  bool operator==(const StreamHello&) const = default;
};

struct StreamReady {
  uint16_t udp_port = 0;
  static constexpr std::string_view type_name = "StreamReady";
  static constexpr auto fields() { return std::tuple{field("udp_port", &StreamReady::udp_port)}; }
  bool operator==(const StreamReady&) const = default;
};

struct StreamBye {
  static constexpr std::string_view type_name = "StreamBye";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const StreamBye&) const = default;
};

struct ClipOffer {
  bool image = false;
  // At about three values per item, the MAX_MSG_VALUES cap of 65536 leaves room for roughly 21,800
  // items. A longer list could be built and held here, but deserialize_msg would refuse its text
  // with "too many values".
  std::vector<ClipItem> items;
  static constexpr std::string_view type_name = "ClipOffer";
  static constexpr auto fields() {
    return std::tuple{field("image", &ClipOffer::image), field("items", &ClipOffer::items)};
  }
  bool operator==(const ClipOffer&) const = default;
};

struct Arrange {
  Edge side = Edge::left;
  double offset = 0;
  // Optional because none and 0 mean different things on the wire: an `x` of 0 is written, an
  // empty one is left out. The two optionals are independent, so one can be set without the other.
  std::optional<double> x;
  std::optional<double> y;
  // Absent reads as 0, so a receiver cannot tell a sender that left `at` out from one that sent 0.
  uint64_t at = 0;
  static constexpr std::string_view type_name = "Arrange";
  static constexpr auto fields() {
    // The when_none policy on `x` and `y` is paired with Absent::defaulted for the same reason as
    // in Screen: the omitted member must be readable as none.
    return std::tuple{field("side", &Arrange::side), field("offset", &Arrange::offset),
                      field("x", &Arrange::x, Absent::defaulted, Omit::when_none),
                      field("y", &Arrange::y, Absent::defaulted, Omit::when_none),
                      field("at", &Arrange::at, Absent::defaulted)};
  }
  bool operator==(const Arrange&) const = default;
};

struct DragStart {
  std::vector<ClipItem> items;
  static constexpr std::string_view type_name = "DragStart";
  static constexpr auto fields() { return std::tuple{field("items", &DragStart::items)}; }
  bool operator==(const DragStart&) const = default;
};

// Carries neither items nor an identifier, so the receiver has to know from its own state which
// drag is meant. DragCancel and DragAsk are just as bare.
struct DragDrop {
  static constexpr std::string_view type_name = "DragDrop";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const DragDrop&) const = default;
};

struct DragCancel {
  static constexpr std::string_view type_name = "DragCancel";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const DragCancel&) const = default;
};

struct DragPlaced {
  // A bare count: it cannot say which of the DragStart items were involved.
  uint32_t count = 0;
  static constexpr std::string_view type_name = "DragPlaced";
  static constexpr auto fields() { return std::tuple{field("count", &DragPlaced::count)}; }
  bool operator==(const DragPlaced&) const = default;
};

struct DragAsk {
  static constexpr std::string_view type_name = "DragAsk";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const DragAsk&) const = default;
};

struct MirrorOffer {
  std::optional<std::string> target;
  static constexpr std::string_view type_name = "MirrorOffer";
  static constexpr auto fields() {
    // An absent `target` reads as none. Unlike `x` and `y` in Arrange it is not given
    // Omit::when_none, so that policy does not drop an empty target from the text.
    return std::tuple{field("target", &MirrorOffer::target, Absent::defaulted)};
  }
  bool operator==(const MirrorOffer&) const = default;
};

struct MirrorAsk {
  static constexpr std::string_view type_name = "MirrorAsk";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const MirrorAsk&) const = default;
};

struct MirrorStop {
  static constexpr std::string_view type_name = "MirrorStop";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const MirrorStop&) const = default;
};

// `control` and `rotation` may be missing and then read as false and 0, while the size and the
// codec have no such allowance.
struct MirrorHello {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string codec;
  bool control = false;
  uint32_t rotation = 0;
  static constexpr std::string_view type_name = "MirrorHello";
  static constexpr auto fields() {
    return std::tuple{field("width", &MirrorHello::width), field("height", &MirrorHello::height),
                      field("codec", &MirrorHello::codec),
                      field("control", &MirrorHello::control, Absent::defaulted),
                      field("rotation", &MirrorHello::rotation, Absent::defaulted)};
  }
  bool operator==(const MirrorHello&) const = default;
};

struct MirrorReady {
  static constexpr std::string_view type_name = "MirrorReady";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const MirrorReady&) const = default;
};

// Repeats the members of MirrorHello except `codec`, so it cannot announce a different codec.
struct MirrorSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool control = false;
  uint32_t rotation = 0;
  static constexpr std::string_view type_name = "MirrorSize";
  static constexpr auto fields() {
    // A missing member falls back to its initialiser, not to the value from an earlier message.
    // After a MirrorHello with control true and rotation 90, a MirrorSize that gives only width
    // and height reads as control false and rotation 0, so a sender must repeat both to keep them.
    return std::tuple{field("width", &MirrorSize::width), field("height", &MirrorSize::height),
                      field("control", &MirrorSize::control, Absent::defaulted),
                      field("rotation", &MirrorSize::rotation, Absent::defaulted)};
  }
  bool operator==(const MirrorSize&) const = default;
};

struct MirrorTouch {
  // Text, not an enum: the type accepts any string, and telling known actions from unknown ones is
  // left to the code that handles the message.
  std::string action;
  double x = 0;
  double y = 0;
  static constexpr std::string_view type_name = "MirrorTouch";
  static constexpr auto fields() {
    return std::tuple{field("action", &MirrorTouch::action), field("x", &MirrorTouch::x),
                      field("y", &MirrorTouch::y)};
  }
  bool operator==(const MirrorTouch&) const = default;
};

// All four members are signed doubles, so negative values are representable; nothing here sets a
// range or a unit.
struct MirrorScroll {
  double x = 0;
  double y = 0;
  double dx = 0;
  double dy = 0;
  static constexpr std::string_view type_name = "MirrorScroll";
  static constexpr auto fields() {
    return std::tuple{field("x", &MirrorScroll::x), field("y", &MirrorScroll::y),
                      field("dx", &MirrorScroll::dx), field("dy", &MirrorScroll::dy)};
  }
  bool operator==(const MirrorScroll&) const = default;
};

struct MirrorKey {
  // Shares its wire name with the `key` of StreamHello, AudioListen and DeskOpen, but has no
  // Shown::redacted, so msg_debug_text shows it in full.
  std::string key;
  static constexpr std::string_view type_name = "MirrorKey";
  static constexpr auto fields() { return std::tuple{field("key", &MirrorKey::key)}; }
  bool operator==(const MirrorKey&) const = default;
};

struct MirrorText {
  std::string text;
  static constexpr std::string_view type_name = "MirrorText";
  static constexpr auto fields() { return std::tuple{field("text", &MirrorText::text)}; }
  bool operator==(const MirrorText&) const = default;
};

struct MirrorKeyframe {
  static constexpr std::string_view type_name = "MirrorKeyframe";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const MirrorKeyframe&) const = default;
};

struct MirrorBye {
  // MirrorBye, AudioBye and DeskBye carry this text; StreamBye and ProbeBye have no member for it.
  std::string reason;
  static constexpr std::string_view type_name = "MirrorBye";
  static constexpr auto fields() { return std::tuple{field("reason", &MirrorBye::reason)}; }
  bool operator==(const MirrorBye&) const = default;
};

struct PhoneScreens {
  // A std::map holds one entry per key and iterates in key order, so inserting "b" before "a"
  // still gives a, b. Two PhoneScreens with the same entries are equal whatever the order of
  // insertion.
  std::map<std::string, PhoneScreen> screens;
  static constexpr std::string_view type_name = "PhoneScreens";
  static constexpr auto fields() { return std::tuple{field("screens", &PhoneScreens::screens)}; }
  bool operator==(const PhoneScreens&) const = default;
};

struct AudioListen {
  std::string key;
  uint16_t udp_port = 0;
  bool mute = false;
  static constexpr std::string_view type_name = "AudioListen";
  static constexpr auto fields() {
    // The key is redacted as in StreamHello. `mute` is not marked Absent::defaulted, so unlike
    // `fullscreen` there it is not declared as a member that may be missing.
    return std::tuple{
        field("key", &AudioListen::key, Absent::required, Omit::never, Shown::redacted),
        field("udp_port", &AudioListen::udp_port), field("mute", &AudioListen::mute)};
  }
  bool operator==(const AudioListen&) const = default;
};

// The numbers start at 0, and the type does not stop a peer from sending 0, so code that divides
// by `rate` or `frame_ms` has to rule it out first.
struct AudioStart {
  uint16_t udp_port = 0;
  uint32_t rate = 0;
  // Holds 0 to 255. uint8_t is a character type to iostreams, so convert it to int before
  // streaming it, or 2 comes out as a control character.
  uint8_t channels = 0;
  uint32_t frame_ms = 0;
  uint32_t kbps = 0;
  static constexpr std::string_view type_name = "AudioStart";
  static constexpr auto fields() {
    return std::tuple{field("udp_port", &AudioStart::udp_port), field("rate", &AudioStart::rate),
                      field("channels", &AudioStart::channels),
                      field("frame_ms", &AudioStart::frame_ms), field("kbps", &AudioStart::kbps)};
  }
  bool operator==(const AudioStart&) const = default;
};

struct AudioBye {
  std::string reason;
  static constexpr std::string_view type_name = "AudioBye";
  static constexpr auto fields() { return std::tuple{field("reason", &AudioBye::reason)}; }
  bool operator==(const AudioBye&) const = default;
};

// Its tag is a prefix of "AudioCallback", which is a message of its own. Tags must be compared
// whole, as match_msg_tag does; a prefix test would confuse the two.
struct AudioCall {
  static constexpr std::string_view type_name = "AudioCall";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const AudioCall&) const = default;
};

struct AudioCallback {
  static constexpr std::string_view type_name = "AudioCallback";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const AudioCallback&) const = default;
};

struct AudioTake {
  // May be absent and then reads as 0, so 0 also stands for "not given".
  uint64_t since = 0;
  static constexpr std::string_view type_name = "AudioTake";
  static constexpr auto fields() {
    return std::tuple{field("since", &AudioTake::since, Absent::defaulted)};
  }
  bool operator==(const AudioTake&) const = default;
};

// Both members are unsigned, so subtracting the larger from the smaller wraps: 5 - 7 gives 2^64 -
// 2, not -2. Order them or convert to a signed type first.
struct DeskTime {
  uint64_t t0 = 0;
  uint64_t t1 = 0;
  static constexpr std::string_view type_name = "DeskTime";
  static constexpr auto fields() {
    return std::tuple{field("t0", &DeskTime::t0), field("t1", &DeskTime::t1)};
  }
  bool operator==(const DeskTime&) const = default;
};

struct DeskOpen {
  uint32_t monitor = 0;
  std::string key;
  uint16_t udp_port = 0;
  uint32_t max_kbps = 0;
  uint32_t fps = 0;
  // This initialiser and the one of `os` are part of the protocol: they are what a DeskOpen
  // without those members means. Changing them here changes how such messages are read.
  std::vector<std::string> codecs{"hevc"};
  std::string os = "macos";
  // One optional around the pair, so both numbers are present or neither is.
  std::optional<std::pair<uint32_t, uint32_t>> view;
  static constexpr std::string_view type_name = "DeskOpen";
  static constexpr auto fields() {
    // `codecs`, `os` and `view` may be missing; the key is redacted in debug text. `view` has no
    // Omit::when_none, as with `target` in MirrorOffer.
    return std::tuple{field("monitor", &DeskOpen::monitor),
                      field("key", &DeskOpen::key, Absent::required, Omit::never, Shown::redacted),
                      field("udp_port", &DeskOpen::udp_port),
                      field("max_kbps", &DeskOpen::max_kbps),
                      field("fps", &DeskOpen::fps),
                      field("codecs", &DeskOpen::codecs, Absent::defaulted),
                      field("os", &DeskOpen::os, Absent::defaulted),
                      field("view", &DeskOpen::view, Absent::defaulted)};
  }
  bool operator==(const DeskOpen&) const = default;
};

struct DeskReady {
  uint16_t udp_port = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  Rect area;
  // A number here and in DeskSource, whereas the `monitors` of Screen is a list of Rect under the
  // same wire name.
  uint32_t monitors = 0;
  std::string name;
  // A reply without this member means "hevc", the same fallback as `codecs` in DeskOpen; keep the
  // two in step.
  std::string codec = "hevc";
  static constexpr std::string_view type_name = "DeskReady";
  static constexpr auto fields() {
    return std::tuple{field("udp_port", &DeskReady::udp_port),
                      field("width", &DeskReady::width),
                      field("height", &DeskReady::height),
                      field("area", &DeskReady::area),
                      field("monitors", &DeskReady::monitors),
                      field("name", &DeskReady::name),
                      field("codec", &DeskReady::codec, Absent::defaulted)};
  }
  bool operator==(const DeskReady&) const = default;
};

struct SuperHost {
  bool on = false;
  static constexpr std::string_view type_name = "SuperHost";
  static constexpr auto fields() { return std::tuple{field("on", &SuperHost::on)}; }
  bool operator==(const SuperHost&) const = default;
};

struct DeskSource {
  uint32_t monitors = 0;
  // Named "port" on the wire, not "udp_port" as elsewhere. Absent reads as 0, so 0 has to be
  // handled as "no port given".
  uint16_t port = 0;
  static constexpr std::string_view type_name = "DeskSource";
  static constexpr auto fields() {
    return std::tuple{field("monitors", &DeskSource::monitors),
                      field("port", &DeskSource::port, Absent::defaulted)};
  }
  bool operator==(const DeskSource&) const = default;
};

struct DeskBye {
  std::string reason;
  static constexpr std::string_view type_name = "DeskBye";
  static constexpr auto fields() { return std::tuple{field("reason", &DeskBye::reason)}; }
  bool operator==(const DeskBye&) const = default;
};

// The fallback of match_msg_tag. It keeps neither the tag that was received nor its members, so
// debug text shows only "Unknown" and writing it out again would not restore the original message.
// Handlers should expect it as an ordinary alternative of Msg.
struct Unknown {
  static constexpr std::string_view type_name = "Unknown";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Unknown&) const = default;
};

}  // namespace tovra::msg

namespace tovra {

using Msg =
    std::variant<msg::Hello, msg::Ping, msg::Clipboard, msg::FileStart, msg::FileEnd, msg::FileAck,
                 msg::PairConfirm, msg::Screen, msg::Input, msg::ProbeHello, msg::ProbeReady,
                 msg::ProbeTrain, msg::ProbeGo, msg::ProbeSent, msg::ProbeStats, msg::ProbeBye,
                 msg::StreamHello, msg::StreamReady, msg::StreamBye, msg::ClipOffer, msg::Arrange,
                 msg::DragStart, msg::DragDrop, msg::DragCancel, msg::DragPlaced, msg::DragAsk,
                 msg::MirrorOffer, msg::MirrorAsk, msg::MirrorStop, msg::MirrorHello,
                 msg::MirrorReady, msg::MirrorSize, msg::MirrorTouch, msg::MirrorScroll,
                 msg::MirrorKey, msg::MirrorText, msg::MirrorKeyframe, msg::MirrorBye,
                 msg::PhoneScreens, msg::AudioListen, msg::AudioStart, msg::AudioBye,
                 msg::AudioCall, msg::AudioCallback, msg::AudioTake, msg::DeskTime, msg::DeskOpen,
                 msg::DeskReady, msg::SuperHost, msg::DeskSource, msg::DeskBye, msg::Unknown>;

// Appends the compact JSON text of `message` to `out`. Fails only when a nested value refuses to be
// written (a local-only input event); `out` is then left as it was.
[[nodiscard]] Status serialize_msg(const Msg& message, std::string& out);

// The most JSON values one control message may hold. The largest message peers send, a ClipOffer
// of 2000 items, holds about 6000; a text of more tiny values (an 8 MiB `[0,0,...]` holds four
// million) would make a tree many times its size, so reading stops at this count instead.
inline constexpr size_t MAX_MSG_VALUES = 65536;

// Reads the text of one whole Control message. The error is the reader's text, with " at line L
// column C" where the fault was found while parsing; a text of more than MAX_MSG_VALUES values
// fails with "too many values".
[[nodiscard]] Result<Msg> deserialize_msg(std::string_view text);

// The variant whose tag equals `tag` byte for byte, default-constructed; msg::Unknown for any other
// text.
Msg match_msg_tag(std::string_view tag);

// The tag of the message's variant: "Hello".
std::string_view msg_variant_name(const Msg& message);

// The tag, then the members as `name: value` pairs: Hello { name: "sala", role: Daemon }. Secret
// members (session keys and measurement tokens) show as "***".
std::string msg_debug_text(const Msg& message);

}  // namespace tovra
