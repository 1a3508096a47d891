#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

// Unbounded first-in-first-out queue shared by a worker thread and the page that drains it on
// a UI timer. Pushing never waits for the reader.
template <class T>
class SafeQueue {
public:
    void put(T item) {
        std::lock_guard lock(_mutex);
        _items.push_back(std::move(item));
    }

    // The oldest item, or nothing when the queue is empty; never waits.
    std::optional<T> get_nowait() {
        std::lock_guard lock(_mutex);
        if (_items.empty()) return std::nullopt;
        T item = std::move(_items.front());
        _items.pop_front();
        return item;
    }

    bool empty() const {
        std::lock_guard lock(_mutex);
        return _items.empty();
    }

private:
    mutable std::mutex _mutex;
    std::deque<T> _items;
};
