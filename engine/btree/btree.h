// B+-trees of fixed-size entries in index pages (page type 12).
//
// Index page data area (after the 40-byte page header). Stored in files: do not change.
//   0 IsRoot (1)  1 IsLeaf (1)  2 LeftPageNo (int32, -1 none)  6 RightPageNo (int32, -1 none)
//   10 HasKeys (1)  11 HasSuffixes (1, written 0)  12 KeyPrefixSize (uint16: key bytes per entry)
//   14 EntryCount (uint16)  16 PagePrefixSize (uint16, written 0)  18 + PagePrefixSize entries
// An entry is KeyPrefixSize key bytes followed by the reference: the key reference's reference
// size on a leaf, a 4-byte child page number on a node.
//
// Tree invariants (kept by every operation that returns normally):
//   1. All leaves are at the same depth; every level is a doubly linked chain through
//      LeftPageNo / RightPageNo, in key order.
//   2. Leaf entries are ordered by key, then by reference.
//   3. In a node, for i >= 1, every key in child i-1's subtree is not greater than separator i
//      and every key in child i's subtree is not less than it. The key of entry 0 is never
//      compared.
//   4. Only the root may hold no entries; the root keeps its page number for the life of the
//      tree (a root split moves both halves to new pages, a collapse copies the child in).
//
// A BTree object is a short-lived view: it does not own the page manager or the key reference
// and holds no page pinned between calls. The caller holds the table lock under which the tree's
// pages may be changed, and passes its session so that page changes stay in that session until it
// commits. An operation that fails part-way leaves the pages it changed dirty in the session;
// rolling the session back restores the tree.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/btree/key_ref.h"
#include "engine/pager/page_manager.h"

namespace engine {

// Offsets inside an index page's data area. Stored in files: do not change.
struct IndexPageLayout {
  static constexpr uint32_t kIsRoot = 0;
  static constexpr uint32_t kIsLeaf = 1;
  static constexpr uint32_t kLeftPageNo = 2;
  static constexpr uint32_t kRightPageNo = 6;
  static constexpr uint32_t kHasKeys = 10;
  static constexpr uint32_t kHasSuffixes = 11;
  static constexpr uint32_t kKeyPrefixSize = 12;
  static constexpr uint32_t kEntryCount = 14;
  static constexpr uint32_t kPagePrefixSize = 16;
  static constexpr uint32_t kEntriesOffset = 18;
  static constexpr uint16_t kNodeReferenceSize = 4;
};

// A tree is at most this many levels deep.
inline constexpr int kMaxKeyPathLevels = 32;

enum KeyPathPosition : uint8_t {
  kppUnknown = 0,
  kppOnKey = 1,
  kppBeforeKey = 2,
  kppAfterKey = 3,
  kppBOF = 4,
  kppEOF = 5,
};

struct KeyPathItem {
  int32_t page_no = -1;
  int32_t entry_no = 0;
  int32_t entry_count = 0;
};

// A position in a tree: one (page, entry, entry count) per level, root first.
struct KeyPath {
  std::array<KeyPathItem, kMaxKeyPathLevels> items{};
  int32_t count = 0;
  int32_t item_no = 0;
  KeyPathPosition position_type = kppUnknown;
  int32_t index_state = 0;

  const KeyPathItem& Leaf() const { return items[static_cast<size_t>(count - 1)]; }
  void Clear() {
    count = 0;
    item_no = 0;
    position_type = kppUnknown;
  }
};

class BTree {
 public:
  // `leaf_reference_size`: 6 for table indexes, 2 for the page directories.
  BTree(PageManager* page_manager, BTreeKeyRef* key_ref, int32_t root_page_no);

  int32_t RootPageNo() const { return root_page_no_; }
  BTreeKeyRef* KeyRef() const { return key_ref_; }
  uint16_t EntrySize(bool leaf) const;
  // How many entries fit one page of the given kind.
  int32_t Capacity(bool leaf) const;
  // Page data size / (short key size + 4), rounded down.
  int32_t GetMaxEntriesPerPage() const;

  // ---- life of a tree ----
  // Allocates an empty leaf root in the session and returns its page number.
  static int32_t CreateRoot(PageManager* page_manager, BTreeKeyRef* key_ref, int32_t session_id);
  // Frees every page of the tree, the root included.
  void Drop(int32_t session_id);
  // Frees every page but the root, which becomes an empty leaf root.
  void Empty(int32_t session_id);

  // Fills a tree that is an empty leaf root with `count` leaf entries, bottom-up: `next_entry`
  // writes the next entry (key, then reference) into its argument and is called exactly `count`
  // times, in key-then-reference order (REQUIRES: the order the tree compares by; the caller
  // sorts). Every level's pages are filled evenly and as full as they hold, linked left to right,
  // and written once; the top level goes into the root, which keeps its number. Separators are
  // the first keys of their children, entry 0 of a level's first node is all zero, and every
  // page carries HasKeys as the pages of a tree grown by splits do, so later changes find the
  // same tree as one built entry by entry. An allocation that fails leaves the root untouched
  // and the pages taken so far dirty in the session (rolling it back restores the tree).
  // Raises btree_error::kLoadIntoNonEmptyTree "Internal index error" when the tree is not an
  // empty leaf root.
  void LoadSorted(int32_t session_id, int64_t count,
                  const std::function<void(uint8_t* entry)>& next_entry);

  // LoadSorted with the entries handed in one at a time, for a caller that produces them in a
  // loop of its own (REQUIRES as LoadSorted: an empty leaf root, entries in key-then-reference
  // order). `count` is the number expected and spreads the leaves evenly; Finish may come after
  // fewer (the last leaf is then less full) but Next never more than `count` times (then
  // btree_error::kLoadIntoNonEmptyTree). Only the leaf being filled and one node entry per leaf
  // are kept in memory. Failures leave the pages taken so far dirty in the session, as
  // LoadSorted's do.
  class SortedLoader {
   public:
    SortedLoader(BTree* tree, int32_t session_id, int64_t count);
    ~SortedLoader();
    SortedLoader(const SortedLoader&) = delete;
    SortedLoader& operator=(const SortedLoader&) = delete;
    // Where the next entry goes (key, then reference).
    uint8_t* Next();
    // Completes the tree (its upper levels go into the root). Nothing may follow.
    void Finish();
    int64_t Loaded() const;

   private:
    struct State;
    std::unique_ptr<State> state_;
  };

  // ---- changes ----
  // Inserts the entry (key, reference) in key-then-reference order.
  void Insert(int32_t session_id, const uint8_t* key, const uint8_t* reference);
  // Removes the entry with this key and exactly this reference; false when there is none.
  bool Delete(int32_t session_id, const uint8_t* key, const uint8_t* reference);
  // Removes the leaf entry the path stands on.
  void DeleteAt(int32_t session_id, KeyPath* path);
  // Overwrites the reference of the entry the path stands on (leaf level).
  void SetReferenceAt(int32_t session_id, const KeyPath& path, const uint8_t* reference);

  // ---- positioning ----
  // The entry with this key and reference.
  bool FindExact(int32_t session_id, const uint8_t* key, const uint8_t* reference, KeyPath* path);
  // The first entry whose key is >= key (lower bound), or > key with `strict`; false at the end.
  bool FindFirstNotBelow(int32_t session_id, const uint8_t* key, bool strict, KeyPath* path);
  // The last entry whose key is <= key, or < key with `strict`; false at the beginning.
  bool FindLastNotAbove(int32_t session_id, const uint8_t* key, bool strict, KeyPath* path);
  bool GoFirst(int32_t session_id, KeyPath* path);
  bool GoLast(int32_t session_id, KeyPath* path);
  // Steps the path one entry on; false (path unchanged) at the end. A missing neighbour page
  // raises 20070 / 20071 "Index error: invalid page number".
  bool Next(int32_t session_id, KeyPath* path);
  bool Prior(int32_t session_id, KeyPath* path);
  // The key and reference of the leaf entry a path stands on (buffers of the key and reference
  // sizes).
  void ReadEntry(int32_t session_id, const KeyPath& path, uint8_t* key, uint8_t* reference);
  // Visits the entries of the leaf a path stands on, from the path's entry towards the first
  // entry (`backward`) or the last, until `visit` returns false; the page is pinned once for the
  // whole walk. `visit` must not use the tree.
  void VisitLeafEntries(
      int32_t session_id, const KeyPath& path, bool backward,
      const std::function<bool(const uint8_t* key, const uint8_t* reference)>& visit);
  // Compares `key` to the key of the leaf entry a path stands on (full keys where cut keys
  // tie): < 0, 0 or > 0.
  int CompareWithEntry(int32_t session_id, const uint8_t* key, const KeyPath& path);
  // Follows the path's entry numbers from the root (page numbers in the path are ignored).
  void ReadEntryByEntryNumbers(int32_t session_id, const KeyPath& path, uint8_t* key,
                               uint8_t* reference);

  // ---- numbers ----
  // 1-based number of the leaf entry a path stands on (left leaves counted along the links).
  int64_t RecNoOf(int32_t session_id, const KeyPath& path);
  // The path of the rec_no-th entry (1-based); 20074 on an empty tree, 20075 past the end.
  void PathOfRecNo(int32_t session_id, int64_t rec_no, KeyPath* path);
  // Number of leaf entries.
  int64_t CountEntries(int32_t session_id);
  // Sum over levels d of EntryNo_d / (EntryCount_0 x ... x EntryCount_d): in [0, 1).
  static double ApproxPosition(const KeyPath& path);
  // Packs a path into one number with M = GetMaxEntriesPerPage(), and back.
  int64_t PackPosition(const KeyPath& path) const;
  void UnpackPosition(int64_t packed, KeyPath* path) const;
  // Compares two paths level by level on their entry numbers; where the entries agree the pages
  // of the next level must agree too. 20051 / 20052 "Invalid index key path" for unrelated ones.
  static int ComparePaths(const KeyPath& path1, const KeyPath& path2);

  // Visits every leaf entry in order until `visit` returns false.
  void ForEachEntry(int32_t session_id,
                    const std::function<bool(const uint8_t* key, const uint8_t* reference)>& visit);

  // Walks the whole tree and raises on the first fault found: entries out of order (20028),
  // separators that do not bound their children (20029..20031, 20194), a page met twice (20032),
  // sibling links that do not match (20033, 20034), pages that are no index pages or whose
  // header does not fit the tree (btree_error codes of this layer). Comparisons use full keys only
  // when the short keys are complete.
  void CheckIntegrity(int32_t session_id);

 private:
  class Node;
  friend class Node;

  Node Get(int32_t session_id, int32_t page_no);
  Node Add(int32_t session_id);
  // Compares the search key (with the optional reference) to the leaf entry `i` of `page`.
  int CompareToLeafEntry(int32_t session_id, const uint8_t* key, const uint8_t* reference,
                         Node& page, int32_t i);
  // The first leaf entry (key, reference) of a subtree.
  void FirstEntryOfSubtree(int32_t session_id, int32_t page_no, std::vector<uint8_t>* key,
                           std::vector<uint8_t>* reference);
  // Descends to the leaf for (key, reference), recording the path.
  void DescendExact(int32_t session_id, const uint8_t* key, const uint8_t* reference,
                    KeyPath* path);
  // Descends towards the leftmost (lower bound) or rightmost (upper bound) occurrence of key.
  void DescendBound(int32_t session_id, const uint8_t* key, bool upper, bool strict, KeyPath* path);
  void DescendEdge(int32_t session_id, bool last, KeyPath* path);
  // Next (forward) or Prior.
  bool Step(int32_t session_id, KeyPath* path, bool forward);
  void PushLevel(KeyPath* path, int32_t page_no, int32_t entry_no, int32_t entry_count);

  // Inserts a node entry after the path's entry at `level`, splitting upward as needed.
  void InsertIntoNode(int32_t session_id, KeyPath* path, int32_t level, const uint8_t* key,
                      int32_t child_page_no);
  // Writes `entries` (count entries of `entry_size`) into the page at `level` of the path,
  // splitting when they do not fit.
  void StoreEntries(int32_t session_id, KeyPath* path, int32_t level,
                    const std::vector<uint8_t>& entries, int32_t count);
  // Removes entry `entry_no` of the page at `level` and rebalances upward.
  void RemoveEntry(int32_t session_id, KeyPath* path, int32_t level);
  void Rebalance(int32_t session_id, KeyPath* path, int32_t level);
  void CollapseRoot(int32_t session_id);
  void SetAncestorSeparator(int32_t session_id, KeyPath* path, int32_t level, bool left_side,
                            const uint8_t* key);
  void FreeSubtree(int32_t session_id, int32_t page_no, bool free_this, int depth);

  // One level of LoadSorted: `count` entries from `next_entry` onto new pages linked left to
  // right; the first key and page number of each page are appended to `firsts`.
  void LoadLevel(int32_t session_id, bool leaf, int64_t count,
                 const std::function<void(uint8_t* entry)>& next_entry,
                 std::vector<uint8_t>* firsts);

  // A sibling of `page`; raises btree_error::kIntegrityLevel when it lies on another level.
  Node GetNeighbour(int32_t session_id, const Node& page, int32_t page_no);

  // Checks of the invariants above, called only inside ENGINE_DCHECK (so never in builds with
  // NDEBUG). Each looks only at the pages a change has just written, so a debug build keeps its
  // speed, and each holds after a change to any tree the reads accept, damaged elsewhere or not.
  // Invariant 1 where a change links two pages: they point at each other and share a level.
  bool AreNeighbours(int32_t session_id, int32_t left_no, int32_t right_no);
  // Invariant 2 where an insert wrote leaf entry i: it lies between its neighbours.
  bool LeafEntryInOrder(int32_t session_id, const Node& page, int32_t i);
  // Invariant 4 after a change: the root is still the page of the tree's root number.
  bool RootInPlace(int32_t session_id);

  // Pages taken before an insert changes anything, used by its splits.
  std::vector<Node>* spare_pages_ = nullptr;
  Node TakePage(int32_t session_id);

  PageManager* page_manager_;
  BTreeKeyRef* key_ref_;
  int32_t root_page_no_;
  uint16_t leaf_reference_size_;
  uint16_t key_size_;
};

}  // namespace engine
