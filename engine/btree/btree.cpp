/*
 * A B-tree of fixed-size entries on pinned pages: leaf entries pair a short key with a reference,
 * node entries pair a key with a child page number, and every level's pages are chained by left
 * and right links. Node wraps one pinned page, and Get checks each header against the tree before
 * anything reads it. Searches descend from the root and record a KeyPath (page, chosen entry and
 * count per level), which stepping, reading, numbering, inserting and deleting then work from.
 * Inserts split full pages upward, with their pages taken beforehand; deletes merge underfull
 * pages into a neighbour and shrink the root, and the root always keeps its page number.
 * SortedLoader builds a tree bottom-up from sorted entries, and CheckIntegrity walks the whole
 * tree to verify order, bounds, depth and links.
 */
#include "engine/btree/btree.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "engine/platform/coding.h"
#include "engine/platform/debug_check.h"
#include "engine/platform/engine_exception.h"
#include "engine/platform/error_codes.h"
#include "engine/platform/scope_guard.h"

namespace engine {

using L = IndexPageLayout;

namespace {

// Throws with the page and entry numbers in the message; because it never returns, callers can use
// it in a branch without a following return.
[[noreturn]] void IntegrityError(int code, int32_t page_no, int32_t entry_no) {
  throw EngineException(code, "Index integrity error. PageNo=%d EntryNo=%d", {page_no, entry_no});
}

// The first i in [lo, hi) for which goes_right(i) is false (hi when there is none); goes_right
// must be true for a prefix of the range and false after it. Every search within a page is one.
template <typename GoesRight>
int32_t FirstNotRight(int32_t lo, int32_t hi, GoesRight goes_right) {
  while (lo < hi) {
    // Counts come from a 16-bit header field, so lo + hi cannot overflow. For example, with lo =
    // 0, hi = 5 and goes_right true only for 0 and 1: mid 2 gives hi = 2, mid 1 gives lo = 2, and
    // the result is 2.
    const int32_t mid = (lo + hi) / 2;
    if (goes_right(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

// One pinned index page, read and written field by field. Setters mark the page dirty. The data
// pointer is taken once: a pinned page keeps its buffer.
class BTree::Node {
 public:
  Node() = default;
  // An empty pin leaves data_ null, so a default or released Node tests false and callers can use
  // it as an optional page.
  Node(PinnedPage pin, const BTree* tree)
      : pin_(std::move(pin)), tree_(tree), data_(pin_ ? pin_->GetPageData() : nullptr) {}

  explicit operator bool() const { return static_cast<bool>(pin_); }
  int32_t PageNo() const { return pin_->PageNo(); }
  uint8_t* Data() const { return data_; }
  void MarkDirty() { pin_->SetIsDirty(true); }
  // Callers release before removing a page or before visiting other pages, so no pin is held
  // across those steps.
  void Release() {
    pin_.Reset();
    data_ = nullptr;
  }

  bool IsRoot() const { return Data()[L::kIsRoot] != 0; }
  bool IsLeaf() const { return Data()[L::kIsLeaf] != 0; }
  int32_t Left() const { return LoadLE<int32_t>(Data() + L::kLeftPageNo); }
  int32_t Right() const { return LoadLE<int32_t>(Data() + L::kRightPageNo); }
  // Stored in 16 bits, so a page never records more than 65535 entries.
  int32_t Count() const { return LoadLE<uint16_t>(Data() + L::kEntryCount); }
  uint16_t KeyPrefixSize() const { return LoadLE<uint16_t>(Data() + L::kKeyPrefixSize); }
  uint16_t PagePrefixSize() const { return LoadLE<uint16_t>(Data() + L::kPagePrefixSize); }

  void SetIsRoot(bool v) {
    Data()[L::kIsRoot] = v ? 1 : 0;
    MarkDirty();
  }
  void SetIsLeaf(bool v) {
    Data()[L::kIsLeaf] = v ? 1 : 0;
    MarkDirty();
  }
  void SetLeft(int32_t v) {
    StoreLE<int32_t>(Data() + L::kLeftPageNo, v);
    MarkDirty();
  }
  void SetRight(int32_t v) {
    StoreLE<int32_t>(Data() + L::kRightPageNo, v);
    MarkDirty();
  }
  void SetCount(int32_t v) {
    StoreLE<uint16_t>(Data() + L::kEntryCount, static_cast<uint16_t>(v));
    MarkDirty();
  }

  // Depends on the page's own leaf flag: leaf entries end in a reference of leaf_reference_size_
  // bytes, node entries in a child page number.
  uint16_t EntrySize() const { return tree_->EntrySize(IsLeaf()); }
  uint8_t* Entry(int32_t i) const {
    // Get refused every page with a prefix: the entries start right after the index header.
    return Data() + L::kEntriesOffset + static_cast<size_t>(i) * EntrySize();
  }
  uint8_t* Key(int32_t i) const { return Entry(i); }
  // The reference, or the child page number, follows the key_size_ bytes of the key.
  uint8_t* Ref(int32_t i) const { return Entry(i) + tree_->key_size_; }
  int32_t Child(int32_t i) const { return LoadLE<int32_t>(Ref(i)); }

  // All entries as one buffer.
  std::vector<uint8_t> Entries() const {
    return std::vector<uint8_t>(Entry(0), Entry(0) + static_cast<size_t>(Count()) * EntrySize());
  }
  void SetEntries(const uint8_t* entries, int32_t count) {
    // With a count of zero nothing is copied, but the count is still written, so the page becomes
    // empty.
    if (count > 0) std::memcpy(Entry(0), entries, static_cast<size_t>(count) * EntrySize());
    SetCount(count);
  }
  // Turns the page into an empty page of the tree: all flags false, links -1.
  void InitEmpty(bool root, bool leaf) {
    // Zeroing the whole header also clears the count and the page prefix size; the key prefix size
    // is set to key_size_ so that Get accepts the page, and the has-keys byte is set only for a
    // root.
    std::memset(Data(), 0, L::kEntriesOffset);
    Data()[L::kIsRoot] = root ? 1 : 0;
    Data()[L::kIsLeaf] = leaf ? 1 : 0;
    Data()[L::kHasKeys] = root ? 1 : 0;
    StoreLE<int32_t>(Data() + L::kLeftPageNo, -1);
    StoreLE<int32_t>(Data() + L::kRightPageNo, -1);
    StoreLE<uint16_t>(Data() + L::kKeyPrefixSize, tree_->key_size_);
    MarkDirty();
  }
  // Copies the leaf flag, root flag, links and count together; callers then set the root flag and
  // links and overwrite the count through SetEntries.
  void CopyHeaderFrom(const Node& other) {
    std::memcpy(Data(), other.Data(), L::kEntriesOffset);
    MarkDirty();
  }

 private:
  PinnedPage pin_;
  const BTree* tree_ = nullptr;
  uint8_t* data_ = nullptr;
};

// Only the short key is stored in the pages, so key_size_ is the short key size narrowed to 16
// bits.
BTree::BTree(PageManager* page_manager, BTreeKeyRef* key_ref, int32_t root_page_no)
    : page_manager_(page_manager),
      key_ref_(key_ref),
      root_page_no_(root_page_no),
      leaf_reference_size_(key_ref->ReferenceSize()),
      key_size_(static_cast<uint16_t>(key_ref->ShortKeySize())) {}

// For example, with an 8-byte short key and an 8-byte leaf reference, every leaf entry takes 16
// bytes.
uint16_t BTree::EntrySize(bool leaf) const {
  return static_cast<uint16_t>(key_size_ + (leaf ? leaf_reference_size_ : L::kNodeReferenceSize));
}

// Rounds down: with 4000 bytes left after the header and 16-byte entries, a page holds 250
// entries.
int32_t BTree::Capacity(bool leaf) const {
  return static_cast<int32_t>((page_manager_->PageDataSize() - L::kEntriesOffset) /
                              EntrySize(leaf));
}

// Divides the whole page data, without the header, by key size plus 4; PackPosition and
// UnpackPosition use it plus one as the base of their digits.
int32_t BTree::GetMaxEntriesPerPage() const {
  return static_cast<int32_t>(page_manager_->PageDataSize() / (key_size_ + 4u));
}

// A negative page number is the "no page" value of the links, so following one is refused here
// rather than passed to the page manager.
BTree::Node BTree::Get(int32_t session_id, int32_t page_no) {
  if (page_no < 0) {
    throw EngineException(btree_error::kIndexWithoutRoot, "Invalid page number");
  }
  Node node(page_manager_->GetPage(session_id, page_no, true, ptTableIndex), this);
  // Nothing is read or written past the page: a header that does not fit the tree is damage.
  // The page prefix is always written empty and every size below counts without it (the room
  // checks, the splits and merges), so a page that claims one is refused before anything uses it.
  const Node& n = node;
  const uint32_t data_size = page_manager_->PageDataSize();
  // The root flag has to agree with the tree's root number, since every change tells the root
  // (which keeps its number) from the pages below it (which have a parent on the path) by it.
  if (n.KeyPrefixSize() != key_size_ || n.PagePrefixSize() != 0 ||
      n.IsRoot() != (page_no == root_page_no_) ||
      L::kEntriesOffset + static_cast<uint32_t>(n.Count()) * n.EntrySize() > data_size) {
    IntegrityError(btree_error::kIntegrityPageHeader, page_no, n.Count());
  }
  return node;
}

// A fresh page starts as an empty non-root, non-leaf page; callers set the leaf flag and the links
// themselves.
BTree::Node BTree::Add(int32_t session_id) {
  Node node(page_manager_->AddPage(session_id, ptTableIndex), this);
  node.InitEmpty(false, false);
  return node;
}

BTree::Node BTree::GetNeighbour(int32_t session_id, const Node& page, int32_t page_no) {
  Node neighbour = Get(session_id, page_no);
  // A sibling link into another level would have a split or merge mix entries of two sizes.
  if (neighbour.IsLeaf() != page.IsLeaf()) {
    IntegrityError(btree_error::kIntegrityLevel, page_no, 0);
  }
  return neighbour;
}

// ---- checks of the invariants, for ENGINE_DCHECK ----

bool BTree::AreNeighbours(int32_t session_id, int32_t left_no, int32_t right_no) {
  // Used only inside ENGINE_DCHECK to confirm that two pages link to each other and sit on the
  // same level.
  Node left = Get(session_id, left_no);
  Node right = Get(session_id, right_no);
  return left.Right() == right_no && right.Left() == left_no && left.IsLeaf() == right.IsLeaf();
}

bool BTree::LeafEntryInOrder(int32_t session_id, const Node& page, int32_t i) {
  // Short keys only: where cut keys tie, the full values (not read here) decide, so a tie passes;
  // the reference decides between equal complete keys. The search that chose the position
  // compared the entry with both neighbours, so this holds on every page the reads accept.
  const bool exact = key_ref_->ShortKeySize() == key_ref_->FullKeySize();
  auto ordered = [&](int32_t a, int32_t b) {
    const int c =
        key_ref_->CompareShortKeys(page.Key(a), page.Key(b), false, session_id, nullptr, nullptr);
    if (c != 0 || !exact) return c <= 0;
    return BTreeKeyRef::CompareReferences(page.Ref(a), page.Ref(b), leaf_reference_size_) <= 0;
  };
  return page.IsLeaf() && (i == 0 || ordered(i - 1, i)) &&
         (i + 1 >= page.Count() || ordered(i, i + 1));
}

bool BTree::RootInPlace(int32_t session_id) {
  Node root = Get(session_id, root_page_no_);
  return root.IsRoot() && root.PageNo() == root_page_no_;
}

int32_t BTree::CreateRoot(PageManager* page_manager, BTreeKeyRef* key_ref, int32_t session_id) {
  // A tree with no root exists here only to reach Add; the caller must keep the returned page
  // number as the root_page_no of every later BTree on this index.
  BTree tree(page_manager, key_ref, -1);
  Node root = tree.Add(session_id);
  // Add first set the page up as a non-root node; here it becomes an empty root leaf.
  root.InitEmpty(true, true);
  return root.PageNo();
}

void BTree::FreeSubtree(int32_t session_id, int32_t page_no, bool free_this, int depth) {
  // A link cycle would recurse forever, so depth beyond kMaxKeyPathLevels is reported as circular
  // links.
  if (depth >= kMaxKeyPathLevels) {
    throw EngineException(btree_error::kTreeTooDeep,
                          "Index integrity error. Circular links. "
                          "PageNo=%d EntryNo=%d",
                          {page_no, 0});
  }
  std::vector<int32_t> children;
  {
    // The children are copied out inside this block, so the node's pin is gone before the
    // recursion and before RemovePage.
    Node node = Get(session_id, page_no);
    if (!node.IsLeaf()) {
      for (int32_t i = 0; i < node.Count(); ++i) children.push_back(node.Child(i));
    }
  }
  for (int32_t child : children) FreeSubtree(session_id, child, true, depth + 1);
  if (free_this) page_manager_->RemovePage(session_id, page_no);
}

void BTree::Drop(int32_t session_id) { FreeSubtree(session_id, root_page_no_, true, 0); }

void BTree::Empty(int32_t session_id) {
  // Frees every page below the root but keeps the root page itself, which then becomes an empty
  // root leaf again.
  FreeSubtree(session_id, root_page_no_, false, 0);
  Node root = Get(session_id, root_page_no_);
  root.InitEmpty(true, true);
}

// ---- searching ----

void BTree::PushLevel(KeyPath* path, int32_t page_no, int32_t entry_no, int32_t entry_count) {
  // The path is a fixed array, so the bound is checked before the write.
  if (path->count >= kMaxKeyPathLevels) {
    throw EngineException(btree_error::kTreeTooDeep,
                          "Index integrity error. Circular links. PageNo=%d EntryNo=%d",
                          {page_no, entry_no});
  }
  path->items[static_cast<size_t>(path->count)] = {page_no, entry_no, entry_count};
  ++path->count;
}

// Without a reference, entries whose keys compare equal give 0 whatever their references, so a
// search lands on the first of them; with one, the reference breaks the tie.
int BTree::CompareToLeafEntry(int32_t session_id, const uint8_t* key, const uint8_t* reference,
                              Node& page, int32_t i) {
  int c = key_ref_->CompareShortKeys(key, page.Key(i), true, session_id, nullptr, page.Ref(i));
  if (c == 0 && reference != nullptr) {
    c = BTreeKeyRef::CompareReferences(reference, page.Ref(i), leaf_reference_size_);
  }
  return c;
}

// Follows child 0 down to a leaf and copies that leaf's first key and reference. An empty page on
// the way counts as damage, since no page on this path may be empty, and the loop is bounded
// against cycles.
void BTree::FirstEntryOfSubtree(int32_t session_id, int32_t page_no, std::vector<uint8_t>* key,
                                std::vector<uint8_t>* reference) {
  for (int depth = 0;; ++depth) {
    if (depth >= kMaxKeyPathLevels) {
      throw EngineException(btree_error::kTreeTooDeep,
                            "Index integrity error. Circular links. PageNo=%d EntryNo=%d",
                            {page_no, 0});
    }
    Node node = Get(session_id, page_no);
    if (node.Count() == 0) {
      IntegrityError(btree_error::kIntegrityEmptyPage, page_no, 0);
    }
    if (node.IsLeaf()) {
      key->assign(node.Key(0), node.Key(0) + key_size_);
      if (reference) reference->assign(node.Ref(0), node.Ref(0) + leaf_reference_size_);
      return;
    }
    page_no = node.Child(0);
  }
}

void BTree::DescendExact(int32_t session_id, const uint8_t* key, const uint8_t* reference,
                         KeyPath* path) {
  // Every level pushes its page, the chosen entry and its count, so the path ends at the leaf
  // position.
  path->Clear();
  int32_t page_no = root_page_no_;
  std::vector<uint8_t> first_key, first_ref;
  for (;;) {
    Node node = Get(session_id, page_no);
    const int32_t n = node.Count();
    if (node.IsLeaf()) {
      // The first entry not below (key, reference).
      const int32_t lo = FirstNotRight(0, n, [&](int32_t i) {
        return CompareToLeafEntry(session_id, key, reference, node, i) > 0;
      });
      PushLevel(path, page_no, lo, n);
      return;
    }
    // The last child whose subtree starts at or below (key, reference).
    auto goes_right = [&](int32_t i) {
      const int c =
          key_ref_->CompareShortKeys(key, node.Key(i), false, session_id, nullptr, nullptr);
      if (c != 0) return c > 0;
      FirstEntryOfSubtree(session_id, node.Child(i), &first_key, &first_ref);
      int c2 = key_ref_->CompareShortKeys(key, first_key.data(), true, session_id, nullptr,
                                          first_ref.data());
      if (c2 == 0 && reference != nullptr) {
        c2 = BTreeKeyRef::CompareReferences(reference, first_ref.data(), leaf_reference_size_);
      }
      return c2 >= 0;
    };
    // The search starts at 1 because a node's entry 0 key is never compared; lo = 1, a key below
    // every separator, selects child 0.
    const int32_t lo = FirstNotRight(1, n, goes_right);
    const int32_t child = n == 0 ? 0 : lo - 1;
    if (n == 0) IntegrityError(btree_error::kIntegrityEmptyPage, page_no, 0);
    PushLevel(path, page_no, child, n);
    page_no = node.Child(child);
  }
}

// Only the nodes are searched here: the leaf is pushed at entry 0, and the Find functions below
// search within it.
void BTree::DescendBound(int32_t session_id, const uint8_t* key, bool upper, bool strict,
                         KeyPath* path) {
  path->Clear();
  const bool exact_short = key_ref_->ShortKeySize() == key_ref_->FullKeySize();
  int32_t page_no = root_page_no_;
  for (;;) {
    Node node = Get(session_id, page_no);
    const int32_t n = node.Count();
    if (node.IsLeaf()) {
      PushLevel(path, page_no, 0, n);
      return;
    }
    if (n == 0) IntegrityError(btree_error::kIntegrityEmptyPage, page_no, 0);
    // Where a cut key ties, the bound may lie on either side: go the way from which the leaf
    // walk that follows reaches it.
    auto goes_right = [&](int32_t i) {
      const int c =
          key_ref_->CompareShortKeys(node.Key(i), key, false, session_id, nullptr, nullptr);
      if (c != 0) return c < 0;
      // A lower bound is followed by a forward walk and an upper bound by a backward one, so a tie
      // goes to the side that walk can recover from. When short keys are exact, a tie is a true
      // equality: a strict lower bound skips equal keys and may go right, and a strict upper bound
      // skips them and must go left.
      const bool right_on_tie = upper ? (!strict || !exact_short) : (strict && exact_short);
      return right_on_tie;
    };
    const int32_t lo = FirstNotRight(1, n, goes_right);
    PushLevel(path, page_no, lo - 1, n);
    page_no = node.Child(lo - 1);
  }
}

void BTree::DescendEdge(int32_t session_id, bool last, KeyPath* path) {
  path->Clear();
  int32_t page_no = root_page_no_;
  for (;;) {
    Node node = Get(session_id, page_no);
    const int32_t n = node.Count();
    // For an empty root leaf, max(n - 1, 0) keeps the entry at 0; callers detect that case from
    // the leaf's count of zero.
    const int32_t entry = last ? std::max(n - 1, 0) : 0;
    PushLevel(path, page_no, entry, n);
    if (node.IsLeaf()) return;
    if (n == 0) IntegrityError(btree_error::kIntegrityEmptyPage, page_no, 0);
    page_no = node.Child(entry);
  }
}

bool BTree::FindExact(int32_t session_id, const uint8_t* key, const uint8_t* reference,
                      KeyPath* path) {
  // When no equal entry exists, the path still points at the insertion position, and its position
  // type is left unchanged.
  DescendExact(session_id, key, reference, path);
  KeyPathItem& leaf = path->items[static_cast<size_t>(path->count - 1)];
  Node node = Get(session_id, leaf.page_no);
  if (leaf.entry_no < node.Count() &&
      CompareToLeafEntry(session_id, key, reference, node, leaf.entry_no) == 0) {
    path->position_type = kppOnKey;
    return true;
  }
  return false;
}

bool BTree::FindFirstNotBelow(int32_t session_id, const uint8_t* key, bool strict, KeyPath* path) {
  DescendBound(session_id, key, false, strict, path);
  for (;;) {
    KeyPathItem& leaf = path->items[static_cast<size_t>(path->count - 1)];
    Node node = Get(session_id, leaf.page_no);
    const int32_t n = node.Count();
    // Example with leaf keys 3, 5, 5, 7 and key 5: without strict, lo = 1 (the first 5); with
    // strict, lo = 3 (the 7).
    const int32_t lo = FirstNotRight(0, n, [&](int32_t i) {
      const int c = CompareToLeafEntry(session_id, key, nullptr, node, i);
      return strict ? c >= 0 : c > 0;
    });
    leaf.entry_count = n;
    if (lo < n) {
      leaf.entry_no = lo;
      path->position_type = kppOnKey;
      return true;
    }
    // Only the root leaf may be empty, so an empty leaf means an empty tree.
    if (n == 0) return false;
    // Placing the position on the last entry makes Next move to entry 0 of the right neighbour,
    // where the search runs again; the pin is dropped first, because Next fetches pages itself.
    leaf.entry_no = n - 1;
    node.Release();
    if (!Next(session_id, path)) return false;
  }
}

bool BTree::FindLastNotAbove(int32_t session_id, const uint8_t* key, bool strict, KeyPath* path) {
  DescendBound(session_id, key, true, strict, path);
  for (;;) {
    KeyPathItem& leaf = path->items[static_cast<size_t>(path->count - 1)];
    Node node = Get(session_id, leaf.page_no);
    const int32_t n = node.Count();
    // The first entry above key (or not below it when strict).
    const int32_t lo = FirstNotRight(0, n, [&](int32_t i) {
      const int c = CompareToLeafEntry(session_id, key, nullptr, node, i);
      return strict ? c > 0 : c >= 0;
    });
    leaf.entry_count = n;
    if (lo > 0) {
      leaf.entry_no = lo - 1;
      path->position_type = kppOnKey;
      return true;
    }
    if (n == 0) return false;
    // Placing the position on entry 0 makes Prior move to the last entry of the left neighbour,
    // and the search repeats there.
    leaf.entry_no = 0;
    node.Release();
    if (!Prior(session_id, path)) return false;
  }
}

bool BTree::GoFirst(int32_t session_id, KeyPath* path) {
  DescendEdge(session_id, false, path);
  if (path->Leaf().entry_count == 0) return false;
  path->position_type = kppOnKey;
  return true;
}

bool BTree::GoLast(int32_t session_id, KeyPath* path) {
  DescendEdge(session_id, true, path);
  if (path->Leaf().entry_count == 0) return false;
  path->position_type = kppOnKey;
  return true;
}

bool BTree::Next(int32_t session_id, KeyPath* path) { return Step(session_id, path, true); }

bool BTree::Prior(int32_t session_id, KeyPath* path) { return Step(session_id, path, false); }

bool BTree::Step(int32_t session_id, KeyPath* path, bool forward) {
  if (path->count <= 0) {
    throw EngineException(
        forward ? btree_error::kInvalidPositionNext : btree_error::kInvalidPositionPrior,
        "Index error: invalid position");
  }
  // The deepest level that can move one entry this way; the levels below it then start over at
  // the near end of their neighbouring page.
  auto at_end = [forward](const KeyPathItem& item) {
    // Forward, a level is at its end on its last entry; backward, on entry 0.
    return forward ? item.entry_no >= item.entry_count - 1 : item.entry_no <= 0;
  };
  int32_t level = path->count - 1;
  while (level >= 0 && at_end(path->items[static_cast<size_t>(level)])) --level;
  // At the very first or last entry of the tree, false is returned and the path is left as it was.
  if (level < 0) return false;
  KeyPath moved = *path;
  moved.items[static_cast<size_t>(level)].entry_no += forward ? 1 : -1;
  // The lower levels move to the neighbour page on their own level instead of descending from the
  // moved entry; this relies on each level's chain following key order, so the page after the last
  // child of one node is the first child of the next.
  for (int32_t d = level + 1; d < moved.count; ++d) {
    KeyPathItem& item = moved.items[static_cast<size_t>(d)];
    int32_t neighbour;
    {
      Node node = Get(session_id, item.page_no);
      neighbour = forward ? node.Right() : node.Left();
    }
    if (neighbour < 0) {
      throw EngineException(
          forward ? btree_error::kMissingRightNeighbour : btree_error::kMissingLeftNeighbour,
          "Index error: invalid page number");
    }
    Node next = Get(session_id, neighbour);
    // Example: with root entry 0 of 2 and leaf entry 4 of 5, the leaf is at its end, so the root
    // moves to entry 1 and the leaf becomes the right neighbour at entry 0.
    item = {neighbour, forward ? 0 : next.Count() - 1, next.Count()};
  }
  *path = moved;
  return true;
}

void BTree::ReadEntry(int32_t session_id, const KeyPath& path, uint8_t* key, uint8_t* reference) {
  if (path.count <= 0) {
    throw EngineException(btree_error::kInvalidPositionNext, "Index error: invalid position");
  }
  const KeyPathItem& leaf = path.Leaf();
  Node node = Get(session_id, leaf.page_no);
  // The path may be older than the page, so the position is checked against the page's current
  // count.
  if (!node.IsLeaf() || leaf.entry_no < 0 || leaf.entry_no >= node.Count()) {
    throw EngineException(btree_error::kInvalidPositionNext, "Index error: invalid position");
  }
  // Either output buffer may be null, and then that part is not copied.
  if (key) std::memcpy(key, node.Key(leaf.entry_no), key_size_);
  if (reference) std::memcpy(reference, node.Ref(leaf.entry_no), leaf_reference_size_);
}

int BTree::CompareWithEntry(int32_t session_id, const uint8_t* key, const KeyPath& path) {
  const KeyPathItem& leaf = path.Leaf();
  Node node = Get(session_id, leaf.page_no);
  if (!node.IsLeaf() || leaf.entry_no < 0 || leaf.entry_no >= node.Count()) {
    throw EngineException(btree_error::kInvalidPositionNext, "Index error: invalid position");
  }
  // No reference is passed, so an entry with an equal key compares as 0 whatever its reference.
  return CompareToLeafEntry(session_id, key, nullptr, node, leaf.entry_no);
}

void BTree::ReadEntryByEntryNumbers(int32_t session_id, const KeyPath& path, uint8_t* key,
                                    uint8_t* reference) {
  if (path.count <= 0) {
    throw EngineException(btree_error::kInvalidPositionNext, "Index error: invalid position");
  }
  // The page numbers in the path are ignored: the root is descended again by entry numbers alone,
  // which is what a path from UnpackPosition carries.
  int32_t page_no = root_page_no_;
  for (int32_t d = 0; d < path.count; ++d) {
    Node node = Get(session_id, page_no);
    const int32_t e = path.items[static_cast<size_t>(d)].entry_no;
    if (e < 0 || e >= node.Count() || node.IsLeaf() != (d == path.count - 1)) {
      throw EngineException(btree_error::kInvalidPositionNext, "Index error: invalid position");
    }
    if (node.IsLeaf()) {
      if (key) std::memcpy(key, node.Key(e), key_size_);
      if (reference) std::memcpy(reference, node.Ref(e), leaf_reference_size_);
      return;
    }
    page_no = node.Child(e);
  }
}

void BTree::VisitLeafEntries(
    int32_t session_id, const KeyPath& path, bool backward,
    const std::function<bool(const uint8_t* key, const uint8_t* reference)>& visit) {
  if (path.count <= 0) {
    throw EngineException(btree_error::kInvalidPositionNext, "Index error: invalid position");
  }
  const KeyPathItem& leaf = path.Leaf();
  Node node = Get(session_id, leaf.page_no);
  const int32_t n = node.Count();
  if (!node.IsLeaf() || leaf.entry_no < 0 || leaf.entry_no >= n) {
    throw EngineException(btree_error::kInvalidPositionNext, "Index error: invalid position");
  }
  // The entries are read through one base pointer: the node's accessors re-read the header
  // for every entry.
  const uint8_t* first = node.Entry(0);
  const size_t es = node.EntrySize();
  const int32_t step = backward ? -1 : 1;
  // Only the current leaf is visited, from the position toward its end or its start, stopping
  // early when visit returns false.
  for (int32_t i = leaf.entry_no; i >= 0 && i < n; i += step) {
    const uint8_t* entry = first + static_cast<size_t>(i) * es;
    if (!visit(entry, entry + key_size_)) return;
  }
}

void BTree::SetReferenceAt(int32_t session_id, const KeyPath& path, const uint8_t* reference) {
  const KeyPathItem& leaf = path.Leaf();
  Node node = Get(session_id, leaf.page_no);
  if (!node.IsLeaf() || leaf.entry_no >= node.Count()) {
    throw EngineException(btree_error::kInvalidPositionNext, "Index error: invalid position");
  }
  // Only the reference is overwritten; the key, and so the entry's place by key, stays unchanged.
  std::memcpy(node.Ref(leaf.entry_no), reference, leaf_reference_size_);
  node.MarkDirty();
}

// ---- numbers ----

int64_t BTree::RecNoOf(int32_t session_id, const KeyPath& path) {
  const KeyPathItem& leaf = path.Leaf();
  // The number is 1-based: the entries of every leaf to the left are added to this one's position.
  // Example: with one leaf of 3 entries to the left and entry 1 here, the result is 1 + 1 + 3 = 5.
  int64_t rec_no = leaf.entry_no + 1;
  int32_t page_no;
  {
    Node node = Get(session_id, leaf.page_no);
    page_no = node.Left();
  }
  // The seen set turns a cycle in the left links into an integrity error instead of an endless
  // loop.
  std::set<int32_t> seen{leaf.page_no};
  while (page_no >= 0) {
    if (!seen.insert(page_no).second) {
      IntegrityError(btree_error::kIntegrityCircularLinks, page_no, 0);
    }
    Node node = Get(session_id, page_no);
    rec_no += node.Count();
    page_no = node.Left();
  }
  return rec_no;
}

void BTree::PathOfRecNo(int32_t session_id, int64_t rec_no, KeyPath* path) {
  DescendEdge(session_id, false, path);
  if (path->Leaf().entry_count == 0) {
    throw EngineException(btree_error::kRecNoInEmptyIndex,
                          "Cannot retrieve record from empty index");
  }
  if (rec_no < 1) {
    throw EngineException(btree_error::kRecNoPastEnd, "Cannot set RecNo greater than RecordCount");
  }
  // Whole leaves are skipped from the left. Example with leaves of 3 and 4 entries and rec_no 5:
  // the first leaf gives 3 < 5, so before = 3 and the walk steps on; the second gives 3 + 4 >= 5,
  // so the entry is 5 - 3 - 1 = 1.
  int64_t before = 0;
  for (;;) {
    KeyPathItem& leaf = path->items[static_cast<size_t>(path->count - 1)];
    const int32_t n = leaf.entry_count;
    if (before + n >= rec_no) {
      leaf.entry_no = static_cast<int32_t>(rec_no - before - 1);
      path->position_type = kppOnKey;
      return;
    }
    before += n;
    // The last entry is chosen so that Next moves to entry 0 of the right neighbour; reaching the
    // end means rec_no is past the count.
    leaf.entry_no = n - 1;
    if (n == 0 || !Next(session_id, path)) {
      throw EngineException(btree_error::kRecNoPastEnd,
                            "Cannot set RecNo greater than RecordCount");
    }
  }
}

int64_t BTree::CountEntries(int32_t session_id) {
  int64_t count = 0;
  ForEachEntry(session_id, [&](const uint8_t*, const uint8_t*) {
    ++count;
    return true;
  });
  return count;
}

// A fraction in [0, 1) built from the entry numbers of every level. Example: root entry 1 of 4 and
// leaf entry 2 of 10 give 1/4 + 2/40 = 0.3. A level with no entries ends the sum.
double BTree::ApproxPosition(const KeyPath& path) {
  double position = 0, scale = 1;
  for (int32_t d = 0; d < path.count; ++d) {
    const KeyPathItem& item = path.items[static_cast<size_t>(d)];
    if (item.entry_count <= 0) break;
    scale *= item.entry_count;
    position += item.entry_no / scale;
  }
  return position;
}

int64_t BTree::PackPosition(const KeyPath& path) const {
  // Each level is one digit, entry_no + 1, so no digit is ever zero. With base 101, entries (1, 2)
  // pack as 2*101 + 3 = 205; a digit stays below the base only while entry numbers stay below
  // GetMaxEntriesPerPage.
  const int64_t base = GetMaxEntriesPerPage() + 1;
  int64_t value = 0;
  for (int32_t d = 0; d < path.count; ++d) {
    // (M + 1)^depth outgrows 32 bits on large trees and 63 bits on deep ones with small keys:
    // refuse before the number wraps into another position's.
    if (value > (std::numeric_limits<int64_t>::max() - base) / base) {
      throw EngineException(btree_error::kPackedPositionOverflow,
                            "Index position too deep to number: %d levels of %d entries",
                            {path.count, static_cast<int32_t>(base - 1)});
    }
    value = value * base + (path.items[static_cast<size_t>(d)].entry_no + 1);
  }
  return value;
}

void BTree::UnpackPosition(int64_t packed, KeyPath* path) const {
  const int64_t base = GetMaxEntriesPerPage() + 1;
  std::vector<int32_t> digits;
  // Digits come out lowest level first and are reversed below: 205 gives 3, then 2, so the entries
  // are 1 and 2. At most kMaxKeyPathLevels digits are read.
  while (packed > 0 && digits.size() < static_cast<size_t>(kMaxKeyPathLevels)) {
    digits.push_back(static_cast<int32_t>(packed % base));
    packed /= base;
  }
  path->Clear();
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    // Only entry numbers are recovered: the page numbers are -1 and the counts 0, so the path
    // suits ReadEntryByEntryNumbers but not the page-based reads or Step.
    path->items[static_cast<size_t>(path->count++)] = {-1, *it - 1, 0};
  }
  path->position_type = kppOnKey;
}

// Both paths must have the same depth and run through the same pages; the first level where the
// entry numbers differ decides the order.
int BTree::ComparePaths(const KeyPath& path1, const KeyPath& path2) {
  if (path1.count != path2.count) {
    throw EngineException(btree_error::kInvalidKeyPathDepth, "Invalid index key path");
  }
  for (int32_t d = 0; d < path1.count; ++d) {
    const KeyPathItem& a = path1.items[static_cast<size_t>(d)];
    const KeyPathItem& b = path2.items[static_cast<size_t>(d)];
    if (a.page_no != b.page_no) {
      throw EngineException(btree_error::kInvalidKeyPathPage, "Invalid index key path");
    }
    if (a.entry_no != b.entry_no) return a.entry_no < b.entry_no ? -1 : 1;
  }
  return 0;
}

void BTree::ForEachEntry(
    int32_t session_id,
    const std::function<bool(const uint8_t* key, const uint8_t* reference)>& visit) {
  KeyPath path;
  // The walk starts at the leftmost leaf and follows right links, so the entries arrive in key
  // order; visit returning false stops it.
  DescendEdge(session_id, false, &path);
  int32_t page_no = path.Leaf().page_no;
  std::set<int32_t> seen;
  while (page_no >= 0) {
    if (!seen.insert(page_no).second) {
      IntegrityError(btree_error::kIntegrityCircularLinks, page_no, 0);
    }
    Node node = Get(session_id, page_no);
    for (int32_t i = 0; i < node.Count(); ++i) {
      if (!visit(node.Key(i), node.Ref(i))) return;
    }
    page_no = node.Right();
  }
}

// ---- loading sorted entries ----

struct BTree::SortedLoader::State {
  // The loader's state across Next calls: the expected and loaded counts, how entries spread over
  // the leaf pages, the page being filled, the previous page kept for linking, and the node
  // entries for the level above.
  BTree* tree = nullptr;
  int32_t session_id = 0;
  int64_t count = 0;
  int64_t loaded = 0;
  bool in_root = false;  // every entry fits the root leaf
  Node root;
  // The leaf level: how many pages and how the entries spread over them.
  int64_t pages = 0, base = 0, longer = 0;
  int64_t page_index = -1;
  int32_t on_page = 0, page_count = 0;
  Node page, prev;
  std::vector<uint8_t> firsts;  // per finished leaf: its first key and page number

  void ClosePage() {
    // Fixes the page's count, records its first key and page number as a node entry for the level
    // above, and keeps the page as prev so the next page can link to it.
    if (!page) return;
    page.SetCount(on_page);
    const uint16_t node_es = tree->EntrySize(false);
    const size_t at = firsts.size();
    firsts.resize(at + node_es);
    std::memcpy(firsts.data() + at, page.Key(0), tree->key_size_);
    StoreLE<int32_t>(firsts.data() + at + tree->key_size_, page.PageNo());
    prev = std::move(page);
  }
};

BTree::SortedLoader::SortedLoader(BTree* tree, int32_t session_id, int64_t count)
    : state_(std::make_unique<State>()) {
  State& st = *state_;
  st.tree = tree;
  st.session_id = session_id;
  st.count = count;
  Node root = tree->Get(session_id, tree->root_page_no_);
  // Loading starts only from an empty root leaf, as left by CreateRoot or Empty.
  if (!root.IsLeaf() || root.Count() != 0) {
    throw EngineException(btree_error::kLoadIntoNonEmptyTree, "Internal index error");
  }
  // A level of nodes needs two entries a page to narrow down to one root.
  if (tree->Capacity(true) < 1 || tree->Capacity(false) < 2) {
    throw EngineException(btree_error::kInvalidKeyPart, "Internal index error");
  }
  if (count <= tree->Capacity(true)) {
    // A root leaf holds them all: filled in place, as inserts would have left it.
    st.in_root = true;
    st.root = std::move(root);
    return;
  }
  const int64_t capacity = tree->Capacity(true);
  // Pages are rounded up: 1000 entries at 300 per page need 4 pages.
  st.pages = (count + capacity - 1) / capacity;
  // The entries are spread evenly: no page of the level is left nearly empty at its end.
  st.base = count / st.pages;
  // With 1000 entries over 4 pages, base = 250 and longer = 0; with 1001, the first page takes
  // 251. A plain fill would leave 300, 300, 300, 100.
  st.longer = count % st.pages;
  st.firsts.reserve(static_cast<size_t>(st.pages) * tree->EntrySize(false));
}

BTree::SortedLoader::~SortedLoader() = default;

int64_t BTree::SortedLoader::Loaded() const { return state_->loaded; }

// Hands out the next entry slot for the caller to fill, in ascending order. The count of a page is
// written only when it is closed, and in root mode only in Finish; asking for more than count
// slots throws.
uint8_t* BTree::SortedLoader::Next() {
  State& st = *state_;
  if (st.loaded >= st.count) {
    throw EngineException(btree_error::kLoadIntoNonEmptyTree, "Internal index error");
  }
  if (st.in_root) return st.root.Entry(static_cast<int32_t>(st.loaded++));
  if (!st.page || st.on_page == st.page_count) {
    st.ClosePage();
    ++st.page_index;
    st.page = st.tree->Add(st.session_id);
    uint8_t* data = st.page.Data();
    // The page comes from Add as a non-leaf page and is marked a leaf here; its left link points
    // to the page before, and that page's right link to this one.
    data[L::kIsLeaf] = 1;
    data[L::kHasKeys] = 1;
    StoreLE<int32_t>(data + L::kLeftPageNo, st.prev ? st.prev.PageNo() : -1);
    if (st.prev) st.prev.SetRight(st.page.PageNo());
    // After linking, only the page being filled stays pinned.
    st.prev.Release();
    st.on_page = 0;
    // The first `longer` pages take one entry more than base.
    st.page_count = static_cast<int32_t>(st.base + (st.page_index < st.longer ? 1 : 0));
  }
  ++st.loaded;
  return st.page.Entry(st.on_page++);
}

void BTree::SortedLoader::Finish() {
  State& st = *state_;
  BTree* tree = st.tree;
  if (st.in_root) {
    st.root.SetCount(static_cast<int32_t>(st.loaded));
    st.root.Release();
    return;
  }
  st.ClosePage();
  st.prev.Release();
  // Outside root mode, Next was never called, so there is nothing to build above and the root
  // stays an empty leaf.
  if (st.loaded == 0) return;
  std::vector<uint8_t> firsts;
  firsts.swap(st.firsts);
  const uint16_t node_es = tree->EntrySize(false);
  for (;;) {
    const int64_t n = static_cast<int64_t>(firsts.size() / node_es);
    // Entry 0 of a level's first node is never compared and stays all zero.
    std::memset(firsts.data(), 0, tree->key_size_);
    // Levels of nodes are built until one fits the root. Each level holds at least two entries per
    // page, so every round shrinks the count and the loop ends. The root keeps its number and its
    // -1 links, and becomes a node over the top level.
    if (n <= tree->Capacity(false)) {
      Node root = tree->Get(st.session_id, tree->root_page_no_);
      root.SetIsLeaf(false);
      root.SetEntries(firsts.data(), static_cast<int32_t>(n));
      return;
    }
    std::vector<uint8_t> upper;
    int64_t at = 0;
    tree->LoadLevel(
        st.session_id, false, n,
        [&](uint8_t* entry) {
          std::memcpy(entry, firsts.data() + static_cast<size_t>(at) * node_es, node_es);
          ++at;
        },
        &upper);
    firsts.swap(upper);
  }
}

// next_entry must fill each slot it receives, key then reference, and the entries must arrive in
// ascending order.
void BTree::LoadSorted(int32_t session_id, int64_t count,
                       const std::function<void(uint8_t* entry)>& next_entry) {
  SortedLoader loader(this, session_id, count);
  for (int64_t i = 0; i < count; ++i) next_entry(loader.Next());
  loader.Finish();
}

// Builds one level on fresh pages, chained left to right, and appends a node entry (first key,
// page number) for each page to firsts, for the level above.
void BTree::LoadLevel(int32_t session_id, bool leaf, int64_t count,
                      const std::function<void(uint8_t* entry)>& next_entry,
                      std::vector<uint8_t>* firsts) {
  const int64_t capacity = Capacity(leaf);
  const int64_t pages = (count + capacity - 1) / capacity;
  // The entries are spread evenly: no page of the level is left nearly empty at its end.
  const int64_t base = count / pages, longer = count % pages;
  // The entries in firsts are node entries, whatever kind of level is being built.
  const uint16_t node_es = EntrySize(false);
  firsts->reserve(static_cast<size_t>(pages) * node_es);
  Node prev;
  for (int64_t p = 0; p < pages; ++p) {
    Node page = Add(session_id);
    uint8_t* data = page.Data();
    data[L::kIsLeaf] = leaf ? 1 : 0;
    data[L::kHasKeys] = 1;
    StoreLE<int32_t>(data + L::kLeftPageNo, prev ? prev.PageNo() : -1);
    const int32_t n = static_cast<int32_t>(base + (p < longer ? 1 : 0));
    for (int32_t i = 0; i < n; ++i) next_entry(page.Entry(i));
    page.SetCount(n);
    const size_t at = firsts->size();
    firsts->resize(at + node_es);
    std::memcpy(firsts->data() + at, page.Key(0), key_size_);
    StoreLE<int32_t>(firsts->data() + at + key_size_, page.PageNo());
    if (prev) prev.SetRight(page.PageNo());
    // Invariants 1 and 4: the level's pages are chained in order and none is empty.
    ENGINE_DCHECK(n > 0 && (!prev || (prev.Right() == page.PageNo() &&
                                      page.Left() == prev.PageNo() && prev.IsLeaf() == leaf)));
    prev = std::move(page);
  }
}

// ---- inserting ----

void BTree::Insert(int32_t session_id, const uint8_t* key, const uint8_t* reference) {
  KeyPath path;
  // DescendExact leaves the path at the insertion point of (key, reference).
  DescendExact(session_id, key, reference, &path);
  const int32_t level = path.count - 1;
  const KeyPathItem& leaf = path.items[static_cast<size_t>(level)];
  const uint16_t es = EntrySize(true);
  std::vector<uint8_t> entries;
  int32_t count;
  {
    Node node = Get(session_id, leaf.page_no);
    count = node.Count();
    if (count + 1 <= Capacity(true)) {
      // The entry fits the leaf: the later entries move up by one in place.
      uint8_t* at = node.Entry(leaf.entry_no);
      // The memmove shifts entries entry_no..count-1 up by one slot to make room at the insertion
      // point.
      std::memmove(at + es, at, static_cast<size_t>(count - leaf.entry_no) * es);
      std::memcpy(at, key, key_size_);
      std::memcpy(at + key_size_, reference, leaf_reference_size_);
      node.SetCount(count + 1);
      ENGINE_DCHECK(LeafEntryInOrder(session_id, node, leaf.entry_no));  // invariant 2
      return;
    }
    // A full leaf: its entries are copied out, the new entry is inserted into the copy, and
    // StoreEntries splits it.
    entries = node.Entries();
  }
  std::vector<uint8_t> entry(es, 0);
  std::memcpy(entry.data(), key, key_size_);
  std::memcpy(entry.data() + key_size_, reference, leaf_reference_size_);
  entries.insert(entries.begin() + static_cast<ptrdiff_t>(leaf.entry_no) * es, entry.begin(),
                 entry.end());
  // Every page the splits will need is taken first: an allocation that fails leaves the tree
  // untouched (a page never holds more entries than fit it).
  int needed = 0;
  // From the leaf up, every level that is full will split and needs one new page, and the root
  // needs two. The walk stops at the first level with room. Example: a full leaf under a root with
  // room needs 1; a full leaf under a full root needs 1 + 2 = 3.
  for (int32_t d = level; d >= 0; --d) {
    const KeyPathItem& item = path.items[static_cast<size_t>(d)];
    const int32_t visited = d == level ? count : item.entry_count;
    if (visited + 1 <= Capacity(d == level)) break;
    needed += d == 0 ? 2 : 1;
  }
  std::vector<Node> spare;
  for (int i = 0; i < needed; ++i) spare.push_back(Add(session_id));
  // TakePage hands these pages out while the splits run; the guard clears the pointer when Insert
  // leaves, including by an exception.
  spare_pages_ = &spare;
  ScopeGuard forget([this] { spare_pages_ = nullptr; });
  StoreEntries(session_id, &path, level, entries, count + 1);
  for (Node& unused : spare) {  // none when the count above is right
    const int32_t page_no = unused.PageNo();
    unused.Release();
    page_manager_->RemovePage(session_id, page_no);
  }
  ENGINE_DCHECK(RootInPlace(session_id));  // invariant 4
}

BTree::Node BTree::TakePage(int32_t session_id) {
  if (spare_pages_ != nullptr && !spare_pages_->empty()) {
    Node node = std::move(spare_pages_->back());
    spare_pages_->pop_back();
    return node;
  }
  return Add(session_id);
}

void BTree::InsertIntoNode(int32_t session_id, KeyPath* path, int32_t level, const uint8_t* key,
                           int32_t child_page_no) {
  KeyPathItem& item = path->items[static_cast<size_t>(level)];
  std::vector<uint8_t> entries;
  int32_t count;
  {
    Node node = Get(session_id, item.page_no);
    if (node.IsLeaf()) {
      throw EngineException(btree_error::kNodeOperationOnLeaf, "Internal index error");
    }
    entries = node.Entries();
    count = node.Count();
  }
  const uint16_t es = EntrySize(false);
  std::vector<uint8_t> entry(es, 0);
  std::memcpy(entry.data(), key, key_size_);
  StoreLE<int32_t>(entry.data() + key_size_, child_page_no);
  const int32_t at = std::min(item.entry_no + 1, count);
  entries.insert(entries.begin() + static_cast<ptrdiff_t>(at) * es, entry.begin(), entry.end());
  StoreEntries(session_id, path, level, entries, count + 1);
}

void BTree::StoreEntries(int32_t session_id, KeyPath* path, int32_t level,
                         const std::vector<uint8_t>& entries, int32_t count) {
  KeyPathItem& item = path->items[static_cast<size_t>(level)];
  Node page = Get(session_id, item.page_no);
  const bool leaf = page.IsLeaf();
  const uint16_t es = EntrySize(leaf);
  // Below capacity, the entries are written as they are and the path's count follows.
  if (count <= Capacity(leaf)) {
    page.SetEntries(entries.data(), count);
    item.entry_count = count;
    ENGINE_DCHECK(page.IsRoot() || count > 0);  // invariant 4
    return;
  }
  // Splits at the middle: 11 entries give h = 5, so 5 stay and 6 move right. The separator is the
  // first key of the right half.
  const int32_t h = count / 2;
  ENGINE_DCHECK(h > 0 && count - h > 0);  // invariant 4: both halves hold entries
  const uint8_t* left_half = entries.data();
  const uint8_t* right_half = entries.data() + static_cast<size_t>(h) * es;
  std::vector<uint8_t> separator(right_half, right_half + key_size_);

  if (page.IsRoot()) {
    // Both halves move to new pages so that the root keeps its number. The pages are taken
    // before anything changes: a failed allocation leaves the tree as it was.
    Node left = TakePage(session_id);
    Node right = TakePage(session_id);
    left.CopyHeaderFrom(page);
    right.CopyHeaderFrom(page);
    left.SetIsRoot(false);
    right.SetIsRoot(false);
    left.SetLeft(-1);
    left.SetRight(right.PageNo());
    right.SetLeft(left.PageNo());
    right.SetRight(-1);
    left.SetEntries(left_half, h);
    right.SetEntries(right_half, count - h);
    // The root becomes a node with two entries: entry 0 with a zero key pointing to the left half,
    // entry 1 with the separator pointing to the right half. The tree gains a level.
    std::vector<uint8_t> root_entries(2u * EntrySize(false), 0);
    StoreLE<int32_t>(root_entries.data() + key_size_, left.PageNo());
    std::memcpy(root_entries.data() + EntrySize(false), separator.data(), key_size_);
    StoreLE<int32_t>(root_entries.data() + EntrySize(false) + key_size_, right.PageNo());
    page.SetIsLeaf(false);
    page.SetEntries(root_entries.data(), 2);
    // Invariants 1 and 3: the halves are one level's chain, the separator is the right half's
    // first key; invariant 4: the root kept its page.
    ENGINE_DCHECK(left.IsLeaf() == right.IsLeaf() && left.Right() == right.PageNo() &&
                  right.Left() == left.PageNo() && left.Left() < 0 && right.Right() < 0);
    ENGINE_DCHECK(std::memcmp(right.Key(0), separator.data(), key_size_) == 0);
    ENGINE_DCHECK(page.IsRoot() && page.PageNo() == root_page_no_);
    return;
  }

  // The new page and the old right neighbour are fetched before anything changes.
  Node right = TakePage(session_id);
  Node old_right;
  if (page.Right() >= 0) old_right = GetNeighbour(session_id, page, page.Right());
  // The new page copies the header, including the leaf flag, and is linked in between the page and
  // its old right neighbour.
  right.CopyHeaderFrom(page);
  right.SetLeft(page.PageNo());
  right.SetRight(page.Right());
  right.SetEntries(right_half, count - h);
  if (old_right) old_right.SetLeft(right.PageNo());
  page.SetRight(right.PageNo());
  page.SetEntries(left_half, h);
  const int32_t right_no = right.PageNo();
  ENGINE_DCHECK(std::memcmp(right.Key(0), separator.data(), key_size_) == 0);  // invariant 3
  const int32_t page_no = page.PageNo(), old_right_no = old_right ? old_right.PageNo() : -1;
  page.Release();
  right.Release();
  old_right.Release();
  // Invariant 1: the new page stands between the page and its old right neighbour.
  ENGINE_DCHECK(AreNeighbours(session_id, page_no, right_no));
  ENGINE_DCHECK(old_right_no < 0 || AreNeighbours(session_id, right_no, old_right_no));
  item.entry_count = h;
  // The separator and the new page go into the parent, which can split in turn; every pin here is
  // released first, and a non-root page always has a parent level on the path.
  InsertIntoNode(session_id, path, level - 1, separator.data(), right_no);
}

// ---- deleting ----

bool BTree::Delete(int32_t session_id, const uint8_t* key, const uint8_t* reference) {
  KeyPath path;
  // Both key and reference must match: an absent entry returns false and leaves the tree
  // unchanged.
  if (!FindExact(session_id, key, reference, &path)) return false;
  RemoveEntry(session_id, &path, path.count - 1);
  ENGINE_DCHECK(RootInPlace(session_id));  // invariant 4
  return true;
}

void BTree::DeleteAt(int32_t session_id, KeyPath* path) {
  if (path->count <= 0) {
    throw EngineException(btree_error::kInvalidPositionNext, "Index error: invalid position");
  }
  // The path's leaf position is taken as it stands, so it must come from a search or step on the
  // current tree.
  RemoveEntry(session_id, path, path->count - 1);
  ENGINE_DCHECK(RootInPlace(session_id));  // invariant 4
}

void BTree::RemoveEntry(int32_t session_id, KeyPath* path, int32_t level) {
  KeyPathItem& item = path->items[static_cast<size_t>(level)];
  {
    Node page = Get(session_id, item.page_no);
    const int32_t n = page.Count();
    if (n == 0) {
      throw EngineException(btree_error::kRemoveFromEmptyPage, "Index error: page is empty");
    }
    const uint16_t es = page.EntrySize();
    // Moves the later entries down over the removed one; the pin ends before Rebalance, which may
    // free this page.
    std::memmove(page.Entry(item.entry_no), page.Entry(item.entry_no + 1),
                 static_cast<size_t>(n - item.entry_no - 1) * es);
    page.SetCount(n - 1);
    item.entry_count = n - 1;
  }
  Rebalance(session_id, path, level);
}

void BTree::SetAncestorSeparator(int32_t session_id, KeyPath* path, int32_t level, bool left_side,
                                 const uint8_t* key) {
  // left_side: the nearest ancestor above `level` whose chosen entry is not its first gets the
  // key at its chosen entry; otherwise the nearest whose chosen entry is not its last gets it at
  // the entry after the chosen one.
  for (int32_t d = level - 1; d >= 0; --d) {
    const KeyPathItem& a = path->items[static_cast<size_t>(d)];
    // When no ancestor qualifies, the page is at the edge of the tree on that side and nothing is
    // written.
    if (left_side ? a.entry_no > 0 : a.entry_no < a.entry_count - 1) {
      Node node = Get(session_id, a.page_no);
      std::memcpy(node.Key(left_side ? a.entry_no : a.entry_no + 1), key, key_size_);
      node.MarkDirty();
      return;
    }
  }
}

void BTree::Rebalance(int32_t session_id, KeyPath* path, int32_t level) {
  const KeyPathItem item = path->items[static_cast<size_t>(level)];
  Node page = Get(session_id, item.page_no);
  // A root leaf may hold any number of entries, even none. A root node left empty becomes an empty
  // leaf, and any other root node is passed to CollapseRoot, which acts only on exactly one entry.
  if (page.IsRoot()) {
    if (page.IsLeaf()) return;
    if (page.Count() == 0) {
      page.InitEmpty(true, true);
      return;
    }
    page.Release();
    CollapseRoot(session_id);
    return;
  }
  const int32_t n = page.Count();
  const uint16_t es = page.EntrySize();
  const uint32_t data_size = page_manager_->PageDataSize();
  const uint32_t entries_offset = L::kEntriesOffset;
  const int32_t parent_level = level - 1;
  const KeyPathItem parent_item = path->items[static_cast<size_t>(parent_level)];

  // An empty page is unlinked from its neighbours, freed, and its entry removed from the parent,
  // which may rebalance in turn.
  if (n == 0) {
    // A page without entries never stays in the tree, whether or not a neighbour could take it.
    const int32_t left_no = page.Left(), right_no = page.Right();
    if (left_no >= 0) GetNeighbour(session_id, page, left_no).SetRight(right_no);
    if (right_no >= 0) GetNeighbour(session_id, page, right_no).SetLeft(left_no);
    page.Release();
    // Invariant 1: the neighbours close the gap.
    ENGINE_DCHECK(left_no < 0 || right_no < 0 || AreNeighbours(session_id, left_no, right_no));
    page_manager_->RemovePage(session_id, item.page_no);
    RemoveEntry(session_id, path, parent_level);
    return;
  }
  // A page at least half full in bytes stays. Example: with 4000 bytes for entries and 16-byte
  // entries, 125 entries stay and 124 try to merge. A page that fits neither neighbour stays
  // underfull.
  if (static_cast<uint32_t>(n) * es >= (data_size - entries_offset) / 2) return;

  // True first key of this page's subtree, for a node page that stops standing first.
  std::vector<uint8_t> first_key, first_ref;
  // The page's own first key is looked up because its entry 0 key, never compared while it stands
  // first, must become a real separator after a merge.
  FirstEntryOfSubtree(session_id, item.page_no, &first_key, &first_ref);

  if (page.Left() >= 0) {
    Node left = GetNeighbour(session_id, page, page.Left());
    // The two pages' entries plus the header must fit one page, and the page is then merged into
    // its left neighbour.
    if (static_cast<uint32_t>(n + left.Count()) * es + entries_offset < data_size) {
      if (!page.IsLeaf()) std::memcpy(page.Key(0), first_key.data(), key_size_);
      // The separator that now has to bound the merged keys from above.
      std::vector<uint8_t> raise;
      {
        Node parent = Get(session_id, parent_item.page_no);
        // When the page is its parent's first child, the ancestor separator that marked the start
        // of its subtree must now mark the start of what follows: the parent's entry 1 key, or,
        // when the parent holds only this page, the first key under the right neighbour.
        if (parent_item.entry_no == 0) {
          if (parent.Count() > 1) {
            raise.assign(parent.Key(1), parent.Key(1) + key_size_);
          } else if (page.Right() >= 0) {
            std::vector<uint8_t> ref;
            FirstEntryOfSubtree(session_id, page.Right(), &raise, &ref);
          }
        }
      }
      // The page's entries are appended after the left page's entries, and the left page takes
      // over the right link.
      std::memcpy(left.Entry(left.Count()), page.Entry(0), static_cast<size_t>(n) * es);
      left.SetCount(left.Count() + n);
      left.SetRight(page.Right());
      if (page.Right() >= 0) GetNeighbour(session_id, page, page.Right()).SetLeft(left.PageNo());
      const int32_t left_no = left.PageNo(), right_no = page.Right();
      left.Release();
      page.Release();
      // Invariant 1: the left page now links to the merged page's right neighbour.
      ENGINE_DCHECK(right_no < 0 || AreNeighbours(session_id, left_no, right_no));
      // The separator is written while the path still matches the tree, before the parent loses
      // its entry.
      if (!raise.empty()) SetAncestorSeparator(session_id, path, parent_level, true, raise.data());
      page_manager_->RemovePage(session_id, item.page_no);
      RemoveEntry(session_id, path, parent_level);
      return;
    }
  }
  if (page.Right() >= 0) {
    Node right = GetNeighbour(session_id, page, page.Right());
    if (static_cast<uint32_t>(n + right.Count()) * es + entries_offset < data_size) {
      // For nodes, both entry 0 keys receive their subtree's true first key, since both end up
      // inside the merged page: the page's at the front, the right page's old first entry after
      // them.
      if (!page.IsLeaf()) {
        std::memcpy(page.Key(0), first_key.data(), key_size_);
        std::vector<uint8_t> right_first, ref;
        FirstEntryOfSubtree(session_id, right.PageNo(), &right_first, &ref);
        std::memcpy(right.Key(0), right_first.data(), key_size_);
      }
      const int32_t m = right.Count();
      // The right page's entries move up by n to make room at the front for the page's entries.
      std::memmove(right.Entry(n), right.Entry(0), static_cast<size_t>(m) * es);
      std::memcpy(right.Entry(0), page.Entry(0), static_cast<size_t>(n) * es);
      right.SetCount(n + m);
      right.SetLeft(page.Left());
      if (page.Left() >= 0) GetNeighbour(session_id, page, page.Left()).SetRight(right.PageNo());
      const int32_t left_no = page.Left(), right_no = right.PageNo();
      right.Release();
      page.Release();
      // Invariant 1: the right page now links to the merged page's left neighbour.
      ENGINE_DCHECK(left_no < 0 || AreNeighbours(session_id, left_no, right_no));
      // The entry leading to the right page now has to bound the moved keys from below.
      {
        Node parent = Get(session_id, parent_item.page_no);
        // The parent's entry after the page leads to the right page, which now starts with the
        // page's keys, so its key becomes first_key. If the page was first on its whole level,
        // that entry becomes the never-compared entry 0 and is zeroed instead.
        if (parent_item.entry_no < parent.Count() - 1) {
          const bool leftmost_entry = parent_item.entry_no == 0 && parent.Left() < 0;
          uint8_t* key = parent.Key(parent_item.entry_no + 1);
          if (leftmost_entry) {
            std::memset(key, 0, key_size_);
          } else {
            std::memcpy(key, first_key.data(), key_size_);
          }
          parent.MarkDirty();
        } else {
          // When the right page sits under another parent, its separator is in the nearest
          // ancestor not at its last entry.
          parent.Release();
          SetAncestorSeparator(session_id, path, parent_level, false, first_key.data());
        }
      }
      page_manager_->RemovePage(session_id, item.page_no);
      RemoveEntry(session_id, path, parent_level);
      return;
    }
  }
}

// While the root is a node with a single child, the child's header and entries are copied into the
// root page, the root flag is restored, the links are cleared and the child is freed. Repeating
// collapses several one-entry levels while the root keeps its number.
void BTree::CollapseRoot(int32_t session_id) {
  for (;;) {
    int32_t child_no;
    {
      Node root = Get(session_id, root_page_no_);
      if (root.IsLeaf() || root.Count() != 1) return;
      child_no = root.Child(0);
      Node child = Get(session_id, child_no);
      const uint32_t size =
          L::kEntriesOffset + static_cast<uint32_t>(child.Count()) * child.EntrySize();
      std::memcpy(root.Data(), child.Data(), size);
      root.SetIsRoot(true);
      root.SetLeft(-1);
      root.SetRight(-1);
    }
    page_manager_->RemovePage(session_id, child_no);
  }
}

// ---- integrity ----

void BTree::CheckIntegrity(int32_t session_id) {
  // When short keys are the full keys, equal keys are ordered by their references, and a repeated
  // entry counts as an error.
  const bool exact = key_ref_->ShortKeySize() == key_ref_->FullKeySize();
  std::set<int32_t> seen;
  std::vector<std::vector<int32_t>> levels;  // pages of each level, in key order
  int leaf_depth = -1;

  // Keys of a subtree: its first and last leaf entries.
  struct Bounds {
    std::vector<uint8_t> first_key, first_ref, last_key, last_ref;
  };
  auto cmp_entries = [&](const uint8_t* k1, const uint8_t* r1, const uint8_t* k2,
                         const uint8_t* r2) {
    int c = key_ref_->CompareShortKeys(k1, k2, exact, session_id, r1, r2);
    return c;
  };

  std::function<Bounds(int32_t, int, bool)> check = [&](int32_t page_no, int depth,
                                                        bool is_root) -> Bounds {
    // The seen set catches both cycles and a page reached twice; the depth bound stops runaway
    // recursion.
    if (depth >= kMaxKeyPathLevels || !seen.insert(page_no).second) {
      IntegrityError(btree_error::kIntegrityCircularLinks, page_no, 0);
    }
    // The page type is read through a pin that accepts any type, released before Get fetches the
    // page as an index page.
    PinnedPage pin = page_manager_->GetPage(session_id, page_no, true, kAnyPageType);
    // Pages of the in-memory and temporary stores carry no header and so no type.
    if (pin->HasHeader() && pin->PageTypeCode() != ptTableIndex) {
      IntegrityError(btree_error::kIntegrityPageType, page_no, 0);
    }
    pin.Reset();
    Node node = Get(session_id, page_no);
    const int32_t n = node.Count();
    if (node.IsRoot() != is_root) IntegrityError(btree_error::kIntegrityPageHeader, page_no, 0);
    if (!is_root && n == 0) IntegrityError(btree_error::kIntegrityEmptyPage, page_no, 0);
    if (static_cast<size_t>(depth) >= levels.size()) levels.resize(static_cast<size_t>(depth) + 1);
    levels[static_cast<size_t>(depth)].push_back(page_no);
    Bounds b;
    if (node.IsLeaf()) {
      if (leaf_depth < 0) leaf_depth = depth;
      // Every leaf must lie at the same depth as the first leaf met.
      if (leaf_depth != depth) IntegrityError(btree_error::kIntegrityLevel, page_no, 0);
      for (int32_t i = 1; i < n; ++i) {
        int c = cmp_entries(node.Key(i - 1), node.Ref(i - 1), node.Key(i), node.Ref(i));
        if (c == 0 && exact) {
          c = BTreeKeyRef::CompareReferences(node.Ref(i - 1), node.Ref(i), leaf_reference_size_);
          if (c == 0) c = 1;  // the same entry twice
        }
        if (c > 0) IntegrityError(btree_error::kIntegrityLeafOrder, page_no, i);
      }
      if (n > 0) {
        b.first_key.assign(node.Key(0), node.Key(0) + key_size_);
        b.first_ref.assign(node.Ref(0), node.Ref(0) + leaf_reference_size_);
        b.last_key.assign(node.Key(n - 1), node.Key(n - 1) + key_size_);
        b.last_ref.assign(node.Ref(n - 1), node.Ref(n - 1) + leaf_reference_size_);
      }
      return b;
    }
    if (n == 0) IntegrityError(btree_error::kIntegrityEmptyPage, page_no, 0);
    // The node's entries are copied first: the children are visited without this pin.
    const std::vector<uint8_t> entries = node.Entries();
    const uint16_t es = EntrySize(false);
    node.Release();
    // Starts at 2 because the node's entry 0 key is not compared.
    for (int32_t i = 2; i < n; ++i) {
      if (key_ref_->CompareShortKeys(entries.data() + static_cast<size_t>(i - 1) * es,
                                     entries.data() + static_cast<size_t>(i) * es, false,
                                     session_id, nullptr, nullptr) > 0) {
        IntegrityError(btree_error::kIntegrityNodeOrder, page_no, i);
      }
    }
    Bounds prev;
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t* sep = entries.data() + static_cast<size_t>(i) * es;
      const int32_t child = LoadLE<int32_t>(sep + key_size_);
      // Each child returns its first and last leaf entries, and these are checked against the
      // separators and against the previous child.
      Bounds cb = check(child, depth + 1, false);
      if (i >= 1) {
        // Every key before the separator is not greater, every key after it not less.
        if (key_ref_->CompareShortKeys(prev.last_key.data(), sep, false, session_id, nullptr,
                                       nullptr) > 0) {
          IntegrityError(btree_error::kIntegrityUpperBound, page_no, i);
        }
        if (key_ref_->CompareShortKeys(sep, cb.first_key.data(), false, session_id, nullptr,
                                       nullptr) > 0) {
          IntegrityError(btree_error::kIntegrityLowerBound, page_no, i);
        }
        // Leaf order carries on across the children.
        int c = cmp_entries(prev.last_key.data(), prev.last_ref.data(), cb.first_key.data(),
                            cb.first_ref.data());
        if (c == 0 && exact) {
          c = BTreeKeyRef::CompareReferences(prev.last_ref.data(), cb.first_ref.data(),
                                             leaf_reference_size_);
          if (c == 0) c = 1;
        }
        if (c > 0) IntegrityError(btree_error::kIntegrityNodeBound, page_no, i);
      }
      if (i == 0) {
        b.first_key = cb.first_key;
        b.first_ref = cb.first_ref;
      }
      b.last_key = cb.last_key;
      b.last_ref = cb.last_ref;
      prev = std::move(cb);
    }
    return b;
  };
  check(root_page_no_, 0, true);

  // The chain of every level runs through exactly the pages met, in their order.
  for (const std::vector<int32_t>& pages : levels) {
    for (size_t k = 0; k < pages.size(); ++k) {
      Node node = Get(session_id, pages[k]);
      // The pages of a level were recorded from left to right, so each page's links must name its
      // recorded neighbours, or -1 at the ends.
      const int32_t want_left = k == 0 ? -1 : pages[k - 1];
      const int32_t want_right = k + 1 == pages.size() ? -1 : pages[k + 1];
      if (node.Left() != want_left) {
        IntegrityError(btree_error::kIntegrityLeftLink, pages[k], 0);
      }
      if (node.Right() != want_right) {
        IntegrityError(btree_error::kIntegrityRightLink, pages[k], 0);
      }
    }
  }
}

}  // namespace engine
