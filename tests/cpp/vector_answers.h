// Checks of a vector index's answers shared by the tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vexel/row_index.h"
#include "vexel/simd.h"
#include "vexel/vector_kernels.h"
#include "vexel/vector_space.h"

namespace vexel_test {

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Index answers against brute force in doubles, ties by id.
template <typename Scalar>
void expect_brute_force_answers(const vexel::RowIndex<vexel::VectorSpace<Scalar>>& index,
                                const std::map<std::int64_t, std::vector<double>>& model,
                                const std::vector<double>& query, vexel::VectorMetric metric) {
  using Rows = vexel::RowIndex<vexel::VectorSpace<Scalar>>;
  const auto exact = vexel::vector_kernel<double>(metric, vexel::simd::Level::portable);
  std::vector<std::pair<double, std::int64_t>> all;
  for (const auto& [id, point] : model) all.emplace_back(exact.one(query.data(), point.data(), point.size()), id);
  std::sort(all.begin(), all.end());
  std::vector<typename Rows::Neighbor> found;
  typename Rows::Neighbors neighbors;
  typename Rows::SearchScratch scratch;
  std::vector<typename Rows::Neighbor> ten;
  for (std::size_t k : {1u, 10u, 57u}) {
    index.nearest(query.data(), k, found, neighbors, scratch);
    ASSERT_EQ(found.size(), std::min(k, all.size()));
    for (std::size_t i = 0; i < found.size(); ++i) {
      ASSERT_TRUE(same_bits(found[i].distance, all[i].first)) << "k " << k << " place " << i;
      ASSERT_EQ(found[i].stored, all[i].second) << "k " << k << " place " << i;
    }
    if (k == 10) ten = found;
  }
  // Bounded from its start by the answer itself: the same answer.
  index.nearest_near(query.data(), 10, ten, found, neighbors, scratch);
  ASSERT_EQ(found.size(), ten.size());
  for (std::size_t i = 0; i < found.size(); ++i) ASSERT_EQ(found[i].stored, ten[i].stored) << "near, place " << i;
  const double radius = all[std::min<std::size_t>(30, all.size() - 1)].first;
  index.within(query.data(), radius, found, neighbors, scratch);
  std::size_t within = 0;
  while (within < all.size() && all[within].first <= radius) ++within;
  ASSERT_EQ(found.size(), within);
  for (std::size_t i = 0; i < within; ++i) ASSERT_EQ(found[i].stored, all[i].second);
}

}  // namespace vexel_test
