#pragma once

// A command's change of a launcher document and what becomes of it when the
// disk refuses the write. A command answers the failure and leaves memory as
// the file is (the change is undone); background work (token upkeep, played
// time, counts) logs it and keeps the change, which the next save writes.
// A refused save leaves the file as it was, also when its folder refuses the
// sync after the rename: the old text is put back first (only where that
// cannot be done does the new text stay, and the save counts as written).

#include "platform/document/document.hpp"

namespace wrenfold::document {

enum class IfWriteFails {
    Throw,  // a command's change: undone in memory, the SaveError thrown for its answer
    Log,    // background work: logged, kept in memory for the next save
};

// A change of a document that the caller holds locked. It keeps the document
// as it was; unless save() writes the change, the destructor puts the old
// document back, so that memory agrees with the file after a refused write
// (and after a throw half-way through the change).
//
//   auto doc = PROFILES_CONFIG->lock();
//   document::Change change(*doc);
//   doc->accounts.push_back(account);
//   change.save();  // throws SaveError; *doc is as before
template <Document T>
class Change {
  public:
    explicit Change(T& doc) : doc_(doc), before_(doc) {}
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    ~Change() {
        if (!kept_) doc_ = std::move(before_);
    }

    void save(IfWriteFails if_fails = IfWriteFails::Throw) {
        if (if_fails == IfWriteFails::Log)
            document::save_or_log(doc_);
        else
            document::save(doc_);
        kept_ = true;
    }

  private:
    T& doc_;
    T before_;
    bool kept_ = false;
};

}  // namespace wrenfold::document
