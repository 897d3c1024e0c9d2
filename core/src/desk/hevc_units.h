// HEVC access units as the encoder hands them over (NAL units with 4-byte big-endian lengths, or an
// Annex-B byte stream) and as they leave the host: Annex-B with 4-byte start codes, every keyframe
// led by the latest video, sequence and picture parameter sets so that a viewer can start at it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovra::desk {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr int kNalVps = 32;
inline constexpr int kNalSps = 33;
inline constexpr int kNalPps = 34;
inline constexpr int kNalDelimiter = 38;

// The type of a NAL unit, (first byte >> 1) & 0x3F; -1 for an empty unit.
int nal_type(ByteView unit);

// The NAL units of an access unit in order, as views into `bytes`: length-prefixed when the whole
// input reads as such, else split at its start codes.
std::vector<ByteView> split_access_unit(ByteView bytes);
// The NAL units of an Annex-B stream, without start codes and trailing zero bytes.
std::vector<ByteView> split_nal_units(ByteView bytes);

// The latest VPS, SPS and PPS seen, each empty until one is.
struct ParameterSets {
  Bytes vps;
  Bytes sps;
  Bytes pps;
  bool complete() const { return !vps.empty() && !sps.empty() && !pps.empty(); }
};

// Stores a VPS, SPS or PPS; true when a stored set was replaced by different bytes (or was empty).
bool remember_parameter_set(ParameterSets& sets, ByteView unit);
// Remembers every parameter set of an access unit or a sequence header.
void cache_parameter_sets(ParameterSets& sets, ByteView bytes);

struct RewrittenUnit {
  Bytes data;
  bool keyframe = false;
};

// The access unit as Annex-B with 4-byte start codes, delimiters dropped, a keyframe (a NAL type
// 16 to 23) led by the stored parameter sets in place of its own; none when the unit carries no
// picture data (its parameter sets are still remembered).
std::optional<RewrittenUnit> with_parameter_sets(ParameterSets& sets, ByteView bytes);

// The NAL unit types of an Annex-B stream, separated by single spaces ("32 33 34 19").
std::string nal_types_text(ByteView annex_b);

}  // namespace tovra::desk
