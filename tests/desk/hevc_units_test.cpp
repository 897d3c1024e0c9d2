#include <gtest/gtest.h>

#include "desk/hevc_units.h"

namespace tovra::desk {
namespace {

Bytes annex_b(std::initializer_list<Bytes> units, bool three_byte_codes = false) {
  Bytes out;
  for (const Bytes& unit : units) {
    if (!three_byte_codes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

std::vector<Bytes> copies(const std::vector<ByteView>& views) {
  std::vector<Bytes> out;
  for (ByteView v : views) out.emplace_back(v.begin(), v.end());
  return out;
}

// NAL units by type: the first byte carries the type in bits 1..6.
const Bytes kVps = {0x40, 0x01, 0x0c};
const Bytes kSps = {0x42, 0x01, 0x01};
const Bytes kPps = {0x44, 0x01, 0xc1};
const Bytes kIdr = {0x26, 0x01, 0xaf};        // type 19
const Bytes kSlice = {0x02, 0x01, 0xd0};      // type 1
const Bytes kDelimiter = {0x4c, 0x01, 0x50};  // type 38

TEST(SplitAccessUnit, LengthPrefixedAndAnnexB) {
  const Bytes prefixed = {0, 0, 0, 2, 0x40, 0x01, 0, 0, 0, 1, 0x26};
  const auto units = split_access_unit(prefixed);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(nal_type(units[0]), 32);
  EXPECT_EQ(nal_type(units[1]), 19);

  // A usual Annex-B unit: a length read from its bytes runs past the end.
  const Bytes stream = annex_b({kVps, kSps, kPps, kIdr});
  EXPECT_EQ(copies(split_access_unit(stream)), (std::vector<Bytes>{kVps, kSps, kPps, kIdr}));
  EXPECT_EQ(copies(split_access_unit(annex_b({kVps, kIdr}, true))),
            (std::vector<Bytes>{kVps, kIdr}));
  EXPECT_TRUE(split_access_unit({}).empty());
}

TEST(SplitNalUnits, ZerosAndShortInputs) {
  EXPECT_TRUE(split_nal_units(Bytes{0, 0, 1}).empty());
  EXPECT_TRUE(split_nal_units(Bytes{0, 0, 1, 0, 0, 0, 0}).empty());
  // Trailing zeros before the next start code are not part of the unit; bytes before the first
  // start code belong to none.
  const Bytes stream = {0x55, 0, 0, 1, 0x26, 0x01, 0, 0, 0, 0, 1, 0x02, 0x01, 0};
  EXPECT_EQ(copies(split_nal_units(stream)), (std::vector<Bytes>{{0x26, 0x01}, {0x02, 0x01}}));
}

TEST(WithParameterSets, KeyframesCarryEachSetOnceInFront) {
  ParameterSets sets;
  // The keyframe's own sets come out once, in front; the delimiter is dropped.
  auto key = with_parameter_sets(sets, annex_b({kDelimiter, kVps, kSps, kPps, kIdr}));
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->keyframe);
  EXPECT_EQ(key->data, annex_b({kVps, kSps, kPps, kIdr}));

  // A later keyframe without sets gets the stored ones.
  auto again = with_parameter_sets(sets, annex_b({kIdr}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, annex_b({kVps, kSps, kPps, kIdr}));

  // A plain picture stays as it is, delimiter dropped.
  auto plain = with_parameter_sets(sets, annex_b({kDelimiter, kSlice}));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->keyframe);
  EXPECT_EQ(plain->data, annex_b({kSlice}));
}

TEST(WithParameterSets, MissingSetsAndUnitsWithoutPictures) {
  ParameterSets sets;
  // A keyframe before any SPS is known comes out without it.
  auto partial = with_parameter_sets(sets, annex_b({kVps, kIdr}));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->data, annex_b({kVps, kIdr}));
  EXPECT_FALSE(sets.complete());

  // Parameter sets alone give no unit but are remembered.
  EXPECT_FALSE(with_parameter_sets(sets, annex_b({kSps, kPps})));
  EXPECT_TRUE(sets.complete());
  EXPECT_FALSE(with_parameter_sets(sets, {}));

  // A changed set replaces the stored one; the same bytes change nothing.
  const Bytes other_sps = {0x42, 0x01, 0x02};
  EXPECT_FALSE(remember_parameter_set(sets, kSps));
  EXPECT_TRUE(remember_parameter_set(sets, other_sps));
  EXPECT_EQ(sets.sps, other_sps);
  EXPECT_FALSE(remember_parameter_set(sets, kSlice));
}

TEST(NalTypes, Listed) {
  EXPECT_EQ(nal_types_text(annex_b({kVps, kSps, kPps, kIdr})), "32 33 34 19");
}

}  // namespace
}  // namespace tovra::desk
