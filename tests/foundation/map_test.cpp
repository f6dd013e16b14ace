/*
 * Checks TMap and its locked variant TAsyncMap through one typed suite, then tests that belong to
 * the locked map alone. A recording subclass logs every key and value notice the map raises, so
 * tests can see what an operation added or removed, in what order, and what happens when a notice
 * or callback throws. The locked-map tests cover callbacks that re-enter the same map, changes
 * refused during a walk, use from two threads at once, and a request map whose removal notice
 * cancels a waiter.
 */
#include "foundation/map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/waiters.h"

namespace ostrel {
namespace {

// Records every notice as "+k:a", "-v:1" and so on; can be told to fail on one.
template <class Base>
class TRecordingMap : public Base {
 public:
  // Each entry reads like "+k:b" for an added key or "-v:1" for a removed value, in the order the
  // map raised them.
  std::vector<std::string> notices;
  std::string failOn;  // a notice text that raises

 protected:
  // Each override checks that the sender is this map itself before recording. Note throws only
  // after recording, so a failing notice still appears in the log.
  void OnKeyNotify(const typename Base::TMap& Sender, const std::string& Key,
                   TCollectionNotification Action) override {
    EXPECT_EQ(&Sender, this);
    Note(std::string(Action == cnAdded ? "+" : "-") + "k:" + Key);
  }
  void OnValueNotify(const typename Base::TMap& Sender, const int& Value,
                     TCollectionNotification Action) override {
    EXPECT_EQ(&Sender, this);
    Note(std::string(Action == cnAdded ? "+" : "-") + "v:" + std::to_string(Value));
  }

 private:
  void Note(const std::string& AText) {
    notices.push_back(AText);
    if (AText == failOn) throw std::runtime_error("notice failed");
  }
};

using TPlain = TRecordingMap<TMap<std::string, int>>;
using TAsync = TRecordingMap<TAsyncMap<std::string, int>>;

template <class M>
class MapTest : public ::testing::Test {
 protected:
  // Each typed test starts with "a" = 1 and "zero" = 0 and an empty log, so the setup's own
  // notices are not counted.
  void SetUp() override {
    map.Put("a", 1);
    map.Put("zero", 0);
    map.notices.clear();
  }
  M map;
};

using MapKinds = ::testing::Types<TPlain, TAsync>;
TYPED_TEST_SUITE(MapTest, MapKinds);

// Results of the single-key operations for a present ("a" = 1) and an absent key.
TYPED_TEST(MapTest, ResultsForPresentAndAbsentKeys) {
  auto& m = this->map;
  // Get gives the caller's default for an absent key, while operator[] gives 0 without adding the
  // key, since Count stays 2. GetIn resets its output to 0 on a miss. PutIfAbsent and PutIfExists
  // return false when they change nothing.
  EXPECT_EQ(m.Get("a", 9), 1);
  EXPECT_EQ(m.Get("b", 9), 9);
  EXPECT_EQ(m["a"], 1);
  EXPECT_EQ(m["b"], 0);
  int v = 5;
  EXPECT_TRUE(m.GetIn("a", v));
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(m.GetIn("b", v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(m.ContainsKey("a"));
  EXPECT_FALSE(m.ContainsKey("b"));
  EXPECT_TRUE(m.ContainsValue(1));
  EXPECT_FALSE(m.ContainsValue(7));
  EXPECT_FALSE(m.PutIfAbsent("a", 2));
  EXPECT_EQ(m.Get("a", 0), 1);
  EXPECT_FALSE(m.PutIfExists("b", 2));
  EXPECT_FALSE(m.ContainsKey("b"));
  EXPECT_EQ(m.Count(), 2);
  EXPECT_FALSE(m.IsEmpty());
}

TYPED_TEST(MapTest, GetOrSetCallsFactoryOnlyForAbsentKey) {
  auto& m = this->map;
  int calls = 0;
  auto factory = [&] { return ++calls, 42; };
  // The factory is not called for a present key; for "b" it runs once, and the second call finds
  // the stored 42.
  EXPECT_EQ(m.GetOrSet("a", factory), 1);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(m.GetOrSet("b", factory), 42);
  EXPECT_EQ(m.GetOrSet("b", factory), 42);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.Get("b", 0), 42);
}

TYPED_TEST(MapTest, GetAndSetTransformsStoredValueOrDefault) {
  auto& m = this->map;
  auto add10 = [](const int& v) { return v + 10; };
  // The transform is applied to the stored value, or to the default when the key is absent, and
  // the result is both stored and returned: 1 + 10 = 11 and 100 + 10 = 110.
  EXPECT_EQ(m.GetAndSet("a", 100, add10), 11);
  EXPECT_EQ(m.GetAndSet("b", 100, add10), 110);
  EXPECT_EQ(m.Get("a", 0), 11);
  EXPECT_EQ(m.Get("b", 0), 110);
}

TYPED_TEST(MapTest, PutReplacingReportsOldRemovedBeforeNewAdded) {
  auto& m = this->map;
  // Put returns the value it replaced, or 0 for a new key. Replacing raises only value notices,
  // with the old value removed before the new one is added, while a new key raises its key notice
  // before its value notice.
  EXPECT_EQ(m.Put("a", 2), 1);
  EXPECT_EQ(m.notices, (std::vector<std::string>{"-v:1", "+v:2"}));
  m.notices.clear();
  EXPECT_EQ(m.Put("b", 3), 0);
  EXPECT_EQ(m.notices, (std::vector<std::string>{"+k:b", "+v:3"}));
}

TYPED_TEST(MapTest, PutWithHandlerSeesOldValueOnlyWhenReplacing) {
  auto& m = this->map;
  std::vector<int> seen;
  auto handler = [&](const int& old) { seen.push_back(old); };
  // The handler is called with the old value only when an entry is replaced.
  m.Put("b", 5, handler);
  EXPECT_TRUE(seen.empty());
  m.Put("a", 6, handler);
  EXPECT_EQ(seen, std::vector<int>{1});
  EXPECT_EQ(m.Get("a", 0), 6);
  EXPECT_EQ(m.Get("b", 0), 5);
}

TYPED_TEST(MapTest, PutIfAbsentWithFactory) {
  auto& m = this->map;
  int calls = 0;
  auto factory = [&] { return ++calls, 8; };
  // With a factory, PutIfAbsent returns the newly stored value, or the given fallback of -1 when
  // the key is already present, and in that case the factory is not called.
  EXPECT_EQ(m.PutIfAbsent("a", factory, -1), -1);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(m.Get("a", 0), 1);
  EXPECT_EQ(m.PutIfAbsent("b", factory, -1), 8);
  EXPECT_EQ(m.Get("b", 0), 8);
}

TYPED_TEST(MapTest, RemoveVariants) {
  auto& m = this->map;
  // Remove returns the removed value even when it is 0, which tells it apart from the default 9
  // given for an absent key; with no default, an absent key gives 0. RemoveBy removes only when
  // the predicate holds, and RemoveIn fills its output only on success. Each removal raises its
  // key notice before its value notice.
  EXPECT_EQ(m.Remove("zero", 9), 0);  // a stored empty value, not the default
  EXPECT_EQ(m.Remove("zero", 9), 9);
  EXPECT_EQ(m.Remove("b"), 0);
  EXPECT_FALSE(m.RemoveBy("a", [](const int& v) { return v == 2; }));
  EXPECT_TRUE(m.ContainsKey("a"));
  EXPECT_FALSE(m.RemoveBy("b", [](const int&) { return true; }));
  int v = 77;
  EXPECT_FALSE(m.RemoveIn("b", v));
  EXPECT_EQ(v, 77);
  EXPECT_TRUE(m.RemoveIn("a", v));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.notices, (std::vector<std::string>{"-k:zero", "-v:0", "-k:a", "-v:1"}));
}

TYPED_TEST(MapTest, RemoveIfWalksSnapshotAndCountsRemovals) {
  auto& m = this->map;
  // The odd values 1 and 3 go first, which is 2 removals, leaving "zero" and "b". The key test
  // then removes "zero", a catch-all removes "b", and on an empty map the count is 0.
  m.Put("b", 2);
  m.Put("c", 3);
  EXPECT_EQ(m.RemoveIfValue([](const int& v) { return v % 2 == 1; }), 2);
  EXPECT_EQ(m.Keys().size(), 2u);
  EXPECT_EQ(m.RemoveIfKey([](const std::string& k) { return k == "zero"; }), 1);
  EXPECT_EQ(m.RemoveIf([](const auto&) { return true; }), 1);
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.RemoveIf([](const auto&) { return true; }), 0);
}

TYPED_TEST(MapTest, ClearReportsEveryEntryRemoved) {
  auto& m = this->map;
  // The order of entries is not fixed, so the notices are sorted before comparing; each entry
  // gives one key removal and one value removal.
  m.Clear();
  EXPECT_EQ(m.Count(), 0);
  std::sort(m.notices.begin(), m.notices.end());
  EXPECT_EQ(m.notices, (std::vector<std::string>{"-k:a", "-k:zero", "-v:0", "-v:1"}));
}

TYPED_TEST(MapTest, ForEachStopsWhenConsumerSaysSo) {
  // The consumer returns whether to go on: returning false stops after the first entry, and
  // returning true visits both.
  auto& m = this->map;
  int visits = 0;
  m.ForEachKey([&](const std::string&) { return ++visits, false; });
  EXPECT_EQ(visits, 1);
  visits = 0;
  m.ForEachValue([&](const int&) { return ++visits, true; });
  EXPECT_EQ(visits, 2);
  visits = 0;
  m.ForEach([&](const auto&) { return ++visits, false; });
  EXPECT_EQ(visits, 1);
  std::vector<int> values = m.Values();
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int>{0, 1}));
}

// Failures inside an operation give its neutral result and never escape, except
// from ForEach over pairs.
TYPED_TEST(MapTest, FailuresGiveNeutralResults) {
  // A throwing factory or transform gives 0 and leaves the map as it was: "b" is not added,
  // PutIfAbsent gives 0 rather than its fallback 5, and "a" keeps 1.
  auto& m = this->map;
  auto failing = []() -> int { throw std::runtime_error("factory"); };
  EXPECT_EQ(m.GetOrSet("b", failing), 0);
  EXPECT_FALSE(m.ContainsKey("b"));
  EXPECT_EQ(m.PutIfAbsent("b", failing, 5), 0);
  EXPECT_EQ(m.GetAndSet("a", 3, [](const int&) -> int { throw std::runtime_error("x"); }), 0);
  EXPECT_EQ(m.Get("a", 0), 1);
  EXPECT_FALSE(m.RemoveBy("a", [](const int&) -> bool { throw std::runtime_error("x"); }));

  m.failOn = "-v:1";  // the removal notice of "a" fails
  EXPECT_EQ(m.Remove("a", 9), 0);  // the empty value, not the default

  m.Put("c", 3);
  m.Put("d", 4);
  int visits = 0;
  // A throwing consumer ends the walk after one visit, and ForEachValue and ForEachKey swallow the
  // failure, while ForEach over pairs passes it to the caller.
  m.ForEachValue([&](const int&) -> bool { ++visits; throw std::runtime_error("x"); });
  EXPECT_EQ(visits, 1);
  m.ForEachKey([&](const std::string&) -> bool { throw std::runtime_error("x"); });
  EXPECT_THROW(m.ForEach([](const auto&) -> bool { throw std::runtime_error("x"); }),
               std::runtime_error);
  // RemoveIf stops at the failing condition and reports what it removed so far.
  int calls = 0;
  int removed = m.RemoveIf([&](const auto&) -> bool {
    if (++calls == 2) throw std::runtime_error("x");
    return true;
  });
  EXPECT_EQ(removed, 1);
}

// Maps never free their values.
TEST(Map, DoesNotOwnValues) {
  // The map stores raw pointers. Neither Clear nor Put deletes them, so the count stays at 2 until
  // the test deletes the pointer that Remove hands back.
  auto value = std::make_shared<int>(5);
  {
    TMap<int, std::shared_ptr<int>*> m;
    std::shared_ptr<int>* held = new std::shared_ptr<int>(value);
    m.Put(1, held);
    m.Clear();
    m.Put(2, held);
    EXPECT_EQ(value.use_count(), 2);
    delete m.Remove(2);
  }
  EXPECT_EQ(value.use_count(), 1);
}

struct TCaseless {
  // Serves as both hasher and equality: it hashes the lowercased text, so keys that differ only in
  // case hash alike, and it compares characters after tolower.
  size_t operator()(const std::string& s) const {
    std::string l(s);
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::hash<std::string>()(l);
  }
  bool operator()(const std::string& a, const std::string& b) const {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  }
};

TEST(Map, ComparerDecidesKeyEquality) {
  TMap<std::string, int> exact;
  exact.Put("Key", 1);
  EXPECT_FALSE(exact.ContainsKey("KEY"));
  // The extra template arguments supply the hashing and the key comparison, so "KEY" finds "Key".
  TAsyncMap<std::string, int, TCaseless, TCaseless> caseless;
  caseless.Put("Key", 1);
  EXPECT_EQ(caseless.Get("KEY", 0), 1);
}

// --- TAsyncMap ---

TEST(AsyncMap, CallbacksMayUseTheSameMap) {
  TAsyncMap<std::string, int> m;
  m.Put("a", 1);
  // The factory runs while GetOrSet holds the map for writing, yet Put and Get on the same map
  // from inside it succeed. The result is Get("a") + 1 = 2, and the walk later sums 1 + 2 + 3 = 6
  // with a Get inside it.
  int v = m.GetOrSet("b", [&] {
    m.Put("c", 3);                // exclusive inside exclusive
    return m.Get("a", 0) + 1;     // shared inside exclusive
  });
  EXPECT_EQ(v, 2);
  EXPECT_EQ(m.Get("c", 0), 3);
  int sum = 0;
  m.ForEachValue([&](const int& x) { return sum += x + m.Get("a", 0) * 0, true; });
  EXPECT_EQ(sum, 6);
}

// A walk's consumer that tries to change the map is refused instead of deadlocking.
TEST(AsyncMap, ChangeInsideWalkIsRefused) {
  TAsyncMap<std::string, int> m;
  m.Put("a", 1);
  int result = -1;
  // Inside a walk, Put is refused, returning 0 and adding nothing. A Remove inside Use's callback
  // is refused the same way, though Use itself still reports that it found the key.
  m.ForEachKey([&](const std::string&) { return result = m.Put("b", 2), true; });
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(m.ContainsKey("b"));
  EXPECT_TRUE(m.Use("a", [&](const int&) { m.Remove("a"); }));
  EXPECT_TRUE(m.ContainsKey("a"));
}

TEST(AsyncMap, AddedOperations) {
  TAsyncMap<int, int> m;
  int after = 0;
  // With a condition and an after-callback, Put stores nothing and returns 0 when the condition is
  // false. When it is true, the value is stored and the after-callback runs once, and a null
  // after-callback is allowed. Remove with a key function returns the removed value, or -1 when
  // the key is absent. RemoveOnly on an absent key does nothing. ForEachValueAndPut walks first
  // and puts afterwards, so the sum of 40 leaves out the new 50.
  EXPECT_EQ(m.Put(1, 10, [] { return false; }, [&] { ++after; }), 0);
  EXPECT_FALSE(m.ContainsKey(1));
  EXPECT_EQ(m.Put(1, 10, [] { return true; }, [&] { ++after; }), 0);
  EXPECT_EQ(m.Put(1, 11, [] { return true; }, nullptr), 10);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(m.Remove([] { return 1; }, -1), 11);
  EXPECT_EQ(m.Remove([] { return 1; }, -1), -1);
  m.Put(2, 20);
  int seen = 0;
  EXPECT_TRUE(m.Use(2, [&](const int& v) { seen = v; }));
  EXPECT_FALSE(m.Use(3, [&](const int&) { seen = -1; }));
  EXPECT_EQ(seen, 20);
  m.RemoveOnly(2);
  m.RemoveOnly(2);
  EXPECT_TRUE(m.IsEmpty());
  m.Put(4, 40);
  int sum = 0;
  m.ForEachValueAndPut([&](const int& v) { return sum += v, true; }, 5, 50);
  EXPECT_EQ(sum, 40);
  EXPECT_EQ(m.Get(5, 0), 50);
}

// Failures of the added operations' own callbacks reach the caller, and the lock is
// free afterwards.
TEST(AsyncMap, AddedOperationsPassCallbackFailuresOn) {
  TAsyncMap<int, int> m;
  m.Put(1, 1);
  auto fail = [] { throw std::runtime_error("x"); };
  // Unlike the base operations, these pass callback failures on to the caller. A failing
  // after-callback comes after the value is stored. The Put from another thread succeeds
  // afterwards, which shows no lock was left held; the count of 3 covers keys 1, 2 and 3.
  EXPECT_THROW(m.Use(1, [&](const int&) { fail(); }), std::runtime_error);
  EXPECT_THROW(m.Put(2, 2, [&]() -> bool { fail(); return true; }, nullptr), std::runtime_error);
  EXPECT_THROW(m.Put(2, 2, [] { return true; }, fail), std::runtime_error);
  EXPECT_EQ(m.Get(2, 0), 2);  // the put itself happened before OnAfter failed
  EXPECT_THROW(m.Remove([&]() -> int { fail(); return 1; }, 0), std::runtime_error);
  std::thread other([&] { m.Put(3, 3); });
  other.join();
  EXPECT_EQ(m.Count(), 3);
}

TEST(AsyncMap, ConcurrentGetOrSetRunsFactoryOnce) {
  TAsyncMap<int, int> m;
  std::atomic<int> calls{0};
  std::atomic<int> ready{0};
  constexpr int kKeys = 200;
  // Both threads wait until both have started, then race over the same 200 keys; each key's
  // factory must run once in total, and both threads must see k * 2.
  auto worker = [&] {
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_EQ(m.GetOrSet(k, [&] { return ++calls, k * 2; }), k * 2);
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(calls.load(), kKeys);
  EXPECT_EQ(m.Count(), kKeys);
}

TEST(AsyncMap, ReadersAndWritersTogether) {
  TAsyncMap<int, int> m;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The writer puts key i % 50 and removes the key 25 ahead of it, so the map never holds more
    // than 50 keys; the reader's walk and key list must never exceed that while the writer runs.
    for (int i = 0; i < 3000; ++i) {
      m.Put(i % 50, i);
      m.Remove((i + 25) % 50);
    }
    stop = true;
  });
  std::thread reader([&] {
    while (!stop.load()) {
      int n = 0;
      m.ForEachValue([&](const int&) { return ++n, true; });
      EXPECT_LE(n, 50);
      std::vector<int> keys;
      m.Keys(keys);
      EXPECT_LE(keys.size(), 50u);
    }
  });
  writer.join();
  reader.join();
}

// The kernel request map: removing, replacing or clearing an entry cancels its waiter.
class TRequestMap : public TAsyncMap<int32_t, TSimpleJdun<int32_t>*> {
 protected:
  // Any removal notice cancels the waiter the entry held, whether it comes from Remove, a
  // replacing Put or Clear.
  void OnValueNotify(const TMap& Sender, TSimpleJdun<int32_t>* const& Value,
                     TCollectionNotification Action) override {
    (void)Sender;
    if (Action == cnRemoved) Value->Cancel();
  }
};

TEST(AsyncMap, RequestMapRemovalCancelsWaiter) {
  TRequestMap m;
  TSimpleJdun<int32_t> removed, replaced, cleared, replacement;
  m.Put(1, &removed);
  m.Put(2, &replaced);
  m.Put(3, &cleared);
  m.Remove(1);
  m.Put(2, &replacement);
  int32_t x = -1;
  cleared.SetData(5);  // adding and keeping an entry cancels nothing
  EXPECT_TRUE(cleared.GetData(0, x));
  EXPECT_EQ(x, 5);
  m.Clear();
  x = -1;
  for (auto* j : {&removed, &replaced, &cleared, &replacement}) {
    j->SetData(9);  // a late answer does not undo the cancellation
    // A cancelled waiter returns false even when waiting with INFINITE, and x stays -1.
    EXPECT_FALSE(j->GetData(INFINITE, x));
  }
  EXPECT_EQ(x, -1);
}

}  // namespace
}  // namespace ostrel
