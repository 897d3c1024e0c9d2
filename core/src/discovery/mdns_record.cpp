/*
 * Turns what a device announces into names and TXT strings, and turns a resolved instance's TXT
 * strings back into a Found. The name functions build on short_id, so the instance name and the
 * host label start from the same cut of the id. Reading goes through txt_property, which finds the
 * raw value, and text_property, which also checks it with is_utf8. mdns_browse_loop passes each
 * event through found_from_resolved and keeps nothing between events.
 */
#include "discovery/mdns_record.h"

#include <algorithm>
#include <utility>

namespace tovra {

namespace {

// Continuation bytes have the form 10xxxxxx. In "é" (C3 A9), C3 masks to C0 and starts a
// character, while A9 masks to 80 and continues it.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool same_key(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The UTF-8 prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out. If it continues a character, the cut would split that
  // character, so end steps back to where it starts: with limit 250 and a two-byte character at
  // bytes 249 and 250, 249 bytes remain.
  std::size_t end = limit;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

// A text property: empty when present without a value or when its value is not UTF-8.
std::optional<std::string> text_property(std::span<const std::string> txt, std::string_view key) {
  auto property = txt_property(txt, key);
  if (!property) return std::nullopt;
  // Present but unreadable stays distinct from missing: a bare "name" yields an empty name, while
  // no name entry at all yields "?" in found_from_resolved.
  if (!*property || !is_utf8(**property)) return std::string();
  return std::move(**property);
}

}  // namespace

std::string short_id(std::string_view id) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(id[i]))) continue;
    // The cut falls where the ninth character starts, so multi-byte characters stay whole:
    // "abcdefghij" returns at i = 8 with "abcdefgh".
    if (chars == 8) return std::string(id.substr(0, i));
    ++chars;
  }
  return std::string(id);
}

std::string instance_name(std::string_view id, AnnounceMode mode) {
  return short_id(id) + (mode == AnnounceMode::pair ? "-pair" : "-run");
}

bool is_run_instance_of(std::string_view instance, std::string_view id) {
  const std::string own = instance_name(id, AnnounceMode::run);
  if (!instance.starts_with(own)) return false;
  std::string_view rest = instance.substr(own.size());
  // A matching prefix is not enough. After "12345678-run", the rest " #2" is accepted, but "ner"
  // from "12345678-runner" is not.
  return rest.empty() || rest.starts_with(" #");
}

std::string host_label(std::string_view id) { return "tovra-" + short_id(id); }

std::vector<std::string> announcement_txt(const Announcement& announcement) {
  // The key shares the entry's 255 bytes with the value, so "name=" leaves 250 for the name.
  constexpr std::string_view name_key = "name=";
  return {
      "id=" + announcement.id,
      std::string(name_key) +
          std::string(utf8_prefix(announcement.name, kMaxTxtEntry - name_key.size())),
      announcement.mode == AnnounceMode::pair ? "pair=1" : "pair=0",
      "os=" + announcement.os,
  };
}

std::optional<std::optional<std::string>> txt_property(std::span<const std::string> txt,
                                                       std::string_view key) {
  for (const std::string& entry : txt) {
    std::size_t equals = entry.find('=');
    // Without "=", equals is npos and substr takes the whole entry as the key.
    std::string_view entry_key = std::string_view(entry).substr(0, equals);
    // An entry with an empty key is to be ignored (RFC 6763, section 6.4).
    if (entry_key.empty() || !same_key(entry_key, key)) continue;
    if (equals == std::string::npos) return std::optional<std::string>();
    // Only the first "=" separates, so "name=a=b" gives "a=b". "name=" gives an empty string, not
    // the empty inner optional of a bare "name".
    return std::optional<std::string>(entry.substr(equals + 1));
  }
  return std::nullopt;
}

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length;
    char32_t code;
    // The smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to
    // 0, below 0x80.
    char32_t min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, code = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, code = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, code = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input fails here, before the loop reads past it.
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if (!is_continuation(next)) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
      // sign.
      code = (code << 6) | (next & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::optional<Found> found_from_resolved(const ResolvedInstance& resolved,
                                         const std::optional<std::string>& own_id) {
  std::optional<std::string> id = text_property(resolved.txt, "id");
  if (!id) return std::nullopt;
  // This compares the full id, not the short one, so another device with the same first eight
  // characters is still reported.
  if (own_id && *id == *own_id) return std::nullopt;

  Found found;
  found.id = std::move(*id);
  found.name = text_property(resolved.txt, "name").value_or("?");
  for (const Ipv4& addr : resolved.addrs) {
    // Repeated addresses are dropped and the order of first appearance is kept.
    if (std::ranges::find(found.addrs, addr) == found.addrs.end()) found.addrs.push_back(addr);
  }
  if (found.addrs.empty()) return std::nullopt;
  found.port = resolved.port;
  auto pair = txt_property(resolved.txt, "pair");
  // Only the exact value "1" means pairing; a missing entry, a bare "pair" or any other value
  // reads as false.
  found.pairing = pair && *pair && **pair == "1";
  found.os = text_property(resolved.txt, "os");
  return found;
}

void mdns_browse_loop(mpsc::Receiver<ResolvedInstance> events, std::optional<std::string> own_id,
                      mpsc::Sender<Found> found) {
  while (std::optional<ResolvedInstance> event = events.recv()) {
    std::optional<Found> record = found_from_resolved(*event, own_id);
    if (!record) continue;
    // A receiver that is gone drops the record; the loop still drains the engine's events.
    (void)found.send(std::move(*record));
  }
}

}  // namespace tovra
