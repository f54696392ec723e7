#pragma once

// Process-wide values built at their first use, on whatever thread asks first.

#include "platform/sync/once_cell.hpp"

namespace wrenfold::sync {

// A process-wide value built at its first use from any thread from what
// `Init` returns; concurrent first users wait for the one build.
template <class T, auto Init>
class Lazy {
  public:
    T& get() { return cell_.get_or_init(Init); }
    T& operator*() { return get(); }
    T* operator->() { return &get(); }
    bool is_initialized() const { return cell_.get() != nullptr; }

  private:
    OnceCell<T> cell_;
};

}  // namespace wrenfold::sync
