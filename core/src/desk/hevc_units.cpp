/*
 * Turns an encoder's output into the Annex-B stream that leaves the host. Both splitters return
 * views into the caller's bytes, which must outlive the list; only ParameterSets holds copies. The
 * rewriting walks the units twice, first to store parameter sets and classify the access unit,
 * then to write it out. The same ParameterSets object has to serve the whole stream, since a
 * keyframe that brings no sets of its own is led by those of earlier units.
 */
#include "desk/hevc_units.h"

#include <algorithm>
#include <string>

namespace tovra::desk {
namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

void append_unit(Bytes& out, ByteView unit) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

Bytes* stored_set(ParameterSets& sets, int type) {
  switch (type) {
    case kNalVps:
      return &sets.vps;
    case kNalSps:
      return &sets.sps;
    case kNalPps:
      return &sets.pps;
    default:
      return nullptr;
  }
}

}  // namespace

int nal_type(ByteView unit) { return unit.empty() ? -1 : (unit[0] >> 1) & 0x3F; }

std::vector<ByteView> split_access_unit(ByteView bytes) {
  std::vector<ByteView> units;
  if (bytes.empty()) return units;
  size_t pos = 0;
  while (bytes.size() - pos > 3) {
    const uint32_t length = (uint32_t{bytes[pos]} << 24) | (uint32_t{bytes[pos + 1]} << 16) |
                            (uint32_t{bytes[pos + 2]} << 8) | uint32_t{bytes[pos + 3]};
    if (length == 0) break;
    const size_t left = bytes.size() - pos - 4;
    if (length > left) break;
    units.push_back(bytes.subspan(pos + 4, length));
    pos += 4 + length;
    if (pos == bytes.size()) return units;
  }
  // Reached when a length is zero or runs past the end, or when one to three bytes are left over;
  // the units gathered so far are dropped. Annex-B input lands here: 00 00 00 01 40 01 0C 01 FF FF
  // reads as a one-byte unit 40, then as length 0x010C01FF with one byte left.
  return split_nal_units(bytes);
}

std::vector<ByteView> split_nal_units(ByteView bytes) {
  std::vector<ByteView> units;
  if (bytes.size() <= 3) return units;
  struct Code {
    size_t begin;
    size_t payload;
  };
  std::vector<Code> codes;
  size_t p = 0;
  while (bytes.size() - p >= 3) {
    if (bytes[p] == 0 && bytes[p + 1] == 0 && bytes[p + 2] == 1) {
      // A zero right before 00 00 01 is part of a four-byte start code, so the previous unit must
      // end ahead of it.
      const size_t begin = (p > 0 && bytes[p - 1] == 0) ? p - 1 : p;
      codes.push_back({begin, p + 3});
      p += 3;
    } else {
      ++p;
    }
  }
  for (size_t i = 0; i < codes.size(); ++i) {
    const size_t start = codes[i].payload;
    size_t end = i + 1 < codes.size() ? codes[i + 1].begin : bytes.size();
    if (end < start) end = start;
    while (end > start && bytes[end - 1] == 0) --end;
    if (end > start) units.push_back(bytes.subspan(start, end - start));
  }
  return units;
}

bool remember_parameter_set(ParameterSets& sets, ByteView unit) {
  Bytes* stored = stored_set(sets, nal_type(unit));
  if (stored == nullptr) return false;
  if (std::ranges::equal(*stored, unit)) return false;
  stored->assign(unit.begin(), unit.end());
  return true;
}

void cache_parameter_sets(ParameterSets& sets, ByteView bytes) {
  for (ByteView unit : split_access_unit(bytes)) remember_parameter_set(sets, unit);
}

std::optional<RewrittenUnit> with_parameter_sets(ParameterSets& sets, ByteView bytes) {
  const std::vector<ByteView> units = split_access_unit(bytes);
  bool picture = false;
  bool keyframe = false;
  for (ByteView unit : units) {
    remember_parameter_set(sets, unit);
    const int type = nal_type(unit);
    // The splitters yield no empty units, so the -1 of nal_type cannot pass for a picture here.
    if (type < 32) picture = true;
    if (type >= 16 && type <= 23) keyframe = true;
  }
  if (!picture) return std::nullopt;
  RewrittenUnit out;
  out.keyframe = keyframe;
  out.data.reserve(bytes.size() + 128);
  if (keyframe) {
    for (const Bytes* set : {&sets.vps, &sets.sps, &sets.pps}) {
      if (!set->empty()) append_unit(out.data, *set);
    }
  }
  for (ByteView unit : units) {
    const int type = nal_type(unit);
    if (type == kNalDelimiter) continue;
    // The stored sets, already updated from this very unit, were written in front; copying these
    // as well would send them twice.
    if (keyframe && (type == kNalVps || type == kNalSps || type == kNalPps)) continue;
    append_unit(out.data, unit);
  }
  return out;
}

std::string nal_types_text(ByteView annex_b) {
  std::string text;
  for (ByteView unit : split_nal_units(annex_b)) {
    if (!text.empty()) text += ' ';
    text += std::to_string(nal_type(unit));
  }
  return text;
}

}  // namespace tovra::desk
