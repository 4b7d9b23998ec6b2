// A map that keeps what was used last: every value has a cost, the costs of all kept values stay
// within a budget, and the least recently used values go first to make room. The picture caches
// (decoded pictures, shaped stamps, thumbnails) are all this, with their own keys, values and
// costs.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class TLruCache {
public:
    explicit TLruCache(size_t budget) : budget_(budget) {}
    TLruCache(const TLruCache &) = delete;
    TLruCache &operator=(const TLruCache &) = delete;

    // The value kept under the key, which becomes the most recently used; null when there is none.
    Value *Find(const Key &key)
    {
        const auto found = index_.find(key);
        if (found == index_.end())
            return nullptr;
        order_.splice(order_.begin(), order_, found->second);
        return &found->second->value;
    }

    // Keeps the value under the key, in place of what the key held, as the most recently used,
    // and drops the least recently used others until the costs fit the budget again. A value
    // that alone costs more than the budget is not kept, and what the key held goes all the
    // same; null then.
    Value *Keep(const Key &key, Value value, size_t cost)
    {
        Erase(key);
        if (cost > budget_)
            return nullptr;
        DropUntilFits(cost);
        order_.push_front({key, std::move(value), cost});
        index_.emplace(key, order_.begin());
        used_ += cost;
        return &order_.front().value;
    }

    void Erase(const Key &key)
    {
        const auto found = index_.find(key);
        if (found == index_.end())
            return;
        used_ -= found->second->cost;
        order_.erase(found->second);
        index_.erase(found);
    }

    // A smaller budget drops values at once.
    void SetBudget(size_t budget)
    {
        budget_ = budget;
        DropUntilFits(0);
    }
    void Clear()
    {
        index_.clear();
        order_.clear();
        used_ = 0;
    }

    size_t Budget() const { return budget_; }
    size_t Used() const { return used_; }
    size_t Count() const { return index_.size(); }

private:
    struct TEntry {
        Key key;
        Value value;
        size_t cost;
    };
    using TOrder = std::list<TEntry>;

    void DropUntilFits(size_t cost)
    {
        while (!order_.empty() && used_ + cost > budget_) {
            used_ -= order_.back().cost;
            index_.erase(order_.back().key);
            order_.pop_back();
        }
    }

    size_t budget_;
    size_t used_ = 0;
    // Most recently used first.
    TOrder order_;
    std::unordered_map<Key, typename TOrder::iterator, Hash> index_;
};
