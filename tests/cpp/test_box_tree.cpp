// The tree of boxes that answers searches of few coordinates: against brute
// force on integer grids full of ties and with infinite coordinates,
// through removals, appends it measures in full, and the rebuild after
// appends it no longer covers.
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vector_answers.h"
#include "vexel/row_index.h"
#include "vexel/vector_space.h"

namespace {

using vexel::VectorMetric;
using vexel_test::expect_brute_force_answers;

std::vector<double> grid_rows(std::size_t n, std::size_t dim, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> level(0, 9);
  std::vector<double> values(n * dim);
  for (double& v : values) v = level(random);
  return values;
}

template <typename Scalar>
struct BoxTreeTest : ::testing::Test {};
using Scalars = ::testing::Types<double, float>;
TYPED_TEST_SUITE(BoxTreeTest, Scalars);

TYPED_TEST(BoxTreeTest, AnswersAsBruteForceThroughRemovalsAppendsAndRebuilds) {
  for (VectorMetric metric : {VectorMetric::euclidean, VectorMetric::manhattan, VectorMetric::chebyshev}) {
    for (std::size_t dim : {1u, 2u, 3u, 8u}) {
      vexel::RowIndex<vexel::VectorSpace<TypeParam>> index(metric, dim);
      std::map<std::int64_t, std::vector<double>> model;
      std::uint32_t seed = static_cast<std::uint32_t>(dim * 10 + static_cast<std::size_t>(metric));
      const auto add = [&](std::vector<double> values) {
        const std::size_t n = values.size() / dim;
        const auto ids = index.add(nullptr, n, [&](auto& space) { space.append(values.data(), n); });
        for (std::size_t i = 0; i < n; ++i) {
          model[ids[i]] = std::vector<double>(values.begin() + i * dim, values.begin() + (i + 1) * dim);
        }
      };
      std::vector<double> first = grid_rows(3000, dim, ++seed);
      first[0] = std::numeric_limits<double>::infinity();  // rows far out, boxes to infinity
      first[dim] = -std::numeric_limits<double>::infinity();
      add(first);
      const std::vector<double> queries = grid_rows(6, dim, ++seed);
      const auto check = [&](const char* stage, bool by_boxes) {
        ASSERT_EQ(index.box_tree_serves(), by_boxes) << stage;
        for (std::size_t q = 0; q < 6; ++q) {
          std::vector<double> query(queries.begin() + q * dim, queries.begin() + (q + 1) * dim);
          if (q == 5) query[0] = 1.5;  // between the levels: more ties
          SCOPED_TRACE(std::string(stage) + ", query " + std::to_string(q) + ", dim " + std::to_string(dim));
          expect_brute_force_answers(index, model, query, metric);
        }
      };
      check("the tree alone", false);
      index.prepare_searches();
      check("boxes", true);
      std::vector<std::int64_t> gone;
      for (const auto& entry : model) {  // nearly half: not enough for the korel tree to rebuild
        if (entry.first % 2 == 0 && entry.first < 2800) gone.push_back(entry.first);
      }
      index.remove_many(gone.data(), gone.size());
      for (std::int64_t id : gone) model.erase(id);
      index.prepare_searches();  // nothing to rebuild: removed rows are skipped
      check("after removals", true);
      add(grid_rows(100, dim, ++seed));
      check("appended, measured in full", true);
      add(grid_rows(300, dim, ++seed));
      check("appended beyond what boxes leave to measure", false);
      index.prepare_searches();
      check("rebuilt", true);
    }
  }
}

// Values spread out geometrically leave the middle of every box with
// almost all rows on one side: those splits go by the median instead.
TEST(BoxTree, AnswersAsBruteForceOverGeometricallySpreadValues) {
  for (VectorMetric metric : {VectorMetric::euclidean, VectorMetric::chebyshev}) {
    vexel::RowIndex<vexel::VectorSpace<double>> index(metric, 1);
    std::map<std::int64_t, std::vector<double>> model;
    std::vector<double> values;
    for (int i = 0; i < 1500; ++i) values.push_back(std::pow(1.4, i % 750) * (i < 750 ? 1.0 : -1.0));
    const auto ids = index.add(nullptr, values.size(), [&](auto& space) { space.append(values.data(), values.size()); });
    for (std::size_t i = 0; i < ids.size(); ++i) model[ids[i]] = {values[i]};
    index.prepare_searches();
    ASSERT_TRUE(index.box_tree_serves());
    for (double q : {0.0, 1.0, -3.5, 1e6, -1e30, 2e100}) {
      SCOPED_TRACE(q);
      expect_brute_force_answers(index, model, {q}, metric);
    }
  }
}

}  // namespace
