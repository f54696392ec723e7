#pragma once

// Building a tree from a reader's events, for the readers of this layer.

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"

namespace wrenfold::json::detail {

// Builds the tree bottom-up: the values of the containers still open wait on
// two scratch stacks (one for array items, one for object members) and move
// into a vector of exactly their count when their container closes, so no
// container vector grows step by step.
class Assembler {
  public:
    Value result;  // the value put at the top

    std::size_t depth() const { return open_.size(); }
    void begin(bool array) { open_.push_back({array, array ? items_.size() : members_.size()}); }
    void key(std::string k) { members_.emplace_back(std::move(k), Value()); }
    void put(Value v) {
        if (open_.empty())
            result = std::move(v);
        else if (open_.back().array)
            items_.push_back(std::move(v));
        else
            members_.back().second = std::move(v);
    }
    // Closes the innermost container and puts it.
    void end() {
        const auto [array, mark] = open_.back();
        open_.pop_back();
        if (array) {
            std::vector<Value> items(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(mark)),
                                     std::make_move_iterator(items_.end()));
            items_.resize(mark);
            put(Value::array(std::move(items)));
        } else {
            std::vector<Value::Member> members(
                std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(mark)),
                std::make_move_iterator(members_.end()));
            members_.resize(mark);
            put(Value::object(std::move(members)));
        }
    }

  private:
    struct Open {
        bool array;
        std::size_t mark;  // where its values start on their scratch stack
    };
    std::vector<Open> open_;
    std::vector<Value> items_;
    std::vector<Value::Member> members_;
};

}  // namespace wrenfold::json::detail
