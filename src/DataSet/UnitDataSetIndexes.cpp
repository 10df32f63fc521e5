// Indexes of TMemDataSet: hash tables, AVL trees and static sorted arrays, with their
// lookups and index-ordered traversal.
#include <algorithm>
#include <cassert>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitDataSetInternal.h"

namespace kvt {

// Keeps the single-field indexes of a TMemDataSet and answers key lookups and index-ordered walks
// through them. MakeMemIndex picks one of three kinds from the index and field types. Two kinds, a
// chained hash table and an AVL tree, keep their nodes inside each record at IndexOffset. The
// third is a sorted array held apart from the records and rebuilt lazily after any change. Add and
// Remove keep an index in step with the records, and a unique hash or tree index's Add returns the
// record already holding the key instead of linking the new one. Lookups hand Find a pointer to a
// key of the exact storage type of the indexed field, and the By* methods check or convert their
// argument first.
TMemIndex::TMemIndex(TMemDataSet* Owner, TMemIndexType Type, const TMemFieldDescriptor& Field, int Number,
                     std::string_view Name)
    : Owner(Owner), IndexType(Type), IndexFieldType(Field.FieldType), FieldIndex(Field.Index), IndexIndex(Number),
      Name(Name) {}

// Default for searches by raw bytes. Every index except a hash or tree on mftAnsiString ends up
// here and raises FindByBufferNotSupported, including the sorted array, which does not override
// it.
TMemRecord* TMemIndex::FindBuffer(std::string_view, TMemSearchMethod) { RaiseDataset(dserr::FindByBufferNotSupported); }

namespace {

// ---- hash tables (mitUnorderedUnique) ------------------------------------------------------
// Node in the record: the next node of the bucket chain, then the key's 32-bit hash.
template <TMemAnyType KT>
class THashIndex final : public TMemIndex {
  using K = TKey<KT>;
  static constexpr bool Direct = KT == mftByte;  // 256 buckets, one per value, never resized

public:
  using TMemIndex::TMemIndex;

  // The node is the chain pointer followed by the 32-bit hash. Resize relinks by this stored hash,
  // so keys are never loaded or rehashed when the table grows.
  int NodeSize() const noexcept override { return static_cast<int>(sizeof(void*) + sizeof(uint32_t)); }
  std::unique_ptr<TMemIndex> CloneEmpty(TMemDataSet* NewOwner) const override {
    // The copy keeps the source's bucket count, mask and thresholds. Only the bucket heads are
    // cleared, since they point into the old owner's records.
    auto c = std::make_unique<THashIndex>(*this);
    c->Owner = NewOwner;
    std::fill(c->FTable.begin(), c->FTable.end(), nullptr);
    c->RecordCount = 0;
    return c;
  }
  // Must run once after construction, as MakeForKey does. Until then FTable is empty, and Lookup
  // reads FTable[h & FMask] with no check.
  void Init() { Resize(FMinimumSize); }

  // Returns nullptr once the record is linked in. If a record with an equal key is already
  // present, that record is returned and nothing changes.
  TMemRecord* Add(TMemRecord* Rec) override {
    const auto key = K::Load(KeyData(Rec));
    const uint32_t h = K::Hash(key);
    if (uint8_t* holder = Lookup(key, h)) return RecordOf(holder);
    // Grows at a load of one: with 256 buckets, the 257th add first doubles the table to 512. A
    // byte key never grows.
    if (!Direct && RecordCount >= FGrowSize) Resize(static_cast<int>(FTable.size()) * 2);
    uint8_t* node = Node(Rec);
    HashOf(node) = h;
    // New nodes go to the head of their bucket. FMask keeps the low bits, which works because the
    // bucket count stays a power of two: 256 doubled or quartered.
    uint8_t*& bucket = FTable[h & FMask];
    NextOf(node) = bucket;
    bucket = node;
    ++RecordCount;
    return nullptr;
  }

  // Walks the chain through a pointer to the link that refers to the current node, so unlinking
  // the head or an inner node is the same step. A record not found in its chain changes nothing,
  // not even the count.
  void Remove(TMemRecord* Rec) noexcept override {
    uint8_t* node = Node(Rec);
    for (uint8_t** p = &FTable[HashOf(node) & FMask]; *p; p = &NextOf(*p)) {
      if (*p != node) continue;
      *p = NextOf(node);
      NextOf(node) = nullptr;
      --RecordCount;
      // Example: at 4096 buckets FShrinkSize is 1024, so the removal that leaves 1023 nodes moves
      // them into 1024 buckets. At 1024 buckets or fewer FShrinkSize is -1, and the table never
      // shrinks.
      if (!Direct && RecordCount < FShrinkSize) Resize(FShrinkSize);
      return;
    }
  }

  // The search method is ignored, because the table finds only exact keys. A nearest search
  // therefore behaves as a point query.
  TMemRecord* Find(const void* Key, TMemSearchMethod) override {
    return FindKey(*static_cast<const typename K::Type*>(Key));
  }
  TMemRecord* FindKey(const typename K::Type& key) const noexcept {
    uint8_t* node = Lookup(key, K::Hash(key));
    return node ? RecordOf(node) : nullptr;
  }
  // For mftAnsiString the raw buffer is handed to Find as the key view. The last return is reached
  // only for other key types.
  TMemRecord* FindBuffer(std::string_view Buffer, TMemSearchMethod Search) override {
    if constexpr (KT == mftAnsiString) return Find(&Buffer, Search);
    return TMemIndex::FindBuffer(Buffer, Search);
  }

  // Traversal of a hash index is the natural order.
  TMemRecord* First() override { return TMemDataSetAccess::First(Owner); }
  TMemRecord* Last() override { return TMemDataSetAccess::Last(Owner); }
  TMemRecord* Next(const TMemRecord* Rec) override { return Rec->Next(); }
  TMemRecord* Previous(const TMemRecord* Rec) override { return Rec->Previous(); }

  // The table is cleared before Resize so the nodes of discarded records are not relinked. The
  // index then starts again at FMinimumSize buckets.
  void Reset() noexcept override {
    RecordCount = 0;
    FTable.clear();
    Resize(FMinimumSize);
  }
  // This is the bucket count, not the number of records.
  int Capacity() const noexcept override { return static_cast<int>(FTable.size()); }

private:
  static uint8_t*& NextOf(uint8_t* node) noexcept { return *reinterpret_cast<uint8_t**>(node); }
  static uint32_t& HashOf(uint8_t* node) noexcept { return *reinterpret_cast<uint32_t*>(node + sizeof(void*)); }

  // The stored hash is compared before the key, so K::Same runs only on nodes whose full 32-bit
  // hash matches, not merely the bucket bits.
  uint8_t* Lookup(const typename K::Type& key, uint32_t h) const noexcept {
    uint8_t* n = FTable[h & FMask];
    // A found record is read next from its header (the dataset pointer locates every
    // field), which often lies on another cache line than the node: fetch it together
    // with the node instead of after it.
    if (n) __builtin_prefetch(RecordOf(n));
    for (; n; n = NextOf(n))
      if (HashOf(n) == h && K::Same(K::Load(n + Index2Data), key)) return n;
    return nullptr;
  }

  // Moves the nodes into a table of Length buckets by their stored hashes.
  void Resize(int Length) {
    assert(Length >= 1 && Length >= FMinimumSize && "UnitDataSet: hash table below its minimum size");
    // Length must be a power of two for the mask to reach every bucket. Each node is moved by the
    // hash it stores.
    std::vector<uint8_t*> table(static_cast<std::size_t>(Length), nullptr);
    const uint32_t mask = static_cast<uint32_t>(Length) - 1;
    for (uint8_t* n : FTable) {
      while (n) {
        uint8_t* next = NextOf(n);
        uint8_t*& bucket = table[HashOf(n) & mask];
        NextOf(n) = bucket;
        bucket = n;
        n = next;
      }
    }
    FTable.swap(table);
    FMask = mask;
    FGrowSize = Length;
    // -1 turns shrinking off, because RecordCount is never below it. A quarter is used only while
    // it stays above FMinimumSize.
    FShrinkSize = FMinimumSize < Length / 4 ? Length / 4 : -1;
  }

  std::vector<uint8_t*> FTable;
  uint32_t FMask = 0;
  int FGrowSize = 0;
  int FShrinkSize = -1;
  // Bucket count for Init and Reset, and the floor that Resize asserts.
  int FMinimumSize = 256;
};

// ---- AVL trees (mitOrderedUnique, mitOrderedNonUnique) ---------------------------------------
// Node in the record: left and right child, parent, then one byte of balance
// (height of the right subtree minus that of the left).
template <TMemAnyType KT, bool Unique>
class TAVLIndex final : public TMemIndex {
  using K = TKey<KT>;
  // Lies at IndexOffset inside each record, followed by the balance byte that Bal addresses.
  // Records are linked in place.
  struct TNode {
    TNode* Child[2];
    TNode* Parent;
  };

public:
  using TMemIndex::TMemIndex;

  int NodeSize() const noexcept override { return static_cast<int>(sizeof(TNode) + 1); }
  std::unique_ptr<TMemIndex> CloneEmpty(TMemDataSet* NewOwner) const override {
    auto c = std::make_unique<TAVLIndex>(*this);
    c->Owner = NewOwner;
    c->FRoot = nullptr;
    c->RecordCount = 0;
    return c;
  }

  // On a unique index, returns the record already holding the key, or nullptr after linking. On a
  // non-unique index an equal key goes right when K::EqualAfter is set, so it follows its equals
  // in order; otherwise it goes left, before them.
  TMemRecord* Add(TMemRecord* Rec) override {
    TNode* n = NodeOf(Rec);
    const auto key = K::Load(KeyData(Rec));
    TNode* parent = nullptr;
    int dir = 0;
    for (TNode* cur = FRoot; cur;) {
      int c = K::Compare(key, KeyOf(cur));
      if (c == 0) {
        if constexpr (Unique) return RecordOf(cur);
        c = K::EqualAfter ? 1 : -1;
      }
      parent = cur;
      dir = c > 0;
      cur = cur->Child[dir];
    }
    n->Child[0] = n->Child[1] = nullptr;
    n->Parent = parent;
    Bal(n) = 0;
    (parent ? parent->Child[dir] : FRoot) = n;
    ++RecordCount;
    // Walks up, adding +1 or -1 for the side that grew. A node reaching 0 absorbed the growth, so
    // the walk stops. A node at +-2 is rotated, which restores its subtree's old height, so the
    // walk also stops. A node at +-1 grew, so its parent must be updated.
    for (TNode *child = n, *p = parent; p; child = p, p = p->Parent) {
      int8_t& b = Bal(p);
      b = static_cast<int8_t>(b + (p->Child[1] == child ? 1 : -1));
      if (b == 0) break;
      if (b == 2 || b == -2) {
        Rebalance(p, nullptr);
        break;
      }
    }
    return nullptr;
  }

  void Remove(TMemRecord* Rec) noexcept override {
    TNode* n = NodeOf(Rec);
    // A node with two children trades places with its in-order successor, leaving the node to
    // unlink with at most one child.
    if (n->Child[0] && n->Child[1]) SwapWithSuccessor(n);
    TNode* child = n->Child[0] ? n->Child[0] : n->Child[1];
    TNode* p = n->Parent;
    // dir records which side of p lost height, which the walk below needs.
    int dir = p ? p->Child[1] == n : 0;
    if (child) child->Parent = p;
    (p ? p->Child[dir] : FRoot) = child;
    // Cleared links let Step recognise the record as outside the tree.
    n->Child[0] = n->Child[1] = n->Parent = nullptr;
    Bal(n) = 0;
    --RecordCount;
    // Example of the walk: p at -1 losing its left (dir 0) becomes 0, so its subtree shrank and
    // the walk goes on. p at 0 becomes +1 and keeps its height. p at +1 becomes +2 and is rotated,
    // and the walk continues only if the rotation shortened it.
    while (p) {
      int8_t& b = Bal(p);
      b = static_cast<int8_t>(b - (dir ? 1 : -1));
      if (b == 1 || b == -1) break;  // the subtree kept its height
      TNode* sub = p;
      if (b != 0) {
        bool shorter;
        sub = Rebalance(p, &shorter);
        if (!shorter) break;
      }
      // After a rotation, sub is the new root of that subtree, so the walk resumes at its parent.
      p = sub->Parent;
      if (p) dir = p->Child[1] == sub;
    }
  }

  // Descends once, remembering the last candidate. msfPointQuery wants an equal key, and on a
  // non-unique tree it keeps going left to reach the first of the equals. msfNearestNext takes the
  // smallest key not below Key. Any other method takes the largest key not above Key. With keys
  // 10, 20, 30 and Key 25, nearest-next gives 30, the other method 20, and a point query nullptr.
  TMemRecord* Find(const void* Key, TMemSearchMethod Search) override {
    const auto& key = *static_cast<const typename K::Type*>(Key);
    TNode* found = nullptr;
    for (TNode* cur = FRoot; cur;) {
      const int c = K::Compare(key, KeyOf(cur));
      if (Search == msfPointQuery) {
        if (c == 0) {
          found = cur;
          if constexpr (Unique) break;
          cur = cur->Child[0];  // the first of equal keys
        } else {
          cur = cur->Child[c > 0];
        }
      } else if (Search == msfNearestNext) {
        if (c <= 0) {
          found = cur;
          cur = cur->Child[0];
        } else {
          cur = cur->Child[1];
        }
      } else {
        if (c >= 0) {
          found = cur;
          cur = cur->Child[1];
        } else {
          cur = cur->Child[0];
        }
      }
    }
    return found ? RecordOf(found) : nullptr;
  }
  TMemRecord* FindBuffer(std::string_view Buffer, TMemSearchMethod Search) override {
    if constexpr (KT == mftAnsiString) return Find(&Buffer, Search);
    return TMemIndex::FindBuffer(Buffer, Search);
  }

  // These are the leftmost and rightmost nodes, or nullptr for an empty tree.
  TMemRecord* First() override { return FRoot ? RecordOf(Extreme(FRoot, 0)) : nullptr; }
  TMemRecord* Last() override { return FRoot ? RecordOf(Extreme(FRoot, 1)) : nullptr; }
  TMemRecord* Next(const TMemRecord* Rec) override { return Step(Rec, 1); }
  TMemRecord* Previous(const TMemRecord* Rec) override { return Step(Rec, 0); }

  void Reset() noexcept override {
    FRoot = nullptr;
    RecordCount = 0;
  }

private:
  // The byte sits just past the three pointers, which is why NodeSize is sizeof(TNode) + 1.
  static int8_t& Bal(TNode* n) noexcept { return *reinterpret_cast<int8_t*>(reinterpret_cast<uint8_t*>(n) + sizeof(TNode)); }
  TNode* NodeOf(const TMemRecord* r) const noexcept { return reinterpret_cast<TNode*>(Node(r)); }
  // Index2Data is the distance from the node to the key field of the same record, so a node alone
  // yields its key.
  typename K::Type KeyOf(const TNode* n) const noexcept {
    return K::Load(reinterpret_cast<const uint8_t*>(n) + Index2Data);
  }
  static TNode* Extreme(TNode* n, int dir) noexcept {
    while (n->Child[dir]) n = n->Child[dir];
    return n;
  }

  // In-order neighbour on side dir (1: successor); nullptr for records not in the tree.
  TMemRecord* Step(const TMemRecord* Rec, int dir) const noexcept {
    TNode* n = NodeOf(Rec);
    // Only the root lacks a parent while linked, and Remove clears the parent of an unlinked
    // record, so this test tells the two apart.
    if (!n->Parent && FRoot != n) return nullptr;
    // With a child on side dir, the neighbour is the far end of that subtree on the other side.
    // Otherwise the walk climbs while arriving from side dir, and the first ancestor reached from
    // the other side is the neighbour; nullptr means the end.
    if (n->Child[dir]) return RecordOf(Extreme(n->Child[dir], 1 - dir));
    while (n->Parent && n->Parent->Child[dir] == n) n = n->Parent;
    return n->Parent ? RecordOf(n->Parent) : nullptr;
  }

  // The child on side 1 - dir rises into x's place.
  TNode* Rotate(TNode* x, int dir) noexcept {
    // Example with dir 0: x's right child y rises, y's left subtree becomes x's right, and x
    // becomes y's left child. The caller sets the balances.
    TNode* y = x->Child[1 - dir];
    x->Child[1 - dir] = y->Child[dir];
    if (y->Child[dir]) y->Child[dir]->Parent = x;
    y->Child[dir] = x;
    y->Parent = x->Parent;
    (x->Parent ? x->Parent->Child[x->Parent->Child[1] == x] : FRoot) = y;
    x->Parent = y;
    return y;
  }

  // Restores balance at a node of balance +-2; returns the new subtree root and, for
  // removals, whether the subtree became shorter.
  TNode* Rebalance(TNode* x, bool* shorter) noexcept {
    // Example after inserting 1, 2 and 3 in order: x=1 is at +2 and y=2 at +1, so one rotation
    // makes 2 the root, with both balances at 0.
    const int heavy = Bal(x) > 0 ? 1 : 0;
    const int8_t sign = heavy ? 1 : -1;
    TNode* y = x->Child[heavy];
    // When y leans away from x's heavy side, y and then x are rotated so that y's inner child z
    // becomes the root. Whichever of x and y receives z's shorter subtree ends leaning by one, and
    // the others end at 0. The height always drops.
    if (Bal(y) == -sign) {
      TNode* z = y->Child[1 - heavy];
      Rotate(y, heavy);
      Rotate(x, 1 - heavy);
      const int8_t bz = Bal(z);
      Bal(x) = bz == sign ? static_cast<int8_t>(-sign) : 0;
      Bal(y) = bz == -sign ? sign : 0;
      Bal(z) = 0;
      if (shorter) *shorter = true;
      return z;
    }
    Rotate(x, 1 - heavy);
    // A balanced y arises after a removal, and the subtree then keeps its height, so Remove's walk
    // stops.
    if (Bal(y) == 0) {
      Bal(x) = sign;
      Bal(y) = static_cast<int8_t>(-sign);
      if (shorter) *shorter = false;
    } else {
      Bal(x) = Bal(y) = 0;
      if (shorter) *shorter = true;
    }
    return y;
  }

  // Exchanges the places of n (with two children) and its in-order successor.
  void SwapWithSuccessor(TNode* n) noexcept {
    // Records cannot swap keys, so the links are rewired instead. s is the leftmost node of the
    // right subtree, so it has no left child, and its right child sr moves down with n.
    TNode* s = Extreme(n->Child[1], 0);
    // A balance belongs to a position, so it moves with the place rather than the record.
    std::swap(Bal(n), Bal(s));
    TNode* np = n->Parent;
    TNode* sr = s->Child[1];
    s->Child[0] = n->Child[0];
    s->Child[0]->Parent = s;
    // When s is n's own right child, n becomes s's right child directly. Otherwise n takes s's old
    // slot as the left child of s's parent.
    if (s == n->Child[1]) {
      s->Child[1] = n;
      n->Parent = s;
    } else {
      TNode* sp = s->Parent;
      s->Child[1] = n->Child[1];
      s->Child[1]->Parent = s;
      sp->Child[0] = n;
      n->Parent = sp;
    }
    s->Parent = np;
    (np ? np->Child[np->Child[1] == n] : FRoot) = s;
    n->Child[0] = nullptr;
    n->Child[1] = sr;
    if (sr) sr->Parent = n;
  }

  TNode* FRoot = nullptr;
};

// ---- static sorted arrays (mitOrderedUniqueStatic, mitOrderedNonUniqueStatic) ----------------
// The array keeps each key beside its record (string keys as views of the records'
// shared strings, valid until the next change makes the array stale), so sorting and
// searching stay within one contiguous block.
template <TMemAnyType KT>
class TStaticIndex final : public TMemIndex {
  using K = TKey<KT>;
  using TValue = typename K::Type;
  struct TEntry {
    TValue Key;
    uint32_t Seq;  // natural position: equal keys keep their natural order
    TMemRecord* Rec;
  };
  // Lambdas rather than functions, so the searches inline the comparison.
  static constexpr auto KeyLess = [](const TEntry& e, const TValue& k) noexcept { return K::Less(e.Key, k); };
  static constexpr auto LessKey = [](const TValue& k, const TEntry& e) noexcept { return K::Less(k, e.Key); };

public:
  using TMemIndex::TMemIndex;

  // No node lives inside the records, so AddIndexChecked reserves no record space for this kind.
  int NodeSize() const noexcept override { return 0; }
  std::unique_ptr<TMemIndex> CloneEmpty(TMemDataSet* NewOwner) const override {
    auto c = std::make_unique<TStaticIndex>(*this);
    c->Owner = NewOwner;
    // Reset leaves the clone stale, so it is built from the new owner's records on first use.
    c->Reset();
    return c;
  }
  // Changes only mark the array stale, and it is rebuilt on the next lookup, walk or Count. Add
  // never reports a duplicate here.
  TMemRecord* Add(TMemRecord*) override {
    Invalidate();
    return nullptr;
  }
  void Remove(TMemRecord*) noexcept override { Invalidate(); }

  // msfNearestPrevious takes the entry before upper_bound: the last key not above Key. Any other
  // method takes lower_bound, the first key not below Key, which a point query accepts only if
  // equal. With keys 10, 20, 20, 30 and Key 20, nearest-previous gives the second 20 and the
  // others give the first.
  TMemRecord* Find(const void* Key, TMemSearchMethod Search) override {
    Ensure();
    const TValue key = *static_cast<const TValue*>(Key);  // a local copy the compiler keeps in a register
    if (Search == msfNearestPrevious) {
      auto it = std::upper_bound(FArray.begin(), FArray.end(), key, LessKey);
      return it == FArray.begin() ? nullptr : (it - 1)->Rec;
    }
    auto it = std::lower_bound(FArray.begin(), FArray.end(), key, KeyLess);
    if (it == FArray.end() || (Search == msfPointQuery && K::Compare(it->Key, key) != 0)) return nullptr;
    return it->Rec;
  }

  TMemRecord* First() override { return At(0); }
  // The size must be read after Ensure, because At's own Ensure would come too late to change the
  // position it was given.
  TMemRecord* Last() override {
    Ensure();
    return At(static_cast<int>(FArray.size()) - 1);
  }
  TMemRecord* Next(const TMemRecord* Rec) override {
    // Position reads FArray without rebuilding, so the array is made current first.
    Ensure();
    int p = Position(Rec);
    return p < 0 ? nullptr : At(p + 1);
  }
  TMemRecord* Previous(const TMemRecord* Rec) override {
    Ensure();
    int p = Position(Rec);
    return p < 0 ? nullptr : At(p - 1);
  }

  void Reset() noexcept override {
    FArray.clear();
    RecordCount = 0;
    Invalidate();
  }
  // Walks the records in natural order, skipping any whose key is not assigned, so RecordCount can
  // be below the dataset's count. Seq breaks ties, keeping equal keys in natural order: records
  // A(5), B(3), C(5) sort to B, A, C.
  void Rebuild() override {
    FArray.clear();
    FArray.reserve(static_cast<std::size_t>(Owner->GetRecordCount()));
    for (TMemRecord* r = TMemDataSetAccess::First(Owner); r; r = r->Next())
      if (KeyAssigned(r)) FArray.push_back({K::Load(KeyData(r)), static_cast<uint32_t>(FArray.size()), r});
    std::sort(FArray.begin(), FArray.end(), [](const TEntry& a, const TEntry& b) {
      return K::Less(a.Key, b.Key) || (!K::Less(b.Key, a.Key) && a.Seq < b.Seq);
    });
    RecordCount = static_cast<int32_t>(FArray.size());
    FStale = false;
    // Any position remembered before the rebuild no longer matches.
    FLastPosition = -1;
  }
  // This is the array as last built; unlike Count, it does not rebuild.
  int Capacity() const noexcept override { return static_cast<int>(FArray.size()); }
  int Count() override {
    Ensure();
    return RecordCount;
  }

private:
  void Invalidate() noexcept {
    FStale = true;
    FLastPosition = -1;
  }
  void Ensure() {
    if (FStale) Rebuild();
  }
  TMemRecord* At(int p) {
    Ensure();
    if (p < 0 || p >= static_cast<int>(FArray.size())) return nullptr;
    // Remembers the position it handed out, so Next or Previous on the record just returned finds
    // it without a search.
    FLastPosition = p;
    return FArray[static_cast<std::size_t>(p)].Rec;
  }
  // Position of a record: the remembered one, else a binary search for its key and a
  // walk through the run of equal keys to the record itself (-1 if not there).
  int Position(const TMemRecord* Rec) const noexcept {
    // When walking with Next from p, At(p + 1) remembers p + 1, so the following call on that
    // record matches here at once.
    if (FLastPosition >= 0 && FLastPosition < static_cast<int>(FArray.size()) &&
        FArray[static_cast<std::size_t>(FLastPosition)].Rec == Rec)
      return FLastPosition;
    // A record whose key is unassigned was never put in the array.
    if (!KeyAssigned(Rec)) return -1;
    const TValue key = K::Load(KeyData(Rec));
    // Equal keys are ordered by natural position, not by address, so the run is scanned entry by
    // entry.
    for (auto it = std::lower_bound(FArray.begin(), FArray.end(), key, KeyLess);
         it != FArray.end() && K::Compare(it->Key, key) == 0; ++it)
      if (it->Rec == Rec) return static_cast<int>(it - FArray.begin());
    return -1;
  }

  std::vector<TEntry> FArray;
  // Starts stale, so the first use builds the array from the owner's records.
  bool FStale = true;
  int FLastPosition = -1;
};

// A hash on mftBoolean gives nullptr. Every type other than the hash and the two tree types, the
// two static ones among them, gets a sorted array.
template <TMemAnyType KT>
std::unique_ptr<TMemIndex> MakeForKey(TMemDataSet* Owner, TMemIndexType Type, const TMemFieldDescriptor& Field,
                                      int Number, std::string_view Name) {
  switch (Type) {
    case mitUnorderedUnique:
      if constexpr (KT != mftBoolean) {
        auto index = std::make_unique<THashIndex<KT>>(Owner, Type, Field, Number, Name);
        index->Init();
        return index;
      }
      break;
    case mitOrderedUnique: return std::make_unique<TAVLIndex<KT, true>>(Owner, Type, Field, Number, Name);
    case mitOrderedNonUnique: return std::make_unique<TAVLIndex<KT, false>>(Owner, Type, Field, Number, Name);
    default: return std::make_unique<TStaticIndex<KT>>(Owner, Type, Field, Number, Name);
  }
  return nullptr;
}

// A boolean field accepts only a non-unique tree, and a GUID field accepts no sorted array.
bool AcceptsFieldType(TMemIndexType index, TMemFieldType field) noexcept {
  switch (index) {
    case mitUnorderedUnique: case mitOrderedUnique: return field != mftBoolean;
    case mitOrderedNonUnique: return true;
    case mitOrderedUniqueStatic: case mitOrderedNonUniqueStatic: return field != mftBoolean && field != mftGUID;
    default: return false;
  }
}

}  // namespace

// The key type is chosen once here, so every later operation of the index runs code built for that
// type. Field types not listed give nullptr.
std::unique_ptr<TMemIndex> MakeMemIndex(TMemDataSet* Owner, TMemIndexType Type, const TMemFieldDescriptor& Field,
                                        int Number, std::string_view Name) {
  switch (Field.FieldType) {
    case mftInteger: return MakeForKey<mftInteger>(Owner, Type, Field, Number, Name);
    case mftInt64: return MakeForKey<mftInt64>(Owner, Type, Field, Number, Name);
    case mftAnsiString: return MakeForKey<mftAnsiString>(Owner, Type, Field, Number, Name);
    case mftUnicodeString: return MakeForKey<mftUnicodeString>(Owner, Type, Field, Number, Name);
    case mftSingle: return MakeForKey<mftSingle>(Owner, Type, Field, Number, Name);
    case mftDouble: return MakeForKey<mftDouble>(Owner, Type, Field, Number, Name);
    case mftCurrency: return MakeForKey<mftCurrency>(Owner, Type, Field, Number, Name);
    case mftBoolean: return MakeForKey<mftBoolean>(Owner, Type, Field, Number, Name);
    case mftGUID: return MakeForKey<mftGUID>(Owner, Type, Field, Number, Name);
    case mftWord: return MakeForKey<mftWord>(Owner, Type, Field, Number, Name);
    case mftByte: return MakeForKey<mftByte>(Owner, Type, Field, Number, Name);
    default: return nullptr;
  }
}

// ---- adding indexes ---------------------------------------------------------------------------

int TMemDataSet::AddIndexChecked(std::string_view IndexName, int Field, TMemIndexType IndexType) {
  // Only sorted arrays can join a dataset that already holds records: they are filled from the
  // records at once below, while the other kinds take records only through Add.
  const bool isStatic = IndexType == mitOrderedUniqueStatic || IndexType == mitOrderedNonUniqueStatic;
  if (FRecordCount > 0 && !isStatic) RaiseDataset(dserr::ContainsRecords, FName);
  const TMemFieldDescriptor& field = CheckedField(Field);
  if (IndexType == mitNone || IndexType > mitOrderedNonUniqueStatic) RaiseDataset(dserr::InvalidFieldIndexType);
  // A field carries one index type, so a field that is already indexed is refused.
  if (field.IndexType != mitNone) RaiseDataset(dserr::ContainsRecords, FName);
  if (!AcceptsFieldType(IndexType, field.FieldType))
    RaiseDataset(dserr::InvalidIndexForField, FName, IndexName, MemIndexTypeName(IndexType), Field, field.Name);
  if (field.IsCalculated()) RaiseDataset(dserr::CalculatedIndex, FName, Field, field.Name);
  auto index = MakeMemIndex(this, IndexType, field, FIndexCount, IndexName);
  // Allocate returns the offset of NodeSize bytes for the node in each record. Sorted arrays ask
  // for none.
  if (int size = index->NodeSize(); size > 0) index->IndexOffset = Allocate(size);
  index->Record2Data = field.FieldOffset;
  // Example: a field at offset 24 and a node at offset 40 give -16, so node + Index2Data lands on
  // the key.
  index->Index2Data = index->Record2Data - index->IndexOffset;
  FIndexes.push_back(std::move(index));
  TMemFieldDescriptor& d = FFieldDescriptors[static_cast<std::size_t>(Field)];
  d.IndexType = IndexType;
  // The new index's number is FIndexCount before the increment, the same number MakeMemIndex
  // received.
  d.IndexDependecies.push_back(FIndexCount);
  ++FIndexCount;
  // Runs after the index is registered, filling the array from the records already present.
  if (isStatic) FIndexes.back()->Rebuild();
  return FIndexCount - 1;
}

int TMemDataSet::AddIndex(std::string_view IndexName, int Field, TMemIndexType IndexType) {
  return AddIndexChecked(IndexName, Field, IndexType);
}

int TMemDataSet::AddIndex(std::string_view IndexName, std::string_view FieldName, TMemIndexType IndexType) {
  return AddIndexChecked(IndexName, GetFieldIndex(FieldName), IndexType);
}

// Exactly one field is accepted. An integer names it by number and a string by name; a UTF-16 name
// is converted to UTF-8 first.
int TMemDataSet::AddIndex(std::string_view IndexName, std::span<const TMemValue> Fields, TMemIndexType IndexType) {
  if (Fields.empty()) RaiseDataset(dserr::NoIndexField, FName, IndexName);
  if (Fields.size() > 1) RaiseDataset(dserr::MultiFieldIndex, FName, IndexName);
  const TMemValue& f = Fields[0];
  switch (f.Kind()) {
    case TMemValue::TKind::Int32:
    case TMemValue::TKind::Int64: return AddIndexChecked(IndexName, static_cast<int>(f.AsInt()), IndexType);
    case TMemValue::TKind::AnsiString: return AddIndexChecked(IndexName, GetFieldIndex(f.AsAnsiView()), IndexType);
    case TMemValue::TKind::UnicodeString:
      return AddIndexChecked(IndexName, GetFieldIndex(Utf16ToUtf8(f.AsUnicodeView())), IndexType);
    default: RaiseDataset(dserr::UnsupportedElement);
  }
}

// Returns the first unique hash or tree index in creation order; the unique static kind is not
// counted.
int TMemDataSet::GetPrimaryKeyIndex() const noexcept {
  for (int i = 0; i < FIndexCount; ++i)
    if (FIndexes[i]->IndexType == mitUnorderedUnique || FIndexes[i]->IndexType == mitOrderedUnique) return i;
  return -1;
}

// Hash and tree indexes stay current through Add and Remove, so only sorted arrays are rebuilt.
void TMemDataSet::RebuildIndexes() {
  for (auto& index : FIndexes)
    if (index->IsStatic()) index->Rebuild();
}

void TMemDataSet::RebuildIndex(int Index) {
  TMemIndex& index = CheckedIndex(Index);
  if (index.IsStatic()) index.Rebuild();
}

TMemIndex& TMemDataSet::CheckedIndex(int Index) const {
  // The unsigned cast folds the negative check into one comparison: -1 becomes the largest
  // unsigned value and fails as well.
  if (static_cast<unsigned>(Index) >= static_cast<unsigned>(FIndexCount)) RaiseIndexOutOfRange(Index);
  return *FIndexes[static_cast<std::size_t>(Index)];
}

TMemIndexType TMemDataSet::GetIndexType(int Index) const { return CheckedIndex(Index).IndexType; }
TMemFieldType TMemDataSet::GetIndexFieldType(int Index) const { return CheckedIndex(Index).IndexFieldType; }
int TMemDataSet::GetIndexField(int Index) const { return CheckedIndex(Index).FieldIndex; }
const std::string& TMemDataSet::GetIndexName(int Index) const { return CheckedIndex(Index).Name; }
// For a sorted array, Count rebuilds a stale array first.
int TMemDataSet::GetIndexRecordCount(int Index) const { return CheckedIndex(Index).Count(); }
int TMemDataSet::GetIndexCapacity(int Index) const { return CheckedIndex(Index).Capacity(); }

int TMemDataSet::GetIndexOfIndexName(std::string_view IndexName) const noexcept {
  for (int i = 0; i < FIndexCount; ++i)
    if (FIndexes[i]->Name == IndexName) return i;
  return -1;
}

int TMemDataSet::GetIndexByField(int Field) const noexcept {
  for (int i = 0; i < FIndexCount; ++i)
    if (FIndexes[i]->FieldIndex == Field) return i;
  return -1;
}

int TMemDataSet::GetIndexByFieldName(std::string_view FieldName) const noexcept {
  int field = GetFieldIndex(FieldName);
  return field < 0 ? -1 : GetIndexByField(field);
}

// ---- traversal -----------------------------------------------------------------------------------

TMemRecord* TMemDataSet::First(int Index) { return Index < 0 ? FFirst : CheckedIndex(Index).First(); }
TMemRecord* TMemDataSet::Last(int Index) { return Index < 0 ? FLast : CheckedIndex(Index).Last(); }

// Any negative Index follows the record's own natural-order links, as First and Last do. Otherwise
// the index picks the neighbour, and the tree and array kinds give nullptr for a record they do
// not hold.
TMemRecord* TMemDataSet::NextInOrder(const TMemRecord* Rec, int Index) const {
  return Index < 0 ? Rec->FNext : CheckedIndex(Index).Next(Rec);
}

TMemRecord* TMemDataSet::PreviousInOrder(const TMemRecord* Rec, int Index) const {
  return Index < 0 ? Rec->FPrevious : CheckedIndex(Index).Previous(Rec);
}

// ---- lookups ---------------------------------------------------------------------------------------

namespace {

// The caller reads the record next, and its first read (the dataset pointer) is what
// locates the value: fetch both ends of the block at once instead.
TMemRecord* PrefetchRecord(TMemRecord* Found, int32_t DataSize) noexcept {
  if (Found) {
    __builtin_prefetch(Found);
    // This is the last byte of the record's data, so a record spanning two cache lines has both
    // lines requested.
    __builtin_prefetch(Found->RecordData() + DataSize - 1);
  }
  return Found;
}

}  // namespace

// The key type must equal the index's field type exactly, because Find reads Key as that storage
// type. No conversion happens here.
TMemRecord* TMemDataSet::Lookup(int Index, TMemFieldType KeyType, const void* Key, TMemSearchMethod Search) {
  TMemIndex& index = CheckedIndex(Index);
  if (index.IndexFieldType != KeyType) RaiseDataset(dserr::InvalidFieldIndexType);
  return PrefetchRecord(index.Find(Key, Search), FDataSize);
}

// A record by an integer key on a hash index (a record by its ID) is the lookup programs
// make most: the hash index is called directly, so the probe is inlined here instead of
// going through the generic key pointer and a virtual call. On records in cache that
// halves the time of a lookup, and a loop of lookups keeps more of them in flight.
TMemRecord* TMemDataSet::ByInteger(int Index, int32_t Value, TMemSearchMethod Search) {
  TMemIndex& index = CheckedIndex(Index);
  // Any other index takes the generic path, which is also the only path that uses the search
  // method.
  if (index.IndexType != mitUnorderedUnique || index.IndexFieldType != mftInteger)
    return Lookup(Index, mftInteger, &Value, Search);
  assert(dynamic_cast<THashIndex<mftInteger>*>(&index) && "UnitDataSet: a hash index of another class");
  // FindKey is not virtual, so its probe can be inlined here.
  return PrefetchRecord(static_cast<THashIndex<mftInteger>&>(index).FindKey(Value), FDataSize);
}

TMemRecord* TMemDataSet::ByInt64(int Index, int64_t Value, TMemSearchMethod Search) {
  // A 64-bit value on an integer index is narrowed: 3000000000 raises ValueOutOfRange, while -5
  // looks up -5.
  if (CheckedIndex(Index).IndexFieldType == mftInteger) {
    if (Value < INT32_MIN || Value > INT32_MAX) RaiseDataset(dserr::ValueOutOfRange);
    return ByInteger(Index, static_cast<int32_t>(Value), Search);
  }
  return Lookup(Index, mftInt64, &Value, Search);
}

TMemRecord* TMemDataSet::ByAnsiString(int Index, std::string_view Value, TMemSearchMethod Search) {
  return Lookup(Index, mftAnsiString, &Value, Search);
}

TMemRecord* TMemDataSet::ByUnicodeString(int Index, std::u16string_view Value, TMemSearchMethod Search) {
  return Lookup(Index, mftUnicodeString, &Value, Search);
}

TMemRecord* TMemDataSet::BySingle(int Index, float Value, TMemSearchMethod Search) {
  return Lookup(Index, mftSingle, &Value, Search);
}

TMemRecord* TMemDataSet::ByDouble(int Index, double Value, TMemSearchMethod Search) {
  return Lookup(Index, mftDouble, &Value, Search);
}

TMemRecord* TMemDataSet::ByCurrency(int Index, TCurrency Value, TMemSearchMethod Search) {
  // The index compares currency as the scaled 64-bit integer, so that is the key passed.
  int64_t scaled = Value.Value;
  return Lookup(Index, mftCurrency, &scaled, Search);
}

TMemRecord* TMemDataSet::ByBoolean(int Index, bool Value, TMemSearchMethod Search) {
  return Lookup(Index, mftBoolean, &Value, Search);
}

TMemRecord* TMemDataSet::ByGUID(int Index, const TGUID& Value, TMemSearchMethod Search) {
  return Lookup(Index, mftGUID, &Value, Search);
}

TMemRecord* TMemDataSet::ByWord(int Index, uint16_t Value, TMemSearchMethod Search) {
  return Lookup(Index, mftWord, &Value, Search);
}

TMemRecord* TMemDataSet::ByByte(int Index, uint8_t Value, TMemSearchMethod Search) {
  return Lookup(Index, mftByte, &Value, Search);
}

TMemRecord* TMemDataSet::ByPointer(int Index, const void* Value, TMemSearchMethod Search) {
  TMemIndex& index = CheckedIndex(Index);
  // The error names the index and its field, with the type name of mitNone.
  if (index.IndexFieldType != mftPointer) {
    const TMemFieldDescriptor& field = FFieldDescriptors[static_cast<std::size_t>(index.FieldIndex)];
    RaiseDataset(dserr::InvalidIndexForField, FName, index.Name, MemIndexTypeName(mitNone), index.FieldIndex, field.Name);
  }
  // The pointer goes in as an integer of the pointer field's storage type, which is what Find
  // reads.
  auto key = static_cast<typename TMemFieldStorage<mftPointer>::Type>(reinterpret_cast<intptr_t>(Value));
  return index.Find(&key, Search);
}

TMemRecord* TMemDataSet::ByAnsiBuffer(int Index, const void* Value, std::size_t Length, TMemSearchMethod Search) {
  TMemIndex& index = CheckedIndex(Index);
  if (index.IndexFieldType != mftAnsiString) RaiseDataset(dserr::InvalidFieldIndexType);
  // Length bytes are used as they stand, with no terminator needed.
  return index.FindBuffer(std::string_view(static_cast<const char*>(Value), Length), Search);
}

TMemRecord* TMemDataSet::ByMany(int Index, std::span<const TMemValue> Values, TMemSearchMethod Search) {
  TMemIndex& index = CheckedIndex(Index);
  if (Values.size() != 1) RaiseDataset(dserr::ByManyCount, FName, 1, static_cast<int>(Values.size()));
  // The single value goes through ConvertAny with the index's field type, then FindAny dispatches
  // on the resulting Type.
  TAnyValue key = ConvertAny(MemValueToAny(Values[0]), index.IndexFieldType, this, index.FieldIndex);
  return FindAny(this, Index, key, Search);
}

TMemRecord* FindAny(TMemDataSet* ds, int Index, const TAnyValue& Key, TMemSearchMethod Search) {
  // Each case makes a local of the exact storage type and passes its address to Lookup. The local
  // lives until Lookup returns.
  auto find = [&](auto key) { return TMemDataSetAccess::Lookup(ds, Index, Key.Type, &key, Search); };
  switch (Key.Type) {
    case mftInteger: return find(static_cast<int32_t>(Key.I));
    // Currency travels as its scaled int64, as in ByCurrency.
    case mftInt64: case mftCurrency: return find(Key.I);
    case mftWord: return find(static_cast<uint16_t>(Key.I));
    case mftByte: return find(static_cast<uint8_t>(Key.I));
    case mftBoolean: return find(Key.I != 0);
    case mftSingle: return find(ToSingle(Key.F));
    case mftDouble: return find(Key.F);
    case mftGUID: return find(Key.G);
    case mftAnsiString: return find(Key.A.view());
    case mftUnicodeString: return find(Key.U.view());
    default: RaiseDataset(dserr::InvalidFieldIndexType);
  }
}

}  // namespace kvt
