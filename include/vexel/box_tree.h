// A tree of boxes: rows split across the middle of the widest side of their
// box until a leaf holds at most `leaf_rows`, each node keeping the box of
// its rows, searched depth-first, the nearer box first.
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
#include "vexel/parallel.h"

namespace vexel {

template <typename Distance>
class BoxTree {
 public:
  static constexpr std::size_t leaf_rows = 32;

  // A tree over `rows` (row numbers, each once, ascending), measured and
  // boxed by `distance`; `rows_end` is one past the last row the index
  // holds now; `workers` threads build it.
  BoxTree(const Distance& distance, std::vector<std::uint32_t> rows, std::size_t rows_end,
          std::uint64_t generation, std::size_t workers)
      : rows_(std::move(rows)), box_size_(distance.box_size()), rows_end_(rows_end), generation_(generation) {
    build(distance, workers);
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

  // Nodes in breadth-first order, the two children of a node side by side,
  // one level at a time, the nodes of a level split on `workers` threads.
  // A split cuts its rows across the middle of the widest side of a box
  // that holds them (the root's own box, narrowed at each split above), or
  // at their median where the middle leaves fewer than a quarter on one
  // side: the tree stays shallow whatever the rows.
  // The rows' entries are read once into one array that moves with them,
  // so that splits read memory in order. The boxes kept are each node's
  // own, leaves' first, then unions.
  void build(const Distance& distance, std::size_t workers) {
    const std::size_t n = rows_.size(), b = box_size_, side = 2 * b;
    if (n == 0) return;
    // Each row's entries: the low ends of a box of that row alone.
    std::vector<double> entries(n * b);
    run_parallel(
        n, workers, 4096,
        [&](std::size_t begin, std::size_t end, std::size_t) {
          std::vector<double> one(side);
          for (std::size_t i = begin; i < end; ++i) {
            empty_box(one.data());
            distance.widen_box(one.data(), one.data() + b, rows_[i]);
            for (std::size_t j = 0; j < b; ++j) entries[i * b + j] = one[j];
          }
        },
        [] {});
    std::size_t leaves = 1;
    while (leaves * leaf_rows < n) leaves *= 2;
    nodes_.reserve(2 * leaves);
    std::vector<double> split_boxes(side);
    empty_box(split_boxes.data());
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < b; ++j) {
        const double value = entries[i * b + j];
        split_boxes[j] = value < split_boxes[j] ? value : split_boxes[j];
        split_boxes[b + j] = split_boxes[b + j] < value ? value : split_boxes[b + j];
      }
    }
    split_boxes.reserve(2 * leaves * side);
    struct Split {
      std::uint32_t entry, middle;
      double at;  // where the entry splits
    };
    std::vector<Split> splits;
    std::vector<double> parent;
    std::vector<SplitScratch> scratch(std::max<std::size_t>(workers, 1));
    nodes_.push_back({0, static_cast<std::uint32_t>(n), 0});
    for (std::size_t level = 0; level < nodes_.size();) {
      const std::size_t level_end = nodes_.size();
      splits.assign(level_end - level, Split{0, 0, 0.0});
      run_parallel(
          level_end - level, workers, 1,
          [&](std::size_t begin, std::size_t end, std::size_t worker) {
            for (std::size_t at = level + begin; at < level + end; ++at) {
              const Node& node = nodes_[at];
              if (node.end - node.begin <= leaf_rows) continue;
              const double* box = split_boxes.data() + at * side;
              const std::size_t widest = widest_entry(box);
              Split& split = splits[at - level];
              split.entry = static_cast<std::uint32_t>(widest);
              split.at = box[widest] + (box[b + widest] - box[widest]) * 0.5;
              split.middle = partition(node.begin, node.end, widest, split.at, entries, scratch[worker]);
            }
          },
          [] {});
      for (std::size_t at = level; at < level_end; ++at) {
        const Node node = nodes_[at];
        if (node.end - node.begin <= leaf_rows) continue;
        const Split split = splits[at - level];
        const std::uint32_t middle = split.middle;
        nodes_[at].first_child = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back({node.begin, middle, 0});
        nodes_.push_back({middle, node.end, 0});
        parent.assign(split_boxes.begin() + static_cast<std::ptrdiff_t>(at * side),
                      split_boxes.begin() + static_cast<std::ptrdiff_t>((at + 1) * side));
        split_boxes.insert(split_boxes.end(), parent.begin(), parent.end());
        split_boxes.insert(split_boxes.end(), parent.begin(), parent.end());
        double* below = split_boxes.data() + split_boxes.size() - 2 * side;
        below[b + split.entry] = split.at;     // the lower part's high end
        below[side + split.entry] = split.at;  // the upper part's low end
      }
      level = level_end;
    }
    boxes_.assign(nodes_.size() * side, 0.0);
    for (std::size_t at = nodes_.size(); at-- > 0;) {
      double* box_low = boxes_.data() + at * side;
      double* box_high = box_low + b;
      const Node& node = nodes_[at];
      if (node.first_child == 0) {
        empty_box(box_low);
        for (std::uint32_t i = node.begin; i < node.end; ++i) distance.widen_box(box_low, box_high, rows_[i]);
        // An entry no row widened (NaN in every row) bounds nothing.
        for (std::size_t j = 0; j < b; ++j) {
          if (box_low[j] > box_high[j]) {
            box_low[j] = -std::numeric_limits<double>::infinity();
            box_high[j] = std::numeric_limits<double>::infinity();
          }
        }
      } else {
        const double* first = boxes_.data() + node.first_child * side;
        const double* second = first + side;
        for (std::size_t j = 0; j < b; ++j) {
          box_low[j] = std::min(first[j], second[j]);
          box_high[j] = std::max(first[b + j], second[b + j]);
        }
      }
    }
  }

  // Work arrays of one splitting thread.
  struct SplitScratch {
    std::vector<double> keys, median_of, upper_entries;
    std::vector<std::uint32_t> upper_rows;
  };

  // The entry along which a box is widest (NaN spreads, of infinite ends,
  // never win).
  std::size_t widest_entry(const double* box) const {
    std::size_t widest = 0;
    double widest_spread = -1.0;
    for (std::size_t j = 0; j < box_size_; ++j) {
      const double spread = box[box_size_ + j] - box[j];
      if (spread > widest_spread) {
        widest = j;
        widest_spread = spread;
      }
    }
    return widest;
  }

  // Reorders the rows [begin, end) and their entries, those below `at` in
  // `entry` first, each part in its order (the rows of a node stay
  // ascending, and reading them stays a forward sweep), and returns where
  // the second part begins. Where that leaves fewer than a quarter of the
  // rows on one side (rows of one value, infinite ends, far outliers), `at`
  // becomes their median, and rows equal to it fill the lower half.
  std::uint32_t partition(std::uint32_t begin, std::uint32_t end, std::size_t entry, double& at,
                          std::vector<double>& entries, SplitScratch& scratch) {
    const std::size_t b = box_size_, count = end - begin;
    scratch.keys.resize(count);
    std::size_t below = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const double key = entries[(begin + i) * b + entry];
      scratch.keys[i] = key;
      below += key < at;
    }
    std::size_t equal_below = 0;  // rows equal to `at` that go below
    const bool by_median = below < count / 4 || below > count - count / 4;
    if (by_median) {
      const std::size_t half = count / 2;
      scratch.median_of.assign(scratch.keys.begin(), scratch.keys.end());
      std::nth_element(scratch.median_of.begin(), scratch.median_of.begin() + static_cast<std::ptrdiff_t>(half),
                       scratch.median_of.end(), [](double x, double y) { return entry_less(x, y); });
      at = scratch.median_of[half];
      below = 0;
      for (double key : scratch.keys) below += entry_less(key, at);
      equal_below = half - below;
    }
    scratch.upper_rows.resize(count);
    scratch.upper_entries.resize(count * b);
    std::size_t lower = begin;
    // Rows of few entries copy them in loops the compiler unrolls.
    switch (b) {
      case 1: lower = split_rows<1>(begin, count, at, by_median, equal_below, entries, scratch); break;
      case 2: lower = split_rows<2>(begin, count, at, by_median, equal_below, entries, scratch); break;
      case 3: lower = split_rows<3>(begin, count, at, by_median, equal_below, entries, scratch); break;
      case 4: lower = split_rows<4>(begin, count, at, by_median, equal_below, entries, scratch); break;
      case 8: lower = split_rows<8>(begin, count, at, by_median, equal_below, entries, scratch); break;
      default: lower = split_rows<0>(begin, count, at, by_median, equal_below, entries, scratch); break;
    }
    const std::size_t upper = count - (lower - begin);
    std::copy_n(scratch.upper_rows.begin(), upper, rows_.begin() + static_cast<std::ptrdiff_t>(lower));
    std::copy_n(scratch.upper_entries.begin(), upper * b, entries.begin() + static_cast<std::ptrdiff_t>(lower * b));
    return static_cast<std::uint32_t>(lower);
  }

  // The loop of partition for rows of `Entries` entries (0: box_size_):
  // each row is written to both parts and only the cursor of its own part
  // moves, since which part a row joins is as good as random and a branch
  // would mispredict half the time. Returns the end of the lower part.
  template <std::size_t Entries>
  std::size_t split_rows(std::size_t begin, std::size_t count, double at, bool by_median, std::size_t equal_below,
                         std::vector<double>& entries, SplitScratch& scratch) {
    const std::size_t b = Entries == 0 ? box_size_ : Entries;
    std::size_t lower = begin, upper = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const double key = scratch.keys[i];
      std::size_t goes_below = key < at;
      if (by_median && !goes_below) {  // NaN last; equal rows fill the lower half
        if (entry_less(key, at)) {
          goes_below = 1;
        } else if (equal_below > 0 && !entry_less(at, key)) {
          goes_below = 1;
          --equal_below;
        }
      }
      const std::uint32_t row = rows_[begin + i];
      const double* from = entries.data() + (begin + i) * b;
      double* to_lower = entries.data() + lower * b;  // never past `from`
      double* to_upper = scratch.upper_entries.data() + upper * b;
      for (std::size_t j = 0; j < b; ++j) {
        const double value = from[j];
        to_lower[j] = value;
        to_upper[j] = value;
      }
      rows_[lower] = row;
      scratch.upper_rows[upper] = row;
      lower += goes_below;
      upper += 1 - goes_below;
    }
    return lower;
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
