// Event<TSender, TArgs>: a multicast list of handlers.
//
// Promises:
// - Subscribe and Unsubscribe may be called from any thread at any time,
//   during a Raise included: each replaces the immutable handler list with
//   one atomic compare-and-exchange, retried until it succeeds. Raise takes
//   no lock. Replaced lists are kept until the event dies, so a raise in
//   progress never sees its list freed; subscriptions change rarely (a few
//   per connection), which keeps that cost small.
// - Raise calls the handlers of the list as it stood when the raise began,
//   in subscription order, on the raising thread; a handler added meanwhile
//   is not called by that raise. A failure escaping a handler propagates to
//   the raiser and the later handlers of that raise are not called.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Varendal::Platform {

template <typename TSender, typename TArgs>
class Event {
  public:
    using Handler = std::function<void(TSender& sender, const TArgs& args)>;
    using Token = std::uint64_t;

    Event() : _handlers(Retain(std::make_unique<const List>())) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    Token Subscribe(Handler handler) {
        Token token = _nextToken.fetch_add(1, std::memory_order_relaxed);
        Replace([&](const List& current) {
            List next = current;
            next.push_back(Entry{token, handler});
            return next;
        });
        return token;
    }

    // Returns false when the token is not (or no longer) subscribed.
    bool Unsubscribe(Token token) {
        bool found = false;
        Replace([&](const List& current) {
            List next;
            next.reserve(current.size());
            found = false;
            for (const auto& entry : current) {
                if (entry.Id == token) {
                    found = true;
                } else {
                    next.push_back(entry);
                }
            }
            return next;
        });
        return found;
    }

    bool HasSubscribers() const { return !_handlers.load(std::memory_order_acquire)->empty(); }

    void Raise(TSender& sender, const TArgs& args) const {
        const List* handlers = _handlers.load(std::memory_order_acquire);
        for (const auto& entry : *handlers) {
            entry.Fn(sender, args);
        }
    }

    // As Raise, but asks `proceed()` before each handler and stops at the first
    // false: a sender that a handler destroyed is not handed to the next one.
    template <typename Proceed>
    void RaiseWhile(TSender& sender, const TArgs& args, Proceed&& proceed) const {
        const List* handlers = _handlers.load(std::memory_order_acquire);
        for (const auto& entry : *handlers) {
            if (!proceed()) {
                return;
            }
            entry.Fn(sender, args);
        }
    }

  private:
    struct Entry {
        Token Id;
        Handler Fn;
    };
    using List = std::vector<Entry>;

    template <typename F>
    void Replace(F makeNext) {
        const List* current = _handlers.load(std::memory_order_acquire);
        for (;;) {
            auto next = std::make_unique<const List>(makeNext(*current));
            const List* candidate = next.get();
            if (_handlers.compare_exchange_weak(current, candidate, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
                Retain(std::move(next));
                return;
            }
        }
    }

    const List* Retain(std::unique_ptr<const List> list) {
        const List* raw = list.get();
        std::lock_guard guard(_retainedLock);
        _retained.push_back(std::move(list));
        return raw;
    }

    std::mutex _retainedLock;
    std::vector<std::unique_ptr<const List>> _retained;
    std::atomic<const List*> _handlers;
    std::atomic<Token> _nextToken{1};
};

}  // namespace Varendal::Platform
