// A tree of boxes: rows halved at the median of their widest box entry
// until a leaf holds at most `leaf_rows`, each node keeping the box of its
// rows, searched depth-first, the nearer box first.
//
// Where a row's box entries are few coordinates (vectors of up to eight),
// such a tree beats the pivots of korel_tree.h: its small leaves and
// disjoint boxes leave fewer rows to measure, and a node costs two box
// distances to visit, not a pivot and a queue. It is built once, over the
// live rows of an index, and answers for rows appended since by measuring
// them all (see RowIndex::prepare_searches).
//
// It measures rows with the same distance, offers them to the same result
// sets (search_results.h), and prunes a box with the same Pruning as the
// korel tree's boxes: the answers are the korel tree's to the bit, ties
// included.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "vexel/korel_tree.h"

namespace vexel {

template <typename Distance>
class BoxTree {
 public:
  static constexpr std::size_t leaf_rows = 32;

  // A tree over `rows` (row numbers, each once), measured and boxed by
  // `distance`; `rows_end` is one past the last row the index holds now.
  BoxTree(const Distance& distance, std::vector<std::uint32_t> rows, std::size_t rows_end,
          std::uint64_t generation)
      : rows_(std::move(rows)), box_size_(distance.box_size()), rows_end_(rows_end), generation_(generation) {
    build(distance);
  }

  // Rows from here on were appended after the build: every search
  // measures them all.
  std::size_t rows_end() const { return rows_end_; }
  // The layout generation (RowIndex) of the row numbers it holds.
  std::uint64_t generation() const { return generation_; }

  // Offers to `results` every row, of this tree or appended since
  // (up to `end`), that may be of use to it, skipping removed rows.
  template <typename Host, typename Query, typename Results>
  void search(const Host& host, const Query& query, std::size_t end, Results& results) const {
    if (!nodes_.empty()) visit(host, query, 0, results);
    std::uint32_t tail[leaf_rows];
    for (std::size_t row = rows_end_; row < end;) {
      std::size_t n = 0;
      for (; n < leaf_rows && row < end; ++n, ++row) tail[n] = static_cast<std::uint32_t>(row);
      measure(host, query, tail, n, results);
    }
  }

 private:
  struct Node {
    std::uint32_t begin, end;  // its rows, rows_[begin, end)
    std::uint32_t first_child;  // the second follows it; 0 in a leaf (the root is no child)
  };

  const double* low(std::size_t node) const { return boxes_.data() + node * 2 * box_size_; }
  const double* high(std::size_t node) const { return low(node) + box_size_; }

  // Nodes in breadth-first order, the two children of a node side by side.
  // A split halves its rows at the median of the widest entry of a box
  // that holds them: the root's own box, narrowed at each split above.
  // The boxes kept are each node's own, leaves' first, then unions.
  void build(const Distance& distance) {
    if (rows_.empty()) return;
    std::size_t leaves = 1;
    while (leaves * leaf_rows < rows_.size()) leaves *= 2;
    nodes_.reserve(2 * leaves);
    const std::size_t side = 2 * box_size_;  // numbers a box takes
    std::vector<double> split_boxes(side);
    empty_box(split_boxes.data());
    for (std::uint32_t row : rows_) distance.widen_box(split_boxes.data(), split_boxes.data() + box_size_, row);
    split_boxes.reserve(2 * leaves * side);
    std::vector<double> one(side);
    std::vector<double> keys, median_of;
    std::vector<std::uint32_t> upper;
    keys.reserve(rows_.size());
    median_of.reserve(rows_.size());
    upper.reserve(rows_.size() - rows_.size() / 2);
    nodes_.push_back({0, static_cast<std::uint32_t>(rows_.size()), 0});
    for (std::size_t at = 0; at < nodes_.size(); ++at) {
      const std::uint32_t begin = nodes_[at].begin, end = nodes_[at].end;
      if (end - begin <= leaf_rows) continue;
      const double* box_low = split_boxes.data() + at * side;
      const double* box_high = box_low + box_size_;
      std::size_t widest = 0;
      double widest_spread = -1.0;
      for (std::size_t j = 0; j < box_size_; ++j) {
        const double spread = box_high[j] - box_low[j];  // NaN (infinite ends) never wins
        if (spread > widest_spread) {
          widest = j;
          widest_spread = spread;
        }
      }
      // The entry of each row, read as the low end of a box of that row alone.
      keys.clear();
      for (std::uint32_t i = begin; i < end; ++i) {
        empty_box(one.data());
        distance.widen_box(one.data(), one.data() + box_size_, rows_[i]);
        keys.push_back(one[widest]);
      }
      const std::uint32_t half = (end - begin) / 2, middle = begin + half;
      median_of.assign(keys.begin(), keys.end());
      std::nth_element(median_of.begin(), median_of.begin() + half, median_of.end(), entry_less);
      const double median = median_of[half];
      // Rows below the median, then as many equal to it as the lower half
      // has room for, keep their order, as do the others: the rows of a
      // node stay ascending, and reading them stays a forward sweep.
      std::size_t equal_below = half;
      for (double key : keys) equal_below -= entry_less(key, median);
      std::uint32_t lower = begin;
      upper.clear();
      for (std::uint32_t i = begin; i < end; ++i) {
        const double key = keys[i - begin];
        bool goes_below = entry_less(key, median);
        if (!goes_below && !entry_less(median, key) && equal_below > 0) {
          goes_below = true;
          --equal_below;
        }
        if (goes_below) {
          rows_[lower++] = rows_[i];
        } else {
          upper.push_back(rows_[i]);
        }
      }
      std::copy(upper.begin(), upper.end(), rows_.begin() + middle);
      nodes_[at].first_child = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back({begin, middle, 0});
      nodes_.push_back({middle, end, 0});
      std::copy(box_low, box_low + side, one.begin());
      split_boxes.insert(split_boxes.end(), one.begin(), one.end());
      split_boxes.insert(split_boxes.end(), one.begin(), one.end());
      double* below = split_boxes.data() + split_boxes.size() - 2 * side;
      below[box_size_ + widest] = median;  // the lower half's high end
      below[side + widest] = median;       // the upper half's low end
    }
    boxes_.assign(nodes_.size() * side, 0.0);
    for (std::size_t at = nodes_.size(); at-- > 0;) {
      double* box_low = boxes_.data() + at * side;
      double* box_high = box_low + box_size_;
      const Node& node = nodes_[at];
      if (node.first_child == 0) {
        empty_box(box_low);
        for (std::uint32_t i = node.begin; i < node.end; ++i) distance.widen_box(box_low, box_high, rows_[i]);
        // An entry no row widened (NaN in every row) bounds nothing.
        for (std::size_t j = 0; j < box_size_; ++j) {
          if (box_low[j] > box_high[j]) {
            box_low[j] = -std::numeric_limits<double>::infinity();
            box_high[j] = std::numeric_limits<double>::infinity();
          }
        }
      } else {
        const double* first = boxes_.data() + node.first_child * side;
        const double* second = first + side;
        for (std::size_t j = 0; j < box_size_; ++j) {
          box_low[j] = std::min(first[j], second[j]);
          box_high[j] = std::max(first[box_size_ + j], second[box_size_ + j]);
        }
      }
    }
  }

  // NaN entries last, all alike: a strict weak order whatever the rows.
  static bool entry_less(double a, double b) { return a < b || (b != b && a == a); }

  void empty_box(double* box) const {
    std::fill(box, box + box_size_, std::numeric_limits<double>::infinity());
    std::fill(box + box_size_, box + 2 * box_size_, -std::numeric_limits<double>::infinity());
  }

  template <typename Host, typename Query, typename Results>
  void visit(const Host& host, const Query& query, std::size_t at, Results& results) const {
    const Node& node = nodes_[at];
    if (node.first_child == 0) {
      measure(host, query, rows_.data() + node.begin, node.end - node.begin, results);
      return;
    }
    const Distance& distance = host.distance_function;
    std::size_t near = node.first_child, far = near + 1;
    double near_floor = distance.box_distance(query, low(near), high(near));
    double far_floor = distance.box_distance(query, low(far), high(far));
    if (far_floor < near_floor) {
      std::swap(near, far);
      std::swap(near_floor, far_floor);
    }
    if (!Host::pruning.beyond(near_floor, results.bound())) visit(host, query, near, results);
    if (!Host::pruning.beyond(far_floor, results.bound())) visit(host, query, far, results);
  }

  // Measures the live ones of `n` (at most leaf_rows) rows in one call and
  // offers those the result set's cut keeps. Removed rows go first: the cut
  // counts on every distance it sees being of a live row.
  template <typename Host, typename Query, typename Results>
  static void measure(const Host& host, const Query& query, const std::uint32_t* rows, std::size_t n,
                      Results& results) {
    std::uint32_t live[leaf_rows];
    if (host.has_removed()) {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < n; ++i) {
        live[kept] = rows[i];
        kept += !host.is_removed(rows[i]);
      }
      rows = live;
      n = kept;
    }
    double d[leaf_rows];
    host.distance_function.batch(query, rows, n, d);
    const double beyond = bucket_cut(results, d, n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!(d[i] > beyond)) results.offer(host, rows[i], d[i], query, false);
    }
  }

  std::vector<std::uint32_t> rows_;  // in tree order, each leaf's ascending
  std::vector<Node> nodes_;
  std::vector<double> boxes_;  // per node: box_size_ low ends, then as many high ends
  std::size_t box_size_;
  std::size_t rows_end_;
  std::uint64_t generation_;
};

}  // namespace vexel
