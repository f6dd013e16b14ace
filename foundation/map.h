// Keyed maps: TMap, a hash map with a rich set of get, put and remove operations,
// and TAsyncMap, the same map guarded by one re-entrant reader-writer lock. Neither
// owns its values, and operations turn failures into a neutral result.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/rw_lock.h"

namespace ostrel {

// ForEach: True goes on, False stops. RemoveIf: True removes the entry.
template <class T>
using TCollectionConsumer = std::function<bool(const T&)>;
template <class T>
using TCollectionProcessor = std::function<void(const T&)>;

enum TCollectionNotification : uint8_t { cnAdded, cnRemoved };

template <class K, class V>
class IMapReader {
 public:
  using TPair = std::pair<const K, V>;
  virtual V Get(const K& Key, const V& Def) = 0;
  virtual bool GetIn(const K& Key, V& Value) = 0;
  virtual bool ContainsKey(const K& Key) = 0;
  virtual void ForEach(const TCollectionConsumer<TPair>& Consumer) = 0;
  virtual void ForEachKey(const TCollectionConsumer<K>& Consumer) = 0;
  virtual void ForEachValue(const TCollectionConsumer<V>& Consumer) = 0;

 protected:
  ~IMapReader() = default;  // handing out a reader does not pass ownership
};

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class TMap : public IMapReader<K, V> {
 public:
  using TPair = std::pair<const K, V>;
  using TFactory = std::function<V()>;
  using TTransform = std::function<V(const V&)>;
  using TSetHandler = std::function<void(const V&)>;
  using TPredicate = std::function<bool(const V&)>;

  explicit TMap(const Hash& AHash = Hash(), const KeyEqual& AEqual = KeyEqual())
      : storage(0, AHash, AEqual) {}
  TMap(const TMap&) = delete;
  TMap& operator=(const TMap&) = delete;
  virtual ~TMap() = default;

  V Get(const K& Key, const V& Def) override {
    try {
      auto it = storage.find(Key);
      return it != storage.end() ? it->second : Def;
    } catch (...) {
      return V{};
    }
  }

  bool GetIn(const K& Key, V& Value) override {
    try {
      auto it = storage.find(Key);
      if (it == storage.end()) {
        Value = V{};
        return false;
      }
      Value = it->second;
      return true;
    } catch (...) {
      return false;
    }
  }

  virtual V GetOrSet(const K& Key, const TFactory& New) {
    try {
      auto it = storage.find(Key);
      if (it != storage.end()) return it->second;
      V v = New();
      Store(Key, v);
      return v;
    } catch (...) {
      return V{};
    }
  }

  virtual V GetAndSet(const K& Key, const V& Def, const TTransform& New) {
    try {
      auto it = storage.find(Key);
      V v = New(it == storage.end() ? Def : it->second);
      Store(Key, v);
      return v;
    } catch (...) {
      return V{};
    }
  }

  // Returns the replaced value, or the empty value after an insert.
  virtual V Put(const K& Key, const V& Value) {
    try {
      auto it = storage.find(Key);
      if (it == storage.end()) {
        Add(Key, Value);
        return V{};
      }
      V old = it->second;
      Replace(it, Value);
      return old;
    } catch (...) {
      return V{};
    }
  }

  // SetHandler sees the old value before it is replaced; not called on insert.
  virtual void Put(const K& Key, const V& Value, const TSetHandler& SetHandler) {
    try {
      auto it = storage.find(Key);
      if (it == storage.end()) {
        Add(Key, Value);
        return;
      }
      SetHandler(it->second);
      Store(Key, Value);
    } catch (...) {
    }
  }

  virtual bool PutIfAbsent(const K& Key, const V& Value) {
    try {
      if (storage.find(Key) != storage.end()) return false;
      Add(Key, Value);
      return true;
    } catch (...) {
      return false;
    }
  }

  virtual V PutIfAbsent(const K& Key, const TFactory& New, const V& Def) {
    try {
      if (storage.find(Key) != storage.end()) return Def;
      V v = New();
      Store(Key, v);
      return v;
    } catch (...) {
      return V{};
    }
  }

  virtual bool PutIfExists(const K& Key, const V& Value) {
    try {
      auto it = storage.find(Key);
      if (it == storage.end()) return false;
      Replace(it, Value);
      return true;
    } catch (...) {
      return false;
    }
  }

  bool ContainsKey(const K& Key) override {
    try {
      return storage.find(Key) != storage.end();
    } catch (...) {
      return false;
    }
  }

  virtual bool ContainsValue(const V& Value) {
    try {
      if constexpr (std::equality_comparable<V>) {
        for (const auto& p : storage) {
          if (p.second == Value) return true;
        }
      }
      return false;
    } catch (...) {
      return false;
    }
  }

  virtual V Remove(const K& Key) {
    try {
      auto it = storage.find(Key);
      return it == storage.end() ? V{} : Erase(it);
    } catch (...) {
      return V{};
    }
  }

  virtual V Remove(const K& Key, const V& Def) {
    try {
      auto it = storage.find(Key);
      return it == storage.end() ? Def : Erase(it);
    } catch (...) {
      return V{};
    }
  }

  virtual bool RemoveBy(const K& Key, const TPredicate& Predicate) {
    try {
      auto it = storage.find(Key);
      if (it == storage.end() || !Predicate(it->second)) return false;
      it = storage.find(Key);  // the predicate may have changed the map
      if (it == storage.end()) return false;
      Erase(it);
      return true;
    } catch (...) {
      return false;
    }
  }

  virtual bool RemoveIn(const K& Key, V& Value) {
    try {
      auto it = storage.find(Key);
      if (it == storage.end()) return false;
      Value = it->second;
      Erase(it);
      return true;
    } catch (...) {
      return false;
    }
  }

  // The walks run over a snapshot, last element first, so conditions may change the
  // map; the result counts the entries removed.
  virtual int32_t RemoveIf(const TCollectionConsumer<TPair>& Condition) {
    return RemoveWhere([&](const TPair& p) { return Condition(p); });
  }
  virtual int32_t RemoveIfKey(const TCollectionConsumer<K>& Condition) {
    return RemoveWhere([&](const TPair& p) { return Condition(p.first); });
  }
  virtual int32_t RemoveIfValue(const TCollectionConsumer<V>& Condition) {
    return RemoveWhere([&](const TPair& p) { return Condition(p.second); });
  }

  virtual bool IsEmpty() {
    return storage.empty();
  }

  virtual void Clear() {
    try {
      while (!storage.empty()) Erase(storage.begin());
    } catch (...) {
    }
  }

  // A failure of the consumer reaches the caller.
  void ForEach(const TCollectionConsumer<TPair>& Consumer) override {
    for (const auto& p : storage) {
      if (!Consumer(p)) return;
    }
  }

  void ForEachKey(const TCollectionConsumer<K>& Consumer) override {
    try {
      for (const auto& p : storage) {
        if (!Consumer(p.first)) return;
      }
    } catch (...) {
    }
  }

  void ForEachValue(const TCollectionConsumer<V>& Consumer) override {
    try {
      for (const auto& p : storage) {
        if (!Consumer(p.second)) return;
      }
    } catch (...) {
    }
  }

  virtual void Keys(std::vector<K>& Dest) {
    std::vector<K> keys;
    keys.reserve(storage.size());
    for (const auto& p : storage) keys.push_back(p.first);
    Dest = std::move(keys);
  }

  virtual void Values(std::vector<V>& Dest) {
    std::vector<V> values;
    values.reserve(storage.size());
    for (const auto& p : storage) values.push_back(p.second);
    Dest = std::move(values);
  }

  virtual int32_t GetCount() {
    return static_cast<int32_t>(storage.size());
  }

  // The indexed read (Items): the value, or the empty value when absent.
  virtual V Get(const K& Key) {
    try {
      auto it = storage.find(Key);
      return it != storage.end() ? it->second : V{};
    } catch (...) {
      return V{};
    }
  }

  V operator[](const K& Key) { return Get(Key); }
  int32_t Count() { return GetCount(); }
  std::vector<K> Keys() {
    std::vector<K> d;
    Keys(d);
    return d;
  }
  std::vector<V> Values() {
    std::vector<V> d;
    Values(d);
    return d;
  }

 protected:
  // Change notices: additions, removals, and both halves of a replacement (the old
  // value removed, then the new one added). They do nothing here.
  virtual void OnKeyNotify(const TMap& Sender, const K& Key, TCollectionNotification Action) {
    (void)Sender, (void)Key, (void)Action;
  }
  virtual void OnValueNotify(const TMap& Sender, const V& Value,
                             TCollectionNotification Action) {
    (void)Sender, (void)Value, (void)Action;
  }

  std::unordered_map<K, V, Hash, KeyEqual> storage;

 private:
  using TIter = typename std::unordered_map<K, V, Hash, KeyEqual>::iterator;

  void Add(const K& Key, const V& Value) {
    auto it = storage.emplace(Key, Value).first;
    OnKeyNotify(*this, it->first, cnAdded);
    OnValueNotify(*this, it->second, cnAdded);
  }

  // Callbacks may change the map, so stores after a callback look the key up again.
  void Store(const K& Key, const V& Value) {
    auto it = storage.find(Key);
    if (it == storage.end()) {
      Add(Key, Value);
    } else {
      Replace(it, Value);
    }
  }

  void Replace(TIter it, const V& Value) {
    V old = std::exchange(it->second, Value);
    OnValueNotify(*this, old, cnRemoved);
    OnValueNotify(*this, Value, cnAdded);
  }

  V Erase(TIter it) {
    K key = it->first;
    V value = std::move(it->second);
    storage.erase(it);
    OnKeyNotify(*this, key, cnRemoved);
    OnValueNotify(*this, value, cnRemoved);
    return value;
  }

  template <class Cond>
  int32_t RemoveWhere(const Cond& ACondition) {
    int32_t removed = 0;
    try {
      std::vector<TPair> snapshot(storage.begin(), storage.end());
      for (auto p = snapshot.rbegin(); p != snapshot.rend(); ++p) {
        if (!ACondition(*p)) continue;
        auto it = storage.find(p->first);
        if (it == storage.end()) continue;
        Erase(it);
        ++removed;
      }
    } catch (...) {
    }
    return removed;
  }
};

// TMap for many threads: every operation holds Sync for its whole run (shared for
// reads and walks, exclusive for changes), callbacks and notices run under it, and
// a callback may use the same map again (but a walk's consumer must not change it).
template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
class TAsyncMap : public TMap<K, V, Hash, KeyEqual> {
  using Base = TMap<K, V, Hash, KeyEqual>;

 public:
  using typename Base::TFactory;
  using typename Base::TPair;
  using typename Base::TPredicate;
  using typename Base::TSetHandler;
  using typename Base::TTransform;
  using TKeyFunc = std::function<K()>;
  using Base::Base;
  using Base::Keys;
  using Base::Values;

  V Get(const K& Key, const V& Def) override {
    return Read(V{}, [&] { return Base::Get(Key, Def); });
  }
  bool GetIn(const K& Key, V& Value) override {
    return Read(false, [&] { return Base::GetIn(Key, Value); });
  }
  V GetOrSet(const K& Key, const TFactory& New) override {
    return Write(V{}, [&] { return Base::GetOrSet(Key, New); });
  }
  V GetAndSet(const K& Key, const V& Def, const TTransform& New) override {
    return Write(V{}, [&] { return Base::GetAndSet(Key, Def, New); });
  }
  V Put(const K& Key, const V& Value) override {
    return Write(V{}, [&] { return Base::Put(Key, Value); });
  }
  void Put(const K& Key, const V& Value, const TSetHandler& SetHandler) override {
    Write(0, [&] { return Base::Put(Key, Value, SetHandler), 0; });
  }
  bool PutIfAbsent(const K& Key, const V& Value) override {
    return Write(false, [&] { return Base::PutIfAbsent(Key, Value); });
  }
  V PutIfAbsent(const K& Key, const TFactory& New, const V& Def) override {
    return Write(V{}, [&] { return Base::PutIfAbsent(Key, New, Def); });
  }
  bool PutIfExists(const K& Key, const V& Value) override {
    return Write(false, [&] { return Base::PutIfExists(Key, Value); });
  }
  bool ContainsKey(const K& Key) override {
    return Read(false, [&] { return Base::ContainsKey(Key); });
  }
  bool ContainsValue(const V& Value) override {
    return Read(false, [&] { return Base::ContainsValue(Value); });
  }
  V Remove(const K& Key) override {
    return Write(V{}, [&] { return Base::Remove(Key); });
  }
  V Remove(const K& Key, const V& Def) override {
    return Write(V{}, [&] { return Base::Remove(Key, Def); });
  }
  bool RemoveBy(const K& Key, const TPredicate& Predicate) override {
    return Write(false, [&] { return Base::RemoveBy(Key, Predicate); });
  }
  bool RemoveIn(const K& Key, V& Value) override {
    return Write(false, [&] { return Base::RemoveIn(Key, Value); });
  }
  int32_t RemoveIf(const TCollectionConsumer<TPair>& Condition) override {
    return Write(0, [&] { return Base::RemoveIf(Condition); });
  }
  int32_t RemoveIfKey(const TCollectionConsumer<K>& Condition) override {
    return Write(0, [&] { return Base::RemoveIfKey(Condition); });
  }
  int32_t RemoveIfValue(const TCollectionConsumer<V>& Condition) override {
    return Write(0, [&] { return Base::RemoveIfValue(Condition); });
  }
  bool IsEmpty() override {
    return Read(false, [&] { return Base::IsEmpty(); });
  }
  void Clear() override {
    Write(0, [&] { return Base::Clear(), 0; });
  }
  void ForEach(const TCollectionConsumer<TPair>& Consumer) override {
    TReadGuard guard(Sync);
    Base::ForEach(Consumer);
  }
  void ForEachKey(const TCollectionConsumer<K>& Consumer) override {
    Read(0, [&] { return Base::ForEachKey(Consumer), 0; });
  }
  void ForEachValue(const TCollectionConsumer<V>& Consumer) override {
    Read(0, [&] { return Base::ForEachValue(Consumer), 0; });
  }
  void Keys(std::vector<K>& Dest) override {
    TReadGuard guard(Sync);
    Base::Keys(Dest);
  }
  void Values(std::vector<V>& Dest) override {
    TReadGuard guard(Sync);
    Base::Values(Dest);
  }
  int32_t GetCount() override {
    return Read(0, [&] { return Base::GetCount(); });
  }
  V Get(const K& Key) override {
    return Read(V{}, [&] { return Base::Get(Key); });
  }

  // If Predicate() holds, Put(Key, Value) and then OnAfter() when given; the old
  // value, or the empty value when Predicate failed. Failures of Predicate and
  // OnAfter reach the caller.
  V Put(const K& Key, const V& Value, const std::function<bool()>& Predicate,
        const std::function<void()>& OnAfter) {
    TWriteGuard guard(Sync);
    if (!Predicate()) return V{};
    V old = Base::Put(Key, Value);
    if (OnAfter) OnAfter();
    return old;
  }

  // Remove(Key(), Def) under one exclusive hold; a failure of Key reaches the caller.
  V Remove(const TKeyFunc& Key, const V& Def) {
    TWriteGuard guard(Sync);
    K k = Key();
    return Base::Remove(k, Def);
  }

  // Runs Consumer with the value under the shared lock; whether the key is present.
  // A failure of Consumer reaches the caller.
  bool Use(const K& Key, const TCollectionProcessor<V>& Consumer) {
    TReadGuard guard(Sync);
    auto it = this->storage.find(Key);
    if (it == this->storage.end()) return false;
    Consumer(it->second);
    return true;
  }

  void RemoveOnly(const K& Key) { Remove(Key); }

  void ForEachValueAndPut(const TCollectionConsumer<V>& Consumer, const K& Key,
                          const V& Value) {
    Write(0, [&] {
      Base::ForEachValue(Consumer);
      Base::Put(Key, Value);
      return 0;
    });
  }

 protected:
  TRWLock Sync;

 private:
  // Lock failures (a change asked for inside a walk) give the neutral result too.
  template <class R, class F>
  R Read(R ANeutral, const F& AOp) {
    try {
      TReadGuard guard(Sync);
      return AOp();
    } catch (...) {
      return ANeutral;
    }
  }
  template <class R, class F>
  R Write(R ANeutral, const F& AOp) {
    try {
      TWriteGuard guard(Sync);
      return AOp();
    } catch (...) {
      return ANeutral;
    }
  }
};

}  // namespace ostrel
