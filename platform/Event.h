// Event<TSender, TArgs>: a multicast list of handlers.
//
// Promises:
// - Subscribe and Unsubscribe may be called from any thread at any time,
//   during a Raise included: each replaces the immutable handler list with
//   one atomic compare-and-exchange, retried until it succeeds.
// - Raise calls the handlers of the list as it stood when the raise began,
//   in subscription order, on the raising thread; a handler added meanwhile
//   is not called by that raise. A failure escaping a handler propagates to
//   the raiser and the later handlers of that raise are not called.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Varendal::Platform {

template <typename TSender, typename TArgs>
class Event {
  public:
    using Handler = std::function<void(TSender& sender, const TArgs& args)>;
    using Token = std::uint64_t;

    Event() : _handlers(std::make_shared<const List>()) {}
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

    bool HasSubscribers() const { return !_handlers.load()->empty(); }

    void Raise(TSender& sender, const TArgs& args) const {
        std::shared_ptr<const List> handlers = _handlers.load();
        for (const auto& entry : *handlers) {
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
        std::shared_ptr<const List> current = _handlers.load();
        for (;;) {
            auto next = std::make_shared<const List>(makeNext(*current));
            if (_handlers.compare_exchange_weak(current, next)) {
                return;
            }
        }
    }

    std::atomic<std::shared_ptr<const List>> _handlers;
    std::atomic<Token> _nextToken{1};
};

}  // namespace Varendal::Platform
